/*
 * Frames wait in a map ordered by tick number; offer admits new numbers just ahead of the last
 * take, and take drains every due frame and keeps the highest as the intent it repeats.
 */
#include "core/phys/input.hpp"

namespace vossik_core::phys::input {

bool InputQueue::offer(std::uint64_t seq, const Intent& intent) {
  if (seq <= last_taken_ || seq - last_taken_ > WINDOW) return false;
  return frames_.try_emplace(seq, intent).second;
}

Intent InputQueue::take(std::uint64_t tick) {
  bool consumed = false;
  while (!frames_.empty() && frames_.begin()->first <= tick) {
    held_ = frames_.begin()->second;
    frames_.erase(frames_.begin());
    consumed = true;
  }
  last_taken_ = tick;
  if (consumed) {
    last_frame_ = tick;
  } else if ((tick > last_frame_ ? tick - last_frame_ : 0) > HOLD) {
    held_ = Intent{};
  }
  return held_;
}

}  // namespace vossik_core::phys::input
