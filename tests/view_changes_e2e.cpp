// g++ 12 may destroy a temporary twice when its full-expression holds co_await: nothing
// with a destructor is built inside a co_await expression here.
//
// A client whose view distance comes and goes, as one that fits its view to its frame rate
// does, while the world around it is still being made and another player changes blocks in
// the chunks it is waiting for: once both stop and everything has arrived, every chunk the
// client holds reads as the world file holds it after the server's last save, cell by cell.
//
// The terrain two and three layers above the spawn (the region) is made slowly on purpose,
// so that the client's requests for it wait while its view moves. Each cycle the vertical view
// grows to take in the region; once the chunks the server already holds have come, the other
// player puts stone into a few region chunks the client is still waiting for (the server
// makes them at once for the writes); the view shrinks and lets them go, and the other
// player clears those blocks again, which the client, holding none of them, cannot show. On
// the next growth those chunks come as they now are: nothing written before the shrink may
// follow them.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <span>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "core/chunk.hpp"
#include "core/persist/codec.hpp"
#include "server/transport/stream.hpp"
#include "support/client_chunks.hpp"
#include "support/modded_server.hpp"

// Named inside the anonymous namespace: the end-to-end files compile in batches, and the
// helpers here must not meet another file's.
namespace {
namespace view_changes {

using namespace vossik_test;
using namespace vossik_test::e2e;
using Clock = std::chrono::steady_clock;

// The ground, and a chat command that writes blocks: "/put x y z s ..." puts stone (s = 1) or
// air (s = 0) at each block named.
const std::string EDIT_MOD = std::string(GROUND_MOD) +
                             "game.register_on_chat(function(e)\n"
                             "  if e.text:sub(1, 5) ~= '/put ' then return nil end\n"
                             "  for x, y, z, s in e.text:gmatch('(-?%d+) (-?%d+) (-?%d+) (%d)') do\n"
                             "    local block = s == '1' and 'ground:stone' or 'engine:air'\n"
                             "    game.set_block({x = tonumber(x), y = tonumber(y), z = tonumber(z)}, block)\n"
                             "  end\n"
                             "  return false\n"
                             "end)\n";
// A generator that takes its time over every chunk two layers or more above the spawn's
// that a generation worker makes, so that a client's requests for them wait for terrain; three
// mods of it, each within its own instruction budget. The server's own host, which ticks,
// makes a chunk a write needs at once: each host has its own copy of the mod, and only the
// server's ticks.
constexpr std::string_view SLOW_MOD =
    "local ticking = false\n"
    "game.register_on_tick(function() ticking = true end)\n"
    "game.register_on_generate(function(buf, pos)\n"
    "  if ticking or pos.y < 2 then return end\n"
    "  local n = 0\n"
    "  for i = 1, 6000000 do n = n + i end\n"
    "end)\n";

// The two view distances the client moves between, and how often it shrinks and grows again.
constexpr std::uint8_t ACROSS = 5;
constexpr std::uint8_t LOW = 1;
constexpr std::uint8_t HIGH = 3;
constexpr std::size_t CYCLES = 12;
constexpr std::size_t VIEW_CHANGES = 2 * CYCLES + 2;
// Each cycle writes into this many chunks of the region, a few blocks in each.
constexpr std::size_t TARGETS_A_CYCLE = 4;
constexpr std::size_t BLOCKS_A_CHUNK = 3;
// Of the chunks the client waits for, the nearest ones have waited longest: their terrain
// comes first. The writes go to the ones after them.
constexpr std::size_t WAITED_LONGEST = 3;

// Blobs and changes carry the world's ids; the copy keeps them as they are.
const vossik_core::persist::MaterialMap IDS = vossik_core::persist::MaterialMap::identity(1024);

// What the viewing client holds, kept as a client keeps it: each chunk decoded, the block
// changes after it applied, forgotten when told. Written on the clients' thread; the atomics
// are read by the test's thread meanwhile, the chunks on the clients' thread or once the
// client's task has ended.
struct Copy {
  std::map<ChunkPos, vossik_core::chunk::Chunk> chunks;
  std::map<ChunkPos, std::size_t> changed;  // block changes applied, by chunk
  std::atomic<bool> joined{false};
  std::atomic<bool> ended{false};
  std::atomic<bool> stop{false};
  std::atomic<std::int32_t> spawn_x{0}, spawn_y{0}, spawn_z{0};
  std::atomic<std::size_t> undecodable{0};
  std::atomic<std::size_t> views_granted{0};  // ViewDistance answers, the one at the join too
  std::atomic<std::int64_t> last_change{0};   // when the last block change came (Clock ticks)
  std::atomic<std::int64_t> last_chunk{0};    // when the last chunk came (Clock ticks)

