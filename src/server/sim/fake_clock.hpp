// Tests: a clock moved by hand. Sleeping moves it forward by the time asked and keeps the
// request; `jumps` are applied one per reading, after the reading, to model time that passes
// between two looks at the clock.
#pragma once

#include <deque>
#include <functional>
#include <vector>

#include "server/sim/clock.hpp"

namespace vossik_server::sim::testing {

class FakeClock final : public Clock {
 public:
  Instant t{std::chrono::seconds{1000}};
  std::deque<Duration> jumps;
  std::vector<Duration> sleeps;
  std::function<void()> on_sleep;  // runs after each sleep

  Instant now() override {
    const Instant read = t;
    if (!jumps.empty()) {
      t += jumps.front();
      jumps.pop_front();
    }
    return read;
  }
  void sleep(Duration d) override {
    sleeps.push_back(d);
    t += d;
    if (on_sleep) on_sleep();
  }
  void advance(Duration d) { t += d; }
};

}  // namespace vossik_server::sim::testing
