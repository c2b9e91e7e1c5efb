/*
 * Tests for the unload phase, driving `queue_far_chunks`, `unload_some` and `run_unload` directly
 * against a simulation built from a temporary world database. The fixture makes chunks resident
 * and saved, so only the condition under test can keep them in memory. SQLite triggers that abort
 * inserts stand in for failing writes, to check that entities and fluid survive a failed save and
 * are written by the next one. A second thread checks the drain's lock order, and `MovingFluid`
 * covers fluid that the solver keeps moving after a save.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/fluid/layer.hpp"
#include "server/handle/tick/test_support.hpp"
#include "server/handle/tick/world_steps.hpp"

namespace vossik_server::handle {
namespace {

using testing::LogCapture;
using testing::uuid;
using vossik_core::coords::BlockPos;
using vossik_core::coords::ChunkPos;
using vossik_core::fluid::make_state;
using vossik_core::identity::PlayerUuid;
using Queued = std::pair<std::string, ChunkPos>;

// A simulation whose players see 8 chunks around and 12 up and down, the configured defaults.
class Unloading : public testing::SimFixture {
 protected:
  // A view radius of 8 and 12 becomes a search margin of 10 across and 14 up and down, since
  // `margin` adds 2.
  void SetUp() override {
    SimFixture::SetUp();
    transport::endpoint::Startup s;
    s.control = control;
    s.max_players = 8;
    s.material_map = vossik_core::persist::MaterialMap::identity(8);
    s.view_radius = 8;
    s.vertical_view_radius = 12;
    shared = transport::endpoint::Shared::create(std::move(s));
    SimulationInputs in(testing::world_db(dir), shared, control);
    in.clock = &clock;
    env = set_up(in);
    ASSERT_TRUE(env);
  }
  // Resident and written, so that nothing keeps it from unloading.
  void resident(std::string_view domain, ChunkPos pos) {
    // Loading the chunk makes it resident, and the save right after clears its block changes, so
    // only what a test adds afterwards can keep it from unloading.
    ASSERT_TRUE(world().chunk(domain, pos, *env->source));
    static_cast<void>(world().save_dirty_within(std::chrono::seconds(10)));
  }
  std::vector<Queued> queued() const { return {env->unload_queue.begin(), env->unload_queue.end()}; }
  bool is_resident(std::string_view domain, ChunkPos pos) { return world().resident(domain, pos) != nullptr; }
  void exec(const char* sql) { ASSERT_TRUE(world().db().connection().execute_batch(sql)) << sql; }
  // Counts the rows of a table by reading the single column of `SELECT COUNT(*)`; used to check
  // what a later save wrote.
  std::int64_t rows(const char* table) {
    auto s = world().db().connection().prepare(std::string("SELECT COUNT(*) FROM ") + table);
    EXPECT_TRUE(s);
    EXPECT_TRUE(*s->step());
    return **s->column_i64(0);
  }
};

TEST_F(Unloading, TheSearchQueuesWhatNoPlayerOfItsDomainIsNear) {
  shared->add_player(uuid(1), shared->spawn());  // chunk (0, 0, 0) of "overworld"
  struct Case {
    const char* name;
    const char* domain;
    ChunkPos pos;
    bool queued;
  };
  // With h = 10 and v = 14: x 10 gives 100 <= 100, so it stays, and 11 gives 121, so it goes. dy
  // 14 is within v, but 15 is not. (6, 0, 8) gives 36 + 64 = 100 and stays, while (7, 0, 8) gives
  // 49 + 64 = 113 and goes.
  const Case cases[] = {
      {"10 across stays", "overworld", {10, 0, 0}, false},
      {"11 across goes", "overworld", {-11, 0, 0}, true},
      {"14 up stays", "overworld", {0, 14, 0}, false},
      {"15 down goes", "overworld", {0, -15, 0}, true},
      {"on the circle stays", "overworld", {6, 0, 8}, false},
      {"just off the circle goes", "overworld", {7, 0, 8}, true},
      {"a domain without players loses everything", "caves", {0, 0, 0}, true},
  };
  for (const Case& c : cases) resident(c.domain, c.pos);
  queue_far_chunks(*env, world());
  const std::vector<Queued> q = queued();
  for (const Case& c : cases) {
    const bool found = std::ranges::find(q, Queued{c.domain, c.pos}) != q.end();
    EXPECT_EQ(found, c.queued) << c.name;
  }
  EXPECT_EQ(q.front().first, "caves") << "domains in name order";
  std::vector<ChunkPos> overworld;
  for (const auto& [domain, pos] : q) {
    if (domain == "overworld") overworld.push_back(pos);
  }
  // Sorted by x, then y, then z: (-11, 0, 0) comes first, then (0, -15, 0), then (7, 0, 8).
  EXPECT_EQ(overworld, (std::vector<ChunkPos>{{-11, 0, 0}, {0, -15, 0}, {7, 0, 8}})) << "a domain's in position order";
}

TEST_F(Unloading, TheDrainTakesThirtyTwoATickAndPassesOverWhatIsUnsaved) {
  // 43 chunks in "caves", none near a player; sorted, x 0 brings y 0, 5, 6, 7 ahead of x 1 through
  // 39.
  for (std::int32_t x = 0; x < 40; ++x) resident("caves", ChunkPos{x, 0, 0});
  resident("caves", ChunkPos{0, 5, 0});
  resident("caves", ChunkPos{0, 6, 0});
  resident("caves", ChunkPos{0, 7, 0});
  // Unsaved blocks, fluid a mod poured that no save has written yet, and a mob that came in
  // since the last save.
  ASSERT_TRUE(world().apply("caves", world::edit::Block{BlockPos{0, 80, 0}, testing::STONE}, *env->source));
  // Block y 80 falls in chunk y 5 and fluid y 96 in chunk y 6, which the checks below rely on.
  env->ponds->write()->of("caves").set(BlockPos{0, 96, 0}, make_state(1, 27));
  {
    auto population = env->population->write();
    // Marking the chunk as read and then dirty makes `is_dirty` skip it in the drain.
    population->chunk_loaded("caves", ChunkPos{0, 7, 0}, {});
    population->dirty_chunk("caves", ChunkPos{0, 7, 0});
  }

  env->phases.reset();
  // 20 is a multiple of the search interval, so the queue is rebuilt before the drain; 21 on the
  // second call is not.
  run_unload(*env, world(), 20);  // the search, then the first drain
  EXPECT_TRUE(is_resident("caves", ChunkPos{0, 5, 0})) << "unsaved blocks";
  EXPECT_TRUE(is_resident("caves", ChunkPos{0, 6, 0})) << "unsaved fluid";
  EXPECT_TRUE(is_resident("caves", ChunkPos{0, 7, 0})) << "unsaved entities";
  ASSERT_FALSE(env->unload_queue.empty());
  // Trace: (0,0,0) is the 1st unload, then y 5, 6 and 7 are skipped uncounted, then x 1 through 31
  // make 32; x 32 through 39, 8 chunks, remain.
  EXPECT_EQ(env->unload_queue.front(), (Queued{"caves", ChunkPos{32, 0, 0}}))
      << "three skipped without counting, 32 unloaded";
  std::int32_t left = 0;
  for (const auto& [domain, pos] : env->unload_queue) left += domain == "caves" ? 1 : 0;
  EXPECT_EQ(left, 8);
  run_unload(*env, world(), 21);  // no search: the rest of the queue
  EXPECT_EQ(std::ranges::count(queued(), std::string("caves"), &Queued::first), 0);
  for (std::int32_t x = 0; x < 40; ++x) EXPECT_FALSE(is_resident("caves", ChunkPos{x, 0, 0})) << x;
  // Each `run_unload` marks the phase once, whether or not a search ran.
  EXPECT_EQ(labels(), (std::vector<std::string_view>{phase::UNLOAD, phase::UNLOAD}));
}

TEST_F(Unloading, MobsWhoseSaveFailedAreLiveAgainAndMarkedForTheNextSave) {
  const ChunkPos far{30, 0, 0};
  resident("overworld", far);
  {
    auto population = env->population->write();
    // Marking the chunk as read first means `keep_stored` is false, so a failed save returns the
    // cow to the live set and marks it dirty instead of keeping it unread.
    population->chunk_loaded("overworld", far, {});
    vossik_core::ent::Entity cow;
    cow.transform.chunk = far;
    cow.source = "m:cow";
    population->entities.spawn(cow);
  }
  // Every entity insert aborts, so `save_entities_by_domain` fails inside `save_frozen`.
  exec("CREATE TRIGGER refuse BEFORE INSERT ON entities BEGIN SELECT RAISE(ABORT, 'refused'); END");
  // Filling the queue by hand skips the search and its timing.
  env->unload_queue = {{"overworld", far}};
  {
    LogCapture logs;
    unload_some(*env, world());
    EXPECT_EQ(logs.count("ERROR vossik_server::handle: could not save the mobs of unloaded chunks; keeping them: "),
              1U);
  }
  // The chunk's blocks leave the world even though its entities could not be written.
  EXPECT_FALSE(is_resident("overworld", far));
  EXPECT_EQ(env->population->read()->entities.live(), 1U);
  EXPECT_TRUE(env->population->read()->dirty.at("overworld").contains(far));

  exec("DROP TRIGGER refuse");
  save_changed_entities(*env, world());
  EXPECT_EQ(rows("entities"), 1);
}

// Held together, the light lock comes before the fluid lock, as in the phases that light
// chunks. With the fluid lock held elsewhere, the drain must be seen waiting for it while
// already holding the light; had it taken the fluid lock first, it would wait without the
// light, and a phase lighting chunks meanwhile would deadlock against it.
TEST_F(Unloading, TheDrainTakesTheLightBeforeTheFluid) {
  const ChunkPos far{30, 0, 0};
  resident("overworld", far);
  env->unload_queue = {{"overworld", far}};
  // This thread holds the fluid write lock, so the drain thread blocks at `ponds->write()` after
  // taking the population and light locks.
  std::optional<fluid::Locked::WriteGuard> held(env->ponds->write());
  std::thread drain([&] { unload_some(*env, world()); });
  bool light_held = false;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!light_held && std::chrono::steady_clock::now() < deadline) {
    // A failed `try_read` means another thread holds the light lock, which can only be the waiting
    // drain; the loop gives up after 10 seconds.
    light_held = !env->lights->try_read().has_value();
    if (!light_held) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // Releasing the fluid lock lets the drain finish so the thread can be joined.
  held.reset();
  drain.join();
  EXPECT_TRUE(light_held) << "the drain waited for the fluid lock without the light";
  EXPECT_FALSE(is_resident("overworld", far));
}

// Fluid that keeps moving in a chunk: a column falling through air.
class MovingFluid : public Unloading {
 protected:
  const ChunkPos far{30, 0, 0};
  // Block x 488 lies in chunk x 30, the chunk loaded below; the fluid set here at y 15 falls
  // through air.
  const BlockPos top{30 * 16 + 8, 15, 8};
  void SetUp() override {
    Unloading::SetUp();
    resident("overworld", far);
    env->ponds->write()->of("overworld").chunk_loaded(far, {}, world::resident_map(world(), "overworld"));
    env->ponds->write()->of("overworld").set(top, make_state(1, 27));
    // Solving, saving and solving again leaves the chunk in `moved()` with nothing in `dirty()`,
    // which is the case the drain must still skip.
    run_fluid(*env, world(), 0);
    save_changed_fluid(*env, world());
    run_fluid(*env, world(), 2);
    auto ponds = env->ponds->read();
    ASSERT_TRUE(ponds->find("overworld")->dirty().empty());
    ASSERT_TRUE(ponds->find("overworld")->moved().contains(far)) << "the solver moved it since the save";
  }
  // Returns a copy of the in-memory layer, or nullopt once the chunk's fluid has been unloaded.
  std::optional<vossik_core::fluid::layer::FluidLayer> held() {
    const auto* layer = env->ponds->read()->find("overworld")->layer(far);
    return layer ? std::optional(*layer) : std::nullopt;
  }
};

// Moved fluid is written by the periodic save with everything else, never by an unload of its
// own: the chunk stays until a save has written it, then unloads and reads back equal.
TEST_F(MovingFluid, StaysUntilASaveWritesItThenUnloadsAndReadsBackEqual) {
  const auto before = held();
  ASSERT_TRUE(before);
  env->unload_queue = {{"overworld", far}};
  unload_some(*env, world());
  EXPECT_TRUE(is_resident("overworld", far)) << "moved since the save";
  EXPECT_EQ(held(), before);
  // Reads the stored row straight from the database, which still holds the state from the
  // fixture's save.
  auto kept = world().db().load_chunk_fluid_in("overworld", far);
  ASSERT_TRUE(kept);
  EXPECT_NE(*kept, before) << "what moved since the save is not written outside a save";

  // After the periodic save has written the moved fluid, nothing holds the chunk back and its
  // layer leaves memory.
  ASSERT_TRUE(save_step(*env, world()));
  env->unload_queue = {{"overworld", far}};
  unload_some(*env, world());
  EXPECT_FALSE(is_resident("overworld", far));
  EXPECT_EQ(held(), std::nullopt);
  auto stored = world().load_fluid("overworld", far);
  ASSERT_TRUE(stored);
  EXPECT_EQ(*stored, before);
}

TEST_F(MovingFluid, AFailedPeriodicSaveWritesTheSameChunksNextTime) {
  // Every fluid insert aborts, so the save fails.
  exec("CREATE TRIGGER refuse BEFORE INSERT ON chunk_fluid BEGIN SELECT RAISE(ABORT, 'refused'); END");
  {
    LogCapture logs;
    save_changed_fluid(*env, world());
    EXPECT_EQ(logs.count("ERROR vossik_server::handle: could not save fluid: "), 1U);
  }
  // The failed save leaves the chunk the solver moved in `dirty()`, so the next save picks it up
  // again.
  EXPECT_EQ(env->ponds->read()->find("overworld")->dirty(), std::set<ChunkPos>{far});
  exec("DROP TRIGGER refuse");
  save_changed_fluid(*env, world());
  // One row, for the one chunk, once the trigger is gone.
  EXPECT_EQ(rows("chunk_fluid"), 1);
  EXPECT_TRUE(env->ponds->read()->find("overworld")->dirty().empty());
}

}  // namespace
}  // namespace vossik_server::handle
