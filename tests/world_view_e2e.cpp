// g++ 12 may destroy a temporary twice when its full-expression holds co_await: nothing
// with a destructor is built inside a co_await expression here.
//
// What a client holds is what the world holds. An observer stands at the spawn while a crowd
// walks around it, digs holes down through two chunks and fills some of them again; it keeps
// each chunk it is sent, applies the block changes that follow, and keeps the light that
// comes for each chunk it holds. Once everything has settled, a client that joins afresh is
// served the world as it now is: for every chunk both hold, every cell and every light value
// of the observer's copy equals the fresh one.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <gtest/gtest.h>

#include <asio/steady_timer.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

#include "core/chunk.hpp"
#include "core/persist/codec.hpp"
#include "support/client_chunks.hpp"
#include "support/modded_server.hpp"

// Named inside the anonymous namespace: the end-to-end files compile in batches, and the
// helpers here must not meet another file's.
namespace {
namespace world_view {

using namespace vossik_test;
using namespace vossik_test::e2e;
using Clock = std::chrono::steady_clock;

constexpr std::uint16_t STONE = 2;
constexpr std::uint8_t VIEW = 2;

// What one client was sent of one chunk: the blob, the block changes after it, and the
// light that came after it (none yet: absent).
struct Held {
  std::vector<std::uint8_t> blob;
  std::vector<proto::Edit> edits;
  std::optional<std::vector<std::uint8_t>> light;
};

// Filled on the clients' thread while the test's thread polls it: the mutex guards the three
// fields above it while the watching task runs; once its task has finished, the test reads
// them freely.
struct View {
  std::map<ChunkPos, Held> chunks;
  std::size_t changes = 0;  // block changes received
  Clock::time_point last_news = Clock::now();
  mutable std::mutex mutex;
  std::atomic<bool> stop{false};
  std::atomic<bool> ended{false};

  [[nodiscard]] std::size_t held() const {
    std::lock_guard lock(mutex);
    return chunks.size();
  }
  // Whether nothing came for longer than `d`.
  [[nodiscard]] bool quiet_for(Clock::duration d) const {
    std::lock_guard lock(mutex);
    return Clock::now() - last_news > d;
  }
};

// Logs in, joins, asks for the view and keeps what it is sent until told to stop.
asio::awaitable<void> watch(GameClient& client, std::string name, std::shared_ptr<View> view) {
  auto entering = client.enter(std::move(name));
  if (const auto joined = co_await std::move(entering); joined.empty()) {
    view->ended = true;
    co_return;
  }
  const proto::ClientMessage distance = proto::client::ViewDistance{VIEW, VIEW};
  if (!(co_await client.send(distance))) {
    view->ended = true;
    co_return;
  }
  while (!view->stop) {
    auto next = co_await client.next();
    if (!next) break;
    std::lock_guard lock(view->mutex);
    if (auto* chunk = std::get_if<proto::server::Chunk>(&*next)) {
      view->chunks[chunk->pos] = Held{std::move(chunk->blob), {}, std::nullopt};
    } else if (auto* light = std::get_if<proto::server::ChunkLight>(&*next)) {
      if (auto it = view->chunks.find(light->pos); it != view->chunks.end()) it->second.light = std::move(light->light);
    } else if (const auto* forget = std::get_if<proto::server::ForgetChunk>(&*next)) {
      view->chunks.erase(forget->pos);
    } else if (const auto* changed = std::get_if<proto::server::BlockChanged>(&*next)) {
      ++view->changes;
      const ChunkPos c = std::visit(
          [](const auto& e) -> ChunkPos {
            if constexpr (std::is_same_v<std::decay_t<decltype(e)>, proto::edit::Cell>) {
              return e.pos.chunk();
            } else {
              return ChunkPos{e.pos.x >> 4, e.pos.y >> 4, e.pos.z >> 4};
            }
          },
          changed->edit);
      if (auto it = view->chunks.find(c); it != view->chunks.end()) it->second.edits.push_back(changed->edit);
    } else {
      continue;
    }
    view->last_news = Clock::now();
  }
  view->ended = true;
}

asio::awaitable<void> pause(std::chrono::milliseconds ms) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  timer.expires_after(ms);
  std::error_code ignored;
  co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
}

// Reads and drops whatever comes until told to stop.
asio::awaitable<void> drain(GameClient& client, std::shared_ptr<View> done) {
  while (!done->stop) {
    auto next = co_await client.next();
    if (!next) break;
  }
}

// The cells of block `at` that hold something, one bit each, after `edit`, when `filled` were
// before it.
std::uint32_t cells_after(std::uint32_t filled, BlockPos at, const proto::Edit& edit) {
  constexpr std::uint32_t FULL = (1U << 27) - 1;
  return std::visit(
      [&](const auto& e) -> std::uint32_t {
        using E = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<E, proto::edit::Cell>) {
          const BlockPos b = e.pos.block();
          if (b != at) return filled;
          const auto index =
              static_cast<std::uint32_t>((e.pos.x - 3 * b.x) + 3 * (e.pos.y - 3 * b.y) + 9 * (e.pos.z - 3 * b.z));
          return e.material != 0 ? filled | (1U << index) : filled & ~(1U << index);
        } else {
          if (e.pos != at) return filled;
          if constexpr (std::is_same_v<E, proto::edit::Block>) {
            return e.material != 0 ? FULL : 0;
          } else {
            return e.material != 0 ? e.mask & FULL : 0;
          }
        }
      },
      edit);
}

