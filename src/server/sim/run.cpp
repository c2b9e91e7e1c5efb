/*
 * Paces the simulation thread. It first checks the FPU mode, then on each wake-up reads the clock
 * and feeds the time since the last reading to the tick accumulator. It then either runs the due
 * ticks back to back or sleeps for what the next tick still owes, capped at LONGEST_SLEEP. The
 * stop flag is read only at the top of each pass, so a batch that has started runs to its end.
 * Tick and dropped counts and each tick's duration go into the control block.
 */
#include "server/sim/run.hpp"

#include <algorithm>

#include "core/detgen/ieee.hpp"
#include "core/log.hpp"
#include "core/tick.hpp"

namespace vossik_server::sim {
namespace {

namespace log = vossik_core::log;

constexpr std::string_view TARGET = "vossik_server::sim";

}  // namespace

bool run(Control& control, const std::function<void(std::uint64_t)>& tick, Clock& clock) {
  if (auto mode = vossik_core::detgen::check_ieee_mode(); !mode) {
    log::error(TARGET, mode.error().message());
    return false;
  }

  vossik_core::tick::Accumulator accumulator;
  std::uint64_t number = 0;
  // Taken before the loop so that the first wake-up measures the time since `run` was entered.
  Instant last = clock.now();
  while (true) {
    if (control.stop.load(std::memory_order_acquire)) {
      log::info(TARGET, "simulation stopped", {{"ticks", number}, {"dropped", accumulator.skipped}});
      return true;
    }
    const Instant now = clock.now();
    const auto due = accumulator.advance(elapsed(last, now));
    // The next reading comes after this batch's ticks, so the time those ticks took is owed at the
    // next wake-up.
    last = now;

    if (due.dropped > 0) {
      log::warn(TARGET, "simulation fell behind; dropped ticks rather than chasing them",
                {{"dropped", due.dropped}, {"total_dropped", accumulator.skipped}, {"tick", accumulator.ticks}});
      // Published before the batch runs, so every tick of this batch already sees the new total.
      control.dropped.store(accumulator.skipped, std::memory_order_relaxed);
    }

    if (due.run > 0) {
      for (std::uint32_t i = 0; i < due.run; ++i) {
        const Instant t0 = clock.now();
        tick(number);
        const Duration took = elapsed(t0, clock.now());
        number += 1;
        // Duration counts nanoseconds (LONGEST_SLEEP is 50 ms), so dividing by 1000 gives
        // microseconds.
        control.note_tick_time(static_cast<std::uint64_t>(took.count()) / 1000);
      }
      // Stored once per batch, so ticks inside a batch still see the previous batch's count.
      control.tick.store(number, std::memory_order_relaxed);
      // Skips the sleep: the clock is read again at once, and it then owes what the batch took.
      continue;
    }

    // A due wait of zero sleeps not at all; the cap means a stop is seen within 50 ms.
    const Duration wait = std::min(Duration{due.wait}, LONGEST_SLEEP);
    if (wait > Duration{0}) clock.sleep(wait);
  }
}

}  // namespace vossik_server::sim
