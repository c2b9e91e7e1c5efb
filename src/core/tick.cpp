/*
 * Turns elapsed time into whole fixed-length ticks and picks random-tick cells per chunk. advance
 * carries leftover time in `pending` between calls and runs at most MAX_CATCH_UP ticks per call,
 * counting the rest as skipped; cells derives its stream from seed plus tick and the chunk.
 */
#include "core/tick.hpp"

#include <algorithm>
#include <limits>

#include "core/detgen/rng.hpp"

namespace vossik_core::tick {

Advance Accumulator::advance(std::chrono::nanoseconds elapsed) {
  using std::chrono::nanoseconds;
  constexpr auto max_ns = std::numeric_limits<nanoseconds::rep>::max();
  const nanoseconds::rep add = std::max<nanoseconds::rep>(elapsed.count(), 0);
  // Negative time adds nothing, and the sum saturates instead of overflowing.
  pending = nanoseconds(pending.count() > max_ns - add ? max_ns : pending.count() + add);

  const auto whole_steps = static_cast<std::uint64_t>(pending / STEP);
  const auto due =
      static_cast<std::uint32_t>(std::min<std::uint64_t>(whole_steps, std::numeric_limits<std::uint32_t>::max()));
  if (due == 0) return Advance{0, 0, STEP - pending};

  const std::uint32_t run = std::min(due, MAX_CATCH_UP);
  const std::uint32_t dropped = due - run;
  // With pending at 2.5 steps and MAX_CATCH_UP at least 2, two ticks run and half a step stays
  // pending.
  if (due > MAX_CATCH_UP) {
    // The remainder goes with the dropped ticks.
    pending = nanoseconds(0);
  } else {
    pending -= STEP * run;
  }
  ticks += run;
  skipped += dropped;
  return Advance{run, dropped, nanoseconds(0)};
}

namespace random {

std::array<coords::BlockPos, PER_CHUNK> cells(std::uint64_t seed, std::uint64_t tick, const coords::ChunkPos& chunk) {
  detgen::rng::StreamRng rng(seed + tick, chunk, STREAM_NAME);
  const coords::BlockPos origin = chunk.origin();
  std::array<coords::BlockPos, PER_CHUNK> out{};
  for (auto& block : out) {
    const std::uint64_t o = rng.next_u64();
    // The top twelve bits give three offsets of 0..15 from the chunk's origin; two draws can land
    // on the same cell.
    block = origin.offset(static_cast<std::int32_t>((o >> 52) & 15), static_cast<std::int32_t>((o >> 56) & 15),
                          static_cast<std::int32_t>(o >> 60));
  }
  return out;
}

}  // namespace random

}  // namespace vossik_core::tick
