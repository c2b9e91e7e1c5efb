#include <gtest/gtest.h>

#include <limits>
#include <vector>

#include "core/detgen/buffer.hpp"
#include "core/test_support/densities.hpp"

namespace vossik_core::detgen::buffer {
namespace {

// The programs' ops and values.
using namespace density;

constexpr MaterialId STONE = 2, DIRT = 3, LIP = 7;
constexpr fluid::FluidId WATER = 1, LAVA = 2;

using test_support::compiled;

Density constant(float v) { return compiled({Const{v}}); }

// Rows of column (x, z) holding fluid, as a bit set of local y.
std::uint32_t wet_rows(const ChunkBuffer& b, std::uint32_t x, std::uint32_t z) {
  std::uint32_t rows = 0;
  for (std::uint32_t y = 0; y < 16; ++y) rows |= b.fluid().get(x, y, z) != 0 ? 1u << y : 0u;
  return rows;
}

TEST(FluidBelow, RowsBelowTheLevel) {
  struct Case {
    const char* why;
    std::int32_t cy;
    std::int32_t level;
    std::uint32_t rows;
  };
  const Case cases[] = {
      {"a level at the floor fills nothing", 1, 16, 0},
      {"one above the floor fills row 0", 1, 17, 0x1},
      {"far above fills all 16 rows", -2, 1000, 0xFFFF},
      {"the largest level in the lowest chunk, without overflow", std::numeric_limits<std::int32_t>::min() / 16,
       std::numeric_limits<std::int32_t>::max(), 0xFFFF},
      {"the lowest level in the highest chunk", std::numeric_limits<std::int32_t>::max() / 16,
       std::numeric_limits<std::int32_t>::min(), 0},
  };
  for (const Case& c : cases) {
    ChunkBuffer buffer({0, c.cy, 0}, material::AIR);
    buffer.fill_fluid_below(c.level, WATER);
    EXPECT_EQ(wet_rows(buffer, 5, 9), c.rows) << c.why;
  }
}

TEST(FluidBelow, VolumesFollowTheCellsLeft) {
  ChunkBuffer buffer({0, 0, 0}, material::AIR);
  buffer.set_block(0, 0, 0, STONE);
  buffer.fluid().set(0, 0, 0, fluid::make_state(LAVA, 27));  // kept under a full block
  buffer.fill_fluid_below(16, WATER);
  EXPECT_EQ(buffer.fluid().get(0, 0, 0), fluid::make_state(LAVA, 27));
  EXPECT_EQ(buffer.fluid().get(1, 0, 0), fluid::make_state(WATER, 27));

  // 13 cells filled leave room for 14; an earlier fluid is replaced.
  block::Cells cells{};
  for (std::size_t i = 0; i < 13; ++i) cells[i] = DIRT;
  buffer.set_block_cells(2, 0, 0, cells);
  buffer.fluid().set(3, 0, 0, fluid::make_state(LAVA, 5));
  buffer.fill_fluid_below(16, WATER);
  EXPECT_EQ(buffer.fluid().get(2, 0, 0), fluid::make_state(WATER, 14));
  EXPECT_EQ(buffer.fluid().get(3, 0, 0), fluid::make_state(WATER, 27));
  EXPECT_EQ(buffer.fluid().get(0, 0, 0), fluid::make_state(LAVA, 27));
}

TEST(FluidTerraced, TopsAreTheLevelRoundedDown) {
  struct Case {
    const char* why;
    float level;
    std::int32_t cy;
    std::uint32_t rows;
  };
  const Case cases[] = {
      {"10.7 tops at 10", 10.7f, 0, 0x3FF},
      {"-0.5 tops at -1", -0.5f, -1, 0x7FFF},
      {"3e9 saturates and fills every chunk, below 0 too", 3e9f, -5, 0xFFFF},
      {"3e9 above world y 0 too", 3e9f, 7, 0xFFFF},
  };
  for (const Case& c : cases) {
    ChunkBuffer buffer({0, c.cy, 0}, material::AIR);
    const Density level = constant(c.level);
    const auto lips = buffer.fill_fluid_terraced(Terrace{&level, nullptr, WATER, LIP}, 0);
    ASSERT_TRUE(lips.has_value()) << c.why;
    EXPECT_EQ(*lips, 0u) << c.why;
    EXPECT_EQ(wet_rows(buffer, 0, 0), c.rows) << c.why;
  }
}

TEST(FluidTerraced, WithinOutsideThePlane) {
  // Flat `within` fields that never read y: nothing, no error.
  const Density level = constant(100.0f);
  const Density nowhere = constant(-1.0f);
  ChunkBuffer buffer({0, 0, 0}, material::AIR);
  const auto none = buffer.fill_fluid_terraced(Terrace{&level, &nowhere, WATER, LIP}, 0);
  ASSERT_TRUE(none.has_value());
  EXPECT_EQ(*none, 0u);
  EXPECT_TRUE(buffer.fluid().is_dry());

  // y - 20: negative on the plane y = 0.5, positive in chunk y 2.
  const Density above = compiled({Axis{1}, Const{-20.0f}, Add{}});
  ChunkBuffer high({0, 2, 0}, material::AIR);
  const auto refused = high.fill_fluid_terraced(Terrace{&level, &above, WATER, LIP}, 0);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind, BufferError::Kind::WithinReadsHeight);
  EXPECT_EQ(refused.error().height, 32);
  EXPECT_TRUE(high.fluid().is_dry());
}

// A level of 12 for world x < 8 and 14 from x = 8, as a step the plane reads at x + 0.5.
Density step_level() {
  // 12 + 2 · clamp(x - 7.5, 0, 1)
  return compiled({Axis{0}, Const{-7.5f}, Add{}, density::Clamp{0.0f, 1.0f}, Const{2.0f}, Mul{}, Const{12.0f}, Add{}});
}

TEST(FluidTerraced, LipsRiseToTheHighestNeighbour) {
  const Density level = step_level();
  ChunkBuffer buffer({0, 0, 0}, material::AIR);
  buffer.set_block(7, 12, 3, STONE);  // a whole block stays as it is
  const auto lips = buffer.fill_fluid_terraced(Terrace{&level, nullptr, WATER, LIP}, 0);
  ASSERT_TRUE(lips.has_value());
  // Column x = 7 is lower than x = 8: lips at y 12 and 13 in 16 columns, less the whole block.
  EXPECT_EQ(*lips, 31u);
  EXPECT_EQ(buffer.ids()[block_index(7, 12, 0)], LIP);
  EXPECT_EQ(buffer.ids()[block_index(7, 13, 0)], LIP);
  EXPECT_EQ(buffer.ids()[block_index(7, 12, 3)], STONE);
  EXPECT_EQ(buffer.ids()[block_index(6, 12, 0)], material::AIR);
  EXPECT_EQ(wet_rows(buffer, 7, 0), 0xFFFu);
  EXPECT_EQ(wet_rows(buffer, 8, 0), 0x3FFFu);

  ChunkBuffer bare({0, 0, 0}, material::AIR);
  const auto none = bare.fill_fluid_terraced(Terrace{&level, nullptr, WATER, std::nullopt}, 0);
  ASSERT_TRUE(none.has_value());
  EXPECT_EQ(*none, 0u);
  EXPECT_EQ(bare.ids()[block_index(7, 12, 0)], material::AIR);
  EXPECT_EQ(wet_rows(bare, 7, 0), 0xFFFu);
}

TEST(FluidTerraced, LipsMeetAcrossTheChunkEdge) {
  // The step at world x = 16 lies on the edge of chunks 0 and 1: chunk 0's last column sees
  // chunk 1's first as its +x neighbour.
  const Density level =
      compiled({Axis{0}, Const{-15.5f}, Add{}, density::Clamp{0.0f, 1.0f}, Const{2.0f}, Mul{}, Const{12.0f}, Add{}});
  ChunkBuffer left({0, 0, 0}, material::AIR);
  ChunkBuffer right({1, 0, 0}, material::AIR);
  const auto l = left.fill_fluid_terraced(Terrace{&level, nullptr, WATER, LIP}, 0);
  const auto r = right.fill_fluid_terraced(Terrace{&level, nullptr, WATER, LIP}, 0);
  ASSERT_TRUE(l && r);
  EXPECT_EQ(*l, 32u);
  EXPECT_EQ(*r, 0u);
  EXPECT_EQ(left.ids()[block_index(15, 13, 0)], LIP);
  EXPECT_EQ(wet_rows(right, 0, 0), 0x3FFFu);
}

TEST(FluidTerraced, ColumnsWithoutAFiniteLevelAreNotInTheBody) {
  // A level of x / 0: +inf for x > 0, -inf below, NaN at 0. No column is in the body.
  const Density level = compiled({Axis{0}, Const{0.0f}, density::Div{}});
  ChunkBuffer buffer({0, 0, 0}, material::AIR);
  const auto lips = buffer.fill_fluid_terraced(Terrace{&level, nullptr, WATER, LIP}, 0);
  ASSERT_TRUE(lips.has_value());
  EXPECT_EQ(*lips, 0u);
  EXPECT_TRUE(buffer.fluid().is_dry());
}

TEST(FluidTerraced, ALevelThatReadsHeightIsRefined) {
  // level = 0.5 · y + 10: the column's fixed point is 20, where level(x, 20, z) = 20. Two
  // steps and the extrapolation land on it exactly.
  const Density level = compiled({Axis{1}, Const{0.5f}, Mul{}, Const{10.0f}, Add{}});
  ChunkBuffer buffer({0, 1, 0}, material::AIR);
  ASSERT_TRUE(buffer.fill_fluid_terraced(Terrace{&level, nullptr, WATER, std::nullopt}, 0).has_value());
  EXPECT_EQ(wet_rows(buffer, 4, 4), 0xFu);  // world y 16 to 19
}

}  // namespace
}  // namespace vossik_core::detgen::buffer
