/*
 * Tests that drive the digging phase through the acting fixture: start a world, join a player,
 * fill a block and set a dig, then run one phase per tick. Assertions read the block's cells back
 * as bit masks and check the player's units, the notices they were given and whether a dig is
 * still in progress. Cases with several variants call env.reset() between them so each starts from
 * a fresh world.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <string>
#include <vector>

#include "core/dig/dig.hpp"
#include "server/handle/tick/acting_test_support.hpp"
#include "server/handle/tick/test_support.hpp"

namespace vossik_server::handle {
namespace {

using namespace testing;
namespace endpoint = transport::endpoint;

// The notice expected when a dig is aimed out of reach.
constexpr std::string_view TOO_FAR = "that is too far away";

// Feet whose eye lies exactly at (1, 5.5, 1.5) cells from the origin.
std::array<float, 3> exact_eye_feet(float x = 1.0F) { return {x, 5.5F - endpoint::EYE_HEIGHT, 1.5F}; }

class DiggingTest : public ActingFixture {
 protected:
  const PlayerUuid p = player_id(1);

  // Sets a fresh dig at the cell; the next tick sees it as a first tick.
  void dig_at(SubNodePos cell) { shared->set_dig(p, endpoint::DigStart{cell}); }
  void tick() { run_digging(*env, world()); }
  [[nodiscard]] bool digging() const { return !shared->digs_in_progress().empty(); }
};

// Cells of a block left in it, in cell index order.
std::uint32_t filled(const vossik_core::block::Cells& cells) {
  // Bit i is set when cell i is not air, matching the bit layout of ALL and mask_of.
  std::uint32_t mask = 0;
  for (std::uint32_t i = 0; i < 27; ++i) {
    if (cells[i] != vossik_core::material::AIR) mask |= 1U << i;
  }
  return mask;
}

// Default stone takes ten ticks. After tick k, 27k/10 cells are gone in crumble order (2 after the
// first tick, 13 after the fifth, 27 after the tenth), and the block is then empty and the dig
// over.
TEST_F(DiggingTest, ABlockCrumblesInItsOrderOverTheTicksItNeeds) {
  start();
  join(p);
  const BlockPos block{2, 0, 0};
  fill(block, STONE);
  dig_at(block.cell_at(4));
  // The eye, in blocks, less the block's centre.
  const std::array<double, 3> look{0.5 - 2.5, (0.0 + static_cast<double>(endpoint::EYE_HEIGHT)) / 3.0 - 0.5, 0.0};
  const auto order = vossik_core::dig::crumble_order(world().seed(), block, look);
  std::uint32_t expected_gone = 0;
  for (std::uint32_t k = 1; k <= 10; ++k) {
    ASSERT_TRUE(digging()) << "tick " << k;
    tick();
    const std::uint32_t n = 27 * k / 10;
    for (std::uint32_t i = 0; i < n; ++i) expected_gone |= 1U << order[i];
    EXPECT_EQ(filled(cells(block)), ALL & ~expected_gone) << "after tick " << k;
  }
  EXPECT_FALSE(digging());
  // One unit of stone per cell, and one changed block per cell edit.
  EXPECT_EQ(units(p, stack(STONE, 1)), 27U);
  EXPECT_EQ(env->changed_blocks.size(), 27U);
}

// Dirt fills cells 0 to 6 (mask 0x7F) and log the other 20. The chisel is a single-cell tool, but
// aimed at a log cell it becomes whole: every log cell goes, the dirt stays, and the pay is one
// whole block of log and no dirt.
TEST_F(DiggingTest, AWholeDigTakesItsMaterialAndPaysOneWholeBlock) {
  start({{"rec", "game.register_on_dig_start(function(e) game.log('start ' .. e.brush .. ' ' .. e.material) end)\n"}});
  join(p);
  const BlockPos block{2, 0, 0};
  const std::uint32_t dirt = 0x7F;  // seven cells
  put_cells(block, LOG, ALL & ~dirt);
  for (std::uint8_t i = 0; i < 7; ++i) put(block, world::edit::Cell{block.cell_at(i), DIRT});
  ASSERT_EQ(std::popcount(mask_of(block, LOG)), 20);
  shared->select_tool(p, "t:chisel");  // a single-cell dig, made whole by its target
  LogCapture log;
  dig_at(block.cell_at(26));
  for (int i = 0; i < 40 && digging(); ++i) tick();
  EXPECT_FALSE(digging());
  EXPECT_EQ(mask_of(block, LOG), 0U);
  EXPECT_EQ(mask_of(block, DIRT), dirt);
  EXPECT_EQ(units(p, stack(LOG, 1)), 27U);
  EXPECT_EQ(units(p, stack(DIRT, 1)), 0U);
  EXPECT_EQ(log.count("start whole 7"), 1U);
}

// The only main slot already holds dirt, so the stone cannot be carried: the player is told and
// the dig stops before anything is removed.
TEST_F(DiggingTest, ABiteThatCannotBeCarriedLeavesTheBlock) {
  Rules rules;
  rules.main_slots = 1;
  rules.stone_hardness = 0.01F;  // one tick
  start({}, rules);
  join(p);
  give(p, stack(DIRT, 90 * 27));
  const BlockPos block{2, 0, 0};
  fill(block, STONE);
  dig_at(block.cell_at(0));
  tick();
  EXPECT_EQ(notices(p), std::vector<std::string>{"you cannot carry any more"});
  EXPECT_EQ(mask_of(block, STONE), ALL);
  EXPECT_FALSE(digging());
}

TEST_F(DiggingTest, ReachEndsAtEighteenAndAHalfCells) {
  struct Case {
    const char* name;
    float feet_x;
    bool in_reach;
  };
  // The second case moves the feet one float step toward zero, just past the 18.5-cell limit.
  const Case cases[] = {
      {"exactly 18.5 cells", 1.0F, true},
      {"a hair farther", std::nextafter(1.0F, 0.0F), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    start();
    join(p, exact_eye_feet(c.feet_x));
    // Guards the case itself: subtracting and adding EYE_HEIGHT must give back exactly 5.5, or the
    // eye would not sit on the limit.
    ASSERT_EQ(5.5F - endpoint::EYE_HEIGHT + endpoint::EYE_HEIGHT, 5.5F);
    const SubNodePos target{19, 5, 1};
    fill(target.block(), STONE);
    dig_at(target);
    tick();
    if (c.in_reach) {
      EXPECT_TRUE(notices(p).empty());
      EXPECT_TRUE(digging());
    } else {
      EXPECT_EQ(notices(p), std::vector<std::string>{std::string(TOO_FAR)});
      EXPECT_FALSE(digging());
    }
    env.reset();
  }
}

TEST_F(DiggingTest, AFarDigMakesNothingResidentAndIsToldItIsTooFar) {
  start();
  join(p);
  // Out of reach in a chunk nobody has made yet, and out of reach at air in a resident one.
  for (const SubNodePos target : {SubNodePos{48 * 5 + 1, 1, 1}, SubNodePos{40, 2, 1}}) {
    dig_at(target);
    tick();
    EXPECT_EQ(notices(p), std::vector<std::string>{std::string(TOO_FAR)});
    EXPECT_FALSE(digging());
  }
  // The far chunk was never made resident.
  EXPECT_EQ(world().resident("overworld", ChunkPos{5, 0, 0}), nullptr);
}

// Each answer ends the dig and leaves the block whole; only a non-empty string is told to the
// player.
TEST_F(DiggingTest, TheStartHookMayEndTheDigWithOrWithoutWords) {
  struct Case {
    const char* name;
    const char* answer;
    std::vector<std::string> told;
  };
  const Case cases[] = {
      {"a reason", "'not here'", {"not here"}},
      {"false", "false", {}},
      {"the empty reason", "''", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    start({{"rec", std::string("game.register_on_dig_start(function(e) return ") + c.answer + " end)\n"}});
    join(p);
    const BlockPos block{2, 0, 0};
    fill(block, STONE);
    dig_at(block.cell_at(0));
    tick();
    EXPECT_EQ(notices(p), c.told);
    EXPECT_FALSE(digging());
    EXPECT_EQ(mask_of(block, STONE), ALL);
    env.reset();
  }
}

// The hook refuses when the target cell's x is 0, which holds for cell 0 of block (0, 0, 1). The
// second dig targets cell x 8, so it succeeds, and "complete 2" shows the hook ran once per dig.
TEST_F(DiggingTest, TheCompletionHookRunsOnceAtTheFirstBiteAndMayRefuseIt) {
  Rules quick;
  quick.stone_hardness = 0.01F;
  start({{"rec",
          "calls = 0\n"
          "game.register_on_dig_complete(function(e)\n"
          "  calls = calls + 1 game.log('complete ' .. calls .. ' ' .. e.brush)\n"
          "  if e.x == 0 then return 'keep it' end\n"
          "end)\n"}},
        quick);
  join(p);
  const BlockPos kept{0, 0, 1};
  fill(kept, STONE);
  LogCapture log;
  dig_at(kept.cell_at(0));
  tick();
  EXPECT_EQ(notices(p), std::vector<std::string>{"keep it"});
  EXPECT_EQ(mask_of(kept, STONE), ALL);
  EXPECT_FALSE(digging());

  // A single-cell dig completes on the tick its cell falls: hook, removal and payment at once.
  shared->select_tool(p, "t:chisel");
  const BlockPos block{2, 0, 0};
  fill(block, STONE);
  dig_at(block.cell_at(5));
  tick();
  EXPECT_EQ(mask_of(block, STONE), ALL & ~(1U << 5));
  EXPECT_EQ(units(p, stack(STONE, 1)), 1U);
  EXPECT_FALSE(digging());
  EXPECT_EQ(log.count("complete 2 subnode"), 1U);
}

// The failing mod is disabled and logged with its id, yet the dig goes on and clears the one-tick
// stone.
TEST_F(DiggingTest, AFailingHookIsLoggedAndTheDigGoesOn) {
  Rules quick;
  quick.stone_hardness = 0.01F;
  start({{"bad", "game.register_on_dig_start(function(e) error('boom') end)\n"}}, quick);
  join(p);
  const BlockPos block{2, 0, 0};
  fill(block, STONE);
  LogCapture log;
  dig_at(block.cell_at(0));
  tick();
  const auto errors = log.with("mod disabled after an on_dig_start failure: ");
  ASSERT_EQ(errors.size(), 1U);
  EXPECT_NE(errors[0].find("mod_id=bad"), std::string::npos);
  EXPECT_EQ(mask_of(block, STONE), 0U);
}

// A slab of the whole material in the bottom layer shows both paths through the first tick.
TEST_F(DiggingTest, ABlockOfOnlyWholeCellsIsNotDugByTheBlockBrush) {
  start();
  join(p);
  const BlockPos block{2, 0, 0};
  put_cells(block, SLAB, BOTTOM);
  // Aimed at air above the slab: nothing to dig, stopped silently.
  dig_at(block.cell_at(13));
  tick();
  EXPECT_FALSE(digging());
  EXPECT_TRUE(notices(p).empty());
  // Aimed at the slab itself: the dig becomes whole on its first tick.
  dig_at(block.cell_at(0));
  tick();
  ASSERT_TRUE(digging());
  EXPECT_EQ(shared->digs_in_progress()[0].brush, vossik_core::dig::BRUSH_WHOLE);
}

}  // namespace
}  // namespace vossik_server::handle
