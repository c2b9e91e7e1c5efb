// A crowd of players for the end-to-end tests and the crowd benchmark: the bundled example
// configuration on a scratch world, and players that log in with keys of their own, join,
// ask for a view distance, send a PlayerInput every 50 ms and read everything the server
// writes, counting chunks and summaries and noting when the last of them came. A player can
// also chat and dig or place at a steady pace: it digs its own block of the spawn green and
// lays the dirt it got back into it, turn about. A player can be told to stop reading; its
// transport still acknowledges what arrives until its stream window is full. A player can also
// flood chat: 512-byte lines as fast as its connection takes them, from its join on.
//
// Nothing with a destructor is built inside a co_await expression here (g++ 12 may destroy
// such a temporary twice).
#pragma once

#include "core/proto/client.hpp"
#include "core/proto/server.hpp"
#include "support/example_config.hpp"
#include "support/game_client.hpp"
#include "support/quic_client.hpp"
#include "support/thread_times.hpp"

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

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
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
inline constexpr std::uint8_t CHAT_INDEX = 9;
inline constexpr std::uint8_t PLAYER_STATE_INDEX = 13;
// Dirt, in the example world: the second block its terrain mod registers.
inline constexpr std::uint16_t EXAMPLE_DIRT = 3;

// The example configuration with its world in `dir`, the example mods, the game endpoint on a
// port the system picks and `extra` appended; written to dir/server.toml.
inline std::filesystem::path example_config(const std::filesystem::path& dir, std::string_view extra = "") {
  return write_example_config(dir, example_mods(), extra).path;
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
  std::atomic<bool> ended{false};        // its stream or connection ended
  std::atomic<std::uint64_t> chunks{0};  // Chunk and Summary messages
  std::atomic<std::uint64_t> lights{0};  // ChunkLight messages
  std::atomic<std::uint64_t> frames{0};
  std::atomic<std::int64_t> joined_at{0};  // Clock ticks
  std::atomic<std::int64_t> last_chunk_at{0};
  // Chunk messages alone: the full-detail window, without the summaries of the horizon.
  std::atomic<std::uint64_t> full_chunks{0};
  std::atomic<std::int64_t> last_full_at{0};
  // Told from outside: read no more after this many chunks (0: read on), or stop at once.
  std::atomic<std::uint64_t> stop_after_chunks{0};
  std::atomic<bool> stop{false};
  // Chat lines a flooding player handed to its transport.
  std::atomic<std::uint64_t> chat_sent{0};
  // The chat lines it received, by the time they were sent (Clock ticks, carried in the
  // line), and the digs and placements it asked for. Written by its client thread; read once
  // it has stopped.
  std::vector<std::int64_t> chats_heard;
  std::atomic<std::uint64_t> edits_asked{0};
  // Frames received by wire index, and the bytes of all frames.
  std::array<std::atomic<std::uint64_t>, 64> by_index{};
  std::atomic<std::uint64_t> bytes{0};
  // When each PlayerState came, and how long each of the crowd's chat lines took to come
  // (Clock ticks), readable while the player runs.
  mutable std::mutex timing_mutex;
  std::vector<std::int64_t> states_at;
  std::vector<std::int64_t> chat_delays;
  [[nodiscard]] std::vector<std::int64_t> states() const {
    std::lock_guard lock(timing_mutex);
    return states_at;
  }
  [[nodiscard]] std::vector<std::int64_t> delays() const {
    std::lock_guard lock(timing_mutex);
    return chat_delays;
  }
};

// Every chat line the crowd sent, by the time it was sent.
struct ChatLog {
  std::mutex mutex;
  std::vector<std::int64_t> sent;
  void note(std::int64_t at) {
    std::lock_guard lock(mutex);
    sent.push_back(at);
  }
};

inline std::int64_t ticks_now() { return Clock::now().time_since_epoch().count(); }
inline Clock::time_point at(std::int64_t ticks) { return Clock::time_point(Clock::duration(ticks)); }

struct PlayerOptions {
  std::uint8_t view_horizontal = 4;
  std::uint8_t view_vertical = 4;
  std::chrono::milliseconds input_period{50};
  bool flood_chat = false;
  // 0: never. Chat lines go into `chat_log`.
  std::chrono::milliseconds chat_period{0};
  std::chrono::milliseconds edit_period{0};
  vossik_core::coords::BlockPos edit_block{1, 0, 0};
  std::shared_ptr<ChatLog> chat_log;
  // Where in its periods the player starts, so that a crowd's lines and edits spread out.
  std::chrono::milliseconds phase{0};
  // Told every frame the player reads, on its client thread (none: nobody is told).
  std::function<void(std::span<const std::uint8_t>)> on_frame;
};