  [[nodiscard]] ChunkPos spawn_chunk() const { return BlockPos{spawn_x, spawn_y, spawn_z}.chunk(); }
  // No chunk came for `d`.
  [[nodiscard]] bool chunks_quiet_for(Clock::duration d) const {
    return Clock::now() - Clock::time_point(Clock::duration(last_chunk.load())) >= d;
  }
  // No block change came for `d`.
  [[nodiscard]] bool changes_quiet_for(Clock::duration d) const {
    return Clock::now() - Clock::time_point(Clock::duration(last_change.load())) >= d;
  }
};

// The chunks of the large view around `c` that a client asks for, in the order it asks:
// those two layers or more below `c` lie behind solid ground and are never asked for.
std::vector<ChunkPos> large_view_around(const ChunkPos& c) {
  std::vector<ChunkPos> out;
  vossik_server::transport::stream::Streamer fresh("overworld", c, ACROSS, HIGH);
  for (const ChunkPos& p : fresh.next_needed(100'000)) {
    if (p.y - c.y >= -1) out.push_back(p);
  }
  return out;
}

// Whether `p` lies where the blocks are changed: two or three layers above the spawn's chunk
// `c`, in the large view and beyond the small view's reach.
bool in_region(const ChunkPos& p, const ChunkPos& c) {
  const std::int32_t dy = p.y - c.y;
  return dy == 2 || dy == 3;
}

void apply(Copy& copy, const proto::Edit& edit) {
  const auto it = copy.chunks.find(vossik_test::chunk_of(edit));
  if (it == copy.chunks.end()) return;
  vossik_test::apply_edit(it->second, edit);
  ++copy.changed[it->first];
}

void take(Copy& copy, proto::ServerMessage message) {
  namespace server = proto::server;
  if (auto* chunk = std::get_if<server::Chunk>(&message)) {
    auto decoded = vossik_core::persist::codec::decode_chunk(chunk->blob, chunk->pos, IDS, {});
    if (!decoded) {
      ++copy.undecodable;
      return;
    }
    copy.chunks.insert_or_assign(chunk->pos, std::move(*decoded));
    copy.last_chunk = Clock::now().time_since_epoch().count();
    copy.changed.erase(chunk->pos);
  } else if (const auto* forget = std::get_if<server::ForgetChunk>(&message)) {
    copy.chunks.erase(forget->pos);
    copy.changed.erase(forget->pos);
  } else if (const auto* summary = std::get_if<server::Summary>(&message)) {
    // Held as a summary from now on, no longer in full.
    copy.chunks.erase(summary->pos);
    copy.changed.erase(summary->pos);
  } else if (const auto* changed = std::get_if<server::BlockChanged>(&message)) {
    apply(copy, changed->edit);
    copy.last_change = Clock::now().time_since_epoch().count();
  } else if (std::holds_alternative<server::ViewDistance>(message)) {
    ++copy.views_granted;
  }
}

// Whether the copy holds every one of `chunks` in full; run on the clients' thread.
asio::awaitable<bool> holds_all(std::shared_ptr<const Copy> copy, std::vector<ChunkPos> chunks) {
  for (const ChunkPos& c : chunks) {
    if (!copy->chunks.contains(c)) co_return false;
  }
  co_return true;
}

asio::awaitable<void> pause(std::chrono::milliseconds ms) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  timer.expires_after(ms);
  std::error_code ignored;
  auto waiting = timer.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
  co_await std::move(waiting);
}

// Logs in, joins and reads everything into the copy until told to stop.
asio::awaitable<void> watch(GameClient& client, std::shared_ptr<Copy> copy) {
  auto entering = client.enter("viewer");
  const auto joined = co_await std::move(entering);
  if (joined.empty()) {
    copy->ended = true;
    co_return;
  }
  for (const auto& m : joined) {
    if (const auto* welcome = std::get_if<proto::server::Welcome>(&m)) {
      copy->spawn_x = welcome->spawn.x;
      copy->spawn_y = welcome->spawn.y;
      copy->spawn_z = welcome->spawn.z;
    }
  }
  for (const auto& m : joined) take(*copy, m);
  copy->joined = true;
  while (!copy->stop) {
    auto reading = client.next();
    auto next = co_await std::move(reading);
    if (!next) break;
    take(*copy, std::move(*next));
  }
  copy->ended = true;
}

// The other player: joins with the small view and reads and drops whatever it is sent,
// counting the block changes it is told of.
struct Editor {
  std::atomic<bool> joined{false};
  std::atomic<bool> ended{false};
  std::atomic<std::size_t> changes{0};
};

asio::awaitable<void> join_editor(GameClient& client, std::shared_ptr<Editor> editor) {
  auto entering = client.enter("editor");
  const auto joined = co_await std::move(entering);
  if (joined.empty()) {
    editor->ended = true;
    co_return;
  }
  const proto::ClientMessage view = proto::client::ViewDistance{1, 1};
  auto asking = client.send(view);
  if (!(co_await std::move(asking))) {
    editor->ended = true;
    co_return;
  }
  editor->joined = true;
  for (;;) {
    auto reading = client.next();
    auto next = co_await std::move(reading);
    if (!next) break;
    if (std::holds_alternative<proto::server::BlockChanged>(*next)) ++editor->changes;
  }
  editor->ended = true;
}

// What the driver did.
struct Driven {
  std::vector<ChunkPos> touched;  // the chunks written to
  std::size_t view_changes = 0;
  std::size_t lines = 0;  // lines of writes
  std::size_t writes = 0;
  bool ok = false;
};

// The low view, whole; then `CYCLES` times: the view grows, and once the chunks the server
// holds have come, the other player writes stone into a few region chunks the client still
// waits for; the view shrinks, and the other player clears those blocks again. The view ends
// grown. Both players run on this thread, so the copy is read here without a lock.
asio::awaitable<Driven> drive(GameClient& viewer, GameClient& editor, std::shared_ptr<Copy> copy, ChunkPos centre) {
  const std::vector<ChunkPos> view_order = large_view_around(centre);
  Driven done;
  std::mt19937 rng(111);
  std::uniform_int_distribution<std::int32_t> local(0, 15);
  std::uniform_int_distribution<int> jitter(0, 100);
  std::set<ChunkPos> touched;
  const auto view = [&](std::uint8_t d) -> asio::awaitable<bool> {
    const proto::ClientMessage message = proto::client::ViewDistance{ACROSS, d};
    auto sending = viewer.send(message);
    const bool sent = co_await std::move(sending);
    done.view_changes += sent ? 1 : 0;
    co_return sent;
  };
  const auto put = [&](const std::vector<BlockPos>& blocks, int solid) -> asio::awaitable<bool> {
    std::string line = "/put";
    for (const BlockPos& b : blocks) line += fmt::format(" {} {} {} {}", b.x, b.y, b.z, solid);
    const proto::ClientMessage chat = proto::client::Chat{line};
    auto sending = editor.send(chat);
    const bool sent = co_await std::move(sending);
    done.lines += sent ? 1 : 0;
    done.writes += sent ? blocks.size() : 0;
    co_return sent;
  };
  // The low view first, whole: from then on the client lacks only chunks of the region.
  if (!(co_await view(LOW))) co_return done;
  for (const auto until = Clock::now() + 240s;;) {
    bool whole = true;
    for (const ChunkPos& c : view_order) whole = whole && (in_region(c, centre) || copy->chunks.contains(c));
    if (whole) break;
    if (Clock::now() > until) co_return done;
    co_await pause(std::chrono::milliseconds(100));
  }
  for (std::size_t cycle = 0; cycle < CYCLES; ++cycle) {
    if (!(co_await view(HIGH))) co_return done;
    // The chunks the server holds come at once; then the client waits for terrain.
    co_await pause(std::chrono::milliseconds(100 + jitter(rng)));
    for (const auto until = Clock::now() + 3s; !copy->chunks_quiet_for(250ms) && Clock::now() < until;) {
      co_await pause(std::chrono::milliseconds(50));
    }
    // Chunks of the region the client waits for: the first it lacks, after the ones that
    // have waited longest, that nobody wrote to yet.
    std::vector<ChunkPos> lacking;
    for (const ChunkPos& c : view_order) {
      if (!copy->chunks.contains(c)) lacking.push_back(c);
    }
    std::vector<BlockPos> blocks;
    for (auto it = lacking.begin() + static_cast<std::ptrdiff_t>(std::min(WAITED_LONGEST, lacking.size()));
         it != lacking.end() && blocks.size() < TARGETS_A_CYCLE * BLOCKS_A_CHUNK; ++it) {
      const ChunkPos c = *it;
      if (!in_region(c, centre) || touched.contains(c)) continue;
      touched.insert(c);
      done.touched.push_back(c);
      // Apart along x, so that every write changes its block.
      for (std::int32_t i = 0; i < static_cast<std::int32_t>(BLOCKS_A_CHUNK); ++i) {
        blocks.push_back({c.x * 16 + 5 * i + local(rng) % 5, c.y * 16 + local(rng), c.z * 16 + local(rng)});
      }
    }
    if (!(co_await put(blocks, 1))) co_return done;
    co_await pause(std::chrono::milliseconds(100 + jitter(rng)));
    if (!(co_await view(LOW))) co_return done;
    co_await pause(std::chrono::milliseconds(50 + jitter(rng) / 2));
    if (!(co_await put(blocks, 0))) co_return done;
    co_await pause(std::chrono::milliseconds(150 + jitter(rng)));
  }
  done.ok = co_await view(HIGH);
  co_return done;
}

// The chunk the world file holds at `pos`, with its world ids; none when it holds no row or
// the row does not decode (`problem` says which).
std::optional<vossik_core::chunk::Chunk> stored_chunk(sqlite3* db, const ChunkPos& pos, std::string& problem) {
  sqlite3_stmt* stmt = nullptr;
  const char* sql = "SELECT data FROM chunks WHERE domain = 'overworld' AND x = ?1 AND y = ?2 AND z = ?3";
  if (sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr) != SQLITE_OK) {
    problem = sqlite3_errmsg(db);
    return std::nullopt;
  }
  sqlite3_bind_int(stmt, 1, pos.x);
  sqlite3_bind_int(stmt, 2, pos.y);
  sqlite3_bind_int(stmt, 3, pos.z);
  std::optional<vossik_core::chunk::Chunk> out;
  if (sqlite3_step(stmt) == SQLITE_ROW) {
    const auto* bytes = static_cast<const std::uint8_t*>(sqlite3_column_blob(stmt, 0));
    const auto size = static_cast<std::size_t>(sqlite3_column_bytes(stmt, 0));
    auto decoded = vossik_core::persist::codec::decode_chunk(std::span<const std::uint8_t>(bytes, size), pos, IDS, {});
    if (decoded) {
      out = std::move(*decoded);
    } else {
      problem = decoded.error().message();
    }
  } else {
    problem = "no row";
  }
  sqlite3_finalize(stmt);
  return out;
}

// The blocks where the two chunks differ in any cell, and the first of them as text.
std::pair<std::size_t, std::string> differences(const ChunkPos& pos, const vossik_core::chunk::Chunk& mine,
                                                const vossik_core::chunk::Chunk& world) {
  std::size_t n = 0;
  std::string first;
  for (std::uint32_t x = 0; x < 16; ++x) {
    for (std::uint32_t y = 0; y < 16; ++y) {
      for (std::uint32_t z = 0; z < 16; ++z) {
        const auto a = mine.block_cells(x, y, z);
        const auto b = world.block_cells(x, y, z);
        if (a == b) continue;
        if (n++ == 0) {
          first = fmt::format("block ({}, {}, {}): cell 13 {} against {}", pos.x * 16 + static_cast<std::int32_t>(x),
                              pos.y * 16 + static_cast<std::int32_t>(y), pos.z * 16 + static_cast<std::int32_t>(z),
                              a[13], b[13]);
        }
      }
    }
  }
  return {n, first};
}

TEST(ViewChanges, AClientWhoseViewComesAndGoesWhileItsChunksAreMadeAndChangedEndsWithTheWorldAsSaved) {
  TempDir dir;
  RunningServer run(
      config_with_mods(dir, {{"ground", EDIT_MOD}, {"slow1", SLOW_MOD}, {"slow2", SLOW_MOD}, {"slow3", SLOW_MOD}}));
  auto& [server, addr, clients] = run;
  ASSERT_FALSE(addr.empty()) << joined(server.lines());
  const auto started = Clock::now();

  auto viewer_client = clients.client(addr, 1);
  auto editor_client = clients.client(addr, 2);
  ASSERT_TRUE(viewer_client && editor_client);
  auto copy = std::make_shared<Copy>();
  auto watching = clients.start(watch(*viewer_client, copy));
  ASSERT_TRUE(wait_until([&] { return copy->joined || copy->ended; }, 120s));
  ASSERT_TRUE(copy->joined);
  const ChunkPos centre = copy->spawn_chunk();
  ASSERT_EQ(centre.y, 0) << "the slow terrain lies two layers above the spawn's chunk";

  auto editor = std::make_shared<Editor>();
  auto editing = clients.start(join_editor(*editor_client, editor));
  ASSERT_TRUE(wait_until([&] { return editor->joined || editor->ended; }, 120s));
  ASSERT_TRUE(editor->joined);

  const auto driven = clients.run(drive(*viewer_client, *editor_client, copy, centre), 600s);
  ASSERT_TRUE(driven && driven->ok);
  const double moving_seconds = std::chrono::duration<double>(Clock::now() - started).count();

  // Everything has arrived: every move answered, every chunk written to held, every write
  // told, and no block change for a while. The view may still be filling farther out.
  const bool settled = wait_until(
      [&] {
        return copy->views_granted == VIEW_CHANGES + 1 && editor->changes >= driven->writes &&
               copy->changes_quiet_for(3s) && clients.run(holds_all(copy, driven->touched), 60s).value_or(false);
      },
      300s, 100ms);
  EXPECT_TRUE(settled) << copy->views_granted << " views granted, " << editor->changes << " changes told of "
                       << driven->writes << " writes";
  const double settled_seconds = std::chrono::duration<double>(Clock::now() - started).count() - moving_seconds;

  // The last save writes every chunk made or changed; the copy is read once its stream ended.
  copy->stop = true;
  server.signal(SIGTERM);
  EXPECT_EQ(server.wait_exit(), 0);
  ASSERT_EQ(watching.wait_for(60s), std::future_status::ready);
  ASSERT_TRUE(wait_until([&] { return editor->ended.load(); }, 60s)) << "the editor's stream ends with the server";
  EXPECT_EQ(copy->undecodable, 0U);

  sqlite3* db = nullptr;
  const auto world = dir.path() / "world" / "world.sqlite";
  ASSERT_EQ(sqlite3_open_v2(world.c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
  std::size_t compared = 0, changed_chunks = 0, changes_applied = 0, off_blocks = 0;
  for (const auto& [pos, mine] : copy->chunks) {
    std::string problem;
    const auto stored = stored_chunk(db, pos, problem);
    if (!stored) {
      ADD_FAILURE() << fmt::format("{}: {}", pos, problem);
      continue;
    }
    ++compared;
    if (const auto it = copy->changed.find(pos); it != copy->changed.end()) {
      ++changed_chunks;
      changes_applied += it->second;
    }
    const auto [n, first] = differences(pos, mine, *stored);
    off_blocks += n;
    EXPECT_EQ(n, 0U) << fmt::format("{} blocks of {} read otherwise than the world; the first: {}", n, pos, first);
  }
  sqlite3_close(db);
  EXPECT_GE(compared, driven->touched.size());
  EXPECT_EQ(errors(server), 0U) << joined(server.lines());
  fmt::print(
      "view changes: {} moves and {} lines of {} writes into {} chunks ({} block changes told) in {:.1f} s, settled "
      "{:.1f} s after; {} chunks compared, {} of them changed after they came ({} changes), {} blocks off\n",
      driven->view_changes, driven->lines, driven->writes, driven->touched.size(), editor->changes.load(),
      moving_seconds, settled_seconds, compared, changed_chunks, changes_applied, off_blocks);
}

}  // namespace view_changes
}  // namespace
