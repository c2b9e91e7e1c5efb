/*
 * Keeps one tick's timing record. Each mark closes a phase with the time since the previous mark
 * and pulls in the mods' time spent since then. Parts, counts and database totals merge into small
 * vectors, found by a linear search on their labels. At the tick's end attribute_sql charges each
 * database call to a phase by walking the phases' cumulative durations, and report renders the
 * record as one line. Every duration sum goes through add_durations, which stops the program
 * rather than wrap.
 */
#include "server/sim/phases.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "core/fatal.hpp"
#include "server/sim/clock.hpp"

namespace vossik_server::sim {
namespace {

constexpr Duration REPORT_PHASE{500'000};  // a phase is reported from 0.5 ms
constexpr Duration REPORT_DETAIL{50'000};  // a part or database total from 50 us

// Rounds a duration down to whole microseconds, as the report's threshold compares them.
Duration whole_micros(Duration d) { return Duration{d.count() / 1000 * 1000}; }

}  // namespace

Duration add_durations(Duration a, Duration b) {
  Duration::rep sum = 0;
  // The builtin returns true on signed overflow, so the sum is only used when it fits in the
  // representation.
  if (__builtin_add_overflow(a.count(), b.count(), &sum)) vossik_core::fatal("a sum of tick durations overflowed");
  return Duration{sum};
}

std::string ms1(Duration d) { return fmt::format("{:.1f}ms", in_milliseconds(d)); }

Phases Phases::start(Clock& clock) {
  Phases p;
  p.clock = &clock;
  // Reserving here, and only clearing in reset, keeps the capacity across ticks, so appends
  // usually need no allocation.
  p.phases.reserve(16);
  p.parts.reserve(16);
  p.counts.reserve(16);
  p.sql.reserve(8);
  p.tick_start = p.last_mark = clock.now();
  return p;
}

void Phases::reset() {
  tick_start = last_mark = clock->now();
  phases.clear();
  parts.clear();
  counts.clear();
  sql.clear();
  slow_sql.clear();
  mod_times.clear();
  wal.reset();
  if (mods != nullptr) {
    // What ran between two ticks belongs to neither.
    std::vector<std::pair<std::string, Duration>> before;
    // The drained times are discarded when `before` goes out of scope.
    mods->take_mod_times(before);
  }
}

void Phases::mark(std::string_view label) {
  const Instant now = clock->now();
  phases.push_back({label, elapsed(last_mark, now)});
  last_mark = now;
  if (mods == nullptr) return;
  std::vector<std::pair<std::string, Duration>> spent;
  mods->take_mod_times(spent);
  // The mods' times are read after the phase closes, so they count toward this label. A mod seen
  // again under the same label, even at a later mark, adds to its existing entry.
  for (auto& [mod, took] : spent) {
    auto same = std::find_if(mod_times.begin(), mod_times.end(),
                             [&](const ModTime& t) { return t.phase == label && t.mod == mod; });
    if (same == mod_times.end()) {
      mod_times.push_back({label, std::move(mod), took});
    } else {
      same->duration = add_durations(same->duration, took);
    }
  }
}

const ModTime* Phases::heaviest_mod(std::string_view phase) const {
  const ModTime* most = nullptr;
  for (const auto& t : mod_times) {
    // The strict comparison keeps the first of equal durations.
    if (t.phase == phase && (most == nullptr || t.duration > most->duration)) most = &t;
  }
  return most;
}

const PhaseTime* Phases::longest_phase() const {
  const PhaseTime* longest = nullptr;
  for (const auto& p : phases) {
    // Ties go to the phase that ended first.
    if (longest == nullptr || p.duration > longest->duration) longest = &p;
  }
  return longest;
}

// A repeated (phase, label) adds to its entry, and a zero still creates one.
void Phases::count(std::string_view phase, std::string_view label, std::uint64_t n) {
  for (auto& c : counts) {
    if (c.phase == phase && c.label == label) {
      c.number += n;
      return;
    }
  }
  counts.push_back({phase, label, n});
}

void Phases::add_part(std::string_view phase, std::string_view part, Duration duration, bool in_report) {
  for (auto& p : parts) {
    if (p.phase == phase && p.part == part) {
      p.duration = add_durations(p.duration, duration);
      return;
    }
  }
  parts.push_back({duration, phase, part, in_report});
}

void Phases::attribute_sql(std::span<const world::sqlclock::Call> calls) {
  for (const auto& call : calls) {
    const Duration offset = elapsed(tick_start, call.start);
    std::string_view phase = phases.empty() ? UNMARKED : phases.back().label;
    Duration running{0};
    for (const auto& p : phases) {
      running = add_durations(running, p.duration);
      // The strict comparison sends a call starting exactly at a mark to the following phase, and
      // a negative offset lands in the first phase. Example: with phases of 3 ms and 2 ms, a call
      // at 3 ms passes the first (3 is not over 3) and stops at the second (5 is over 3). A call
      // past every end keeps the last phase.
      if (running > offset) {
        phase = p.label;
        break;
      }
    }
    auto total = std::find_if(sql.begin(), sql.end(), [&](const SqlTotal& s) { return s.phase == phase; });
    if (total == sql.end()) {
      sql.push_back({call.took, phase, 1});
    } else {
      total->duration = add_durations(total->duration, call.took);
      total->calls += 1;
    }
    // At or above the threshold, so a call of exactly 5 ms is listed.
    if (call.took >= SLOW_SQL) slow_sql.push_back({phase, call.label, call.took});
  }
}

std::string Phases::report() const {
  std::vector<const PhaseTime*> kept;
  for (const auto& p : phases) {
    // Truncating to whole microseconds turns 499.9 us into 499 us, which is dropped.
    if (whole_micros(p.duration) >= REPORT_PHASE) kept.push_back(&p);
  }
  // Sorting longest first while staying stable keeps phases of equal length in the order they ran.
  std::stable_sort(kept.begin(), kept.end(),
                   [](const PhaseTime* a, const PhaseTime* b) { return a->duration > b->duration; });

  std::string entries;
  for (const PhaseTime* entry : kept) {
    std::vector<std::string> details;
    std::string text;
    for (const auto& part : parts) {
      if (part.phase != entry->label || !part.in_report || part.duration < REPORT_DETAIL) continue;
      if (!text.empty()) text += ", ";
      text += fmt::format("{} {}", part.part, ms1(part.duration));
    }
    if (!text.empty()) details.push_back(std::move(text));
    text.clear();
    for (const auto& c : counts) {
      if (c.phase != entry->label) continue;
      if (!text.empty()) text += ", ";
      text += fmt::format("{} {}", c.number, c.label);
    }
    if (!text.empty()) details.push_back(std::move(text));
    text.clear();
    // attribute_sql keeps at most one total per phase, so the loop stops at its match. A total
    // under 50 us leaves the phase without any database detail.
    for (const auto& s : sql) {
      if (s.phase != entry->label || s.duration < REPORT_DETAIL) continue;
      text = fmt::format("sqlite {} in {} call{}", ms1(s.duration), s.calls, s.calls == 1 ? "" : "s");
      bool first = true;
      for (const auto& slow : slow_sql) {
        if (slow.phase != entry->label) continue;
        text += first ? ": " : ", ";
        first = false;
        text += fmt::format("{} {}", slow.call, ms1(slow.duration));
      }
      // When set, the log size is appended to every listed phase's database detail, not only to
      // the phase of the slow call.
      if (wal) text += fmt::format(", WAL {:.1f} MiB", static_cast<double>(*wal) / 1'048'576.0);
      details.push_back(std::move(text));
      break;
    }

    if (!entries.empty()) entries += ", ";
    entries += fmt::format("{} {}", entry->label, ms1(entry->duration));
    if (!details.empty()) entries += fmt::format(" ({})", fmt::join(details, "; "));
  }
  if (entries.empty()) entries = "nothing over 0.5ms";
  // The total runs from the tick's start to the moment of rendering, so time after the last mark
  // counts too.
  return fmt::format("{} total: {}", ms1(elapsed(tick_start, clock->now())), entries);
}

}  // namespace vossik_server::sim
