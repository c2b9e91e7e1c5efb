/*
 * Table tests for the dig: the ticks a dig needs, the cells each tick frees, when a retarget loses
 * progress, how Yield pays drops in 27ths, and the crumble order's known answers and layer rule.
 * Each test builds its own values, so none depends on another.
 */
#include "core/dig/dig.hpp"
#include "core/dig/drops.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <limits>
#include <vector>

namespace vossik_core::dig {
namespace {

// Each row drives one advance on a fresh dig and checks only the ticks it fixed. The block brush
// scales by filled cells, so 20 × 9 / 27 ≈ 6.67 rounds up to 7; the whole and subnode brushes are
// not scaled, so hardness 1 at speed 1 gives 20.
TEST(DigTicks, HardnessOverSpeedRoundedUp) {
  struct Row {
    const char* why;
    std::uint8_t mode;
    std::uint32_t cells;
    float hardness, speed;
    std::uint32_t ticks;
  };
  const float inf = std::numeric_limits<float>::infinity();
  // 3e38 × 20 / 1e-30 overflows the float range, so t is not finite and the dig takes 1 tick, as
  // with zero speed or infinite hardness; 1e9 × 20 = 2·10¹⁰ passes 2³¹ − 1 and is held there.
  const Row rows[] = {
      {"whole block, hardness 1 at speed 1", BRUSH_WHOLE, 27, 1.0F, 1.0F, 20},
      {"block brush on 9 filled cells: 6.67", BRUSH_BLOCK, 9, 1.0F, 1.0F, 7},
      {"subnode brush is not scaled", BRUSH_SUBNODE, 1, 1.0F, 1.0F, 20},
      {"t exactly 1", BRUSH_WHOLE, 27, 1.0F, 20.0F, 1},
      {"t 1.01", BRUSH_WHOLE, 27, 1.01F, 20.0F, 2},
      {"zero speed", BRUSH_WHOLE, 27, 1.0F, 0.0F, 1},
      {"infinite hardness", BRUSH_WHOLE, 27, inf, 1.0F, 1},
      {"capped", BRUSH_WHOLE, 27, 3e38F, 1e-30F, 1},
      {"very slow", BRUSH_WHOLE, 27, 1e9F, 1.0F, 2147483647},
  };
  for (const Row& r : rows) {
    Dig d;
    d.mode = r.mode;
    d.advance(r.cells, r.hardness, r.speed);
    EXPECT_EQ(d.ticks, r.ticks) << r.why;
  }
  // A count of 0 answers 0 cells and fixes only the ticks, leaving done and cells at 0.
  Dig zero;
  EXPECT_EQ(zero.advance(0, 1.0F, 1.0F), 0U);
  EXPECT_EQ(zero.ticks, 20U) << "a count of 0 sets the unscaled ticks";
  EXPECT_EQ(zero.cells, 0U);
  EXPECT_EQ(zero.done, 0U);
}

TEST(DigAdvance, CellsComeOffInEvenStepsAndTheLastTickTakesTheRest) {
  Dig d;
  d.mode = BRUSH_SUBNODE;  // unscaled: hardness 0.5 at speed 1 is 10 ticks
  std::vector<std::uint32_t> got;
  for (int i = 0; i < 10; ++i) got.push_back(d.advance(27, 0.5F, 1.0F));
  // The running totals 2, 5, 8, 10, 13, 16, 18, 21, 24, 27 are ⌊2.7 × n⌋ for ticks n = 1 to 10, so
  // the ten steps add up to all 27 cells.
  EXPECT_EQ(got, (std::vector<std::uint32_t>{2, 3, 3, 2, 3, 3, 2, 3, 3, 3}));
  const Dig finished = d;
  // A finished dig answers 0 and keeps its done count, yet the harder block (2 × 20 / 1) still
  // resets the ticks needed to 40.
  EXPECT_EQ(d.advance(27, 2.0F, 1.0F), 0U);
  EXPECT_EQ(d.done, finished.done);
  EXPECT_EQ(d.crumbled, 27U);
  EXPECT_EQ(d.ticks, 40U) << "only the ticks needed change";
}

TEST(DigRetarget, KeepsOrResetsProgress) {
  // With three cells per block edge, {3,0,0} shares its block with {5,2,1}, while {6,0,0} lies in
  // the next block.
  const coords::SubNodePos here{3, 0, 0};
  struct Row {
    const char* why;
    std::uint8_t mode;
    coords::SubNodePos to;
    std::uint8_t to_mode;
    bool lost;
    bool kept;
  };
  // The second row also asks for another mode, yet a whole-brush dig keeps everything, its mode
  // included, for any cell of its block.
  const Row rows[] = {
      {"same cell and mode", BRUSH_BLOCK, here, BRUSH_BLOCK, false, true},
      {"whole brush, another cell of the block", BRUSH_WHOLE, {5, 2, 1}, BRUSH_BLOCK, false, true},
      {"whole brush, the next block", BRUSH_WHOLE, {6, 0, 0}, BRUSH_WHOLE, true, false},
      {"block brush, another cell", BRUSH_BLOCK, {4, 0, 0}, BRUSH_BLOCK, true, false},
      {"same cell, other mode", BRUSH_BLOCK, here, BRUSH_SUBNODE, true, false},
  };
  for (const Row& r : rows) {
    Dig d{here, 0, 0, 0, 1, r.mode};
    // One advance gives every row a tick of progress, so each reset below is a loss.
    d.advance(27, 1.0F, 1.0F);
    const Dig before = d;
    EXPECT_EQ(d.retarget(r.to, r.to_mode), r.lost) << r.why;
    if (r.kept) {
      EXPECT_EQ(d, before) << r.why;
    } else {
      EXPECT_EQ(d.target, r.to) << r.why;
      // The unsigned sum is 0 only when done, crumbled and cells are all 0; the ticks already
      // fixed stay.
      EXPECT_EQ(d.done + d.crumbled + d.cells, 0U) << r.why;
      EXPECT_EQ(d.ticks, before.ticks) << r.why;
    }
  }
  // No ticks had been done, so moving a fresh dig answers false even to a far cell.
  Dig fresh{here, 0, 0, 0, 1, BRUSH_BLOCK};
  EXPECT_FALSE(fresh.retarget({9, 9, 9}, BRUSH_BLOCK)) << "no ticks had elapsed";
}

// Three payments of 9 cells at 10 per block: 90 pays 3 and owes 9, 99 pays 3 and owes 18, 108 pays
// 4 and owes 0, so the 27 cells pay exactly 10 and owed ends empty.
TEST(DigYield, PaysDropsProRataOwingFractions) {
  drops::Yield y;
  const std::vector<drops::Drop> ten{{7, 10}};
  std::vector<std::uint32_t> paid;
  std::vector<std::uint32_t> owed;
  for (int i = 0; i < 3; ++i) {
    auto got = y.earn(1, 9, &ten);
    ASSERT_EQ(got.size(), 1U);
    EXPECT_EQ(got[0].material, 7);
    paid.push_back(got[0].units);
    owed.push_back(y.owed.contains(7) ? y.owed.at(7) : 0);
  }
  EXPECT_EQ(paid, (std::vector<std::uint32_t>{3, 3, 4}));
  EXPECT_EQ(owed, (std::vector<std::uint32_t>{9, 18, 0}));
  EXPECT_TRUE(y.owed.empty());
}

TEST(DigYield, OverrideThenRegisteredThenTheMaterialItself) {
  const std::vector<drops::Drop> registered{{8, 27}, {3, 54}};
  drops::Yield plain;
  // Without a list a cell pays one unit of its own material. One cell against 27 and 54 per block
  // pays 1 of material 8 and 2 of material 3, listed 3 first.
  EXPECT_EQ(plain.earn(4, 5, nullptr), (std::vector<inventory::Stack>{{4, 5, {}, {}, {}}}));
  EXPECT_TRUE(plain.earn(0, 5, nullptr).empty()) << "air pays nothing";
  EXPECT_TRUE(plain.earn(4, 0, nullptr).empty());
  EXPECT_EQ(plain.earn(4, 1, &registered), (std::vector<inventory::Stack>{{3, 2, {}, {}, {}}, {8, 1, {}, {}, {}}}))
      << "ascending by material";

  drops::Yield overridden;
  overridden.drops = std::vector<drops::Drop>{};
  EXPECT_TRUE(overridden.earn(4, 27, &registered).empty()) << "an empty override pays nothing";
}

// Known answers from src/core/detgen/known_answers.py.
TEST(DigCrumble, KnownOrders) {
  // Rows 3 and 4 look along different vectors with the same dominant axis and sign and get the
  // same order, so the vector's length does not matter.
  struct Row {
    std::uint64_t seed;
    coords::BlockPos block;
    std::array<double, 3> look;
    std::array<std::uint8_t, 27> order;
  };
  const Row rows[] = {
      {0x0000000000000007ULL, {1, 2, 3}, {0.0, 1.0, 0.0}, {17, 24, 26, 15, 6,  16, 7,  25, 8, 13, 23, 22, 14, 4,
                                                           3,  21, 12, 5,  19, 11, 18, 0,  9, 10, 2,  1,  20}},
      {0x0000000000000007ULL, {1, 2, 3}, {0.0, -1.0, 0.0}, {19, 11, 18, 0, 9,  10, 2,  1,  20, 13, 23, 22, 14, 4,
                                                            3,  21, 12, 5, 17, 24, 26, 15, 6,  16, 7,  25, 8}},
      {0x0000000000000000ULL, {0, 0, 0}, {1.0, 1.0, 0.5}, {15, 25, 8,  24, 17, 26, 16, 6,  7,  22, 5, 3,  13, 4,
                                                           12, 14, 23, 21, 10, 20, 0,  19, 18, 1,  9, 11, 2}},
      {0x0000000000000000ULL, {0, 0, 0}, {2.0, 2.0, 2.0}, {15, 25, 8,  24, 17, 26, 16, 6,  7,  22, 5, 3,  13, 4,
                                                           12, 14, 23, 21, 10, 20, 0,  19, 18, 1,  9, 11, 2}},
      {0x000000000000002AULL, {-5, -1, -300}, {0.25, -0.5, -3.0}, {1,  2,  8,  5,  6,  0,  3,  7,  4,
                                                                   15, 11, 13, 12, 16, 10, 9,  17, 14,
                                                                   22, 26, 18, 19, 21, 20, 25, 23, 24}},
      {0xFFFFFFFFFFFFFFFFULL, {-2147483648, 2147483647, -1}, {-2.0, 0.5, 1.5}, {3,  18, 24, 9,  15, 12, 6,  0,  21,
                                                                                4,  13, 10, 7,  16, 22, 19, 1,  25,
                                                                                14, 17, 8,  11, 2,  23, 26, 20, 5}},
      {0x0123456789ABCDEFULL, {100, -64, 7}, {0.5, 0.0, -0.25}, {8, 20, 26, 2,  14, 11, 23, 5, 17, 25, 1,  10, 22, 16,
                                                                 7, 19, 4,  13, 0,  6,  18, 9, 24, 12, 21, 15, 3}},
  };
  for (const Row& r : rows) {
    EXPECT_EQ(crumble_order(r.seed, r.block, r.look), r.order)
        << "seed " << r.seed << " block " << r.block.x << "," << r.block.y << "," << r.block.z;
  }
}

TEST(DigCrumble, TheLayerFacingTheDiggerComesOffFirst) {
  struct Row {
    const char* why;
    std::array<double, 3> look;
    int axis;       // 0 x, 1 y, 2 z
    bool positive;  // the digger on the axis' positive side: layer 2 first
  };
  // (1, 1, 0.5) and (2, 2, 2) both fall to y, the first because y wins a tie with x, the second
  // because z must beat both strictly; (−3, 1, 2) goes to x since |z| = 2 does not beat |x| = 3.
  const Row rows[] = {
      {"(1, 1, 0.5): a tie of x and y goes to y", {1.0, 1.0, 0.5}, 1, true},
      {"(2, 2, 2): z must be strictly greater", {2.0, 2.0, 2.0}, 1, true},
      {"z beats both", {0.5, -1.0, -1.5}, 2, false},
      {"x beats y", {-3.0, 1.0, 2.0}, 0, false},
      {"below the block", {0.0, -1.0, 0.0}, 1, false},
      {"a zero vector counts as positive y", {0.0, 0.0, 0.0}, 1, true},
  };
  const coords::BlockPos block{-7, 12, -1};
  for (const Row& r : rows) {
    const auto order = crumble_order(99, block, r.look);
    std::array<int, 27> layer_of{};
    for (std::size_t i = 0; i < 27; ++i) {
      const auto c = coords::cell_xyz(order[i]);
      const int k = r.axis == 0 ? c.x : r.axis == 1 ? c.y : c.z;
      // layer_of ranks each position's layer in the order it should come off (2 − k when the
      // digger is on the positive side), so a sorted array means no layer starts before the one
      // before it ends.
      layer_of[i] = r.positive ? 2 - k : k;
    }
    EXPECT_TRUE(std::is_sorted(layer_of.begin(), layer_of.end())) << r.why;
    // The reversed side takes the same layers in the opposite order, each as shuffled.
    const auto axis = static_cast<std::size_t>(r.axis);
    // A zero component has no opposite side to compare with, so the zero-vector row checks only
    // the layer order.
    if (r.look[axis] == 0.0) continue;
    std::array<double, 3> back = r.look;
    // Negating only the dominant component keeps every magnitude, so the reversed look keeps its
    // dominant axis on the other side.
    back[axis] = -r.look[axis];
    const auto reversed = crumble_order(99, block, back);
    for (int layer = 0; layer < 3; ++layer) {
      EXPECT_TRUE(
          std::equal(order.begin() + 9 * layer, order.begin() + 9 * layer + 9, reversed.begin() + 9 * (2 - layer)))
          << r.why << ", layer " << layer;
    }
  }
  EXPECT_EQ(crumble_order(99, block, {0.0, 1.0, 0.0}), crumble_order(99, block, {0.0, 1.0, 0.0}))
      << "the same block comes apart the same way on every call";
  // The block feeds the shuffle, so its neighbour on x comes apart in another order.
  EXPECT_NE(crumble_order(99, block, {0.0, 1.0, 0.0}), crumble_order(99, block.offset(1, 0, 0), {0.0, 1.0, 0.0}));
}

}  // namespace
}  // namespace vossik_core::dig
