#include "server/world/encode_pool.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <vector>

namespace vossik_server::world {
namespace {

// Many short rounds back to back: a helper waking late must never run a finished round's job.
TEST(EncodePool, EveryIndexOnceInEveryRound) {
  for (unsigned helpers : {0u, 1u, 3u}) {
    SCOPED_TRACE(helpers);
    EncodePool pool(helpers);
    for (std::size_t round = 0; round < 300; ++round) {
      const std::size_t n = round % 40;
      std::vector<std::atomic<int>> hits(n);
      pool.run(n, [&](std::size_t i) { hits[i].fetch_add(1); });
      for (std::size_t i = 0; i < n; ++i) ASSERT_EQ(hits[i].load(), 1) << "round " << round << " index " << i;
    }
  }
}

}  // namespace
}  // namespace vossik_server::world
