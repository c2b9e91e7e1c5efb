// A player on a slow link keeps its own updates whatever a mod queues for it. Through the
// real server, with one player reading 1 MB a second beside a normal one, under each of three
// loads a mod makes (8,192 mobs at the spawn, a view at its bound changing every tick, ~1 MB
// dialogs every tick): the slow player's PlayerState keeps coming, chat reaches it, its
// window fills and the load's own messages still reach it; the normal player is untouched;
// SIGTERM ends the server cleanly and promptly.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <iostream>
#include <set>
#include <string>

#include "core/test_paths.hpp"
#include "core/test_support/temp_dir.hpp"
#include "support/server_run.hpp"
#include "support/slow_link.hpp"

namespace {

using namespace std::chrono_literals;
namespace slow_link = vossik_test::slow_link;

// The run, long enough for a load to reach its steady state.
constexpr auto RUN = 12s;

// A release build is held to the figures a player on such a link expects. The sanitizer build
// runs the server and both clients several times slower, on CI beside other test processes on
// few cores: there the server itself (not the link) cannot write every client 20 states a
// second under these loads, the clients' threads are not always woken in time, and the leak
// check at the server's exit walks its whole heap. Its bounds only catch a slow player held
// behind its load for many seconds; what tells the two apart there is the share of the normal
// player's states the slow one gets, checked in every build.
struct Bounds {
  double state_share;        // of the normal player's PlayerStates over the same seconds, at least
  double longest_gap;        // seconds between two PlayerStates, at most
  double states_per_second;  // at least, over the run
  double slowest_chat;       // seconds from a chat line's sending to its arrival, at most
  double close;              // seconds from SIGTERM to "world flushed and closed", at most
  double exit;               // seconds from SIGTERM to the exit, at most
};
// Held behind its load, the slow player got a fiftieth (dialogs) to a half (mobs) of the normal
// player's states. Each 1 MB dialog holds the one ordered stream for as long as the client takes
// to read it: a sanitizer build's client on a busy machine reads at a third of its 1 MB/s, and
// its share under dialogs then falls to about two thirds, so that build asks half there.
#if defined(__SANITIZE_ADDRESS__)
constexpr Bounds BOUNDS{0.7, 8.0, 1.0, 10.0, 10.0, 60.0};
constexpr double DIALOGS_STATE_SHARE = 0.5;
#else
constexpr Bounds BOUNDS{0.7, 2.0, 18.0, 2.0, 2.0, 2.0};
constexpr double DIALOGS_STATE_SHARE = 0.7;
#endif

// The chunks of a set, as text.
std::string text_of(const std::set<vossik_core::coords::ChunkPos>& chunks) {
  std::string text;
  for (const auto& p : chunks) text += fmt::format("{}{}", text.empty() ? "" : ", ", p);
  return text;
}

// Its client reads at a set rate only with a core to read on: beside a dozen other test
// processes a sanitizer client read at 0.4 MB a second and its window fell short, so these
// cases run alone (tests/CMakeLists.txt).
class SlowLink : public ::testing::TestWithParam<slow_link::Load> {};

TEST_P(SlowLink, KeepsTheSlowPlayersOwnUpdatesFlowingBesideANormalOne) {
  const vossik_core::test_support::TempDir dir;
  const auto f = slow_link::run(vossik_test::server_bin(), dir.path(), GetParam(), RUN);
  const std::string log = vossik_test::joined(f.lines);
  // The figures, for whoever reads the run.
  std::cout << vossik_test::slow_link::summary(GetParam().name, "slow", f.slow)
            << vossik_test::slow_link::summary(GetParam().name, "normal", f.normal) << GetParam().name
            << ": SIGTERM to exit " << f.stop_seconds << " s; " << f.waits << " writes waited; the windows came "
            << f.windows_seconds << " s after the second join\n";
  ASSERT_TRUE(f.slow.joined && f.normal.joined) << log;
  EXPECT_FALSE(f.slow.ended) << "the slow player is not dropped";
  EXPECT_FALSE(f.normal.ended);

  // Whatever the build, over the same seconds the slow player gets its share of the states the
  // normal player gets from the same server, and the load's own messages still reach both.
  const double share = GetParam().name == "dialogs" ? DIALOGS_STATE_SHARE : BOUNDS.state_share;
  EXPECT_GE(f.slow_beside.states_per_second, share * f.normal.states_per_second);
  EXPECT_GT(f.slow.chats_heard, 0U) << "chat reaches the slow player";
  EXPECT_GT(f.slow.bulk, 0U) << "the load's own messages reach the slow player too";
  EXPECT_GT(f.normal.bulk, 0U);
  // Both stand where the join put them, in the spawn's chunk, so that their windows are the
  // same; the slow player's fills as far as the normal player's (give or take the few chunks
  // whose order of arrival decides whether they are sealed), at its own pace.
  const std::string spawn = text_of({{0, 0, 0}});
  EXPECT_EQ(text_of(f.slow_stood), spawn) << "the chunks the slow player stood in";
  EXPECT_EQ(text_of(f.normal_stood), spawn) << "the chunks the normal player stood in";
  EXPECT_TRUE(f.slow_filled) << "slow " << f.slow.full_chunks << ", normal " << f.normal.full_chunks;

  // The slow player's gap and rate over the run, which starts once both windows have come; its
  // join and the window's filling before that, when the window's chunks (which never wait) and
  // the first 1 MB dialog come at once, are in the benchmark's figures, which count from its join.
  EXPECT_LE(f.slow_beside.longest_state_gap, BOUNDS.longest_gap)
      << "the slow player's PlayerState is never held back for long";
  EXPECT_GE(f.slow_beside.states_per_second, BOUNDS.states_per_second);
  EXPECT_LE(f.slow.slowest_chat, BOUNDS.slowest_chat);
  EXPECT_LE(f.normal.longest_state_gap, BOUNDS.longest_gap) << "the normal player is untouched";
  EXPECT_GE(f.normal.states_per_second, BOUNDS.states_per_second);
  EXPECT_LE(f.normal.slowest_chat, BOUNDS.slowest_chat);

  EXPECT_EQ(f.exit_code, 0) << log;
  EXPECT_LE(f.close_seconds, BOUNDS.close) << "SIGTERM ends the server promptly";
  EXPECT_LE(f.stop_seconds, BOUNDS.exit);
  EXPECT_EQ(f.errors, 0U) << log;
}

INSTANTIATE_TEST_SUITE_P(Loads, SlowLink, ::testing::ValuesIn(slow_link::loads()),
                         [](const auto& load) { return std::string(load.param.name); });

}  // namespace
