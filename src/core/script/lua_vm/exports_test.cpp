// Exports between mods: who gets a view, what a view allows, how functions cross and whom
// a failure disables, and how long views, wrappers and their records live.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "core/script/budget.hpp"
#include "core/script/lua_vm.hpp"
#include "core/script/lua_vm/exports.hpp"
#include "core/script/lua_vm/test_support.hpp"
#include "core/test_support/log_capture.hpp"

namespace vossik_core::script::lua_vm {
namespace {

using testing::error_of;
using testing::eval;
using testing::load;
using Capture = vossik_core::test_support::LogCapture;

LuaVm make_exports_vm(std::uint64_t memory = 256ull * 1024 * 1024, std::uint32_t budget = 200'000'000) {
  auto vm = LuaVm::create(memory, budget);
  if (!vm) std::abort();
  return std::move(*vm);
}

// Mod `a` exports `source`'s table; `b` depends on `a`, `c` on `a` and `b`, `d` on nothing.
void load_set(LuaVm& vm, const std::string& a_source, const std::string& b_source = "",
              const std::string& c_source = "") {
  vm.note_dependencies("a", {});
  load(vm, "a", a_source);
  vm.note_dependencies("b", {"a"});
  load(vm, "b", b_source);
  vm.note_dependencies("c", {"a", "b"});
  load(vm, "c", c_source);
  vm.note_dependencies("d", {});
  load(vm, "d", "");
}

std::size_t crossed_after_collection(LuaVm& vm) {
  lua_gc(vm.lua(), LUA_GCCOLLECT);
  lua_gc(vm.lua(), LUA_GCCOLLECT);
  std::size_t count = 0;
  auto counted = binding::protect(vm.lua(), [&](lua_State* L) { count = crossed_entries(L); });
  EXPECT_TRUE(counted);
  return count;
}

TEST(Exports, OnlyDependenciesGetAFreshViewPerCall) {
  LuaVm vm = make_exports_vm();
  load_set(vm, "T = {x = 1} game.export(T)");
  EXPECT_EQ(eval(vm, "b", "return type(game.exports('a'))"), "\"table\"");
  EXPECT_EQ(eval(vm, "b", "return game.exports('a') == game.exports('a')"), "false");
  EXPECT_EQ(eval(vm, "b", "return game.exports('a').x"), "1");
  EXPECT_EQ(eval(vm, "b", "return game.exports('b')"), "nil");
  EXPECT_EQ(eval(vm, "a", "return game.exports('a')"), "nil");
  EXPECT_EQ(eval(vm, "d", "return game.exports('a')"), "nil");
  EXPECT_EQ(eval(vm, "c", "return game.exports('b')"), "nil");  // b exported nothing
  // The owner's later changes show through.
  EXPECT_EQ(eval(vm, "a", "T.x = 5 return T.x"), "5");
  EXPECT_EQ(eval(vm, "b", "return game.exports('a').x"), "5");
  EXPECT_EQ(error_of(vm, "b", "game.exports({})"),
            "bad argument #1 to `exports`: error converting Lua table to string");
  vm.fault("a");
  EXPECT_EQ(eval(vm, "b", "return game.exports('a')"), "nil");
}

TEST(Exports, ExportOnceAndOnlyBeforeTheFreeze) {
  LuaVm vm = make_exports_vm();
  load_set(vm, "game.export{first = true}");
  EXPECT_EQ(error_of(vm, "a", "game.export{second = true}"),
            "mod `a`: game.export was already called; export one table, built before you call it");
  EXPECT_EQ(eval(vm, "b", "return game.exports('a').first"), "true");
  EXPECT_EQ(error_of(vm, "b", "game.export(5)"), "bad argument #1 to `export`: error converting Lua integer to table");
  ASSERT_TRUE(vm.freeze());
  EXPECT_EQ(error_of(vm, "b", "game.export{}"),
            "mod `b`: game.export is for the registration window; the registries are frozen");
  EXPECT_EQ(eval(vm, "c", "return game.exports('b')"), "nil");
}

TEST(Exports, AViewIsEmptyAndReadOnly) {
  LuaVm vm = make_exports_vm();
  load_set(vm, "T = {10, 20, 30, name = 't', inner = {v = 1}} game.export(T)", "v = game.exports('a')");
  EXPECT_EQ(eval(vm, "b", "return #v"), "3");
  EXPECT_EQ(eval(vm, "b", "return {rawget(v, 1), rawget(v, 'name'), next(v)}"), "{}");
  EXPECT_EQ(eval(vm, "b", "rawset(v, 'k', 5) return {v.k, rawget(v, 'k')}"), "{1=5,2=5}");
  EXPECT_EQ(eval(vm, "a", "return T.k"), "nil");
  EXPECT_EQ(eval(vm, "b", "return getmetatable(v)"), "\"exports are read-only\"");
  EXPECT_EQ(error_of(vm, "b", "setmetatable(v, {})"), "probe:1: cannot change a protected metatable");
  EXPECT_EQ(eval(vm, "b", "local n = 0 for _, x in ipairs(v) do n = n + x end return n"), "60");
  EXPECT_EQ(eval(vm, "b",
                 "local seen = {} for k, x in pairs(v) do seen[tostring(k)] = type(x) end "
                 "return {seen.name, seen.inner, getmetatable(v.inner)}"),
            "{1=\"string\",2=\"table\",3=\"exports are read-only\"}");
  EXPECT_EQ(eval(vm, "b", "return v.inner == v.inner"), "false");
  EXPECT_EQ(eval(vm, "b", "return v.inner.v"), "1");
}

TEST(Exports, AWriteNamesTheOwnerAndTheKey) {
  LuaVm vm = make_exports_vm();
  load_set(vm, "game.export{}", "v = game.exports('a') k = {}");
  struct Row {
    const char* key;
    std::string want;
  };
  const std::vector<Row> rows = {
      {"nil", "Nil"},
      {"true", "Boolean(true)"},
      {"5", "Integer(5)"},
      {"2.0", "Number(2)"},
      {"0.5", "Number(0.5)"},
      {"1e300", "Number(1" + std::string(300, '0') + ")"},
      {"-1/0", "Number(-inf)"},
      {"'a\\n'", "String(\"a\\n\")"},
      {"'tab\\t\"q\"\\\\'", "String(\"tab\\t\\\"q\\\"\\\\\")"},
      {"'\\xc2\\x85x'", "String(\"\\u{85}x\")"},
      {"'\\u{a0}\\u{200b}é'", "String(\"\\u{a0}\\u{200b}é\")"},
      {"'a\\xffb\"'", "String(b\"a\\xffb\\\"\")"},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(error_of(vm, "b", std::string("(function() v[") + row.key + "] = 1 end)()"),
              "the exports of `a` are read-only (writing " + row.want + ")")
        << row.key;
  }
  const std::string table = error_of(vm, "b", "(function() v[k] = 1 end)()");
  EXPECT_TRUE(table.starts_with("the exports of `a` are read-only (writing Table(Ref(0x")) << table;
  EXPECT_TRUE(table.ends_with("))")) << table;
}

TEST(Exports, ValuesReturnToTheirTrueOwner) {
  LuaVm vm = make_exports_vm();
  // a exports a table and functions; e exports a probe that reports what a write to its
  // argument says; b depends on both.
  vm.note_dependencies("a", {});
  load(vm, "a", R"(
      T = {}
      game.export{t = T, mine = function(x) return rawequal(x, T) end,
                  write = function(x) x.written = true return x.written end,
                  echo = function(x) return x end})");
  vm.note_dependencies("e", {});
  load(vm, "e", R"(
      game.export{probe = function(x) local ok, err = pcall(function() x.y = 1 end) return err end})");
  vm.note_dependencies("b", {"a", "e"});
  load(vm, "b", "ex = game.exports('a') probe = game.exports('e').probe own = {}");
  // A view of a's table comes back to a as the table itself, writable.
  EXPECT_EQ(eval(vm, "b", "return ex.mine(ex.t)"), "true");
  EXPECT_EQ(eval(vm, "b", "return ex.write(ex.t)"), "true");
  EXPECT_EQ(eval(vm, "a", "return T.written"), "true");
  // b's own table reaches another mod as a view owned by b, and comes back to b as itself.
  EXPECT_EQ(eval(vm, "b", "return probe(own)"), "\"the exports of `b` are read-only (writing String(\"y\"))\"");
  EXPECT_EQ(eval(vm, "b", "return rawequal(ex.echo(own), own)"), "true");
  // Passed on to a third mod, a's table is still a's.
  EXPECT_EQ(eval(vm, "b", "return probe(ex.t)"), "\"the exports of `a` are read-only (writing String(\"y\"))\"");
  // A wrapper of b's own function comes back to b as the function.
  EXPECT_EQ(eval(vm, "b", "local function f() end return rawequal(ex.echo(f), f)"), "true");
  EXPECT_EQ(vm.faulted_mods(), std::vector<std::string>{});
}

TEST(Exports, AFailingFunctionDisablesOnlyItsOwner) {
  LuaVm vm = make_exports_vm();
  load_set(vm, R"(
      calls = 0
      game.export{
        boom = function() error('kaboom') end,
        count = function() calls = calls + 1 return calls end,
        three = function() return 1, {x = 2}, 'three' end,
        add_button = function(label, cb) local r = {cb(label)} return #r end,
      })",
           "ex = game.exports('a') keep = ex.count");
  EXPECT_EQ(eval(vm, "b", "local t = {ex.three()} return {select('#', ex.three()), t[2].x, getmetatable(t[2])}"),
            "{1=3,2=2,3=\"exports are read-only\"}");
  {
    // A callback of b that fails disables b, not the mod that called it.
    Capture capture;
    EXPECT_EQ(eval(vm, "b", "return ex.add_button('ok', function(l) error('callback ' .. l) end)"), "0");
    EXPECT_EQ(capture.count("disabling mod after a failure in a function it exported"), 1u);
    EXPECT_EQ(capture.count("mod_id=b caller=a"), 1u);
    EXPECT_EQ(vm.faulted_mods(), std::vector<std::string>{"b"});
  }
  LuaVm vm2 = make_exports_vm();
  load_set(vm2, R"(
      calls = 0
      game.export{boom = function() error('kaboom') end,
                  count = function() calls = calls + 1 game.log('count ran') return calls end})",
           "ex = game.exports('a') keep = ex.count");
  EXPECT_EQ(eval(vm2, "b", "return keep()"), "1");
  Capture capture;
  EXPECT_EQ(eval(vm2, "b", "local r = ex.boom() return {select('#', ex.boom()), r, 'b goes on'}"),
            "{1=0,3=\"b goes on\"}");
  EXPECT_EQ(capture.count("disabling mod after a failure in a function it exported"), 1u);
  EXPECT_EQ(capture.count("mod_id=a caller=b"), 1u);
  EXPECT_EQ(capture.count("kaboom"), 1u);
  EXPECT_EQ(vm2.faulted_mods(), std::vector<std::string>{"a"});
  EXPECT_EQ(eval(vm2, "b", "return game.exports('a')"), "nil");
  // A wrapper taken before the fault answers nothing and runs nothing; the faulted mod's
  // environment is let go of.
  EXPECT_EQ(eval(vm2, "b", "return select('#', keep())"), "0");
  EXPECT_EQ(capture.count("count ran"), 0u);
  EXPECT_FALSE(vm2.environments().contains("a"));
}

