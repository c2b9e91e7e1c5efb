/*
 * Checks the two behaviours of `CallLog` that the tick depends on: calls past `CAPACITY` are
 * summed into one trailing "unlisted" record, and `take` resets the log completely. It also checks
 * that `timed` returns its call's result unchanged while recording failed calls just like
 * successful ones.
 */
#include "server/world/sqlclock.hpp"

#include <gtest/gtest.h>

#include <expected>

namespace vossik_server::world::sqlclock {
namespace {

using std::chrono::nanoseconds;

TEST(CallLog, CallsPastTheCapacitySumIntoOneUnlistedRecord) {
  CallLog log;
  const auto t0 = Clock::now();
  // Exactly `CAPACITY` calls fill the list, so every later call goes to the overflow.
  for (std::size_t i = 0; i < CallLog::CAPACITY; ++i) log.record(label::LOAD_CHUNK, t0, nanoseconds{1});
  const auto late = t0 + nanoseconds{500};
  log.record(label::SAVE_PLAYER, late, nanoseconds{7});
  log.record(label::LOAD_FLUID, late + nanoseconds{9}, nanoseconds{11});
  // The negative duration is clamped to zero, so the unlisted sum is 7 + 11 = 18.
  log.record(label::LOAD_FLUID, late, nanoseconds{-3});  // a clock that went backwards adds nothing

  auto taken = log.take();
  ASSERT_EQ(taken.size(), CallLog::CAPACITY + 1);
  EXPECT_EQ(taken[CallLog::CAPACITY - 1].label, "load chunk");
  const Call& unlisted = taken.back();
  EXPECT_EQ(unlisted.label, "unlisted");
  // The overflow keeps the start of the first overflowing call (`late`), not the later `late + 9`.
  EXPECT_EQ(unlisted.start, late);  // the first call past the capacity
  EXPECT_EQ(unlisted.took, nanoseconds{18});

  // Taking empties both parts: the next tick starts afresh.
  EXPECT_TRUE(log.take().empty());
  log.record(label::SAVE_PLAN, t0, nanoseconds{2});
  taken = log.take();
  ASSERT_EQ(taken.size(), 1u);
  EXPECT_EQ(taken[0].label, "save plan");
}

TEST(CallLog, TimedRecordsFailuresLikeSuccesses) {
  CallLog log;
  // `timed` returns the lambda's `std::expected` as is, so both the value and the error reach the
  // caller.
  auto ok = log.timed(label::LOAD_PLAN, []() -> std::expected<int, int> { return 4; });
  EXPECT_EQ(ok, 4);
  auto failed = log.timed(label::SAVE_PLAN, []() -> std::expected<int, int> { return std::unexpected(9); });
  EXPECT_EQ(failed.error(), 9);
  auto taken = log.take();
  ASSERT_EQ(taken.size(), 2u);
  EXPECT_EQ(taken[0].label, "load plan");
  EXPECT_EQ(taken[1].label, "save plan");
  // Only a lower bound is checked, since `since` never reports a negative duration.
  EXPECT_GE(taken[0].took.count(), 0);
}

}  // namespace
}  // namespace vossik_server::world::sqlclock
