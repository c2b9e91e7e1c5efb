/*
 * Drives the placing phase through the acting fixture. Each test queues placements for one player,
 * runs a tick, then checks the notices, the units left, the cells written, the count of changed
 * blocks and the log. The recording mod logs each place event it hears and refuses by block
 * height, so tests can tell whether the hook ran and what it saw. Each case starts its own
 * environment and resets it at the end.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "server/handle/tick/acting_test_support.hpp"
#include "server/handle/tick/test_support.hpp"

namespace vossik_server::handle {
namespace {

using namespace testing;
namespace endpoint = transport::endpoint;

// Orientation bytes for a top face, which enables settling; the all-zero face never settles.
constexpr std::array<std::uint8_t, 3> TOP{0, 1, 0};
constexpr std::array<std::uint8_t, 3> NO_FACE{0, 0, 0};
// A mod that records every placement it hears and refuses at block heights 2 (false), 3 (the
// empty reason) and 4 (words).
const std::map<std::string, std::string> RECORDER = {
    {"rec",
     "game.register_on_place(function(e)\n"
     "  game.log(string.format('place %d %d %d units=%d occupancy=%d swept=%s material=%d', e.x, e.y, e.z, e.units,\n"
     "    e.occupancy, tostring(e.swept), e.material))\n"
     "  if e.y == 2 then return false end\n"
     "  if e.y == 3 then return '' end\n"
     "  if e.y == 4 then return 'not on my lawn' end\n"
     "end)\n"}};

class PlacingTest : public ActingFixture {
 public:
  const PlayerUuid p = player_id(1);

  // Queues a placement of a plain or shaped stack.
  void place(SubNodePos cell, MaterialId material, std::array<std::uint8_t, 3> face = NO_FACE,
             std::uint32_t shape = 0) {
    endpoint::PlacementRequest r;
    r.player = p;
    r.target = cell;
    r.material = material;
    r.shape = shape;
    r.orientation = face;
    ASSERT_TRUE(shared->queue_placement(std::move(r)));
  }
  // Runs the whole placing phase, uses included, for one tick.
  void tick() { run_placing(*env, world()); }
};

// The cases follow the order of the checks in run. Every refusal must leave both stacks and the
// changed-block count as they were, and must log no error. The hook runs only in the cases
// flagged. Cell y values 6, 9 and 12 lie in blocks 2, 3 and 4, the heights the recorder refuses
// at.
TEST_F(PlacingTest, RefusalsComeInTheOrderOfTheChecks) {
  struct Case {
    const char* name;
    std::function<void(PlacingTest&)> setup;
    SubNodePos cell;
    MaterialId material;
    std::uint32_t shape;
    std::array<std::uint8_t, 3> face;
    std::string notice;
    bool hook_ran;
  };
  const Case cases[] = {
      {"no claim: air", {}, {9, 3, 9}, 0, 0, NO_FACE, "you are not carrying any of that", false},
      {"an item", {}, {9, 3, 9}, STICK, 0, NO_FACE, "that is not something you can build with", false},
      {"out of reach", {}, {40, 3, 9}, DIRT, 0, NO_FACE, "that is too far away", false},
      {"a piece of a whole material",
       {},
       {9, 3, 9},
       SLAB,
       0x7,
       NO_FACE,
       "that is one piece; it goes down whole or not at all",
       false},
      {"a shape not carried", {}, {9, 3, 9}, DIRT, 0x7, NO_FACE, "you are not carrying any of that", false},
      {"a whole material with no free cell of its shape",
       [](PlacingTest& t) {
         t.put_cells({3, 1, 3}, STONE, BOTTOM);
       },
       {9, 3, 9},
       SLAB,
       0,
       NO_FACE,
       "this is not flat ground",
       false},
      {"a full block",
       [](PlacingTest& t) {
         t.fill({3, 1, 3}, STONE);
       },
       {9, 3, 9},
       DIRT,
       0,
       NO_FACE,
       "there is already something there",
       false},
      {"a single cell aimed at an occupied cell",
       [](PlacingTest& t) {
         t.put({3, 1, 3}, world::edit::Cell{{9, 3, 9}, STONE});
         t.shared->select_tool(t.p, "t:chisel");
       },
       {9, 3, 9},
       DIRT,
       0,
       NO_FACE,
       "there is already something there",
       false},
      {"a body in the block", {}, {1, 3, 1}, DIRT, 0, NO_FACE, "someone is standing there", false},
      // A block holding one piece is refused only after the hook; what is in the way comes first.
      {"a slab in the block, the single-cell brush aimed at a slab cell",
       [](PlacingTest& t) {
         t.put_cells({3, 1, 3}, SLAB, BOTTOM);
         t.shared->select_tool(t.p, "t:chisel");
       },
       {9, 3, 9},
       DIRT,
       0,
       NO_FACE,
       "there is already something there",
       false},
      {"a slab in the block a body stands in",
       [](PlacingTest& t) {
         t.put_cells({0, 1, 0}, SLAB, BOTTOM);
       },
       {1, 5, 1},
       DIRT,
       0,
       NO_FACE,
       "someone is standing there",
       false},
      {"the hook refuses without words", {}, {9, 6, 9}, DIRT, 0, NO_FACE, "you cannot build there", true},
      {"the hook refuses with the empty reason", {}, {9, 9, 9}, DIRT, 0, NO_FACE, "", true},
      {"the hook refuses with words", {}, {9, 12, 9}, DIRT, 0, NO_FACE, "not on my lawn", true},
      {"a block holding one piece",
       [](PlacingTest& t) {
         t.put_cells({3, 1, 3}, SLAB, BOTTOM);
       },
       {9, 5, 9},
       DIRT,
       0,
       NO_FACE,
       "that is one piece; it goes down whole or not at all",
       true},
  };
  // The environment is rebuilt for each case and reset at its end, so cases share no world state.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    start(RECORDER);
    join(p);
    give(p, stack(DIRT, 27 * 4));
    give(p, stack(SLAB, 27));
    if (c.setup) c.setup(*this);
    LogCapture log;
    const std::size_t before = env->changed_blocks.size();
    place(c.cell, c.material, c.face, c.shape);
    tick();
    const auto told = notices(p);
    // An expected empty notice means the player is told nothing at all.
    if (c.notice.empty()) {
      EXPECT_TRUE(told.empty());
    } else {
      EXPECT_EQ(told, std::vector<std::string>{c.notice});
    }
    EXPECT_EQ(log.count("place "), c.hook_ran ? 1U : 0U);
    // No refusal may debit anything, whether before the hook or after it.
    EXPECT_EQ(units(p, stack(DIRT, 1)), 27U * 4);
    EXPECT_EQ(units(p, stack(SLAB, 1)), 27U);
    EXPECT_EQ(env->changed_blocks.size(), before);
    EXPECT_EQ(log.count("ERROR"), 0U);
    env.reset();
  }
}

// The eye is at x 1.0, level with the middle of the target cell, and the cell's centre is at x
// 19.5, so the reach is exactly 18.5. The next float below 1.0 lies just past it. The target cell
// lies in block {6, 1, 0}.
TEST_F(PlacingTest, ReachEndsAtEighteenAndAHalfCells) {
  for (const float x : {1.0F, std::nextafter(1.0F, 0.0F)}) {
    start();
    join(p, {x, 5.5F - endpoint::EYE_HEIGHT, 1.5F});
    give(p, stack(DIRT, 27));
    place({19, 5, 1}, DIRT);
    tick();
    if (x == 1.0F) {
      EXPECT_TRUE(notices(p).empty());
      EXPECT_EQ(mask_of({6, 1, 0}, DIRT), ALL);
    } else {
      EXPECT_EQ(notices(p), std::vector<std::string>{"that is too far away"});
    }
    env.reset();
  }
}

// Two cells of the log's shape are taken by stone. 26 units are refused, while 27 are all spent
// even though only 25 cells are filled.
TEST_F(PlacingTest, AWholeMaterialNeedsAndCostsTwentySevenUnits) {
  start();
  join(p);
  const BlockPos block{3, 1, 3};
  put_cells(block, STONE, 0x3);  // two cells of its shape are taken
  give(p, stack(LOG, 26));
  place(block.cell_at(13), LOG);
  tick();
  EXPECT_EQ(notices(p), std::vector<std::string>{"you are not carrying any of that"});
  give(p, stack(LOG, 1));
  place(block.cell_at(13), LOG);
  tick();
  EXPECT_TRUE(notices(p).empty());
  EXPECT_EQ(units(p, stack(LOG, 1)), 0U);
  EXPECT_EQ(mask_of(block, LOG), ALL & ~0x3U);
}

// Placing on the top face of cell {10, 3, 10} makes {10, 2, 10}, in block {3, 0, 3}, the cell
// below. ALL >> 6 leaves 21 stone cells, which hold the dirt up; ALL >> 7 leaves 20, which let it
// down. The chisel brush never moves it.
TEST_F(PlacingTest, LooseMaterialOnATopFaceSettlesIntoALowBlock) {
  struct Case {
    const char* name;
    std::uint32_t below;  // cells of stone in the block below
    bool chisel;
    BlockPos lands;
  };
  const Case cases[] = {
      {"21 cells hold it up", ALL >> 6, false, {3, 1, 3}},
      {"20 cells let it down", ALL >> 7, false, {3, 0, 3}},
      {"a single cell is never moved", ALL >> 7, true, {3, 1, 3}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    start();
    join(p);
    give(p, stack(DIRT, 27));
    if (c.chisel) shared->select_tool(p, "t:chisel");
    put_cells({3, 0, 3}, STONE, c.below);
    place({10, 3, 10}, DIRT, TOP);
    tick();
    EXPECT_TRUE(notices(p).empty());
    EXPECT_NE(mask_of(c.lands, DIRT), 0U);
    env.reset();
  }
}

// The ground's top layer is empty, so both materials drop into it. The logged count is 9 with
// stone in the bottom layer and grass in cell 16, so the grass was not counted. The slab replaces
// both. The log does not sweep, so it fills only the cells the stone leaves free.
TEST_F(PlacingTest, AWholeMaterialSweepsThinRemainsUnlessItMayNot) {
  struct Case {
    const char* name;
    MaterialId material;
    std::uint32_t stone;
    bool sweeps;
  };
  const Case cases[] = {
      {"a sweeping slab over a low step and a tuft", SLAB, BOTTOM, true},
      {"a log that does not sweep", LOG, BOTTOM, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    start(RECORDER);
    vossik_core::log::set_filter("debug");
    join(p);
    give(p, stack(c.material, 27));
    const BlockPos ground{3, 0, 3};
    put_cells(ground, STONE, c.stone);
    if (c.sweeps) put(ground, world::edit::Cell{ground.cell_at(16), GRASS});
    LogCapture log;
    place({10, 3, 10}, c.material, TOP);
    tick();
    EXPECT_TRUE(notices(p).empty());
    EXPECT_EQ(units(p, stack(c.material, 1)), 0U);
    if (c.sweeps) {
      EXPECT_EQ(log.count("sweeping a partial block's remains to lay a whole material cells=9"), 1U);
      EXPECT_EQ(log.count("swept=true"), 1U);
      EXPECT_EQ(mask_of(ground, SLAB), BOTTOM);
      EXPECT_EQ(mask_of(ground, STONE) | mask_of(ground, GRASS), 0U);
    } else {
      EXPECT_EQ(log.count("sweeping"), 0U);
      EXPECT_EQ(log.count("swept=false"), 1U);
      EXPECT_EQ(mask_of(ground, STONE), BOTTOM);
      EXPECT_EQ(mask_of(ground, LOG), ALL & ~BOTTOM);
    }
    env.reset();
  }
}

// 0x3FF marks ten cells. Into dirt, the block is alone, giving one whole edit. Into stone it gets
// 17 cell edits. Five units into an empty block fill cells 0, 1, 2, 9 and 10, which is 0x607.
TEST_F(PlacingTest, WritesMergeIntoABlockOfTheSameMaterialOnly) {
  struct Case {
    const char* name;
    MaterialId there;
    std::uint32_t carried;
    std::size_t edits;
    std::uint32_t dirt;
  };
  const Case cases[] = {
      {"into ten dirt: one whole edit", DIRT, 27, 1, ALL},
      {"into ten stone: a cell edit per free cell", STONE, 27, 17, ALL & ~0x3FFU},
      {"five units into nothing: the first five of the fill order", vossik_core::material::AIR, 5, 1, 0x607},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    start();
    join(p);
    give(p, stack(DIRT, c.carried));
    const BlockPos block{3, 1, 3};
    if (c.there != vossik_core::material::AIR) put_cells(block, c.there, 0x3FF);
    const std::size_t before = env->changed_blocks.size();
    place(block.cell_at(13), DIRT);
    tick();
    EXPECT_TRUE(notices(p).empty());
    EXPECT_EQ(env->changed_blocks.size() - before, c.edits);
    EXPECT_EQ(mask_of(block, DIRT), c.dirt);
    // Only newly written cells are charged: into ten dirt, 27 - 17 leaves 10 units.
    EXPECT_EQ(units(p, stack(DIRT, 1)),
              c.carried - static_cast<std::uint32_t>(std::popcount(c.dirt & ~(c.there == DIRT ? 0x3FFU : 0U))));
    env.reset();
  }
}

// The second player stands in the target block but in another domain, so the placement goes
// through.
TEST_F(PlacingTest, ABodyInAnotherDomainBlocksNothing) {
  start();
  join(p);
  const PlayerUuid q = player_id(2);
  join(q, {10.5F, 3.0F, 10.5F}, "elsewhere");
  give(p, stack(DIRT, 27));
  place({10, 3, 10}, DIRT);
  tick();
  EXPECT_TRUE(notices(p).empty());
  EXPECT_EQ(mask_of({3, 1, 3}, DIRT), ALL);
}

}  // namespace
}  // namespace vossik_server::handle