// The crowd's steps: each waits for the server's answer before the next is taken.
struct Steps {
  std::atomic<std::size_t> made{0};  // block changes the crowd was told it made
};

// Reads until this client's changes have left block `at`, whose cells `filled` holds now,
// empty (`empty`) or holding something (otherwise), or until the server's own states show
// `ticks` ticks since the first read (a refused step is not waited for past them); false when
// the stream ends first. Counts every change of this client's it reads in `steps`.
asio::awaitable<bool> answered(GameClient& client, BlockPos at, std::uint32_t filled, bool empty, std::uint64_t ticks,
                               Steps& steps) {
  std::optional<std::uint64_t> first;
  for (;;) {
    auto next = co_await client.next();
    if (!next) co_return false;
    if (const auto* changed = std::get_if<proto::server::BlockChanged>(&*next)) {
      if (changed->by != client.uuid()) continue;
      ++steps.made;
      filled = cells_after(filled, at, changed->edit);
      if ((filled == 0) == empty) co_return true;
    } else if (const auto* state = std::get_if<proto::server::PlayerState>(&*next)) {
      if (!first) first = state->seq;
      if (state->seq >= *first + ticks) co_return true;
    }
  }
}

// One of the crowd: digs a hole two blocks deep at `hole`, fills its bottom again, walks off
// along `walk` for two seconds, and reads on until told to stop. Each dig and the placement
// waits for the server to answer it, so that a slow server sees them one at a time. Answers
// whether it got that far with its stream open.
asio::awaitable<bool> work(GameClient& client, std::string name, BlockPos hole, proto::Vec3 walk,
                           std::shared_ptr<View> done, Steps& steps) {
  auto entering = client.enter(std::move(name));
  if (const auto joined = co_await std::move(entering); joined.empty()) co_return false;
  const proto::ClientMessage distance = proto::client::ViewDistance{VIEW, 1};
  if (!(co_await client.send(distance))) co_return false;
  // A dig of this ground ends within a few ticks: a hundred of the server's ticks are ample.
  constexpr std::uint64_t ANSWER_TICKS = 100;
  const BlockPos bottom{hole.x, hole.y - 1, hole.z};
  for (const BlockPos at : {hole, bottom}) {
    const proto::ClientMessage dig = proto::client::StartDig{at.cell_at(13)};
    if (!(co_await client.send(dig))) co_return false;
    if (!(co_await answered(client, at, (1U << 27) - 1, true, ANSWER_TICKS, steps))) co_return false;
  }
  proto::client::Place place;
  place.target = bottom.cell_at(13);
  place.material = STONE;
  const proto::ClientMessage placing = place;
  if (!(co_await client.send(placing))) co_return false;
  if (!(co_await answered(client, bottom, 0, false, ANSWER_TICKS, steps))) co_return false;
  asio::co_spawn(co_await asio::this_coro::executor, drain(client, done), asio::detached);
  for (std::uint64_t seq = 1; seq <= 40; ++seq) {
    proto::client::PlayerInput input;
    input.seq = seq;
    input.movement = walk;
    const proto::ClientMessage message = input;
    if (!(co_await client.send(message))) co_return false;
    co_await pause(std::chrono::milliseconds(50));
  }
  co_return true;
}

// Blobs and changes carry the world's ids; the test keeps them as they are.
const vossik_core::persist::MaterialMap IDS = vossik_core::persist::MaterialMap::identity(1024);

// The chunk a client holds: its blob with the changes since applied, as the client would.
std::optional<vossik_core::chunk::Chunk> rebuilt(ChunkPos pos, const Held& held) {
  auto chunk = vossik_core::persist::codec::decode_chunk(held.blob, pos, IDS, {});
  if (!chunk) return std::nullopt;
  for (const auto& edit : held.edits) vossik_test::apply_edit(*chunk, edit);
  return std::move(*chunk);
}

// The first cell where the two chunks differ, as text; empty when none does.
std::string first_difference(ChunkPos pos, const vossik_core::chunk::Chunk& a, const vossik_core::chunk::Chunk& b) {
  constexpr std::int32_t side = vossik_core::coords::CELLS_PER_CHUNK_SIDE;
  for (std::int32_t x = 0; x < side; ++x) {
    for (std::int32_t y = 0; y < side; ++y) {
      for (std::int32_t z = 0; z < side; ++z) {
        const SubNodePos cell{pos.x * side + x, pos.y * side + y, pos.z * side + z};
        const auto ma = a.get_subnode(cell);
        const auto mb = b.get_subnode(cell);
        if (ma != mb) {
          return "cell (" + std::to_string(cell.x) + ", " + std::to_string(cell.y) + ", " + std::to_string(cell.z) +
                 "): " + std::to_string(ma.value_or(65535)) + " against " + std::to_string(mb.value_or(65535));
        }
      }
    }
  }
  return "";
}

