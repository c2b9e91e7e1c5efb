// The `server` executable in end-to-end tests: the example configuration pointed at a
// temporary world, the process started with it, the test clients' thread, and a console
// session over blocking TCP.
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <istream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read_until.hpp>
#include <asio/streambuf.hpp>
#include <asio/use_future.hpp>
#include <asio/write.hpp>
#include <gtest/gtest.h>

#include "core/coords.hpp"
#include "core/test_support/temp_dir.hpp"
#include "server/config.hpp"
#include "support/example_config.hpp"
#include "support/game_client.hpp"
#include "support/quic_client.hpp"
#include "support/server_process.hpp"
#include "core/test_paths.hpp"

namespace vossik_test {

using namespace std::chrono_literals;
using vossik_core::test_support::TempDir;

// The bundled example configuration with the world in `dir`, the example mods by their full
// path (or none) and the game endpoint on a port the system picks.
inline std::filesystem::path example_config(const TempDir& dir, bool with_mods, std::string_view extra = "") {
  const auto written =
      write_example_config(dir.path(), with_mods ? std::optional(example_mods()) : std::nullopt, extra);
  EXPECT_TRUE(written.complete);
  return written.path;
}

inline ServerProcess run_server(const std::filesystem::path& config, std::vector<std::string> env = {}) {
  env.emplace_back("VOSSIK_GEN_THREADS=1");
  return ServerProcess(vossik_test::server_bin(), {"--config", config.string()}, env);
}

// Waits until the server says it runs and the process catches the three shutdown signals.
inline bool wait_until_listening_for_signals(ServerProcess& server) {
  if (!server.wait_for("server running")) return false;
  for (int i = 0; i < 2000; ++i) {
    if (catches(server.pid(), SIGINT) && catches(server.pid(), SIGTERM) && catches(server.pid(), SIGHUP)) return true;
    std::this_thread::sleep_for(5ms);
  }
  return false;
}

inline std::string joined(const std::vector<std::string>& lines) {
  std::string text;
  for (const auto& l : lines) text += l + "\n";
  return text;
}

inline std::size_t errors(const ServerProcess& server) { return server.count("ERROR server: "); }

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

  // Starts `work` beside whatever else runs; its future.
  template <class T>
  std::future<T> start(asio::awaitable<T> work) {
    return asio::co_spawn(io_, std::move(work), asio::use_future);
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

// A free loopback TCP port (free when asked; the server binds it soon after).
inline std::uint16_t free_tcp_port() {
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

// The names most end-to-end test files use, for `using namespace vossik_test::e2e;`.
namespace e2e {
using namespace std::chrono_literals;
namespace proto = vossik_core::proto;
using vossik_core::coords::BlockPos;
using vossik_core::coords::ChunkPos;
using vossik_core::coords::SubNodePos;
using vossik_test::ClientClose;
using vossik_test::Clients;
using vossik_test::Console;
using vossik_test::errors;
using vossik_test::example_config;
using vossik_test::field_of;
using vossik_test::free_tcp_port;
using vossik_test::GameClient;
using vossik_test::joined;
using vossik_test::read_file;
using vossik_test::run_server;
using vossik_test::ServerProcess;
using vossik_test::TempDir;
using vossik_test::wait_until;
using vossik_test::wait_until_listening_for_signals;
}  // namespace e2e

}  // namespace vossik_test
