#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "server/handle/tick/test_support.hpp"
#include "server/handle/tick/world_steps.hpp"

namespace vossik_server::handle {
namespace {

using testing::LogCapture;

class EntitySaves : public testing::SimFixture {
 protected:
  std::int64_t stored_rows() {
    auto s = world().db().connection().prepare("SELECT COUNT(*) FROM entities");
    EXPECT_TRUE(s);
    EXPECT_TRUE(*s->step());
    return **s->column_i64(0);
  }
  void exec(const char* sql) { ASSERT_TRUE(world().db().connection().execute_batch(sql)) << sql; }
  std::int64_t count(const char* sql) {
    auto s = world().db().connection().prepare(sql);
    EXPECT_TRUE(s) << sql;
    EXPECT_TRUE(s && *s->step()) << sql;
    return s ? **s->column_i64(0) : -1;
  }
};

TEST_F(EntitySaves, AFailedWriteLeavesTheChunksMarkedAndTheNextSaveWritesThem) {
  set_up_env();
  const ChunkPos here{1, 0, 2}, there{-3, 1, 0};
  {
    auto population = env->population->write();
    for (ChunkPos c : {here, there}) {
      vossik_core::ent::Entity cow;
      cow.transform.chunk = c;
      cow.source = "m:cow";
      population->entities.spawn(cow);
      population->dirty_chunk("overworld", c);
    }
    population->dirty_chunk("caves", here);
  }
  exec("CREATE TRIGGER refuse BEFORE INSERT ON entities BEGIN SELECT RAISE(ABORT, 'refused'); END");
  {
    LogCapture capture;
    save_changed_entities(*env, world());
    EXPECT_EQ(capture.count("could not save entities: "), 1U);
  }
  EXPECT_EQ(env->population->read()->dirty, (ent::DomainChunks{{"caves", {here}}, {"overworld", {there, here}}}));
  EXPECT_EQ(stored_rows(), 0);

  exec("DROP TRIGGER refuse");
  save_changed_entities(*env, world());
  EXPECT_EQ(stored_rows(), 2);
  EXPECT_TRUE(env->population->read()->dirty.empty());
}

// A save replaces a chunk's stored rows with its list: a chunk whose stored mobs were never
// brought in must not lose them when a mob arrives there or an entity leaves it for another
// domain; a row that can never be read is set aside, not lost, and the chunk is saved.
TEST_F(EntitySaves, AChunkNeverBroughtInKeepsItsStoredMobs) {
  set_up_env();
  const ChunkPos here{1, 0, 2};
  const auto cow = [&](const char* source) {
    vossik_core::ent::Entity e;
    e.transform.chunk = here;
    e.source = source;
    return e;
  };
  {
    auto population = env->population->write();
    population->entities.spawn(cow("m:stored"));
    population->dirty_chunk("overworld", here);
  }
  save_changed_entities(*env, world());
  ASSERT_EQ(stored_rows(), 1);
  // A fresh population, as after a restart: the chunk's stored mob is not live.
  {
    auto population = env->population->write();
    *population = ent::Population{};
    population->entities.spawn(cow("m:arrived"));
    population->dirty_chunk("overworld", here);
    // One that leaves for another domain marks the chunk in "overworld" too.
    const auto left = population->entities.spawn(cow("m:left"));
    population->set_domain(left, "caves");
  }
  save_changed_entities(*env, world());
  auto overworld = world().db().load_chunk_entities_in("overworld", here);
  ASSERT_TRUE(overworld);
  std::vector<std::string> sources;
  for (const auto& e : *overworld) sources.push_back(e.source);
  std::ranges::sort(sources);
  EXPECT_EQ(sources, (std::vector<std::string>{"m:arrived", "m:stored"}));
  EXPECT_EQ(world().db().load_chunk_entities_in("caves", here)->size(), 1U);
  EXPECT_EQ(env->population->read()->entities.live(), 3U) << "the stored mob is live once";

  // Damaged stored rows can never be read. The chunk does not unload while its late mob
  // waits for the save, read or not, so the mob is never written outside a save.
  exec("UPDATE entities SET data = x'00' WHERE domain = 'overworld'");
  {
    auto population = env->population->write();
    *population = ent::Population{};
    population->entities.spawn(cow("m:late"));
    population->dirty_chunk("overworld", here);
  }
  ASSERT_TRUE(world().chunk("overworld", here, *env->source));
  static_cast<void>(world().save_dirty_within(std::chrono::seconds(10)));
  env->unload_queue = {{"overworld", here}};
  unload_some(*env, world());
  EXPECT_NE(world().resident("overworld", here), nullptr);
  EXPECT_EQ(stored_rows(), 3);

  // The save sets the damaged rows aside as they are, each named, and writes the chunk.
  {
    LogCapture capture;
    save_changed_entities(*env, world());
    EXPECT_EQ(capture.count("WARN vossik_server::handle: a stored entity that cannot be read was set aside"), 2U);
  }
  EXPECT_EQ(stored_rows(), 2) << "the late mob, and the one in caves";
  EXPECT_EQ(count("SELECT COUNT(*) FROM entities_aside WHERE domain = 'overworld' AND data = x'00'"), 2);
  EXPECT_TRUE(env->population->read()->is_loaded("overworld", here));
  EXPECT_TRUE(env->population->read()->dirty.empty());

  // Saved, the chunk unloads with its mob, which is stored once.
  env->unload_queue = {{"overworld", here}};
  unload_some(*env, world());
  EXPECT_EQ(world().resident("overworld", here), nullptr);
  EXPECT_EQ(env->population->read()->entities.live(), 0U);
  auto back = world().db().load_chunk_entities_in("overworld", here);
  ASSERT_TRUE(back);
  ASSERT_EQ(back->size(), 1U);
  EXPECT_EQ(back->front().source, "m:late");
}

// A passing failure to read a chunk's stored rows holds the whole save back; nothing of it is
// written, and the next save writes it all.
TEST_F(EntitySaves, AChunkWhoseRowsCannotBeReadNowHoldsTheSaveBack) {
  set_up_env();
  const ChunkPos here{1, 0, 2};
  {
    auto population = env->population->write();
    vossik_core::ent::Entity e;
    e.transform.chunk = here;
    e.source = "m:cow";
    population->entities.spawn(e);
    population->dirty_chunk("overworld", here);
  }
  env->storage.set("m", "mark", vossik_core::storage::Value::boolean(true));
  exec("ALTER TABLE entities RENAME TO entities_away");
  {
    LogCapture capture;
    EXPECT_FALSE(save_step(*env, world()));
    EXPECT_EQ(capture.count("ERROR vossik_server::handle: could not load the entities for a chunk: "), 1U);
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM mod_storage"), 0);
  EXPECT_TRUE(env->population->read()->is_dirty("overworld", here));
  EXPECT_FALSE(env->population->read()->is_loaded("overworld", here));
  exec("ALTER TABLE entities_away RENAME TO entities");
  EXPECT_TRUE(save_step(*env, world()));
  EXPECT_EQ(count("SELECT COUNT(*) FROM mod_storage"), 1);
  EXPECT_EQ(stored_rows(), 1);
}

// An item dropped into a chunk whose stored row can never be read is saved with the chunk, by
// the periodic save before a kill as by the final save of a clean stop; the damaged row is
// kept aside as it was.
TEST_F(EntitySaves, AnItemDroppedBesideAnUnreadableRowSurvivesAKillAndAStop) {
  for (const bool clean_stop : {false, true}) {
    SCOPED_TRACE(clean_stop ? "a clean stop" : "a kill after the periodic save");
    const ChunkPos here{clean_stop ? 3 : 2, 0, -1};
    set_up_env();  // the same file each time
    exec(fmt::format("INSERT INTO entities (domain, chunk_x, chunk_y, chunk_z, version, data) VALUES "
                     "('overworld', {}, 0, -1, 4, x'0102')",
                     here.x)
             .c_str());
    {
      auto population = env->population->write();
      vossik_core::ent::Entity dropped;
      dropped.transform.chunk = here;
      dropped.source = "engine:item";
      dropped.item = vossik_core::inventory::Stack{testing::STONE, 27, {}, {}, {}};
      population->entities.spawn(dropped);
      population->dirty_chunk("overworld", here);
    }
    {
      LogCapture capture;
      if (clean_stop) {
        ASSERT_TRUE(shut_down(*env));
      } else {
        ASSERT_TRUE(save_step(*env, world()));
        env.reset();  // the kill: nothing more is written
      }
      EXPECT_EQ(capture.count("a stored entity that cannot be read was set aside"), 1U);
    }
    env.reset();
    auto reopened = testing::world_db(dir);
    auto stored = reopened.load_chunk_entities_in("overworld", here);
    ASSERT_TRUE(stored) << stored.error().message();
    ASSERT_EQ(stored->size(), 1U);
    ASSERT_TRUE(stored->front().item);
    EXPECT_EQ(stored->front().item->units, 27U);
    auto aside = reopened.connection().prepare(
        fmt::format("SELECT COUNT(*) FROM entities_aside WHERE data = x'0102' AND chunk_x = {}", here.x));
    ASSERT_TRUE(aside && *aside->step());
    EXPECT_EQ(**aside->column_i64(0), 1);
  }
}

}  // namespace
}  // namespace vossik_server::handle
