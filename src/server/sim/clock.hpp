// The simulation thread's view of time: one monotonic clock that the phase record and the
// fixed-step loop read and sleep on. The server uses the steady clock; tests hand in a clock
// they move by hand, so nothing in the simulation depends on how fast the machine is.
#pragma once

#include <chrono>

namespace vossik_server::sim {

using Instant = std::chrono::steady_clock::time_point;
using Duration = std::chrono::nanoseconds;

class Clock {
 public:
  virtual ~Clock() = default;
  [[nodiscard]] virtual Instant now() = 0;
  // Blocks for `d`; a sleep interrupted by a signal goes on for the time that remained.
  virtual void sleep(Duration d) = 0;
};

// The process's steady clock.
[[nodiscard]] Clock& monotonic();

// The time from `from` to `to`, zero when the clock reads earlier than `from`.
[[nodiscard]] inline Duration elapsed(Instant from, Instant to) {
  return to > from ? std::chrono::duration_cast<Duration>(to - from) : Duration{0};
}

// `d` in milliseconds; whole seconds and the nanoseconds past them are converted apart, so
// that long durations keep their fraction.
[[nodiscard]] inline double in_milliseconds(Duration d) {
  const auto seconds = d.count() / 1'000'000'000;
  const auto nanos = d.count() % 1'000'000'000;
  return (static_cast<double>(seconds) + static_cast<double>(nanos) / 1'000'000'000.0) * 1000.0;
}

}  // namespace vossik_server::sim
