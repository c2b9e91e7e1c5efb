// Hostile mods, each loaded beside a well-behaved one and called through the tick: every
// hostile call ends on the limit it meets (its count, its stack, or for slow instructions the
// clock), the hostile mod is faulted, the good mod goes on, and once the hostile mod is
// faulted its memory returns to the other mods. What each native kernel's loop costs against
// a call of plain instructions is bench/script_bench's to show.
#include <gtest/gtest.h>
#include <time.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>

#include "core/script/budget.hpp"
#include "core/script/lua_vm.hpp"
#include "core/test_support/watchdog.hpp"
#include "core/script/lua_vm/test_support.hpp"

namespace vossik_core::script::lua_vm {
namespace {

using vossik_core::test_support::Watchdog;

using testing::eval;
using testing::load;
using vm::ScriptError;

constexpr std::uint64_t MIB = 1024 * 1024;
// The CPU time limit of a call that its count or its stack is to stop: far past what any
// charged loop costs in any build on any load (seconds under the sanitizers), so the clock
// never decides how such a call ends, and a call that has used it all was not stopped by its
// count: its native work went uncharged.
constexpr std::chrono::seconds COUNTED_CPU_LIMIT{120};

// How far past its CPU time limit a call that only the clock stops may run, in seconds of the
// test thread's CPU time: the watchdog stops it at the first instruction after the limit,
// however slow each one is, and the tick around it takes the rest. Under the sanitizers each
// compare is several times slower, and on a machine running more test processes than cores the
// watchdog's thread may wait its turn for a few hundred milliseconds while the call runs on.
#if defined(__SANITIZE_ADDRESS__)
constexpr double CLOCK_SLACK = 1.0;
#else
constexpr double CLOCK_SLACK = 0.2;
#endif

double thread_cpu_seconds() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

// The good mod: counts its ticks and reads the exporter's table when there is one.
constexpr const char* GOOD = R"lua(
ticks = 0
game.register_on_tick(function()
  ticks = ticks + 1
  local shared = game.exports('hostile')
  if shared then seen = shared.anything end
end)
)lua";

struct Hostile {
  const char* id;
  // Runs when the mod loads (under the budget), then `tick` is its tick handler's body.
  const char* init;
  const char* tick;
  ScriptError::Kind kind;
  // For a call that only the clock can stop: the CPU time limit of its call, shortened so
  // the row stays short; it must end within that limit plus CLOCK_SLACK. Without one the
  // call has COUNTED_CPU_LIMIT and must end before it.
  std::chrono::milliseconds cpu_limit{0};
};

class HostileModLimits : public ::testing::TestWithParam<Hostile> {};

TEST_P(HostileModLimits, IsFaultedWithinItsCostAndGivesBackItsMemory) {
  const Hostile& h = GetParam();
  Watchdog guard(h.id, std::chrono::seconds(300));
  LuaVm vm = testing::make_vm();
  // The mods load under it too, the hostile one's set-up included.
  budget::counter_of(vm.lua())->cpu_limit = COUNTED_CPU_LIMIT;
  load(vm, "good", GOOD);
  vm.note_dependencies("good", {"hostile"});

  // The control: a call that spends the whole budget on plain instructions.
  load(vm, "plain", "game.register_on_tick(function() local x = 0 while true do x = x + 1 end end)");
  auto plain_tick = vm.tick(1);
  ASSERT_TRUE(plain_tick);
  ASSERT_EQ(plain_tick->size(), 1u);
  EXPECT_EQ(plain_tick->front().second.kind(), ScriptError::Kind::BudgetExceeded);
  EXPECT_TRUE(vm.is_faulted("plain"));
  const std::uint64_t good_only = vm.memory_used();

  load(vm, "hostile", std::string(h.init) + "\ngame.register_on_tick(function() " + h.tick + " end)");
  const bool clocked = h.cpu_limit.count() > 0;
  if (clocked) budget::counter_of(vm.lua())->cpu_limit = h.cpu_limit;
  const double start = thread_cpu_seconds();
  auto ticked = vm.tick(1);
  const double took = thread_cpu_seconds() - start;
  std::printf("%s: %.3f s CPU\n", h.id, took);
  ASSERT_TRUE(ticked);
  if (clocked) {
    EXPECT_LE(took, std::chrono::duration<double>(h.cpu_limit).count() + CLOCK_SLACK) << h.id;
  } else {
    EXPECT_LT(took, std::chrono::duration<double>(COUNTED_CPU_LIMIT).count()) << h.id << " was stopped by the clock";
  }
  EXPECT_TRUE(vm.is_faulted("hostile")) << h.id;
  EXPECT_FALSE(vm.is_faulted("good")) << h.id;
  if (!ticked->empty()) {
    EXPECT_EQ(ticked->size(), 1u);
    EXPECT_EQ(ticked->front().first, "hostile");
    EXPECT_EQ(ticked->front().second.kind(), h.kind) << ticked->front().second.debug();
  }

  // The good mod goes on; the hostile one is not called again.
  ASSERT_TRUE(vm.tick(1));
  EXPECT_EQ(eval(vm, "good", "return ticks"), "3");
  EXPECT_TRUE(vm.is_faulted("hostile"));
  EXPECT_EQ(lua_gc(vm.lua(), LUA_GCISRUNNING), 1) << "the collector runs as before";

  lua_gc(vm.lua(), LUA_GCCOLLECT);
  const std::uint64_t used = vm.memory_used();
  std::printf("%s: %.1f MiB in use, %.1f MiB before it loaded\n", h.id, static_cast<double>(used) / MIB,
              static_cast<double>(good_only) / MIB);
  // What it registered stays (a map of side 1024 holds 4 MiB); everything else is back.
  EXPECT_LE(used, good_only + 6 * MIB) << h.id;
}

// A mod whose entry script hoards memory and then fails is faulted as it loads: what its
// script made returns to the other mods.
TEST(HostileModInit, AFailedEntryScriptGivesBackItsMemory) {
  struct Row {
    const char* why;
    const char* init;
  };
  const Row rows[] = {
      {"raises", "hoard = {} for i = 1, 2e5 do hoard[i] = ('x'):rep(400) .. i end error('no')"},
      {"loops", "hoard = {} for i = 1, 2e5 do hoard[i] = ('x'):rep(400) .. i end while true do end"},
      {"keeps a handler",
       "local hoard = {} for i = 1, 2e5 do hoard[i] = ('x'):rep(400) .. i end "
       "game.register_on_tick(function() return #hoard end) error('no')"},
  };
  for (const Row& r : rows) {
    LuaVm vm = testing::make_vm();
    load(vm, "good", GOOD);
    lua_gc(vm.lua(), LUA_GCCOLLECT);
    const std::uint64_t good_only = vm.memory_used();
    auto loaded = vm.load_mod("hostile", r.init, "/nonexistent");
    ASSERT_FALSE(loaded) << r.why;
    vm.fault("hostile");
    lua_gc(vm.lua(), LUA_GCCOLLECT);
    EXPECT_LE(vm.memory_used(), good_only + MIB) << r.why;
    ASSERT_TRUE(vm.tick(1)) << r.why;
    EXPECT_EQ(eval(vm, "good", "return ticks"), "1") << r.why;
  }
}

constexpr auto BUDGET = ScriptError::Kind::BudgetExceeded;
constexpr auto RUNTIME = ScriptError::Kind::Runtime;

INSTANTIATE_TEST_SUITE_P(
    Table, HostileModLimits,
    ::testing::Values(
        Hostile{"recursion", "", "local function f() return f() + 1 end f()", RUNTIME},
        Hostile{"shape_r40_loop", "",
                "while true do game.schematic_shapes{{kind = 'ellipsoid', material = 1, centre = {0, 0, 0}, "
                "radii = {40, 40, 40}}} end",
                BUDGET},
        Hostile{"shape_r60", "",
                "game.schematic_shapes{{kind = 'ellipsoid', material = 1, centre = {0, 0, 0}, radii = {60, 60, 60}}}",
                BUDGET},
        Hostile{"density_at_loop", "d = game.density{op = 'noise', octaves = 16}", "while true do d:at(1, 2, 3, 7) end",
                BUDGET},
        Hostile{"map_fill_loop", "d = game.density{op = 'noise', octaves = 16} m = game.map{name = 'big', side = 1024}",
                "while true do m:fill(d) end", BUDGET},
        Hostile{"map_blur_loop", "m = game.map{name = 'blurred', side = 1024}", "while true do m:blur(1000) end",
                BUDGET},
        Hostile{"heightmap_loop", "", "while true do game.noise_heightmap({x = 0, y = 0, z = 0}, {octaves = 16}) end",
                BUDGET},
        Hostile{"density_compile_loop",
                "spec = {op = 'const', value = 1} "
                "for i = 1, 40 do spec = {op = 'add', a = spec, b = {op = 'noise', octaves = 16}} end",
                "while true do game.density(spec) end", BUDGET},
        Hostile{"long_stream_name", "name = ('n'):rep(1 << 20)",
                "while true do game.rng_stream({x = 0, y = 0, z = 0}, name) end", BUDGET},
        Hostile{"schematic_list", "list = {} for i = 1, 200000 do list[i] = {i % 16, i // 16 % 16, i // 256, 1, 1} end",
                "while true do game.schematic(list) end", BUDGET},
        Hostile{"hoard_then_loop", "hoard = {} for i = 1, 2e5 do hoard[i] = ('x'):rep(400) .. i end",
                "while true do end", BUDGET},
        Hostile{"looping_index", "game.export(setmetatable({}, {__index = function() while true do end end}))", "",
                BUDGET},
        // Comparing two 16 MiB strings of one content is one instruction of a few milliseconds:
        // the hook's first firing would come a second or two into the call; the watchdog stops
        // it from outside when its CPU time limit has passed.
        Hostile{"long_compare_loop", "a = ('x'):rep(1 << 24) b = ('x'):rep(1 << 24)",
                "while true do local same = a == b end", BUDGET, std::chrono::milliseconds(3000)},
        // Twice as long a compare, under a 2 s limit: each period of the hook would take several
        // seconds, longer than the limit itself.
        Hostile{"long_compare_32mib", "a = ('x'):rep(1 << 25) b = ('x'):rep(1 << 25)",
                "while true do local same = a == b end", BUDGET, std::chrono::milliseconds(2000)},
        Hostile{"stops_the_collector", "", "collectgarbage('stop')", RUNTIME},
        Hostile{"generational_collector", "", "collectgarbage('generational')", RUNTIME}),
    [](const ::testing::TestParamInfo<Hostile>& param) { return std::string(param.param.id); });

}  // namespace
}  // namespace vossik_core::script::lua_vm
