#include "server/transport/endpoint/pacing.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace vossik_server::transport::endpoint {
namespace {

// The ceiling on what the client has not taken is half its window and the headroom; a turn's
// share is what the ceiling leaves free, and a message larger than that share may leave while
// no more than half the window counts as not taken.
TEST(Pacing, ATurnsShareIsWhatTheCeilingLeavesFree) {
  constexpr std::uint64_t window = 1024 * 1024;
  constexpr std::uint64_t ceiling = window / 2 + BULK_HEADROOM;
  struct Case {
    const char* name;
    std::uint64_t written, taken, window;
    std::size_t bytes;
    bool may_exceed;
  };
  const std::vector<Case> cases = {
      {"a window not known yet: no limit", 5'000'000, 0, 0, SIZE_MAX, true},
      {"a client that took everything: the whole ceiling", 3'000'000, 3'000'000, window, ceiling, true},
      {"half the window not taken: the headroom, and a large message may pass", window / 2, 0, window, BULK_HEADROOM,
       true},
      {"a byte more: it waits", window / 2 + 1, 0, window, BULK_HEADROOM - 1, false},
      {"at the ceiling: nothing", ceiling, 0, window, 0, false},
      {"past it: nothing", 4 * window, window, window, 0, false},
      {"taken past written (a stale count): the whole ceiling", 10, 20, window, ceiling, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Share share = bulk_share(c.written, c.taken, c.window);
    EXPECT_EQ(share.bytes, c.bytes);
    EXPECT_EQ(share.may_exceed, c.may_exceed);
  }
}

}  // namespace
}  // namespace vossik_server::transport::endpoint