TEST(Exports, ALoopingFunctionFaultsItsOwnerAndStopsTheCaller) {
  LuaVm vm = make_exports_vm(256ull * 1024 * 1024, 200'000);
  load_set(vm, "game.export{spin = function() while true do end end}", "ex = game.exports('a')");
  Capture capture;
  const std::string out = eval(vm, "b", "ex.spin() local n = 0 while true do n = n + 1 end return n");
  EXPECT_NE(out.find("instruction budget exceeded"), std::string::npos) << out;
  EXPECT_EQ(vm.faulted_mods(), std::vector<std::string>{"a"});
  EXPECT_EQ(capture.count("mod_id=a caller=b"), 1u);
}

// A metatable the owner put on an exported table is the owner's code: its failure faults the
// owner, not the reader, who reads nil; a faulted owner's table is then read without it.
TEST(Exports, AMetamethodOfAnExportedTableFaultsItsOwnerNotTheReader) {
  LuaVm vm = make_exports_vm(256ull * 1024 * 1024, 200'000);
  load_set(vm,
           "game.export(setmetatable({plain = 1}, {__index = function(_, k) "
           "if k == 'loop' then while true do end end return k .. '!' end}))",
           "ex = game.exports('a')");
  EXPECT_EQ(eval(vm, "b", "return {ex.x, ex.plain}"), R"({1="x!",2=1})");
  Capture capture;
  EXPECT_EQ(eval(vm, "b", "return {ex.loop, 'b goes on'}"), R"({2="b goes on"})");
  EXPECT_EQ(capture.count("disabling mod after a failure in a metamethod of a table it exported"), 1u);
  EXPECT_EQ(capture.count("mod_id=a caller=b"), 1u);
  EXPECT_EQ(vm.faulted_mods(), std::vector<std::string>{"a"});
  EXPECT_EQ(eval(vm, "b", "return {ex.x, ex.plain}"), "{2=1}") << "read without the faulted owner's metamethod";
  EXPECT_EQ(vm.faulted_mods(), std::vector<std::string>{"a"});
}

// ---- Lifetime of views, wrappers and their records ----

TEST(CrossedLifetime, DroppedViewsAndWrappersLeaveNoEntries) {
  LuaVm vm = make_exports_vm();
  load_set(vm, "game.export{inner = {}, f = function() end}", "ex = game.exports('a')");
  const std::size_t before = crossed_after_collection(vm);
  EXPECT_EQ(eval(vm, "b", "for i = 1, 50000 do local v, f = ex.inner, ex.f end return 'made'"), "\"made\"");
  EXPECT_EQ(crossed_after_collection(vm), before);
}

TEST(CrossedLifetime, KeptProxiesKeepTheirEntries) {
  LuaVm vm = make_exports_vm();
  load_set(vm, R"(
      T = {inner = {}}
      game.export{t = T, f = function(x, y) return rawequal(x, T), y end, same = function(x) return x end})",
           "ex = game.exports('a') held = {}");
  const std::size_t before = crossed_after_collection(vm);
  EXPECT_EQ(eval(vm, "b", "global_view = ex.t held.fn = ex.same return 'kept'"), "\"kept\"");
  EXPECT_EQ(crossed_after_collection(vm), before + 2);
  // In a local across full collections inside the call itself.
  EXPECT_EQ(eval(vm, "b",
                 "local v = ex.t collectgarbage() collectgarbage() "
                 "return {ex.f(v), ex.f(global_view), rawequal(held.fn(held), held)}"),
            "{1=true,2=true,3=true}");
  EXPECT_EQ(crossed_after_collection(vm), before + 2);
}

TEST(CrossedLifetime, AViewKeepsAnInnerTableItsOwnerDropped) {
  LuaVm vm = make_exports_vm();
  load_set(vm, "T = {inner = {v = 42}} game.export(T)", "inner = game.exports('a').inner");
  EXPECT_EQ(eval(vm, "a", "T.inner = nil collectgarbage() collectgarbage() return T.inner"), "nil");
  (void)crossed_after_collection(vm);
  EXPECT_EQ(eval(vm, "b", "return inner.v"), "42");
}

TEST(CrossedLifetime, ACycleThroughAnEntryIsCollected) {
  LuaVm vm = make_exports_vm();
  // a keeps what it is handed as a key; b reads the key back through pairs: a view of its
  // own table R, which R then holds as a key of its own.
  load_set(vm, "K = {} game.export{keys = K, keep = function(x) K[x] = true end}", "ex = game.exports('a')");
  const std::size_t before = crossed_after_collection(vm);
  EXPECT_EQ(eval(vm, "b", R"(
      local R = {}
      ex.keep(R)
      local own_view
      for k in pairs(ex.keys) do own_view = k end
      assert(getmetatable(own_view) == 'exports are read-only')
      R[own_view] = true
      return 'tied')"),
            "\"tied\"");
  EXPECT_EQ(eval(vm, "a", "for k in pairs(K) do K[k] = nil end return 'dropped'"), "\"dropped\"");
  EXPECT_EQ(crossed_after_collection(vm), before);
}

TEST(CrossedLifetime, AMillionReadsFitASmallState) {
  LuaVm vm = make_exports_vm(64ull * 1024 * 1024, 2'000'000'000);
  // What this shows is the memory a read leaves behind, not its speed: the sanitizer build on
  // a loaded machine can spend more than the per-call CPU limit on a million reads.
  budget::counter_of(vm.lua())->cpu_limit = std::chrono::minutes(5);
  load_set(vm, "game.export{inner = {v = 1}}", "ex = game.exports('a')");
  EXPECT_EQ(eval(vm, "b", "local n = 0 for i = 1, 1000000 do n = n + ex.inner.v end return n"), "1000000");
}

}  // namespace
}  // namespace vossik_core::script::lua_vm
