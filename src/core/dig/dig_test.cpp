#include "core/dig/dig.hpp"
#include "core/dig/drops.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <vector>

namespace vossik_core::dig {
namespace {

TEST(DigTicks, HardnessOverSpeedRoundedUp) {
  struct Row {
    const char* why;
    std::uint8_t mode;
    std::uint32_t cells;
    float hardness, speed;
    std::uint32_t ticks;
  };
  const float inf = std::numeric_limits<float>::infinity();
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
  EXPECT_EQ(got, (std::vector<std::uint32_t>{2, 3, 3, 2, 3, 3, 2, 3, 3, 3}));
  const Dig finished = d;
  EXPECT_EQ(d.advance(27, 2.0F, 1.0F), 0U);
  EXPECT_EQ(d.done, finished.done);
  EXPECT_EQ(d.crumbled, 27U);
  EXPECT_EQ(d.ticks, 40U) << "only the ticks needed change";
}

TEST(DigRetarget, KeepsOrResetsProgress) {
  const coords::SubNodePos here{3, 0, 0};
  struct Row {
    const char* why;
    std::uint8_t mode;
    coords::SubNodePos to;
    std::uint8_t to_mode;
    bool lost;
    bool kept;
  };
  const Row rows[] = {
      {"same cell and mode", BRUSH_BLOCK, here, BRUSH_BLOCK, false, true},
      {"whole brush, another cell of the block", BRUSH_WHOLE, {5, 2, 1}, BRUSH_BLOCK, false, true},
      {"whole brush, the next block", BRUSH_WHOLE, {6, 0, 0}, BRUSH_WHOLE, true, false},
      {"block brush, another cell", BRUSH_BLOCK, {4, 0, 0}, BRUSH_BLOCK, true, false},
      {"same cell, other mode", BRUSH_BLOCK, here, BRUSH_SUBNODE, true, false},
  };
  for (const Row& r : rows) {
    Dig d{here, 0, 0, 0, 1, r.mode};
    d.advance(27, 1.0F, 1.0F);
    const Dig before = d;
    EXPECT_EQ(d.retarget(r.to, r.to_mode), r.lost) << r.why;
    if (r.kept) {
      EXPECT_EQ(d, before) << r.why;
    } else {
      EXPECT_EQ(d.target, r.to) << r.why;
      EXPECT_EQ(d.done + d.crumbled + d.cells, 0U) << r.why;
      EXPECT_EQ(d.ticks, before.ticks) << r.why;
    }
  }
  Dig fresh{here, 0, 0, 0, 1, BRUSH_BLOCK};
  EXPECT_FALSE(fresh.retarget({9, 9, 9}, BRUSH_BLOCK)) << "no ticks had elapsed";
}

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
  EXPECT_EQ(plain.earn(4, 5, nullptr), (std::vector<inventory::Stack>{{4, 5, {}, {}, {}}}));
  EXPECT_TRUE(plain.earn(0, 5, nullptr).empty()) << "air pays nothing";
  EXPECT_TRUE(plain.earn(4, 0, nullptr).empty());
  EXPECT_EQ(plain.earn(4, 1, &registered),
            (std::vector<inventory::Stack>{{3, 2, {}, {}, {}}, {8, 1, {}, {}, {}}}))
      << "ascending by material";

  drops::Yield overridden;
  overridden.drops = std::vector<drops::Drop>{};
  EXPECT_TRUE(overridden.earn(4, 27, &registered).empty()) << "an empty override pays nothing";
}

}  // namespace
}  // namespace vossik_core::dig
