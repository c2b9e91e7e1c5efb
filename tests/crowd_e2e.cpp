// Many players on the `server` executable at once: a player that stops reading holds back
// only its own connection and costs the server no more than its send bound, a stop with a
// crowd connected (one of them no longer reading) is prompt and clean, and a player flooding
// chat is paced while the others keep their windows and the world in step.
//
// The bounds here are generous, for a loaded machine and the sanitizer build: they catch a
// connection that locks the endpoint up, a queue that grows past its bound, or a stop that
// hangs; the crowd benchmark measures the real figures.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/format.h>

#include <gtest/gtest.h>

#include "core/persist/codec.hpp"
#include "core/test_support/temp_dir.hpp"
#include "server/config.hpp"
#include "support/client_chunks.hpp"
#include "support/crowd.hpp"
#include "server/transport/stream.hpp"
#include "support/server_process.hpp"
#include "support/modded_server.hpp"
#include "core/test_paths.hpp"

namespace {

using namespace vossik_test::e2e;
namespace crowd = vossik_test::crowd;
using crowd::Clock;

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
      : server(vossik_test::run_server(crowd::example_config(dir.path(), "max_players = 64\n"), std::move(env))) {}

  bool listening() {
    const auto line = server.wait_for("server running");
    if (!line) return false;
    const auto parsed = vossik_server::config::SocketAddr::parse(field_of(*line, "local_addr"));
    if (!parsed) return false;
    addr = parsed->udp();
    return true;
  }
};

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
  for (std::uint8_t i = 0; i < 8; ++i)
    players.push_back(crowd::start_player(threads.at(i), run.addr, static_cast<std::uint8_t>(100 + i), view));
  // What a window holds depends a little on the order its chunks arrived in (a sealed chunk
  // hides those behind it): every one of the 8 gets about as much as the others. The counts
  // are compared once every window has been quiet for a while and they agree: on a loaded
  // machine a window can pause for longer than that while it still fills.
  std::vector<std::uint64_t> chunks;
  const auto counted = [&] {
    chunks.clear();
    for (const auto& p : players) chunks.push_back(p.seen->chunks);
    const auto [least, most] = std::minmax_element(chunks.begin(), chunks.end());
    return *least > 3U && *least * 2 >= *most;
  };
  const bool agreed = wait_until([&] { return filled(players, 3s) && counted(); }, 240s);
  EXPECT_TRUE(agreed) << "the 8 players' windows fill";
  // A window that never went quiet left the counts untaken: they are taken as they stand.
  if (!agreed) static_cast<void>(counted());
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
  for (std::uint8_t i = 0; i < 32; ++i)
    players.push_back(crowd::start_player(threads.at(i), run.addr, static_cast<std::uint8_t>(1 + i)));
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

// One client floods chat as fast as its connection takes the lines while a second client
// joins, digs a block and has a mod write a few thousand more:
// - lines that cannot be shown are refused with a notice and reach nobody;
// - the flood is paced: the mods hear at most the allowance, the flooder is told it is too
//   fast at most once a second, and the tick keeps its pace;
// - the second client fills its window, and every block changed during the flood reads the
//   same on both clients afterwards, as the world has it (a client that fell behind the
//   broadcasts on the way is sent its window again). Both copies are judged once they have
//   come to read so and nothing has changed them for a while: on a loaded machine the last
//   changes reach the flooder seconds after the flood.
// The tick's pace is judged from the server's own count of dropped ticks (its "simulation
// fell behind" lines) over the flood, not from a clock in the test: at most one dropped tick a
// second of flood (19 ticks a second or more), with a margin of 20 ticks, and 5 more for each
// second the tick's thread waited for a CPU, which a loaded machine takes from it and the flood
// does not. The loop drops ticks only on a pass that comes more than five ticks late, and most
// waiting is spread thin over passes that drop nothing: beside busy loops, memory loaders and
// three of these cases on two cores, runs that waited 1 to 4 s dropped at most 17 ticks, in
// one or two passes, never more than 5 for each second waited. A tick 60 ms slower drops 33 to
// 45 in 10 s with under a second of waiting, which a second of waiting already lets pass; but
// it drops them one a pass, in a late pass every 0.3 s. So the late passes are held too: a pass
// comes late enough to drop once the loop is six ticks (300 ms) behind since the last one,
// which a tick within its budget comes to only while it waits: at most 4 for each second
// waited, and 3 to spare.
namespace chat_flood {

using namespace vossik_test::e2e;
using Clock = std::chrono::steady_clock;

// The ground mod; "/burst" has it write a slab of stone, 16 by 11 by 16 blocks, beside the
// spawn.
const std::string FLOOD_MOD = std::string(vossik_test::GROUND_MOD) +
                              "game.register_on_chat(function(e)\n"
                              "  if e.text ~= '/burst' then return nil end\n"
                              "  for x = 16, 31 do for y = 1, 11 do for z = -8, 7 do\n"
                              "    game.set_block({x = x, y = y, z = z}, 'ground:stone')\n"
                              "  end end end\n"
                              "  return 'burst queued'\n"
                              "end)\n";

constexpr BlockPos HOLE{1, 0, 0};
constexpr std::uint8_t VIEW_H = 2;
constexpr std::uint8_t VIEW_V = 1;

// What one client was written, kept as a client keeps it: chunks decoded, block changes applied.
struct Copy {
  std::map<std::string, std::uint16_t> ids;
  std::map<ChunkPos, vossik_core::chunk::Chunk> chunks;
  std::size_t relayed = 0;  // chat lines of the flooder relayed to this client
  std::vector<std::string> notices;
  std::vector<std::string> lines;  // texts of chat lines with a sender

