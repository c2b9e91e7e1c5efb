// g++ 12 may destroy a temporary twice when its full-expression holds co_await: nothing
// with a destructor is built inside a co_await expression here.
//
// What a client holds is what the world holds. An observer stands at the spawn while a crowd
// digs holes down through two chunks around it, fills some of them again and walks off; it
// keeps each chunk it is sent, applies the block changes that follow, keeps the light that
// comes for each chunk it holds, and follows the crowd's bodies as it is told of them. Once
// everything has settled, a client that joins afresh is served the world as it now is: for
// every chunk both hold, every cell and every light value of the observer's copy equals the
// fresh one, and the observer last saw each of the crowd where that player's own states say it
// stands, well along its way.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <gtest/gtest.h>

#include <asio/steady_timer.hpp>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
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
#include "core/phys/input.hpp"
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

// A place in cells from the world's origin.
using Cells = std::array<double, 3>;

Cells cells_of(ChunkPos origin, const proto::Vec3& local) {
  constexpr double side = vossik_core::coords::CELLS_PER_CHUNK_SIDE;
  return {side * origin.x + local[0], side * origin.y + local[1], side * origin.z + local[2]};
}

double distance(const Cells& a, const Cells& b) { return std::hypot(a[0] - b[0], a[1] - b[1], a[2] - b[2]); }

// How far `to` lies from `from` along the ground-plane direction of `way`.
double along(const Cells& from, const Cells& to, const proto::Vec3& way) {
  return ((to[0] - from[0]) * way[0] + (to[2] - from[2]) * way[2]) / std::hypot(way[0], way[2]);
}

// Another player's body as a client was told of it: where it was first and last.
struct Body {
  Cells first{};
  Cells last{};
  std::size_t moves = 0;  // deltas received
};

// What one client was sent of one chunk: the blob, the block changes after it, and the
// light that came after it (none yet: absent).
struct Held {
  std::vector<std::uint8_t> blob;
  std::vector<proto::Edit> edits;
  std::optional<std::vector<std::uint8_t>> light;
};