// The blocks of the spawn green within three blocks of the spawn, the one under it left out.
inline vossik_core::coords::BlockPos green_block(std::size_t i) {
  std::vector<vossik_core::coords::BlockPos> all;
  for (std::int32_t dx = -3; dx <= 3; ++dx) {
    for (std::int32_t dz = -3; dz <= 3; ++dz) {
      if (dx != 0 || dz != 0) all.push_back({dx, 0, dz});
    }
  }
  return all[i % all.size()];
}

// One PlayerInput every period until the player stops or its stream fails; a chat line and a
// dig or placement whenever their periods come round.
inline asio::awaitable<void> send_inputs(std::shared_ptr<GameClient> client, std::shared_ptr<Seen> seen,
                                         PlayerOptions options) {
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer timer(ex);
  std::uint64_t seq = 0;
  auto next = Clock::now();
  const auto start = next - options.phase;
  std::int64_t chats = 0, edits = 0;
  const auto due = [&](std::chrono::milliseconds period, std::int64_t done) {
    return period.count() > 0 && Clock::now() - start >= period * (done + 1);
  };
  while (!seen->stop && !seen->ended) {
    next += options.input_period;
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
    if (due(options.chat_period, chats)) {
      ++chats;
      const std::int64_t now = ticks_now();
      if (options.chat_log) options.chat_log->note(now);
      const vossik_core::proto::ClientMessage line = vossik_core::proto::client::Chat{"t" + std::to_string(now)};
      auto chatting = client->send(line);
      if (!(co_await std::move(chatting))) co_return;
    }
    if (due(options.edit_period, edits)) {
      // Digs on even turns, lays the dirt back on odd ones.
      const auto cell = options.edit_block.cell_at(13);
      vossik_core::proto::ClientMessage edit = vossik_core::proto::client::StartDig{cell};
      if (edits % 2 == 1) {
        vossik_core::proto::client::Place place;
        place.target = cell;
        place.material = EXAMPLE_DIRT;
        edit = place;
      }
      ++edits;
      ++seen->edits_asked;
      auto editing = client->send(edit);
      if (!(co_await std::move(editing))) co_return;
    }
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
  asio::co_spawn(ex, send_inputs(client, seen, options), asio::detached);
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
    if (options.on_frame) options.on_frame(*frame);
    const std::uint8_t index = (*frame)[0];
    if (index < seen->by_index.size()) ++seen->by_index[index];
    seen->bytes += frame->size() + 4;
    if (index == PLAYER_STATE_INDEX) {
      std::lock_guard lock(seen->timing_mutex);
      seen->states_at.push_back(ticks_now());
    }
    if (index == CHUNK_INDEX || index == SUMMARY_INDEX) {
      ++seen->chunks;
      seen->last_chunk_at = ticks_now();
      if (index == CHUNK_INDEX) {
        ++seen->full_chunks;
        seen->last_full_at = seen->last_chunk_at.load();
      }
    } else if (index == CHUNK_LIGHT_INDEX) {
      ++seen->lights;
    } else if (index == CHAT_INDEX) {
      // A line of the crowd's ends with the time it was sent: "t<ticks>".
      const auto text = std::string(frame->begin(), frame->end());
      const auto at = text.rfind('t');
      if (at != std::string::npos && at + 1 < text.size()) {
        try {
          const std::int64_t sent = std::stoll(text.substr(at + 1));
          seen->chats_heard.push_back(sent);
          std::lock_guard lock(seen->timing_mutex);
          seen->chat_delays.push_back(ticks_now() - sent);
        } catch (...) {
        }
      }
    }
  }
}

// A player on `io`: the client object and what it sees.
struct Player {
  std::shared_ptr<GameClient> client;
  std::shared_ptr<Seen> seen;
};

inline Player start_player(asio::io_context& io, const asio::ip::udp::endpoint& server, std::uint32_t key_seed,
                           PlayerOptions options = {}, ClientOptions client_options = {}) {
  Player p{std::make_shared<GameClient>(QuicClient::start(io.get_executor(), server, client_options),
                                        vossik_core::test_support::TestKey::from_number(key_seed)),
           std::make_shared<Seen>()};
  asio::co_spawn(io, play(p.client, "p" + std::to_string(key_seed), p.seen, options), asio::detached);
  return p;
}

// The user and system CPU time in a /proc `stat` file (a process's or one of its threads'),
// in seconds; 0 when it cannot be read.
inline double stat_cpu_seconds(const std::filesystem::path& stat_file) {
  std::ifstream stat(stat_file);
  std::string line;
  std::getline(stat, line);
  // Fields after the command's closing parenthesis: state is field 3, utime 14, stime 15.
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

// The CPU time of process `pid` so far, in seconds (user and system, from /proc).
inline double process_cpu_seconds(int pid) { return stat_cpu_seconds("/proc/" + std::to_string(pid) + "/stat"); }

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
