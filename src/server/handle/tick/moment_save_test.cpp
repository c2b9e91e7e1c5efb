// The save step writes one moment of the world: the edited chunks, the mods' storage, the
// inventories and the entities reach the file in one transaction or not at all.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <string>
#include <utility>

#include "server/handle/tick/frame.hpp"
#include "server/handle/tick/test_support.hpp"
#include "server/handle/tick/world_steps.hpp"

namespace vossik_server::handle {
namespace {

using testing::LogCapture;
using testing::uuid;
using vossik_core::coords::BlockPos;
using vossik_core::coords::ChunkPos;
using vossik_core::identity::PlayerUuid;
namespace endpoint = transport::endpoint;

class MomentSave : public testing::SimFixture {
 protected:
  void SetUp() override {
    SimFixture::SetUp();
    set_up_env();
  }
  void TearDown() override { slots.clear(); }
  void connect(const PlayerUuid& p) {
    testing::seat(shared, slots, p, "Ann");
    sync_joins_and_leaves(*env, world());
  }
  std::int64_t rows(const std::string& table) {
    auto s = world().db().connection().prepare("SELECT COUNT(*) FROM " + table);
    EXPECT_TRUE(s);
    EXPECT_TRUE(*s->step());
    return **s->column_i64(0);
  }
  void exec(const char* sql) { ASSERT_TRUE(world().db().connection().execute_batch(sql)) << sql; }
  bool dirty(ChunkPos pos) {
    const auto& d = world().spaces().at("overworld").dirty;
    return std::ranges::find(d, pos) != d.end();
  }

