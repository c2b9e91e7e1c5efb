// The price of crossing between mods: a two-number function mod `a` exports, called by mod
// `b` through its wrapper, against the same function called directly from Lua; and a field
// read through a view against the same read of the raw table. Each side runs in a Lua loop
// under the count hook; each figure is the best of interleaved rounds, per call, and the
// ratios are on lines of their own.
#include <fmt/format.h>
#include <lauxlib.h>
#include <lua.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <string>

#include "core/script/binding.hpp"
#include "core/script/lua_vm.hpp"

namespace {

using vossik_core::script::lua_vm::LuaVm;

constexpr int ROUNDS = 30;
constexpr lua_Integer CALLS = 200'000;

[[noreturn]] void fail(const char* what) {
  fmt::print(stderr, "exports_bench: {}\n", what);
  std::exit(1);
}

constexpr const char* EXPORTER = R"(
  local function add(x, y) return x + y end
  game.export{add = add, t = {x = 1, inner = {}}})";

constexpr const char* CALLER = R"(
  local ex = game.exports('a')
  local wrapped = ex.add
  local function add(x, y) return x + y end
  local view = ex.t
  local raw = {x = 1}
  function bench_wrapped(n) local s = 0 for i = 1, n do s = wrapped(s, i) end return s end
  function bench_direct(n) local s = 0 for i = 1, n do s = add(s, i) end return s end
  function bench_view(n) local s = 0 for i = 1, n do s = s + view.x end return s end
  function bench_raw(n) local s = 0 for i = 1, n do s = s + raw.x end return s end
  function bench_view_table(n) local s = 0 for i = 1, n do if view.inner then s = s + 1 end end return s end)";

// Nanoseconds per iteration of global function `name` of mod b's environment.
double per_call(LuaVm& vm, int env, const char* name) {
  lua_State* L = vm.lua();
  lua_rawgeti(L, LUA_REGISTRYINDEX, env);
  lua_getfield(L, -1, name);
  lua_remove(L, -2);
  lua_pushinteger(L, CALLS);
  const auto start = std::chrono::steady_clock::now();
  if (!vm.call_armed(1, 0, 2'000'000'000u)) fail(name);
  const auto end = std::chrono::steady_clock::now();
  return std::chrono::duration<double, std::nano>(end - start).count() / static_cast<double>(CALLS);
}

}  // namespace

int main() {
  auto created = LuaVm::create(256ull * 1024 * 1024, 20'000'000);
  if (!created) fail("create");
  LuaVm vm = std::move(*created);
  vm.note_dependencies("a", {});
  if (!vm.load_mod("a", EXPORTER, "/nonexistent")) fail("load a");
  vm.note_dependencies("b", {"a"});
  if (!vm.load_mod("b", CALLER, "/nonexistent")) fail("load b");
  if (!vm.freeze()) fail("freeze");
  const int env = vm.environments().at("b");

  double wrapped = 1e30, direct = 1e30, view = 1e30, raw = 1e30, view_table = 1e30;
  for (int round = 0; round < ROUNDS; ++round) {
    wrapped = std::min(wrapped, per_call(vm, env, "bench_wrapped"));
    direct = std::min(direct, per_call(vm, env, "bench_direct"));
    view = std::min(view, per_call(vm, env, "bench_view"));
    raw = std::min(raw, per_call(vm, env, "bench_raw"));
    view_table = std::min(view_table, per_call(vm, env, "bench_view_table"));
  }
  fmt::print("exported function through its wrapper: {:.1f} ns/call\n", wrapped);
  fmt::print("the same function called directly:     {:.1f} ns/call\n", direct);
  fmt::print("ratio wrapper/direct: {:.2f} (target at most 8)\n", wrapped / direct);
  fmt::print("field read through a view:             {:.1f} ns/read\n", view);
  fmt::print("field read of the raw table:           {:.1f} ns/read\n", raw);
  fmt::print("ratio view/raw: {:.2f}\n", view / raw);
  fmt::print("table field read through a view (a new view each read): {:.1f} ns/read\n", view_table);
  return 0;
}
