/*
 * Tests check the level-of-detail summaries and distance bands against the rules their
 * declarations state. The rules covered are the per-block reduction at level 1 with the fluid
 * overlay, the eight-child reduction between levels, the encoded blob layout and the ring
 * hysteresis. Each test builds tiny inputs: one altered block in an all-air chunk, a layer with
 * one fluid block, or hand-made summaries. It then checks single cells, so a failing case names
 * the rule that broke.
 */
#include "core/lod.hpp"

#include <gtest/gtest.h>

#include "core/zstd.hpp"

namespace vossik_core::lod {
namespace {

using block::Mixed;
using block::Partial;
using block::Whole;
using chunk::Chunk;
using fluid::layer::FluidLayer;

// Distinct ids used only to tell results apart; a cell reading WATER_BLOCK proves the fluid
// overlay was applied, since that is the material the registered water is drawn as.
constexpr material::MaterialId STONE = 2, WATER_BLOCK = 5;

// The cases below treat fluid kind 1 in make_state as this water and kind 4 as unregistered; the
// EXPECT_TRUE fails the calling test at once if registration is refused.
fluid::Fluids water_registry() {
  fluid::Fluids f;
  fluid::Registered water;
  water.name = "m:water";
  water.material = WATER_BLOCK;
  EXPECT_TRUE(f.register_fluid(water));
  return f;
}

// A layer with one block's state set.
FluidLayer one_fluid_block(std::size_t index, fluid::Fluid state) {
  // One state per block of a 16³ chunk, matching the 4096 level-1 cells asserted below; only
  // `index` holds fluid.
  std::vector<fluid::Fluid> states(4096, 0);
  states[index] = state;
  return FluidLayer::from_blocks(states);
}

// The low n bits set, i.e. n filled cells of a Partial block: mask_of(9) is 0x1FF. n must stay
// below 32.
std::uint32_t mask_of(unsigned n) { return (1u << n) - 1u; }

TEST(Summary, LevelOneBlockRules) {
  const auto fluids = water_registry();
  block::Cells five_five{};  // 5 of material 7, 5 of material 3: tie to 3
  block::Cells four_four{};  // 8 filled: air
  for (int i = 0; i < 5; ++i) five_five[i] = 7, five_five[10 + i] = 3;
  for (int i = 0; i < 4; ++i) four_four[i] = 7, four_four[10 + i] = 3;
  block::Cells majority{};  // 6 of 9, 3 of 4: 9
  for (int i = 0; i < 6; ++i) majority[i] = 9;
  for (int i = 6; i < 9; ++i) majority[i] = 4;
  struct Case {
    const char* name;
    block::BlockValue value;
    fluid::Fluid fluid;
    material::MaterialId expected;
  };
  // The cases straddle each threshold: 9 against 8 filled cells, 14 against 13 fluid cells. Fluid
  // only fills a cell that came out air: partial 8 cells gives air, so 18 water replaces it, while
  // whole stone stays stone.
  const Case cases[] = {
      {"whole stone", Whole{STONE}, 0, STONE},
      {"partial 9 cells", Partial{STONE, mask_of(9)}, 0, STONE},
      {"partial 8 cells", Partial{STONE, mask_of(8)}, 0, material::AIR},
      {"mixed 5/5 tie", Mixed{five_five}, 0, 3},
      {"mixed 4/4", Mixed{four_four}, 0, material::AIR},
      {"mixed majority", Mixed{majority}, 0, 9},
      {"air, 14 cells of water", Whole{material::AIR}, fluid::make_state(1, 14), WATER_BLOCK},
      {"air, 13 cells of water", Whole{material::AIR}, fluid::make_state(1, 13), material::AIR},
      {"partial 8 cells under 18 water", Partial{STONE, mask_of(8)}, fluid::make_state(1, 18), WATER_BLOCK},
      {"stone is never replaced by fluid", Whole{STONE}, fluid::make_state(1, 27), STONE},
      {"unregistered fluid", Whole{material::AIR}, fluid::make_state(4, 27), material::AIR},
  };
  for (const Case& c : cases) {
    // A fresh air chunk per case keeps one case's block out of the next; checking cell 0 as well
    // shows the change stays at (1, 2, 3).
    Chunk chunk = Chunk::uniform({0, 0, 0}, material::AIR);
    chunk.set_block_local(1, 2, 3, c.value);
    const std::size_t i = coords::local_index(1, 2, 3);
    // A case with fluid state 0 gets an empty layer, so the dry path is exercised too.
    Summary s = Summary::of_wet(chunk, c.fluid ? one_fluid_block(i, c.fluid) : FluidLayer(), fluids);
    ASSERT_EQ(s.cells.size(), 4096u);
    EXPECT_EQ(s.level, 1);
    EXPECT_EQ(s.cells[i], c.expected) << c.name;
    EXPECT_EQ(s.cells[0], material::AIR) << c.name;
  }
}

TEST(Summary, AirChunkIsAirAtEveryLevel) {
  auto chain = Summary::chain_wet(Chunk::uniform({0, 0, 0}, material::AIR), FluidLayer(), {});
  ASSERT_EQ(chain.size(), 5u);
  for (std::size_t l = 0; l < 5; ++l) {
    EXPECT_EQ(chain[l].level, l + 1);
    // Level l + 1 has side 16 >> l, so 2^(3·(4 − l)) cells: 4096, 512, 64, 8, 1.
    EXPECT_EQ(chain[l].cells.size(), std::size_t{1} << (3 * (4 - l)));
    for (auto c : chain[l].cells) EXPECT_EQ(c, material::AIR);
  }
  EXPECT_FALSE(chain[4].coarser());
  // A summary claiming level 6 also gets none, so coarser stops on the level, not only on there
  // being one cell left.
  Summary odd{{1}, 6};
  EXPECT_FALSE(odd.coarser());
}

TEST(Summary, CoarserCountsEightChildren) {
  struct Case {
    std::vector<material::MaterialId> children;  // the 8 cells of a level-4 summary
    material::MaterialId expected;
  };
  // Last case: 7 of 8 filled, 3 appears three times against two 2s and two 7s, so 3.
  const Case cases[] = {
      {{2, 2, 2, 0, 0, 0, 0, 0}, 0},  // 3 of 8: air
      {{2, 2, 3, 2, 0, 0, 0, 0}, 2},  // 4: most common
      {{3, 3, 2, 2, 0, 0, 0, 0}, 2},  // tie: the smaller id
      {{3, 3, 3, 2, 2, 0, 7, 7}, 3},
  };
  for (const Case& c : cases) {
    // Eight cells at level 4 are a 2×2×2 cube, reduced to the single level-5 cell.
    Summary s{c.children, 4};
    auto next = s.coarser();
    ASSERT_TRUE(next);
    EXPECT_EQ(next->level, 5);
    EXPECT_EQ(next->cells, std::vector<material::MaterialId>{c.expected});
  }
  // Children are taken from the right octant: only cells with x, y, z < 2 feed cell 0.
  Summary l3;
  l3.level = 3;
  l3.cells.assign(64, 0);
  // Stone fills x = 2, 3 with y, z < 2, the octant of level-4 cell x = 1, y = 0, z = 0, which is
  // index 1; all other cells stay air.
  for (std::uint32_t z = 0; z < 2; ++z)
    for (std::uint32_t y = 0; y < 2; ++y) l3.cells[2 + 4 * y + 16 * z] = l3.cells[3 + 4 * y + 16 * z] = STONE;
  auto l4 = l3.coarser();
  EXPECT_EQ(l4->cells, (std::vector<material::MaterialId>{0, STONE, 0, 0, 0, 0, 0, 0}));
}

TEST(SummaryBlob, HeaderThenOneFrameOfLittleEndianCells) {
  // One air cell encodes as the two bytes {0, 0}.
  auto blob = codec::encode(Summary{{0}, 5});
  ASSERT_GT(blob.size(), 2u);
  EXPECT_EQ(blob[0], 1);
  EXPECT_EQ(blob[1], 5);
  auto expected_frame = zstd::compress(std::vector<std::uint8_t>{0, 0});
  // The frame must match byte for byte what zstd::compress makes of those two bytes.
  EXPECT_EQ(std::vector<std::uint8_t>(blob.begin() + 2, blob.end()), *expected_frame);

  // 64 cells of 0x1234 give 128 bytes; low byte 0x34 first shows the order is little-endian. 1 <<
  // 20 caps the decompressed size.
  auto blob3 = codec::encode(Summary{std::vector<material::MaterialId>(64, 0x1234), 3});
  auto raw = zstd::decompress(std::span(blob3).subspan(2), 1 << 20);
  ASSERT_TRUE(raw);
  ASSERT_EQ(raw->size(), 128u);
  EXPECT_EQ((*raw)[0], 0x34);
  EXPECT_EQ((*raw)[1], 0x12);
}

TEST(Rings, HysteresisAtBandEdges) {
  // Width 4, margin 1: distances 0 to 4 are full, 5 to 7 (quotient 1) summary 1, 8 on summary 2.
  // From full, 5 is only 1 past the edge at 4, not more than the margin, so it stays full; 6 moves
  // on. Likewise summary 1 holds at 8 and gives way at 9. 0xFFFFFFFF stays clamped to level 5.
  const Rings r{4, 1};
  struct Case {
    std::optional<Detail> previous;
    std::uint32_t distance;
    Detail expected;
  };
  const Case cases[] = {
      {std::nullopt, 4, Detail::full()},
      {std::nullopt, 5, Detail::summary(1)},
      {Detail::full(), 5, Detail::full()},
      {Detail::full(), 6, Detail::summary(1)},
      {Detail::summary(1), 8, Detail::summary(1)},
      {Detail::summary(1), 9, Detail::summary(2)},
      {std::nullopt, 64, Detail::summary(5)},
      {std::nullopt, 0xFFFFFFFF, Detail::summary(5)},
      {Detail::summary(5), 0xFFFFFFFF, Detail::summary(5)},
      {Detail::summary(2), 0, Detail::full()},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(r.stable_level(c.previous, c.distance), c.expected) << c.distance;
  }
  // Bit lengths of the quotient: 1, 2-3, 4-7, 8-15, 16 and more.
  const Rings one{1, 0};
  // With width 1 the quotient is the distance itself. Distance 1 is still inside the first band,
  // so full. 3 has bit length 2, 7 bit length 3, 8 bit length 4, 16 bit length 5.
  EXPECT_EQ(one.level_of(1), Detail::full());
  EXPECT_EQ(one.level_of(3), Detail::summary(2));
  EXPECT_EQ(one.level_of(7), Detail::summary(3));
  EXPECT_EQ(one.level_of(8), Detail::summary(4));
  EXPECT_EQ(one.level_of(16), Detail::summary(5));
}

}  // namespace
}  // namespace vossik_core::lod
