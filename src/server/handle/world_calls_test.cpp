// Every `game` function that reaches the world, a player or the presentation slots, looped in
// one call until the budget stops it, over the server's own access objects: each loop ends on
// the instruction budget, and takes at most a few times what a call spending the same budget
// on plain instructions takes (its entities' first step and save included). A radius query
// that finds nothing among thousands of far entities is one of them.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <string_view>

#include "server/handle/world_calls_test_support.hpp"

namespace vossik_server::handle {
namespace {

// The charges are calibrated in a release build (bench/script_bench prints each function's
// ratio there, all under 4). Under the sanitizers only our native code is instrumented, not
// the system's Lua interpreter the plain call runs in, so native work runs several times
// slower against it: the bound there only catches work left uncharged, which runs tens of
// times past the plain call.
#if defined(__SANITIZE_ADDRESS__)
constexpr double FACTOR = 30.0;
// The sanitizer's allocator is several times slower again than the system's: a loop that
// makes and frees a copy of a 256-byte label for each of 2,048 slots runs 20 to 30 times the
// plain call there (about 1.2 in a release build), so it gets twice the bound.
constexpr double ALLOCATING_FACTOR = 2 * FACTOR;
#else
constexpr double FACTOR = 4.0;
constexpr double ALLOCATING_FACTOR = FACTOR;
#endif

// A tenth of the server's budget keeps the run short; the charges scale with it.
constexpr std::uint32_t BUDGET = 2'000'000;

TEST(WorldCalls, AFullBudgetLoopOfEachFunctionEndsOnTheBudgetWithinItsLimit) {
  world_calls::World world;
  ASSERT_FALSE(world.failure) << *world.failure;
  double plain = 1e300;
  for (int round = 0; round < 3; ++round) {
    const world_calls::Ended ended = world.call("plain", BUDGET);
    ASSERT_TRUE(ended.budget) << ended.text;
    plain = std::min(plain, ended.seconds);
  }
  for (const char* function : world_calls::FUNCTIONS) {
    const world_calls::Ended ended = world.call(function, BUDGET);
    std::printf("%s: %.1f ms CPU, %.2f of the plain call (%.1f ms)\n", function, ended.seconds * 1e3,
                ended.seconds / plain, plain * 1e3);
    EXPECT_TRUE(ended.budget) << function << " ended by: " << ended.text;
    const double factor = std::string_view(function) == "give_and_take" ? ALLOCATING_FACTOR : FACTOR;
    EXPECT_LE(ended.seconds, factor * plain) << function;
  }
}

}  // namespace
}  // namespace vossik_server::handle
