/*
 * Checks that Control's slowest tick time only ever rises, both when raised from a single thread
 * and under concurrent raises.
 */
#include "server/sim/control.hpp"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace vossik_server::sim {
namespace {

TEST(Control, SlowestTickOnlyRises) {
  Control c;
  EXPECT_EQ(c.slowest_us.load(), 0u);
  for (std::uint64_t us : {12'000u, 80'000u, 30'000u}) c.note_tick_time(us);
  EXPECT_EQ(c.slowest_us.load(), 80'000u);
}

TEST(Control, RacingRaisesKeepTheLargest) {
  Control c;
  std::vector<std::thread> threads;
  for (std::uint64_t t = 0; t < 4; ++t) {
    threads.emplace_back([&c, t] {
      for (std::uint64_t i = 0; i < 20'000; ++i) c.note_tick_time(i * 4 + t);
    });
  }
  for (auto& th : threads) th.join();
  // The largest value offered is 19,999 × 4 + 3 = 79,999, from thread 3; losing any raise would
  // leave a smaller value.
  EXPECT_EQ(c.slowest_us.load(), 19'999u * 4 + 3);
}

}  // namespace
}  // namespace vossik_server::sim
