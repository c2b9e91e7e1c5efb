// The lag watch: a small state the tick keeps to notice that the generation workers cannot
// keep up. Every look compares the workers' busy time since the previous look with the time
// they had; three saturated looks in a row (at least 90% busy while requests wait) and every
// saturated look after them report how long generation has been behind.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "server/worldgen/records.hpp"

namespace vossik_server::worldgen {

struct LagReport {
  Clock::duration behind{};        // from the start of the first saturated interval to this look
  std::uint64_t busy_percent = 0;  // 90 to 100
  bool operator==(const LagReport&) const = default;
};

// The durations of the latest finished jobs, at most 64, in whole microseconds.
class RecentJobs {
 public:
  static constexpr std::size_t CAPACITY = 64;
  // Appends one, dropping the oldest when full; negative durations count as 0.
  void add(Clock::duration elapsed);
  // Oldest first.
  [[nodiscard]] std::vector<std::uint64_t> micros() const;
  // The mean in whole microseconds, in milliseconds; 0 when empty.
  [[nodiscard]] double mean_ms() const;

 private:
  std::array<std::uint64_t, CAPACITY> ring_{};
  std::size_t next_ = 0;
  std::size_t count_ = 0;
};

class Lag {
 public:
  // One look at `now`, with the pool's busy total then, the worker count and the number of
  // chunk requests waiting.
  std::optional<LagReport> look(Clock::time_point now, Clock::duration busy, std::size_t workers, std::size_t waiting);

 private:
  void reset() {
    streak_ = 0;
    streak_since_.reset();
  }

  std::optional<std::pair<Clock::time_point, Clock::duration>> previous_;
  std::optional<Clock::time_point> streak_since_;
  std::uint32_t streak_ = 0;
};

// The tick's WARN line for a report: "generation behind: ..." with the fields waiting,
// in_flight, ms_per_chunk, workers, busy_percent and behind_seconds, in that order.
void warn_generation_behind(std::size_t waiting, std::size_t in_flight, double ms_per_chunk, std::size_t workers,
                            const LagReport& report);

}  // namespace vossik_server::worldgen
