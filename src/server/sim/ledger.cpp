/*
 * Adds each tick's phase timings into a cumulative ledger and turns that ledger into the tick's
 * log lines. Times are keyed by (phase, part): a phase's own time goes under an empty part, and
 * its SQL time goes under SQLITE. Counts are keyed by (phase, label). The simulation thread adds
 * records through Control, whose mutex guards the ledger. minute_report copies the ledger and
 * reports only the difference from the previous copy, which its caller keeps. A tick over budget
 * gets one WARN line that combines the record with the serving and world figures.
 */
#include "server/sim/ledger.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <vector>

#include "core/log.hpp"
#include "server/sim/clock.hpp"
#include "server/sim/control.hpp"

namespace vossik_server::sim {
namespace {

namespace log = vossik_core::log;

// The reports are the tick's own lines.
constexpr std::string_view HANDLE_TARGET = "vossik_server::handle";
constexpr Duration MEAN_SHOWN{5'000};  // a mean is shown from 5 us

// One decimal and no unit, e.g. 1,500,000 ns gives "1.5".
std::string ms1_plain(Duration d) { return fmt::format("{:.1f}", in_milliseconds(d)); }

}  // namespace

// Two decimals with the unit, e.g. 12,345,678 ns gives "12.35ms".
std::string ms2(Duration d) { return fmt::format("{:.2f}ms", in_milliseconds(d)); }

// operator[] creates a zeroed entry the first time a key is seen, so samples counts every addition
// under that key.
void PhaseLedger::add_time(std::string_view phase, std::string_view part, Duration d) {
  TimeSum& entry = times[{phase, part}];
  entry.total = add_durations(entry.total, d);
  entry.samples += 1;
}

// ticks counts records, not entries, so a phase absent from a tick still lowers that phase's
// per-tick mean.
void PhaseLedger::add(const Phases& record) {
  ticks += 1;
  for (const auto& p : record.phases) add_time(p.label, {}, p.duration);
  for (const auto& p : record.parts) add_time(p.phase, p.part, p.duration);
  for (const auto& s : record.sql) add_time(s.phase, SQLITE, s.duration);
  for (const auto& c : record.counts) {
    CountSum& entry = counts[{c.phase, c.label}];
    // Saturates instead of wrapping: adding 10 to UINT64_MAX - 5 leaves UINT64_MAX.
    entry.sum = c.number > UINT64_MAX - entry.sum ? UINT64_MAX : entry.sum + c.number;
    entry.samples += 1;
  }
}

// Subtracts an earlier cumulative ledger from this one, key by key. Totals and sums floor at zero.
// E.g. 30 ms over 10 samples now, against 20 ms over 8 earlier, gives 10 ms over 2.
PhaseLedger PhaseLedger::since(const PhaseLedger& earlier) const {
  PhaseLedger window;
  window.ticks = ticks > earlier.ticks ? ticks - earlier.ticks : 0;
  for (const auto& [key, now] : times) {
    const auto found = earlier.times.find(key);
    const TimeSum before = found == earlier.times.end() ? TimeSum{} : found->second;
    // Keys with no new samples are left out, so the window's line shows only what ran inside it.
    if (now.samples <= before.samples) continue;
    // Both maps are walked in key order, so each new key belongs at the end and the hint holds.
    window.times.emplace_hint(
        window.times.end(), key,
        TimeSum{now.total > before.total ? now.total - before.total : Duration{0}, now.samples - before.samples});
  }
  for (const auto& [key, now] : counts) {
    const auto found = earlier.counts.find(key);
    const CountSum before = found == earlier.counts.end() ? CountSum{} : found->second;
    if (now.samples <= before.samples) continue;
    window.counts.emplace_hint(window.counts.end(), key,
                               CountSum{now.sum > before.sum ? now.sum - before.sum : 0, now.samples - before.samples});
  }
  return window;
}

// Divides by ticks, not samples, giving the mean per tick. E.g. 30 ms gathered in 3 samples over
// 10 ticks gives 3 ms.
Duration PhaseLedger::part_mean(std::string_view phase, std::string_view part) const {
  if (ticks == 0) return Duration{0};
  const auto found = times.find({phase, part});
  if (found == times.end()) return Duration{0};
  return Duration{static_cast<Duration::rep>(static_cast<std::uint64_t>(found->second.total.count()) / ticks)};
}

Duration PhaseLedger::tick_mean() const {
  if (ticks == 0) return Duration{0};
  // Only the empty-part entries, the whole-phase times, are summed. The 128-bit sum cannot
  // overflow before the division.
  __extension__ unsigned __int128 sum = 0;
  for (const auto& [key, entry] : times) {
    if (key.second.empty()) sum += static_cast<std::uint64_t>(entry.total.count());
  }
  return Duration{static_cast<Duration::rep>(sum / ticks)};
}

std::string PhaseLedger::line() const {
  struct Shown {
    std::string_view phase;
    Duration mean;
  };
  std::vector<Shown> shown;
  if (ticks != 0) {
    for (const auto& [key, entry] : times) {
      if (!key.second.empty()) continue;
      const Duration mean = part_mean(key.first, {});
      if (mean >= MEAN_SHOWN) shown.push_back({key.first, mean});
    }
  }
  // Slowest phase first. The stable sort keeps the map's name order among equal means.
  std::stable_sort(shown.begin(), shown.end(), [](const Shown& a, const Shown& b) { return a.mean > b.mean; });

  std::string phases;
  for (const Shown& s : shown) {
    std::vector<std::string> details;
    std::string text;
    // An empty part sorts first, so this lands on the phase's own entry, and its parts follow it
    // in order until the phase name changes.
    const auto first = times.lower_bound({s.phase, {}});
    for (auto it = first; it != times.end() && it->first.first == s.phase; ++it) {
      const std::string_view part = it->first.second;
      if (part.empty() || part == SQLITE) continue;
      const Duration mean = part_mean(s.phase, part);
      if (mean < MEAN_SHOWN) continue;
      if (!text.empty()) text += ", ";
      text += fmt::format("{} {}", part, ms2(mean));
    }
    if (!text.empty()) details.push_back(std::move(text));
    text.clear();
    for (auto it = counts.lower_bound({s.phase, {}}); it != counts.end() && it->first.first == s.phase; ++it) {
      if (it->second.samples == 0) continue;
      if (!text.empty()) text += ", ";
      // Counts are averaged over their samples, not over ticks, e.g. a sum of 90 in 3 samples
      // shows "30".
      text += fmt::format("{} {}", it->second.sum / it->second.samples, it->first.second);
    }
    if (!text.empty()) details.push_back(std::move(text));
    if (const Duration sql = part_mean(s.phase, SQLITE); sql >= MEAN_SHOWN) {
      details.push_back(fmt::format("sqlite {}", ms2(sql)));
    }

    if (!phases.empty()) phases += ", ";
    phases += fmt::format("{} {}", s.phase, ms2(s.mean));
    if (!details.empty()) phases += fmt::format(" ({})", fmt::join(details, "; "));
  }
  // Reached when ticks is zero or no phase mean reaches MEAN_SHOWN.
  if (phases.empty()) phases = "nothing";
  return fmt::format("{} a tick over {} ticks: {}", ms2(tick_mean()), ticks, phases);
}

// Acts only on nonzero multiples of MINUTE_TICKS. last_minute is replaced even when INFO is off,
// so each window starts at the previous report point.
void minute_report(const Control& control, std::uint64_t n, PhaseLedger& last_minute) {
  if (n == 0 || n % MINUTE_TICKS != 0) return;
  PhaseLedger snapshot = control.phase_ledger();
  if (log::enabled(log::Level::Info, HANDLE_TARGET)) {
    log::info(HANDLE_TARGET, fmt::format("tick means, last minute: {}", snapshot.since(last_minute).line()));
  }
  last_minute = std::move(snapshot);
}

std::string ServingFigures::text() const {
  return fmt::format(
      "{} chunks, {} summaries, {} deferred; gen {}ms, light {}ms (relight {}ms, broadcast {}ms, locks {}ms, "
      "fluid load {}ms; {} dark for free); {} to workers, {} back, {} waiting",
      served, summaries, requeued, ms1_plain(gen), ms1_plain(light), ms1_plain(relight), ms1_plain(broadcast),
      ms1_plain(locks), ms1_plain(fluid_load), opaque, parked, adopted, pending);
}

std::string over_budget_text(Phases& phases, const ServingFigures& serving, WorldFigures& world) {
  // The WAL size is read only when the record holds slow SQL.
  if (!phases.slow_sql.empty()) phases.wal = world.wal_bytes();
  const std::string world_text =
      fmt::format("world {} chunks dirty, {} summary rows", world.dirty_chunks(), world.summary_rows());
  std::string report = phases.report();
  if (const PhaseTime* longest = phases.longest_phase()) {
    if (const ModTime* mod = phases.heaviest_mod(longest->label)) {
      report += fmt::format(" — mod `{}` spent the most in {}: {}", mod->mod, longest->label, ms1(mod->duration));
    }
  }
  // Serving figures appear only when serving moved.
  if (serving.moved()) return fmt::format("{} — serving {} — {}", report, serving.text(), world_text);
  return fmt::format("{} — {}", report, world_text);
}

// A tick exactly at BUDGET is not over it. The result reports the overrun whether or not WARN is
// enabled.
bool warn_over_budget(Phases& phases, Duration tick_time, const ServingFigures& serving, WorldFigures& world) {
  if (tick_time <= BUDGET) return false;
  if (log::enabled(log::Level::Warn, HANDLE_TARGET)) {
    log::warn(HANDLE_TARGET, fmt::format("a tick ran over its budget — {}", over_budget_text(phases, serving, world)));
  }
  return true;
}

}  // namespace vossik_server::sim