// Filled on the clients' thread while the test's thread polls it: the mutex guards the fields
// above it while the watching task runs; once its task has finished, the test reads
// them freely.
struct View {
  std::map<ChunkPos, Held> chunks;
  std::size_t changes = 0;  // block changes received
  Clock::time_point last_news = Clock::now();
  // Other players' bodies by name, and the names of the entities that carry them.
  std::map<std::string, Body> bodies;
  std::map<std::uint64_t, std::string> names;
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
  [[nodiscard]] std::optional<Body> body(const std::string& name) const {
    std::lock_guard lock(mutex);
    const auto it = bodies.find(name);
    if (it == bodies.end()) return std::nullopt;
    return it->second;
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
      // Bodies move on whether the world is quiet or not: they are no news of it.
      if (const auto* added = std::get_if<proto::server::EntitiesAdded>(&*next)) {
        for (const auto& def : added->entities) {
          if (!def.nametag) continue;
          view->names[def.entity] = *def.nametag;
          const Cells at = cells_of(def.origin, def.position);
          const auto [body, fresh] = view->bodies.try_emplace(*def.nametag, Body{at, at, 0});
          if (!fresh) body->second.last = at;
        }
      } else if (const auto* deltas = std::get_if<proto::server::EntityDeltas>(&*next)) {
        for (const auto& delta : deltas->deltas) {
          const auto named = view->names.find(delta.entity);
          if (named == view->names.end()) continue;
          Body& body = view->bodies[named->second];
          body.last = cells_of(delta.origin, delta.position);
          ++body.moves;
        }
      }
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

// The crowd's walk: one frame every 50 ms, each numbered for the tick the server is to take it
// in, LEAD ticks past the newest state its player has read (a frame for a tick the server has
// already taken is refused). The numbers rise by at least one a frame and stay within the
// queue's window even when no state comes meanwhile.
constexpr std::size_t FRAMES = 40;
constexpr std::uint64_t LEAD = 10;
static_assert(LEAD + FRAMES <= vossik_core::phys::input::InputQueue::WINDOW);
// A walking body moves its way at up to 0.645 cells a tick; the first tick of a walk from
// standing makes about 0.19.
constexpr double WALKING = 0.05;
// How far along its way a body goes at the least, in cells: the whole walk, 40 frames and the
// ten ticks the last is held, goes some 32 cells on open ground; nine frames in ten taken walk
// at least 36 ticks, some 22 cells.
constexpr double MIN_WALK = 15;

// One of the crowd's walk as its player read it from its own states. Filled on the clients'
// thread; the test's thread reads it under the mutex.
struct Walk {
  mutable std::mutex mutex;
  std::optional<proto::server::PlayerState> latest;  // the newest state read
  std::optional<Cells> from;                         // where the body stood when the first frame went
  std::vector<std::uint64_t> numbers;                // the frames' numbers, in the order sent
  // The frames whose tick the server's states have passed, and of those the frames whose tick
  // found the body walking its way.
  std::size_t passed = 0;
  std::size_t taken = 0;
  bool ended = false;  // the stream ended

  // Where the body stands by the newest state.
  [[nodiscard]] std::optional<Cells> at() const {
    std::lock_guard lock(mutex);
    if (!latest) return std::nullopt;
    return cells_of(latest->origin, latest->position);
  }
  // Every frame passed, the held walk over and the body all but still.
  [[nodiscard]] bool settled() const {
    std::lock_guard lock(mutex);
    return latest && passed == numbers.size() && numbers.size() == FRAMES &&
           latest->seq > numbers.back() + vossik_core::phys::input::InputQueue::HOLD &&
           std::hypot(latest->velocity[0], latest->velocity[2]) < WALKING / 5;
  }
};

// Reads until told to stop, keeping this player's states in `walk`: each frame is judged by the
// first state at or past its tick, taken when the body then moves `way` faster than WALKING.
asio::awaitable<void> follow(GameClient& client, proto::Vec3 way, std::shared_ptr<View> done,
                             std::shared_ptr<Walk> walk) {
  const double length = std::hypot(way[0], way[2]);
  while (!done->stop) {
    auto next = co_await client.next();
    if (!next) break;
    const auto* state = std::get_if<proto::server::PlayerState>(&*next);
    if (state == nullptr) continue;
    const double speed = (state->velocity[0] * way[0] + state->velocity[2] * way[2]) / length;
    std::lock_guard lock(walk->mutex);
    walk->latest = *state;
    for (; walk->passed < walk->numbers.size() && walk->numbers[walk->passed] <= state->seq; ++walk->passed) {
      if (speed > WALKING) ++walk->taken;
    }
  }
  std::lock_guard lock(walk->mutex);
  walk->ended = true;
}

// One of the crowd: digs a hole two blocks deep at `hole`, fills its bottom again, walks off
// along `way` for two seconds, and reads on until told to stop. Each dig and the placement
// waits for the server to answer it, so that a slow server sees them one at a time. Answers
// whether it got that far with its stream open.
asio::awaitable<bool> work(GameClient& client, std::string name, BlockPos hole, proto::Vec3 way,
                           std::shared_ptr<View> done, Steps& steps, std::shared_ptr<Walk> walk) {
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
  asio::co_spawn(co_await asio::this_coro::executor, follow(client, way, done, walk), asio::detached);
  // The first frame is numbered from a state read after the placement.
  for (;;) {
    {
      std::lock_guard lock(walk->mutex);
      if (walk->ended) co_return false;
      if (walk->latest) break;
    }
    co_await pause(std::chrono::milliseconds(5));
  }
  std::uint64_t number = 0;
  for (std::size_t k = 0; k < FRAMES; ++k) {
    {
      std::lock_guard lock(walk->mutex);
      number = std::max(walk->latest->seq + LEAD, number + 1);
      if (!walk->from) walk->from = cells_of(walk->latest->origin, walk->latest->position);
      walk->numbers.push_back(number);
    }
    proto::client::PlayerInput input;
    input.seq = number;
    input.movement = way;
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
  // chunks below as well. The crowd stands in a row along x through the spawn (bodies that
  // meet at one point are pushed apart along x), and each walks off from it along x or at a
  // slant, on open ground: no line of them, from anywhere in the row, crosses a hole within the
  // walk, so a body that is told to walk moves.
  struct Worker {
    BlockPos hole;
    proto::Vec3 walk;
  };
  const std::vector<Worker> crowd{{{1, 0, 2}, {1, 0, 0}},    {{-2, 0, 2}, {-1, 0, 0}}, {{1, 0, -2}, {3, 0, 1}},
                                  {{-2, 0, -2}, {-3, 0, 1}}, {{2, 0, 3}, {3, 0, -1}},  {{-1, 0, -3}, {-3, 0, -1}}};
  auto finished = std::make_shared<View>();
  Steps steps;
  std::vector<std::unique_ptr<GameClient>> workers;
  std::vector<std::shared_ptr<Walk>> walks;
  std::vector<std::future<bool>> working;
  for (std::size_t i = 0; i < crowd.size(); ++i) {
    workers.push_back(clients.client(addr, static_cast<std::uint8_t>(10 + i)));
    ASSERT_TRUE(workers.back());
    walks.push_back(std::make_shared<Walk>());
    working.push_back(clients.start(work(*workers.back(), "worker" + std::to_string(i), crowd[i].hole, crowd[i].walk,
                                         finished, steps, walks.back())));
  }
  for (auto& w : working) {
    ASSERT_EQ(w.wait_for(180s), std::future_status::ready);
    EXPECT_TRUE(w.get());
  }
  // Each of the crowd has come to rest wherever its walk took it, and the observer has been
  // told of its body there: the last place it heard of lies within a tracker's creep (under a
  // twelfth of a cell a tick, which stops being sent as the body slows) of the player's own.
  ASSERT_TRUE(wait_until(
      [&] { return std::all_of(walks.begin(), walks.end(), [](const auto& w) { return w->settled(); }); }, 120s))
      << "the crowd came to rest past its walk";
  const auto seen_where_they_stand = [&] {
    for (std::size_t i = 0; i < crowd.size(); ++i) {
      const auto body = observed->body("worker" + std::to_string(i));
      const auto at = walks[i]->at();
      if (!body || !at || distance(body->last, *at) > 0.5) return false;
    }
    return true;
  };
  EXPECT_TRUE(wait_until(seen_where_they_stand, 60s)) << "the observer was told where each of the crowd stands";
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

  // The crowd walked: the server took its frames, and the observer saw each of it go its way.
  std::size_t passed = 0, taken = 0;
  for (std::size_t i = 0; i < crowd.size(); ++i) {
    const std::string name = "worker" + std::to_string(i);
    const Walk& walk = *walks[i];
    std::lock_guard lock(walk.mutex);
    passed += walk.passed;
    taken += walk.taken;
    const auto body = observed->body(name);
    ASSERT_TRUE(body && walk.from && walk.latest) << name;
    const Cells at = cells_of(walk.latest->origin, walk.latest->position);
    std::printf(
        "crowd view: %s took %zu of %zu frames; went %.2f cells its way (%.2f all told); the observer heard of "
        "%zu moves and last saw it %.2f cells from where it stands, %.2f its way from where it first saw it\n",
        name.c_str(), walk.taken, walk.passed, along(*walk.from, at, crowd[i].walk), distance(*walk.from, at),
        body->moves, distance(body->last, at), along(body->first, body->last, crowd[i].walk));
    EXPECT_GE(along(*walk.from, at, crowd[i].walk), MIN_WALK) << name << " went its way";
    EXPECT_GE(along(*walk.from, body->last, crowd[i].walk), MIN_WALK - 0.5)
        << "the observer saw " << name << " go its way";
  }
  EXPECT_EQ(passed, crowd.size() * FRAMES) << "the server's states passed every frame's tick";
  EXPECT_GE(10 * taken, 9 * passed) << "the server took " << taken << " of " << passed << " frames";
  EXPECT_EQ(lagged, 0U);
  EXPECT_EQ(errors(server), 0U) << joined(server.lines());
}

}  // namespace world_view
}  // namespace
