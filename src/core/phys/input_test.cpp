// The input queue: its window, duplicates, consumption by tick and the hold after frames stop.
#include "core/phys/input.hpp"

#include <gtest/gtest.h>

namespace vossik_core::phys::input {
namespace {

// Only the first component varies, so each test frame is told apart by the number it was built
// from.
Intent frame(float x) { return Intent{{x, 0}, Gait::Walk, false, false}; }

TEST(InputQueue, AcceptsOnlyTheSixtyFourTicksAfterTheLastTake) {
  InputQueue q(100);
  struct Case {
    std::uint64_t seq;
    bool accepted;
  } cases[] = {{100, false}, {101, true}, {164, true}, {165, false}, {99, false}, {UINT64_MAX, false}};
  for (const Case& c : cases) EXPECT_EQ(q.offer(c.seq, frame(1)), c.accepted) << c.seq;
}

TEST(InputQueue, TheFirstFrameOfANumberStays) {
  InputQueue q(0);
  EXPECT_TRUE(q.offer(1, frame(1)));
  EXPECT_FALSE(q.offer(1, frame(2)));
  EXPECT_EQ(q.take(1), frame(1));
}

TEST(InputQueue, TakeConsumesEveryDueFrameAndTheLatestWins) {
  InputQueue q(0);
  for (std::uint64_t s : {5, 6, 7}) q.offer(s, frame(static_cast<float>(s)));
  EXPECT_EQ(q.take(7), frame(7));
  EXPECT_EQ(q.queued(), 0u);

  InputQueue r(0);
  r.offer(5, frame(5));
  r.offer(9, frame(9));
  // Tick 7 consumes only frame 5 and leaves frame 9 queued; tick 8 has nothing due, so it repeats
  // frame 5.
  EXPECT_EQ(r.take(7), frame(5));
  EXPECT_EQ(r.queued(), 1u);
  EXPECT_EQ(r.take(8), frame(5));
  EXPECT_EQ(r.take(9), frame(9));
}

TEST(InputQueue, TheLastIntentRepeatsForTenTicksThenClears) {
  InputQueue q(40);
  q.offer(50, frame(3));
  EXPECT_EQ(q.take(50), frame(3));
  // Ticks 51 to 60 are at most HOLD past frame 50, so its intent repeats; at 61 the gap is 11 and
  // the intent clears.
  for (std::uint64_t t = 51; t <= 60; ++t) EXPECT_EQ(q.take(t), frame(3)) << t;
  EXPECT_EQ(q.take(61), Intent{});
  EXPECT_EQ(q.last_frame(), 50u);
  EXPECT_EQ(q.last_taken(), 61u);
}

TEST(InputQueue, ANewQueueHandsOutTheZeroIntent) {
  InputQueue q(7);
  EXPECT_EQ(q.take(7), Intent{});
  EXPECT_EQ(q.take(30), Intent{});
  // A take at an earlier tick than the last frame counts as no time passed.
  InputQueue r(10);
  r.offer(11, frame(1));
  r.take(11);
  // Tick 5 lies before frame 11, so the gap counts as zero and the intent is still held.
  EXPECT_EQ(r.take(5), frame(1));
}

}  // namespace
}  // namespace vossik_core::phys::input
