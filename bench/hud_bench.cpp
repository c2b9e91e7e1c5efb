// The price of `game.set_hud` for a mod that sets the same 32 values every tick: the call from
// Lua through the HUD object to a joined player on a real transport state, against a C
// function called from Lua that walks the same table with lua_next and builds the same map.
// The Lua side pays beside the walk for the player's UUID, the checks of every pair, the
// budget charges, the slot, the online check and the comparison with the set already sent.
// Each figure is the best of many short interleaved rounds; the ratio is on a line of its own.
#include <fmt/format.h>
#include <lua.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <map>
#include <string>

#include "core/hud/state.hpp"
#include "core/script/binding.hpp"
#include "core/script/lua_vm.hpp"
#include "server/hud.hpp"
#include "server/transport/endpoint/shared.hpp"

namespace {

using vossik_core::identity::PlayerUuid;
using vossik_core::script::lua_vm::LuaVm;
namespace endpoint = vossik_server::transport::endpoint;
namespace hud = vossik_core::hud::state;

constexpr int ROUNDS = 300;
constexpr int CALLS = 200;

[[noreturn]] void fail(const char* what) {
  fmt::print(stderr, "hud_bench: {}\n", what);
  std::exit(1);
}

// The baseline: the same walk and the same map, no checks, no server.
int walk(lua_State* L) {
  hud::Values values;
  lua_pushnil(L);
  while (lua_next(L, 1) != 0) {
    std::size_t len = 0;
    const char* key = lua_tolstring(L, -2, &len);
    hud::Value value;
    switch (lua_type(L, -1)) {
      case LUA_TBOOLEAN: value = lua_toboolean(L, -1) != 0; break;
      case LUA_TNUMBER: value = lua_tonumber(L, -1); break;
      default: {
        std::size_t n = 0;
        const char* text = lua_tolstring(L, -1, &n);
        value = std::string(text, n);
      }
    }
    values.insert_or_assign(std::string(key, len), std::move(value));
    lua_pop(L, 1);
  }
  lua_pushboolean(L, values.size() == 32 ? 1 : 0);
  return 1;
}

// One Lua call of `name(CALLS)`, timed.
double lua_round(LuaVm& vm, const char* name) {
  lua_State* L = vm.lua();
  lua_rawgeti(L, LUA_REGISTRYINDEX, vm.environments().at("m"));
  lua_getfield(L, -1, name);
  lua_remove(L, -2);
  lua_pushinteger(L, CALLS);
  const auto start = std::chrono::steady_clock::now();
  if (!vm.call_armed(1, 0)) fail(name);
  const auto end = std::chrono::steady_clock::now();
  return std::chrono::duration<double, std::nano>(end - start).count() / CALLS;
}

}  // namespace

int main() {
  endpoint::Startup s;
  s.control = std::make_shared<vossik_server::sim::Control>();
  s.max_players = 8;
  s.material_map = vossik_core::persist::MaterialMap::identity(8);
  auto shared = endpoint::Shared::create(std::move(s));
  PlayerUuid ada;
  ada.bytes[0] = 0xAD;
  auto slot = endpoint::PlayerSlot::claim(shared, ada, "ada");
  if (!slot) fail("claim");

  auto created = LuaVm::create(256ull * 1024 * 1024, 20'000'000);
  if (!created) fail("create");
  LuaVm vm = std::move(*created);
  const std::string source = R"(
    local p = ')" + ada.to_hex() +
                             R"('
    local values = {}
    for i = 1, 16 do values[string.format('number_%02d', i)] = i * 1.5 end
    for i = 1, 8 do values[string.format('text_%02d', i)] = string.rep('t', 20) .. i end
    for i = 1, 8 do values[string.format('flag_%02d', i)] = i % 2 == 0 end
    function set_n(n) for i = 1, n do if not game.set_hud(p, values) then error('not set') end end end
    function walk_n(n) for i = 1, n do if not walk(values) then error('not walked') end end end
  )";
  if (!vm.load_mod("m", source, "/nonexistent")) fail("load");
  auto installed = vossik_core::script::binding::protect(vm.lua(), [&](lua_State* L) {
    lua_rawgeti(L, LUA_REGISTRYINDEX, vm.environments().at("m"));
    lua_pushcfunction(L, &walk);
    lua_setfield(L, -2, "walk");
  });
  if (!installed) fail("walk");
  vm.set_hud_access(std::make_shared<vossik_server::hud::Shared>(shared));
  // The first set is stored and sent; every later one is the same set.
  lua_round(vm, "set_n");
  if (shared->unsent_hud_values(ada).size() != 1) fail("first set");

  double set = 1e300, bare = 1e300;
  for (int round = 0; round < ROUNDS; ++round) {
    set = std::min(set, lua_round(vm, "set_n"));
    bare = std::min(bare, lua_round(vm, "walk_n"));
  }
  if (!shared->unsent_hud_values(ada).empty()) fail("an unchanged set was sent again");
  fmt::print("game.set_hud of an unchanged 32-value set to a joined player: {:.0f} ns a call\n", set);
  fmt::print("a C function walking the same table into the same map: {:.0f} ns a call\n", bare);
  fmt::print("set_hud over the bare walk: {:.2f} (target at most 2)\n", set / bare);
  return 0;
}