  std::map<PlayerUuid, endpoint::PlayerSlot> slots;
};

// A commit refused at its end (a deferred constraint the save's writes break) leaves nothing
// of the save in the file and every part of it marked for the next save, which writes it all.
TEST_F(MomentSave, ACommitThatFailsLeavesNothingAndTheNextSaveWritesEverything) {
  const PlayerUuid p = uuid(1);
  const ChunkPos here{0, 0, 0};
  connect(p);
  save_step(*env, world());  // the spawn chunk the join made resident, generated
  ASSERT_FALSE(dirty(here));
  ASSERT_TRUE(world().apply("overworld", world::edit::Block{BlockPos{1, 1, 1}, testing::STONE}, *env->source));
  shared->credit(p, {vossik_core::inventory::Stack{testing::STONE, 27, {}, {}, {}}});
  env->storage.set("m", "given", vossik_core::storage::Value::boolean(true));
  {
    auto population = env->population->write();
    population->chunk_loaded("overworld", ChunkPos{2, 0, 0}, {});
    vossik_core::ent::Entity cow;
    cow.transform.chunk = ChunkPos{2, 0, 0};
    cow.source = "m:cow";
    population->entities.spawn(cow);
    population->dirty_chunk("overworld", ChunkPos{2, 0, 0});
  }
  const std::int64_t chunks_before = rows("chunks");
  exec(
      "CREATE TABLE parent (id INTEGER PRIMARY KEY);"
      "CREATE TABLE guard (id INTEGER REFERENCES parent(id) DEFERRABLE INITIALLY DEFERRED);"
      "CREATE TRIGGER refuse AFTER INSERT ON players BEGIN INSERT INTO guard VALUES (1); END;");
  {
    LogCapture logs;
    save_step(*env, world());
    EXPECT_EQ(
        logs.count("ERROR vossik_server::handle: could not commit a save; keeping its changes for the next one: "), 1U);
  }
  EXPECT_EQ(rows("players"), 0);
  EXPECT_EQ(rows("mod_storage"), 0);
  EXPECT_EQ(rows("entities"), 0);
  auto stored = world().db().load_chunk_in("overworld", here);
  ASSERT_TRUE(stored && *stored);
  EXPECT_EQ((*stored)->get_block(BlockPos{1, 1, 1})->cell(13), 0) << "the edit did not land";
  EXPECT_EQ(rows("chunks"), chunks_before);
  EXPECT_TRUE(dirty(here));
  EXPECT_TRUE(world().spaces().at("overworld").edited.contains(here));
  EXPECT_TRUE(env->population->read()->is_dirty("overworld", ChunkPos{2, 0, 0}));

  exec("DROP TRIGGER refuse");
  save_step(*env, world());
  EXPECT_EQ(rows("players"), 1);
  EXPECT_EQ(rows("mod_storage"), 1);
  EXPECT_EQ(rows("entities"), 1);
  stored = world().db().load_chunk_in("overworld", here);
  ASSERT_TRUE(stored && *stored);
  EXPECT_EQ((*stored)->get_block(BlockPos{1, 1, 1})->cell(13), testing::STONE);
  EXPECT_FALSE(dirty(here));

  // Nothing changed since: the inventory is not written again.
  exec("CREATE TRIGGER again AFTER UPDATE ON players BEGIN SELECT RAISE(ABORT, 'written again'); END");
  LogCapture quiet;
  save_step(*env, world());
  EXPECT_EQ(quiet.count("ERROR"), 0U);

  // The committed save put the key in the file, so its removal is written by the next one.
  env->storage.set("m", "given", std::nullopt);
  save_step(*env, world());
  EXPECT_EQ(rows("mod_storage"), 0);
}

// Every edited chunk is written by one save step, past the time budget; terrain that was only
// generated is written within the budget as before.
TEST_F(MomentSave, EveryEditedChunkIsWrittenWhateverTheBudget) {
  constexpr std::int32_t EDITED = 70;
  for (std::int32_t x = 0; x < EDITED; ++x) {
    ASSERT_TRUE(world().apply("overworld", world::edit::Block{BlockPos{x * 16, 0, 0}, testing::STONE}, *env->source));
  }
  for (std::int32_t x = 0; x < EDITED; ++x) ASSERT_TRUE(world().chunk("overworld", ChunkPos{x, 5, 0}, *env->source));
  save_step(*env, world());
  for (std::int32_t x = 0; x < EDITED; ++x) EXPECT_FALSE(dirty(ChunkPos{x, 0, 0})) << x;
  EXPECT_TRUE(world().spaces().at("overworld").edited.empty());
  EXPECT_TRUE(env->chunks_left) << "the generated ones are spread over the following ticks";
  std::int64_t generated_left = 0;
  for (std::int32_t x = 0; x < EDITED; ++x) generated_left += dirty(ChunkPos{x, 5, 0}) ? 1 : 0;
  EXPECT_GT(generated_left, 0);
  EXPECT_LT(generated_left, EDITED) << "at least one batch of generated terrain was written";
}

// A part that fails, however it fails, leaves nothing of its save in the file: not the chunks
// written before it, not the parts after it (which once ran as transactions of their own
// when SQLite had ended the save's). The next save writes it all.
TEST_F(MomentSave, APartThatFailsLeavesNothingOfItsSaveInTheFile) {
  struct Case {
    const char* why;
    const char* refuse;
  };
  const std::vector<Case> cases = {
      {"a chunk batch is refused",
       "CREATE TRIGGER refuse BEFORE INSERT ON chunks BEGIN SELECT RAISE(ABORT, 'refused'); END"},
      {"SQLite ends the transaction on its own",
       "CREATE TRIGGER refuse BEFORE INSERT ON mod_storage BEGIN SELECT RAISE(ROLLBACK, 'gone'); END"},
      {"the entities are refused",
       "CREATE TRIGGER refuse BEFORE INSERT ON entities BEGIN SELECT RAISE(ABORT, 'refused'); END"},
  };
  const PlayerUuid p = uuid(1);
  connect(p);
  ASSERT_TRUE(save_step(*env, world()));
  std::int32_t round = 0;
  for (const Case& c : cases) {
    ++round;
    const BlockPos block{round, 1, 1};
    ASSERT_TRUE(world().apply("overworld", world::edit::Block{block, testing::STONE}, *env->source));
    shared->credit(p, {vossik_core::inventory::Stack{testing::STONE, 27, {}, {}, {}}});
    env->storage.set("m", "round", vossik_core::storage::Value::number(round));
    {
      auto population = env->population->write();
      vossik_core::ent::Entity cow;
      cow.transform.chunk = ChunkPos{round, 0, 5};
      cow.source = "m:cow";
      population->entities.spawn(cow);
      population->chunk_loaded("overworld", ChunkPos{round, 0, 5}, {});
      population->dirty_chunk("overworld", ChunkPos{round, 0, 5});
    }
    const auto player_row = world().db().load_player(p.to_hex()).value();
    const std::int64_t storage_rows = rows("mod_storage");
    const std::int64_t entity_rows = rows("entities");
    exec(c.refuse);
    {
      LogCapture logs;
      EXPECT_FALSE(save_step(*env, world())) << c.why;
    }
    EXPECT_EQ(world().db().load_player(p.to_hex()).value(), player_row) << c.why;
    EXPECT_EQ(rows("mod_storage"), storage_rows) << c.why;
    EXPECT_EQ(rows("entities"), entity_rows) << c.why;
    auto stored = world().db().load_chunk_in("overworld", ChunkPos{0, 0, 0});
    ASSERT_TRUE(stored && *stored) << c.why;
    EXPECT_EQ((*stored)->get_block(block)->cell(13), 0) << c.why << ": the edit did not land";
    EXPECT_TRUE(dirty(ChunkPos{0, 0, 0})) << c.why;

    exec("DROP TRIGGER refuse");
    ASSERT_TRUE(save_step(*env, world())) << c.why;
    EXPECT_NE(world().db().load_player(p.to_hex()).value(), player_row) << c.why;
    EXPECT_EQ(rows("mod_storage"), 1) << c.why;
    EXPECT_EQ(rows("entities"), entity_rows + 1) << c.why;
    stored = world().db().load_chunk_in("overworld", ChunkPos{0, 0, 0});
    ASSERT_TRUE(stored && *stored) << c.why;
    EXPECT_EQ((*stored)->get_block(block)->cell(13), testing::STONE) << c.why;
  }
}

// A write a handler queued after the edits phase and the storage mark it set in the same call
// reach the file together: the tick that saves applies the queue before its save, and the
// shutdown applies it before the final saves.
class QueuedWrites : public MomentSave {
 protected:
  const BlockPos block{3, 2, 1};
  void queue_and_mark() {
    ASSERT_EQ(shared->queue_seed("overworld", endpoint::BlockWrite{0, testing::STONE, {block.x, block.y, block.z}, 0}),
              plans::QueueAnswer::Queued);
    env->storage.set("m", "written", vossik_core::storage::Value::boolean(true));
  }
  static std::uint16_t cell_of(vossik_core::persist::WorldDb& db, BlockPos b) {
    auto stored = db.load_chunk_in("overworld", b.chunk());
    EXPECT_TRUE(stored && *stored);
    return stored && *stored ? (*stored)->get_block(b)->cell(13) : 0;
  }
};

TEST_F(QueuedWrites, TheTickThatSavesAppliesThemFirst) {
  run_tick(*env, 1);
  queue_and_mark();
  run_tick(*env, 40);
  ASSERT_TRUE(saved());
  EXPECT_EQ(rows("mod_storage"), 1);
  EXPECT_EQ(cell_of(world().db(), block), testing::STONE);
  EXPECT_TRUE(shared->drain_seeds().empty());
}

TEST_F(QueuedWrites, TheShutdownAppliesThemBeforeTheFinalSaves) {
  run_tick(*env, 0);
  queue_and_mark();
  ASSERT_TRUE(shut_down(*env));
  auto reopened = testing::world_db(dir);
  EXPECT_EQ(cell_of(reopened, block), testing::STONE);
  auto stored = reopened.load_mod_storage("m");
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->size(), 1U);
}

// Writes whose far chunks do not fit the tick's production stay queued, in order, and the save
// waits for them: it never holds the mark without the write.
TEST_F(QueuedWrites, ASaveWaitsForWritesThePacingHeldBack) {
  run_tick(*env, 1);
  constexpr std::int32_t FAR = 40;
  for (std::int32_t i = 0; i < FAR; ++i) {
    ASSERT_EQ(shared->queue_seed("overworld", endpoint::BlockWrite{0, testing::STONE, {i * 16, 400, 0}, 0}),
              plans::QueueAnswer::Queued);
  }
  queue_and_mark();
  run_tick(*env, 40);
  EXPECT_FALSE(saved()) << "the writes behind the far chunks wait, and the save with them";
  EXPECT_EQ(rows("mod_storage"), 0);
  std::uint64_t n = 41;
  for (; n < 40 + MOST_SAVE_WAITS + 2 && !saved(); ++n) run_tick(*env, n);
  ASSERT_TRUE(saved()) << "the save ran once nothing waited, within its bound";
  EXPECT_EQ(rows("mod_storage"), 1);
  EXPECT_EQ(cell_of(world().db(), block), testing::STONE);
  for (std::int32_t i = 0; i < FAR; ++i) EXPECT_TRUE(world().resident("overworld", BlockPos{i * 16, 400, 0}.chunk()));
}

// A chunk whose fluid a save writes is written by that save too, past the budget that spreads
// generated terrain over later ticks: the file never holds moved fluid beside a chunk that a
// restart would generate again.
TEST_F(MomentSave, AGeneratedChunkIsWrittenWithTheFluidThatMovedInIt) {
  constexpr std::int32_t GENERATED = 70;
  for (std::int32_t x = 0; x < GENERATED; ++x) ASSERT_TRUE(world().chunk("overworld", ChunkPos{x, 5, 0}, *env->source));
  const ChunkPos wet{GENERATED - 1, 5, 0};
  env->ponds->write()->of("overworld").set(BlockPos{wet.x * 16 + 1, wet.y * 16 + 1, 1},
                                           vossik_core::fluid::make_state(1, 27));
  ASSERT_TRUE(save_step(*env, world()));
  EXPECT_TRUE(env->chunks_left) << "generated terrain is still spread over later ticks";
  EXPECT_FALSE(dirty(wet)) << "but not the chunk the fluid lies in";
  EXPECT_EQ(rows("chunk_fluid"), 1);
}

}  // namespace
}  // namespace vossik_server::handle
