// The timing record of one tick. The tick resets it at its start; each phase marks its label
// when it ends, and some add timed parts and counts. At the tick's end the record takes in the
// tick's database calls, goes into the cumulative ledger, and for a tick over budget renders
// the one-line report the warning carries.
//
// Labels are string views of literals: entries refer to them and never copy the text; two
// labels are the same when their texts are equal. The lists keep their storage from tick to
// tick, so marking a phase costs one clock reading and one append. One record lives on the
// simulation thread for the thread's whole life.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "server/sim/clock.hpp"
#include "server/world/sqlclock.hpp"

namespace vossik_server::sim {

// A timed part of a phase; parts with `in_report` false only go into the ledger.
struct Part {
  Duration duration{0};
  std::string_view phase;
  std::string_view part;
  bool in_report = false;
};

struct PhaseTime {
  std::string_view label;
  Duration duration{0};
};

struct Count {
  std::string_view phase;
  std::string_view label;
  std::uint64_t number = 0;
};

// The tick's database time charged to one phase.
struct SqlTotal {
  Duration duration{0};
  std::string_view phase;
  std::uint32_t calls = 0;
};

// One database call of 5 ms or more.
struct SlowSql {
  std::string_view phase;
  std::string_view call;
  Duration duration{0};
};

// The time one mod's calls took within one phase.
struct ModTime {
  std::string_view phase;
  std::string mod;
  Duration duration{0};
};

// Where the time of the mods' calls comes from: what each mod spent since the last ask.
class ModClock {
 public:
  virtual ~ModClock() = default;
  // Appends (mod id, time) for every mod that ran since the last call.
  virtual void take_mod_times(std::vector<std::pair<std::string, Duration>>& into) = 0;
};

// The phase of database calls made before any phase of the tick was marked.
inline constexpr std::string_view UNMARKED = "unmarked";
// A database call at least this long is listed by name in the report.
inline constexpr Duration SLOW_SQL{5'000'000};

// `a + b`; a sum past the largest duration stops the program.
[[nodiscard]] Duration add_durations(Duration a, Duration b);
// `d` in milliseconds with one digit after the point, followed by "ms": "12.5ms".
[[nodiscard]] std::string ms1(Duration d);

struct Phases {
  std::optional<std::uint64_t> wal;  // bytes of the write-ahead log; only for a slow tick with a slow call
  std::vector<PhaseTime> phases;     // in the order the phases ended
  std::vector<Part> parts;
  std::vector<Count> counts;
  std::vector<SqlTotal> sql;
  std::vector<SlowSql> slow_sql;
  std::vector<ModTime> mod_times;  // by phase, in the order the phases ended
  // Asked at every mark for the mods' time since the last; none records no mod times.
  ModClock* mods = nullptr;
  Instant tick_start{};
  Instant last_mark{};
  Clock* clock = nullptr;

  // A fresh record starting now on `clock`, with room for a tick's usual entries.
  [[nodiscard]] static Phases start(Clock& clock = monotonic());
  // Starts the next tick: both instants become now, the lists are emptied and `wal` cleared.
  void reset();
  // Records `label` with the time since the last mark, and the mods' time since then.
  void mark(std::string_view label);
  // The mod that spent the most in `phase` and its time; none when no mod ran in it.
  [[nodiscard]] const ModTime* heaviest_mod(std::string_view phase) const;
  // The phase that took the longest this tick; none before the first mark.
  [[nodiscard]] const PhaseTime* longest_phase() const;
  // Adds `n` to the phase's count of that label, or lists it; 0 is recorded like any number.
  void count(std::string_view phase, std::string_view label, std::uint64_t n);
  // Adds to the phase's part of that label, or lists it; a listed part keeps its `in_report`.
  void add_part(std::string_view phase, std::string_view part, Duration duration, bool in_report);
  // Charges each call to the phase during which it started, and lists the slow ones.
  void attribute_sql(std::span<const world::sqlclock::Call> calls);
  // "{total}ms total: ..." with every phase of at least 0.5 ms, longest first.
  [[nodiscard]] std::string report() const;
};

}  // namespace vossik_server::sim
