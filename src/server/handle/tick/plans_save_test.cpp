// Plans are captured and forgotten in memory and written by the save, in the transaction of
// the blocks they were taken from: a save that does not commit keeps them for the next one,
// which writes each once, and the final save at shutdown writes them too.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "server/handle/tick/test_support.hpp"

namespace vossik_server::handle {
namespace {

using testing::LogCapture;
using vossik_core::coords::BlockPos;
using vossik_core::coords::ChunkPos;
using vossik_core::plan::Plan;

Plan one_block() {
  Plan plan;
  plan.size = {1, 1, 1};
  EXPECT_TRUE(plan.set({0, 0, 0}, "m:stone", 0x7FFFFFF));
  return plan;
}

class PlansSaved : public testing::SimFixture {
 protected:
  void SetUp() override {
    SimFixture::SetUp();
    set_up_env();
  }
  std::int64_t rows(const std::string& sql) {
    auto s = world().db().connection().prepare(sql);
    EXPECT_TRUE(s);
    EXPECT_TRUE(*s->step());
    return **s->column_i64(0);
  }
  std::int64_t stored(const std::string& name) {
    return rows("SELECT COUNT(*) FROM mod_plans WHERE mod_id = 'm' AND name = '" + name + "'");
  }
  void exec(const char* sql) { ASSERT_TRUE(world().db().connection().execute_batch(sql)) << sql; }
  std::size_t labelled(const std::vector<world::sqlclock::Call>& calls, std::string_view label) {
    std::size_t n = 0;
    for (const auto& call : calls) n += call.label == label ? 1 : 0;
    return n;
  }
};

// "Capture, then clear the area" and a forget in one tick, then a commit refused at its end:
// the file holds neither the new plan nor the cleared block, and keeps the forgotten plan;
// the readers still see the staged state, and the next save writes each change once.
TEST_F(PlansSaved, ACaptureAndAForgetRollBackWithTheSaveAndTheNextSaveWritesThemOnce) {
  const Plan plan = one_block();
  const BlockPos block{1, 1, 1};
  ASSERT_TRUE(world().apply("overworld", world::edit::Block{block, testing::STONE}, *env->source));
  ASSERT_TRUE(world().save_plan("m", "old", plan)->saved);
  save_step(*env, world());
  ASSERT_EQ(stored("old"), 1);
  ASSERT_FALSE(world().plans_staged());

  ASSERT_TRUE(world().save_plan("m", "new", plan)->saved);
  ASSERT_TRUE(world().apply("overworld", world::edit::Block{block, 0}, *env->source));
  ASSERT_EQ(world().delete_plan("m", "old"), true);
  exec(
      "CREATE TABLE parent (id INTEGER PRIMARY KEY);"
      "CREATE TABLE guard (id INTEGER REFERENCES parent(id) DEFERRABLE INITIALLY DEFERRED);"
      "CREATE TRIGGER refuse AFTER INSERT ON mod_plans BEGIN INSERT INTO guard VALUES (1); END;");
  {
    LogCapture logs;
    save_step(*env, world());
    EXPECT_EQ(logs.count("could not commit a save"), 1U);
  }
  EXPECT_EQ(stored("new"), 0);
  EXPECT_EQ(stored("old"), 1);
  auto chunk = world().db().load_chunk_in("overworld", ChunkPos{0, 0, 0});
  ASSERT_TRUE(chunk && *chunk);
  EXPECT_EQ((*chunk)->get_block(block)->cell(13), testing::STONE) << "the block stays with the plan left out";
  EXPECT_TRUE(world().plans_staged());
  EXPECT_EQ(world().plan_names("m"), std::vector<std::string>{"new"});
  EXPECT_EQ(world().load_plan("m", "new"), plan);
  EXPECT_EQ(world().load_plan("m", "old"), std::nullopt);

  exec("DROP TRIGGER refuse");
  static_cast<void>(world().calls().take());
  save_step(*env, world());
  std::vector<world::sqlclock::Call> calls = world().calls().take();
  EXPECT_EQ(labelled(calls, "save plan"), 1U);
  EXPECT_EQ(labelled(calls, "delete plan"), 1U);
  EXPECT_EQ(stored("new"), 1);
  EXPECT_EQ(stored("old"), 0);
  chunk = world().db().load_chunk_in("overworld", ChunkPos{0, 0, 0});
  ASSERT_TRUE(chunk && *chunk);
  EXPECT_EQ((*chunk)->get_block(block)->cell(13), 0);
  EXPECT_FALSE(world().plans_staged());

  save_step(*env, world());
  calls = world().calls().take();
  EXPECT_EQ(labelled(calls, "save plan") + labelled(calls, "delete plan"), 0U) << "written once";
}

// The final save writes what was staged since the last save step.
TEST_F(PlansSaved, TheFinalSaveWritesStagedPlans) {
  ASSERT_TRUE(world().save_plan("m", "kept", one_block())->saved);
  ASSERT_TRUE(shut_down(*env));
  env.reset();
  set_up_env();
  EXPECT_EQ(stored("kept"), 1);
  EXPECT_EQ(world().load_plan("m", "kept"), one_block());
}

}  // namespace
}  // namespace vossik_server::handle
