// Mods writing far from every player, beside the example terrain mod, in the running server:
// one writes 4,096 blocks a tick into chunks the world has never made (two new chunks a
// tick, which its budget can pay for), one scatters 4,096 writes a tick over as many new
// chunks (which it cannot). The scattering mod is stopped by its own budget; the paying one
// keeps writing while its chunks are produced at the edits phase's pace; two players join
// one after the other and each fills its window; the server keeps ticking; SIGTERM stops it
// cleanly and the world opens again. The far writes' block changes go to nobody, since no
// player could hold their chunks: they never crowd the players' broadcast stream (which,
// overflowing, would start each window over and over again).
//
// "Keeps ticking" is read from the server's own tick counter over the console, counted over
// the seconds its tick's thread did not spend waiting for a CPU (a loaded machine's share is
// left out), with a generous floor (2 a second, a tenth of the 20) that a sanitizer run meets
// even when every tick generates a chunk for the paying mod, and a stalled tick loop does not
// (the fault: 0.3 a second on a Release build, where the flood's one tick made 4,096 chunks).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/test_support/temp_dir.hpp"
#include "server/config.hpp"
#include "support/crowd.hpp"
#include "support/server_process.hpp"
#include "support/modded_server.hpp"
#include "support/tick_watch.hpp"
#include "core/test_paths.hpp"

namespace {

using namespace vossik_test::e2e;
namespace crowd = vossik_test::crowd;
using crowd::Clock;
using vossik_test::tick_watch::filled;
using vossik_test::tick_watch::pace;
using vossik_test::tick_watch::status;
using vossik_test::tick_watch::Status;

constexpr const char* TOKEN = "far-writes-console-token";

// 4,096 writes a tick: 2,048 into each of two chunks no one has made, 200,000 blocks out.
constexpr const char* FAR_MOD = R"(
local n = 0
game.register_on_tick(function()
  for c = 0, 1 do
    local bx = 200000 + (n * 2 + c) * 16
    for i = 0, 2047 do
      game.set_block({x = bx + i % 16, y = 2 + i // 256, z = 200000 + (i // 16) % 16}, 'terrain:stone')
    end
  end
  n = n + 1
end)
)";

// 4,096 writes a tick, each into a chunk of its own: the issue's flood.
constexpr const char* SCATTER_MOD = R"(
local n = 0
game.register_on_tick(function()
  for i = 0, 4095 do
    game.set_block({x = -300000 - 16 * (n * 4096 + i), y = 5, z = -300000}, 'terrain:stone')
  end
  n = n + 1
end)
)";

// Whether a line disabled `mod`, for the reason `why` when one is given.
bool disabled(const ServerProcess& server, std::string_view mod, std::string_view why = {}) {
  for (const auto& line : server.lines()) {
    if (line.find("disabling mod") != std::string::npos && field_of(line, "mod_id") == mod &&
        line.find(why) != std::string::npos) {
      return true;
    }
  }
  return false;
}

bool faulted_for_budget(const ServerProcess& server, std::string_view mod) {
  return disabled(server, mod, "exceeded its instruction budget in on_tick");
}

TEST(FarWrites, AModWritingFarEveryTickPaysForItsChunksAndThePlayersGetTheirs) {
  TempDir dir("vossik-far-writes");
  const auto mods = dir.path() / "mods";
  const std::uint16_t port = vossik_test::free_tcp_port();
  constexpr std::string_view about = "description = \"Writes far away.\"\n";
  const auto config = vossik_test::config_with_mods(dir, {{"far", FAR_MOD, about}, {"scatter", SCATTER_MOD, about}},
                                                    vossik_test::Terrain::copied,
                                                    vossik_test::tick_watch::console_and_seed(port, TOKEN));

  {
    auto server = vossik_test::run_server(config);
    const auto running = server.wait_for("server running");
    ASSERT_TRUE(running) << "the server did not start";
    const auto parsed = vossik_server::config::SocketAddr::parse(field_of(*running, "local_addr"));
    ASSERT_TRUE(parsed);
    auto console = vossik_test::tick_watch::operator_console(port, TOKEN);
    ASSERT_TRUE(console);

    // The flood's first tick runs out of budget paying for its chunks.
    EXPECT_TRUE(wait_until([&] { return faulted_for_budget(server, "scatter"); }, 60s))
        << vossik_test::joined(server.lines());
    const Status first = status(*console, server.pid());

    crowd::ClientThreads threads(2);
    crowd::PlayerOptions view;
    view.view_horizontal = 2;
    view.view_vertical = 1;
    auto alice = crowd::start_player(threads.at(0), parsed->udp(), 1, view);
    ASSERT_TRUE(wait_until([&] { return filled(alice, 3s); }, 240s)) << "the first player's window fills";
    auto bob = crowd::start_player(threads.at(1), parsed->udp(), 2, view);
    ASSERT_TRUE(wait_until([&] { return filled(bob, 3s); }, 240s)) << "the second player's window fills";
    EXPECT_EQ(server.count("client fell behind the broadcast stream"), 0u);
    EXPECT_FALSE(alice.seen->ended);
    EXPECT_FALSE(bob.seen->ended);
    const Status last = status(*console, server.pid());

    const double seconds = std::chrono::duration<double>(last.at - first.at).count();
    const double waited = last.waited - first.waited;
    const double rate = pace(first, last);
    EXPECT_GE(rate, 2.0) << "ticks a second while the players joined, over " << seconds << " s less " << waited
                         << " s waiting for a CPU; dropped " << last.dropped - first.dropped;
    // How long each window's chunks took in full, from the join to the last of them.
    const auto full_after = [](const crowd::Player& p) {
      return std::chrono::duration<double>(crowd::at(p.seen->last_full_at.load()) - crowd::at(p.seen->joined_at.load()))
          .count();
    };
    std::printf(
        "far writes e2e: %.1f ticks a second over %.1f s (%.1f s of it waiting for a CPU), %llu ticks dropped, %llu "
        "and %llu chunks and summaries; the windows' chunks in full after %.1f s and %.1f s\n",
        rate, seconds, waited, static_cast<unsigned long long>(last.dropped - first.dropped),
        static_cast<unsigned long long>(alice.seen->chunks.load()),
        static_cast<unsigned long long>(bob.seen->chunks.load()), full_after(alice), full_after(bob));
    EXPECT_FALSE(disabled(server, "far")) << "the mod that pays keeps writing";
    EXPECT_FALSE(disabled(server, "terrain"));

    const auto sent = Clock::now();
    server.signal(SIGTERM);
    EXPECT_EQ(server.wait_exit(60s), 0) << vossik_test::joined(server.lines());
    EXPECT_LT(Clock::now() - sent, 30s);
    EXPECT_EQ(server.count("world flushed and closed"), 1u);
    alice.seen->stop = true;
    bob.seen->stop = true;
  }

  // The world opens again, with the writes that were applied in it.
  std::filesystem::remove_all(mods / "scatter");
  std::filesystem::remove_all(mods / "far");
  auto again = vossik_test::run_server(config);
  ASSERT_TRUE(again.wait_for("server running")) << vossik_test::joined(again.lines());
  again.signal(SIGTERM);
  EXPECT_EQ(again.wait_exit(60s), 0) << vossik_test::joined(again.lines());
}

}  // namespace
