// The fixed-step loop that paces the simulation thread: it turns the wall time that passed
// into 50 ms ticks, runs the due ones back to back (at most 5 per wake-up, dropping and
// reporting the surplus rather than chasing it), publishes the tick statistics into the
// control block, and sleeps until the next tick is due, at most 50 ms at a time so that a
// stop is seen promptly. It is the only place where ticks start.
#pragma once

#include <cstdint>
#include <functional>

#include "server/sim/clock.hpp"
#include "server/sim/control.hpp"

namespace vossik_server::sim {

// The longest single sleep of the loop.
inline constexpr Duration LONGEST_SLEEP{50'000'000};

// Runs ticks through `tick` (given the tick number, from 0) until the control block's stop
// flag is seen. First checks that this thread keeps subnormal floats; when it does not, logs
// why at ERROR and answers false before any tick, and the caller must save nothing. Answers
// true after a stop.
[[nodiscard]] bool run(Control& control, const std::function<void(std::uint64_t)>& tick, Clock& clock = monotonic());

}  // namespace vossik_server::sim
