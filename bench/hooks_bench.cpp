// The price of a hook run over its calls: `run_hook` over mods whose handlers answer
// nothing, against the same handlers called one after another as bare armed calls
// (`call_armed`) with the same event table. Both sides run under the count hook, so the
// ratio shows what the run adds: the list walk, the faulted test, the slot lookup by name,
// the protected step per mod and the answer check. Measured for 8 mods and for 1.
// Each figure is the best of many short interleaved rounds; ratios are on lines of their own.
#include <fmt/format.h>
#include <lauxlib.h>
#include <lua.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "core/script/binding.hpp"
#include "core/script/lua_vm.hpp"
#include "timing.hpp"

namespace {

using vossik_core::script::binding::protect;
using vossik_core::script::lua_vm::LuaVm;
using vossik_core::script::lua_vm::TableRef;

constexpr int ROUNDS = 40;
constexpr long RUNS = 20'000;

[[noreturn]] void fail(const char* what) {
  fmt::print(stderr, "hooks_bench: {}\n", what);
  std::exit(1);
}

struct Setup {
  LuaVm vm;
  std::vector<int> handlers;  // registry references of the same functions, for the bare calls
};

Setup make(int mods) {
  auto created = LuaVm::create(256ull * 1024 * 1024, 20'000'000);
  if (!created) fail("create");
  Setup s{std::move(*created), {}};
  for (int i = 0; i < mods; ++i) {
    const std::string id = fmt::format("mod{}", i);
    if (!s.vm.load_mod(id, "game.register_on_place(function(e) end)", "/nonexistent")) fail("load");
  }
  if (!s.vm.freeze()) fail("freeze");
  if (!protect(s.vm.lua(), [&](lua_State* L) {
        for (int i = 0; i < mods; ++i) {
          vossik_core::script::binding::push_named(L, fmt::format("vossik.on_place.mod{}", i));
          s.handlers.push_back(luaL_ref(L, LUA_REGISTRYINDEX));
        }
      })) {
    fail("handlers");
  }
  return s;
}

void measure(int mods) {
  Setup s = make(mods);
  LuaVm& vm = s.vm;
  lua_State* L = vm.lua();
  vossik_core::identity::PlayerUuid player{};
  auto table = vm.hook_event(player);
  if (!table) fail("event");

  double run = 1e300;
  double bare = 1e300;
  for (int round = 0; round < ROUNDS; ++round) {
    run = std::min(run, nanoseconds_per_op(RUNS, [&] {
                     const auto outcome = vm.run_hook("on_place", "vossik.placers", *table);
                     if (!outcome.proceed || !outcome.failures.empty()) fail("run");
                   }));
    bare = std::min(bare, nanoseconds_per_op(RUNS, [&] {
                      for (const int handler : s.handlers) {
                        lua_rawgeti(L, LUA_REGISTRYINDEX, handler);
                        table->push(L);
                        if (!vm.call_armed(1, 1)) fail("bare call");
                        lua_pop(L, 1);
                      }
                    }));
  }
  fmt::print("run_hook over {} mod(s):        {:8.1f} ns/run\n", mods, run);
  fmt::print("{} bare armed call(s):          {:8.1f} ns\n", mods, bare);
  fmt::print("ratio run_hook/armed calls, {} mod(s): {:.2f} (target <= 2)\n", mods, run / bare);
}

}  // namespace

int main() {
  measure(8);
  measure(1);
  return 0;
}
