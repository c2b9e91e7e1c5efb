/*
 * Tests the light phase: the budget rule of light_within, driven by a fake clock, and run_arrivals
 * on a fixture where a watcher holds the overworld's chunk (0, 0, 0), so light for that chunk
 * reaches the watcher's own queue and never the broadcast stream. The phase cases cover a tick
 * with no arrivals, fluid loaded only in the overworld, a chunk listed twice, a chunk already lit,
 * a budget per domain whose put-back chunks are taken next tick, and an entity read that fails and
 * is tried again.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "server/handle/tick/mods_turn.hpp"
#include "server/handle/tick/test_support.hpp"

namespace vossik_server::handle {
namespace {

using testing::LogCapture;
using testing::STONE;
using vossik_core::coords::ChunkPos;
using Ms = std::chrono::milliseconds;

// ---- the lighting budget

TEST(LightBudget, LightsWhatFitsAndPutsTheRestBack) {
  // Before lighting another chunk, light_within adds the average cost so far to the time spent. At
  // 4 ms a chunk, after one chunk that is 4 + 4 = 8, within the budget, so a second is lit; after
  // two it is 8 + 4 = 12, so the rest go back. At 3 ms the second check gives 6 + 3 = 9 and the
  // rest go back. With chunks 0, 1 and 5 already lit, 2 and 3 are lit and only 4 goes back.
  struct Case {
    const char* why;
    Ms per_chunk;
    std::vector<int> already_lit;  // x of the chunks that hold light already
    std::size_t lit;
    std::size_t put_back;
  };
  const std::vector<Case> cases = {
      {"3 ms a chunk: two fit, 6 + 3 does not", Ms(3), {}, 2, 4},
      {"4 ms a chunk: 4 + 4 is exactly the budget and still lights", Ms(4), {}, 2, 4},
      {"20 ms a chunk: the first is always lit", Ms(20), {}, 1, 5},
      {"1 ms a chunk: everything fits", Ms(1), {}, 6, 0},
      {"lit chunks are dropped, not lit nor put back", Ms(3), {0, 1, 5}, 2, 1},
  };
  for (const Case& c : cases) {
    sim::testing::FakeClock clock;
    std::vector<ChunkPos> arrived;
    // Six candidates along x, so lit plus put back plus already lit makes six in every case.
    for (int x = 0; x < 6; ++x) arrived.push_back(ChunkPos{x, 0, 0});
    std::vector<ChunkPos> lit;
    const auto back = light_within(
        arrived, clock, LIGHT_BUDGET,
        [&](ChunkPos p) { return std::count(c.already_lit.begin(), c.already_lit.end(), p.x) != 0; },
        [&](ChunkPos p) {
          lit.push_back(p);
          // Lighting advances the fake clock, so each chunk costs per_chunk as the budget check
          // sees it.
          clock.advance(c.per_chunk);
        });
    EXPECT_EQ(lit.size(), c.lit) << c.why;
    EXPECT_EQ(back.size(), c.put_back) << c.why;
    // A chunk is either lit or put back, never both.
    for (const ChunkPos& p : back) EXPECT_EQ(std::count(lit.begin(), lit.end(), p), 0) << c.why;
  }
}

// ---- the phase

// The ChunkLight messages broadcast since the last drain: none go that way. (g++ 12 takes the
// message variant inside the received item for uninitialised here; it is not.)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
std::size_t lights_broadcast(sync::Broadcast<transport::endpoint::Broadcast>::Receiver& receiver) {
  // Drains the receiver, counting only ChunkLight messages among whatever else was broadcast.
  std::size_t n = 0;
  while (auto got = receiver.try_recv()) {
    n += std::holds_alternative<vossik_core::proto::server::ChunkLight>(got->message) ? 1 : 0;
  }
  return n;
}
#pragma GCC diagnostic pop

class Arrivals : public testing::SimFixture {
 protected:
  void SetUp() override {
    SimFixture::SetUp();
    set_up_env();
    broadcasts.emplace(shared->subscribe_broadcasts());
    // The watcher's hold on overworld (0, 0, 0) is what makes light for that chunk reach
    // take_light.
    shared->hold_light(WATCHER, "overworld", ChunkPos{0, 0, 0});
  }
  // The tests rely on a chunk made resident being listed in its domain's arrivals.
  void resident(std::string_view domain, ChunkPos pos) { ASSERT_TRUE(world().chunk(domain, pos, *env->source)); }
  std::vector<ChunkPos>& arrived(std::string_view domain) {
    return world::World::space_of(world().spaces(), domain).arrived;
  }
  [[nodiscard]] std::vector<std::string_view> parts() const {
    std::vector<std::string_view> out;
    for (const auto& p : env->phases.parts) out.push_back(p.part);
    return out;
  }
  [[nodiscard]] std::uint64_t arrived_count() const {
    std::uint64_t n = 0;
    for (const auto& c : env->phases.counts) {
      if (c.phase == phase::LIGHT && c.label == "arrived") n += c.number;
    }
    return n;
  }
  void store_entity(std::string_view domain, ChunkPos pos) {
    vossik_core::ent::Entity e;
    e.source = "m";
    e.transform.chunk = pos;
    const std::vector<vossik_core::persist::ChunkEntities> batch = {{pos, {e}}};
    ASSERT_TRUE(world().db().save_chunk_entities_batch_in(domain, batch));
  }
  // The light the watcher, who holds the overworld's chunk (0, 0, 0), received since the last
  // call; nothing goes on the broadcast channel.
  std::size_t light_messages() {
    EXPECT_EQ(lights_broadcast(*broadcasts), 0U);
    // Taking the watcher's light empties it, so each call counts only what came since the one
    // before.
    return shared->take_light(WATCHER).chunks.size();
  }
  static inline const vossik_core::identity::PlayerUuid WATCHER{{7}};

  std::optional<sync::Broadcast<transport::endpoint::Broadcast>::Receiver> broadcasts;
};

TEST_F(Arrivals, ADomainWithoutArrivalsRecordsNothing) {
  // With nothing arrived, the domain is skipped before any count or part, and only the phase mark
  // remains.
  arrived("overworld").clear();
  env->phases.reset();
  run_arrivals(*env, world());
  EXPECT_TRUE(env->phases.parts.empty());
  EXPECT_TRUE(env->phases.counts.empty());
  EXPECT_EQ(labels(), std::vector<std::string_view>{phase::LIGHT});
}

TEST_F(Arrivals, OnlyTheOverworldLoadsFluid) {
  resident("dungeon", ChunkPos{0, 0, 0});
  env->phases.reset();
  run_arrivals(*env, world());
  // The dungeon records no "fluid load" part.
  EXPECT_EQ(parts(), (std::vector<std::string_view>{"entities", "relight", "broadcast"}));

  resident("overworld", ChunkPos{0, 0, 0});
  resident("dungeon", ChunkPos{1, 0, 0});
  env->phases.reset();
  run_arrivals(*env, world());
  EXPECT_EQ(parts(), (std::vector<std::string_view>{"entities", "relight", "broadcast", "fluid load"}));
  // The count sums the "arrived" entries of both domains: one chunk each.
  EXPECT_EQ(arrived_count(), 2U);
  EXPECT_EQ(env->ponds->read()->find("dungeon"), nullptr);
  EXPECT_NE(env->ponds->read()->find("overworld"), nullptr);
}

TEST_F(Arrivals, AChunkListedTwiceTakesItsEntitiesOnceAndIsLitOnce) {
  store_entity("overworld", ChunkPos{0, 0, 0});
  resident("overworld", ChunkPos{0, 0, 0});
  arrived("overworld").push_back(ChunkPos{0, 0, 0});
  // Clears the calls made so far, so only the phase's entity reads are counted below.
  static_cast<void>(world().calls().take());
  static_cast<void>(light_messages());
  run_arrivals(*env, world());
  // The seen set in load_entities drops the duplicate, so the stored entity is taken in once.
  EXPECT_EQ(env->population->read()->entities.live(), 1U);
  const auto calls = world().calls().take();
  EXPECT_EQ(std::count_if(calls.begin(), calls.end(),
                          [](const auto& c) { return c.label == world::sqlclock::label::LOAD_ENTITIES; }),
            1);
  // The second listing finds the chunk already lit and is skipped.
  EXPECT_EQ(light_messages(), 1U);
  EXPECT_TRUE(arrived("overworld").empty());
}

TEST_F(Arrivals, AChunkLitWhileServedIsDroppedUnsent) {
  resident("overworld", ChunkPos{0, 0, 0});
  {
    auto lights = env->lights->write();
    static const light::Dry dry;
    // Lit before the phase runs, so the lit test in run_arrivals skips it: nothing is sent and
    // nothing is put back.
    static_cast<void>(lights->of("overworld").chunk_loaded_with_fluid("overworld", world(), ChunkPos{0, 0, 0}, dry));
  }
  static_cast<void>(light_messages());
  run_arrivals(*env, world());
  EXPECT_EQ(light_messages(), 0U);
  EXPECT_TRUE(arrived("overworld").empty());
}

TEST_F(Arrivals, EachDomainGetsItsOwnBudget) {
  for (int x = 0; x < 3; ++x) {
    resident("overworld", ChunkPos{x, 0, 0});
    resident("dungeon", ChunkPos{x, 0, 0});
  }
  // Every look at the clock finds 3 ms gone: two chunks of each domain fit.
  clock.jumps.assign(1000, Ms(3));
  run_arrivals(*env, world());
  EXPECT_EQ(arrived("overworld"), std::vector<ChunkPos>{(ChunkPos{2, 0, 0})});
  EXPECT_EQ(arrived("dungeon"), std::vector<ChunkPos>{(ChunkPos{2, 0, 0})});

  // Next tick the put-back chunk is taken again, counted again, and lit.
  env->phases.reset();
  run_arrivals(*env, world());
  // Each domain counts its one put-back chunk again.
  EXPECT_EQ(arrived_count(), 2U);
  EXPECT_TRUE(arrived("overworld").empty());
  EXPECT_NE(env->lights->read()->find("dungeon")->layer(ChunkPos{2, 0, 0}), nullptr);
}

// The arrivals of one tick are read together; a chunk whose rows fail is not taken in, and the
// chunk arriving beside it is.
TEST_F(Arrivals, AFailedEntityReadIsTriedAgainAtTheNextArrival) {
  store_entity("overworld", ChunkPos{0, 0, 0});
  // Runs before the second store, so only chunk (0, 0, 0)'s row holds unreadable data.
  ASSERT_TRUE(world().db().connection().execute_batch("UPDATE entities SET data = x'ff00ff'"));
  store_entity("overworld", ChunkPos{1, 0, 0});
  resident("overworld", ChunkPos{0, 0, 0});
  resident("overworld", ChunkPos{1, 0, 0});
  {
    LogCapture logs;
    run_arrivals(*env, world());
    EXPECT_EQ(env->population->read()->entities.live(), 1U) << "the neighbour's entity is taken in";
    const auto lines = logs.with("could not load the entities for a chunk: ");
    ASSERT_EQ(lines.size(), 1U);
    EXPECT_NE(lines[0].find("domain=\"overworld\""), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find("ChunkPos { x: 0, y: 0, z: 0 }"), std::string::npos) << lines[0];
  }
  // A failed chunk is not marked loaded, which is what lets its next arrival read it again.
  EXPECT_FALSE(env->population->read()->loaded.at("overworld").contains(ChunkPos{0, 0, 0}));

  // Stores a readable entity for the failed chunk and lists it again; the read now succeeds and
  // adds the second live entity.
  store_entity("overworld", ChunkPos{0, 0, 0});
  arrived("overworld").push_back(ChunkPos{0, 0, 0});
  run_arrivals(*env, world());
  EXPECT_EQ(env->population->read()->entities.live(), 2U);
}

}  // namespace
}  // namespace vossik_server::handle
