// The CPU limit through what runs without a Lua instruction: chains of `__call` metamethods
// that are tables, pending `__close` handlers unwound by the stop (native ones, and ones of
// coroutines closed from them), and the error a call that ran out ends with.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <limits>
#include <string>

#include "core/script/budget.hpp"
#include "core/script/lua_vm.hpp"
#include "core/test_support/armed_call.hpp"
#include "core/test_support/unwinding_mods.hpp"
#include "core/test_support/watchdog.hpp"

namespace vossik_core::script::budget {
namespace {

namespace unwinding = test_support::unwinding;
using lua_vm::LuaVm;
using test_support::call_answer;
using test_support::thread_cpu;
using test_support::Watchdog;
using vm::ScriptError;

#if defined(__SANITIZE_ADDRESS__)
constexpr bool SLOW_BUILD = true;
#else
constexpr bool SLOW_BUILD = false;
#endif

constexpr std::uint32_t UNREACHED = std::numeric_limits<std::uint32_t>::max();
constexpr const char* SLOW =
    "a = ('x'):rep(1 << 16) .. 'a' b = ('x'):rep(1 << 16) .. 'b' "
    "function slow() while true do local same = a == b end end "
    "function spin() while true do end end ";

LuaVm make_vm() {
  auto vm = LuaVm::create(512ull << 20, 20'000'000);
  if (!vm) std::abort();
  return std::move(*vm);
}

struct Row {
  const char* what;
  std::string hostile;  // never returns
  std::string control;  // the same shape within bounds: answers 'done'
};

// Under a short CPU limit and an instruction limit it cannot reach, each hostile call ends
// with the budget error within the limit plus 100 ms of the thread's CPU time (plus the
// sanitizer build's allowance), however much work the stop leaves to unwind; its control,
// the same shape kept small, answers as it always did.
TEST(Unwinding, CallChainsAndCloseHandlersEndWithinTheLimit) {
  const Row rows[] = {
      {"a table whose __call is itself, called under pcall until the stop", unwinding::SELF_CALL_CHAIN,
       "local f = setmetatable({}, {__call = function(self, x) return x end}) "
       "local g = setmetatable({}, {__call = f}) assert(f(1) == 1 and g(2) == g) return 'done'"},
      {"two tables whose __call is each other, called under pcall until the stop", unwinding::MUTUAL_CALL_CHAIN,
       "local f = setmetatable({}, {__call = function() return 'done' end}) "
       "local g = setmetatable({}, {__call = f}) return g()"},
      {"20,000 close handlers that are tostring over __tostring = tostring", unwinding::native_close_handlers(20'000),
       "local ok = pcall(function() " + unwinding::native_close_handlers(200, "function() end") +
           " end) assert(not ok) return 'done'"},
      {"500,000 Lua close handlers", unwinding::lua_close_handlers(500'000),
       unwinding::lua_close_handlers(20'000, "function() end") + " return 'done'"},
      {"8 coroutines of 50,000 close handlers, each closed from the one before",
       unwinding::closed_coroutines(8, 50'000),
       unwinding::closed_coroutines(8, 1'000, "function() end") + " assert(closed == 8 * 1000 + 9) return 'done'"},
  };
  constexpr auto LIMIT = std::chrono::milliseconds(100);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    Watchdog watchdog(row.what, std::chrono::seconds(120));
    LuaVm vm = make_vm();
    ASSERT_EQ(call_answer(vm, std::string(SLOW) + " return 'done'", UNREACHED), "done");
    EXPECT_EQ(call_answer(vm, row.control, 20'000'000), "done") << "the control";
    counter_of(vm.lua())->cpu_limit = LIMIT;
    const auto cpu_before = thread_cpu();
    const std::string answer = call_answer(vm, row.hostile + " return 'done'", UNREACHED);
    const auto took = thread_cpu() - cpu_before;
    counter_of(vm.lua())->cpu_limit = CPU_TIME_LIMIT;
    EXPECT_NE(answer.find(BUDGET_MESSAGE), std::string::npos) << answer;
    EXPECT_LT(took, LIMIT + std::chrono::milliseconds(SLOW_BUILD ? 400 : 100));
    EXPECT_EQ(call_answer(vm, "return 'usable'", 20'000'000), "usable");
  }
}

// A chain of `__call` metamethods that are not functions ends after 15 links with Lua's own
// error, at once (a tail call and a call from native code alike); callable tables within that
// still work.
TEST(Unwinding, ACallChainPastFifteenLinksFailsAtOnce) {
  LuaVm vm = make_vm();
  // Tables t[1..n], each one's __call the next, the last's a function.
  const auto chain = [](int n) {
    return "local t = {} for i = 1, " + std::to_string(n) +
           " do t[i] = {} end for i = 1, " + std::to_string(n) +
           " do setmetatable(t[i], {__call = t[i + 1] or function() return 'done' end}) end ";
  };
  struct Case {
    const char* what;
    std::string source;
    std::string answer;
  };
  const Case cases[] = {
      {"a __call that is a function", chain(1) + "return t[1]()", "done"},
      {"14 tables before the function", chain(14) + "return t[1]()", "done"},
      {"15 tables before the function", chain(15) + "return t[1]()", "done"},
      {"16 tables before the function", chain(16) + "return t[1]()", "test:1: '__call' chain too long"},
      {"a table whose __call is itself", "local c = {} setmetatable(c, {__call = c}) return c()",
       "test:1: '__call' chain too long"},
      {"the same under pcall", "local c = {} setmetatable(c, {__call = c}) return select(2, pcall(c))",
       "'__call' chain too long"},
      {"a tail call of it", "local c = {} setmetatable(c, {__call = c}) local function f() return c() end return f()",
       "test:1: '__call' chain too long"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto cpu_before = thread_cpu();
    const std::string answer = call_answer(vm, c.source, 20'000'000);
    EXPECT_NE(answer.find(c.answer), std::string::npos) << answer;
    EXPECT_LT(thread_cpu() - cpu_before, std::chrono::milliseconds(SLOW_BUILD ? 500 : 50));
  }
}

// Close handlers that a caught stop unwinds within its grace still run, and the call that
// answers within the grace ends normally; stopped by the clock or by the count alike.
TEST(Unwinding, CloseHandlersUnwoundWithinTheGraceStillRun) {
  const std::string answering =
      "closed = 0 local h = setmetatable({}, {__close = function() closed = closed + 1 end}) "
      "local ok, e = pcall(function() local x <close> = h local y <close> = h local z <close> = h STOPPED() end) "
      "return e .. ' ' .. closed";
  LuaVm vm = make_vm();
  Watchdog watchdog("close handlers within the grace", std::chrono::seconds(120));
  ASSERT_EQ(call_answer(vm, std::string(SLOW) + " return 'done'", UNREACHED), "done");
  const auto stopped_in = [&](const char* function) {
    std::string source = answering;
    source.replace(source.find("STOPPED"), 7, function);
    return source;
  };
  counter_of(vm.lua())->cpu_limit = std::chrono::milliseconds(100);
  EXPECT_EQ(call_answer(vm, stopped_in("slow"), UNREACHED), std::string(BUDGET_MESSAGE) + " 3");
  counter_of(vm.lua())->cpu_limit = CPU_TIME_LIMIT;
  EXPECT_EQ(call_answer(vm, stopped_in("spin"), 1'000'000), std::string(BUDGET_MESSAGE) + " 3");
  // A native handler within the grace runs too.
  EXPECT_EQ(call_answer(vm,
                        "closed = 0 local h = setmetatable({}, {__close = tostring, "
                        "__tostring = function() closed = closed + 1 return '' end}) "
                        "local ok, e = pcall(function() local x <close> = h spin() end) return e .. ' ' .. closed",
                        1'000'000),
            std::string(BUDGET_MESSAGE) + " 1");
}

// A call that ran out and then failed, whatever the error, failed for its budget; the same
// errors in a call within its limits keep their own texts.
TEST(Unwinding, ACallThatRanOutFailsForItsBudgetWhateverErrorEndedIt) {
  struct Case {
    const char* what;
    const char* error;  // raises
    const char* text;   // in its own error's text
  };
  const Case cases[] = {
      {"an error of its own", "error('mine')", "mine"},
      {"a native recursion to the C stack's bound",
       "local t = setmetatable({}, {__tostring = function(x) return tostring(x) end}) tostring(t)", "stack overflow"},
      {"a chain of __call metamethods", "local c = {} setmetatable(c, {__call = c}) c()", "'__call' chain too long"},
      {"an error of a close handler",
       "do local x <close> = setmetatable({}, {__close = function() error('closing') end}) end", "closing"},
  };
  LuaVm vm = make_vm();
  ASSERT_EQ(call_answer(vm, std::string(SLOW) + " return 'done'", UNREACHED), "done");
  const auto kind_of = [](const std::string& text) {
    return LuaVm::classify(binding::LuaError::runtime(text), "m", "c").kind();
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string own = call_answer(vm, c.error, 1'000'000);
    EXPECT_NE(own.find(c.text), std::string::npos) << own;
    EXPECT_EQ(kind_of(own), ScriptError::Kind::Runtime) << own;
    const std::string ran_out = call_answer(vm, std::string("pcall(spin) ") + c.error, 1'000'000);
    EXPECT_EQ(kind_of(ran_out), ScriptError::Kind::BudgetExceeded) << ran_out;
  }
}

}  // namespace
}  // namespace vossik_core::script::budget
