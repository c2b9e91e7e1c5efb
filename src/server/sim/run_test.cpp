/*
 * Tests the fixed-step loop against a fake clock that jumps by set amounts, records each sleep and
 * lets a test stop the loop from a sleep or from a tick. The tests check which tick numbers ran
 * and how many were dropped. They also check the first sleep afterwards, the exact log lines and
 * what the control block holds. With MXCSR available, another test checks that a thread flushing
 * subnormals runs no tick. A last test checks that repeated save requests collapse into one.
 */
#include "server/sim/run.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/test_support/log_capture.hpp"
#include "server/sim/fake_clock.hpp"

#if defined(__SSE__) || defined(__x86_64__)
#include <xmmintrin.h>
// Only set where the SSE control-register intrinsics exist; the flush-to-zero test is built only
// then.
#define VOSSIK_HAVE_MXCSR 1
#endif

namespace vossik_server::sim {
namespace {

using std::chrono::milliseconds;
using testing::FakeClock;
using vossik_core::test_support::LogCapture;

// A loop whose first wake-up finds `first` elapsed, whose ticks take no time, and which is
// stopped when it first goes to sleep.
struct Outcome {
  // The tick numbers, in the order the loop passed them to `tick`.
  std::vector<std::uint64_t> ticks;  // the tick numbers run
  std::vector<Duration> sleeps;
  std::uint64_t control_tick = 0;
  std::uint64_t control_dropped = 0;
  std::vector<std::string> lines;
};

Outcome run_until_first_sleep(Duration first) {
  Control control;
  FakeClock clock;
  clock.jumps = {first};  // passes after the reading taken before the first wake-up
  // A sleep happens only when nothing is due, so stopping there captures exactly the first batch
  // and the wait that follows it.
  clock.on_sleep = [&] { control.stop = true; };
  Outcome out;
  LogCapture capture;
  EXPECT_TRUE(run(
      control, [&](std::uint64_t n) { out.ticks.push_back(n); }, clock));
  out.sleeps = clock.sleeps;
  out.control_tick = control.tick;
  out.control_dropped = control.dropped;
  out.lines = capture.lines();
  return out;
}

// The tick numbers a run of `count` ticks from a fresh loop passes: 0 to count-1.
std::vector<std::uint64_t> numbers(std::uint64_t count) {
  std::vector<std::uint64_t> v;
  for (std::uint64_t i = 0; i < count; ++i) v.push_back(i);
  return v;
}

TEST(FixedStepLoop, RunsDueTicksDropsTheSurplusAndSleepsUntilTheNext) {
  const std::string stopped = " INFO vossik_server::sim: simulation stopped ticks=";
  struct Case {
    const char* name;
    Duration first;
    std::uint64_t ran;
    Duration sleep;  // the first sleep: what the backlog left owes the next tick
    std::vector<std::string> lines;
  };
  // Traced with 50 ms steps: 400 ms makes 8 due, 5 run and 3 are dropped, no backlog is kept and
  // the sleep is a full 50 ms. For 120 ms, 2 run, 20 ms is kept and the sleep is 30 ms. For 49 ms
  // nothing runs and the sleep is 1 ms.
  const std::vector<Case> cases = {
      {"400 ms: 5 run, 3 dropped, the rest of the backlog with them",
       milliseconds{400},
       5,
       milliseconds{50},
       {" WARN vossik_server::sim: simulation fell behind; dropped ticks rather than chasing them dropped=3 "
        "total_dropped=3 tick=5",
        stopped + "5 dropped=3"}},
      {"exactly 250 ms: 5 run, none dropped", milliseconds{250}, 5, milliseconds{50}, {stopped + "5 dropped=0"}},
      {"exactly 300 ms: 1 dropped, backlog reset",
       milliseconds{300},
       5,
       milliseconds{50},
       {" WARN vossik_server::sim: simulation fell behind; dropped ticks rather than chasing them dropped=1 "
        "total_dropped=1 tick=5",
        stopped + "5 dropped=1"}},
      {"120 ms: 2 run, 20 ms kept", milliseconds{120}, 2, milliseconds{30}, {stopped + "2 dropped=0"}},
      {"260 ms: 5 run, 10 ms kept", milliseconds{260}, 5, milliseconds{40}, {stopped + "5 dropped=0"}},
      {"49 ms: nothing due", milliseconds{49}, 0, milliseconds{1}, {stopped + "0 dropped=0"}},
  };
  for (const auto& c : cases) {
    const Outcome out = run_until_first_sleep(c.first);
    EXPECT_EQ(out.ticks, numbers(c.ran)) << c.name;
    ASSERT_FALSE(out.sleeps.empty()) << c.name;
    EXPECT_EQ(out.sleeps.front(), c.sleep) << c.name;
    EXPECT_EQ(out.control_tick, c.ran) << c.name;
    EXPECT_EQ(out.lines, c.lines) << c.name;
  }
  // Only the 400 ms case drops ticks, so it alone checks the dropped total published to the
  // control block.
  EXPECT_EQ(run_until_first_sleep(milliseconds{400}).control_dropped, 3u);
}

TEST(FixedStepLoop, DroppedTicksArePublishedBeforeTheBatchRuns) {
  Control control;
  FakeClock clock;
  clock.jumps = {milliseconds{400}};
  std::vector<std::pair<std::uint64_t, std::uint64_t>> seen;  // (dropped, tick) as each tick saw them
  ASSERT_TRUE(run(
      control,
      [&](std::uint64_t n) {
        // Each tick records the control block as it stands before this tick's own number is
        // published.
        seen.emplace_back(control.dropped.load(), control.tick.load());
        if (n == 4) control.stop = true;
      },
      clock));
  // All 5 ticks of the one batch see 3 dropped and a tick count of 0, because the count is stored
  // only after the batch.
  EXPECT_EQ(seen, (std::vector<std::pair<std::uint64_t, std::uint64_t>>(5, {3, 0})));
  EXPECT_EQ(control.tick.load(), 5u);
}

TEST(FixedStepLoop, StopBeforeTheFirstWakeUpRunsNothing) {
  Control control;
  control.stop = true;
  control.stop = true;  // a second request changes nothing
  FakeClock clock;
  clock.jumps = {milliseconds{400}};
  LogCapture capture;
  int ticks = 0;
  ASSERT_TRUE(run(
      control, [&](std::uint64_t) { ++ticks; }, clock));
  EXPECT_EQ(ticks, 0);
  EXPECT_EQ(capture.lines(),
            (std::vector<std::string>{" INFO vossik_server::sim: simulation stopped ticks=0 dropped=0"}));
  EXPECT_EQ(control.tick.load(), 0u);
  // No tick ran, so no tick time was ever noted.
  EXPECT_EQ(control.slowest_us.load(), 0u);
}

TEST(FixedStepLoop, SlowestTickOnlyRisesAndTheTimeTicksTookIsOwedNext) {
  Control control;
  FakeClock clock;
  // 150 ms makes 3 ticks due; their 12, 80 and 30 ms make up the 122 ms the next wake-up owes.
  clock.jumps = {milliseconds{150}};
  const std::vector<Duration> took = {milliseconds{12}, milliseconds{80}, milliseconds{30}, milliseconds{60},
                                      milliseconds{1}};
  std::vector<std::uint64_t> slowest;
  ASSERT_TRUE(run(
      control,
      [&](std::uint64_t n) {
        clock.advance(took.at(n));
        // Read before this tick's own time is noted, so each value reflects only the earlier
        // ticks; tick 0 is skipped since nothing precedes it.
        if (n > 0) slowest.push_back(control.slowest_us.load());
        if (n == 3) control.stop = true;
      },
      clock));
  // Three ticks were due; their 122 ms make the next wake-up owe 2 more, and that batch runs to
  // its end although the first of them asked to stop.
  EXPECT_EQ(slowest, (std::vector<std::uint64_t>{12'000, 80'000, 80'000, 80'000}));
  EXPECT_EQ(control.slowest_us.load(), 80'000u);
  EXPECT_EQ(control.tick.load(), 5u);
}

TEST(FixedStepLoop, IdleLoopSleepsAtMostFiftyMilliseconds) {
  Control control;
  FakeClock clock;
  int sleeps = 0;
  clock.on_sleep = [&] {
    // Stopping at the third sleep leaves the two ticks made due by the first two sleeps.
    if (++sleeps == 3) control.stop = true;
  };
  std::vector<std::uint64_t> ticks;
  ASSERT_TRUE(run(
      control, [&](std::uint64_t n) { ticks.push_back(n); }, clock));
  // The first wake-up finds nothing elapsed and sleeps a whole step; each sleep makes one tick due.
  EXPECT_EQ(clock.sleeps, (std::vector<Duration>{milliseconds{50}, milliseconds{50}, milliseconds{50}}));
  EXPECT_EQ(ticks, numbers(2));
}

#ifdef VOSSIK_HAVE_MXCSR
TEST(FixedStepLoop, ThreadThatFlushesSubnormalsRunsNoTick) {
  Control control;
  FakeClock clock;
  clock.jumps = {milliseconds{400}};
  LogCapture capture;
  int ticks = 0;
  // The mode is saved and restored around `run`, so later tests on this thread keep their normal
  // FPU mode.
  const unsigned saved = _mm_getcsr();
  _mm_setcsr(saved | 0x8040u);  // flush-to-zero and denormals-are-zero
  const bool ran = run(
      control, [&](std::uint64_t) { ++ticks; }, clock);
  _mm_setcsr(saved);
  EXPECT_FALSE(ran);
  EXPECT_EQ(ticks, 0);
  ASSERT_EQ(capture.lines().size(), 1u);
  // `rfind` at position 0 returns 0 exactly when the line starts with the given text.
  EXPECT_EQ(capture.lines()[0].rfind("ERROR vossik_server::sim: this thread's FPU is in flush-to-zero", 0), 0u);
  EXPECT_EQ(control.tick.load(), 0u);
}
#endif

TEST(Control, TwoSaveRequestsCountAsOne) {
  Control control;
  control.save_now = true;
  control.save_now = true;
  // `exchange` returns the old flag and clears it, so two sets before one take still read as one
  // request.
  EXPECT_TRUE(control.save_now.exchange(false));
  EXPECT_FALSE(control.save_now.exchange(false));
}

}  // namespace
}  // namespace vossik_server::sim