TEST(CrowdView, AClientsViewEqualsTheWorldsAfterACrowdMovedDugAndPlacedAroundIt) {
  TempDir dir;
  RunningServer run(config_with_mods(dir, {{"ground", GROUND_MOD}}));
  auto& [server, addr, clients] = run;
  ASSERT_FALSE(addr.empty()) << joined(server.lines());

  auto observer_client = clients.client(addr, 1);
  ASSERT_TRUE(observer_client);
  auto observed = std::make_shared<View>();
  auto observing = clients.start(watch(*observer_client, "observer", observed));
  ASSERT_TRUE(wait_until([&] { return observed->held() > 20 && observed->quiet_for(2s); }, 120s));

  // Holes on both sides of the chunk corner at the spawn, each two blocks deep: down into the
  // chunks below as well.
  struct Worker {
    BlockPos hole;
    proto::Vec3 walk;
  };
  const std::vector<Worker> crowd{{{1, 0, 0}, {1, 0, 0}},   {{-2, 0, 0}, {-1, 0, 0}}, {{0, 0, 1}, {0, 0, 1}},
                                  {{0, 0, -2}, {0, 0, -1}}, {{2, 0, 2}, {1, 0, 1}},   {{-2, 0, -2}, {-1, 0, -1}}};
  auto finished = std::make_shared<View>();
  Steps steps;
  std::vector<std::unique_ptr<GameClient>> workers;
  std::vector<std::future<bool>> working;
  for (std::size_t i = 0; i < crowd.size(); ++i) {
    workers.push_back(clients.client(addr, static_cast<std::uint8_t>(10 + i)));
    ASSERT_TRUE(workers.back());
    working.push_back(clients.start(
        work(*workers.back(), "worker" + std::to_string(i), crowd[i].hole, crowd[i].walk, finished, steps)));
  }
  for (auto& w : working) {
    ASSERT_EQ(w.wait_for(180s), std::future_status::ready);
    EXPECT_TRUE(w.get());
  }
  // Every change the crowd was told of has reached the observer before the quiet is looked for.
  const auto arrived = [&] {
    std::lock_guard lock(observed->mutex);
    return observed->changes >= steps.made.load();
  };
  ASSERT_TRUE(wait_until([&] { return arrived() && observed->quiet_for(3s); }, 120s))
      << "the crowd made " << steps.made.load() << " changes";

  auto fresh_client = clients.client(addr, 2);
  ASSERT_TRUE(fresh_client);
  auto fresh = std::make_shared<View>();
  auto refreshing = clients.start(watch(*fresh_client, "fresh", fresh));
  ASSERT_TRUE(wait_until([&] { return fresh->held() > 20 && fresh->quiet_for(3s); }, 120s));
  ASSERT_TRUE(observed->quiet_for(3s)) << "nothing changed meanwhile";
  observed->stop = true;
  fresh->stop = true;
  finished->stop = true;
  const std::size_t lagged = server.count("client fell behind the broadcast stream");
  // Every client's stream ends with the server; what they hold is read after that.
  server.signal(SIGTERM);
  EXPECT_EQ(server.wait_exit(), 0);
  ASSERT_EQ(observing.wait_for(30s), std::future_status::ready);
  ASSERT_EQ(refreshing.wait_for(30s), std::future_status::ready);

  EXPECT_GE(steps.made.load(), 6U) << "the crowd's digs and placements were answered";
  EXPECT_GE(observed->changes, steps.made.load()) << "the crowd's digs and placements reached the observer";
  std::size_t compared = 0, changed_chunks = 0;
  for (const auto& [pos, mine] : observed->chunks) {
    EXPECT_TRUE(mine.light) << "the observer holds light for every chunk it holds: " << pos.x << " " << pos.y << " "
                            << pos.z;
    const auto it = fresh->chunks.find(pos);
    if (it == fresh->chunks.end()) continue;
    ++compared;
    changed_chunks += mine.edits.empty() ? 0 : 1;
    const auto a = rebuilt(pos, mine);
    const auto b = rebuilt(pos, it->second);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(first_difference(pos, *a, *b), "") << "blocks of chunk " << pos.x << " " << pos.y << " " << pos.z;
    EXPECT_EQ(mine.light, it->second.light) << "light of chunk " << pos.x << " " << pos.y << " " << pos.z;
  }
  EXPECT_GE(compared, 20U);
  EXPECT_GE(changed_chunks, 4U) << "the holes reach into several chunks the observer holds";
  EXPECT_EQ(lagged, 0U);
  EXPECT_EQ(errors(server), 0U) << joined(server.lines());
}

}  // namespace world_view
}  // namespace
