// The price of two per-player functions from Lua against their bare work in the same run:
// - `game.give`: a mod giving one player a block of stone through the server's inventory
//   adapter on a real transport state, against the same stack handed to the adapter's `give`
//   directly. The Lua side pays for reading the player and the stack table, the slot and the
//   call; both pay for the inventory lock and the stacking. The inventory is emptied between
//   rounds outside the clock.
// - `game.star_in_view`: a mod asking which star a player looks at, over a fake sight object
//   and the host's cached catalogue, against `sky::star_in_view` on the same catalogue, origin,
//   gaze and time. Both search the 2048 stars; the Lua side adds the player, the slots and the
//   answer table.
// Beside `game.give`, the floor any such function pays: the same Lua loop calling a C function
// that only reads what `give` must read (the player's UUID in hex, and the stack table's fields
// `detail`, `cells`, `material`, `shape`, `units`, `view` and `slot`) and answers the same two
// values, without checking or giving anything.
// Each figure is the best of many short interleaved rounds; ratios are on lines of their own.
#include <fmt/format.h>
#include <lauxlib.h>
#include <lua.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>

#include "core/script/lua_vm.hpp"
#include "core/sight.hpp"
#include "core/sky.hpp"
#include "server/handle/carried.hpp"
#include "server/transport/endpoint/shared.hpp"

namespace {

using vossik_core::identity::PlayerUuid;
using vossik_core::inventory::Stack;
using vossik_core::script::lua_vm::LuaVm;
namespace endpoint = vossik_server::transport::endpoint;

constexpr int ROUNDS = 300;
constexpr int LOOKS = 20;  // star_in_view calls per round
constexpr std::uint64_t SEED = 0x5eed;
constexpr std::array<float, 3> LOOK{0.3F, 0.8F, -0.52F};

// Every player looks the same way from the overworld.
struct Eyes final : vossik_core::sight::Access {
  vossik_core::sight::LineOfSight line_of_sight(std::string_view, const std::array<double, 3>&,
                                                const std::array<double, 3>&) override {
    return vossik_core::sight::LineOfSight::NoWorld;
  }
  vossik_core::sight::Reading block_at(std::string_view, vossik_core::coords::BlockPos) override { return {}; }
  std::optional<vossik_core::sight::Surface> surface_at(std::string_view, std::int32_t, std::int32_t, std::int32_t,
                                                        std::uint32_t, bool, bool) override {
    return std::nullopt;
  }
  vossik_core::sight::Sighting looking_at(const PlayerUuid&) override { return {}; }
  std::optional<std::pair<std::string, std::array<float, 3>>> gaze(const PlayerUuid&) override {
    return std::make_pair(std::string("overworld"), LOOK);
  }
};
constexpr int CALLS = 20;  // per round: 20 blocks fit in the main view many times over

// The reads of `game.give` and nothing else.
int read_only(lua_State* L) {
  std::size_t len = 0;
  const char* hex = lua_tolstring(L, 1, &len);
  const auto player = PlayerUuid::from_hex(std::string_view(hex, len));
  lua_Integer sum = player ? player->bytes[0] : 0;
  for (const char* key : {"detail", "cells", "material", "shape", "units", "view", "slot"}) {
    lua_getfield(L, 2, key);
    sum += lua_isinteger(L, -1) ? lua_tointeger(L, -1) : 0;
    lua_pop(L, 1);
  }
  lua_pushboolean(L, sum != 0 ? 1 : 0);
  lua_pushinteger(L, 0);
  return 2;
}

[[noreturn]] void fail(const char* what) {
  fmt::print(stderr, "player_api_bench: {}\n", what);
  std::exit(1);
}

struct Setup {
  std::shared_ptr<endpoint::Shared> shared;
  std::shared_ptr<vossik_server::handle::Carried> carried;
  LuaVm vm;
  PlayerUuid player;
};

Setup make() {
  endpoint::Startup s;
  s.control = std::make_shared<vossik_server::sim::Control>();
  s.max_players = 4;
  s.material_map = vossik_core::persist::MaterialMap::identity(8);
  auto shared = endpoint::Shared::create(std::move(s));
  auto created = LuaVm::create(256ull * 1024 * 1024, 20'000'000);
  if (!created) fail("create");
  PlayerUuid p;
  p.bytes[0] = 7;
  shared->add_player(p, shared->spawn());
  auto carried = std::make_shared<vossik_server::handle::Carried>(shared);
  Setup out{shared, carried, std::move(*created), p};
  const std::string source = fmt::format(R"(
    local player = '{}'
    local stone = {{ material = 5, units = 27 }}
    function give_n(n) for i = 1, n do game.give(player, stone) end end
    function read_n(n) for i = 1, n do read_only(player, stone) end end
    function look_n(n) for i = 1, n do game.star_in_view(player) end end
  )",
                                         p.to_hex());
  if (!out.vm.load_mod("m", source, "/nonexistent")) fail("load");
  lua_State* L = out.vm.lua();
  lua_rawgeti(L, LUA_REGISTRYINDEX, out.vm.environments().at("m"));
  lua_pushcfunction(L, read_only);
  lua_setfield(L, -2, "read_only");
  lua_pop(L, 1);
  out.vm.set_inventory_access(carried);
  out.vm.set_sight_access(std::make_shared<Eyes>());
  out.vm.set_world_seed(SEED);
  return out;
}

