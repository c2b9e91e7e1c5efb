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
    auto slot = endpoint::PlayerSlot::claim(shared, p, "Ann");
    ASSERT_TRUE(slot);
    slots.emplace(p, std::move(*slot));
    shared->ensure_inventory(p);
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

}  // namespace
}  // namespace vossik_server::handle
