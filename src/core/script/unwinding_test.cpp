// The CPU limit through what runs without a Lua instruction: chains of `__call` metamethods
// that are tables, pending `__close` handlers unwound by the stop (native ones, and ones of
// coroutines closed from them), the error a call that ran out ends with, the library functions
// whose work grows with their arguments (below), and a failed call's message.
#include <gtest/gtest.h>
#include <lauxlib.h>
#include <lualib.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <limits>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/script/binding.hpp"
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

// What every library function of a mod's environment costs, and the test driven by it: a
// function whose work grows with its arguments (their count, the bytes it scans or makes)
// charges the call for that work as it goes, so a call of it with hostile sizes ends within
// the CPU limit plus the grace, and with ordinary sizes it answers as the stock library does.
// The classification also names every function of constant work, and a test checks that no
// function of the environment is missing from it.
namespace vossik_core::script::library_costs_test {
namespace {

using lua_vm::LuaVm;
using test_support::thread_cpu;
using test_support::Watchdog;

constexpr auto SLOW_BUILD_SLACK = test_support::SLOW_BUILD_CPU_SLACK;

// How a function's work grows.
enum class Work {
  Constant,   // the same whatever its arguments (or what a metamethod it calls does, counted as Lua)
  Arguments,  // one step per argument or per value it answers
  Scanned,    // one step per byte it reads
  Made,       // one step per byte it makes, charged by the allocator as it is handed out
  Elements,   // one step per element of a table it walks, moves or sorts
  Compiled,   // the source it compiles, charged per byte before it compiles
};

struct Function {
  const char* library;  // "_G" for the base functions
  const char* name;
  Work work;
  // For work that grows: one call with hostile sizes (over the globals made by SETUP), and an
  // ordinary call whose answer (a string) the stock library gives too.
  const char* hostile = nullptr;
  const char* ordinary = nullptr;
};

// The values the hostile calls work on, made once under no budget.
constexpr const char* SETUP = R"lua(
mib = ('x'):rep(1 << 20)
big = ('x'):rep(16 << 20)
zeroed = big .. '\0'
digits = ('1'):rep(16 << 20)
numbers = {} for i = 1, 900000 do numbers[i] = i end
ones = {} for i = 1, 900000 do ones[i] = 65 end
strings = {} for i = 1, 200000 do strings[i] = mib end
many = ('%.0s'):rep(200000)
items = ('i4'):rep(100000)
source = ('local a = 1 '):rep(1 << 20)
lengthy = load(('a = 1 '):rep(1 << 16))
dead = coroutine.create(function() end) coroutine.resume(dead)
)lua";

// A function `all` for ordinary calls: every value it is given as text, the count included.
#define ANSWERS \
  "local function all(...) local t = table.pack(...) for k = 1, t.n do t[k] = tostring(t[k]) end " \
  "return table.concat(t, ',') .. ';' end "
// clang-format off
const std::vector<Function> FUNCTIONS = {
    // ---- base ----
    {"_G", "assert", Work::Constant},
    {"_G", "collectgarbage", Work::Scanned, "collectgarbage('collect')",
     "return tostring(collectgarbage('isrunning')) .. tostring(select(2, pcall(collectgarbage, 'bogus')))"},
    {"_G", "error", Work::Constant},
    {"_G", "getmetatable", Work::Constant},
    {"_G", "ipairs", Work::Elements, "for _ in ipairs(numbers) do end",
     "local s = '' for i, v in ipairs({'a', 'b', nil, 'd'}) do s = s .. i .. v end return s"},
    {"_G", "load", Work::Compiled, "load(source)",
     "return tostring(load('return 1 + 1')())"},  // a compile error is raised: the sandbox's own
    {"_G", "next", Work::Constant},
    {"_G", "pairs", Work::Constant},
    {"_G", "pcall", Work::Constant},
    {"_G", "print", Work::Scanned, "print(table.unpack(strings))",
     "return tostring(select('#', print()))"},
    {"_G", "rawequal", Work::Constant},
    {"_G", "rawget", Work::Constant},
    {"_G", "rawlen", Work::Constant},
    {"_G", "rawset", Work::Constant},
    {"_G", "require", Work::Compiled},  // reads a file of the mod: charged as load is
    {"_G", "select", Work::Arguments, "select(1, table.unpack(numbers))",
     "return select('#', 1, 2, 3) .. select(-1, 'a', 'b') .. select(2, pcall(select, 0, 1))"},
    {"_G", "setmetatable", Work::Constant},
    {"_G", "tonumber", Work::Scanned, "tonumber(digits)",
     "return tostring(tonumber('0x1F')) .. tostring(tonumber('z', 36)) .. tostring(tonumber(' 12 ')) .. "
     "tostring(tonumber('1e2')) .. tostring(tonumber('12a'))"},
    {"_G", "tostring", Work::Constant},
    {"_G", "type", Work::Constant},
    {"_G", "warn", Work::Scanned, "warn(table.unpack(strings))",
     "return tostring(select('#', warn('@off', 'x'))) .. select(2, pcall(warn))"},
    {"_G", "xpcall", Work::Constant},
    // ---- string ----
    {"string", "byte", Work::Arguments, "string.byte(mib, 1, 900000)",
     ANSWERS "return all(string.byte('hello', 2, -2)) .. all(('abc'):byte(-10, 10)) .. all(('abc'):byte(3, 2)) .. "
     "all(('abc'):byte(0)) .. all(('\\xff'):byte()) .. all(select('#', ('x'):rep(10000):byte(1, -1))) .. "
     "all(pcall(string.byte, ('x'):rep(2000000), 1, -1)) .. all(pcall(string.byte))"},
    {"string", "char", Work::Arguments, "string.char(table.unpack(ones))",
     "return string.char(72, 105) .. select(2, pcall(string.char, 256))"},
    {"string", "dump", Work::Made, "string.dump(lengthy)", "return type(string.dump(function() end))"},
    {"string", "find", Work::Scanned, "string.find(big, ('x'):rep(4096) .. 'y', 1, true)",
     "return table.concat({string.find('hello world', 'o w')}, ',') .. tostring(string.find('a.b', '.', 2, true))"},
    {"string", "format", Work::Arguments, "string.format(many, table.unpack(strings))",
     "return string.format('%5.1f|%-4s|%q|%d|%x|%%|%.3s|%g', 3.14159, 'x', 'a\\n\\0', 42, 255, 'abcdef', 1e300) .. "
     "select(2, pcall(string.format, '%d', 'x')) .. select(2, pcall(string.format, '%y', 1)) .. "
     "select(2, pcall(string.format, '%s'))"},
    {"string", "gmatch", Work::Scanned, "for _ in big:gmatch('x') do end",
     "local s = '' for k, v in string.gmatch('a=1, b=2', '(%w+)=(%w+)') do s = s .. k .. v end return s"},
    {"string", "gsub", Work::Scanned, "big:gsub('x', 'yy')",
     "return (string.gsub('hello world', 'o', '0')) .. select(2, string.gsub('abc', '%w', '%0%0'))"},
    {"string", "len", Work::Constant},
    {"string", "lower", Work::Made, "big:lower()",
     "local l = ('aB\\xC4\\xe4Z_9'):rep(30000):lower() "
     "return string.lower('HeLLo') .. #l .. l:sub(65530, 65545) .. l:sub(-7) .. select(2, pcall(string.lower))"},
    {"string", "match", Work::Scanned, "big:match('.-y')", "return string.match('key = value', '(%w+)%s*=%s*(%w+)')"},
    {"string", "pack", Work::Arguments, "string.pack(items, table.unpack(numbers, 1, 100000))",
     "return #string.pack('i4 s1 z', 7, 'ab', 'cd') .. select(2, pcall(string.pack, 'i4', 'x'))"},
    {"string", "packsize", Work::Scanned, "string.packsize(items)",
     "return string.packsize('i4 i8 d') .. select(2, pcall(string.packsize, 's'))"},
    {"string", "rep", Work::Made, "string.rep('x', 1 << 24)",
     "local r = ('abc'):rep(30000, '--') local s = string.rep('xy', 3, ('-'):rep(70000) .. '|') "
     "return string.rep('ab', 3, ',') .. string.rep('x', 0) .. string.rep('', 5) .. #r .. r:sub(65530, 65545) .. "
     "r:sub(-5) .. #s .. s:sub(70000, 70006) .. s:sub(-75) .. ('x'):rep(1, ('-'):rep(70000)) .. "
     "select(2, pcall(string.rep, 'x', math.maxinteger)) .. select(2, pcall(string.rep, 'x', 2, {}))"},
    {"string", "reverse", Work::Made, "big:reverse()",
     "local r = ('abcdefg'):rep(20000):reverse() "
     "return string.reverse('abc') .. #r .. r:sub(65530, 65545) .. r:sub(-9) .. string.reverse('')"},
    {"string", "sub", Work::Made, "big:sub(2)",
     "local long = ('abcdefg'):rep(20000) "
     "return string.sub('hello', 2, -2) .. string.sub('hello', -3) .. string.sub('hello', 0) .. string.sub('hello', 4, 2) .. "
     "string.sub('hello', -100, 100) .. string.sub('hello', math.mininteger, math.maxinteger) .. '|' .. "
     "string.sub('hello', 6) .. #long:sub(3) .. long:sub(65535, 65540) .. long:sub(-70000, -69990) .. "
     "select(2, pcall(string.sub, 'x')) .. select(2, pcall(string.sub, 'x', 1, {}))"},
    {"string", "unpack", Work::Scanned, "string.unpack('z', zeroed)",
     "return table.concat({string.unpack('i4 z', string.pack('i4 z', 7, 'ab'))}, ',') .. "
     "select(2, pcall(string.unpack, 'z', 'abc'))"},
    {"string", "upper", Work::Made, "big:upper()",
     "local u = ('aB\\xC4\\xe4z_9'):rep(30000):upper() "
     "return string.upper('HeLLo') .. #u .. u:sub(65530, 65545) .. u:sub(-7) .. select(2, pcall(string.upper, {}))"},
    // ---- table ----
    {"table", "concat", Work::Elements, "table.concat(numbers, ',')",
     "local long = ('-'):rep(70000) .. '|' local c = table.concat({('a'):rep(70000), 1, 2.5, ('b'):rep(70000)}, long) "
     "return table.concat({1, 2, 'x'}, '-') .. select(2, pcall(table.concat, {{}})) .. #c .. c:sub(69995, 70010) .. "
     "c:sub(140000, 140010) .. c:sub(-70005, -69995) .. table.concat({('z'):rep(70000)}, long):sub(-3) .. "
     "select(2, pcall(table.concat, {1, {}, 3}, long)) .. select(2, pcall(table.concat, {('a'):rep(70000), 1}, {}))"},
    {"table", "insert", Work::Elements, "table.insert(numbers, 1, 0)",
     "local t = {1, 2} table.insert(t, 1, 0) table.insert(t, 9) return table.concat(t, ',') .. "
     "select(2, pcall(table.insert, t, 9, 1))"},
    {"table", "move", Work::Elements, "table.move(numbers, 1, #numbers, 2)",
     "return table.concat(table.move({1, 2, 3}, 1, 3, 2), ',')"},
    {"table", "pack", Work::Arguments, "table.pack(table.unpack(numbers))",
     "local t = table.pack(1, nil, 3) return t.n .. tostring(t[2]) .. t[3]"},
    {"table", "remove", Work::Elements, "table.remove(numbers, 1)",
     "local t = {1, 2, 3} return table.remove(t, 1) .. table.concat(t, ',') .. tostring(table.remove({}))"},
    {"table", "sort", Work::Elements, "table.sort(numbers, function(a, b) return a > b end)",
     "local t = {3, 1, 2} table.sort(t) local u = {'b', 'a'} table.sort(u, function(a, b) return a > b end) "
     "return table.concat(t, ',') .. table.concat(u, ',')"},
    {"table", "unpack", Work::Arguments, "table.unpack(numbers)",
     ANSWERS "return all(table.unpack({1, 2, 3}, 2)) .. all(table.unpack({1, 2, 3}, -1, 1)) .. all(table.unpack({}, 3, 2)) .. "
     "all(select('#', table.unpack({}, 1, 5000))) .. all(pcall(table.unpack, {}, 1, 1e8)) .. "
     "all(pcall(table.unpack, {}, math.mininteger, math.maxinteger)) .. "
     "all(table.unpack(setmetatable({}, {__index = function(_, i) return i * 2 end}), 1, 3)) .. "
     "all(table.unpack(setmetatable({}, {__len = function() return 2 end, __index = function(_, i) return -i end}))) .. "
     "all(pcall(table.unpack))"},
    // ---- math: each on a fixed number of values, but max and min ----
    {"math", "abs", Work::Constant}, {"math", "acos", Work::Constant}, {"math", "asin", Work::Constant},
    {"math", "atan", Work::Constant}, {"math", "atan2", Work::Constant}, {"math", "ceil", Work::Constant}, {"math", "cos", Work::Constant},
    {"math", "cosh", Work::Constant}, {"math", "deg", Work::Constant}, {"math", "exp", Work::Constant},
    {"math", "floor", Work::Constant}, {"math", "fmod", Work::Constant}, {"math", "frexp", Work::Constant},
    {"math", "ldexp", Work::Constant}, {"math", "log", Work::Constant}, {"math", "log10", Work::Constant},
    {"math", "modf", Work::Constant}, {"math", "pow", Work::Constant}, {"math", "rad", Work::Constant},
    {"math", "random", Work::Constant}, {"math", "randomseed", Work::Constant}, {"math", "sin", Work::Constant},
    {"math", "sinh", Work::Constant}, {"math", "sqrt", Work::Constant}, {"math", "tan", Work::Constant},
    {"math", "tanh", Work::Constant}, {"math", "tointeger", Work::Constant}, {"math", "type", Work::Constant},
    {"math", "ult", Work::Constant},
    {"math", "max", Work::Arguments, "math.max(table.unpack(numbers))",
     "return math.max(3, 7.5, 2) .. select(2, pcall(math.max))"},
    {"math", "min", Work::Arguments, "math.min(table.unpack(numbers))",
     "return math.min(3, 7.5, 2) .. select(2, pcall(math.min, 1, 'x'))"},
    // ---- utf8 ----
    {"utf8", "char", Work::Arguments, "utf8.char(table.unpack(numbers))", "return utf8.char(72, 228, 8364, 128512)"},
    {"utf8", "codepoint", Work::Arguments, "utf8.codepoint(mib, 1, 900000)",
     ANSWERS "return all(utf8.codepoint('h\\u{E4}\\u{20AC}', 1, -1)) .. all(utf8.codepoint('abc', 3, 2)) .. "
     "all(utf8.codepoint('abc', -1)) .. all(select('#', utf8.codepoint(('\\u{E4}'):rep(5000), 1, -1))) .. "
     "all(pcall(utf8.codepoint, '\\xff')) .. all(pcall(utf8.codepoint, 'abc', 0)) .. all(pcall(utf8.codepoint, 'abc', 1, 4)) .. "
     "all(pcall(utf8.codepoint, '\\xed\\xa0\\x80')) .. all(utf8.codepoint('\\xed\\xa0\\x80', 1, 1, true)) .. "
     "all(pcall(utf8.codepoint, ('x'):rep(2000000), 1, -1))"},
    {"utf8", "codes", Work::Scanned, "for _ in utf8.codes(big) do end",
     "local function codes(...) local s = '' for p, c in utf8.codes(...) do s = s .. p .. ':' .. c .. ' ' end return s end "
     "return codes('a\\u{E4}') .. codes('\\x80\\x80a\\u{20AC}') .. codes('a' .. ('\\x80'):rep(70000) .. 'b') .. "
     "codes('\\xed\\xa0\\x80', true) .. codes('') .. codes(123) .. select(2, pcall(codes, '\\xed\\xa0\\x80')) .. "
     "select(2, pcall(codes, 'a\\xffb')) .. select(2, pcall(utf8.codes, {}))"},
    {"utf8", "len", Work::Scanned, "utf8.len(big)", R"lua(
      local function all(...)
        local t = table.pack(...)
        for k = 1, t.n do t[k] = tostring(t[k]) end
        return table.concat(t, ',') .. ';'
      end
      return all(utf8.len('h\u{E4}llo')) .. all(utf8.len('h\u{E4}llo', 3)) .. all(utf8.len('h\u{E4}llo', -3, -2)) ..
        all(utf8.len('h\u{E4}llo', 3, 3)) .. all(utf8.len('ab\xffc')) .. all(utf8.len('\u{E4}', 2)) ..
        all(utf8.len('\xc0\x80')) .. all(utf8.len('\xe4\x80')) .. all(utf8.len('\xfe\x80\x80\x80\x80\x80\x80')) ..
        all(utf8.len('\xed\xa0\x80')) .. all(utf8.len('\xed\xa0\x80', 1, -1, true)) ..
        all(utf8.len('\xf4\x90\x80\x80')) .. all(utf8.len('\xf4\x90\x80\x80', 1, -1, true)) ..
        all(utf8.len('\xfd\xbf\xbf\xbf\xbf\xbf', 1, -1, true)) .. all(utf8.len('')) .. all(utf8.len('abc', 4)) ..
        all(utf8.len('abc', 3, 1)) .. all(utf8.len('abc', 1, -10)) .. all(pcall(utf8.len, 'abc', 5)) ..
        all(pcall(utf8.len, 'abc', 0)) .. all(pcall(utf8.len, 'abc', -10)) .. all(pcall(utf8.len, 'abc', 1, 4)) ..
        all(pcall(utf8.len, {}))
    )lua"},
    {"utf8", "offset", Work::Scanned, "utf8.offset(big, #big)",
     ANSWERS "local wide = ('\\u{E4}'):rep(50000) "
     "return all(utf8.offset('a\\u{E4}b', 3)) .. all(utf8.offset('abc', 5)) .. all(utf8.offset('a\\u{E4}b', 0, 3)) .. "
     "all(utf8.offset('a\\u{E4}b', -1)) .. all(utf8.offset('a\\u{E4}b', -3)) .. all(utf8.offset('a\\u{E4}b', -4)) .. "
     "all(utf8.offset('abc', 1, -1)) .. all(utf8.offset('abc', 0, 4)) .. all(utf8.offset(wide, 40000)) .. "
     "all(utf8.offset(wide, -40000)) .. all(utf8.offset(wide, 0, 99999)) .. all(utf8.offset(('\\x80'):rep(70000) .. 'a', 0, 70000)) .. "
     "all(pcall(utf8.offset, 'a\\u{E4}b', 1, 3)) .. all(pcall(utf8.offset, 'abc', 1, 5)) .. all(pcall(utf8.offset, 'abc'))"},
    // ---- coroutine ----
    {"coroutine", "close", Work::Constant},  // runs the close handlers, each charged
    {"coroutine", "create", Work::Constant},
    {"coroutine", "isyieldable", Work::Constant},
    {"coroutine", "resume", Work::Arguments, "coroutine.resume(dead, table.unpack(numbers))",
     "local co = coroutine.create(function(a, b) return a + b end) "
     "return tostring(select(2, coroutine.resume(co, 1, 2))) .. select(2, coroutine.resume(co))"},
    {"coroutine", "running", Work::Constant},
    {"coroutine", "status", Work::Constant},
    {"coroutine", "wrap", Work::Constant},
    {"coroutine", "yield", Work::Arguments,
     "local co = coroutine.wrap(function() while true do coroutine.yield(table.unpack(numbers)) end end) "
     "while true do co() end",
     "local co = coroutine.wrap(function(a) local b = coroutine.yield(a + 1) return b * 2 end) "
     "return co(1) .. co(5)"},
};
// clang-format on
#undef ANSWERS

// The `game` functions by what their work grows with. Each charges as it goes by the rates of
// lua_vm/charges.hpp: a fixed part before it works (a lookup, a format read, a heavy call), then
// per field or entry of what it reads as it walks it, per cell, row or sample of a kernel on
// its meter, per entry of what it answers, per byte of a text it copies, hashes or sends.
// bench/script_bench (`script_bench world`, `kernels`) holds each to a full-budget call of
// plain instructions.
struct GameFunctions {
  Work work;
  std::vector<std::string_view> names;
};
const std::vector<GameFunctions> GAME = {
    {Work::Constant,
     {"get_tool", "get_block_id", "block_of", "hardness", "fluid_id", "setting", "world_option", "export", "exports",
      "register_on_tick", "register_on_generate", "register_on_entity_step", "register_on_world_init",
      "register_chunk_tint", "register_chunk_fog", "register_random_tick", "register_on_dig_complete",
      "register_on_dig_start", "register_on_place", "register_on_punch", "register_on_use_entity",
      "register_on_fluid_flow", "register_on_player_move", "register_on_dismount", "register_on_player_join",
      "register_on_player_leave", "register_on_domain_exit", "register_on_domain_enter", "register_on_action",
      "register_on_chat", "register_on_dialog_event", "set_slot_grain", "bind_sound", "get_block", "heading",
      "get_light", "get_fluid", "set_fluid", "set_block", "steer_entity", "despawn_entity", "player_entity",
      "move_player", "select_slot", "push_player", "dismount", "mounted", "transfer_entity", "destroy_domain",
      "is_operator", "flash", "lightning", "open_container", "close_container", "break_container",
      "container_holder", "held", "slot", "play_sound", "time_of_day", "set_time_of_day", "cue", "play_loop",
      "stop_loop", "close_dialog", "world_position", "look_direction", "plans.forget"}},
    // A table or list the mod hands, walked field by field (walk.hpp), or a kernel's cells,
    // rows or samples.
    {Work::Elements,
     {"register_block", "register_item", "register_tool", "set_tool", "register_fluid", "register_domain",
      "register_model", "register_setting", "register_action", "register_on_use", "register_view", "set_main_slots",
      "register_sound", "register_font", "register_picture", "register_sky", "register_clouds", "surface_at",
      "looking_at", "line_of_sight", "find_path", "spawn_entity", "set_entity", "set_player_abilities", "mount",
      "create_domain", "set_domain_sky", "set_hud", "set_sky_modifier", "set_precipitation", "set_clouds",
      "set_rainbow", "make_container", "container_give", "container_take", "give", "take", "emit_particles",
      "show_over", "show_dialog", "update_dialog", "set_hover", "star_in_view", "density", "noise_heightmap",
      "flat_heightmap", "map", "schematic", "schematic_shapes", "stamp_schematic", "plans.capture", "plans.stamp"}},
    // What it answers: a list or a record made entry by entry.
    {Work::Made,
     {"tags", "tagged", "entity", "entities_in_radius", "container", "containers", "inventory", "stars",
      "storage.keys", "plans.list", "plans.info"}},
    // A text or a file's bytes: copied, hashed, stored or sent.
    {Work::Scanned,
     {"log", "content_hash", "register_hud_script", "chat_to", "rng_stream", "storage.get", "storage.set"}},
};

constexpr std::uint32_t UNREACHED = std::numeric_limits<std::uint32_t>::max();

LuaVm make_vm() {
  auto vm = LuaVm::create(1024ull << 20, 20'000'000);
  if (!vm) std::abort();
  return std::move(*vm);
}

// Loads a mod whose environment the rows run in (`load` is the mod's own there).
int mod_environment(LuaVm& vm) {
  auto loaded = vm.load_mod("probe", "", "/nonexistent");
  if (!loaded) std::abort();
  return vm.environments().at("probe");
}

// Runs `source` in the environment under `limit`: its string answer, or the error's text.
std::string run(LuaVm& vm, int env, const std::string& source, std::uint32_t limit) {
  lua_State* L = vm.lua();
  if (!binding::load_text(L, source, "=test")) return "does not compile";
  lua_rawgeti(L, LUA_REGISTRYINDEX, env);
  lua_setupvalue(L, -2, 1);
  auto called = vm.call_armed(0, 1, limit);
  if (!called) return called.error().text();
  std::string answer = lua_type(L, -1) == LUA_TSTRING ? lua_tostring(L, -1) : "(not a string)";
  lua_pop(L, 1);
  return answer;
}

// Runs `source`, which makes the values hostile calls work on, with no instruction budget and
// a CPU limit no set-up reaches even on a machine busy with other work; answers as `run`.
std::string make_values(LuaVm& vm, int env, const std::string& source) {
  budget::counter_of(vm.lua())->cpu_limit = std::chrono::minutes(10);
  std::string answer = run(vm, env, source, UNREACHED);
  budget::counter_of(vm.lua())->cpu_limit = budget::CPU_TIME_LIMIT;
  return answer;
}

// The stock library's answer to `source`, in a plain state.
std::string stock_answer(const std::string& source) {
  lua_State* L = luaL_newstate();
  luaL_openlibs(L);
  std::string answer;
  if (luaL_loadbufferx(L, source.data(), source.size(), "=test", "t") != LUA_OK ||
      lua_pcall(L, 0, 1, 0) != LUA_OK) {
    answer = std::string("error: ") + (lua_type(L, -1) == LUA_TSTRING ? lua_tostring(L, -1) : "?");
  } else {
    answer = lua_type(L, -1) == LUA_TSTRING ? lua_tostring(L, -1) : "(not a string)";
  }
  lua_close(L);
  return answer;
}

bool grows(Work work) { return work != Work::Constant; }

// Runs `body` in an endless loop under the CPU limit `limit` (and the server's instruction
// budget, or `instructions`): it must end with the budget error within the limit plus 100 ms of
// the thread's CPU time. Answers the CPU time it took.
std::chrono::duration<double, std::milli> expect_stopped_within_grace(LuaVm& vm, int env, const std::string& body,
                                                                      std::chrono::milliseconds limit,
                                                                      std::uint32_t instructions = 20'000'000) {
  budget::counter_of(vm.lua())->cpu_limit = limit;
  const auto cpu_before = thread_cpu();
  const std::string answer = run(vm, env, "while true do " + body + " end", instructions);
  const auto took = thread_cpu() - cpu_before;
  budget::counter_of(vm.lua())->cpu_limit = budget::CPU_TIME_LIMIT;
  EXPECT_NE(answer.find(budget::BUDGET_MESSAGE), std::string::npos) << answer;
  EXPECT_LT(took, limit + std::chrono::milliseconds(100) + SLOW_BUILD_SLACK);
  return took;
}

// Every function of the environment's libraries and of its `game` table is classified, and
// nothing classified is missing from it.
TEST(LibraryCosts, EveryFunctionOfAModsLibrariesIsClassified) {
  LuaVm vm = make_vm();
  const int env = mod_environment(vm);
  std::set<std::string> classified;
  for (const Function& f : FUNCTIONS) classified.insert(std::string(f.library) + "." + f.name);
  std::set<std::string> present;
  lua_State* L = vm.lua();
  lua_rawgeti(L, LUA_REGISTRYINDEX, env);
  const int environment = lua_gettop(L);
  for (const char* library : {"_G", "string", "table", "math", "utf8", "coroutine"}) {
    const bool base = std::string_view(library) == "_G";
    if (!base) lua_getfield(L, environment, library);
    const int table = base ? environment : lua_gettop(L);
    lua_pushnil(L);
    while (lua_next(L, table) != 0) {
      if (lua_type(L, -1) == LUA_TFUNCTION && lua_type(L, -2) == LUA_TSTRING) {
        present.insert(std::string(library) + "." + lua_tostring(L, -2));
      }
      lua_pop(L, 1);
    }
    if (!base) lua_pop(L, 1);
  }
  // The game table, and the tables of functions in it.
  for (const GameFunctions& kind : GAME) {
    for (std::string_view name : kind.names) classified.insert("game." + std::string(name));
  }
  lua_getfield(L, environment, "game");
  const int game = lua_gettop(L);
  lua_pushnil(L);
  while (lua_next(L, game) != 0) {
    if (lua_type(L, -2) == LUA_TSTRING) {
      const std::string name = lua_tostring(L, -2);
      if (lua_type(L, -1) == LUA_TFUNCTION) present.insert("game." + name);
      if (lua_type(L, -1) == LUA_TTABLE) {
        lua_pushnil(L);
        while (lua_next(L, -2) != 0) {
          if (lua_type(L, -1) == LUA_TFUNCTION && lua_type(L, -2) == LUA_TSTRING) {
            present.insert("game." + name + "." + lua_tostring(L, -2));
          }
          lua_pop(L, 1);
        }
      }
    }
    lua_pop(L, 1);
  }
  lua_pop(L, 2);
  for (const std::string& name : present) EXPECT_TRUE(classified.contains(name)) << name << " is not classified";
  for (const std::string& name : classified) EXPECT_TRUE(present.contains(name)) << name << " is not in a mod's libraries";
  for (const Function& f : FUNCTIONS) {
    if (std::string_view(f.name) == "require") continue;  // reads a file of the mod's directory
    EXPECT_EQ(grows(f.work), f.hostile != nullptr) << f.library << "." << f.name;
  }
}

// Each function whose work grows, called with hostile sizes under a 200 ms CPU limit (and the
// server's instruction budget), ends with the budget error within the limit plus 100 ms of
// the thread's CPU time; with ordinary sizes it answers as the stock library does.
TEST(LibraryCosts, WorkGrowingWithTheArgumentsEndsWithinTheLimitAndOrdinaryCallsAnswerAsStock) {
  constexpr auto LIMIT = std::chrono::milliseconds(200);
  LuaVm vm = make_vm();
  const int env = mod_environment(vm);
  ASSERT_EQ(make_values(vm, env, std::string(SETUP) + " return 'made'"), "made");
  for (const Function& f : FUNCTIONS) {
    if (f.hostile == nullptr) continue;
    SCOPED_TRACE(std::string(f.library) + "." + f.name);
    Watchdog watchdog(f.name, std::chrono::seconds(120));
    EXPECT_EQ(run(vm, env, f.ordinary, 20'000'000), stock_answer(f.ordinary)) << "the ordinary call";
    const auto took = expect_stopped_within_grace(vm, env, f.hostile, LIMIT);
    std::printf("%-10s %-14s %.1f ms\n", f.library, f.name, took.count());
  }
}

// string.format of 200,000 `%.0s` over one 1 MiB string under a 300 ms CPU limit, with an
// instruction budget it never reaches: the library reads each string's length item after
// item, and is stopped within the limit plus 100 ms. Control: 16 of them answer at once.
TEST(LibraryCosts, AFormatOfManyLongStringsStopsWithinTheLimit) {
  constexpr auto LIMIT = std::chrono::milliseconds(300);
  LuaVm vm = make_vm();
  const int env = mod_environment(vm);
  Watchdog watchdog("a format of many long strings", std::chrono::seconds(120));
  ASSERT_EQ(make_values(vm, env, "mib = ('x'):rep(1 << 20) return 'made'"), "made");
  const auto format_of = [](int n) {
    return "local args = {} for i = 1, " + std::to_string(n) +
           " do args[i] = mib end return '[' .. string.format(('%.0s'):rep(" + std::to_string(n) +
           "), table.unpack(args)) .. ']'";
  };
  auto cpu_before = thread_cpu();
  EXPECT_EQ(run(vm, env, format_of(16), UNREACHED), "[]") << "the control";
  EXPECT_LT(thread_cpu() - cpu_before, std::chrono::milliseconds(50) + SLOW_BUILD_SLACK);
  budget::counter_of(vm.lua())->cpu_limit = LIMIT;
  cpu_before = thread_cpu();
  const std::string answer = run(vm, env, format_of(200'000), UNREACHED);
  const auto took = thread_cpu() - cpu_before;
  budget::counter_of(vm.lua())->cpu_limit = budget::CPU_TIME_LIMIT;
  EXPECT_NE(answer.find(budget::BUDGET_MESSAGE), std::string::npos) << answer;
  EXPECT_LT(took, LIMIT + std::chrono::milliseconds(100) + SLOW_BUILD_SLACK);
  std::printf("200,000 %%.0s of 1 MiB under a 300 ms limit: %.1f ms\n",
              std::chrono::duration<double, std::milli>(took).count());
}

// Work the VM and the library do natively on a mod's values besides the functions above: a
// string read as a number (arithmetic, a `for` loop, a numeric argument), a walk of an empty
// array part, a scan or a compare of a long string, a huge number printed. Each, repeated
// under a 200 ms CPU limit, ends with the budget error within the limit plus 100 ms.
struct Hostile {
  const char* what;
  const char* loop;  // the body of an endless loop
};
const std::vector<Hostile> HOSTILE = {
    {"arithmetic on a long numeral", "pcall(function() return digits + 0 end)"},
    {"arithmetic on a long padded numeral", "pcall(function() return padded + 0 end)"},
    {"a `for` over a long numeral", "pcall(function() for i = digits, 0 do end end)"},
    {"a long numeral as a library argument", "pcall(math.abs, digits)"},
    {"tonumber of a long numeral", "local x = tonumber(digits)"},
    {"next over an empty array part", "local x = next(hollow)"},
    {"utf8.len of a long string", "local x = utf8.len(big)"},
    {"utf8.len of a 192 MiB string, once", "local x = utf8.len(digits)"},
    {"utf8.len of a 192 MiB string, lax", "local x = utf8.len(digits, 1, -1, true)"},
    {"utf8.offset into a long string", "local x = utf8.offset(big, -1)"},
    {"string.find plain in a long string", "local x = string.find(big, 'y', 1, true)"},
    {"tostring of a huge number", "local x = tostring(1e308) .. tostring(-2^63)"},
    {"string.format of a huge number", "local x = string.format('%99.99f', 1e308)"},
    {"collectgarbage count", "local x = collectgarbage('count')"},
    {"comparison of long strings", "local x = big < big2"},
    {"equality of long strings", "local x = big == big2"},
};

// Each of `rows`, as expect_stopped_within_grace has it, in a fresh heap.
void expect_each_stopped_within_grace(LuaVm& vm, int env, const std::vector<Hostile>& rows,
                                      std::chrono::milliseconds limit, std::uint32_t instructions) {
  for (const Hostile& h : rows) {
    SCOPED_TRACE(h.what);
    Watchdog watchdog(h.what, std::chrono::seconds(120));
    const auto took = expect_stopped_within_grace(vm, env, h.loop, limit, instructions);
    std::printf("%-50s %.1f ms\n", h.what, took.count());
    // What the stopped call made goes before the next one makes as much again.
    lua_gc(vm.lua(), LUA_GCCOLLECT);
  }
}

TEST(LibraryCosts, NativeWorkOnAModsValuesEndsWithinTheLimit) {
  constexpr auto LIMIT = std::chrono::milliseconds(200);
  LuaVm vm = make_vm();
  const int env = mod_environment(vm);
  ASSERT_EQ(make_values(vm, env,
                        "big = ('x'):rep(64 << 20) big2 = ('x'):rep(64 << 20) digits = ('1'):rep(192 << 20) "
                        "padded = (' '):rep(64 << 20) .. '1' "
                        "hollow = {} for i = 1, 1 << 23 do hollow[i] = true end "
                        "for i = 1, 1 << 23 do hollow[i] = nil end return 'made'"),
            "made");
  expect_each_stopped_within_grace(vm, env, HOSTILE, LIMIT, 20'000'000);
}

// Library calls on a huge value, repeated under a 200 ms CPU limit and an instruction limit
// they never reach (so only the clock stops them): each works in steps and meets the stop at
// every one, ending within the limit plus 100 ms of the thread's CPU time, where one that
// charged its work up front and then did it in one native step ran its whole length past it
// (the first call of 256 MiB alone takes seconds of fresh memory paged in).
const std::vector<Hostile> ONE_CALL = {
    {"string.upper of 256 MiB", "local x = huge:upper()"},
    {"string.lower of 256 MiB", "local x = huge:lower()"},
    {"string.reverse of 256 MiB", "local x = huge:reverse()"},
    {"string.rep of one byte to 256 MiB", "local x = ('x'):rep(1 << 28)"},
    {"string.rep of nothing with a 256 MiB separator", "local x = string.rep('', 2, huge)"},
    {"table.concat with a 256 MiB separator", "local x = table.concat({'a', 'b'}, huge)"},
    {"table.concat of a 256 MiB element", "local x = table.concat({'a', huge})"},
    {"utf8.offset to the end of 256 MiB", "local x = utf8.offset(huge, #huge)"},
    {"utf8.offset back from the end of 256 MiB", "local x = utf8.offset(huge, -#huge)"},
    {"table.unpack of 900,000 values", "local x = select('#', table.unpack(numbers))"},
    {"string.byte of 900,000 bytes", "local x = select('#', huge:byte(1, 900000))"},
    {"utf8.codepoint of 900,000 bytes", "local x = select('#', utf8.codepoint(huge, 1, 900000))"},
    {"string.sub of 256 MiB", "local x = huge:sub(2)"},
    {"utf8.codes over 256 MiB of continuation bytes", "for _ in utf8.codes(cont) do end"},
};

TEST(LibraryCosts, OneCallOnAHugeValueEndsWithinTheLimit) {
  // Two strings of 256 MiB held, and as much again made twice by a call (its buffer, its result).
  auto created = LuaVm::create(1536ull << 20, 20'000'000);
  ASSERT_TRUE(created);
  LuaVm vm = std::move(*created);
  const int env = mod_environment(vm);
  ASSERT_EQ(make_values(vm, env,
                        "huge = ('x'):rep(256 << 20) cont = ('\\x80'):rep(256 << 20) "
                        "numbers = {} for i = 1, 900000 do numbers[i] = i end return 'made'"),
            "made");
  expect_each_stopped_within_grace(vm, env, ONE_CALL, std::chrono::milliseconds(200), UNREACHED);
}

// The iterator utf8.codes answers is a function the mod keeps: called by hand from the start
// of a string of continuation bytes, it skips all of them at every call. 400 calls over 1 MiB
// read 400 MiB, some 26,000,000 units at one per BYTES_PER_UNIT bytes, where the loop itself
// is a few thousand instructions: the budget stops them. A loop over the same string (its
// bytes paid as utf8.codes begins, and once more as its first step skips them) stays within it.
TEST(LibraryCosts, TheIteratorOfCodesChargesTheContinuationBytesItSkips) {
  LuaVm vm = make_vm();
  const int env = mod_environment(vm);
  ASSERT_EQ(make_values(vm, env, "cont = ('\\x80'):rep(1 << 20) .. 'a' return 'made'"), "made");
  const std::string by_hand = run(vm, env, "local f = utf8.codes('') for i = 1, 400 do f(cont, 0) end return 'ran'",
                                  20'000'000);
  EXPECT_NE(by_hand.find(budget::BUDGET_MESSAGE), std::string::npos) << by_hand;
  EXPECT_EQ(run(vm, env, "local s = '' for p, c in utf8.codes(cont) do s = s .. p .. ':' .. c end return s", 20'000'000),
            "1048577:97");
}

// Where a number is expected (arithmetic, a bitwise operation, a `for` loop, a numeric
// argument) a string is read as a number only up to 1024 bytes: reading one scans it whole
// within one instruction, and a mod may hold one of hundreds of megabytes (192 MiB: some
// 110 ms of CPU a read, passing the limit by as much). Every numeral Lua or string.format
// writes reads as the stock library reads it; a longer string is refused with the errors of
// one that is not numeric, and tonumber still reads any length.
TEST(LibraryCosts, AStringIsReadAsANumberWhereOneIsExpectedUpToALength) {
  const std::vector<std::string> ordinary = {
      "return tostring(('1'):rep(400) + 0)",
      "return tostring(('9'):rep(1024) + 0)",
      "return tostring(' 0x10 ' * 2) .. tostring('1e5' // 1) .. tostring(-'2')",
      "return tostring(string.format('%99.99f', 1e308) + 0)",
      "return ('x'):rep(('0'):rep(1023) .. '3')",
      "local s = '' for i = '1', '3' do s = s .. i end return s",
      "return tostring(math.abs('-5')) .. ('x'):rep('3')",
      "return tostring(tonumber(('1'):rep(2000)))",
      "return select(2, pcall(function() return 'x1' + 0 end))",
  };
  const std::vector<std::pair<std::string, std::string>> refused = {
      {"return long + 0", "attempt to add a 'string' with a 'number'"},
      {"return -long", "attempt to unm a 'string' with a 'string'"},
      {"return ('x'):rep(long)", "number expected, got string"},
      {"return long | 0", "attempt to perform bitwise operation on a string value"},
      {"for i = long, 1 do end", "bad 'for' initial value (number expected, got string)"},
      {"return math.abs(long)", "number expected, got string"},
  };
  LuaVm vm = make_vm();
  const int env = mod_environment(vm);
  for (const std::string& source : ordinary) {
    EXPECT_EQ(run(vm, env, source, 20'000'000), stock_answer(source)) << source;
  }
  for (const auto& [source, error] : refused) {
    const std::string answer = run(vm, env, "long = ('1'):rep(1025) " + source, 20'000'000);
    EXPECT_NE(answer.find(error), std::string::npos) << source << ": " << answer;
  }
}

// A failed call's message (the traceback, a library function named in it or in a "bad
// argument" error) costs the same whatever a mod put in the library tables every mod shares:
// with `string` grown to 7 million entries it renders in at most 10 ms, and says what it says
// in a state where nothing was grown.
TEST(FailedCallMessage, CostsTheSameWhateverAModPutInSharedLibraryTables) {
  const std::vector<std::string> failures = {
      "local function f() error('boom') end string.gsub('a', 'a', f)",
      "return select(2, pcall(string.rep))",
      "while true do end",
  };
  Watchdog watchdog("failed calls after string grew", std::chrono::seconds(300));
  LuaVm control = make_vm();
  LuaVm grown = make_vm();
  const int control_env = mod_environment(control);
  const int grown_env = mod_environment(grown);
  ASSERT_EQ(make_values(grown, grown_env, "for i = 1, 7000000 do string[i] = i end return 'grown'"), "grown");
  for (const std::string& failure : failures) {
    SCOPED_TRACE(failure);
    // The best of three: a step of the collector may fall into any call.
    std::string expected;
    std::string message;
    std::chrono::duration<double> control_took(1e9);
    std::chrono::duration<double> took(1e9);
    for (int round = 0; round < 3; ++round) {
      auto cpu_before = thread_cpu();
      expected = run(control, control_env, failure, 100'000);
      control_took = std::min(control_took, thread_cpu() - cpu_before);
      cpu_before = thread_cpu();
      message = run(grown, grown_env, failure, 100'000);
      took = std::min(took, thread_cpu() - cpu_before);
    }
    EXPECT_EQ(message, expected);
    // The budget's failure runs its 100,000 instructions first, as the control's does.
    EXPECT_LT(took, std::chrono::milliseconds(10) + control_took);
    std::printf("%s: %.2f ms (control %.2f ms)\n%s\n", failure.c_str(),
                std::chrono::duration<double, std::milli>(took).count(),
                std::chrono::duration<double, std::milli>(control_took).count(), message.c_str());
  }
  // The names stay those of the library.
  EXPECT_NE(run(grown, grown_env, failures[1], 1'000'000).find("bad argument #1 to 'string.rep'"), std::string::npos);
}

}  // namespace
}  // namespace vossik_core::script::library_costs_test