  void apply(const proto::Edit& edit) {
    if (const auto it = chunks.find(vossik_test::chunk_of(edit)); it != chunks.end()) {
      vossik_test::apply_edit(it->second, edit);
    }
  }

  [[nodiscard]] std::optional<vossik_core::block::Cells> cells(const BlockPos& b) const {
    const auto it = chunks.find(ChunkPos{b.x >> 4, b.y >> 4, b.z >> 4});
    if (it == chunks.end()) return std::nullopt;
    return it->second.block_cells(static_cast<std::uint32_t>(b.x & 15), static_cast<std::uint32_t>(b.y & 15),
                                  static_cast<std::uint32_t>(b.z & 15));
  }
};

// What the test's thread watches while a client reads.
struct Progress {
  std::atomic<bool> joined{false};
  std::atomic<bool> ended{false};
  std::atomic<std::size_t> full_chunks{0};
  std::atomic<std::int64_t> last_chunk_at{0};
  // The last message that changed what the copy holds: a chunk, a forget or a block change.
  std::atomic<std::int64_t> last_change_at{0};
  std::atomic<std::size_t> unshowable{0};
  std::atomic<std::size_t> too_fast{0};
  std::atomic<std::int64_t> last_too_fast_at{0};  // steady clock ticks
  std::atomic<std::int64_t> last_relayed_at{0};   // of the flooder's lines, steady clock ticks
  std::atomic<bool> burst_queued{false};
  std::atomic<bool> dug{false};  // a change of the hole by this client's own player
  std::atomic<bool> stop{false};
  std::atomic<std::size_t> lines_sent{0};  // flood lines handed to the transport
  std::atomic<bool> stop_flood{false};
};

std::int64_t now_ticks() { return Clock::now().time_since_epoch().count(); }

void take(Copy& copy, Progress& progress, proto::ServerMessage message, const vossik_core::identity::PlayerUuid& me,
          const std::optional<vossik_core::identity::PlayerUuid>& flooder) {
  namespace server = proto::server;
  if (const auto* materials = std::get_if<server::Materials>(&message)) {
    for (const auto& m : materials->materials) copy.ids[m.id] = m.material;
  } else if (const auto* chunk = std::get_if<server::Chunk>(&message)) {
    std::uint16_t most = 0;
    for (const auto& [id, number] : copy.ids) most = std::max(most, number);
    const auto map = vossik_core::persist::MaterialMap::identity(std::size_t{most} + 1);
    auto decoded = vossik_core::persist::codec::decode_chunk(chunk->blob, chunk->pos, map, {});
    if (decoded) copy.chunks.insert_or_assign(chunk->pos, std::move(*decoded));
    ++progress.full_chunks;
    progress.last_chunk_at = now_ticks();
    progress.last_change_at = progress.last_chunk_at.load();
  } else if (const auto* forget = std::get_if<server::ForgetChunk>(&message)) {
    copy.chunks.erase(forget->pos);
    progress.last_change_at = now_ticks();
  } else if (const auto* changed = std::get_if<server::BlockChanged>(&message)) {
    copy.apply(changed->edit);
    progress.last_change_at = now_ticks();
    const bool at_hole = std::visit(
        [](const auto& e) {
          if constexpr (std::is_same_v<std::decay_t<decltype(e)>, proto::edit::Cell>) {
            return e.pos.block() == HOLE;
          } else {
            return e.pos == HOLE;
          }
        },
        changed->edit);
    if (at_hole && changed->by == me) progress.dug = true;
  } else if (auto* chat = std::get_if<server::Chat>(&message)) {
    if (!chat->from) {
      if (chat->text == "that line holds characters that cannot be shown") ++progress.unshowable;
      if (chat->text == "you are sending chat too fast") {
        ++progress.too_fast;
        progress.last_too_fast_at = Clock::now().time_since_epoch().count();
      }
      if (chat->text == "burst queued") progress.burst_queued = true;
      copy.notices.push_back(std::move(chat->text));
    } else {
      if (flooder && *chat->from == *flooder) {
        ++copy.relayed;
        progress.last_relayed_at = now_ticks();
      }
      if (copy.lines.size() < 64) copy.lines.push_back(std::move(chat->text));
    }
  }
}

// Logs in, joins, asks for a small view and reads everything into `copy` until told to stop.
// The copy is touched on the client's thread only: look at it there (see `off_in`) while this
// reads.
asio::awaitable<void> read_all(std::shared_ptr<GameClient> client, std::string name, std::shared_ptr<Progress> progress,
                               std::optional<vossik_core::identity::PlayerUuid> flooder, std::shared_ptr<Copy> shared) {
  Copy& copy = *shared;
  auto opening = client->open();
  if (!(co_await std::move(opening))) {
    progress->ended = true;
    co_return;
  }
  auto logging_in = client->login(std::move(name));
  if (!(co_await std::move(logging_in))) {
    progress->ended = true;
    co_return;
  }
  // The join, keeping the login content (the material table comes before Welcome).
  const proto::ClientMessage join_world = proto::client::JoinWorld{};
  auto joining = client->send(join_world);
  bool in = co_await std::move(joining);
  for (bool welcomed = false; in;) {
    auto reading = client->next();
    auto message = co_await std::move(reading);
    if (!message) {
      in = false;
      break;
    }
    welcomed = welcomed || std::holds_alternative<proto::server::Welcome>(*message);
    const bool last = welcomed && std::holds_alternative<proto::server::ViewContents>(*message);
    take(copy, *progress, std::move(*message), client->uuid(), flooder);
    if (last) break;
  }
  const proto::ClientMessage view = proto::client::ViewDistance{VIEW_H, VIEW_V};
  auto asking = client->send(view);
  if (!in || !(co_await std::move(asking))) {
    progress->ended = true;
    co_return;
  }
  progress->joined = true;
  while (!progress->stop) {
    auto reading = client->next();
    auto message = co_await std::move(reading);
    if (!message) {
      progress->ended = true;
      break;
    }
    take(copy, *progress, std::move(*message), client->uuid(), flooder);
  }
}

asio::awaitable<bool> send_one(std::shared_ptr<GameClient> client, proto::ClientMessage message) {
  auto sending = client->send(message);
  co_return co_await std::move(sending);
}

// Chat lines of 512 bytes, as fast as the connection takes them: a line is handed over
// whenever less than 64 KiB waits unsent.
asio::awaitable<void> flood(std::shared_ptr<GameClient> client, std::shared_ptr<Progress> progress) {
  asio::steady_timer pause(co_await asio::this_coro::executor);
  std::string line(512, '.');
  while (!progress->stop_flood && !progress->ended) {
    if (client->quic().queued_bytes() > 64 * 1024) {
      pause.expires_after(1ms);
      std::error_code ignored;
      auto waiting = pause.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
      co_await std::move(waiting);
      continue;
    }
    const std::string head = fmt::format("flood {:08}", progress->lines_sent.load());
    line.replace(0, head.size(), head);
    const proto::ClientMessage message = proto::client::Chat{line};
    auto sending = client->send(message);
    if (!(co_await std::move(sending))) co_return;
    ++progress->lines_sent;
  }
}

// No chunk for `quiet` since at least one came.
bool settled(const Progress& p, Clock::duration quiet) {
  const auto last = p.last_chunk_at.load();
  return last != 0 && Clock::now() - Clock::time_point(Clock::duration(last)) >= quiet;
}

// Nothing that changes the copy (a chunk, a forget, a block change) for `quiet`.
bool unchanged(const Progress& p, Clock::duration quiet) {
  const auto last = p.last_change_at.load();
  return last != 0 && Clock::now() - Clock::time_point(Clock::duration(last)) >= quiet;
}

// The chunks a client of the small view holds around the spawn.
std::set<ChunkPos> small_window() {
  std::set<ChunkPos> window;
  vossik_server::transport::stream::Streamer fresh("overworld", ChunkPos{0, 0, 0}, VIEW_H, VIEW_V);
  for (const auto& p : fresh.next_needed(100'000)) window.insert(p);
  return window;
}

// Where a copy reads otherwise than the world after the flood: the chunks of the window it
// lacks, and the blocks changed during the flood (the hole, the slab of stone) that read
// otherwise, counted by chunk.
struct Off {
  std::vector<ChunkPos> lacking;
  std::map<ChunkPos, std::size_t> blocks;

  [[nodiscard]] bool none() const { return lacking.empty() && blocks.empty(); }
  [[nodiscard]] std::size_t block_count() const {
    std::size_t n = 0;
    for (const auto& [pos, count] : blocks) n += count;
    return n;
  }
  [[nodiscard]] std::string blocks_text() const {
    std::string text;
    for (const auto& [pos, count] : blocks) text += fmt::format(" {} in {};", count, pos);
    return text;
  }
};

Off off_in(const Copy& copy, const std::set<ChunkPos>& window) {
  Off off;
  for (const ChunkPos& p : window) {
    if (!copy.chunks.contains(p)) off.lacking.push_back(p);
  }
  // Without the stone's number every block counts as reading otherwise.
  const auto stone = copy.ids.find("ground:stone");
  vossik_core::block::Cells solid{};
  if (stone != copy.ids.end()) solid.fill(stone->second);
  const auto check = [&](const BlockPos& block, const vossik_core::block::Cells& want) {
    const auto cells = copy.cells(block);
    if (stone == copy.ids.end() || !cells || *cells != want) ++off.blocks[block.chunk()];
  };
  check(HOLE, vossik_core::block::Cells{});
  for (std::int32_t x = 16; x <= 31; ++x) {
    for (std::int32_t y = 1; y <= 11; ++y) {
      for (std::int32_t z = -8; z <= 7; ++z) check(BlockPos{x, y, z}, solid);
    }
  }
  return off;
}

// `off_in`, on the thread of the client that reads into the copy.
asio::awaitable<Off> look_at(std::shared_ptr<const Copy> copy, std::set<ChunkPos> window) {
  co_return off_in(*copy, window);
}

// The ticks the server reports dropped in lines [from, to), and the passes of its loop that
// came late enough to drop any (one line each).
struct Dropped {
  std::uint64_t ticks = 0;
  std::uint64_t passes = 0;
};

Dropped dropped_ticks(const std::vector<std::string>& lines, std::size_t from, std::size_t to) {
  Dropped dropped;
  for (std::size_t i = from; i < to && i < lines.size(); ++i) {
    if (lines[i].find("simulation fell behind; dropped ticks rather than chasing them") == std::string::npos) continue;
    dropped.ticks += std::stoull(vossik_test::field_of(lines[i], "dropped"));
    ++dropped.passes;
  }
  return dropped;
}

TEST(ChatFlood, AFloodIsPacedAndTheOthersKeepTheirWindowsAndTheWorldInStep) {
  TempDir dir;
  const auto config = vossik_test::config_with_mods(dir, {{"ground", FLOOD_MOD}});
  auto server = vossik_test::run_server(config);
  const auto listening = server.wait_for("server listening");
  ASSERT_TRUE(listening) << vossik_test::joined(server.lines());
  const std::string addr = vossik_test::field_of(*listening, "local_addr");

  // Each client on a thread of its own, so that the flood never holds the other back.
  Clients flooder_thread;
  Clients joiner_thread;
  std::shared_ptr<GameClient> flooder = flooder_thread.client(addr, 1);
  std::shared_ptr<GameClient> joiner = joiner_thread.client(addr, 2);
  ASSERT_TRUE(flooder && joiner);
  auto fp = std::make_shared<Progress>();
  auto jp = std::make_shared<Progress>();
  auto a_copy = std::make_shared<Copy>();
  auto b_copy = std::make_shared<Copy>();
  auto flooder_reading = flooder_thread.start(read_all(flooder, "flooder", fp, flooder->uuid(), a_copy));
  ASSERT_TRUE(wait_until([&] { return fp->joined || fp->ended; }, 120s));
  ASSERT_TRUE(fp->joined);
  ASSERT_TRUE(wait_until([&] { return settled(*fp, 2s); }, 120s)) << "the flooder's window fills";

  // Lines that cannot be shown: refused, each with a notice.
  for (const char* text : {"\x1b[2J cleared", "left \xE2\x80\xAE right", "bell\x07", "two\xE2\x80\xA8lines"}) {
    ASSERT_TRUE(flooder_thread.run(send_one(flooder, proto::client::Chat{text})).value_or(false));
  }
  EXPECT_TRUE(wait_until([&] { return fp->unshowable >= 4; }, 60s));

  // The flood, and the second client joining into it.
  const std::size_t flood_from = server.lines().size();
  const auto flood_start = Clock::now();
  const double waited_from = crowd::simulation_times(server.pid()).waited;
  auto flooding = flooder_thread.start(flood(flooder, fp));
  std::this_thread::sleep_for(1s);
  auto joiner_reading = joiner_thread.start(read_all(joiner, "joiner", jp, flooder->uuid(), b_copy));
  ASSERT_TRUE(wait_until([&] { return jp->joined || jp->ended; }, 120s));
  ASSERT_TRUE(jp->joined);
  EXPECT_TRUE(wait_until([&] { return settled(*jp, 3s); }, 180s)) << "the joiner's window fills during the flood";

  // A dig and a burst of mod writes during the flood.
  proto::client::StartDig dig;
  dig.target = HOLE.cell_at(13);
  ASSERT_TRUE(joiner_thread.run(send_one(joiner, dig)).value_or(false));
  EXPECT_TRUE(wait_until([&] { return jp->dug.load(); }, 60s)) << "the joiner digs the hole";
  ASSERT_TRUE(joiner_thread.run(send_one(joiner, proto::client::Chat{"/burst"})).value_or(false));
  EXPECT_TRUE(wait_until([&] { return jp->burst_queued.load(); }, 60s));
  // The flood lasts ten seconds at least, and three more after the burst.
  std::this_thread::sleep_for(3s);
  wait_until([&] { return Clock::now() - flood_start >= 10s; }, 60s);
  fp->stop_flood = true;
  ASSERT_EQ(flooding.wait_for(60s), std::future_status::ready);
  const double flood_seconds = std::chrono::duration<double>(Clock::now() - flood_start).count();
  const std::size_t flood_to = server.lines().size();
  const double waited = crowd::simulation_times(server.pid()).waited - waited_from;

  // Both clients settle: the last block changes, and what a client that fell behind is sent
  // again, have arrived, and nothing has changed either copy since. On a loaded machine that
  // can come well after the flood: the flooder reads little while it floods, and its
  // connection is the last to drain. A copy that never comes to read as the world has it is
  // reported below.
  const std::set<ChunkPos> window = small_window();
  const auto in_step = [&] {
    const auto off_a = flooder_thread.run(look_at(a_copy, {}));
    const auto off_b = joiner_thread.run(look_at(b_copy, window));
    return off_a && off_a->none() && off_b && off_b->none() && unchanged(*fp, 3s) && unchanged(*jp, 3s);
  };
  EXPECT_TRUE(wait_until(in_step, 180s, 250ms)) << "the copies come to read as the world has it";
  const double in_step_seconds = std::chrono::duration<double>(Clock::now() - flood_start).count() - flood_seconds;
  fp->stop = true;
  jp->stop = true;
  ASSERT_EQ(flooder_reading.wait_for(60s), std::future_status::ready);
  ASSERT_EQ(joiner_reading.wait_for(60s), std::future_status::ready);
  const Copy& a = *a_copy;
  const Copy& b = *b_copy;
  const auto lines = server.lines();

  // The pace: a full burst and eight lines a second reached the mods and the players.
  const std::size_t sent = fp->lines_sent;
  // The server reads the last of the flood well after the client stopped sending on a busy
  // machine (lines waiting in the stream and the reader's channel): the lines are counted
  // against the seconds up to the last one relayed, which the server passed no later, with
  // a second's pace for the jitter of their arrival.
  const double relay_seconds = std::max(
      0.0, std::chrono::duration<double>(Clock::time_point(Clock::duration(fp->last_relayed_at.load())) - flood_start)
               .count());
  const auto allowance = static_cast<std::size_t>(16 + 8 * (relay_seconds + 1)) + 1;
  EXPECT_GT(sent, 2 * allowance) << "the flood outran the pace";
  EXPECT_LE(a.relayed, allowance) << "lines relayed of " << sent << " sent, the last " << relay_seconds
                                  << " s after the flood began";
  EXPECT_GE(a.relayed, 16u);
  EXPECT_GE(fp->too_fast, 1u);
  // Told at most once a second for as long as the server reads the flood, which on a busy
  // machine goes on past the client's stop: counted up to the last telling, with a second for
  // the first one and one for the jitter of their arrival.
  const double telling_seconds =
      std::chrono::duration<double>(Clock::time_point(Clock::duration(fp->last_too_fast_at.load())) - flood_start)
          .count();
  EXPECT_LE(fp->too_fast, static_cast<std::size_t>(telling_seconds) + 2)
      << "told at most once a second, over " << telling_seconds << " s";
  EXPECT_EQ(fp->unshowable, 4u);
  for (const Copy* copy : {&a, &b}) {
    for (const auto& line : copy->lines) EXPECT_EQ(line.find_first_of("\x1b\x07"), std::string::npos) << line;
  }

  // The tick's pace, from the server's own count of dropped ticks: one a second of flood, 5
  // for each second waited for a CPU and 20 to spare (see above).
  const auto [dropped, late_passes] = dropped_ticks(lines, flood_from, flood_to);
  EXPECT_LE(dropped, static_cast<std::uint64_t>(flood_seconds + 5 * waited) + 20)
      << "ticks dropped in " << flood_seconds << " s over " << late_passes << " late passes, " << waited
      << " s of them waiting for a CPU";
  EXPECT_LE(late_passes, static_cast<std::uint64_t>(4 * waited) + 3)
      << "late passes of the tick's loop in " << flood_seconds << " s, " << waited << " s of them waiting for a CPU";

  // The joiner holds its whole window, and every block changed during the flood reads the same
  // on both clients, as the world has it.
  ASSERT_TRUE(b.ids.contains("ground:stone"));
  const Off off_a = off_in(a, {});
  const Off off_b = off_in(b, window);
  for (const ChunkPos& p : off_b.lacking) ADD_FAILURE() << "joiner lacks " << fmt::format("{}", p);
  EXPECT_EQ(off_a.block_count() + off_b.block_count(), 0u)
      << "blocks that read otherwise on a client (of " << 2 * (1 + 16 * 11 * 16) << "): flooder" << off_a.blocks_text()
      << " joiner" << off_b.blocks_text();

  // A client that fell behind on the way is named.
  for (const auto& line : lines) {
    if (line.find("client fell behind the broadcast stream") == std::string::npos) continue;
    EXPECT_NE(line.find(" player="), std::string::npos) << line;
  }
  EXPECT_EQ(vossik_test::errors(server), 0U) << vossik_test::joined(lines);
  fmt::print(
      "flood: {} lines sent in {:.1f} s, {} relayed over {:.1f} s, {} told too fast, {} ticks dropped in {} late passes "
      "({:.2f} s waiting for a CPU), {} lag lines, in step {:.1f} s after\n",
      sent, flood_seconds, a.relayed, relay_seconds, fp->too_fast.load(), dropped, late_passes, waited,
      server.count("client fell behind the broadcast stream"), in_step_seconds);

  server.signal(SIGTERM);
  EXPECT_EQ(server.wait_exit(), 0);
}

}  // namespace chat_flood

}  // namespace
