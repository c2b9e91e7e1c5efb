#include "core/script/budget.hpp"

#include <gtest/gtest.h>
#include <lauxlib.h>
#include <lualib.h>
#include <pthread.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/script/lua_vm.hpp"
#include "core/test_support/armed_call.hpp"
#include "core/test_support/watchdog.hpp"

namespace vossik_core::script::budget {
namespace {

using vossik_core::test_support::call_answer;
using vossik_core::test_support::thread_cpu;
using vossik_core::test_support::Watchdog;

using lua_vm::LuaVm;
using vm::ScriptError;

constexpr std::uint64_t MIB = 1024 * 1024;

#if defined(__SANITIZE_ADDRESS__)
constexpr bool SLOW_BUILD = true;
#else
constexpr bool SLOW_BUILD = false;
#endif

LuaVm make_vm(std::uint32_t budget = 20'000'000, std::uint64_t limit = 256 * MIB) {
  auto vm = LuaVm::create(limit, budget);
  if (!vm) {
    ADD_FAILURE() << vm.error().debug();
    std::abort();
  }
  return std::move(*vm);
}

// Runs `source` under the VM's budget (or `limit`) and answers the count it reached.
struct Counted {
  std::expected<void, binding::LuaError> result;
  std::uint64_t count;         // everything spent
  std::uint64_t instructions;  // counted by the hook alone
};

Counted run_counted(LuaVm& vm, const std::string& source, std::uint32_t limit = 20'000'000) {
  lua_State* L = vm.lua();
  if (!binding::load_text(L, source, "=test")) {
    ADD_FAILURE() << "does not compile: " << source;
    return {std::unexpected(binding::LuaError::syntax(source)), 0, 0};
  }
  vm.arm_budget(limit);
  auto result = binding::pcall(L, 0, 0);
  const std::uint64_t count = vm.budget_counter().spent();
  const std::uint64_t instructions = vm.budget_counter().count;
  vm.disarm_budget();
  return {std::move(result), count, instructions};
}

bool usable(LuaVm& vm) {
  lua_State* L = vm.lua();
  if (!binding::load_text(L, "local t = {} for i = 1, 100 do t[i] = i end return #t", "=probe")) return false;
  if (!vm.call_armed(0, 1)) return false;
  const bool ok = lua_tointeger(L, -1) == 100;
  lua_pop(L, 1);
  return ok;
}

bool is_budget_error(const std::expected<void, binding::LuaError>& result) {
  return !result && LuaVm::classify(result.error(), "m", "c").kind() == ScriptError::Kind::BudgetExceeded;
}

TEST(Budget, EachCoroutineCostsOneInterval) {
  // Coroutines that end before their own first firing: only the charge at their making
  // counts them. A budget of 1,000,000 pays for about 244 of them.
  struct Case {
    const char* name;
    const char* source;
  };
  const Case cases[] = {
      {"wrap", "made = 0 while true do coroutine.wrap(function() end)() made = made + 1 end"},
      {"create", "made = 0 while true do coroutine.resume(coroutine.create(function() end)) made = made + 1 end"},
  };
  LuaVm vm = make_vm(1'000'000);
  for (const auto& c : cases) {
    auto counted = run_counted(vm, c.source, 1'000'000);
    EXPECT_TRUE(is_budget_error(counted.result)) << c.name;
    lua_getglobal(vm.lua(), "made");
    const lua_Integer made = lua_tointeger(vm.lua(), -1);
    lua_pop(vm.lua(), 1);
    EXPECT_GE(made, 200) << c.name;
    EXPECT_LE(made, 1'000'000 / HOOK_INTERVAL) << c.name;
  }
  // A call that makes a few stays well within its budget and gets their results.
  auto few = run_counted(vm, "for i = 1, 10 do assert(coroutine.wrap(function(x) return x + 1 end)(i) == i + 1) end");
  EXPECT_TRUE(few.result);
  EXPECT_GE(few.count, 10u * HOOK_INTERVAL);
}

TEST(Budget, AllocationsAreChargedByTheirSize) {
  LuaVm vm = make_vm();
  // 16 MiB made (in a buffer, then as the string): at least a million units, though it is
  // a handful of instructions.
  auto counted = run_counted(vm, "local s = string.rep('x', 16 * 1024 * 1024)");
  ASSERT_TRUE(counted.result);
  EXPECT_GE(counted.count, 16 * MIB / BYTES_PER_UNIT);
  EXPECT_LT(counted.count, 2 * 16 * MIB / BYTES_PER_UNIT + 100'000);

  // Past the limit the allocating thread stops at its next instruction, also inside a
  // coroutine; code that catches the error cannot go on allocating.
  const char* sources[] = {
      "local s = ('x'):rep(1e6) while true do local t = s .. s end",
      "coroutine.wrap(function() local s = ('x'):rep(1e6) while true do local t = s .. s end end)()",
      "local s = ('x'):rep(1e6) while true do pcall(function() while true do local t = s .. s end end) end",
  };
  for (const char* source : sources) {
    auto stopped = run_counted(vm, source, 1'000'000);
    EXPECT_TRUE(is_budget_error(stopped.result)) << source;
    // Stopped within the allocation that crossed the limit and one interval of grace.
    EXPECT_LT(stopped.count, 1'000'000u + 2 * (2 * MIB / BYTES_PER_UNIT) + 2 * HOOK_INTERVAL) << source;
    EXPECT_TRUE(usable(vm));
  }
}

TEST(Budget, LibraryFunctionsChargeTheirWork) {
  // Each row: a call whose work the count hook would see as one instruction, the least it
  // must charge, and what it answers (so the guard keeps the library's result).
  struct Case {
    const char* source;
    std::uint64_t at_least;
  };
  const Case cases[] = {
      {"assert(string.rep('', 1e6) == '')", 1'000'000},
      {"assert(string.rep('', 5, '') == '' and string.rep('ab', 0) == '')", 5},
      {"local t = {} for i = 1, 1000 do t[i] = i end assert(table.move(t, 1, 1000, 2)[1001] == 1000)", 1000},
      {"local t = {} for i = 1, 5000 do t[i] = 'a' end assert(#table.concat(t, ',') == 9999)", 5000},
      {"local t = {} for i = 1, 5000 do t[i] = i end assert(select('#', table.unpack(t)) == 5000)", 5000},
      {"local t = {} for i = 1, 5000 do t[i] = i end table.insert(t, 1, 0) assert(t[1] == 0 and t[5001] == 5000)",
       5000},
      {"local t = {} for i = 1, 5000 do t[i] = i end assert(table.remove(t, 1) == 1 and #t == 4999)", 4999},
      {"local t = {} for i = 1, 4096 do t[i] = -i end table.sort(t) assert(t[1] == -4096)", 4096 * 13},
      {"local s = ('a'):rep(1 << 20) assert(utf8.len(s) == 1 << 20)", (1 << 20) / BYTES_PER_UNIT},
      {"local s = ('a'):rep(5000) assert(select('#', utf8.codepoint(s, 1, -1)) == 5000)", 5000},
      {"local s = ('a'):rep(5000) assert(select('#', s:byte(1, -1)) == 5000)", 5000},
      {"local s = (' '):rep(1 << 20) .. '1' assert(tonumber(s) == 1)", (1 << 20) / BYTES_PER_UNIT},
  };
  LuaVm vm = make_vm();
  for (const auto& c : cases) {
    auto counted = run_counted(vm, c.source);
    EXPECT_TRUE(counted.result) << c.source << ": " << counted.result.error().text();
    EXPECT_GE(counted.count, c.at_least) << c.source;
  }
  // The heap is what a collection costs.
  ASSERT_TRUE(run_counted(vm, "heap = {} for i = 1, 1e5 do heap[i] = {} end").result);
  const std::uint64_t heap_units = vm.memory_used() / BYTES_PER_UNIT;
  auto collected = run_counted(vm, "collectgarbage() collectgarbage('step')");
  EXPECT_TRUE(collected.result);
  EXPECT_GE(collected.count, heap_units);
  EXPECT_TRUE(run_counted(vm, "heap = nil collectgarbage()").result);
}

TEST(Budget, GuardedTableFunctionsAnswerAsTheLibrarys) {
  // The same script on a plain state with the stock library and on the VM; every answer
  // and error text is written out and must agree.
  const std::string script = R"lua(
    local out = {}
    local function note(...) local t = table.pack(pcall(...)) for i = 1, t.n do out[#out + 1] = tostring(t[i]) end end
    local function list(t) local l = {} for i = 1, #t do l[i] = tostring(t[i]) end return table.concat(l, ",") end
    local t = {1, 2, 3}
    note(table.insert, t, 4) note(table.insert, t, 1, 0) note(table.insert, t, 6, 9) note(table.insert, t, 8, 9)
    note(table.insert, t, 0, 9) note(table.insert, t) note(table.insert, t, 1, 2, 3) note(table.insert, t, 'x', 1)
    out[#out + 1] = list(t)
    note(table.remove, t) note(table.remove, t, 1) note(table.remove, t, #t + 1) note(table.remove, t, #t + 2)
    note(table.remove, {}) note(table.remove, {}, 0) note(table.remove, {}, -1) note(table.remove, {n = 1}, 0)
    out[#out + 1] = list(t)
    note(table.concat, {1, 2.5, 'x'}, '-') note(table.concat, {1, 2, 3}, ', ', 2) note(table.concat, {1, 2, 3}, '', 3, 2)
    note(table.concat, {1, {}, 3}) note(table.concat, {}, 'x', 1, 0) note(table.concat, {'a'}, {}) note(table.concat, 5)
    note(table.concat, {1, 2}, nil, nil, 2) note(table.concat, setmetatable({}, {__index = function(_, i) return i end,
      __len = function() return 4 end}))
    note(table.unpack, {1, 2, 3}) note(table.unpack, {1, 2, 3}, 2) note(table.unpack, {1, 2, 3}, -1, 1)
    note(table.unpack, {1, 2, 3}, 3, 2) note(table.unpack, {}, 1, 1e8) note(table.unpack, setmetatable({}, {__len =
      function() return 2 end, __index = function(_, i) return i * 10 end}))
    local m = {} note(table.move, {1, 2, 3}, 1, 3, 2, m) out[#out + 1] = list(m)
    note(table.move, {1, 2, 3}, 2, 3, 1) note(table.move, {}, math.mininteger, 1, 1) note(table.move, {}, 1, 2, math.maxinteger)
    local s = {5, 1, 4} note(table.sort, s) out[#out + 1] = list(s)
    note(table.sort, s, function(a, b) return a > b end) out[#out + 1] = list(s) note(table.sort, s, 3)
    note(string.rep, '', 3) note(string.rep, 'ab', 3, ',') note(string.rep, '', 0) note(string.rep, 'x', -1)
    note(string.byte, 'abc', 1, -1) note(string.byte, 'abc', 10) note(string.byte, 'abc', -10, 2)
    note(utf8.len, 'h\u{e9}llo') note(utf8.len, '\xff') note(utf8.len, 'abc', 5) note(utf8.codepoint, 'h\u{e9}', 1, -1)
    note(utf8.offset, 'h\u{e9}llo', 3) note(utf8.offset, 'h\u{e9}llo', -1) note(utf8.offset, 'abc', 0, 9)
    for p, c in utf8.codes('a\u{e9}') do out[#out + 1] = p .. ':' .. c end
    note(tonumber, '  0x10  ') note(tonumber, '10', 2) note(tonumber, 'z', 36) note(tonumber, {})
    note(string.pack, 'i4', 7) note(string.packsize, 'i4i8') note(string.unpack, 'i4', string.pack('i4', 7))
    note(collectgarbage, 'count') note(collectgarbage, 'isrunning') note(collectgarbage, 'bogus')
    return (table.concat(out, "\n"):gsub("table: 0x%x+", "table"):gsub("%d+%.%d+e?[-+]?%d*", "N"):gsub("%z", "\\0"))
  )lua";
  std::string expected;
  {
    std::unique_ptr<lua_State, void (*)(lua_State*)> state(luaL_newstate(), lua_close);
    lua_State* raw = state.get();
    luaL_openlibs(raw);
    ASSERT_EQ(luaL_loadbuffer(raw, script.data(), script.size(), "=same"), LUA_OK) << lua_tostring(raw, -1);
    ASSERT_EQ(lua_pcall(raw, 0, 1, 0), LUA_OK) << lua_tostring(raw, -1);
    expected = lua_tostring(raw, -1);
  }

  LuaVm vm = make_vm();
  lua_State* L = vm.lua();
  ASSERT_TRUE(binding::load_text(L, script, "=same"));
  ASSERT_TRUE(vm.call_armed(0, 1));
  const std::string got = lua_tostring(L, -1);
  lua_pop(L, 1);
  EXPECT_EQ(got, expected);
}

TEST(Budget, ArgumentErrorsStayTheLibrarys) {
  LuaVm vm = make_vm();
  struct Case {
    const char* source;
    const char* message;
  };
  const Case cases[] = {
      {"string.rep()", "bad argument #1 to 'rep' (string expected, got no value)"},
      {"('x'):rep('y')", "bad argument #1 to 'rep' (number expected, got string)"},
      {"table.move({}, 1, 2)", "bad argument #4 to 'move' (number expected, got no value)"},
      {"table.move(1, 1, 2, 1)", "bad argument #1 to 'move' (table expected, got number)"},
      {"table.insert({}, 5, 1)", "bad argument #2 to 'insert' (position out of bounds)"},
      {"table.insert({}, 1, 2, 3)", "wrong number of arguments to 'insert'"},
      {"table.remove({}, 5)", "bad argument #1 to 'remove' (position out of bounds)"},
      {"table.concat({1, {}, 3})", "invalid value (table) at index 2 in table for 'concat'"},
      {"table.concat({}, '', 1, math.maxinteger)", "invalid value (nil) at index 1 in table for 'concat'"},
      {"table.sort({3, 2, 1}, 5)", "bad argument #2 to 'sort' (function expected, got number)"},
      {"utf8.len('abc', 7)", "bad argument #2 to 'len' (initial position out of bounds)"},
      {"collectgarbage('nonsense')", "bad argument #1 to 'collectgarbage' (invalid option 'nonsense')"},
      {"string.find('a', '%')", "malformed pattern (ends with '%')"},
      {"local s = 'a' s:gsub('a', '%9')", "invalid capture index %9"},
  };
  for (const auto& c : cases) {
    auto counted = run_counted(vm, c.source);
    ASSERT_FALSE(counted.result) << c.source;
    EXPECT_NE(counted.result.error().text().find(c.message), std::string::npos)
        << c.source << ": " << counted.result.error().text();
  }
}

TEST(Budget, TheClockStopsWhatNoChargeSees) {
  // Comparing two long distinct strings of one length is a single instruction. The strings
  // are made by a call of their own, before the clock is shortened: the time bounded is the
  // spinning call's, in the thread's CPU time, which a loaded machine does not stretch.
  LuaVm vm = make_vm();
  Watchdog watchdog("comparing long strings", std::chrono::seconds(60));
  ASSERT_TRUE(run_counted(vm, "a = ('x'):rep(1 << 21) .. 'a' b = ('x'):rep(1 << 21) .. 'b'").result);
  counter_of(vm.lua())->cpu_limit = std::chrono::milliseconds(200);
  const auto cpu_before = thread_cpu();
  auto counted =
      run_counted(vm, "local a, b = a, b local same = 0 while true do if a == b then same = same + 1 end end");
  const auto took = thread_cpu() - cpu_before;
  EXPECT_TRUE(is_budget_error(counted.result));
  EXPECT_LT(took, std::chrono::seconds(30));
  EXPECT_TRUE(usable(vm));
}

TEST(Budget, SlowInstructionsLeaveTheStoppingCountAsItWas) {
  // Slow comparisons make the hook fire more often for a while; the endless loop after
  // them is still stopped at a firing on a multiple of the interval, past the limit.
  LuaVm vm = make_vm();
  auto counted = run_counted(vm,
                             "local a = ('x'):rep(1 << 22) .. 'a' local b = ('x'):rep(1 << 22) .. 'b' "
                             "for i = 1, 5000 do end for i = 1, 600 do local same = a == b end while true do end");
  EXPECT_TRUE(is_budget_error(counted.result));
  EXPECT_EQ(counted.instructions % HOOK_INTERVAL, 0u) << counted.instructions;
  EXPECT_GT(counted.count, 20'000'000u);
  EXPECT_LE(counted.count, 20'000'000u + HOOK_INTERVAL);
}


// A handler that catches the budget error has the interval after the stop to answer; one
// that loops on is stopped at the next firing. The allocations of the answer raise nothing.
TEST(Budget, AHandlerCatchingTheBudgetErrorMayStillAnswer) {
  const std::string message(BUDGET_MESSAGE);
  for (const std::uint32_t limit : {0u, 4'095u, 4'096u, 8'192u, 20'000'000u}) {
    SCOPED_TRACE(limit);
    Watchdog watchdog("catching handler", std::chrono::seconds(120));
    // The first stop: the smallest multiple of the interval past the limit.
    const std::uint64_t first_stop = (std::uint64_t{limit} / HOOK_INTERVAL + 1) * HOOK_INTERVAL;
    LuaVm vm = make_vm();
    lua_State* L = vm.lua();
    vm::Failures failures;
    const lua_vm::Entry entry{"on_test", "disabling mod after a test failure", limit};
    const auto call = [&](const std::string& mod, const std::string& body) {
      std::string answer;
      lua_vm::CallStatus status = lua_vm::CallStatus::Skipped;
      auto done = binding::protect(L, [&](lua_State* s) {
        if (!binding::load_text(s, "return function() " + body + " end", "=handler")) binding::raise(s, "no compile");
        lua_call(s, 0, 1);
        binding::set_named(s, "vossik.on_test." + mod);
        status = vm.call_mod(mod, "vossik.on_test." + mod, entry, 1, failures);
        if (status == lua_vm::CallStatus::Returned) {
          answer = lua_type(s, -1) == LUA_TSTRING ? lua_tostring(s, -1) : "(not a string)";
          lua_settop(s, 0);
        }
      });
      EXPECT_TRUE(done);
      return std::pair{status, answer};
    };

    const auto [answered, answer] =
        call("catches", "local ok, e = pcall(function() while true do end end) return e .. '!'");
    EXPECT_EQ(answered, lua_vm::CallStatus::Returned);
    EXPECT_EQ(answer, message + "!");
    EXPECT_FALSE(vm.is_faulted("catches"));

    EXPECT_EQ(call("loops", "while true do end").first, lua_vm::CallStatus::Failed);
    EXPECT_TRUE(vm.is_faulted("loops"));

    EXPECT_EQ(call("again", "pcall(function() while true do end end) local t = {} while true do t = {t} end").first,
              lua_vm::CallStatus::Failed);
    EXPECT_TRUE(vm.is_faulted("again"));
    ASSERT_EQ(failures.size(), 2u);
    EXPECT_EQ(failures[0].second.kind(), ScriptError::Kind::BudgetExceeded);
    EXPECT_EQ(failures[1].second.kind(), ScriptError::Kind::BudgetExceeded);

    // Counted: the loop after the caught error ends one interval after the first stop, whose
    // count `mark` reads right after the catch. The first stop is the first firing past the
    // limit, or the one before it when the call's allocations (the call frames Lua makes
    // for it, which a collection may have freed) are counted too.
    static std::uint64_t caught_at = 0;
    caught_at = 0;
    ASSERT_TRUE(binding::protect(L, [](lua_State* s) {
      lua_register(s, "mark", [](lua_State* m) {
        caught_at = counter_of(m)->count;
        return 0;
      });
    }));
    ASSERT_TRUE(run_counted(vm, "function spin() while true do end end").result);
    auto counted = run_counted(vm, "pcall(spin) mark() while true do end", limit);
    EXPECT_TRUE(is_budget_error(counted.result));
    EXPECT_TRUE(caught_at == first_stop || caught_at + HOOK_INTERVAL == first_stop) << caught_at;
    EXPECT_EQ(counted.instructions, caught_at + HOOK_INTERVAL);
    auto plain = run_counted(vm, "while true do end", limit);
    EXPECT_TRUE(is_budget_error(plain.result));
    EXPECT_EQ(plain.instructions, first_stop);
  }
}

// A runaway recursion ends at the frame bound or the budget, however it recurses, and leaves
// the VM usable; what each costs against a call of plain instructions is script_bench's
// "full-budget call" lines.
TEST(Budget, DeepRecursionEndsAndLeavesTheVmUsable) {
  LuaVm vm = make_vm();
  Watchdog watchdog("deep recursion", std::chrono::seconds(240));
  struct Row {
    const char* source;
    bool fails;  // a recursion through pcall ends at Lua's C-call bound and returns
  };
  const Row rows[] = {
      {"local function f() return f() + 1 end return f()", true},
      {"local function f(n) local a, b, c = n, n, n return f(n + 1) + a + b + c end return f(1)", true},
      {"local function f() return (pcall(f)) end return f()", false},
      {"local s = ('x'):rep(4e7) local function f(n) local a = s .. n return f(n + 1) end return f(1)", true},
  };
  for (const Row& r : rows) {
    lua_gc(vm.lua(), LUA_GCCOLLECT);
    EXPECT_EQ(!run_counted(vm, r.source).result, r.fails) << r.source;
    EXPECT_TRUE(usable(vm)) << r.source;
  }
  // The frame bound is Lua's stack overflow, a runtime error that code may catch.
  auto caught = run_counted(vm,
                            "local function f() return f() + 1 end local ok, e = pcall(f) "
                            "assert(not ok and e:find('stack overflow', 1, true), e)");
  EXPECT_TRUE(caught.result) << caught.result.error().text();
}

TEST(Budget, TheSharedCollectorCannotBeChanged) {
  LuaVm vm = make_vm();
  for (const char* option : {"stop", "restart", "incremental", "generational", "setpause", "setstepmul"}) {
    auto counted = run_counted(vm, std::string("collectgarbage('") + option + "', 100)");
    ASSERT_FALSE(counted.result) << option;
    EXPECT_NE(counted.result.error().text().find(std::string("collectgarbage: option '") + option + "' is not allowed"),
              std::string::npos)
        << counted.result.error().text();
  }
  EXPECT_TRUE(run_counted(vm,
                          "collectgarbage() collectgarbage('collect') collectgarbage('step', 10) "
                          "assert(collectgarbage('isrunning') == true) assert(collectgarbage('count') > 0)")
                  .result);
  EXPECT_EQ(lua_gc(vm.lua(), LUA_GCISRUNNING), 1);
}

// ---- The watchdog's stop ----

// A Lua allocator that never hands a freed block out again while it may still be reached: a
// freed block is filled with POISON and held back until MAX_HELD bytes newer than it were
// freed, then checked and released. A freed pointer read as a pointer is not canonical, so
// following it faults at once; a write into a freed block aborts when the block is checked.
class PoisoningAllocator {
 public:
  static constexpr unsigned char POISON = 0xdb;
  static constexpr std::size_t MAX_HELD = 64 * MIB;

  PoisoningAllocator() = default;
  PoisoningAllocator(const PoisoningAllocator&) = delete;
  PoisoningAllocator& operator=(const PoisoningAllocator&) = delete;
  ~PoisoningAllocator() { release_all(); }

  static void* alloc(void* ud, void* ptr, std::size_t osize, std::size_t nsize) {
    auto& self = *static_cast<PoisoningAllocator*>(ud);
    if (nsize == 0) {
      if (ptr != nullptr) self.retire(ptr, osize);
      return nullptr;
    }
    void* fresh = std::malloc(nsize);
    if (fresh == nullptr) return nullptr;
    if (ptr != nullptr) {
      // Never grown in place: the old block is retired like any other.
      std::memcpy(fresh, ptr, std::min(osize, nsize));
      self.retire(ptr, osize);
    }
    return fresh;
  }

  void release_all() {
    while (!held_.empty()) release_oldest();
  }

 private:
  void retire(void* block, std::size_t size) {
    std::memset(block, POISON, size);
    held_.emplace_back(static_cast<unsigned char*>(block), size);
    bytes_ += size;
    while (bytes_ > MAX_HELD) release_oldest();
  }

  void release_oldest() {
    const auto [block, size] = held_.front();
    held_.pop_front();
    bytes_ -= size;
    for (std::size_t i = 0; i < size; ++i) {
      if (block[i] != POISON) {
        std::fprintf(stderr, "a freed block of %zu bytes was written at byte %zu\n", size, i);
        std::abort();
      }
    }
    std::free(block);
  }

  std::deque<std::pair<unsigned char*, std::size_t>> held_;
  std::size_t bytes_ = 0;
};

// A bare state with the budget installed, on a poisoning allocator.
class PoisonedState {
 public:
  PoisonedState() : L_(lua_newstate(PoisoningAllocator::alloc, &allocator_)) {
    if (L_ == nullptr) std::abort();
    luaL_openlibs(L_);
    lua_pushcfunction(L_, [](lua_State* s) {
      guard_base_functions(s);
      install(s, static_cast<Counter*>(lua_touserdata(s, 1)));
      return 0;
    });
    lua_pushlightuserdata(L_, &counter_);
    if (lua_pcall(L_, 1, 0, 0) != LUA_OK) std::abort();
  }
  PoisonedState(const PoisonedState&) = delete;
  PoisonedState& operator=(const PoisonedState&) = delete;
  ~PoisonedState() {
    uninstall(&counter_);
    reset(L_, counter_, 20'000'000);
    lua_close(L_);
    stop_clock(counter_);
  }

  lua_State* lua() const { return L_; }
  Counter& counter() { return counter_; }

  // Runs `source` as one armed call with the arguments pushed by `push`; answers the error
  // text, empty when it returned.
  template <class Push>
  std::string call(const std::string& source, Push push) {
    if (luaL_loadbufferx(L_, source.data(), source.size(), "=test", "t") != LUA_OK) std::abort();
    const int nargs = push(L_);
    reset(L_, counter_, 20'000'000);
    const int status = lua_pcall(L_, nargs, 0, 0);
    stop_clock(counter_);
    std::string error;
    if (status != LUA_OK) {
      std::size_t len = 0;
      const char* text = lua_tolstring(L_, -1, &len);
      error = text != nullptr ? std::string(text, len) : std::string("(not a string)");
      lua_pop(L_, 1);
    }
    return error;
  }

 private:
  PoisoningAllocator allocator_;
  Counter counter_;
  lua_State* L_;
};

// The watchdog stops a call that is many frames deep at its slow instruction without
// touching the frames that the stop frees: each depth runs in a thread of its own, with its
// own state, so several stops overlap with unwinding elsewhere too.
TEST(BudgetWatchdog, StopsDeepCallsWithoutReachingFreedFrames) {
  constexpr int ROUNDS = 200;
  Watchdog watchdog("deep calls stopped by the watchdog", std::chrono::seconds(600));
  const std::string source =
      "local depth, a, b = ... "
      "local function f(n) if n == 0 then while true do local same = a == b end end return f(n - 1) + 1 end "
      "return f(depth)";
  const std::string a = std::string(1 << 20, 'x') + "a";
  const std::string b = std::string(1 << 20, 'x') + "b";
  std::vector<std::thread> threads;
  std::vector<std::string> failures(3);
  const int depths[] = {0, 1'000, 90'000};
  for (std::size_t i = 0; i < 3; ++i) {
    threads.emplace_back([&, i] {
      PoisonedState state;
      state.counter().cpu_limit = std::chrono::milliseconds(15);
      for (int round = 0; round < ROUNDS && failures[i].empty(); ++round) {
        const std::string error = state.call(source, [&](lua_State* L) {
          lua_pushinteger(L, depths[i]);
          lua_pushlstring(L, a.data(), a.size());
          lua_pushlstring(L, b.data(), b.size());
          return 3;
        });
        if (error.find(BUDGET_MESSAGE) == std::string::npos) {
          failures[i] = "round " + std::to_string(round) + ": " + error;
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(failures[i], "") << "at depth " << depths[i];
}

// Once the watchdog has stopped a call, code that catches the stop cannot start native work
// past the interval of grace: every charge beyond it raises before the work begins.
TEST(BudgetWatchdog, ACaughtStopLeavesNoRoomForNativeWork) {
  struct Case {
    const char* what;
    const char* after;  // runs once the stop was caught
  };
  const Case cases[] = {
      {"empty repeats", "string.rep('', 1 << 62)"},
      {"a huge move", "table.move({}, 1, 1 << 62, 2)"},
      {"a backtracking find", "string.find(('a'):rep(40), ('a*'):rep(40) .. 'b')"},
      {"a backtracking match", "string.match(('a'):rep(40), ('a*'):rep(40) .. 'b')"},
      {"a backtracking gsub", "string.gsub(('a'):rep(40), ('a*'):rep(40) .. 'b', '')"},
      {"a backtracking gmatch", "for _ in string.gmatch(('a'):rep(40), ('a*'):rep(40) .. 'b') do end"},
  };
  constexpr auto LIMIT = std::chrono::milliseconds(100);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Watchdog watchdog(c.what, std::chrono::seconds(120));
    LuaVm vm = make_vm();
    counter_of(vm.lua())->cpu_limit = LIMIT;
    // Short compares, so that the stop comes at once after the watchdog's signal.
    const std::string source = std::string(
                                   "local a = ('x'):rep(1 << 16) .. 'a' local b = ('x'):rep(1 << 16) .. 'b' "
                                   "local ok = pcall(function() while true do local same = a == b end end) "
                                   "reached = not ok ") +
                               c.after + " stopped_late = true";
    const auto cpu_before = thread_cpu();
    auto counted = run_counted(vm, source);
    const auto took = thread_cpu() - cpu_before;
    EXPECT_TRUE(is_budget_error(counted.result)) << (counted.result ? "returned" : counted.result.error().text());
    lua_getglobal(vm.lua(), "reached");
    EXPECT_TRUE(lua_toboolean(vm.lua(), -1)) << "the stop was caught and the call made";
    lua_getglobal(vm.lua(), "stopped_late");
    EXPECT_TRUE(lua_isnil(vm.lua(), -1)) << "the native work ran to its end";
    lua_pop(vm.lua(), 2);
    // The stop comes within its limit plus the watchdog's delay; a slow build gets more.
    EXPECT_LT(took, LIMIT + std::chrono::milliseconds(SLOW_BUILD ? 400 : 100));
  }
}

// Code that catches a stop for want of time has its interval of grace in CPU time as well
// as in instructions: it may answer, slow instructions and all, while the watchdog holds
// off; past the grace it is stopped again, by the watchdog or by its count, whichever comes
// first. Times are the calling thread's CPU time, which a loaded machine does not stretch.
TEST(BudgetWatchdog, ACaughtStopForWantOfTimeHasItsGrace) {
  struct Case {
    const char* what;
    const char* after;  // runs once the stop was caught, then answers
    bool answers;
  };
  const Case cases[] = {
      {"answers after a few slow compares", "for i = 1, 40 do local same = a == b end", true},
      {"answers after a few hundred instructions", "local n = 0 for i = 1, 300 do n = n + i end", true},
      {"loops on slow compares", "while true do local same = a == b end", false},
      {"loops on plain instructions", "while true do end", false},
      {"catches every stop", "while true do pcall(function() while true do local same = a == b end end) end",
       false},
  };
  constexpr auto LIMIT = std::chrono::milliseconds(100);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Watchdog watchdog(c.what, std::chrono::seconds(120));
    LuaVm vm = make_vm();
    // The long strings are made before the clock is shortened: in a sanitizer build making
    // them alone may take as long as the limit.
    ASSERT_TRUE(run_counted(vm, "a = ('x'):rep(1 << 20) .. 'a' b = ('x'):rep(1 << 20) .. 'b'").result);
    counter_of(vm.lua())->cpu_limit = LIMIT;
    const std::string source = std::string(
                                   "local a, b = a, b "
                                   "local ok, e = pcall(function() while true do local same = a == b end end) "
                                   "caught = e ") +
                               c.after + " answered = true";
    const auto cpu_before = thread_cpu();
    auto counted = run_counted(vm, source);
    const auto took = thread_cpu() - cpu_before;
    lua_getglobal(vm.lua(), "caught");
    EXPECT_STREQ(lua_tostring(vm.lua(), -1), BUDGET_MESSAGE.data()) << "the first stop was caught";
    lua_getglobal(vm.lua(), "answered");
    EXPECT_EQ(lua_toboolean(vm.lua(), -1) != 0, c.answers);
    lua_pop(vm.lua(), 2);
    if (c.answers) {
      EXPECT_TRUE(counted.result) << counted.result.error().text();
    } else {
      EXPECT_TRUE(is_budget_error(counted.result)) << (counted.result ? "returned" : counted.result.error().text());
    }
    EXPECT_LT(took, LIMIT + CPU_TIME_GRACE + std::chrono::milliseconds(SLOW_BUILD ? 400 : 100));
    EXPECT_TRUE(usable(vm));
  }
}

// The frame bound is checked however the count advanced before: here the called thread was
// left firing its hook at every instruction, as a stop leaves a coroutine it kicked, so its
// count is no longer a multiple of the interval.
TEST(BudgetWatchdog, TheFrameBoundHoldsAfterAnEarlyFiring) {
  LuaVm vm = make_vm();
  lua_State* L = vm.lua();
  Watchdog watchdog("runaway recursion after an early firing", std::chrono::seconds(120));
  ASSERT_TRUE(binding::load_text(L,
                                 "deepest = 0 "
                                 "co = coroutine.create(function() "
                                 "  local function f(n) deepest = n return f(n + 1) + 1 end return f(1) end)",
                                 "=setup"));
  ASSERT_TRUE(vm.call_armed(0, 0));
  lua_getglobal(L, "co");
  lua_State* co = lua_tothread(L, -1);
  ASSERT_NE(co, nullptr);
  lua_pop(L, 1);
  lua_sethook(co, arm, LUA_MASKCOUNT, 1);
  auto counted = run_counted(vm, "local ok, e = coroutine.resume(co) error(e, 0)");
  ASSERT_FALSE(counted.result);
  EXPECT_NE(counted.result.error().text().find(STACK_OVERFLOW_MESSAGE), std::string::npos)
      << counted.result.error().text();
  lua_getglobal(L, "deepest");
  const lua_Integer deepest = lua_tointeger(L, -1);
  lua_pop(L, 1);
  // Stopped by the bound within one check of it, not by Lua's own stack limit far beyond.
  EXPECT_GE(deepest, MAX_FRAMES - 1);
  EXPECT_LT(deepest, MAX_FRAMES + static_cast<lua_Integer>(DEPTH_CHECK_COUNT));
}

// ---- Native loops, catches and coroutines past the stop ----

// Each row is a loop that runs long without a Lua instruction of the thread the stop lands
// on. Under a short CPU limit and an instruction limit it cannot reach, the call ends with
// the budget error within the limit plus the watchdog's delay, as one that loops on
// instructions does; through call_armed, so that no code of the call turns it into an
// answer. Its control, the same shape within bounds, answers "done" as it always did.
struct PastTheStop {
  const char* what;
  const char* hostile;  // ends with `return 'done'`, which it must never reach
  const char* control;  // must answer 'done'
};


TEST(BudgetPastTheStop, NativeLoopsCatchesAndCoroutinesEndAtTheLimit) {
  // `a` and `b` differ in their last byte: comparing them is one slow instruction.
  const std::string setup =
      "a = ('x'):rep(1 << 16) .. 'a' b = ('x'):rep(1 << 16) .. 'b' "
      "long = ('x'):rep(16 << 20) other = long:sub(1, -2) .. 'y' "
      "proxy = setmetatable({}, {__index = pcall}) "
      "function slow() while true do local same = a == b end end "
      "slow_proxy = setmetatable({}, {__index = pcall, __call = slow}) "
      "function caught_stop() local ok, e = pcall(slow) assert(not ok and e:find('budget', 1, true)) end";
  const PastTheStop rows[] = {
      {"sorting references to two 16 MiB strings that differ in their last byte",
       "local t = {} for i = 1, 20000 do t[i] = i % 2 == 0 and long or other end table.sort(t) return 'done'",
       "local t = {} for i = 1, 20000 do t[i] = long end table.sort(t) t = {long, 'b', other, 'a'} table.sort(t) "
       "assert(t[1] == 'a' and t[2] == 'b' and t[3] == long and t[4] == other) return 'done'"},
      {"sorting references to two 16 MiB strings after a caught stop",
       "local t = {} for i = 1, 20000 do t[i] = i % 2 == 0 and long or other end caught_stop() table.sort(t) "
       "return 'done'",
       "local t = {} for i = 1, 300 do t[i] = ('k'):rep(4096) .. (i % 17) end table.sort(t) "
       "assert(t[1] < t[300]) return 'done'"},
      {"sorting by pcall, each compare looping on slow compares",
       "local t = {} for i = 1, 100000 do t[i] = slow end table.sort(t, pcall) return 'done'",
       "local t = {type, type} table.sort(t, pcall) return 'done'"},
      {"sorting by pcall after a caught stop",
       "local t = {} for i = 1, 100000 do t[i] = slow end caught_stop() table.sort(t, pcall) return 'done'",
       "local t = {3, 1, 2} table.sort(t, function(x, y) return select(2, pcall(function() return x < y end)) end) "
       "assert(t[1] == 1 and t[3] == 3) return 'done'"},
      {"moving from a proxy whose __index is pcall",
       "table.move(proxy, 1, 1e8, 1, {}) return 'done'",
       "local t = table.move(proxy, 1, 100, 1, {}) assert(t[100] == false) return 'done'"},
      {"moving from a proxy whose __index is pcall and whose every call loops on slow compares",
       "table.move(slow_proxy, 1, 1e7, 1, {}) return 'done'",
       "local p = setmetatable({}, {__index = pcall, __call = function(_, i) return i end}) "
       "local t = table.move(p, 1, 100, 1, {}) assert(t[100] == true) return 'done'"},
      {"moving from a proxy whose __index is pcall after a caught stop",
       "caught_stop() table.move(proxy, 1, 4000, 1, {}) table.move(proxy, 1, 4000, 1, {}) return 'done'",
       "for i = 1, 3 do table.move(proxy, 1, 4000, 1, {}) end return 'done'"},
      {"resuming 300 slow coroutines made before the stop",
       "local cos = {} for i = 1, 300 do cos[i] = coroutine.create(slow) end caught_stop() "
       "for i = 1, 300 do coroutine.resume(cos[i]) end return 'done'",
       "local cos = {} for i = 1, 300 do cos[i] = coroutine.create(function() for j = 1, 3 do local same = a == b "
       "coroutine.yield() end end) end for r = 1, 4 do for i = 1, 300 do coroutine.resume(cos[i]) end end "
       "return 'done'"},
      {"calling 300 slow wrapped coroutines made before the stop",
       "local cos = {} for i = 1, 300 do cos[i] = coroutine.wrap(slow) end caught_stop() "
       "for i = 1, 300 do pcall(cos[i]) end return 'done'",
       "local cos = {} for i = 1, 300 do cos[i] = coroutine.wrap(function() local same = a == b end) end "
       "for i = 1, 300 do cos[i]() end return 'done'"},
      {"catching in xpcall after a caught stop, a coroutine each time",
       "caught_stop() while true do xpcall(coroutine.wrap(slow), pcall) end return 'done'",
       "for i = 1, 100 do xpcall(coroutine.wrap(function() error('x') end), pcall) end return 'done'"},
  };
  constexpr auto LIMIT = std::chrono::milliseconds(100);
  // An instruction limit no row reaches within seconds: only the clock stops them.
  constexpr std::uint32_t UNREACHED = std::numeric_limits<std::uint32_t>::max();
  const std::string message(BUDGET_MESSAGE);
  for (const PastTheStop& row : rows) {
    SCOPED_TRACE(row.what);
    Watchdog watchdog(row.what, std::chrono::seconds(120));
    LuaVm vm = make_vm(20'000'000, 512 * MIB);
    ASSERT_EQ(call_answer(vm, setup + " return 'done'", UNREACHED), "done");
    EXPECT_EQ(call_answer(vm, row.control, 20'000'000), "done") << "the control";
    counter_of(vm.lua())->cpu_limit = LIMIT;
    const auto cpu_before = thread_cpu();
    const std::string answer = call_answer(vm, row.hostile, UNREACHED);
    const auto took = thread_cpu() - cpu_before;
    EXPECT_NE(answer.find(message), std::string::npos) << answer;
    EXPECT_LT(took, LIMIT + std::chrono::milliseconds(SLOW_BUILD ? 400 : 100));
    counter_of(vm.lua())->cpu_limit = CPU_TIME_LIMIT;
    EXPECT_TRUE(usable(vm));
  }
}

// The interval of grace stays: a handler that catches the stop and then sorts a few strings,
// resumes a few coroutines and catches a few errors within it answers, and the call ends as
// a success; the same handler that goes on past the grace ends as failed.
TEST(BudgetPastTheStop, AHandlerAnsweringWithinTheGraceStillEndsNormally) {
  const std::string setup =
      "a = ('x'):rep(1 << 16) .. 'a' b = ('x'):rep(1 << 16) .. 'b' "
      "function slow() while true do local same = a == b end end "
      "function spin() while true do end end "
      "cos = {} for i = 1, 5 do cos[i] = coroutine.create(function() coroutine.yield(i) return i end) end";
  // Caught errors cost CAUGHT_ERROR_UNITS each, after the stop too: two fit the grace.
  const auto answering = [](const std::string& stopped_in) {
    return "local ok, e = pcall(" + stopped_in + ") local t = {'c', 'a', 'b'} table.sort(t) "
           "for i = 1, 5 do coroutine.resume(cos[i]) end for i = 1, 2 do pcall(error, 'x') end "
           "return e .. ' ' .. table.concat(t)";
  };
  LuaVm vm = make_vm();
  Watchdog watchdog("answering within the grace", std::chrono::seconds(120));
  ASSERT_EQ(call_answer(vm, setup + " return 'done'", 20'000'000), "done");
  counter_of(vm.lua())->cpu_limit = std::chrono::milliseconds(100);
  EXPECT_EQ(call_answer(vm, answering("slow"), std::numeric_limits<std::uint32_t>::max()),
            std::string(BUDGET_MESSAGE) + " abc");
  // Stopped by the count instead of the clock: the same.
  counter_of(vm.lua())->cpu_limit = CPU_TIME_LIMIT;
  EXPECT_EQ(call_answer(vm, setup + " return 'done'", 20'000'000), "done");
  EXPECT_EQ(call_answer(vm, answering("spin"), 1'000'000), std::string(BUDGET_MESSAGE) + " abc");
  // Going on past the grace: failed, however many of its errors it catches.
  const std::string going_on = "local ok, e = pcall(spin) for i = 1, 1e9 do pcall(error, 'x') end return 'done'";
  const std::string answer = call_answer(vm, going_on, 1'000'000);
  EXPECT_NE(answer.find(BUDGET_MESSAGE), std::string::npos) << answer;
  EXPECT_TRUE(usable(vm));
}

// table.sort sorts as the library does, charges each compare, and raises the library's
// errors.
TEST(BudgetPastTheStop, SortingAnswersAsTheLibraryAndChargesEachCompare) {
  LuaVm vm = make_vm();
  const char* sorted[] = {
      "local t = {} for i = 1, 5000 do t[i] = (i * 7919) % 5003 end table.sort(t) "
      "for i = 2, 5000 do assert(t[i - 1] <= t[i]) end return 'done'",
      "local t = {} for i = 1, 5000 do t[i] = (i * 7919) % 5003 end table.sort(t, function(x, y) return x > y end) "
      "for i = 2, 5000 do assert(t[i - 1] >= t[i]) end return 'done'",
      "local t = {} for i = 1, 3000 do t[i] = tostring((i * 31) % 3001) .. ('\\0'):rep(i % 3) end table.sort(t) "
      "for i = 2, 3000 do assert(t[i - 1] <= t[i]) end return 'done'",
      "local t = {} for i = 1, 3000 do t[i] = 1 end table.sort(t) return 'done'",
      "local t = {} for i = 1, 3000 do t[i] = i end table.sort(t) table.sort(t, function(x, y) return x > y end) "
      "assert(t[1] == 3000 and t[3000] == 1) return 'done'",
      "local p = setmetatable({}, {__index = function(_, k) return rawget(_, -k) end, "
      "__newindex = function(s, k, v) rawset(s, -k, v) end, __len = function() return 4 end}) "
      "for i = 1, 4 do p[i] = 5 - i end table.sort(p) assert(p[1] == 1 and p[4] == 4) return 'done'",
      "local t = {{v = 2}, {v = 1}} local mt = {__lt = function(x, y) return x.v < y.v end} "
      "setmetatable(t[1], mt) setmetatable(t[2], mt) table.sort(t) assert(t[1].v == 1) return 'done'",
      "table.sort({}) table.sort({1}) table.sort({2, 1}, nil) return 'done'",
  };
  for (const char* source : sorted) EXPECT_EQ(call_answer(vm, source, 20'000'000), "done") << source;
  struct Refused {
    const char* source;
    const char* message;
  };
  const Refused refused[] = {
      {"table.sort({3, 2, 1, 4, 5}, function() return true end)", "invalid order function for sorting"},
      {"table.sort({1, 'x', 2})", "attempt to compare"},
      {"table.sort({1, 2}, 3)", "bad argument #2 to 'sort'"},
      {"table.sort(5)", "bad argument #1 to 'sort'"},
      {"table.sort(setmetatable({}, {__len = function() return math.maxinteger end, __index = rawget, "
       "__newindex = rawset}))",
       "array too big"},
  };
  for (const Refused& r : refused) {
    const std::string answer = call_answer(vm, r.source, 20'000'000);
    EXPECT_NE(answer.find(r.message), std::string::npos) << r.source << ": " << answer;
  }
  // Charged by the bytes compared: 64 compares of two 1 MiB strings that differ at their end
  // cost some 64 * 65,536 units, and the same number of compares of short strings far less.
  auto long_strings = run_counted(vm,
                                  "local x = ('x'):rep(1 << 20) .. 'a' local y = x:sub(1, -2) .. 'b' "
                                  "for i = 1, 64 do table.sort({y, x}) end");
  ASSERT_TRUE(long_strings.result);
  EXPECT_GE(long_strings.count, 64 * (MIB / BYTES_PER_UNIT) / 2);
  auto short_strings = run_counted(vm, "for i = 1, 64 do table.sort({'b', 'a'}) end");
  ASSERT_TRUE(short_strings.result);
  EXPECT_LT(short_strings.count, 64 * HOOK_INTERVAL);
  // A sort with more compares than the budget allows ends with the budget error.
  auto too_many = run_counted(vm, "local t = {} for i = 1, 200000 do t[i] = (i * 7919) % 200003 end table.sort(t)",
                              4'000'000);
  EXPECT_TRUE(is_budget_error(too_many.result));
}

// Against the library's own sort, on the same cases: tables of numbers and strings with
// repeats, orders that lie, orders that change the table as it is sorted, and orders that
// fail. Below 100 elements both sorts pick the same pivots, so even an order that lies must
// leave the same table and raise the same error; above it only a true order does.
TEST(BudgetPastTheStop, SortingMatchesTheLibrarysSortOnEveryCase) {
  const std::string source = R"(
    local seed = 7
    local function rnd(m) seed = (seed * 1103515245 + 12345) % 2147483648 return seed % m end
    local out = {}
    for case = 1, 600 do
      local kind = case % 7
      local n = rnd(kind >= 5 and 400 or 130)
      local t = {}
      for i = 1, n do
        if kind == 0 then t[i] = tostring(rnd(30)) .. ('\0'):rep(rnd(2))
        elseif kind == 1 or kind == 5 then t[i] = rnd(kind == 1 and 4 or 100000)
        else t[i] = rnd(1000) end
      end
      if kind == 6 then table.sort(t) for i = 1, n // 2 do t[i], t[n + 1 - i] = t[n + 1 - i], t[i] end end
      local order
      if kind == 2 then order = function() return rnd(3) == 0 end
      elseif kind == 3 then
        order = function(a, b)
          if rnd(20) == 0 then t[rnd(n + 3)] = rnd(1000) end
          if rnd(60) == 0 then t[rnd(n) + 1] = nil end
          return (a or 0) > (b or 0)
        end
      elseif kind == 4 then order = function(a, b) if rnd(500) == 0 then error('thrown') end return a >= b end
      end
      local ok, e = pcall(table.sort, t, order)
      local items = {}
      for i = 1, n + 3 do items[i] = (tostring(t[i]):gsub('%z', '~')) end
      local exact = n < 100 or kind == 0 or kind == 1 or kind == 5 or kind == 6
      out[#out + 1] = exact and (tostring(ok) .. ' ' .. tostring(e) .. ' ' .. table.concat(items, ','))
                      or tostring(ok)
    end
    return table.concat(out, '\n')
  )";
  lua_State* stock = luaL_newstate();
  ASSERT_NE(stock, nullptr);
  luaL_openlibs(stock);
  ASSERT_EQ(luaL_loadbuffer(stock, source.data(), source.size(), "=test"), LUA_OK);
  ASSERT_EQ(lua_pcall(stock, 0, 1, 0), LUA_OK) << lua_tostring(stock, -1);
  const std::string expected = lua_tostring(stock, -1);
  lua_close(stock);
  LuaVm vm = make_vm();
  const std::string answer = call_answer(vm, source, 20'000'000);
  ASSERT_EQ(std::count(answer.begin(), answer.end(), '\n'), 599) << answer.substr(0, 300);
  std::size_t at = 0;
  std::size_t from = 0;
  for (int row = 0; row < 600; ++row) {
    const std::size_t end = std::min(expected.find('\n', from), expected.size());
    const std::size_t got_end = std::min(answer.find('\n', at), answer.size());
    EXPECT_EQ(answer.substr(at, got_end - at), expected.substr(from, end - from)) << "case " << row + 1;
    from = end + 1;
    at = got_end + 1;
  }
}

// ---- A stop asked for from another thread ----

// Set by the Lua function `began`, which a call makes just before it spins.
std::atomic<bool> began{false};

// A stop asked for from another thread ends the running call as running out of time does,
// however it spins: plain instructions (the count hook sees the stop), comparisons of long
// strings that the count barely sees (the watchdog does), code that catches every stop (it has
// its interval of grace, then no catch holds). The call has a budget of four billion and ten
// minutes of CPU time, so only the stop ends it (the test's watchdog ends a program that waits
// longer). It ends within half a second of the calling thread's CPU time from the moment the
// stop is asked. For the comparisons that is the watchdog's doing alone: `began` restarts the
// thread's count to the hook's next firing, so that firing, which would see the stop too, is a
// whole interval of comparisons of 32 MiB after it (over a second), while a watchdog that looks
// every 50 ms and signals the thread ends the call after the comparison in progress; one that
// looked only every few seconds would leave it to the hook. That time is read off the calling
// thread's clock by the asking thread as it asks, so what the call spent before (the two
// strings, built in fresh memory, slow on a busy machine) is not in it. The VM's later calls are
// stopped at their first firing. Control: a stop closed first cannot be asked, and a call runs
// as before.
TEST(BudgetStop, AStopAskedFromAnotherThreadEndsTheCallAsRunningOutOfTime) {
  constexpr std::uint32_t BIG = 4'000'000'000u;
  struct Case {
    const char* name;
    const char* spin;  // calls began() as it begins to spin; empty for the control
  };
  const Case cases[] = {
      {"control: the stop was closed first", ""},
      {"plain instructions", "began() while true do end"},
      {"slow comparisons", "local a = ('x'):rep(1 << 25) .. 'a' local b = ('x'):rep(1 << 25) .. 'b' "
                           "began() while true do local same = a == b end"},
      {"a catch of every stop", "began() while true do pcall(function() while true do end end) end"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Watchdog watchdog(c.name, std::chrono::seconds(120));
    LuaVm vm = make_vm(BIG);
    counter_of(vm.lua())->cpu_limit = std::chrono::minutes(10);
    StopFlag stop;
    vm.set_stop(stop);
    lua_register(vm.lua(), "began", [](lua_State* L) {
      // The count to the next firing starts again from a whole interval; the budget loses
      // the instructions counted so far, which a budget of billions does not miss.
      lua_sethook(L, lua_gethook(L), lua_gethookmask(L), lua_gethookcount(L));
      began = true;
      return 0;
    });
    began = false;
    if (std::string_view(c.spin).empty()) {
      ASSERT_TRUE(stop.close());
      EXPECT_EQ(stop.ask(), StopFlag::State::closed);
      EXPECT_FALSE(vm.stop_asked());
      auto counted = run_counted(vm, "local n = 0 for i = 1, 1e6 do n = n + i end", BIG);
      EXPECT_TRUE(counted.result) << counted.result.error().text();
      EXPECT_GT(counted.instructions, 1'000'000u);
      continue;
    }
    clockid_t caller_clock{};
    ASSERT_EQ(pthread_getcpuclockid(pthread_self(), &caller_clock), 0);
    const auto caller_cpu = [caller_clock] {
      timespec now{};
      clock_gettime(caller_clock, &now);
      return std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec);
    };
    std::chrono::nanoseconds asked_at{0};
    std::thread asker([&] {
      while (!began) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      asked_at = caller_cpu();
      stop.ask();
    });
    auto counted = run_counted(vm, c.spin, BIG);
    asker.join();
    const auto took = caller_cpu() - asked_at;
    std::printf("%s: %.3f s of the calling thread's CPU from the ask to the call's end\n", c.name,
                std::chrono::duration<double>(took).count());
    EXPECT_LT(took, std::chrono::milliseconds(500)) << "the calling thread's CPU time from the ask to the call's end";
    EXPECT_TRUE(is_budget_error(counted.result)) << (counted.result ? "returned" : counted.result.error().text());
    EXPECT_TRUE(vm.stop_asked());
    auto later = run_counted(vm, "while true do end", BIG);
    EXPECT_TRUE(is_budget_error(later.result)) << (later.result ? "returned" : later.result.error().text());
    EXPECT_LE(later.instructions, static_cast<std::uint64_t>(HOOK_INTERVAL)) << "stopped at its first firing";
  }
}

// ---- Hostile mods ----

struct Hostile {
  const char* id;
  const char* init;
};

class HostileOneLiner : public ::testing::TestWithParam<Hostile> {};

TEST_P(HostileOneLiner, IsStoppedByTheBudgetWhileItsNeighboursLoad) {
  const Hostile& h = GetParam();
  // A smaller budget than the server's keeps the cases short; what stops them is the same.
  LuaVm vm = make_vm(4'000'000);
  // The clock's bound is shortened so the one case only the clock can stop ends soon.
  counter_of(vm.lua())->cpu_limit = std::chrono::milliseconds(300);
  const std::filesystem::path dir = std::filesystem::temp_directory_path();
  Watchdog watchdog(h.id, std::chrono::seconds(120));
  ASSERT_TRUE(vm.load_mod("before", "game.log('before') shared_before = true", dir));
  auto loaded = vm.load_mod(h.id, h.init, dir);
  ASSERT_FALSE(loaded) << h.id << " ran to its end";
  EXPECT_EQ(loaded.error().kind(), ScriptError::Kind::BudgetExceeded) << h.id << ": " << loaded.error().debug();
  auto after = vm.load_mod("after",
                           "local t = {} for i = 1, 1000 do t[i] = tostring(i) end "
                           "assert(table.concat(t):find('999', 1, true)) "
                           "assert(coroutine.wrap(function() return 5 end)() == 5)",
                           dir);
  EXPECT_TRUE(after) << after.error().debug();
  EXPECT_TRUE(usable(vm));
}

INSTANTIATE_TEST_SUITE_P(
    Fixtures, HostileOneLiner,
    ::testing::Values(
        Hostile{"nested_coroutines",
                "local function leaf() for i = 1, 1300 do end end "
                "local function mid() for i = 1, 1e6 do coroutine.wrap(leaf)() end end "
                "local function top() for i = 1, 1e6 do coroutine.wrap(mid)() end end "
                "for i = 1, 1e6 do coroutine.wrap(top)() end"},
        Hostile{"wrapped_leaves",
                "local function leaf() for i = 1, 1300 do end end for i = 1, 1e6 do coroutine.wrap(leaf)() end"},
        Hostile{"empty_rep", "string.rep('', math.maxinteger)"},
        Hostile{"huge_move", "table.move({}, 1, math.maxinteger - 1, 1)"},
        Hostile{"backtracking", "string.find(('a'):rep(40), ('a*'):rep(40) .. 'b')"},
        Hostile{"pcall_per_match", "local s = ('x'):rep(1000) while true do s:gsub('.', pcall) end"},
        Hostile{"upper_loop", "while true do local s = ('x'):rep(4e7):upper() end"},
        Hostile{"concat_loop", "local a, b = ('x'):rep(1e7), ('y'):rep(1e7) while true do local c = a .. b end"},
        Hostile{"compare_loop",
                "local a = ('x'):rep(1 << 21) .. 'a' local b = ('x'):rep(1 << 21) .. 'b' "
                "while true do local same = a == b end"},
        Hostile{"collect_loop", "local t = {} for i = 1, 2e5 do t[i] = {} end while true do collectgarbage() end"},
        Hostile{"load_loop", "local src = ('x = 1 '):rep(2e5) while true do load(src) end"},
        Hostile{"comment_load_loop", "local src = '--' .. ('x'):rep(1e7) while true do load(src) end"},
        Hostile{"utf8_len_loop", "local s = ('x'):rep(1e7) while true do utf8.len(s) end"},
        Hostile{"sort_c_comparator",
                "local t = {} for i = 1, 1e5 do t[i] = i end while true do table.sort(t, rawequal) end"},
        Hostile{"concat_empty_strings",
                "local t = {} for i = 1, 1e5 do t[i] = '' end while true do table.concat(t) end"},
        Hostile{"plain_find_near_misses",
                "local s, p = ('a'):rep(1e5), ('a'):rep(1e4) .. 'b' while true do s:find(p, 1, true) end"}),
    [](const ::testing::TestParamInfo<Hostile>& param) { return std::string(param.param.id); });

}  // namespace
}  // namespace vossik_core::script::budget
