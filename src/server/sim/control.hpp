// Where the simulation thread and the rest of the server meet outside the input queues: other
// threads ask it to stop or to save and read how far it has got; the simulation thread
// publishes its tick count, its dropped ticks and its slowest tick, and keeps the cumulative
// phase ledger here. Every counter and flag is its own atomic; nothing relies on an order
// between two of them. Only the ledger sits behind the block's mutex, which the simulation
// thread takes for one addition or one copy and never with another lock. Held by
// std::shared_ptr by the server handle, the shared session state and the simulation thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

#include "server/sim/ledger.hpp"

namespace vossik_server::sim {

struct Control {
  std::atomic<std::uint64_t> tick{0};              // ticks run
  std::atomic<std::uint64_t> dropped{0};           // ticks dropped in total
  std::atomic<std::uint64_t> slowest_us{0};        // the slowest tick, in whole microseconds; never falls
  std::atomic<bool> stop{false};                   // set once, never cleared
  std::atomic<bool> save_now{false};               // the tick swaps it with false when it checks
  std::atomic<std::uint64_t> chunks_lit{0};        // chunks chunk serving lit as they arrived
  std::atomic<std::uint64_t> chunks_generated{0};  // generated chunks chunk serving adopted

  // Raises slowest_us to `us` when that is larger.
  void note_tick_time(std::uint64_t us) {
    std::uint64_t current = slowest_us.load(std::memory_order_relaxed);
    while (us > current && !slowest_us.compare_exchange_weak(current, us, std::memory_order_relaxed)) {
    }
  }

  // Adds one tick's record into the cumulative ledger.
  void note_phases(const Phases& phases) {
    const std::lock_guard lock(mutex_);
    ledger.add(phases);
  }

  // A copy of the cumulative ledger.
  [[nodiscard]] PhaseLedger phase_ledger() const {
    const std::lock_guard lock(mutex_);
    return ledger;
  }

 private:
  mutable std::mutex mutex_;
  PhaseLedger ledger;  // every tick added so far
};

}  // namespace vossik_server::sim
