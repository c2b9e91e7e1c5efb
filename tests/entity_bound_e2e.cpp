// g++ 12 may destroy a temporary twice when its full-expression holds co_await: nothing
// with a destructor is built inside a co_await expression here.
//
// A mod beside the example terrain mod spawns collider entities every tick, as many as a tick
// takes, until the server refuses. The refusal is logged naming the mod; a player who joins
// then gets its chunks and is told of every one of those entities, in messages that each fit
// a frame; the simulation keeps ticking; SIGTERM stops the server cleanly; and the world
// reopens with the entities it saved, still refusing new ones.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <signal.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <algorithm>
#include <cstdio>

#include <gtest/gtest.h>

#include "support/modded_server.hpp"

namespace {

using namespace vossik_test::e2e;

constexpr std::uint64_t BOUND = 8'192;
constexpr std::string_view TAG = "a swarming mob with a name long enough to need more than one frame, number ";

// Spawns 500 mobs a tick on a 128 x 128 block square round the spawn, each with a box and a
// long name, and keeps asking every tick once refused.
constexpr const char* SWARM = R"(
local spawned = 0
game.register_on_tick(function()
  for i = 1, 500 do
    local n = spawned
    local id = game.spawn_entity{
      pos = {x = n % 128 - 64 + 0.5, y = 3 + n % 5, z = n // 128 % 128 - 64 + 0.5},
      collider = {width = 1.8, height = 2.7},
      nametag = "a swarming mob with a name long enough to need more than one frame, number " .. n,
    }
    if id == nil then return end
    spawned = spawned + 1
  end
end)
)";

struct Joined {
  std::uint64_t tick = 0;  // the simulation's tick at the join
  std::uint64_t mobs = 0;  // swarming mobs the client was told of
  int chunks = 0;
  std::size_t largest = 0;  // the largest entity message, encoded
};

// Joins and reads until `chunks` chunks and `mobs` swarming mobs came in (or the stream ended).
asio::awaitable<std::optional<Joined>> join_and_fill(GameClient& client, std::string name, int chunks,
                                                     std::uint64_t mobs) {
  const auto joined = co_await client.enter(std::move(name));
  Joined out;
  bool welcomed = false;
  for (const auto& m : joined) {
    if (const auto* w = std::get_if<proto::server::Welcome>(&m)) {
      out.tick = w->tick;
      welcomed = true;
    }
  }
  if (!welcomed) co_return std::nullopt;
  while (out.chunks < chunks || out.mobs < mobs) {
    auto m = co_await client.next();
    if (!m) break;
    if (std::holds_alternative<proto::server::Chunk>(*m)) ++out.chunks;
    if (const auto* added = std::get_if<proto::server::EntitiesAdded>(&*m)) {
      out.largest = std::max(out.largest, proto::encoded_size(*m));
      for (const auto& def : added->entities) {
        if (def.nametag && def.nametag->starts_with(TAG)) ++out.mobs;
      }
    }
  }
  co_return out;
}

TEST(EntityBound, ASwarmingModIsRefusedAtTheBoundAndTheWorldStaysPlayable) {
  TempDir dir;
  const auto config = vossik_test::config_with_mods(dir, {{"swarm", SWARM}}, vossik_test::Terrain::copied);

  {
    vossik_test::RunningServer run(config);
    auto& [server, addr, clients] = run;
    ASSERT_FALSE(addr.empty()) << "the server did not start";
    ASSERT_TRUE(server.wait_for("server running"));

    auto alice = clients.client(addr, 1);
    ASSERT_TRUE(alice);
    // Alice stands among them while they come, so their chunks are resident and they move.
    const auto first = clients.run(join_and_fill(*alice, "alice", 10, 0), 180s);
    ASSERT_TRUE(first && *first) << "alice could not join";

    const auto refused = server.wait_for("refused a mod's spawns", 300s);
    ASSERT_TRUE(refused) << "the swarm was never refused";
    EXPECT_EQ(field_of(*refused, "mod_id"), "swarm");
    EXPECT_EQ(field_of(*refused, "entities"), std::to_string(BOUND));

    // Bob joins the crowded world: his window fills and he is told of every mob, in several
    // messages, none of which was too large for a frame (it would have ended his connection).
    auto bob = clients.client(addr, 2);
    ASSERT_TRUE(bob);
    const auto t0 = std::chrono::steady_clock::now();
    const auto filled = clients.run(join_and_fill(*bob, "bob", 40, BOUND), 300s);
    ASSERT_TRUE(filled && *filled) << "bob could not join";
    EXPECT_EQ((*filled)->chunks, 40);
    EXPECT_EQ((*filled)->mobs, BOUND) << "told of every mob in view";
    EXPECT_LE((*filled)->largest, proto::MAX_MESSAGE);
    EXPECT_EQ(server.count("connection failed"), 0U);

    // The simulation keeps ticking: a later join sees the tick ten past bob's. Another player
    // joins every second or so until one does, for two minutes at most; a frozen tick never
    // would, and how fast the ticks come beside the swarm (slow in a sanitizer build on a busy
    // machine) is the benchmarks' business.
    std::optional<Joined> later;
    const auto until = std::chrono::steady_clock::now() + 120s;
    for (std::uint8_t key = 30;
         !later || (later->tick < (*filled)->tick + 10 && std::chrono::steady_clock::now() < until); ++key) {
      std::this_thread::sleep_for(1s);
      auto carol = clients.client(addr, key);
      ASSERT_TRUE(carol);
      const auto got = clients.run(join_and_fill(*carol, "carol" + std::to_string(key), 1, 0), 180s);
      ASSERT_TRUE(got && *got) << "carol could not join";
      later = **got;
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    const std::uint64_t ticks = later->tick - (*filled)->tick;
    std::printf(
        "ticks between joins: %llu in %.1f s (%.1f a second); over-budget tick lines: %zu; dropped-tick "
        "lines: %zu\n",
        static_cast<unsigned long long>(ticks), seconds, static_cast<double>(ticks) / seconds,
        server.count("a tick ran over its budget"), server.count("dropped ticks"));
    EXPECT_GE(ticks, 10U) << "the simulation stalled";
    EXPECT_EQ(server.count("refused a mod's spawns"), 1U) << "once a minute per mod";
    EXPECT_EQ(server.count("disabling mod"), 0U) << "the swarm was refused, not faulted";

    server.signal(SIGTERM);
    EXPECT_EQ(server.wait_exit(60s), 0);
    EXPECT_EQ(server.count("world flushed and closed"), 1U);
  }

  // The world reopens with its mobs, and the swarm is refused at once.
  vossik_test::RunningServer reopened(config);
  auto& [again, addr, clients] = reopened;
  ASSERT_FALSE(addr.empty()) << "the world did not reopen";
  auto dave = clients.client(addr, 4);
  ASSERT_TRUE(dave);
  const auto back = clients.run(join_and_fill(*dave, "dave", 10, BOUND), 300s);
  ASSERT_TRUE(back && *back) << "dave could not join";
  // Stored mobs count against the bound only once their chunk is brought in, so the swarm's
  // first ticks after the restart may add a few before the count catches up with the world.
  EXPECT_GE((*back)->mobs, BOUND) << "every saved mob came back";
  const auto refused = again.wait_for("refused a mod's spawns", 120s);
  ASSERT_TRUE(refused);
  EXPECT_EQ(field_of(*refused, "mod_id"), "swarm");
  again.signal(SIGTERM);
  EXPECT_EQ(again.wait_exit(60s), 0);
  EXPECT_EQ(again.count("world flushed and closed"), 1U);
}

}  // namespace
