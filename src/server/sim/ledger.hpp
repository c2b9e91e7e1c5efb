// The sums of many ticks' timing records: per phase, per part and per phase's database time
// the total time and the number of ticks that reported it, per count the total and the
// number of ticks that reported it. The control block keeps one cumulative ledger that every
// tick adds into; from it the tick logs the mean cost of each phase once a minute, and it
// logs its own report whenever a tick runs over its 50 ms budget.
//
// The ledger has no lock of its own: the cumulative one lives behind the control block's
// mutex, copies belong to the simulation thread.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "server/sim/phases.hpp"

namespace vossik_server::sim {

struct Control;

// The part label under which a phase's database time is kept.
inline constexpr std::string_view SQLITE = "sqlite";
// A tick may take this long; a longer one is reported.
inline constexpr Duration BUDGET{50'000'000};
// Ticks between two minute reports.
inline constexpr std::uint64_t MINUTE_TICKS = 1200;

struct TimeSum {
  Duration total{0};
  std::uint64_t samples = 0;
  friend bool operator==(const TimeSum&, const TimeSum&) = default;
};

struct CountSum {
  std::uint64_t sum = 0;
  std::uint64_t samples = 0;
  friend bool operator==(const CountSum&, const CountSum&) = default;
};

// (phase label, second label), ordered byte by byte; the second is empty for the phase itself.
using LedgerKey = std::pair<std::string_view, std::string_view>;

struct PhaseLedger {
  std::uint64_t ticks = 0;
  std::map<LedgerKey, TimeSum> times;
  std::map<LedgerKey, CountSum> counts;

  // Adds one tick: its phases, every part (listed in the tick report or not), its database
  // totals under "sqlite", and its counts.
  void add(const Phases& phases);
  // The pair's entry gains `d` and one sample; a total past the largest duration stops the program.
  void add_time(std::string_view phase, std::string_view part, Duration d);
  // What was added since `earlier`: entries whose sample count grew, by how much they grew.
  [[nodiscard]] PhaseLedger since(const PhaseLedger& earlier) const;
  // The entry's total over `ticks`, rounded down; zero when missing or without ticks.
  [[nodiscard]] Duration part_mean(std::string_view phase, std::string_view part) const;
  // The phases' totals together over `ticks`, rounded down; zero without ticks.
  [[nodiscard]] Duration tick_mean() const;
  // "{mean}ms a tick over {ticks} ticks: ..." with every phase whose mean is at least 5 us.
  [[nodiscard]] std::string line() const;

  friend bool operator==(const PhaseLedger&, const PhaseLedger&) = default;
};

// `d` in milliseconds with two digits after the point, followed by "ms": "3.25ms".
[[nodiscard]] std::string ms2(Duration d);

// Once every minute of ticks (tick `n` a multiple of 1200 above 0), after the tick added its
// record: logs the means since the last report and keeps the snapshot in `last_minute`.
void minute_report(const Control& control, std::uint64_t n, PhaseLedger& last_minute);

// What the chunk-serving step of the tick did, as the warning shows it.
struct ServingFigures {
  std::uint64_t served = 0;  // chunks
  std::uint64_t summaries = 0;
  std::uint64_t requeued = 0;  // chunks deferred to a later tick
  Duration gen{0};
  Duration light{0};
  Duration relight{0};
  Duration broadcast{0};
  Duration locks{0};
  Duration fluid_load{0};
  std::uint64_t opaque = 0;   // chunks lit dark for free
  std::uint64_t parked = 0;   // chunks handed to the generation workers
  std::uint64_t adopted = 0;  // generation results taken back
  std::uint64_t pending = 0;  // chunks waiting on the workers

  // Whether anything was served, deferred, sent or taken back.
  [[nodiscard]] bool moved() const {
    return served != 0 || summaries != 0 || requeued != 0 || parked != 0 || adopted != 0;
  }
  // "{} chunks, {} summaries, {} deferred; gen ...ms, light ...ms (...); {} to workers, ..."
  [[nodiscard]] std::string text() const;
};

// What the over-budget warning reads of the world; asked only for a tick over budget.
class WorldFigures {
 public:
  virtual ~WorldFigures() = default;
  // The size of the database's write-ahead log, none when it cannot be read.
  [[nodiscard]] virtual std::optional<std::uint64_t> wal_bytes() = 0;
  [[nodiscard]] virtual std::uint64_t dirty_chunks() = 0;  // over all domains
  [[nodiscard]] virtual std::uint64_t summary_rows() = 0;
};

// The warning's text: the tick report, the serving section when serving moved anything, and
// the world's figures. Reads the write-ahead-log size into `phases.wal` only when a database
// call of the tick was slow.
[[nodiscard]] std::string over_budget_text(Phases& phases, const ServingFigures& serving, WorldFigures& world);
// Logs the warning when `tick_time` is over the budget; answers whether it did.
bool warn_over_budget(Phases& phases, Duration tick_time, const ServingFigures& serving, WorldFigures& world);

}  // namespace vossik_server::sim
