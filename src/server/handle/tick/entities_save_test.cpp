#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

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
// domain; a chunk whose rows cannot be read keeps them and stays marked.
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

  // Damaged stored rows cannot be read: the chunk is held out and keeps its rows.
  exec("UPDATE entities SET data = x'00' WHERE domain = 'overworld'");
  {
    auto population = env->population->write();
    *population = ent::Population{};
    population->entities.spawn(cow("m:late"));
    population->dirty_chunk("overworld", here);
  }
  {
    LogCapture capture;
    save_changed_entities(*env, world());
    EXPECT_EQ(capture.count("could not load the entities for a chunk: "), 1U);
  }
  EXPECT_EQ(stored_rows(), 3);
  EXPECT_EQ(env->population->read()->dirty, (ent::DomainChunks{{"overworld", {here}}}));

  // The chunk unloads with its late mob standing in it: the unread rows stay and the mob is
  // added beside them. A failed write first takes the mob back, still not loaded.
  ASSERT_TRUE(world().chunk("overworld", here, *env->source));
  static_cast<void>(world().save_dirty_within(std::chrono::seconds(10)));
  exec("CREATE TRIGGER refuse BEFORE INSERT ON entities BEGIN SELECT RAISE(ABORT, 'refused'); END");
  env->unload_queue = {{"overworld", here}};
  {
    LogCapture capture;
    unload_some(*env, world());
    EXPECT_EQ(capture.count("keeping the unread stored entities of an unloaded chunk"), 1U);
    EXPECT_EQ(capture.count("could not save the mobs of unloaded chunks; keeping them: "), 1U);
  }
  EXPECT_EQ(stored_rows(), 3);
  {
    auto population = env->population->read();
    EXPECT_EQ(population->entities.live(), 1U);
    EXPECT_FALSE(population->is_loaded("overworld", here)) << "the stored rows are still unread";
    EXPECT_TRUE(population->is_dirty("overworld", here));
  }
  exec("DROP TRIGGER refuse");
  ASSERT_TRUE(world().chunk("overworld", here, *env->source));
  static_cast<void>(world().save_dirty_within(std::chrono::seconds(10)));
  env->unload_queue = {{"overworld", here}};
  unload_some(*env, world());
  EXPECT_EQ(world().resident("overworld", here), nullptr);
  EXPECT_EQ(stored_rows(), 4) << "the two unread rows, the one in caves and the late mob";
  EXPECT_EQ(env->population->read()->entities.live(), 0U);
  exec("UPDATE entities SET data = (SELECT data FROM entities WHERE domain = 'caves') WHERE data = x'00'");
  auto back = world().db().load_chunk_entities_in("overworld", here);
  ASSERT_TRUE(back);
  std::vector<std::string> repaired;
  for (const auto& e : *back) repaired.push_back(e.source);
  EXPECT_EQ(repaired, (std::vector<std::string>{"m:left", "m:left", "m:late"})) << "the repaired rows, then the mob";
}

}  // namespace
}  // namespace vossik_server::handle
