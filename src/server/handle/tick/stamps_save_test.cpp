// The waiting stamps are part of the moment a save writes: after a kill the stamps of the last
// committed save go on from the entry after their last done one, over the blocks that save
// holds, and the world ends as if the stamp had never stopped.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "server/handle/tick/frame.hpp"
#include "server/handle/tick/test_support.hpp"

namespace vossik_server::handle {
namespace {
// Its own namespace: the test files compile in batches, and their helpers share names.
namespace stamps_saved {

using testing::LogCapture;
using vossik_core::coords::BlockPos;
using vossik_core::detgen::buffer::StampBlock;
using vossik_core::material::MaterialId;
using vossik_core::plan::Plan;

constexpr MaterialId STONE = testing::STONE;
constexpr MaterialId DIRT = 3;
constexpr std::int32_t LENGTH = 300;
// Where the stamp that is stopped lands, and where the same stamp run through lands.
constexpr BlockPos STOPPED{0, 5, 0};
constexpr BlockPos THROUGH{0, 5, 4};

std::size_t entries_of(const plans::Source& source) {
  if (const Plan* plan = std::get_if<Plan>(&source)) return plan->cells.size();
  return std::get<plans::Schematic>(source).size();
}

// Every block holds stone in two cells and dirt in two others: a block's second material is
// added to its first only when the stamp knows the block was written, which a resumed stamp
// must rebuild from its done entries.
Plan two_material_row() {
  Plan plan;
  plan.size = {LENGTH, 1, 1};
  for (std::int32_t i = 0; i < LENGTH; ++i) {
    const auto x = static_cast<std::uint16_t>(i);
    EXPECT_TRUE(plan.set({x, 0, 0}, "m:stone", 0b11));
    EXPECT_TRUE(plan.set({x, 0, 0}, "m:dirt", 0b1100));
  }
  return plan;
}

// The same as merges, with every seventh block's first cell cleared again by air.
plans::Schematic two_material_schematic() {
  plans::Schematic blocks;
  for (std::int32_t i = 0; i < LENGTH; ++i) {
    blocks.push_back(StampBlock{i, 0, 0, STONE, 0b11});
    blocks.push_back(StampBlock{i, 0, 0, DIRT, 0b1100});
    if (i % 7 == 0) blocks.push_back(StampBlock{i, 0, 0, vossik_core::material::AIR, 0b1});
  }
  return blocks;
}

class StampsSaved : public testing::SimFixture {
 protected:
  void SetUp() override {
    SimFixture::SetUp();
    start();
  }
  // Starts the simulation over the file as the server does; the names stamps resolve are
  // this world's two materials.
  void start() {
    shared = testing::shared_state(control, 24'000);
    vossik_core::material::Registry registry;
    ASSERT_EQ(registry.register_name("m:stone").value(), STONE);
    ASSERT_EQ(registry.register_name("m:dirt").value(), DIRT);
    auto db = vossik_core::persist::open_world_file(where ? where->path() : dir.path(), registry);
    ASSERT_TRUE(db);
    SimulationInputs in(std::move(*db), shared, control);
    in.seed = 7;
    in.clock = &clock;
    in.material_names = {{"m:stone", STONE}, {"m:dirt", DIRT}};
    env = set_up(in);
    ASSERT_TRUE(env);
  }
  // The process ends without a last save: only what a save committed is in the file.
  void kill_and_start() {
    env.reset();
    start();
  }
  // One tick's stamping: the pump, then the edits phase.
  void stamp_tick() {
    pump_stamps(*env);
    apply_edits(*env, world());
  }
  void stamp_all() {
    for (int i = 0; i < 100 && env->stamps->waiting() > 0; ++i) stamp_tick();
    ASSERT_EQ(env->stamps->waiting(), 0u);
  }
  // The cells of a block as the file holds them.
  std::array<MaterialId, 27> stored_cells(BlockPos b) {
    std::array<MaterialId, 27> out{};
    auto chunk = world().db().load_chunk_in("overworld", b.chunk());
    EXPECT_TRUE(chunk && *chunk);
    if (!chunk || !*chunk) return out;
    const auto view = (*chunk)->get_block(b);
    EXPECT_TRUE(view);
    if (!view) return out;
    for (std::uint8_t i = 0; i < 27; ++i) out[i] = view->cell(i);
    return out;
  }
  // After everything is saved, the stopped stamp's blocks equal the ones stamped through.
  void expect_same_as_through(const std::string& why, BlockPos stopped = STOPPED, BlockPos through = THROUGH) {
    ASSERT_TRUE(save_step(*env, world()));
    std::size_t differ = 0;
    for (std::int32_t x = 0; x < LENGTH; ++x) {
      if (stored_cells({stopped.x + x, stopped.y, stopped.z}) != stored_cells({through.x + x, through.y, through.z})) {
        ++differ;
        ADD_FAILURE() << why << ": block " << x << " differs";
        if (differ > 3) break;
      }
    }
    const auto first = stored_cells(stopped);
    EXPECT_EQ(first[1], STONE) << why;
    EXPECT_EQ(first[2], DIRT) << why;
    EXPECT_EQ(first[4], vossik_core::material::AIR) << why;
  }
  bool enqueue(BlockPos at, const plans::Source& source) {
    return std::visit([&](const auto& s) { return env->stamps->enqueue("overworld", at, s); }, source);
  }

  std::optional<testing::TempDir> where;  // a fresh file in place of the fixture's
};

TEST_F(StampsSaved, AStampHalfDoneAtASaveGoesOnAfterAKillAndEndsAsIfNeverStopped) {
  struct Case {
    const char* why;
    plans::Source source;
  };
  const Case cases[] = {
      {"a plan", two_material_row()},
      {"a schematic", two_material_schematic()},
  };
  std::int32_t z = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    const BlockPos stopped{STOPPED.x, STOPPED.y, z};
    const BlockPos through{THROUGH.x, THROUGH.y, z + 4};
    z += 8;
    ASSERT_TRUE(enqueue(stopped, c.source));
    stamp_tick();
    ASSERT_TRUE(save_step(*env, world()));
    const std::int64_t done = number("SELECT progress FROM stamps");
    EXPECT_GT(done, 0);
    EXPECT_LT(done, static_cast<std::int64_t>(entries_of(c.source)));
    // More is stamped after the save, and lost with the kill.
    stamp_tick();

    kill_and_start();
    EXPECT_EQ(env->stamps->waiting(), 1u) << "the stored stamp is back";
    stamp_all();
    ASSERT_TRUE(enqueue(through, c.source));
    stamp_all();
    expect_same_as_through(c.why, stopped, through);
    EXPECT_EQ(number("SELECT COUNT(*) FROM stamps"), 0) << "a finished stamp leaves no row";
  }
}

// The rows a save writes are those of the moment it commits: a save that fails leaves the
// last committed queue, every row of it, and a kill then resumes that queue.
TEST_F(StampsSaved, AFailedSaveLeavesTheStoredQueueOfTheLastCommittedMoment) {
  ASSERT_TRUE(enqueue(STOPPED, two_material_row()));
  ASSERT_TRUE(enqueue({0, 9, 0}, plans::Schematic{StampBlock{0, 0, 0, STONE, vossik_core::plan::FULL_MASK}}));
  stamp_tick();
  ASSERT_TRUE(save_step(*env, world()));
  const std::int64_t done = number("SELECT progress FROM stamps WHERE seq = 1");
  ASSERT_EQ(number("SELECT COUNT(*) FROM stamps"), 2);

  stamp_tick();
  ASSERT_TRUE(enqueue({0, 9, 9}, plans::Schematic{StampBlock{0, 0, 0, STONE, vossik_core::plan::FULL_MASK}}));
  exec("CREATE TRIGGER refuse BEFORE UPDATE ON stamps BEGIN SELECT RAISE(ROLLBACK, 'refused'); END");
  {
    LogCapture logs;
    EXPECT_FALSE(save_step(*env, world()));
    EXPECT_EQ(logs.count("could not save the waiting stamps"), 1u);
  }
  EXPECT_EQ(number("SELECT progress FROM stamps WHERE seq = 1"), done);
  EXPECT_EQ(number("SELECT COUNT(*) FROM stamps"), 2) << "the stamp queued since has no row";
  exec("DROP TRIGGER refuse");

  kill_and_start();
  EXPECT_EQ(env->stamps->waiting(), 2u);
  stamp_all();
  ASSERT_TRUE(enqueue(THROUGH, two_material_row()));
  stamp_all();
  expect_same_as_through("resumed from the committed progress");
  EXPECT_EQ(stored_cells({0, 9, 0})[13], STONE);
  EXPECT_EQ(stored_cells({0, 9, 9})[13], vossik_core::material::AIR) << "queued after the last committed save";
}

// A save after a failed one writes the current queue whole: the new rows, the progress since
// and the deletions of stamps finished meanwhile.
TEST_F(StampsSaved, TheSaveAfterAFailedOneWritesTheQueueAsItStands) {
  ASSERT_TRUE(enqueue({0, 9, 0}, plans::Schematic{StampBlock{0, 0, 0, STONE, vossik_core::plan::FULL_MASK}}));
  ASSERT_TRUE(save_step(*env, world()));
  ASSERT_EQ(number("SELECT COUNT(*) FROM stamps"), 1);
  stamp_tick();  // the first stamp is done
  ASSERT_TRUE(enqueue(STOPPED, two_material_row()));
  stamp_tick();
  exec("CREATE TRIGGER refuse BEFORE DELETE ON stamps BEGIN SELECT RAISE(ROLLBACK, 'refused'); END");
  {
    LogCapture logs;
    EXPECT_FALSE(save_step(*env, world()));
  }
  EXPECT_EQ(number("SELECT COUNT(*) FROM stamps WHERE seq = 1"), 1);
  exec("DROP TRIGGER refuse");
  ASSERT_TRUE(save_step(*env, world()));
  EXPECT_EQ(number("SELECT COUNT(*) FROM stamps WHERE seq = 1"), 0);
  EXPECT_EQ(number("SELECT COUNT(*) FROM stamps WHERE seq = 2"), 1);
  EXPECT_GT(number("SELECT progress FROM stamps WHERE seq = 2"), 0);
  // The next save writes nothing of a stamp that did not move.
  exec("CREATE TRIGGER refuse BEFORE UPDATE ON stamps BEGIN SELECT RAISE(ROLLBACK, 'refused'); END");
  EXPECT_TRUE(save_step(*env, world()));
  exec("DROP TRIGGER refuse");
}

// Each row damages one stored stamp of three; the other two resume, the damaged row stays as
// it is, and later stamps are numbered past it.
TEST_F(StampsSaved, AStoredStampThatCannotBeReadIsPassedOverWithAWarnAndTheOthersResume) {
  struct Case {
    const char* why;
    const char* damage;  // applied to the row of the second stamp
    const char* reason;
  };
  const Case cases[] = {
      {"a source that is no plan blob", "UPDATE stamps SET source = x'00' WHERE seq = 2",
       "reason=the plan blob does not load"},
      {"a kind this build does not know", "UPDATE stamps SET kind = 7 WHERE seq = 2", "reason=unknown kind 7"},
      {"an origin past the coordinates", "UPDATE stamps SET x = 4294967296 WHERE seq = 2",
       "reason=origin 4294967296 is out of range"},
      {"a progress below zero", "UPDATE stamps SET progress = -1 WHERE seq = 2",
       "reason=progress -1 is negative"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    env.reset();
    where.emplace();
    start();
    Plan one;
    one.size = {1, 1, 1};
    ASSERT_TRUE(one.set({0, 0, 0}, "m:dirt", vossik_core::plan::FULL_MASK));
    ASSERT_TRUE(enqueue({0, 9, 0}, one));
    ASSERT_TRUE(enqueue({0, 9, 1}, one));
    ASSERT_TRUE(enqueue({0, 9, 2}, plans::Schematic{StampBlock{0, 0, 0, DIRT, vossik_core::plan::FULL_MASK}}));
    ASSERT_TRUE(save_step(*env, world()));
    exec(c.damage);
    {
      LogCapture logs;
      kill_and_start();
      EXPECT_EQ(logs.count("WARN vossik_server::handle: a stored stamp that cannot be read was passed over stamp=2"),
                1u);
      EXPECT_EQ(logs.count(c.reason), 1u);
    }
    EXPECT_EQ(env->stamps->waiting(), 2u);
    ASSERT_TRUE(enqueue({0, 9, 3}, one));
    stamp_all();
    ASSERT_TRUE(save_step(*env, world()));
    EXPECT_EQ(stored_cells({0, 9, 0})[13], DIRT);
    EXPECT_EQ(stored_cells({0, 9, 1})[13], vossik_core::material::AIR);
    EXPECT_EQ(stored_cells({0, 9, 2})[13], DIRT);
    EXPECT_EQ(stored_cells({0, 9, 3})[13], DIRT);
    EXPECT_EQ(number("SELECT COUNT(*) FROM stamps"), 1) << "the damaged row is kept as it is";
    EXPECT_EQ(number("SELECT COUNT(*) FROM stamps WHERE seq = 2"), 1);
  }
}

// A stored row numbered at the end of the numbers leaves nothing to number later stamps with:
// it is passed over with a WARN and kept as it is, and the stamps queued after it are numbered
// and stored as usual, each in a row of its own.
TEST_F(StampsSaved, AStoredStampNumberedAtTheEndOfTheNumbersIsPassedOverAndLaterStampsStillGetRows) {
  Plan one;
  one.size = {1, 1, 1};
  ASSERT_TRUE(one.set({0, 0, 0}, "m:dirt", vossik_core::plan::FULL_MASK));
  ASSERT_TRUE(enqueue({0, 9, 0}, one));
  ASSERT_TRUE(enqueue({0, 9, 1}, one));
  ASSERT_TRUE(save_step(*env, world()));
  exec("UPDATE stamps SET seq = 9223372036854775807 WHERE seq = 2");
  {
    LogCapture logs;
    kill_and_start();
    EXPECT_EQ(logs.count("WARN vossik_server::handle: a stored stamp that cannot be read was passed over "
                         "stamp=9223372036854775807"),
              1u);
  }
  EXPECT_EQ(env->stamps->waiting(), 1u);
  ASSERT_TRUE(enqueue({0, 9, 2}, one));
  ASSERT_TRUE(enqueue({0, 9, 3}, one));
  ASSERT_TRUE(save_step(*env, world()));
  EXPECT_EQ(number("SELECT COUNT(*) FROM stamps"), 4) << "every waiting stamp has its row, the passed one kept";
  stamp_all();
  ASSERT_TRUE(save_step(*env, world()));
  EXPECT_EQ(stored_cells({0, 9, 0})[13], DIRT);
  EXPECT_EQ(stored_cells({0, 9, 2})[13], DIRT);
  EXPECT_EQ(stored_cells({0, 9, 3})[13], DIRT);
  EXPECT_EQ(number("SELECT COUNT(*) FROM stamps WHERE seq = 9223372036854775807"), 1);
}

// A stamp resumed at start holds the host's memory for its source again, as it did when a mod
// queued it, and gives it back when it leaves the queue.
class ResumedCharge : public testing::SimFixture {
 protected:
  void start() {
    testing::TerrainMods mods(dir);
    shared = testing::shared_state(control, 24'000);
    SimulationInputs in(std::move(*mods.db), shared, control);
    in.seed = 3;
    in.fluids = mods.spec.fluids;
    for (const auto& [name, id] : mods.spec.blocks) in.material_names.emplace(name, id);
    stone = mods.spec.blocks.front().second;
    for (const auto& [name, id] : mods.spec.blocks) {
      if (name == "terrain:stone") stone = id;
    }
    in.host = std::move(mods.host);
    in.clock = &clock;
    env = set_up(in);
    ASSERT_TRUE(env);
  }
  std::uint64_t native() { return env->source->host()->vm.native_memory(); }
  MaterialId stone = 0;
};

TEST_F(ResumedCharge, AResumedStampIsChargedToTheHostUntilItLeavesTheQueue) {
  start();
  plans::Schematic blocks;
  for (std::int32_t i = 0; i < 600; ++i) blocks.push_back(StampBlock{i, 0, 0, stone, vossik_core::plan::FULL_MASK});
  const std::size_t bytes = plans::held_bytes(blocks);
  ASSERT_TRUE(env->stamps->enqueue("overworld", BlockPos{0, 40, 0}, std::move(blocks)));
  ASSERT_TRUE(save_step(*env, world()));
  env.reset();

  start();
  ASSERT_EQ(env->stamps->waiting(), 1u);
  const std::uint64_t held = native();
  EXPECT_EQ(env->stamps->drop_domain("overworld"), 1u);
  EXPECT_EQ(held - native(), bytes) << "given back when the stamp goes";
}

}  // namespace stamps_saved
}  // namespace
}  // namespace vossik_server::handle
