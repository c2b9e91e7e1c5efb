// One connected player's input frames, held until the tick they name.
//
// A frame is stamped with the server tick at which it is to be simulated; frames arrive early,
// late, out of order or twice. The queue accepts frames for the next 64 ticks after the last
// take, hands each tick exactly one intent (the latest frame due by then), and keeps repeating
// the last intent for ten ticks when frames stop, then lets go of it. It has no lock of its
// own: its owner guards it.
#pragma once

#include <cstdint>
#include <map>

#include "core/phys.hpp"

namespace vossik_core::phys::input {

class InputQueue {
 public:
  // How far ahead of the last take a frame may be numbered.
  static constexpr std::uint64_t WINDOW = 64;
  // Ticks after the last consumed frame during which its intent still repeats.
  static constexpr std::uint64_t HOLD = 10;

  // An empty queue for a player who joins at tick `now`.
  explicit InputQueue(std::uint64_t now = 0) : last_taken_(now), last_frame_(now) {}

  // Queues a frame numbered `seq`; false when it is outside the window or the number is
  // already queued (the first frame stays).
  bool offer(std::uint64_t seq, const Intent& intent);
  // The intent to simulate in `tick`: consumes every frame due by then, the highest number
  // winning.
  Intent take(std::uint64_t tick);

  [[nodiscard]] std::uint64_t last_taken() const { return last_taken_; }
  [[nodiscard]] std::uint64_t last_frame() const { return last_frame_; }
  [[nodiscard]] std::size_t queued() const { return frames_.size(); }

 private:
  std::map<std::uint64_t, Intent> frames_;
  std::uint64_t last_taken_;
  std::uint64_t last_frame_;
  Intent held_;
};

}  // namespace vossik_core::phys::input
