/*
 * Tests for LuaVm: the registry tables and libraries it creates, how its memory limit fails, how
 * its instruction budget stops looping code even through pcall, coroutines, finalizers, close
 * handlers and xpcall, how errors are classified, and how call_mod skips and disables mods. The
 * helpers make_vm, run, usable and classified are shared by every test. run loads a chunk and
 * calls it through call_armed. usable then checks that the VM still answers ordinary code after a
 * stopped or failed call. Most tests reuse one VM across several calls, so each case also checks
 * what the earlier calls left behind.
 */
#include "core/script/lua_vm.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/log.hpp"

namespace vossik_core::script::lua_vm {
namespace {

using binding::LuaError;

// One mebibyte, 1,048,576 bytes, for the memory limits below.
constexpr std::uint64_t MIB = 1024 * 1024;

// Default budget 20,000,000 instructions and limit 256 MiB; the create test reads these back
// unchanged.
LuaVm make_vm(std::uint32_t budget = 20'000'000, std::uint64_t limit = 256 * MIB) {
  auto vm = LuaVm::create(limit, budget);
  if (!vm) {
    ADD_FAILURE() << vm.error().debug();
    // ADD_FAILURE records the error but returns, and the helper has no VM to return, so the test
    // binary stops here.
    std::abort();
  }
  return std::move(*vm);
}

// Loads `source` and calls it under the VM's budget (or `limit`) with the integer `arg`,
// dropping its results.
std::expected<void, LuaError> run(LuaVm& vm, const std::string& source,
                                  std::optional<std::uint32_t> limit = std::nullopt,
                                  std::optional<lua_Integer> arg = std::nullopt) {
  lua_State* L = vm.lua();
  // The chunk name "=test" makes error positions read "test:N:", which the wrap test below matches
  // with '^test:%d+:'.
  auto loaded = binding::load_text(L, source, "=test");
  // A load failure is returned before anything is pushed or called.
  if (!loaded) return loaded;
  if (arg) lua_pushinteger(L, *arg);
  // One argument only when arg is given; zero results are asked for, so a successful call leaves
  // nothing on the stack.
  auto called = vm.call_armed(arg ? 1 : 0, 0, limit);
  // Checked on success and on failure alike: a stopped call must not leave the chunk, its argument
  // or the error behind.
  EXPECT_EQ(lua_gettop(L), 0);
  return called;
}

// True when the VM still runs ordinary code and answers it correctly.
bool usable(LuaVm& vm) {
  lua_State* L = vm.lua();
  if (!binding::load_text(L, "local t = {} for i = 1, 100 do t[i] = i end return #t", "=probe")) return false;
  // Runs under the VM's own budget and keeps the one result, the table length, for the check
  // below.
  if (!vm.call_armed(0, 1)) return false;
  const bool ok = lua_tointeger(L, -1) == 100;
  lua_pop(L, 1);
  return ok;
}

// Expects a failure and classifies it as mod "m" in callback "on_test", the names the expected
// errors in the tests carry.
ScriptError classified(const std::expected<void, LuaError>& result) {
  EXPECT_FALSE(result.has_value());
  return LuaVm::classify(result.error(), "m", "on_test");
}

// Every registry table must exist and be empty, with two scalar registry values set to their
// starting values.
TEST(LuaVmCreate, MakesEveryRegistryValue) {
  LuaVm vm = make_vm();
  std::vector<std::string_view> tables = {
      "vossik.settings",       "vossik.answers",     "vossik.blocks",
      "vossik.block_textures", "vossik.block_rules", "vossik.items",
      "vossik.views",          "vossik.tools",       "vossik.domain_generators",
      "vossik.domains",        "vossik.fluids",      "vossik.skies",
      "vossik.clouds",         "vossik.models",      "vossik.world_init",
      "vossik.maps",           "vossik.tickers",     "vossik.entity_steppers",
      "vossik.block_names",
  };
  // 19 listed names plus 8 below make 27, so the size check of 49 also pins HOOK_LISTS at 22
  // entries.
  tables.insert(tables.end(), LuaVm::HOOK_LISTS.begin(), LuaVm::HOOK_LISTS.end());
  for (std::string_view name : {"vossik.generators", "vossik.actions", "vossik.sounds", "vossik.fonts",
                                "vossik.pictures", "vossik.mod_dirs", "vossik.hud_scripts", "vossik.bindings"}) {
    tables.push_back(name);
  }
  ASSERT_EQ(tables.size(), 49u);
  // protect runs the lambda as a protected call, so a Lua error inside it becomes the error result
  // checked below.
  auto checked = binding::protect(vm.lua(), [&](lua_State* L) {
    for (std::string_view name : tables) {
      EXPECT_EQ(binding::push_named(L, name), LUA_TTABLE) << name;
      lua_pushnil(L);
      // On an empty table lua_next pops the nil key and pushes nothing, so the pop that follows
      // removes the table itself.
      EXPECT_EQ(lua_next(L, -2), 0) << name << " is not empty";
      lua_pop(L, 1);
    }
    // The material counter starts at integer 2, not a float.
    EXPECT_EQ(binding::push_named(L, "vossik.next_material"), LUA_TNUMBER);
    EXPECT_TRUE(lua_isinteger(L, -1));
    EXPECT_EQ(lua_tointeger(L, -1), 2);
    EXPECT_EQ(binding::push_named(L, "vossik.frozen"), LUA_TBOOLEAN);
    EXPECT_FALSE(lua_toboolean(L, -1));
    // Every standard library but debug; io, os and package live only in the state's globals.
    for (const char* library : {"coroutine", "table", "io", "os", "string", "utf8", "math", "package"}) {
      EXPECT_EQ(lua_getglobal(L, library), LUA_TTABLE) << library;
    }
    // debug is left out, so mods cannot reach hooks or the registry through it.
    EXPECT_EQ(lua_getglobal(L, "debug"), LUA_TNIL);
  });
  ASSERT_TRUE(checked) << checked.error().text();
  EXPECT_TRUE(vm.faulted_mods().empty());
  // The accessors report the arguments create was given.
  EXPECT_EQ(vm.budget(), 20'000'000u);
  EXPECT_EQ(vm.memory_limit(), 256 * MIB);
  EXPECT_LE(vm.memory_used(), vm.memory_limit());
}

TEST(LuaVmCreate, FailsWithVmErrorWhenTheLimitCannotHoldTheTables) {
  // Every limit below what the registry tables need fails cleanly; the first one that holds
  // them all succeeds, and larger ones keep succeeding.
  const std::uint64_t needed = make_vm().memory_used();
  std::uint64_t first_success = 0;
  // Tries limits in steps of 48 bytes up to 64 KiB past the measured need and keeps the first that
  // succeeds.
  for (std::uint64_t limit = 0; limit <= needed + 65536; limit += 48) {
    auto vm = LuaVm::create(limit, 1000);
    if (vm) {
      first_success = limit;
      break;
    }
    // Each failing limit, including 0, must give the same Vm error rather than crash.
    EXPECT_EQ(vm.error(), ScriptError(ScriptError::Vm{"lua54", "memory error: not enough memory"})) << limit;
    EXPECT_EQ(vm.error().message(), "could not initialise the lua54 script VM");
  }
  ASSERT_GT(first_success, 0u);
  // The first success must lie less than 8,240 bytes below the need; with a need of 100,000 it
  // must be above 91,760, so small limits fail late, at the tables.
  EXPECT_GT(first_success + 48, needed - 8192) << "the tables, not the libraries, are what failed";
  // A limit of exactly the measured usage is enough.
  EXPECT_TRUE(LuaVm::create(needed, 1000).has_value());
}

TEST(LuaVmBudget, EndlessLoopStopsAtTheFirstFiringPastTheLimit) {
  LuaVm vm = make_vm();
  lua_State* L = vm.lua();
  ASSERT_TRUE(binding::load_text(L, "while true do end", "=loop"));
  // Armed by hand and called with binding::pcall, so the counter can be read before disarming.
  vm.arm_budget(20'000'000);
  auto stopped = binding::pcall(L, 0, 0);
  // The hook fires every 4,096 instructions; 4,882 × 4,096 = 19,996,672 is still within
  // 20,000,000, and the next firing at 20,000,768 is the first past it.
  EXPECT_EQ(vm.budget_counter().count, 4883u * 4096u) << "stopped at the 4,883rd firing";
  // Disarmed before the checks, so the probe below runs with a fresh budget.
  vm.disarm_budget();
  ASSERT_FALSE(stopped);
  EXPECT_TRUE(stopped.error().text().starts_with("runtime error: vossik: instruction budget exceeded"))
      << stopped.error().text();
  // The runtime error text maps to BudgetExceeded, named with the mod and callback given here.
  const ScriptError error = LuaVm::classify(stopped.error(), "spinner", "on_tick");
  EXPECT_EQ(error, ScriptError(ScriptError::BudgetExceeded{"spinner", "on_tick"}));
  EXPECT_EQ(error.message(), "mod `spinner` exceeded its instruction budget in on_tick");
  EXPECT_TRUE(usable(vm));
}

TEST(LuaVmBudget, AFiringAtExactlyTheLimitPasses) {
  // `for` runs one instruction per turn: n turns end shortly after n instructions.
  struct Case {
    std::uint32_t limit;
    lua_Integer turns;
    bool completes;
  };
  // With limit 4,096 the firing at 4,096 passes and 8,000 turns end before 8,192; with 4,097,
  // 8,300 turns reach the firing at 8,192, which is past it.
  const Case cases[] = {
      {8192, 12'000, true},   // firings at 4,096 and 8,192 pass; it ends before 12,288
      {8192, 12'400, false},  // stopped at the third firing
      {0, 4'000, true},       // ends before the first firing
      {0, 4'200, false},      // stopped at the first firing
      {4096, 8'000, true},   {4097, 8'300, false},
  };
  LuaVm vm = make_vm();
  for (const auto& c : cases) {
    // The explicit limit replaces the VM's budget of 20,000,000 for this one call.
    auto result = run(vm, "local n = ... for i = 1, n do end", c.limit, c.turns);
    EXPECT_EQ(result.has_value(), c.completes) << c.limit << " " << c.turns;
    if (!result) {
      EXPECT_EQ(LuaVm::classify(result.error(), "m", "x").kind(), ScriptError::Kind::BudgetExceeded);
    }
  }
}

// Budget 100,000: three calls of 90,000 turns each pass, so the count restarts per call; 110,000
// fails, and the next 90,000 passes, so a stopped call leaves no debt.
TEST(LuaVmBudget, EveryCallGetsTheWholeBudget) {
  LuaVm vm = make_vm(100'000);
  for (int call = 0; call < 3; ++call) {
    EXPECT_TRUE(run(vm, "local n = ... for i = 1, n do end", std::nullopt, 90'000)) << call;
  }
  EXPECT_FALSE(run(vm, "local n = ... for i = 1, n do end", std::nullopt, 110'000));
  EXPECT_TRUE(run(vm, "local n = ... for i = 1, n do end", std::nullopt, 90'000));
}

TEST(LuaVmBudget, CodeThatCatchesTheErrorCannotKeepACallRunning) {
  const char* endless[] = {
      // catches once, then loops
      "pcall(function() while true do end end) while true do end",
      // catches forever
      "while true do pcall(function() while true do end end) end",
      // catches forever at two depths
      "while true do pcall(function() while true do pcall(function() while true do end end) end end) end",
      // catches forever inside a coroutine
      "coroutine.wrap(function() while true do pcall(function() while true do end end) end end)()",
      // catches with xpcall and a handler that loops too
      "while true do xpcall(function() while true do end end, function() while true do end end) end",
      // a coroutine made in an earlier call and resumed here
      "resume_later()",
  };
  // Budget 200,000, so each endless case is stopped after a few dozen firings.
  LuaVm vm = make_vm(200'000);
  // Defines the coroutine and the global function the last case resumes; defining them runs no
  // loop, so this call succeeds.
  ASSERT_TRUE(
      run(vm,
          "local co = coroutine.create(function() while true do pcall(function() while true do end end) end end)"
          " resume_later = function() coroutine.resume(co) while true do end end"));
  for (const char* source : endless) {
    // Every case, however it catches, must end as BudgetExceeded, and the VM must still answer
    // afterwards.
    EXPECT_EQ(classified(run(vm, source)).kind(), ScriptError::Kind::BudgetExceeded) << source;
    EXPECT_TRUE(usable(vm)) << source;
  }
  // A handler that catches the error and returns at once ends normally.
  lua_State* L = vm.lua();
  // pcall catches the budget error and the chunk returns at once, so the outer call succeeds and
  // its result is the caught message.
  ASSERT_TRUE(binding::load_text(L, "local ok, e = pcall(function() while true do end end) return e", "=t"));
  ASSERT_TRUE(vm.call_armed(0, 1));
  EXPECT_NE(std::string(lua_tostring(L, -1)).find("vossik: instruction budget exceeded"), std::string::npos);
  lua_pop(L, 1);
}

TEST(LuaVmBudget, CoroutinesAreCounted) {
  LuaVm vm = make_vm(1'000'000);
  const char* cases[] = {
      "coroutine.wrap(function() while true do end end)()",
      "local co = coroutine.create(function() while true do end end) local ok, e = coroutine.resume(co) error(e)",
      "local co = coroutine.create(function() while true do end end) coroutine.resume(co) while true do end",
      "local co = coroutine.create(function() while true do end end) coroutine.resume(co) return 1",
  };
  for (const char* source : cases) {
    auto result = run(vm, source);
    // Only the case ending in "return 1" ignores resume's failure, so it is the only one expected
    // to succeed.
    if (std::string(source).ends_with("return 1")) {
      // The coroutine was stopped; the caller saw that as resume's answer and returned.
      EXPECT_TRUE(result) << source;
    } else {
      EXPECT_EQ(classified(result).kind(), ScriptError::Kind::BudgetExceeded) << source;
    }
    EXPECT_TRUE(usable(vm));
  }
  // A suspended coroutine resumed in a later call is counted in that call.
  ASSERT_TRUE(run(vm,
                  "sleeper = coroutine.create(function() coroutine.yield() while true do end end)"
                  " coroutine.resume(sleeper)"));
  // The coroutine yielded before its loop, so the loop runs in this call and is charged to it.
  EXPECT_EQ(classified(run(vm, "local ok, e = coroutine.resume(sleeper) error(e)")).kind(),
            ScriptError::Kind::BudgetExceeded);
  EXPECT_TRUE(usable(vm));
}

TEST(LuaVmBudget, NoFinalizerCanRunOutsideTheBudget) {
  // Lua runs finalizers with hooks switched off, so a mod may not make one.
  LuaVm vm = make_vm(1'000'000);
  // A metatable with __gc at setmetatable time is refused with FINALIZER_MESSAGE.
  auto refused = run(vm, "setmetatable({}, {__gc = function() while true do end end})");
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().text().find(budget::FINALIZER_MESSAGE), std::string::npos) << refused.error().text();
  EXPECT_TRUE(usable(vm));
  // A __gc added after the metatable was set never makes the object finalizable.
  ASSERT_TRUE(run(vm,
                  "ran = false local mt = {} setmetatable({}, mt) mt.__gc = function() ran = true end"
                  " collectgarbage() collectgarbage() assert(not ran)"));
  // Everything else setmetatable does stays as it was.
  ASSERT_TRUE(run(vm, R"(
    local t = setmetatable({}, {__index = function(_, k) return k .. '!' end})
    assert(t.x == 'x!')
    assert(setmetatable(t, nil) == t and getmetatable(t) == nil)
    local locked = setmetatable({}, {__metatable = 'locked'})
    assert(not pcall(setmetatable, locked, {}))
    assert(not pcall(setmetatable, 1, {}))
    assert(not pcall(setmetatable, {}, 1))
  )"));
}

TEST(LuaVmBudget, CloseHandlersOfStoppedCoroutinesCannotRunUncounted) {
  LuaVm vm = make_vm(200'000);
  // f holds a to-be-closed value whose __close loops, then loops itself; each case stops it and
  // must not run that __close outside the budget.
  const char* endless_close =
      "local function f() local x <close> = setmetatable({}, {__close = function() while true do end end})"
      " while true do end end ";
  const std::string stopped[] = {
      std::string(endless_close) + "coroutine.wrap(f)()",
      std::string(endless_close) +
          "local x <close> = setmetatable({}, {__close = function() while true do end end}) f()",
  };
  for (const auto& source : stopped) {
    EXPECT_EQ(classified(run(vm, source)).kind(), ScriptError::Kind::BudgetExceeded) << source;
    EXPECT_TRUE(usable(vm));
  }
  // The caller saw the coroutine fail through resume; closing it answers the error and the
  // call goes on.
  EXPECT_TRUE(run(vm, std::string(endless_close) +
                          "local co = coroutine.create(f) coroutine.resume(co)"
                          " local ok, e = coroutine.close(co) assert(ok == false and e:find('instruction budget'))"));
  // A coroutine stopped in an earlier call is not closed in a later one either.
  ASSERT_FALSE(
      run(vm, std::string(endless_close) + "stopped = coroutine.create(f) coroutine.resume(stopped) error('x')"));
  // Closing a coroutine stopped in an earlier call answers false and the budget error instead of
  // running its looping __close.
  ASSERT_TRUE(run(vm, "local ok, e = coroutine.close(stopped) assert(ok == false and e:find('instruction budget'))"));
  // Otherwise coroutine.wrap and coroutine.close behave as the library's own.
  ASSERT_TRUE(run(vm, R"(
    local gen = coroutine.wrap(function(a) local b = coroutine.yield(a + 1) return b * 2, 'done' end)
    assert(gen(1) == 2)
    local v, w = gen(5)
    assert(v == 10 and w == 'done')
    local ok, e = pcall(gen)
    assert(not ok and e:find('cannot resume dead coroutine'), e)
    local closed = false
    local bad = coroutine.wrap(function()
      local x <close> = setmetatable({}, {__close = function() closed = true end})
      error('inner')
    end)
    local ok2, e2 = pcall(function() bad() end)
    assert(not ok2 and e2:find('^test:%d+: test:%d+: inner') and closed, e2)
    local ok3, e3 = pcall(bad)
    assert(not ok3 and e3:find('cannot resume dead coroutine'), e3)
    local t = coroutine.wrap(function() error({code = 7}) end)
    local ok4, e4 = pcall(t)
    assert(not ok4 and type(e4) == 'table' and e4.code == 7)
    local co = coroutine.create(function() local x <close> = setmetatable({}, {__close = function() closed = 'yes' end}) coroutine.yield() end)
    coroutine.resume(co)
    assert(coroutine.close(co) == true and closed == 'yes')
    assert(not pcall(coroutine.wrap, 1))
  )"));
}

TEST(LuaVmBudget, XpcallHandlersAreCountedAndBehaveAsBefore) {
  LuaVm vm = make_vm(200'000);
  // Plain xpcall uses must keep the library's results, handler results, errors raised by handlers
  // and yields across xpcall.
  ASSERT_TRUE(run(vm, R"(
    local ok, a, b = xpcall(function(x, y) return x + y, 'two' end, print, 1, 2)
    assert(ok == true and a == 3 and b == 'two')
    local ok2, e = xpcall(error, function(m) return 'handled: ' .. m end, 'x', 0)
    assert(ok2 == false and e == 'handled: x', e)
    local ok3, e3 = xpcall(error, function(m) error('again', 0) end, 'x', 0)
    assert(ok3 == false and e3 == 'again', e3)
    assert(not pcall(xpcall, print, 'not a function'))
    local co = coroutine.wrap(function() return xpcall(function() coroutine.yield(7) return 8 end, print) end)
    assert(co() == 7)
    local ok4, v = co()
    assert(ok4 == true and v == 8)
  )"));
  // A handler that loops on the budget error is stopped with the call.
  EXPECT_EQ(classified(run(vm, "xpcall(function() while true do end end, function() while true do end end)")).kind(),
            ScriptError::Kind::BudgetExceeded);
  EXPECT_TRUE(usable(vm));
}

TEST(LuaVmMemory, AllocationsPastTheLimitAreOutOfMemory) {
  // A 16 MiB limit makes each case below run out quickly.
  LuaVm vm = make_vm(20'000'000, 16 * MIB);
  const char* cases[] = {
      "local t = {} for i = 1, 1e8 do t[i] = i end",
      "return string.rep('x', 2^30)",
      "local s = 'x' while true do s = s .. s end",
      "local ok, e = pcall(string.rep, 'x', 2^30) error(e)",  // caught and raised again as text
      "local t = {} for i = 1, 1e7 do t[#t + 1] = tostring(i) .. 'abcdefgh' end",
  };
  for (const char* source : cases) {
    // Every case, including the one that catches the error and raises it again as text, is
    // classified as OutOfMemory.
    const ScriptError error = classified(run(vm, source));
    EXPECT_EQ(error, ScriptError(ScriptError::OutOfMemory{"m", "on_test"})) << source << ": " << error.debug();
    // After a failed allocation the reported usage stays within the limit.
    EXPECT_LE(vm.memory_used(), vm.memory_limit());
    EXPECT_TRUE(usable(vm)) << source;
  }
  // Host-side work near the limit fails with an error, not an abort.
  ASSERT_FALSE(run(vm, "hoard = {} for i = 1, 1e8 do hoard[i] = i end"));
  // Host code that keeps making named tables inside a protected call fails with a memory error
  // instead of aborting.
  auto made = binding::protect(vm.lua(), [](lua_State* L) {
    for (int i = 0; i < 1'000'000; ++i) binding::new_named_table(L, "vossik.filler." + std::to_string(i));
  });
  ASSERT_FALSE(made);
  EXPECT_TRUE(made.error().is_memory());
  EXPECT_EQ(vm_error(made.error()), ScriptError(ScriptError::Vm{"lua54", "memory error: not enough memory"}));
  // Frees the hoard left by the failed call above, so the probe has room to run.
  ASSERT_TRUE(run(vm, "hoard = nil collectgarbage()"));
  EXPECT_TRUE(usable(vm));
}

TEST(LuaVmClassify, TheOrderOfTheTestsDecides) {
  struct Case {
    LuaError error;
    ScriptError expected;
  };
  // The budget text wins even on a memory error, then memory errors or "not enough memory" text
  // give OutOfMemory, and anything else is Runtime with the error kind prefixed.
  const Case cases[] = {
      {LuaError::runtime("x: vossik: instruction budget exceeded\nstack traceback:"),
       ScriptError::BudgetExceeded{"m", "c"}},
      {LuaError::memory("vossik: instruction budget exceeded"), ScriptError::BudgetExceeded{"m", "c"}},
      {LuaError::memory("not enough memory"), ScriptError::OutOfMemory{"m", "c"}},
      {LuaError::runtime("init.lua:3: not enough memory"), ScriptError::OutOfMemory{"m", "c"}},
      {LuaError::runtime("boom"), ScriptError::Runtime{"m", "c", "runtime error: boom"}},
      {LuaError::syntax("bad"), ScriptError::Runtime{"m", "c", "syntax error: bad"}},
  };
  for (const auto& c : cases) EXPECT_EQ(LuaVm::classify(c.error, "m", "c"), c.expected) << c.error.text();

  // A mod that raises the budget message itself is treated as out of budget.
  LuaVm vm = make_vm();
  // Raising the budget message from mod code gives the same classification as a real stop.
  EXPECT_EQ(classified(run(vm, "error('vossik: instruction budget exceeded')")).kind(),
            ScriptError::Kind::BudgetExceeded);
}

TEST(LuaVmFaults, FaultedModsAreSortedAndUnique) {
  LuaVm vm = make_vm();
  vm.fault("b");
  vm.fault("a");
  // A second fault of "b" adds nothing, and the list comes out sorted, not in fault order.
  vm.fault("b");
  EXPECT_EQ(vm.faulted_mods(), (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(vm.is_faulted("a"));
  EXPECT_FALSE(vm.is_faulted("c"));
  // The set is shared with whatever holds it.
  vm.faulted_set()->insert("c");
  EXPECT_TRUE(vm.is_faulted("c"));
}

// A function-local static, so the capture lambda below, which captures nothing, can still reach
// the lines.
std::vector<std::string>& log_lines() {
  static std::vector<std::string> lines;
  return lines;
}

TEST(LuaVmProtocol, SkipsFaultedModsAndDisablesFailingOnes) {
  LuaVm vm = make_vm(100'000);
  ASSERT_TRUE(run(vm, R"(
    calls = {}
    local reg = ...
  )"));
  // Handlers stored the way registration stores them: one registry key per mod.
  ASSERT_TRUE(binding::protect(vm.lua(), [](lua_State* L) {
    // a answers x+1, b answers x*2, c raises, d loops forever and e is not a function; f has no
    // key at all.
    const std::pair<const char*, const char*> handlers[] = {
        {"vossik.on_test.a", "return function(x) calls[#calls + 1] = 'a' return x + 1 end"},
        {"vossik.on_test.b", "return function(x) calls[#calls + 1] = 'b' return x * 2 end"},
        {"vossik.on_test.c", "return function() calls[#calls + 1] = 'c' error('broken') end"},
        {"vossik.on_test.d", "return function() calls[#calls + 1] = 'd' while true do end end"},
        {"vossik.on_test.e", "return 'not a function'"},
    };
    for (const auto& [key, source] : handlers) {
      if (!binding::load_text(L, source, "=h")) binding::raise(L, "load");
      // Runs the chunk, leaving the handler it returns for set_named to store under the key.
      lua_call(L, 0, 1);
      binding::set_named(L, key);
    }
  }));
  // a is faulted before any call, so its handler must never run.
  vm.fault("a");

  const Entry entry{"on_test", "disabling mod after a test failure", std::nullopt};
  log_lines().clear();
  log::set_capture([](log::Level, const std::string& line) { log_lines().push_back(line); });

  // Calls every mod once with 20 pushed as the one argument; only b answers, 20 × 2 = 40.
  auto round = [&](Failures& failures) {
    std::vector<std::pair<std::string, CallStatus>> statuses;
    auto done = binding::protect(vm.lua(), [&](lua_State* L) {
      for (const char* mod : {"a", "b", "c", "d", "e", "f"}) {
        const std::string key = std::string("vossik.on_test.") + mod;
        const CallStatus status = vm.call_mod(
            mod, key, entry, 1,
            [](lua_State* s) {
              lua_pushinteger(s, 20);
              return 1;
            },
            failures);
        // A Returned call leaves the one result on the stack, which is popped here.
        if (status == CallStatus::Returned) {
          EXPECT_EQ(lua_tointeger(L, -1), 40) << mod;
          lua_pop(L, 1);
        }
        // Whatever the status, the stack is back to empty after each mod.
        EXPECT_EQ(lua_gettop(L), 0) << mod;
        statuses.emplace_back(mod, status);
      }
    });
    EXPECT_TRUE(done);
    return statuses;
  };

  Failures failures;
  // a is skipped as faulted, e and f are skipped without a failure or a fault, and only c and d
  // fail and get faulted.
  const auto first = round(failures);
  EXPECT_EQ(first, (std::vector<std::pair<std::string, CallStatus>>{{"a", CallStatus::Skipped},
                                                                    {"b", CallStatus::Returned},
                                                                    {"c", CallStatus::Failed},
                                                                    {"d", CallStatus::Failed},
                                                                    {"e", CallStatus::Skipped},
                                                                    {"f", CallStatus::Skipped}}));
  ASSERT_EQ(failures.size(), 2u);
  EXPECT_EQ(failures[0].first, "c");
  ASSERT_NE(failures[0].second.get_if<ScriptError::Runtime>(), nullptr);
  EXPECT_TRUE(failures[0].second.get_if<ScriptError::Runtime>()->detail.starts_with("runtime error: h:1: broken"));
  EXPECT_EQ(failures[1], (std::pair<std::string, ScriptError>{"d", ScriptError::BudgetExceeded{"d", "on_test"}}));
  EXPECT_EQ(vm.faulted_mods(), (std::vector<std::string>{"a", "c", "d"}));
  // Each failure logs one ERROR line with the entry's message, the mod id and the error's message.
  EXPECT_EQ(log_lines(), (std::vector<std::string>{
                             "ERROR vossik_core::script::lua_vm: disabling mod after a test failure mod_id=c "
                             "error=mod `c` errored in on_test",
                             "ERROR vossik_core::script::lua_vm: disabling mod after a test failure mod_id=d "
                             "error=mod `d` exceeded its instruction budget in on_test",
                         }));

  // A second round calls only b: no log line, no failure.
  log_lines().clear();
  Failures again;
  // c and d are now faulted too, so only b runs.
  const auto second = round(again);
  EXPECT_EQ(second[1].second, CallStatus::Returned);
  for (std::size_t i : {0u, 2u, 3u, 4u, 5u}) EXPECT_EQ(second[i].second, CallStatus::Skipped) << i;
  EXPECT_TRUE(again.empty());
  EXPECT_TRUE(log_lines().empty());
  log::set_capture(nullptr);

  ASSERT_TRUE(binding::load_text(vm.lua(), "return table.concat(calls, ',')", "=t"));
  ASSERT_TRUE(vm.call_armed(0, 1));
  // "b,c,d,b": a and e never ran, and c and d ran only in the first round.
  EXPECT_STREQ(lua_tostring(vm.lua(), -1), "b,c,d,b");
  lua_pop(vm.lua(), 1);
}

TEST(LuaVmMove, AMovedVmKeepsItsStateAndCounter) {
  LuaVm first = make_vm(100'000);
  ASSERT_TRUE(run(first, "kept = 5"));
  // The moved-to VM must keep both the Lua state, with kept = 5, and a working budget, so the loop
  // below is still stopped.
  LuaVm second = std::move(first);
  EXPECT_EQ(classified(run(second, "while true do end")).kind(), ScriptError::Kind::BudgetExceeded);
  ASSERT_TRUE(binding::load_text(second.lua(), "return kept", "=t"));
  ASSERT_TRUE(second.call_armed(0, 1));
  EXPECT_EQ(lua_tointeger(second.lua(), -1), 5);
  lua_pop(second.lua(), 1);
}

}  // namespace
}  // namespace vossik_core::script::lua_vm
