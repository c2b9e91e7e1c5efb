// The price of the script host's guards, measured in one run on one VM:
//  1. an armed protected call of an empty Lua function (push the message handler and the
//     function, arm the budget, pcall, disarm) against a bare lua_pcall of the same function;
//     for reference also one whole entry of the calling protocol (protected trampoline,
//     faulted check, registry lookup by name, armed call);
//  2. hot Lua loops with the count hook installed against the same loops without it.
// Each figure is the best of several rounds; the ratios are printed on lines of their own.
//
// On Lua 5.4 any count hook makes the interpreter step out to its hook dispatcher at every
// instruction (only every 4096th reaches our hook), so the loop ratios measure that
// dispatch, which no choice of count can avoid.
#include <fmt/format.h>
#include <lauxlib.h>
#include <lua.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <limits>

#include "core/script/binding.hpp"
#include "core/script/budget.hpp"
#include "core/script/lua_vm.hpp"

namespace {

using vossik_core::script::binding::load_text;
using vossik_core::script::binding::protect;
using vossik_core::script::lua_vm::Entry;
using vossik_core::script::lua_vm::LuaVm;

constexpr int ROUNDS = 7;
// Calls are timed in many short interleaved rounds so that load from other processes
// shows up in few of them; the best round counts.
constexpr int CALL_ROUNDS = 40;

template <class F>
double nanoseconds_per_op(long ops, F&& f) {
  const auto start = std::chrono::steady_clock::now();
  for (long i = 0; i < ops; ++i) f();
  const auto end = std::chrono::steady_clock::now();
  return std::chrono::duration<double, std::nano>(end - start).count() / static_cast<double>(ops);
}

[[noreturn]] void fail(const char* what) {
  fmt::print(stderr, "script_bench: {}\n", what);
  std::exit(1);
}

int store_function(lua_State* L, const char* source) {
  if (!load_text(L, source, "=bench")) fail("load");
  lua_call(L, 0, 1);
  return luaL_ref(L, LUA_REGISTRYINDEX);
}

}  // namespace

int main() {
  auto created = LuaVm::create(256ull * 1024 * 1024, 20'000'000);
  if (!created) fail("create");
  LuaVm vm = std::move(*created);
  lua_State* L = vm.lua();

  // ---- 1. Armed protected call against bare lua_pcall ----
  const int empty = store_function(L, "return function() end");
  if (!protect(L, [](lua_State* s) {
        if (!load_text(s, "return function() end", "=bench")) fail("load");
        lua_call(s, 0, 1);
        vossik_core::script::binding::set_named(s, "vossik.on_bench.m");
      })) {
    fail("store handler");
  }
  const Entry entry{"on_bench", "disabling mod after a bench failure", std::nullopt};
  vossik_core::script::vm::Failures failures;

  constexpr long CALLS = 300'000;
  double bare = 1e300;
  double armed = 1e300;
  double entry_ns = 1e300;
  for (int round = 0; round < CALL_ROUNDS; ++round) {
    bare = std::min(bare, nanoseconds_per_op(CALLS, [&] {
                      lua_rawgeti(L, LUA_REGISTRYINDEX, empty);
                      if (lua_pcall(L, 0, 0, 0) != LUA_OK) fail("bare call");
                    }));
    armed = std::min(armed, nanoseconds_per_op(CALLS, [&] {
                       vossik_core::script::binding::push_message_handler(L);
                       lua_rawgeti(L, LUA_REGISTRYINDEX, empty);
                       if (!vm.call_prepared(0, 0)) fail("armed call");
                     }));
    entry_ns = std::min(entry_ns, nanoseconds_per_op(CALLS / 4, [&] {
                          auto done = protect(L, [&](lua_State*) { vm.call_mod("m", "vossik.on_bench.m", entry, 0, failures); });
                          if (!done) fail("entry");
                        }));
  }
  fmt::print("empty function, bare lua_pcall:             {:8.1f} ns/call\n", bare);
  fmt::print("empty function, armed protected call:       {:8.1f} ns/call\n", armed);
  fmt::print("empty function, whole protocol entry:       {:8.1f} ns/call\n", entry_ns);
  fmt::print("ratio armed/bare: {:.2f} (target <= 1.5)\n", armed / bare);
  fmt::print("ratio entry/bare: {:.2f} (reference)\n", entry_ns / bare);

  // ---- 2. Hot loops with and without the count hook ----
  struct Loop {
    const char* name;
    const char* source;
    lua_Integer turns;
  };
  const Loop loops[] = {
      {"arithmetic loop", "return function(n) local x = 0 for i = 1, n do x = x + i % 7 end return x end",
       20'000'000},
      {"table and call loop",
       "return function(n)\n"
       "  local t = {n = 0}\n"
       "  local function step(tab, i) tab[#tab % 64 + 1] = i return tab.n + 1 end\n"
       "  for i = 1, n do t.n = step(t, i) if i % 1000 == 0 then t.s = tostring(i) .. 'x' end end\n"
       "  return t.n\n"
       "end",
       5'000'000},
  };
  for (const auto& loop : loops) {
    const int fn = store_function(L, loop.source);
    auto run_once = [&] {
      lua_rawgeti(L, LUA_REGISTRYINDEX, fn);
      lua_pushinteger(L, loop.turns);
      if (lua_pcall(L, 1, 1, 0) != LUA_OK) fail(lua_tostring(L, -1));
      lua_pop(L, 1);
    };
    double with_hook = 1e300;
    double without_hook = 1e300;
    for (int round = 0; round < ROUNDS; ++round) {
      // Without: the hook taken off for this measurement only.
      lua_sethook(L, nullptr, 0, 0);
      without_hook = std::min(without_hook, nanoseconds_per_op(1, run_once));
      // With: the VM's own hook, armed with a limit the loop cannot reach.
      vm.arm_budget(std::numeric_limits<std::uint32_t>::max());
      with_hook = std::min(with_hook, nanoseconds_per_op(1, run_once));
      vm.disarm_budget();
    }
    const double turns = static_cast<double>(loop.turns);
    fmt::print("{}, without count hook: {:8.2f} ns/turn\n", loop.name, without_hook / turns);
    fmt::print("{}, with count hook:    {:8.2f} ns/turn\n", loop.name, with_hook / turns);
    fmt::print("ratio {} hook/no hook: {:.2f} (target <= 1.1)\n", loop.name, with_hook / without_hook);
  }
  return 0;
}
