// A crowd of players for the end-to-end tests and the crowd benchmark: the bundled example
// configuration on a scratch world, and players that log in with keys of their own, join,
// ask for a view distance, send a PlayerInput every 50 ms and read everything the server
// writes, counting chunks and summaries and noting when the last of them came. A player can
// be told to stop reading; its transport still acknowledges what arrives until its stream
// window is full. A player can also flood chat: 512-byte lines as fast as its connection takes
// them, from its join on.
//
// Nothing with a destructor is built inside a co_await expression here (g++ 12 may destroy
// such a temporary twice).
#pragma once

#include "core/proto/client.hpp"
#include "core/proto/server.hpp"
#include "support/game_client.hpp"
#include "support/quic_client.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/ip/udp.hpp>
#include <asio/use_awaitable.hpp>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>
#include "core/test_paths.hpp"

namespace vossik_test::crowd {

using Clock = std::chrono::steady_clock;

// The payload's first byte is the message's wire index (every index is below 128).
inline constexpr std::uint8_t CHUNK_INDEX = 5;
inline constexpr std::uint8_t SUMMARY_INDEX = 39;
inline constexpr std::uint8_t CHUNK_LIGHT_INDEX = 16;

// The example configuration with its world in `dir`, the example mods, the game endpoint on a
// port the system picks and `extra` appended; written to dir/server.toml.
inline std::filesystem::path example_config(const std::filesystem::path& dir, std::string_view extra = "") {
  std::ifstream in(std::filesystem::path(vossik_test::source_dir()) / "examples" / "server.toml", std::ios::binary);
  std::ostringstream read;
  read << in.rdbuf();
  std::string text = read.str();
  const auto replace_line = [&text](std::string_view starts, const std::string& with) {
    const auto at = text.find(starts);
    if (at != std::string::npos) text.replace(at, text.find('\n', at) - at, with);
  };
  replace_line("world_path = ", "world_path = \"" + (dir / "world").string() + "\"");
  replace_line("mods_path = ", "mods_path = \"" + std::string(vossik_test::source_dir()) + "/examples/mods\"");
  text += "bind_addr = \"127.0.0.1:0\"\n";
  text += extra;
  const auto path = dir / "server.toml";
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  return path;
}

// Threads each running an io_context of its own; players are spread over them.
class ClientThreads {
 public:
  explicit ClientThreads(std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) {
      auto& io = *contexts_.emplace_back(std::make_unique<asio::io_context>(1));
      guards_.emplace_back(asio::make_work_guard(io));
      threads_.emplace_back([&io] { io.run(); });
    }
  }
  ~ClientThreads() {
    guards_.clear();
    for (auto& io : contexts_) io->stop();
    for (auto& t : threads_) t.join();
  }
  ClientThreads(const ClientThreads&) = delete;
  ClientThreads& operator=(const ClientThreads&) = delete;
  asio::io_context& at(std::size_t i) { return *contexts_[i % contexts_.size()]; }

 private:
  std::vector<std::unique_ptr<asio::io_context>> contexts_;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> guards_;
  std::vector<std::thread> threads_;
};

// What one player saw; written by its client thread, read by anyone.
struct Seen {
  std::atomic<bool> joined{false};
  std::atomic<bool> ended{false};  // its stream or connection ended
  std::atomic<std::uint64_t> chunks{0};     // Chunk and Summary messages
  std::atomic<std::uint64_t> lights{0};     // ChunkLight messages
  std::atomic<std::uint64_t> frames{0};
  std::atomic<std::int64_t> joined_at{0};   // Clock ticks
  std::atomic<std::int64_t> last_chunk_at{0};
  // Chunk messages alone: the full-detail window, without the summaries of the horizon.
  std::atomic<std::uint64_t> full_chunks{0};
  std::atomic<std::int64_t> last_full_at{0};
  // Told from outside: read no more after this many chunks (0: read on), or stop at once.
  std::atomic<std::uint64_t> stop_after_chunks{0};
  std::atomic<bool> stop{false};
  // Chat lines a flooding player handed to its transport.
  std::atomic<std::uint64_t> chat_sent{0};
};

inline std::int64_t ticks_now() { return Clock::now().time_since_epoch().count(); }
inline Clock::time_point at(std::int64_t ticks) { return Clock::time_point(Clock::duration(ticks)); }

struct PlayerOptions {
  std::uint8_t view_horizontal = 4;
  std::uint8_t view_vertical = 4;
  std::chrono::milliseconds input_period{50};
  bool flood_chat = false;
};