// One Lua call of `name(calls)`, timed, per call.
double lua_round(Setup& s, const char* name, int calls) {
  lua_State* L = s.vm.lua();
  lua_rawgeti(L, LUA_REGISTRYINDEX, s.vm.environments().at("m"));
  lua_getfield(L, -1, name);
  lua_remove(L, -2);
  lua_pushinteger(L, calls);
  const auto start = std::chrono::steady_clock::now();
  if (!s.vm.call_armed(1, 0)) fail("call");
  const auto end = std::chrono::steady_clock::now();
  return std::chrono::duration<double, std::nano>(end - start).count() / calls;
}

double bare_look_round(const std::vector<vossik_core::sky::StarRecord>& catalog,
                       const vossik_core::sky::UniversalPos& origin) {
  std::uint32_t seen = 0;
  const auto start = std::chrono::steady_clock::now();
  for (int c = 0; c < LOOKS; ++c) {
    const auto sighting = vossik_core::sky::star_in_view(catalog, origin, LOOK, 0.0F);
    seen += sighting ? sighting->id : 0;
  }
  const auto end = std::chrono::steady_clock::now();
  if (seen == 0) fail("no star in view");
  return std::chrono::duration<double, std::nano>(end - start).count() / LOOKS;
}

double bare_round(Setup& s) {
  const auto start = std::chrono::steady_clock::now();
  for (int c = 0; c < CALLS; ++c) {
    if (s.carried->give(s.player, "player:main", std::nullopt, Stack{5, 27, {}, {}, {}}).units != 0) {
      fail("bare give");
    }
  }
  const auto end = std::chrono::steady_clock::now();
  return std::chrono::duration<double, std::nano>(end - start).count() / CALLS;
}

void empty(Setup& s) {
  const std::uint32_t taken =
      s.carried->take(s.player, "player:main", std::nullopt, Stack{5, 1, {}, {}, {}}, 1u << 30).units;
  if (taken != 27u * CALLS) fail("the round did not give every block");
}

}  // namespace

int main() {
  Setup s = make();
  const auto catalog = vossik_core::sky::star_catalog(SEED);
  const auto origin = vossik_core::sky::world_position(SEED);
  double reads = 1e300;
  double lua = 1e300, bare = 1e300, lua_look = 1e300, bare_look = 1e300;
  for (int round = 0; round < ROUNDS; ++round) {
    lua = std::min(lua, lua_round(s, "give_n", CALLS));
    empty(s);
    reads = std::min(reads, lua_round(s, "read_n", CALLS));
    bare = std::min(bare, bare_round(s));
    empty(s);
    lua_look = std::min(lua_look, lua_round(s, "look_n", LOOKS));
    bare_look = std::min(bare_look, bare_look_round(catalog, origin));
  }
  fmt::print("game.give from Lua through the adapter: {:.0f} ns a call\n", lua);
  fmt::print("the adapter's give called directly: {:.0f} ns a call\n", bare);
  fmt::print("the floor, a C function reading only what give reads: {:.0f} ns a call ({:.2f} of the bare give)\n",
             reads, reads / bare);
  fmt::print("game.star_in_view from Lua: {:.0f} ns a call\n", lua_look);
  fmt::print("sky::star_in_view on the same catalogue: {:.0f} ns a call\n", bare_look);
  fmt::print("game.give over the bare give: {:.2f} (target at most 3)\n", lua / bare);
  fmt::print("game.star_in_view over the bare search: {:.2f} (target at most 1.3)\n", lua_look / bare_look);
  return 0;
}
