/*
 * Checks the tick record on a fake clock: how marks time phases, and how reset empties the lists
 * but keeps their storage. It also checks how counts and parts merge under their labels, and how
 * database calls are charged to phases and summed. Finally it checks how the one-line report
 * filters, orders and details them. PhasesTick runs phases back to back and builds calls at
 * offsets from the tick's start.
 */
#include "server/sim/phases.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "server/sim/fake_clock.hpp"

namespace vossik_server::sim {
namespace {

using std::chrono::microseconds;
using std::chrono::milliseconds;
using std::chrono::nanoseconds;
using testing::FakeClock;
using world::sqlclock::Call;

// A record whose phases took the given times, one after another from the tick's start.
struct PhasesTick {
  FakeClock clock;
  Phases phases = Phases::start(clock);

  void run(std::string_view label, Duration took) {
    clock.advance(took);
    phases.mark(label);
  }
  // A database call starting `at` after the tick's start.
  [[nodiscard]] Call call(std::string_view label, Duration at, Duration took) const {
    // A negative offset gives a call that started before the tick.
    return Call{label, phases.tick_start + at, took};
  }
};

TEST(Phases, MarkTimesEachPhaseFromTheLastAndResetKeepsNothing) {
  PhasesTick t;
  t.run("edits", milliseconds{3});
  t.run("players", milliseconds{1});
  t.clock.t -= milliseconds{10};  // a clock reading earlier than the last mark
  t.phases.mark("digging");
  ASSERT_EQ(t.phases.phases.size(), 3u);
  EXPECT_EQ(t.phases.phases[0].duration, milliseconds{3});
  EXPECT_EQ(t.phases.phases[1].duration, milliseconds{1});
  // A clock reading earlier than the last mark yields a zero duration, not a negative one.
  EXPECT_EQ(t.phases.phases[2].duration, nanoseconds{0});

  t.phases.count("save chunks", "written", 4);
  t.phases.add_part("light", "relight", milliseconds{1}, true);
  t.phases.wal = 7;
  // Taking the buffer's address before reset lets the final check show that clearing kept the
  // allocation.
  const auto* storage = t.phases.phases.data();
  t.clock.advance(milliseconds{100});
  t.phases.reset();
  EXPECT_TRUE(t.phases.phases.empty());
  EXPECT_TRUE(t.phases.counts.empty());
  EXPECT_TRUE(t.phases.parts.empty());
  EXPECT_FALSE(t.phases.wal.has_value());
  // reset reads the clock again, so both instants move to the time 100 ms later.
  EXPECT_EQ(t.phases.tick_start, t.clock.t);
  EXPECT_EQ(t.phases.last_mark, t.clock.t);
  t.phases.mark("edits");
  EXPECT_EQ(t.phases.phases.data(), storage);  // the list kept its storage
}

TEST(Phases, CountsAndPartsAddUpUnderTheirLabels) {
  PhasesTick t;
  // A count of 0 followed by 3 gives one entry of 3; the same label under another phase is a
  // separate entry.
  t.phases.count("fluid", "active", 0);
  t.phases.count("fluid", "active", 3);
  t.phases.count("light", "active", 1);
  ASSERT_EQ(t.phases.counts.size(), 2u);
  EXPECT_EQ(t.phases.counts[0].number, 3u);

  // A part added twice is one entry with the sum and keeps its first in_report.
  t.phases.add_part("fluid", "solver", milliseconds{2}, true);
  t.phases.add_part("fluid", "solver", milliseconds{3}, false);
  t.phases.add_part("light", "solver", milliseconds{1}, true);
  ASSERT_EQ(t.phases.parts.size(), 2u);
  EXPECT_EQ(t.phases.parts[0].duration, milliseconds{5});
  EXPECT_TRUE(t.phases.parts[0].in_report);
}

TEST(Phases, DatabaseCallsAreChargedToThePhaseDuringWhichTheyStarted) {
  struct Case {
    const char* name;
    Duration at;
    std::string_view phase;
  };
  // Edits ends at 3 ms and players at 5 ms, and a phase's running end must exceed the offset. So a
  // call at exactly 3 ms passes edits, and a call at 50 ms falls past every end and goes to the
  // last phase. A start 1 ms before the tick is below the first end.
  const std::vector<Case> cases = {
      {"before the first mark", microseconds{0}, "edits"},
      {"inside the first phase", milliseconds{2}, "edits"},
      {"exactly at the first mark belongs to the next phase", milliseconds{3}, "players"},
      {"inside the second phase", milliseconds{4}, "players"},
      {"after the last mark", milliseconds{50}, "players"},
      {"a start before the tick's own", -milliseconds{1}, "edits"},
  };
  for (const auto& c : cases) {
    PhasesTick t;
    t.run("edits", milliseconds{3});
    t.run("players", milliseconds{2});
    const Call call = t.call("load chunk", c.at, microseconds{10});
    t.phases.attribute_sql(std::span(&call, 1));
    ASSERT_EQ(t.phases.sql.size(), 1u) << c.name;
    EXPECT_EQ(t.phases.sql[0].phase, c.phase) << c.name;
  }

  // With no marks there is no phase to charge, so the call goes under "unmarked".
  PhasesTick none;
  const Call call = none.call("load chunk", milliseconds{1}, microseconds{10});
  none.phases.attribute_sql(std::span(&call, 1));
  EXPECT_EQ(none.phases.sql[0].phase, "unmarked");
}

TEST(Phases, DatabaseTotalsSumPerPhaseAndListSlowCalls) {
  PhasesTick t;
  t.run("edits", milliseconds{10});
  t.run("saving", milliseconds{20});
  // Identities at 1 ms falls in edits. The other two start after edits' 10 ms end and sum to 6 ms
  // in saving, and only the exact 5 ms call reaches the slow threshold.
  const std::vector<Call> calls = {
      t.call("identities", milliseconds{1}, microseconds{4'999}),
      t.call("save chunk batch", milliseconds{11}, milliseconds{5}),
      t.call("save fluid", milliseconds{12}, milliseconds{1}),
  };
  t.phases.attribute_sql(calls);
  ASSERT_EQ(t.phases.sql.size(), 2u);
  EXPECT_EQ(t.phases.sql[0].phase, "edits");
  EXPECT_EQ(t.phases.sql[0].calls, 1u);
  EXPECT_EQ(t.phases.sql[1].phase, "saving");
  EXPECT_EQ(t.phases.sql[1].calls, 2u);
  EXPECT_EQ(t.phases.sql[1].duration, milliseconds{6});
  ASSERT_EQ(t.phases.slow_sql.size(), 1u);  // 4.999 ms is not slow, 5 ms is
  EXPECT_EQ(t.phases.slow_sql[0].call, "save chunk batch");
  EXPECT_EQ(t.phases.slow_sql[0].phase, "saving");
}

TEST(Phases, ReportListsPhasesFromHalfAMillisecondLongestFirst) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string_view, Duration>> phases;
    std::string report;
  };
  // In the first case, 499.999 us is cut to 499 us and dropped, yet the 599.999 us total still
  // renders as 0.6ms. In the second, the total of 999.9 us renders as 1.0ms.
  const std::vector<Case> cases = {
      {"nothing long enough",
       {{"edits", microseconds{100}}, {"players", nanoseconds{499'999}}},
       "0.6ms total: nothing over 0.5ms"},
      {"499.9 us is left out, 500 us listed",
       {{"edits", nanoseconds{499'900}}, {"players", microseconds{500}}},
       "1.0ms total: players 0.5ms"},
      {"longest first, equal ones in the order they ran",
       {{"edits", milliseconds{2}}, {"players", milliseconds{7}}, {"digging", milliseconds{2}}},
       "11.0ms total: players 7.0ms, edits 2.0ms, digging 2.0ms"},
  };
  for (const auto& c : cases) {
    PhasesTick t;
    for (const auto& [label, took] : c.phases) t.run(label, took);
    EXPECT_EQ(t.phases.report(), c.report) << c.name;
  }
}

TEST(Phases, ReportDetailsPartsCountsAndDatabaseTime) {
  PhasesTick t;
  t.run("edits", milliseconds{2});
  t.run("fluid", milliseconds{30});
  t.run("saving", milliseconds{20});
  t.phases.add_part("fluid", "solver", milliseconds{12}, true);
  t.phases.add_part("fluid", "hooks", microseconds{49}, true);  // too short to show
  t.phases.add_part("fluid", "broadcast", microseconds{50}, true);
  t.phases.add_part("fluid", "gen", milliseconds{9}, false);  // ledger only
  t.phases.count("fluid", "active", 0);
  t.phases.count("fluid", "chunks", 12);
  t.phases.count("saving", "written", 1);
  // Edits ends at 2 ms, fluid at 32 ms and saving at 52 ms. Identities is edits' only call, at 0.3
  // ms. Load chunk falls in fluid, but its 49 us is under the detail threshold. The other three
  // add to 11.4 ms in saving, with the 6 ms and 5 ms calls named.
  const std::vector<Call> calls = {
      t.call("identities", microseconds{10}, microseconds{300}),
      t.call("save chunk batch", milliseconds{33}, milliseconds{6}),
      t.call("save fluid", milliseconds{40}, microseconds{400}),
      t.call("save entities", milliseconds{41}, milliseconds{5}),
      t.call("load chunk", milliseconds{5}, microseconds{49}),  // under 50 us: no detail
  };
  t.phases.attribute_sql(calls);
  // 1'572'864 bytes is 1.5 MiB, and it shows on every phase that has a database detail.
  t.phases.wal = 1'572'864;
  EXPECT_EQ(t.phases.report(),
            "52.0ms total: fluid 30.0ms (solver 12.0ms, broadcast 0.1ms; 0 active, 12 chunks), "
            "saving 20.0ms (1 written; sqlite 11.4ms in 3 calls: save chunk batch 6.0ms, save entities 5.0ms, "
            "WAL 1.5 MiB), edits 2.0ms (sqlite 0.3ms in 1 call, WAL 1.5 MiB)");

  // Clearing the log size removes only the WAL figure.
  t.phases.wal.reset();
  EXPECT_NE(t.phases.report().find("edits 2.0ms (sqlite 0.3ms in 1 call)"), std::string::npos);
}

}  // namespace
}  // namespace vossik_server::sim
