// g++ 12 may destroy a temporary twice when its full-expression holds co_await: nothing
// with a destructor is built inside a co_await expression here.
//
// The `server` executable end to end: run mode from a configuration file, its refusals, a
// player logging in and receiving a chunk, the shutdown signals, an unclean stop and a
// restart on the same world, and a world database that refuses to store chunks.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <signal.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <future>
#include <istream>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ip/udp.hpp>
#include <asio/read_until.hpp>
#include <asio/streambuf.hpp>
#include <asio/write.hpp>
#include <asio/use_future.hpp>
#include <gtest/gtest.h>

#include "core/test_support/temp_dir.hpp"
#include "server/config.hpp"
#include "support/game_client.hpp"
#include "support/quic_client.hpp"
#include "support/server_process.hpp"
#include "support/server_run.hpp"
#include "support/world_file.hpp"
#include "core/test_paths.hpp"

namespace {

using namespace vossik_test::e2e;
using vossik_test::QuicClient;

TEST(ServerRun, RefusedRunsEndWithTheirErrorLinesAndStatusOne) {
  TempDir dir;
  asio::io_context io;
  asio::ip::udp::socket taken(io, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const auto taken_port = std::to_string(taken.local_endpoint().port());

  struct Case {
    const char* name;
    std::filesystem::path config;
    std::vector<std::string> error_lines;  // each line's start after "ERROR server: "
    bool starting_logged;
  };
  auto in_use = example_config(dir, false);
  {
    std::string text = read_file(in_use);
    text.replace(text.find("127.0.0.1:0"), 11, "127.0.0.1:" + taken_port);
    in_use = dir.write("in_use.toml", text);
  }
  const std::vector<Case> cases = {
      {"a missing configuration file",
       dir.path() / "missing.toml",
       {"could not read config file `" + (dir.path() / "missing.toml").string() + "`", "  caused by: "},
       false},
      {"max_players = 0",
       dir.write("zero.toml", "max_players = 0\n"),
       {"invalid config in `" + (dir.path() / "zero.toml").string() + "`: max_players must be at least 1"},
       false},
      {"the game port is in use", in_use, {"could not bind 127.0.0.1:" + taken_port, "  caused by: "}, true},
  };
  for (const Case& c : cases) {
    ServerProcess server(vossik_test::server_bin(), {"--config", c.config.string()});
    ASSERT_TRUE(server.started());
    EXPECT_EQ(server.wait_exit(), 1) << c.name;
    EXPECT_EQ(errors(server), c.error_lines.size()) << c.name;
    for (const auto& start : c.error_lines) {
      EXPECT_EQ(server.count("ERROR server: " + start), 1u) << c.name << ": " << start;
    }
    EXPECT_EQ(server.count("vossik server starting"), c.starting_logged ? 1u : 0u) << c.name;
    EXPECT_EQ(server.count("server running"), 0u) << c.name;
  }
}

TEST(ServerRun, EachShutdownSignalStopsTheServerOnceAndCleanly) {
  struct Case {
    const char* name;
    std::vector<int> signals;
  };
  const std::vector<Case> cases = {
      {"SIGINT", {SIGINT}},
      {"SIGTERM", {SIGTERM}},
      {"SIGHUP", {SIGHUP}},
      {"two SIGINTs in a row", {SIGINT, SIGINT}},
  };
  for (const Case& c : cases) {
    TempDir dir;
    auto server = run_server(example_config(dir, false));
    ASSERT_TRUE(wait_until_listening_for_signals(server)) << c.name;
    for (const int sig : c.signals) server.signal(sig);
    EXPECT_EQ(server.wait_exit(), 0) << c.name;
    EXPECT_EQ(server.count("shutting down"), 1u) << c.name;
    EXPECT_EQ(server.count("world flushed and closed"), 1u) << c.name;
    EXPECT_EQ(errors(server), 0u) << c.name;
  }
}

// The line that says the server waits for a signal is what an operator's script (or a service
// manager) waits for before it may stop the server: a signal sent the moment it is read stops
// the server cleanly, with its final save, and is never the default end of the process.
TEST(ServerRun, ASignalSentTheMomentTheServerSaysItRunsStopsItCleanly) {
  for (int run = 0; run < 3; ++run) {
    TempDir dir;
    auto server = run_server(example_config(dir, false));
    ASSERT_TRUE(server.wait_for("server running")) << "run " << run;
    server.signal(SIGTERM);
    EXPECT_EQ(server.wait_exit(), 0) << "run " << run << "\n" << joined(server.lines());
    EXPECT_EQ(server.count("world flushed and closed"), 1u) << "run " << run;
  }
}

// A signal during start-up (here as the mods load) stops the start as soon as it may, before
// the world is opened for play: exit 0 with one line, without the stop sequence of a running
// server and with nothing listening.
TEST(ServerRun, ASignalDuringStartUpStopsTheStartBeforeTheWorldIsOpenedForPlay) {
  TempDir dir;
  auto server = run_server(example_config(dir, true));
  ASSERT_TRUE(server.wait_for("vossik server starting"));
  server.signal(SIGINT);
  EXPECT_EQ(server.wait_exit(), 0) << joined(server.lines());
  EXPECT_EQ(server.count("stopped while starting; the world was not opened for play"), 1u) << joined(server.lines());
  EXPECT_EQ(server.count("shutting down"), 0u);
  EXPECT_EQ(server.count("server listening"), 0u);
}

// Logs in, joins and answers the first chunk's position, or none.
asio::awaitable<std::optional<proto::server::Chunk>> first_chunk(GameClient& client) {
  if (!(co_await client.open()) || !(co_await client.login("alice"))) co_return std::nullopt;
  const auto joined = co_await client.join();
  if (joined.empty()) co_return std::nullopt;
  co_return co_await client.next_of<proto::server::Chunk>();
}

TEST(ServerRun, APlayerGetsChunksAndAStopSavesTheWorldThatARestartKeeps) {
  TempDir dir;
  const auto config = example_config(dir, true);
  std::string seed;
  {
    auto server = run_server(config);
    const auto listening = server.wait_for("server listening");
    ASSERT_TRUE(listening) << "the server did not start";
    const std::string addr = field_of(*listening, "local_addr");
    EXPECT_NE(addr, "127.0.0.1:0");
    const auto seeded = server.wait_for("world seed");
    ASSERT_TRUE(seeded);
    seed = field_of(*seeded, "seed");
    ASSERT_TRUE(wait_until_listening_for_signals(server));

    Clients clients;
    auto alice = clients.client(addr, 1);
    ASSERT_TRUE(alice);
    const auto chunk = clients.run(first_chunk(*alice));
    ASSERT_TRUE(chunk && *chunk) << "a chunk arrived";
    EXPECT_FALSE((*chunk)->blob.empty());

    server.signal(SIGTERM);
    EXPECT_EQ(server.wait_exit(), 0);
    EXPECT_EQ(server.count("shutting down"), 1u);
    EXPECT_EQ(server.count("world flushed and closed"), 1u);
  }
  auto again = run_server(config);
  const auto seeded = again.wait_for("world seed");
  ASSERT_TRUE(seeded);
  EXPECT_EQ(field_of(*seeded, "seed"), seed) << "the world keeps its seed";
  ASSERT_TRUE(wait_until_listening_for_signals(again));
  again.signal(SIGINT);
  EXPECT_EQ(again.wait_exit(), 0);
}

TEST(ServerRun, AServerKilledWhileItSavesGeneratedChunksRestartsOnItsWorld) {
  TempDir dir;
  const auto config = example_config(dir, true);
  std::string seed;
  {
    auto server = run_server(config);
    const auto listening = server.wait_for("server listening");
    ASSERT_TRUE(listening);
    const auto seeded = server.wait_for("world seed");
    ASSERT_TRUE(seeded);
    seed = field_of(*seeded, "seed");
    Clients clients;
    auto alice = clients.client(field_of(*listening, "local_addr"), 5);
    ASSERT_TRUE(alice);
    // The player's window is generated and saved while chunks stream in; the kill lands there.
    const auto streamed = clients.run([&]() -> asio::awaitable<int> {
      if (!(co_await alice->open()) || !(co_await alice->login("alice"))) co_return 0;
      if ((co_await alice->join()).empty()) co_return 0;
      int chunks = 0;
      while (chunks < 10 && (co_await alice->next_of<proto::server::Chunk>())) ++chunks;
      co_return chunks;
    }());
    ASSERT_TRUE(streamed);
    EXPECT_EQ(*streamed, 10);
    server.signal(SIGKILL);
    EXPECT_EQ(server.wait_exit(), -1);
  }
  auto again = run_server(config);
  const auto seeded = again.wait_for("world seed");
  ASSERT_TRUE(seeded) << "the killed server's world opens again";
  EXPECT_EQ(field_of(*seeded, "seed"), seed);
  ASSERT_TRUE(wait_until_listening_for_signals(again));
  again.signal(SIGTERM);
  EXPECT_EQ(again.wait_exit(), 0);
  EXPECT_EQ(again.count("world flushed and closed"), 1u);
}

TEST(ServerRun, AFinalSaveThatFailsIsAnUncleanStop) {
  TempDir dir;
  const auto config = example_config(dir, false);
  {
    auto first = run_server(config);
    ASSERT_TRUE(wait_until_listening_for_signals(first));
    first.signal(SIGTERM);
    ASSERT_EQ(first.wait_exit(), 0);
  }
  // Every write of a player's key now fails.
  ASSERT_TRUE(vossik_test::run_sql(dir.path() / "world" / "world.sqlite",
                                   "CREATE TRIGGER refuse_keys BEFORE INSERT ON player_keys "
                                   "BEGIN SELECT RAISE(ABORT, 'refused by the test'); END"));

  auto server = run_server(config);
  const auto listening = server.wait_for("server listening");
  ASSERT_TRUE(listening);
  ASSERT_TRUE(wait_until_listening_for_signals(server));
  {
    Clients clients;
    auto alice = clients.client(field_of(*listening, "local_addr"), 7);
    ASSERT_TRUE(alice);
    // Joined, so the server has handled the login that registered the new identity.
    const auto joined = clients.run([&]() -> asio::awaitable<bool> {
      if (!(co_await alice->open()) || !(co_await alice->login("alice"))) co_return false;
      co_return !(co_await alice->join()).empty();
    }());
    ASSERT_TRUE(joined && *joined) << "a new identity is registered";
  }
  server.signal(SIGTERM);
  EXPECT_EQ(server.wait_exit(), 1) << joined(server.lines());
  EXPECT_EQ(server.count("ERROR server: the server did not shut down cleanly; the last save may be incomplete"), 1u);
  EXPECT_EQ(server.count("world flushed and closed"), 0u);
}

TEST(ServerRun, AfterTheConsolesStopTheProcessWaitsForASignalThenStopsCleanly) {
  TempDir dir;
  const std::uint16_t port = free_tcp_port();
  const std::string token = "an-operator-token-0123";
  auto server = run_server(example_config(
      dir, false, "[rcon]\nbind_addr = \"127.0.0.1:" + std::to_string(port) + "\"\ntoken = \"" + token + "\"\n"));
  const auto listening = server.wait_for("server listening");
  ASSERT_TRUE(listening);
  ASSERT_TRUE(wait_until_listening_for_signals(server));

  Console console(port);
  ASSERT_TRUE(console.connected());
  EXPECT_EQ(console.reply(), std::vector<std::string>{"vossik rcon. first line must be: auth <token>"});
  console.send("auth " + token);
  (void)console.reply();
  console.send("stop");
  (void)console.reply();
  ASSERT_TRUE(server.wait_for("simulation stopped"));

  // A player arriving now is refused, and the accept loop ends the network runtime.
  {
    Clients clients;
    auto late = clients.client(field_of(*listening, "local_addr"), 4);
    ASSERT_TRUE(late);
    (void)clients.run([&]() -> asio::awaitable<bool> { co_return co_await late->open(); }(), 30s);
  }
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(::kill(server.pid(), 0), 0) << "the process waits for a signal";
  EXPECT_EQ(server.count("shutting down"), 0u);

  server.signal(SIGTERM);
  EXPECT_EQ(server.wait_exit(), 0);
  EXPECT_EQ(server.count("world flushed and closed"), 1u);
  EXPECT_EQ(errors(server), 0u);
}

// The tick the console's status reports; none when the console does not answer.
std::optional<std::uint64_t> tick_of(Console& console) {
  console.send("status");
  const auto lines = console.reply();
  if (lines.empty() || !lines[0].starts_with("tick ")) return std::nullopt;
  return std::stoull(lines[0].substr(5));
}

// The lines of refused chunk batches so far, and the domains they name.
struct RefusedBatches {
  std::size_t lines = 0;
  std::set<std::string> domains;
};
RefusedBatches refused_batches(const ServerProcess& server) {
  RefusedBatches r;
  for (const auto& line : server.lines()) {
    if (line.find("could not save ") == std::string::npos || line.find(" chunks: ") == std::string::npos) continue;
    ++r.lines;
    r.domains.insert(field_of(line, "domain"));
  }
  return r;
}

asio::awaitable<bool> join_world(GameClient& client) {
  if (!(co_await client.open()) || !(co_await client.login("alice"))) co_return false;
  const auto joined = co_await client.join();
  co_return !joined.empty();
}

// A world database that refuses every chunk write: the periodic save fails, and the server
// waits for the next save on its cadence rather than trying again on every tick, so a failing
// disk costs one warning per refused batch every save step. Once the database takes writes
// again, the chunks that waited are written and nothing is lost. The bound counts the ticks
// the console reports, not time: a slow machine runs fewer ticks and warns less, never more.
TEST(ServerRun, ARefusedSaveWaitsForTheSaveCadenceAndTheChunksAreWrittenOnceTheDiskMends) {
  TempDir dir;
  const std::uint16_t port = free_tcp_port();
  const std::string token = "an-operator-token-0123";
  const auto config = example_config(
      dir, true, "[rcon]\nbind_addr = \"127.0.0.1:" + std::to_string(port) + "\"\ntoken = \"" + token + "\"\n");
  const auto world = dir.path() / "world" / "world.sqlite";
  {
    auto first = run_server(config);
    ASSERT_TRUE(wait_until_listening_for_signals(first));
    first.signal(SIGTERM);
    ASSERT_EQ(first.wait_exit(), 0);
  }
  ASSERT_TRUE(vossik_test::run_sql(world,
                                   "DELETE FROM chunks; CREATE TRIGGER disk_full BEFORE INSERT ON chunks "
                                   "BEGIN SELECT RAISE(ABORT, 'disk full'); END;"));

  auto server = run_server(config);
  const auto listening = server.wait_for("server listening");
  ASSERT_TRUE(listening);
  ASSERT_TRUE(wait_until_listening_for_signals(server));
  Console console(port);
  ASSERT_TRUE(console.connected());
  ASSERT_FALSE(console.reply().empty());
  console.send("auth " + token);
  ASSERT_EQ(console.reply(), std::vector<std::string>{"ok: authenticated"});

  // A joining player's chunks are made and wait to be saved.
  Clients clients;
  auto alice = clients.client(field_of(*listening, "local_addr"), 1);
  ASSERT_TRUE(alice);
  const auto in = clients.run(join_world(*alice), 120s);
  ASSERT_TRUE(in && *in) << joined(server.lines());
  ASSERT_TRUE(server.wait_for("could not save ", 60s)) << joined(server.lines());

  const auto from = tick_of(console);
  ASSERT_TRUE(from);
  const RefusedBatches before = refused_batches(server);
  std::optional<std::uint64_t> to;
  for (int i = 0; i < 600; ++i) {
    to = tick_of(console);
    if (to && *to >= *from + 200) break;
    std::this_thread::sleep_for(100ms);
  }
  ASSERT_TRUE(to);
  const RefusedBatches after = refused_batches(server);
  const std::uint64_t ticks = *to - *from;
  ASSERT_GE(ticks, 40U) << "the server hardly ticked";
  // One save step every 40 ticks, one refused batch per domain in each; one step more for the
  // edges of the count.
  const std::uint64_t steps = ticks / 40 + 2;
  EXPECT_LE(after.lines - before.lines, steps * after.domains.size())
      << ticks << " ticks, " << after.domains.size() << " domains";
  EXPECT_FALSE(after.domains.empty());

  // The disk mends: an operator's save writes what waited.
  ASSERT_TRUE(vossik_test::run_sql(world, "DROP TRIGGER disk_full"));
  console.send("save");
  EXPECT_FALSE(console.reply().empty());
  for (int i = 0; i < 600; ++i) {
    if (auto n = vossik_test::count_of(world, "SELECT count(*) FROM chunks"); n && *n > 0) break;
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_GT(vossik_test::count_of(world, "SELECT count(*) FROM chunks").value_or(0), 0);
  server.signal(SIGTERM);
  EXPECT_EQ(server.wait_exit(), 0);
}

}  // namespace
