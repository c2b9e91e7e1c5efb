/*
 * Checks the cumulative timing ledger and the over-budget warning against hand-built tick records.
 * Each case drives a Phases record on a fake clock through the Tick helper. It feeds the record to
 * a PhaseLedger, a Control or the warning functions, then compares totals, windows, means and
 * rendered text with exact values. FixedWorld supplies unchanging world figures and counts how
 * often the log size is read; FakeMods hands over whatever mod time was queued before each mark.
 */
#include "server/sim/ledger.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/test_support/log_capture.hpp"
#include "server/sim/control.hpp"
#include "server/sim/fake_clock.hpp"

namespace vossik_server::sim {
namespace {

using std::chrono::microseconds;
using std::chrono::milliseconds;
using std::chrono::nanoseconds;
using testing::FakeClock;
using vossik_core::test_support::LogCapture;

// Advancing the fake clock by exactly `took` before marking makes each phase's duration equal
// `took`, so expected totals can be written directly.
struct Tick {
  FakeClock clock;
  Phases phases = Phases::start(clock);

  void run(std::string_view label, Duration took) {
    clock.advance(took);
    phases.mark(label);
  }
};

// Adding the same record twice doubles every total and every sample count: each entry gains one
// sample per tick it appears in.
TEST(PhaseLedger, AddTakesPhasesEveryPartDatabaseTimeAndCounts) {
  Tick t;
  t.run("edits", milliseconds{2});
  t.run("serving", milliseconds{3});
  // With in_report false the part stays out of the tick report, yet it still reaches the ledger.
  t.phases.add_part("serving", "gen", milliseconds{1}, false);
  // A count of zero still becomes an entry, so the expected sum is 0 over 2 samples.
  t.phases.count("serving", "chunks", 0);
  // Edits ends 2 ms into the tick and serving runs to 5 ms, so a call starting at 3 ms is charged
  // to serving; two adds of its 40 us give 80 us under "sqlite".
  const world::sqlclock::Call call{"load chunk", t.phases.tick_start + milliseconds{3}, microseconds{40}};
  t.phases.attribute_sql(std::span(&call, 1));

  PhaseLedger ledger;
  ledger.add(t.phases);
  ledger.add(t.phases);
  EXPECT_EQ(ledger.ticks, 2u);
  const std::map<LedgerKey, TimeSum> times = {
      {{"edits", ""}, {milliseconds{4}, 2}},
      {{"serving", ""}, {milliseconds{6}, 2}},
      {{"serving", "gen"}, {milliseconds{2}, 2}},
      {{"serving", "sqlite"}, {microseconds{80}, 2}},
  };
  EXPECT_EQ(ledger.times, times);
  const std::map<LedgerKey, CountSum> counts = {{{"serving", "chunks"}, {0, 2}}};
  EXPECT_EQ(ledger.counts, counts);
}

// "Save" comes first because 'S' sorts before 's', and "save" precedes "save entities" as its
// prefix. After the shared "sav", 'e' sorts before 'i', so "save entities" precedes "saving".
TEST(PhaseLedger, KeysOrderByteByByteShorterFirst) {
  PhaseLedger ledger;
  for (std::string_view phase : {"save entities", "save", "Save", "saving"})
    ledger.add_time(phase, "", milliseconds{1});
  std::vector<std::string_view> order;
  for (const auto& [key, sum] : ledger.times) order.push_back(key.first);
  EXPECT_EQ(order, (std::vector<std::string_view>{"Save", "save", "save entities", "saving"}));
}

// Ticks go from 10 to 13, giving 3. Edits grows from 5 ms in one sample to 7 ms in two, giving 2
// ms in one. The fluid count grows from 40 over 4 to 52 over 6, giving 12 over 2. Entries absent
// from the earlier ledger come through whole.
TEST(PhaseLedger, SinceKeepsOnlyWhatGrew) {
  PhaseLedger earlier;
  earlier.ticks = 10;
  earlier.add_time("edits", "", milliseconds{5});
  earlier.add_time("fluid", "", milliseconds{9});
  earlier.counts[{"fluid", "active"}] = {40, 4};

  PhaseLedger later = earlier;
  later.ticks = 13;
  later.add_time("edits", "", milliseconds{2});
  later.add_time("light", "relight", milliseconds{1});
  later.counts[{"fluid", "active"}] = {52, 6};
  later.counts[{"saving", "written"}] = {3, 1};

  const PhaseLedger window = later.since(earlier);
  EXPECT_EQ(window.ticks, 3u);
  const std::map<LedgerKey, TimeSum> times = {
      {{"edits", ""}, {milliseconds{2}, 1}},
      {{"light", "relight"}, {milliseconds{1}, 1}},  // "fluid" did not grow and is left out
  };
  EXPECT_EQ(window.times, times);
  const std::map<LedgerKey, CountSum> counts = {{{"fluid", "active"}, {12, 2}}, {{"saving", "written"}, {3, 1}}};
  EXPECT_EQ(window.counts, counts);

  // A later ledger that is smaller (an empty snapshot) gives an empty window.
  EXPECT_EQ(PhaseLedger{}.since(later), PhaseLedger{});
}

// Only entries with an empty second label enter the tick mean, so the two phase totals count and
// the "solver" part does not.
TEST(PhaseLedger, MeansDivideByTheWindowsTicks) {
  struct Case {
    const char* name;
    std::uint64_t ticks;
    Duration total;
    Duration mean;
  };
  // 10 ns over 3 ticks rounds down to 3 ns, and 6 ms over 1200 ticks is exactly 5,000 ns; with no
  // ticks every mean is zero although a total was added.
  const std::vector<Case> cases = {
      {"no ticks", 0, milliseconds{5}, nanoseconds{0}},
      {"rounded down to whole nanoseconds", 3, nanoseconds{10}, nanoseconds{3}},
      {"one tick's 6 ms over 1200 ticks", 1200, milliseconds{6}, nanoseconds{5'000}},
  };
  for (const auto& c : cases) {
    PhaseLedger ledger;
    ledger.add_time("fluid", "", c.total);
    ledger.add_time("fluid", "solver", c.total);
    ledger.add_time("edits", "", c.total);
    ledger.ticks = c.ticks;
    EXPECT_EQ(ledger.part_mean("fluid", "solver"), c.mean) << c.name;
    EXPECT_EQ(ledger.part_mean("fluid", "missing"), nanoseconds{0}) << c.name;
    EXPECT_EQ(ledger.tick_mean(),
              c.ticks == 0 ? nanoseconds{0} : Duration{2 * c.total.count() / static_cast<long>(c.ticks)})
        << c.name;
  }
}

// Thresholds apply to means. 5 ms over 1000 ticks is exactly 5 us and is listed, while 4.999 ms is
// not; 6 ms over 1200 ticks is 5 us, but 5.99 ms gives about 4.99 us and is dropped. Counts divide
// by their own samples rather than the window's ticks: 900 over 30 is 30, 0 over 30 still shows as
// 0, and a count with no samples is left out.
TEST(PhaseLedger, LineListsPhasesFromFiveMicrosecondsWithTheirDetails) {
  struct Case {
    const char* name;
    std::uint64_t ticks;
    std::vector<std::tuple<std::string_view, std::string_view, Duration>> times;
    std::vector<std::tuple<std::string_view, std::string_view, CountSum>> counts;
    std::string line;
  };
  // In the last case, 40 ms over 4 ticks ties fluid and saving at 10 ms, and fluid comes first in
  // key order. Its count of 10 over 3 rounds down to 3. Gen's 2.5 us mean and edits' 4 us database
  // mean stay out, and the 21 ms tick mean sums only the three phase totals.
  const std::vector<Case> cases = {
      {"a window of no ticks", 0, {{"edits", "", milliseconds{3}}}, {}, "0.00ms a tick over 0 ticks: nothing"},
      {"a mean of exactly 5 us is listed, 4.999 us is not",
       1000,
       {{"edits", "", milliseconds{5}}, {"players", "", microseconds{4'999}}},
       {},
       "0.01ms a tick over 1000 ticks: edits 0.01ms"},
      {"a part of 6 ms in one tick of 1200 is listed, 5.99 ms is not",
       1200,
       {{"fluid", "", milliseconds{1200}},
        {"fluid", "solver", milliseconds{6}},
        {"fluid", "hooks", microseconds{5'990}}},
       {},
       "1.00ms a tick over 1200 ticks: fluid 1.00ms (solver 0.01ms)"},
      {"counts average over the ticks that reported them",
       1200,
       {{"saving", "", milliseconds{2400}}},
       {{"saving", "written", {900, 30}}, {"saving", "left", {0, 30}}, {"saving", "zero", {5, 0}}},
       "2.00ms a tick over 1200 ticks: saving 2.00ms (0 left, 30 written)"},
      {"longest first, equal means in map order, database time last",
       4,
       {{"saving", "", milliseconds{40}},
        {"fluid", "", milliseconds{40}},
        {"fluid", "solver", milliseconds{20}},
        {"fluid", "sqlite", milliseconds{8}},
        {"fluid", "gen", microseconds{10}},
        {"edits", "", milliseconds{4}},
        {"edits", "sqlite", microseconds{16}}},
       {{"fluid", "active", {10, 3}}},
       "21.00ms a tick over 4 ticks: fluid 10.00ms (solver 5.00ms; 3 active; sqlite 2.00ms), saving 10.00ms, "
       "edits 1.00ms"},
  };
  for (const auto& c : cases) {
    PhaseLedger ledger;
    for (const auto& [phase, part, d] : c.times) ledger.add_time(phase, part, d);
    // Counts go straight into the map, since add_time covers only times.
    for (const auto& [phase, label, sum] : c.counts) ledger.counts[{phase, label}] = sum;
    ledger.ticks = c.ticks;
    EXPECT_EQ(ledger.line(), c.line) << c.name;
  }
}

// 2402 ticks of 1 ms each go into the control's cumulative ledger, and reports come only at 1200
// and 2400, not at 0. The first report covers ticks 0 through 1200, 1201 of them, because the
// snapshot starts empty; the second covers the 1200 after that.
TEST(PhaseLedger, MinuteReportCoversTheTicksSinceTheLastOne) {
  Control control;
  EXPECT_EQ(control.phase_ledger(), PhaseLedger{});
  Tick t;
  PhaseLedger last_minute;
  LogCapture capture;
  std::vector<std::uint64_t> reported_at;
  for (std::uint64_t n = 0; n <= 2401; ++n) {
    // Resetting without advancing the clock leaves each record holding a single 1 ms edits phase.
    t.phases.reset();
    t.run("edits", milliseconds{1});
    control.note_phases(t.phases);
    const auto before = capture.lines().size();
    minute_report(control, n, last_minute);
    if (capture.lines().size() != before) reported_at.push_back(n);
  }
  EXPECT_EQ(reported_at, (std::vector<std::uint64_t>{1200, 2400}));
  ASSERT_EQ(capture.lines().size(), 2u);
  EXPECT_EQ(capture.lines()[0],
            " INFO vossik_server::handle: tick means, last minute: 1.00ms a tick over 1201 ticks: edits 1.00ms");
  EXPECT_EQ(capture.lines()[1],
            " INFO vossik_server::handle: tick means, last minute: 1.00ms a tick over 1200 ticks: edits 1.00ms");
  // The snapshot stops at the report of tick 2400, 2401 ticks in, while the control's ledger also
  // holds tick 2401.
  EXPECT_EQ(last_minute.ticks, 2401u);
  EXPECT_EQ(control.phase_ledger().ticks, 2402u);
}

// The log size of 2 MiB renders as "2.0 MiB", and `wal_reads` counts how often the warning asked
// for it.
class FixedWorld final : public WorldFigures {
 public:
  int wal_reads = 0;
  std::optional<std::uint64_t> wal = 2 * 1'048'576;
  std::optional<std::uint64_t> wal_bytes() override {
    ++wal_reads;
    return wal;
  }
  std::uint64_t dirty_chunks() override { return 7; }
  std::uint64_t summary_rows() override { return 12; }
};

// The comparison is strict: exactly 50 ms is within budget, and one nanosecond more logs one
// warning.
TEST(OverBudget, WarnsOnlyPastFiftyMilliseconds) {
  struct Case {
    const char* name;
    Duration tick_time;
    bool warned;
  };
  const std::vector<Case> cases = {
      {"exactly 50 ms", milliseconds{50}, false},
      {"one nanosecond more", nanoseconds{50'000'001}, true},
  };
  for (const auto& c : cases) {
    Tick t;
    t.run("edits", c.tick_time);
    FixedWorld world;
    LogCapture capture;
    EXPECT_EQ(warn_over_budget(t.phases, c.tick_time, ServingFigures{}, world), c.warned) << c.name;
    EXPECT_EQ(capture.lines().size(), c.warned ? 1u : 0u) << c.name;
  }
  Tick t;
  t.run("edits", nanoseconds{50'000'001});
  FixedWorld world;
  LogCapture capture;
  // An empty ServingFigures moves nothing, so this warning has no serving section; 50'000'001 ns
  // renders as 50.0ms.
  ASSERT_TRUE(warn_over_budget(t.phases, nanoseconds{50'000'001}, ServingFigures{}, world));
  EXPECT_EQ(capture.lines()[0],
            " WARN vossik_server::handle: a tick ran over its budget — 50.0ms total: edits 50.0ms — "
            "world 7 chunks dirty, 12 summary rows");
  EXPECT_EQ(world.wal_reads, 0);  // no slow database call, so the log size is never read
}

// Waiting chunks and generation time do not count as movement, so the first case shows no serving
// section despite 4 ms of gen.
TEST(OverBudget, ServingSectionOnlyWhenServingMovedSomething) {
  ServingFigures waiting_only;
  waiting_only.pending = 9;
  waiting_only.gen = milliseconds{4};
  ServingFigures served = waiting_only;
  served.served = 3;
  served.summaries = 1;
  served.requeued = 2;
  served.light = microseconds{12'340};
  served.relight = microseconds{1'260};
  served.broadcast = microseconds{600};
  served.locks = microseconds{40};
  served.fluid_load = milliseconds{2};
  served.opaque = 5;
  served.parked = 6;
  served.adopted = 8;
  struct Case {
    const char* name;
    ServingFigures serving;
    std::string text;
  };
  // Durations print with one decimal: 12.34 ms becomes 12.3ms, 1.26 ms becomes 1.3ms and 40 us of
  // locks becomes 0.0ms.
  const std::vector<Case> cases = {
      {"only chunks waiting", waiting_only, "60.0ms total: saving 60.0ms — world 7 chunks dirty, 12 summary rows"},
      {"chunks served", served,
       "60.0ms total: saving 60.0ms — serving 3 chunks, 1 summaries, 2 deferred; gen 4.0ms, light 12.3ms "
       "(relight 1.3ms, broadcast 0.6ms, locks 0.0ms, fluid load 2.0ms; 5 dark for free); 6 to workers, 8 back, "
       "9 waiting — world 7 chunks dirty, 12 summary rows"},
  };
  for (const auto& c : cases) {
    Tick t;
    t.run("saving", milliseconds{60});
    FixedWorld world;
    EXPECT_EQ(over_budget_text(t.phases, c.serving, world), c.text) << c.name;
  }
  // Each kind of movement alone brings the section.
  for (std::uint64_t ServingFigures::*field :
       {&ServingFigures::served, &ServingFigures::summaries, &ServingFigures::requeued, &ServingFigures::parked,
        &ServingFigures::adopted}) {
    ServingFigures one;
    one.*field = 1;
    EXPECT_TRUE(one.moved());
  }
}

// The 5 ms call starts with the tick, lands in saving and is slow, so the log size is asked for
// exactly once whether or not it can be read. An unreadable size only drops the WAL figure.
TEST(OverBudget, SlowDatabaseCallBringsTheWriteAheadLogSize) {
  for (const bool readable : {true, false}) {
    Tick t;
    t.run("saving", milliseconds{60});
    const world::sqlclock::Call call{"save chunk batch", t.phases.tick_start, milliseconds{5}};
    t.phases.attribute_sql(std::span(&call, 1));
    FixedWorld world;
    if (!readable) world.wal.reset();
    const std::string text = over_budget_text(t.phases, ServingFigures{}, world);
    EXPECT_EQ(world.wal_reads, 1);
    EXPECT_EQ(text, readable ? "60.0ms total: saving 60.0ms (sqlite 5.0ms in 1 call: save chunk batch 5.0ms, WAL "
                               "2.0 MiB) — world 7 chunks dirty, 12 summary rows"
                             : "60.0ms total: saving 60.0ms (sqlite 5.0ms in 1 call: save chunk batch 5.0ms) — "
                               "world 7 chunks dirty, 12 summary rows");
  }
}

// The mods' time as a host would hand it: what each mod ran since the last ask.
struct FakeMods final : ModClock {
  // Queued times are handed over at the next ask and then cleared, so each mark sees only what was
  // queued since the one before.
  std::vector<std::pair<std::string, Duration>> next;
  void take_mod_times(std::vector<std::pair<std::string, Duration>>& into) override {
    for (auto& t : next) into.push_back(std::move(t));
    next.clear();
  }
};

// The warning names the mod that spent the most in the phase that took the longest, when
// mods ran in that phase; mods' time before the tick belongs to no phase.
TEST(OverBudget, NamesTheModThatSpentTheMostInTheLongestPhase) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, Duration>> in_edits;
    std::vector<std::pair<std::string, Duration>> in_mods;
    std::string named;
  };
  // Edits, at 70 ms, is the longest phase, and terrain's 31 ms beats far's 30 ms. In the second
  // case the only mod ran in the 10 ms mods phase, so nothing is named.
  const std::vector<Case> cases = {
      {"the heaviest of the longest phase",
       {{"far", milliseconds{30}}, {"terrain", milliseconds{31}}},
       {{"busy", milliseconds{9}}},
       " — mod `terrain` spent the most in edits: 31.0ms"},
      {"a mod that ran in a shorter phase only is not named", {}, {{"busy", milliseconds{9}}}, ""},
  };
  for (const auto& c : cases) {
    Tick t;
    FakeMods mods;
    t.phases.mods = &mods;
    mods.next = {{"before", milliseconds{500}}};
    t.phases.reset();
    mods.next = c.in_edits;
    t.run("edits", milliseconds{70});
    mods.next = c.in_mods;
    t.run("mods", milliseconds{10});
    FixedWorld world;
    EXPECT_EQ(over_budget_text(t.phases, ServingFigures{}, world),
              "80.0ms total: edits 70.0ms, mods 10.0ms" + c.named + " — world 7 chunks dirty, 12 summary rows")
        << c.name;
  }
  // Two stretches of one mod in one phase add up.
  Tick t;
  FakeMods mods;
  t.phases.mods = &mods;
  mods.next = {{"far", milliseconds{20}}};
  t.run("mods", milliseconds{20});
  // The second mark under the same label finds far's entry and adds to it, giving one 60 ms entry
  // rather than two.
  mods.next = {{"far", milliseconds{40}}};
  t.run("mods", milliseconds{40});
  ASSERT_NE(t.phases.heaviest_mod("mods"), nullptr);
  EXPECT_EQ(t.phases.heaviest_mod("mods")->duration, milliseconds{60});
}

}  // namespace
}  // namespace vossik_server::sim
