#include "server/sim/clock.hpp"

#include <cerrno>
#include <ctime>

namespace vossik_server::sim {
namespace {

class Steady final : public Clock {
 public:
  Instant now() override { return std::chrono::steady_clock::now(); }

  // Sleeps to an absolute deadline on CLOCK_MONOTONIC (the steady clock's source), so a
  // signal that wakes the thread early only makes it sleep again for what is left.
  void sleep(Duration d) override {
    if (d <= Duration{0}) return;
    timespec deadline{};
    if (clock_gettime(CLOCK_MONOTONIC, &deadline) != 0) return;
    const auto total = static_cast<long long>(deadline.tv_nsec) + d.count() % 1'000'000'000;
    deadline.tv_sec += static_cast<time_t>(d.count() / 1'000'000'000 + total / 1'000'000'000);
    deadline.tv_nsec = static_cast<long>(total % 1'000'000'000);
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &deadline, nullptr) == EINTR) {
    }
  }
};

}  // namespace

Clock& monotonic() {
  static Steady clock;
  return clock;
}

}  // namespace vossik_server::sim
