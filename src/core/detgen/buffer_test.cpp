/*
 * Tests ChunkBuffer, which holds a chunk's materials either as one id per block or, once expanded,
 * as 27 cell ids per block, plus a fluid layer. The tests write blocks, cells and world subnodes,
 * then check what `to_chunk` yields: palette entries and counts, canonical block views (Whole,
 * Partial, Mixed), filled-cell counts and heap use. They also pin down when the buffer expands or
 * returns to block form. The BufferError test checks message text.
 */
#include "core/detgen/buffer.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>

namespace vossik_core::detgen::buffer {
namespace {

using block::Cells;
using block::Partial;
using block::Whole;

// Plain ids; the buffer stores any id it is given, so these need no material registry.
constexpr MaterialId STONE = 2, DIRT = 3, SAND = 9;

// A 27-cell block with every cell set to m, the form set_block_cells takes.
Cells cells_of(MaterialId m) {
  Cells c;
  c.fill(m);
  return c;
}

// Both an air start and a non-air start must give one palette entry covering all 4096 blocks, zero
// index bits, a dry fluid and block form.
TEST(ChunkBuffer, UnwrittenBufferIsOneEntryOfTheStartMaterial) {
  for (const MaterialId start : {material::AIR, STONE}) {
    const ChunkBuffer buffer({1, -2, 3}, start);
    const chunk::Chunk c = buffer.to_chunk();
    EXPECT_EQ(c.pos(), ChunkPos(1, -2, 3));
    ASSERT_EQ(c.palette().size(), 1u) << start;
    EXPECT_EQ(c.palette()[0].material(), start);
    EXPECT_EQ(c.palette()[0].count(), 4096u);
    EXPECT_EQ(c.index().bits_per_entry(), 0u);
    EXPECT_TRUE(buffer.fluid().is_dry());
    EXPECT_FALSE(buffer.is_expanded());
  }
}

// Block zero's material takes palette entry 0, so DIRT is first with count 1 although AIR fills
// almost every block. Block (3,4,5) is rewritten with the start material, so exactly three
// materials remain: DIRT, 5000 and AIR.
TEST(ChunkBuffer, BlockFormPutsBlockZeroFirstAndStoresAnyId) {
  ChunkBuffer buffer({0, 0, 0}, material::AIR);
  buffer.set_block(0, 0, 0, DIRT);
  buffer.set_block(15, 15, 15, 5000);  // no block was registered under it
  buffer.set_block(3, 4, 5, material::AIR);
  const chunk::Chunk c = buffer.to_chunk();
  ASSERT_EQ(c.palette().size(), 3u);
  EXPECT_EQ(c.palette()[0].material(), DIRT);
  EXPECT_EQ(c.palette()[0].count(), 1u);
  EXPECT_EQ(c.get_block_local(15, 15, 15), chunk::BlockView(Whole{5000}));
  EXPECT_EQ(c.get_block_local(1, 0, 0), chunk::BlockView(Whole{material::AIR}));
  EXPECT_EQ(buffer.ids().size(), BLOCKS);
}

// One block written cell by cell, and what the chunk stores for it.
struct CellCase {
  const char* name;
  Cells cells;
  chunk::BlockView want;
};

// Cells are numbered 0 to 26 within a block. The bottom layer is cells 0 to 8, so its mask is the
// low nine bits 0x1FF, and the centre cell 13 gives mask 1 << 13. Any 27 equal ids, air included,
// must come back as Whole.
TEST(ChunkBuffer, CellFormStoresEachBlockInItsCanonicalForm) {
  Cells bottom = cells_of(material::AIR);
  for (std::size_t i = 0; i < 9; ++i) bottom[i] = STONE;
  Cells two = cells_of(STONE);
  two[26] = SAND;
  Cells one_cell = cells_of(material::AIR);
  one_cell[13] = DIRT;
  const CellCase cases[] = {
      {"one material in the bottom layer is partial", bottom, Partial{STONE, 0x1FF}},
      {"a single centre cell is partial", one_cell, Partial{DIRT, 1u << 13}},
      {"two materials are mixed", two, chunk::BlockView(block::MixedView{&two})},
      {"27 air cells are whole air", cells_of(material::AIR), Whole{material::AIR}},
      {"27 equal cells are whole", cells_of(SAND), Whole{SAND}},
  };
  for (const auto& c : cases) {
    ChunkBuffer buffer({0, 0, 0}, DIRT);  // the block's old content must not leak through
    buffer.set_block_cells(7, 8, 9, c.cells);
    EXPECT_TRUE(buffer.is_expanded()) << c.name;
    const chunk::Chunk out = buffer.to_chunk();
    EXPECT_EQ(out.get_block_local(7, 8, 9), c.want) << c.name;
    // The neighbour at x = 6 shows that writing one block in cell form leaves the other blocks at
    // their start value.
    EXPECT_EQ(out.get_block_local(6, 8, 9), chunk::BlockView(Whole{DIRT})) << c.name;
    // filled_cells counts non-air cells, so the all-air case expects 0 and the two-material case
    // 27.
    EXPECT_EQ(buffer.filled_cells(7, 8, 9), 27 - std::count(c.cells.begin(), c.cells.end(), material::AIR)) << c.name;
  }
}

// On an expanded buffer set_block must overwrite all 27 cells, replacing both the partial SAND
// block and the all-DIRT block.
TEST(ChunkBuffer, SetBlockInCellFormWritesTheWholeBlock) {
  ChunkBuffer buffer({0, 0, 0}, material::AIR);
  buffer.set_cell(0, 0, 0, SAND);  // expands; block (0,0,0) now partial
  buffer.set_block_cells(1, 0, 0, cells_of(DIRT));
  buffer.set_block(0, 0, 0, STONE);
  buffer.set_block(1, 0, 0, material::AIR);
  EXPECT_EQ(buffer.filled_cells(0, 0, 0), 27u);
  EXPECT_EQ(buffer.filled_cells(1, 0, 0), 0u);
  const chunk::Chunk c = buffer.to_chunk();
  EXPECT_EQ(c.get_block_local(0, 0, 0), chunk::BlockView(Whole{STONE}));
  EXPECT_EQ(c.get_block_local(1, 0, 0), chunk::BlockView(Whole{material::AIR}));
}

// Every seventh block gets id i % 5. Block 7 gets 2 and block 0 gets 0, and the expectations read
// these as 27 and 0 filled cells, both before and after expand.
TEST(ChunkBuffer, ExpandKeepsEveryBlockAndCountsStayWholeUntilACellIsWritten) {
  ChunkBuffer buffer({2, 2, 2}, material::AIR);
  for (std::uint32_t i = 0; i < 4096; i += 7) {
    buffer.set_block(i % 16, (i / 16) % 16, i / 256, static_cast<MaterialId>(i % 5));
  }
  const chunk::Chunk before = buffer.to_chunk();
  EXPECT_EQ(buffer.filled_cells(7, 0, 0), 27u);
  EXPECT_EQ(buffer.filled_cells(0, 0, 0), 0u);
  buffer.expand();
  ASSERT_TRUE(buffer.is_expanded());
  EXPECT_EQ(buffer.filled_cells(7, 0, 0), 27u);
  EXPECT_EQ(buffer.filled_cells(0, 0, 0), 0u);
  // After expand, each of a block's 27 cells must equal that block's old id, read as cell 0 of the
  // chunk's view.
  for (std::uint32_t i = 0; i < 4096; ++i) {
    const auto l = coords::local_xyz(static_cast<std::uint16_t>(i));
    const MaterialId want = before.get_block_index(static_cast<std::uint16_t>(i)).cell(0);
    for (std::uint8_t c = 0; c < 27; ++c) {
      ASSERT_EQ(buffer.ids()[cell_base(l.x, l.y, l.z) + cell_offset(c)], want) << i << " cell " << int(c);
    }
  }
  const std::vector<MaterialId> cells(buffer.ids().begin(), buffer.ids().end());
  buffer.expand();  // already expanded: nothing changes
  EXPECT_TRUE(std::equal(cells.begin(), cells.end(), buffer.ids().begin()));
  // Cell x = 22 lies in block 7 (22 / 3 = 7), so clearing it drops that block to 26 filled cells.
  buffer.set_cell(3 * 7 + 1, 0, 0, material::AIR);
  EXPECT_EQ(buffer.filled_cells(7, 0, 0), 26u);
}

TEST(ChunkBuffer, SetBlockCellsExpandsEvenForEqualIds) {
  ChunkBuffer buffer({0, 0, 0}, material::AIR);
  buffer.set_block_cells(0, 0, 0, cells_of(material::AIR));
  EXPECT_TRUE(buffer.is_expanded());
  EXPECT_EQ(buffer.ids().size(), CELLS);
}

// A world cell, the chunk it is written to, and where it lands there.
struct SubnodeCase {
  const char* name;
  SubNodePos cell;
  ChunkPos chunk;
  bool lands;
  // Expected cell coordinates inside the chunk, 0 to 47 on each axis, used only when lands is
  // true.
  std::uint32_t cx, cy, cz;
};

// Cell −1 floors to block −1 with offset 2, and block −1 to chunk −1 as block 15, so it lands at
// 15 * 3 + 2 = 47. For y = −49: block −17, offset 2, chunk −2, block 15, giving 47. For z = −96:
// block −32, offset 0, chunk −2, block 0, giving 0. The MIN and MAX cases compute their expected
// place with the same floor rules at the ends of the int32 range.
TEST(ChunkBuffer, SetSubnodeWorldFollowsFloorRules) {
  constexpr std::int32_t MIN = std::numeric_limits<std::int32_t>::min();
  constexpr std::int32_t MAX = std::numeric_limits<std::int32_t>::max();
  const SubnodeCase cases[] = {
      {"cell -1 is the last cell of chunk -1", {-1, 0, 0}, {-1, 0, 0}, true, 47, 0, 0},
      {"cell -48 is the first cell of chunk -1", {-48, 0, 0}, {-1, 0, 0}, true, 0, 0, 0},
      {"cell -1 is not in chunk 0", {-1, 0, 0}, {0, 0, 0}, false, 0, 0, 0},
      {"cell 48 is in the next chunk", {48, 5, 6}, {0, 0, 0}, false, 0, 0, 0},
      {"cell 47 on every axis", {47, 47, 47}, {0, 0, 0}, true, 47, 47, 47},
      {"y and z follow the same rule", {3, -49, -96}, {0, -2, -2}, true, 3, 47, 0},
      {"the lowest cell",
       {MIN, MIN, MIN},
       SubNodePos{MIN, MIN, MIN}.block().chunk(),
       true,
       static_cast<std::uint32_t>(coords::floor_mod(coords::floor_div(MIN, 3), 16) * 3 + coords::floor_mod(MIN, 3)),
       static_cast<std::uint32_t>(coords::floor_mod(coords::floor_div(MIN, 3), 16) * 3 + coords::floor_mod(MIN, 3)),
       static_cast<std::uint32_t>(coords::floor_mod(coords::floor_div(MIN, 3), 16) * 3 + coords::floor_mod(MIN, 3))},
      {"the highest cell",
       {MAX, 0, 0},
       {SubNodePos{MAX, 0, 0}.block().chunk().x, 0, 0},
       true,
       static_cast<std::uint32_t>(coords::floor_mod(coords::floor_div(MAX, 3), 16) * 3 + coords::floor_mod(MAX, 3)),
       0,
       0},
  };
  for (const auto& c : cases) {
    ChunkBuffer buffer(c.chunk, material::AIR);
    EXPECT_EQ(buffer.set_subnode_world(c.cell, SAND), c.lands) << c.name;
    // A write that lands expands the buffer; one that misses leaves it in block form with a single
    // palette entry.
    EXPECT_EQ(buffer.is_expanded(), c.lands) << c.name;
    if (!c.lands) {
      EXPECT_EQ(buffer.to_chunk().palette().size(), 1u) << c.name;
      continue;
    }
    // The cell index is cx + 48 * cy + 2304 * cz (48 cells per row, 48 * 48 per layer). The bound
    // is asserted before the read so that a bad index stops the case.
    ASSERT_LT(c.cx + 48 * c.cy + 2304 * c.cz, CELLS) << c.name;
    EXPECT_EQ(buffer.ids()[c.cx + 48 * c.cy + 2304 * c.cz], SAND) << c.name;
    EXPECT_EQ(std::count(buffer.ids().begin(), buffer.ids().end(), SAND), 1) << c.name;
    const chunk::Chunk out = buffer.to_chunk();
    EXPECT_EQ(out.get_subnode(c.cell), SAND) << c.name;
  }
}

// heap_bytes counts only the block ids while the fluid is dry. One wet fluid entry adds a
// 4096-entry fluid array, and expanding swaps the block ids for CELLS ids.
TEST(ChunkBuffer, FillAllReturnsToBlockFormAndLeavesTheFluid) {
  ChunkBuffer buffer({0, 0, 0}, material::AIR);
  const std::size_t block_bytes = buffer.heap_bytes();
  EXPECT_EQ(block_bytes, BLOCKS * sizeof(MaterialId));
  buffer.fluid().set(1, 2, 3, fluid::make_state(1, 27));
  buffer.set_cell(5, 5, 5, SAND);
  EXPECT_EQ(buffer.heap_bytes(), CELLS * sizeof(MaterialId) + 4096 * sizeof(fluid::Fluid));
  buffer.fill_all(STONE);
  EXPECT_FALSE(buffer.is_expanded());
  EXPECT_EQ(buffer.heap_bytes(), block_bytes + 4096 * sizeof(fluid::Fluid));  // the cells are given back
  // fill_all keeps the fluid, so the one wet entry survives.
  EXPECT_EQ(buffer.fluid().wet_count(), 1u);
  const chunk::Chunk c = buffer.to_chunk();
  ASSERT_EQ(c.palette().size(), 1u);
  EXPECT_EQ(c.palette()[0].material(), STONE);
}

// The messages are compared as whole strings, so any rewording must also change these
// expectations.
TEST(BufferError, Messages) {
  EXPECT_EQ(BufferError::heightmap_columns(255).to_string(), "heightmap holds 255 columns but a chunk has 256");
  EXPECT_EQ(BufferError::within_reads_height(-32).to_string(),
            "fill_fluid_terraced reads `within` on the world plane y = 0.5, and this field answers differently "
            "there than it does over the chunk at y = -32 — so it reads height, and the fill would lay nothing "
            "anywhere. Give `within` a field that does not read y.");
}

}  // namespace
}  // namespace vossik_core::detgen::buffer
