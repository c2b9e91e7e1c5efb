// g++ 12 may destroy a temporary twice when its full-expression holds co_await: nothing
// with a destructor is built inside a co_await expression here.
//
// The `server` executable end to end: run mode from a configuration file, its refusals, a
// player logging in and receiving a chunk, the shutdown signals, an unclean stop and a
// restart on the same world.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <signal.h>
#include <sqlite3.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <istream>
#include <optional>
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

namespace {

using namespace std::chrono_literals;
namespace proto = vossik_core::proto;
using vossik_core::test_support::TempDir;
using vossik_test::field_of;
using vossik_test::GameClient;
using vossik_test::QuicClient;
using vossik_test::ServerProcess;

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The bundled example configuration with the world in `dir`, the example mods by their full
// path (or none) and the game endpoint on a port the system picks.
std::filesystem::path example_config(const TempDir& dir, bool with_mods, std::string_view extra = "") {
  std::string text = read_file(std::filesystem::path(VOSSIK_SOURCE_DIR) / "examples" / "server.toml");
  const auto replace_line = [&text](std::string_view starts, const std::string& with) {
    const auto at = text.find(starts);
    if (at == std::string::npos) return false;
    text.replace(at, text.find('\n', at) - at, with);
    return true;
  };
  EXPECT_TRUE(replace_line("world_path = ", "world_path = \"" + (dir.path() / "world").string() + "\""));
  EXPECT_TRUE(replace_line("mods_path = ", with_mods ? "mods_path = \"" VOSSIK_SOURCE_DIR "/examples/mods\"" : ""));
  text += "bind_addr = \"127.0.0.1:0\"\n";
  text += extra;
  return dir.write("server.toml", text);
}

ServerProcess run_server(const std::filesystem::path& config, std::vector<std::string> env = {}) {
  env.emplace_back("VOSSIK_GEN_THREADS=1");
  return ServerProcess(VOSSIK_SERVER_BIN, {"--config", config.string()}, env);
}

// Whether `pid` has a handler installed for `sig` (the caught-signals mask of the process).
bool catches(pid_t pid, int sig) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("SigCgt:", 0) == 0) {
      const auto mask = std::stoull(line.substr(7), nullptr, 16);
      return ((mask >> (sig - 1)) & 1U) != 0;
    }
  }
  return false;
}

// Waits until the server has installed its shutdown handlers (after "server running").
bool wait_until_listening_for_signals(ServerProcess& server) {
  if (!server.wait_for("server running")) return false;
  for (int i = 0; i < 2000; ++i) {
    if (catches(server.pid(), SIGINT) && catches(server.pid(), SIGTERM) && catches(server.pid(), SIGHUP)) return true;
    std::this_thread::sleep_for(5ms);
  }
  return false;
}

std::string joined(const std::vector<std::string>& lines) {
  std::string text;
  for (const auto& l : lines) text += l + "\n";
  return text;
}

std::size_t errors(const ServerProcess& server) { return server.count("ERROR server: "); }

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
    ServerProcess server(VOSSIK_SERVER_BIN, {"--config", c.config.string()});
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

TEST(ServerRun, ASignalDuringStartUpEndsTheProcessAtOnce) {
  TempDir dir;
  auto server = run_server(example_config(dir, true));
  ASSERT_TRUE(server.wait_for("vossik server starting"));
  server.signal(SIGINT);
  EXPECT_EQ(server.wait_exit(), -1) << "ended by the signal itself";
  EXPECT_EQ(server.count("shutting down"), 0u);
}

// The client side of the tests: a thread running the test client's executor.
class Clients {
 public:
  Clients() : thread_([this] { io_.run(); }) {}
  ~Clients() {
    guard_.reset();
    io_.stop();
    thread_.join();
  }
  Clients(const Clients&) = delete;
  Clients& operator=(const Clients&) = delete;

  std::unique_ptr<GameClient> client(const std::string& addr, std::uint8_t seed) {
    const auto parsed = vossik_server::config::SocketAddr::parse(addr);
    if (!parsed) return nullptr;
    return std::make_unique<GameClient>(QuicClient::start(io_.get_executor(), parsed->udp()), seed);
  }

  template <class T>
  std::optional<T> run(asio::awaitable<T> work, std::chrono::seconds within = 120s) {
    auto f = asio::co_spawn(io_, std::move(work), asio::use_future);
    if (f.wait_for(within) != std::future_status::ready) return std::nullopt;
    return f.get();
  }

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_ = asio::make_work_guard(io_);
  std::thread thread_;
};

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
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open((dir.path() / "world" / "world.sqlite").c_str(), &db), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(db,
                         "CREATE TRIGGER refuse_keys BEFORE INSERT ON player_keys "
                         "BEGIN SELECT RAISE(ABORT, 'refused by the test'); END",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  sqlite3_close(db);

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

// A free loopback TCP port (free when asked; the server binds it soon after).
std::uint16_t free_tcp_port() {
  asio::io_context io;
  asio::ip::tcp::acceptor probe(io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  return probe.local_endpoint().port();
}

// A console session over blocking TCP.
class Console {
 public:
  explicit Console(std::uint16_t port) : socket_(io_) {
    std::error_code ec;
    for (int i = 0; i < 1000; ++i) {
      socket_.connect(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), ec);
      if (!ec) return;
      socket_ = asio::ip::tcp::socket(io_);
      std::this_thread::sleep_for(10ms);
    }
  }
  [[nodiscard]] bool connected() const { return socket_.is_open(); }
  // The lines of the next reply, without its closing ".".
  std::vector<std::string> reply() {
    std::vector<std::string> lines;
    for (;;) {
      std::error_code ec;
      asio::read_until(socket_, in_, '\n', ec);
      if (ec) return lines;
      std::string line;
      std::getline(std::istream(&in_), line);
      if (line == ".") return lines;
      lines.push_back(line);
    }
  }
  void send(const std::string& line) { asio::write(socket_, asio::buffer(line + "\n")); }

 private:
  asio::io_context io_;
  asio::ip::tcp::socket socket_;
  asio::streambuf in_;
};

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

}  // namespace
