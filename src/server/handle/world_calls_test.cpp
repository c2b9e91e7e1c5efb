// Every `game` function that reaches the world, a player or the presentation slots, looped in
// one call until the budget stops it, over the server's own access objects: each loop ends on
// the instruction budget, and the VM runs the next call as before, world calls included. A
// radius query that finds nothing among thousands of far entities is one of them. What each
// loop costs against a call of plain instructions is bench/script_bench's to show.
#include <gtest/gtest.h>

#include "server/handle/world_calls_test_support.hpp"

namespace vossik_server::handle {
namespace {

// A tenth of the server's budget keeps the run short; the charges scale with it.
constexpr std::uint32_t BUDGET = 2'000'000;

TEST(WorldCalls, AFullBudgetLoopOfEachFunctionEndsOnTheBudgetAndLeavesTheVmUsable) {
  world_calls::World world;
  ASSERT_FALSE(world.failure) << *world.failure;
  // The control: a loop of plain instructions ends the same way.
  const world_calls::Ended plain = world.call("plain", BUDGET);
  EXPECT_TRUE(plain.budget) << "plain ended by: " << plain.text;
  for (const char* function : world_calls::FUNCTIONS) {
    const world_calls::Ended ended = world.call(function, BUDGET);
    EXPECT_TRUE(ended.budget) << function << " ended by: " << ended.text;
    const world_calls::Ended after = world.call("usable", BUDGET);
    EXPECT_EQ(after.text, "returned") << "after " << function;
  }
}

}  // namespace
}  // namespace vossik_server::handle
