// World timekeeping: the fixed-step tick clock and the blocks picked for random ticks.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/coords.hpp"

namespace vossik_core::tick {

// One tick: 50 ms, 20 ticks a second.
inline constexpr std::chrono::nanoseconds STEP{50'000'000};
// The most ticks one wake-up runs; further due ticks are dropped, not chased.
inline constexpr std::uint32_t MAX_CATCH_UP = 5;

// The answer of one `Accumulator::advance`.
struct Advance {
  std::uint32_t run = 0;             // ticks to run now, 0 to MAX_CATCH_UP
  std::uint32_t dropped = 0;         // ticks that were due and will not run
  std::chrono::nanoseconds wait{0};  // with run 0: the time until the next tick is due

  friend bool operator==(const Advance&, const Advance&) = default;
};

// Turns elapsed wall time into whole ticks. Durations never go below zero and saturate at
// the largest nanosecond count (about 292 years).
struct Accumulator {
  std::uint64_t ticks = 0;              // ticks handed out so far
  std::uint64_t skipped = 0;            // ticks dropped so far
  std::chrono::nanoseconds pending{0};  // time not yet turned into ticks

  // Adds `elapsed` (a negative duration counts as zero) and answers how many ticks to run.
  Advance advance(std::chrono::nanoseconds elapsed);
};

namespace random {

// Blocks of one chunk that get a random tick each tick.
inline constexpr std::size_t PER_CHUNK = 3;
inline constexpr std::string_view STREAM_NAME = "engine:random_tick";

// The blocks of `chunk` that get a random tick at `tick` under the world `seed`: three
// draws of the stream seeded with seed + tick, local x, y and z from bits 52-55, 56-59 and
// 60-63 of each. The blocks may repeat.
[[nodiscard]] std::array<coords::BlockPos, PER_CHUNK> cells(std::uint64_t seed, std::uint64_t tick,
                                                            const coords::ChunkPos& chunk);

}  // namespace random

}  // namespace vossik_core::tick
