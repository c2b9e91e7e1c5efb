/*
 * Implements the timing and capping of `CallLog`. `since` clamps a backward clock to zero,
 * `record` keeps each call until `CAPACITY` and then folds later calls into one overflow record,
 * and `take` hands over both and resets them.
 */
#include "server/world/sqlclock.hpp"

#include <utility>

namespace vossik_server::world::sqlclock {

std::chrono::nanoseconds CallLog::since(Clock::time_point start) {
  const auto now = Clock::now();
  return now > start ? std::chrono::duration_cast<std::chrono::nanoseconds>(now - start) : std::chrono::nanoseconds{0};
}

void CallLog::record(std::string_view label, Clock::time_point start, std::chrono::nanoseconds took) {
  if (took.count() < 0) took = std::chrono::nanoseconds{0};
  if (records_.size() < CAPACITY) {
    // After `take`, the vector is swapped for a new empty one with no storage, so the first record
    // of each tick reserves again.
    if (records_.capacity() == 0) records_.reserve(256);
    records_.push_back(Call{label, start, took});
    return;
  }
  // The overflow record takes its start from the first call past the capacity; later calls add
  // only their durations.
  if (!overflow_) overflow_ = Call{label::UNLISTED, start, std::chrono::nanoseconds{0}};
  overflow_->took += took;
}

std::vector<Call> CallLog::take() {
  std::vector<Call> taken = std::exchange(records_, {});
  if (overflow_) {
    taken.push_back(*overflow_);
    overflow_.reset();
  }
  return taken;
}

}  // namespace vossik_server::world::sqlclock