// One PlayerInput every period until the player stops or its stream fails.
inline asio::awaitable<void> send_inputs(std::shared_ptr<GameClient> client, std::shared_ptr<Seen> seen,
                                         std::chrono::milliseconds period) {
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer timer(ex);
  std::uint64_t seq = 0;
  auto next = Clock::now();
  while (!seen->stop && !seen->ended) {
    next += period;
    timer.expires_at(next);
    std::error_code ignored;
    auto waiting = timer.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
    co_await std::move(waiting);
    if (seen->stop || seen->ended) co_return;
    vossik_core::proto::client::PlayerInput input;
    input.seq = ++seq;
    input.look = {0.0F, 0.0F};
    const vossik_core::proto::ClientMessage message = input;
    auto sending = client->send(message);
    if (!(co_await std::move(sending))) co_return;
  }
}

// Chat lines of 512 bytes, one whenever less than 64 KiB waits unsent, until the player stops
// or its stream fails.
inline asio::awaitable<void> flood_chat(std::shared_ptr<GameClient> client, std::shared_ptr<Seen> seen) {
  asio::steady_timer pause(co_await asio::this_coro::executor);
  std::string line(512, '.');
  while (!seen->stop && !seen->ended) {
    if (client->quic().queued_bytes() > 64 * 1024) {
      pause.expires_after(std::chrono::milliseconds(1));
      std::error_code ignored;
      auto waiting = pause.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
      co_await std::move(waiting);
      continue;
    }
    const std::string head = "flood " + std::to_string(seen->chat_sent.load());
    line.replace(0, head.size(), head);
    const vossik_core::proto::ClientMessage message = vossik_core::proto::client::Chat{line};
    auto sending = client->send(message);
    if (!(co_await std::move(sending))) co_return;
    ++seen->chat_sent;
  }
}

// Logs in, joins, asks for the view distance, then reads until told to stop.
inline asio::awaitable<void> play(std::shared_ptr<GameClient> client, std::string name, std::shared_ptr<Seen> seen,
                                  PlayerOptions options) {
  auto opening = client->open();
  if (!(co_await std::move(opening))) {
    seen->ended = true;
    co_return;
  }
  auto logging_in = client->login(name);
  if (!(co_await std::move(logging_in))) {
    seen->ended = true;
    co_return;
  }
  auto joining = client->join();
  const auto joined = co_await std::move(joining);
  if (joined.empty()) {
    seen->ended = true;
    co_return;
  }
  seen->joined_at = ticks_now();
  seen->joined = true;
  {
    const vossik_core::proto::ClientMessage view =
        vossik_core::proto::client::ViewDistance{options.view_horizontal, options.view_vertical};
    auto sending = client->send(view);
    if (!(co_await std::move(sending))) {
      seen->ended = true;
      co_return;
    }
  }
  auto ex = co_await asio::this_coro::executor;
  asio::co_spawn(ex, send_inputs(client, seen, options.input_period), asio::detached);
  if (options.flood_chat) asio::co_spawn(ex, flood_chat(client, seen), asio::detached);
  for (;;) {
    if (seen->stop) co_return;
    const std::uint64_t limit = seen->stop_after_chunks.load();
    if (limit != 0 && seen->chunks.load() >= limit) co_return;  // reads nothing more
    auto reading = client->quic().read_frame();
    auto frame = co_await std::move(reading);
    if (!frame) {
      seen->ended = true;
      co_return;
    }
    ++seen->frames;
    if (frame->empty()) continue;
    const std::uint8_t index = (*frame)[0];
    if (index == CHUNK_INDEX || index == SUMMARY_INDEX) {
      ++seen->chunks;
      seen->last_chunk_at = ticks_now();
      if (index == CHUNK_INDEX) {
        ++seen->full_chunks;
        seen->last_full_at = seen->last_chunk_at.load();
      }
    } else if (index == CHUNK_LIGHT_INDEX) {
      ++seen->lights;
    }
  }
}

// A player on `io`: the client object and what it sees.
struct Player {
  std::shared_ptr<GameClient> client;
  std::shared_ptr<Seen> seen;
};

inline Player start_player(asio::io_context& io, const asio::ip::udp::endpoint& server, std::uint8_t key_seed,
                           PlayerOptions options = {}, ClientOptions client_options = {}) {
  Player p{std::make_shared<GameClient>(QuicClient::start(io.get_executor(), server, client_options), key_seed),
           std::make_shared<Seen>()};
  asio::co_spawn(io, play(p.client, "p" + std::to_string(key_seed), p.seen, options), asio::detached);
  return p;
}

// The CPU time of process `pid` so far, in seconds (user and system, from /proc).
inline double process_cpu_seconds(int pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(stat, line);
  const auto close = line.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream rest(line.substr(close + 2));
  std::string field;
  double utime = 0, stime = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14) utime = std::stod(field);
    if (i == 15) stime = std::stod(field);
  }
  return (utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// A field of /proc/<pid>/status in kB ("VmRSS", "VmHWM"); 0 when absent.
inline std::uint64_t process_status_kb(int pid, std::string_view key) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(std::string(key) + ":", 0) == 0) return std::stoull(line.substr(key.size() + 1));
  }
  return 0;
}

}  // namespace vossik_test::crowd
