// Many players on the `server` executable at once: a player that stops reading holds back
// only its own connection and costs the server no more than its send bound, and a stop with a
// crowd connected (one of them no longer reading) is prompt and clean.
//
// The bounds here are generous, for a loaded machine and the sanitizer build: they catch a
// connection that locks the endpoint up, a queue that grows past its bound, or a stop that
// hangs; the crowd benchmark measures the real figures.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/test_support/temp_dir.hpp"
#include "server/config.hpp"
#include "support/crowd.hpp"
#include "support/server_process.hpp"
#include "core/test_paths.hpp"

namespace {

using namespace std::chrono_literals;
namespace crowd = vossik_test::crowd;
using crowd::Clock;
using vossik_core::test_support::TempDir;
using vossik_test::field_of;
using vossik_test::ServerProcess;

// What a connection whose client does not take its data may keep queued: the send bound (one
// frame of the largest size) and the one write that crossed it (a turn or a run of broadcasts).
constexpr std::uint64_t kQueueBound = 1024 * 1024 + 512 * 1024;

// The stalled player's receive window: small, so that the server's own queue soon fills.
vossik_test::ClientOptions small_window() {
  vossik_test::ClientOptions options;
  options.stream_window = 64 * 1024;
  return options;
}

struct Running {
  TempDir dir{"vossik-crowd"};
  ServerProcess server;
  asio::ip::udp::endpoint addr;

  explicit Running(std::vector<std::string> env = {})
      : server(vossik_test::server_bin(), {"--config", crowd::example_config(dir.path(), "max_players = 64\n").string()},
               with_threads(std::move(env))) {}

  static std::vector<std::string> with_threads(std::vector<std::string> env) {
    env.emplace_back("VOSSIK_GEN_THREADS=1");
    return env;
  }

  bool listening() {
    const auto line = server.wait_for("server running");
    if (!line) return false;
    const auto parsed = vossik_server::config::SocketAddr::parse(field_of(*line, "local_addr"));
    if (!parsed) return false;
    addr = parsed->udp();
    return true;
  }
};

template <class Pred>
bool wait_until(Pred pred, Clock::duration limit) {
  const auto until = Clock::now() + limit;
  while (!pred()) {
    if (Clock::now() > until) return false;
    std::this_thread::sleep_for(50ms);
  }
  return true;
}

// Every player joined, and none got a chunk or summary for `quiet`.
bool filled(const std::vector<crowd::Player>& players, Clock::duration quiet) {
  const auto now = Clock::now();
  for (const auto& p : players) {
    const auto last = p.seen->last_chunk_at.load();
    if (!p.seen->joined || last == 0 || now - crowd::at(last) < quiet) return false;
  }
  return true;
}

// The largest `unacked` of the lines where a write had to wait for its client.
std::uint64_t largest_wait(const ServerProcess& server) {
  std::uint64_t most = 0;
  for (const auto& line : server.lines()) {
    if (line.find("a write waits for the client to take data") == std::string::npos) continue;
    most = std::max<std::uint64_t>(most, std::stoull(field_of(line, "unacked")));
  }
  return most;
}

TEST(Crowd, AClientThatStopsReadingWaitsOnItsOwnConnectionWithinItsBound) {
  Running run({"RUST_LOG=info,vossik_server::transport::endpoint=debug"});
  ASSERT_TRUE(run.listening());
  crowd::ClientThreads threads(2);
  crowd::PlayerOptions view;
  view.view_horizontal = 2;
  view.view_vertical = 1;

  // The stalled player reads its first chunks, then nothing: its transport acknowledges until
  // its small window is full, and the server's queue for it fills up to the bound (it asks for
  // the server's whole view, far more than the bound).
  crowd::PlayerOptions whole_view;
  whole_view.view_horizontal = 8;
  whole_view.view_vertical = 12;
  auto stalled = crowd::start_player(threads.at(0), run.addr, 200, whole_view, small_window());
  stalled.seen->stop_after_chunks = 3;
  ASSERT_TRUE(wait_until([&] { return stalled.seen->chunks >= 3 || stalled.seen->ended; }, 120s));
  ASSERT_FALSE(stalled.seen->ended);

  std::vector<crowd::Player> players;
  for (std::uint8_t i = 0; i < 8; ++i) players.push_back(crowd::start_player(threads.at(i), run.addr, static_cast<std::uint8_t>(100 + i), view));
  EXPECT_TRUE(wait_until([&] { return filled(players, 3s); }, 240s)) << "the 8 players' windows fill";
  std::vector<std::uint64_t> chunks;
  for (const auto& p : players) chunks.push_back(p.seen->chunks);
  // What a window holds depends a little on the order its chunks arrived in (a sealed chunk
  // hides those behind it): every one of the 8 gets about as much as the others.
  const auto least = *std::min_element(chunks.begin(), chunks.end());
  const auto most = *std::max_element(chunks.begin(), chunks.end());
  EXPECT_GT(least, 3U);
  EXPECT_GE(least * 2, most) << "each of the 8 gets its window";

  // The stalled connection's writer waits once its queue passes the bound, and stays there.
  EXPECT_TRUE(wait_until([&] { return run.server.count("a write waits for the client to take data") > 0; }, 120s));
  const auto first = largest_wait(run.server);
  std::this_thread::sleep_for(3s);
  const auto later = largest_wait(run.server);
  EXPECT_GT(first, 0U);
  EXPECT_LE(later, kQueueBound) << "what the server keeps for the stalled client";
  EXPECT_FALSE(stalled.seen->ended) << "the stalled player is not dropped for being slow";

  run.server.signal(SIGTERM);
  EXPECT_EQ(run.server.wait_exit(60s), 0);
  for (auto& p : players) p.seen->stop = true;
  stalled.seen->stop = true;
}

TEST(Crowd, AStopWithACrowdStreamingAndAStalledClientIsPromptAndClean) {
  Running run;
  ASSERT_TRUE(run.listening());
  crowd::ClientThreads threads(2);

  auto stalled = crowd::start_player(threads.at(0), run.addr, 250, {}, small_window());
  stalled.seen->stop_after_chunks = 3;
  std::vector<crowd::Player> players;
  for (std::uint8_t i = 0; i < 32; ++i) players.push_back(crowd::start_player(threads.at(i), run.addr, static_cast<std::uint8_t>(1 + i)));
  // Stop while they stream: every one joined and has chunks coming in.
  EXPECT_TRUE(wait_until(
      [&] {
        return std::all_of(players.begin(), players.end(), [](const auto& p) { return p.seen->chunks >= 5; }) &&
               stalled.seen->chunks >= 3;
      },
      240s));
  std::this_thread::sleep_for(2s);

  const auto sent = Clock::now();
  run.server.signal(SIGTERM);
  // A stop that waits on a connection that cannot take its close, or on a locked-up endpoint,
  // takes a minute; a prompt one takes well under a second on an idle machine.
  const auto flushed = run.server.wait_for("world flushed and closed", 60s);
  const auto took = Clock::now() - sent;
  ASSERT_TRUE(flushed);
  EXPECT_LT(took, 20s);
  const auto at_line = Clock::now();
  EXPECT_EQ(run.server.wait_exit(60s), 0);
  EXPECT_LT(Clock::now() - at_line, 10s) << "the process ends right after its last line";
  EXPECT_EQ(run.server.count("ERROR"), 0U);
  for (auto& p : players) p.seen->stop = true;
  stalled.seen->stop = true;
}

}  // namespace
