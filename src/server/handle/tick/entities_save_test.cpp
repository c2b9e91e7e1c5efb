#include <gtest/gtest.h>

#include "server/handle/tick/test_support.hpp"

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
  EXPECT_EQ(env->population->read()->dirty,
            (ent::DomainChunks{{"caves", {here}}, {"overworld", {there, here}}}));
  EXPECT_EQ(stored_rows(), 0);

  exec("DROP TRIGGER refuse");
  save_changed_entities(*env, world());
  EXPECT_EQ(stored_rows(), 2);
  EXPECT_TRUE(env->population->read()->dirty.empty());
}

}  // namespace
}  // namespace vossik_server::handle
