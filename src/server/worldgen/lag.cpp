/*
 * Implements the lag watch and its warning. RecentJobs is a 64-slot ring of job durations that
 * Pool fills as results arrive. Lag::look is called once per check with the pool's cumulative busy
 * time. It turns the difference between two consecutive looks into a busy percentage and keeps a
 * streak of saturated looks, which any unsaturated look resets. warn_generation_behind writes a
 * report as one log line with structured fields.
 */
#include "server/worldgen/lag.hpp"

#include <fmt/format.h>

#include <chrono>
#include <limits>

#include "core/log.hpp"
#include "server/worldgen/log_target.hpp"

namespace vossik_server::worldgen {

namespace {

__extension__ using Wide = unsigned __int128;

constexpr std::uint64_t SATURATED_PERCENT = 90;
constexpr std::uint32_t QUIET_LOOKS = 2;

// Whole microseconds of a duration, 0 when it is negative.
std::uint64_t micros(Clock::duration d) {
  // A clock that steps back or a job that ends before it starts counts as zero, so the cast to
  // unsigned cannot wrap.
  if (d <= Clock::duration::zero()) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(d).count());
}

}  // namespace

void RecentJobs::add(Clock::duration elapsed) {
  const auto us = std::chrono::duration_cast<std::chrono::microseconds>(elapsed).count();
  ring_[next_] = us < 0 ? 0 : static_cast<std::uint64_t>(us);
  // next_ always points at the slot to write next, which once the ring is full holds the oldest
  // entry.
  next_ = (next_ + 1) % CAPACITY;
  if (count_ < CAPACITY) ++count_;
}

std::vector<std::uint64_t> RecentJobs::micros() const {
  std::vector<std::uint64_t> out;
  out.reserve(count_);
  // Walks forward from the oldest: with count_ 3 and next_ 5 it reads slots 2, 3 and 4.
  for (std::size_t i = count_; i > 0; --i) out.push_back(ring_[(next_ + CAPACITY - i) % CAPACITY]);
  return out;
}

double RecentJobs::mean_ms() const {
  if (count_ == 0) return 0.0;
  std::uint64_t sum = 0;
  for (std::size_t i = 0; i < count_; ++i) sum += ring_[(next_ + CAPACITY - 1 - i) % CAPACITY];
  // The sum is divided as integers first: 1500 and 1501 µs over 2 give 1500, then 1.5 ms.
  return static_cast<double>(sum / count_) / 1000.0;
}

std::optional<LagReport> Lag::look(Clock::time_point now, Clock::duration busy, std::size_t workers,
                                   std::size_t waiting) {
  // The very first look only records a baseline, since there is no interval yet to measure.
  const auto prev = previous_;
  previous_ = std::pair{now, busy};
  if (!prev) {
    reset();
    return std::nullopt;
  }
  const auto [then, busy_then] = *prev;
  // Saturates: at most 2^64 microseconds times at most 2^64 workers fits in 128 bits.
  const Wide capacity = Wide{micros(now - then)} * Wide{workers};
  const Wide used = micros(busy - busy_then);
  if (capacity == 0) {
    reset();
    return std::nullopt;
  }
  // The multiply is clamped to the maximum when it would overflow, and the share is capped at 100
  // below.
  Wide percent = used > std::numeric_limits<Wide>::max() / 100 ? std::numeric_limits<Wide>::max() : used * 100;
  percent /= capacity;
  const std::uint64_t share = percent > 100 ? 100 : static_cast<std::uint64_t>(percent);
  // Saturation needs both conditions: a busy pool with nothing waiting is keeping up.
  if (waiting == 0 || share < SATURATED_PERCENT) {
    reset();
    return std::nullopt;
  }
  // The streak is dated from the start of its first saturated interval, not from the look that
  // noticed it.
  if (streak_ == 0) streak_since_ = then;
  if (streak_ != std::numeric_limits<std::uint32_t>::max()) ++streak_;
  // The first two saturated looks stay silent; the third and each later one return a report.
  if (streak_ <= QUIET_LOOKS) return std::nullopt;
  const Clock::duration behind = streak_since_ && now > *streak_since_ ? now - *streak_since_ : Clock::duration::zero();
  return LagReport{behind, share};
}

void warn_generation_behind(std::size_t waiting, std::size_t in_flight, double ms_per_chunk, std::size_t workers,
                            const LagReport& report) {
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(report.behind).count();
  vossik_core::log::warn(
      TARGET,
      fmt::format(
          "generation behind: {} chunks waiting, {} in flight, {:.1f} ms/chunk \u2014 {} workers generating {}% "
          "of the time for {} s",
          waiting, in_flight, ms_per_chunk, workers, report.busy_percent, seconds),
      {{"waiting", waiting},
       {"in_flight", in_flight},
       {"ms_per_chunk", ms_per_chunk},
       {"workers", workers},
       {"busy_percent", report.busy_percent},
       {"behind_seconds", seconds}});
}

}  // namespace vossik_server::worldgen
