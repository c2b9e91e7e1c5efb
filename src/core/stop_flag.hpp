// A stop asked for from another thread, for long work that looks at it between its steps (a
// script host looks at it at every firing of its count hook and every charge, so a call of a
// mod running when the stop comes ends as if out of time). Copies share one state, which goes
// from open either to asked or to closed and then stays: the work closes it once it is past its
// last look, so a stop asked later changes nothing for it, and whoever asks learns which came
// first. Every operation is one atomic step, safe from any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

namespace vossik_core {

class StopFlag {
 public:
  enum class State : std::uint8_t { open, asked, closed };
  static_assert(std::atomic<State>::is_always_lock_free);

  StopFlag() : state_(std::make_shared<std::atomic<State>>(State::open)) {}

  // Asks for the stop; answers the state found: open when this ask is the one that counts.
  State ask() const noexcept {
    State seen = State::open;
    state_->compare_exchange_strong(seen, State::asked, std::memory_order_acq_rel);
    return seen;
  }
  [[nodiscard]] bool asked() const noexcept { return state_->load(std::memory_order_acquire) == State::asked; }
  // Closes it; false when the stop was asked first.
  bool close() const noexcept {
    State seen = State::open;
    return state_->compare_exchange_strong(seen, State::closed, std::memory_order_acq_rel) ||
           seen == State::closed;
  }
  // The shared state, for readers that keep a plain pointer to it while a copy of the flag
  // keeps it alive.
  [[nodiscard]] const std::atomic<State>* state() const noexcept { return state_.get(); }

 private:
  std::shared_ptr<std::atomic<State>> state_;
};

}  // namespace vossik_core
