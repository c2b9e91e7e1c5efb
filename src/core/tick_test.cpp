/*
 * Tests the tick clock and the random-tick picker through their public calls. Single `advance`
 * calls on fresh accumulators pin the answer and the state left behind. Chained calls show pending
 * time carrying over and being cleared by a catch-up drop, and the largest duration shows
 * saturation. The `random::cells` tests check that picks stay inside the asked chunk, match fixed
 * answers and depend on seed and tick only through their sum.
 */
#include "core/tick.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <limits>
#include <vector>

#include "core/detgen/rng.hpp"

namespace vossik_core::tick {
namespace {

using namespace std::chrono_literals;
using std::chrono::nanoseconds;

TEST(Accumulator, SingleAdvanceCases) {
  struct Case {
    const char* what;
    nanoseconds elapsed;
    Advance answer;
    nanoseconds pending_after;
    std::uint64_t ticks, skipped;
  };
  // Worked rows: 320 ms is six steps and 20 ms, so five run, one drops and the 20 ms drops too,
  // leaving pending at 0. Ten seconds are 200 steps, so 195 drop. With nothing to run, `wait` is a
  // step less the pending time, 50 − 30 = 20 ms.
  const Case cases[] = {
      {"nothing", 0ms, {0, 0, 50ms}, 0ms, 0, 0},
      {"under a step", 30ms, {0, 0, 20ms}, 30ms, 0, 0},
      {"exactly one step", 50ms, {1, 0, 0ms}, 0ms, 1, 0},
      {"one step and a bit", 51ms, {1, 0, 0ms}, 1ms, 1, 0},
      {"exactly five", 250ms, {5, 0, 0ms}, 0ms, 5, 0},
      {"five and a remainder", 299ms, {5, 0, 0ms}, 49ms, 5, 0},
      {"six due: remainder dropped too", 320ms, {5, 1, 0ms}, 0ms, 5, 1},
      {"a pause of ten seconds", 10s, {5, 195, 0ms}, 0ms, 5, 195},
      {"negative counts as zero", -5s, {0, 0, 50ms}, 0ms, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Accumulator acc;
    EXPECT_EQ(acc.advance(c.elapsed), c.answer);
    EXPECT_EQ(acc.pending, c.pending_after);
    EXPECT_EQ(acc.ticks, c.ticks);
    EXPECT_EQ(acc.skipped, c.skipped);
  }
}

TEST(Accumulator, PendingCarriesAcrossCalls) {
  Accumulator acc;
  EXPECT_EQ(acc.advance(30ms), (Advance{0, 0, 20ms}));
  // 30 + 30 = 60 ms gives one tick and keeps 10 ms; adding 45 makes 55 ms, again one tick, with 5
  // ms kept.
  EXPECT_EQ(acc.advance(30ms), (Advance{1, 0, 0ms}));
  EXPECT_EQ(acc.pending, 10ms);
  EXPECT_EQ(acc.advance(45ms), (Advance{1, 0, 0ms}));
  EXPECT_EQ(acc.pending, 5ms);
  EXPECT_EQ(acc.ticks, 2u);
}

TEST(Accumulator, AfterAPauseTheNextCallStartsFromNothing) {
  Accumulator acc;
  acc.advance(10s);
  // The 10 s call cleared pending, so 10 ms more still leaves 40 ms to wait.
  EXPECT_EQ(acc.advance(10ms), (Advance{0, 0, 40ms}));
  EXPECT_EQ(acc.ticks, 5u);
  EXPECT_EQ(acc.skipped, 195u);
}

TEST(Accumulator, HugeElapsedSaturatesInsteadOfOverflowing) {
  Accumulator acc;
  acc.pending = 40ms;
  const auto huge = nanoseconds(std::numeric_limits<nanoseconds::rep>::max());
  // 40 ms plus the largest count saturates at that count, about 1.8e11 steps, which is over 2^32 −
  // 1, so the due count is clamped to 2^32 − 1 before five run.
  const Advance a = acc.advance(huge);
  EXPECT_EQ(a.run, 5u);
  // The due count does not fit in 32 bits: it is taken as the largest 32-bit value.
  EXPECT_EQ(a.dropped, std::numeric_limits<std::uint32_t>::max() - 5u);
  EXPECT_EQ(acc.pending, 0ms);
  // Repeating the call gives the same drop, so skipped holds twice that amount, which also shows
  // that pending was cleared.
  EXPECT_EQ(acc.advance(huge).run, 5u);
  EXPECT_EQ(acc.skipped, 2ull * (std::numeric_limits<std::uint32_t>::max() - 5u));
}

TEST(RandomCells, StayInsideTheChunk) {
  const coords::ChunkPos chunks[] = {{-1, 0, 2}, {0, 0, 0}, {7, -3, -9}};
  for (const auto& chunk : chunks) {
    for (std::uint64_t t = 0; t < 500; ++t) {
      for (const auto& b : random::cells(12345, t, chunk)) {
        ASSERT_EQ(b.chunk(), chunk);
      }
    }
  }
  // Chunk (-1, 0, 2): x in -16..-1, y in 0..15, z in 32..47.
  for (const auto& b : random::cells(99, 3, {-1, 0, 2})) {
    EXPECT_GE(b.x, -16);
    EXPECT_LE(b.x, -1);
    EXPECT_GE(b.y, 0);
    EXPECT_LE(b.y, 15);
    EXPECT_GE(b.z, 32);
    EXPECT_LE(b.z, 47);
  }
}

TEST(RandomCells, KnownAnswers) {
  // From src/core/detgen/known_answers.py.
  const auto a = random::cells(12345, 7, {-1, 0, 2});
  const std::array<coords::BlockPos, 3> expected_a = {coords::BlockPos{-10, 2, 41}, coords::BlockPos{-2, 14, 44},
                                                      coords::BlockPos{-7, 13, 37}};
  EXPECT_EQ(a, expected_a);
  // seed + tick wraps: 2^64 - 1 + 1 is seed 0.
  const auto b = random::cells(~0ULL, 1, {0, 0, 0});
  const std::array<coords::BlockPos, 3> expected_b = {coords::BlockPos{1, 9, 11}, coords::BlockPos{6, 6, 6},
                                                      coords::BlockPos{13, 14, 0}};
  EXPECT_EQ(b, expected_b);
}

TEST(RandomCells, DependOnlyOnSeedPlusTick) {
  // Both sums are 105, so the picks match; tick 6 makes the sum 106 and, for this seed, changes
  // the picks.
  EXPECT_EQ(random::cells(100, 5, {1, 2, 3}), random::cells(104, 1, {1, 2, 3}));
  EXPECT_NE(random::cells(100, 5, {1, 2, 3}), random::cells(100, 6, {1, 2, 3}));
}

}  // namespace
}  // namespace vossik_core::tick
