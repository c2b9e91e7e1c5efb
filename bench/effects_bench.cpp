// The price of a script's effect call: `game.emit_particles` and `game.flash` called from Lua
// over 100 players of one domain on a real transport state, against a bare loop that walks the
// same player table and pushes the same payload through the same calls of the shared state.
// The Lua side pays for reading and clamping the table, the slot, the access object's walk and
// the budget charge; the bare side only for the walk and the pushes. Queues are drained
// between rounds outside the clock (a player keeps at most 256 bursts and 60 messages).
// Each figure is the best of many short interleaved rounds; ratios are on lines of their own.
#include <fmt/format.h>
#include <lua.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <string>

#include "core/script/binding.hpp"
#include "core/script/lua_vm.hpp"
#include "server/atmosphere.hpp"
#include "server/handle/earshot.hpp"
#include "server/transport/endpoint/shared.hpp"

namespace {

using vossik_core::identity::PlayerUuid;
using vossik_core::script::lua_vm::LuaVm;
namespace server = vossik_core::proto::server;
namespace endpoint = vossik_server::transport::endpoint;

constexpr int PLAYERS = 100;
constexpr int ROUNDS = 200;
constexpr int CALLS = 50;  // per round: under both queue caps, so nothing overflows

[[noreturn]] void fail(const char* what) {
  fmt::print(stderr, "effects_bench: {}\n", what);
  std::exit(1);
}

struct Setup {
  std::shared_ptr<endpoint::Shared> shared;
  LuaVm vm;
  std::vector<PlayerUuid> players;
};

Setup make() {
  endpoint::Startup s;
  s.control = std::make_shared<vossik_server::sim::Control>();
  s.max_players = 128;
  s.material_map = vossik_core::persist::MaterialMap::identity(8);
  s.day_length = 24000;
  auto shared = endpoint::Shared::create(std::move(s));
  auto created = LuaVm::create(256ull * 1024 * 1024, 20'000'000);
  if (!created) fail("create");
  Setup out{shared, std::move(*created), {}};
  for (int i = 0; i < PLAYERS; ++i) {
    PlayerUuid p;
    p.bytes[0] = static_cast<std::uint8_t>(i);
    p.bytes[1] = 1;
    shared->add_player(p, shared->spawn());
    std::lock_guard lock(shared->player_table()->mutex);
    auto& sim = shared->player_table()->records.at(p);
    sim.chunk = {0, 0, 0};
    sim.position = {static_cast<float>(i % 10) * 3, 30, static_cast<float>(i / 10) * 3};
    out.players.push_back(p);
  }
  const char* source = R"(
    local spray = { pos = { x = 0, y = 0, z = 0 }, radius = 128, count = 16, colour = { r = 0.5 } }
    local flash = { pos = { x = 0, y = 0, z = 0 }, radius = 256, intensity = 2 }
    function spray_n(n) for i = 1, n do game.emit_particles(spray) end end
    function flash_n(n) for i = 1, n do game.flash(flash) end end
  )";
  if (!out.vm.load_mod("m", source, "/nonexistent")) fail("load");
  out.vm.set_particle_access(std::make_shared<vossik_server::handle::Sprayer>(shared, nullptr));
  out.vm.set_atmosphere_access(std::make_shared<vossik_server::atmosphere::Shared>(shared));
  return out;
}

// One Lua call of `name(CALLS)`, timed.
double lua_round(Setup& s, const char* name) {
  lua_State* L = s.vm.lua();
  const int env = s.vm.environments().at("m");
  lua_rawgeti(L, LUA_REGISTRYINDEX, env);
  lua_getfield(L, -1, name);
  lua_remove(L, -2);
  lua_pushinteger(L, CALLS);
  const auto start = std::chrono::steady_clock::now();
  if (!s.vm.call_armed(1, 0)) fail("call");
  const auto end = std::chrono::steady_clock::now();
  return std::chrono::duration<double, std::nano>(end - start).count() / CALLS;
}

// The bare walk: the same reach test under the table's lock, the same push per player.
template <class Push>
double bare_round(Setup& s, const std::array<double, 3>& point, float radius, std::string_view domain, Push&& push) {
  const auto start = std::chrono::steady_clock::now();
  for (int c = 0; c < CALLS; ++c) {
    const auto& table = s.shared->player_table();
    const double r2 = static_cast<double>(radius) * radius;
    std::lock_guard lock(table->mutex);
    for (const auto& [id, sim] : table->records) {
      if (sim.domain != domain) continue;
      const auto at = vossik_server::handle::blocks_of(sim.chunk, sim.position);
      const double dx = at[0] - point[0], dy = at[1] - point[1], dz = at[2] - point[2];
      if (dx * dx + dy * dy + dz * dz > r2) continue;
      push(id);
    }
  }
  const auto end = std::chrono::steady_clock::now();
  return std::chrono::duration<double, std::nano>(end - start).count() / CALLS;
}

void drain(Setup& s) {
  for (const auto& p : s.players) {
    static_cast<void>(s.shared->take_particles(p));
    static_cast<void>(s.shared->take_entity_messages(p));
  }
}

}  // namespace

int main() {
  Setup s = make();
  vossik_core::particle::Burst burst;
  burst.count = 16;
  burst.colour = {127, 255, 255, 255};
  burst.size = 0.1F;
  burst.lifetime = 1;
  burst.collide = true;
  const vossik_core::proto::ServerMessage flash = server::Flash{vossik_core::atmosphere::Flash{2, {1, 1, 1}, 1, 6}};

  double lua_spray = 1e300, bare_spray = 1e300, lua_flash = 1e300, bare_flash = 1e300;
  for (int round = 0; round < ROUNDS; ++round) {
    lua_spray = std::min(lua_spray, lua_round(s, "spray_n"));
    drain(s);
    bare_spray = std::min(bare_spray, bare_round(s, {0, 0, 0}, 128, "overworld", [&](const PlayerUuid& p) {
                            static_cast<void>(s.shared->queue_particles(p, burst));
                          }));
    drain(s);
    lua_flash = std::min(lua_flash, lua_round(s, "flash_n"));
    drain(s);
    bare_flash = std::min(bare_flash, bare_round(s, {0, 0, 0}, 256, "overworld", [&](const PlayerUuid& p) {
                            static_cast<void>(s.shared->push_entity_messages(p, flash));
                          }));
    drain(s);
  }
  fmt::print("players in reach: {}\n", PLAYERS);
  fmt::print("game.emit_particles from Lua: {:.0f} ns a call\n", lua_spray);
  fmt::print("bare walk queueing the same burst: {:.0f} ns a call\n", bare_spray);
  fmt::print("game.flash from Lua: {:.0f} ns a call\n", lua_flash);
  fmt::print("bare walk pushing the same flash: {:.0f} ns a call\n", bare_flash);
  fmt::print("emit_particles over the bare walk: {:.2f} (target at most 3)\n", lua_spray / bare_spray);
  fmt::print("flash over the bare walk: {:.2f} (target at most 3)\n", lua_flash / bare_flash);
  return 0;
}
