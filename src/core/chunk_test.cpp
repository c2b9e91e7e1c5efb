/*
 * These tests drive Chunk and MixedTable through their public calls. A chunk starts uniform and is
 * changed one block or one cell at a time, and each test checks the palette entries, index width,
 * free entries and mixed rows those writes should leave, running broken_invariant after most of
 * them. The expectations are that writes normalise values to canonical content, reuse freed
 * entries and rows before growing, and narrow the index once fewer entries are in use. A
 * randomised test applies the same writes to a chunk and to a plain array and, after each round,
 * rebuilds the chunk from to_parts through from_parts.
 */
#include "core/chunk.hpp"

#include <gtest/gtest.h>

#include <random>

#include "core/chunk_test_support.hpp"

namespace vossik_core::chunk {
namespace {

using block::Mixed;
using block::Partial;
using block::Whole;
using testing::broken_invariant;

// Material 0 is air: a uniform chunk of it reports all-air and permeability 63.
constexpr MaterialId AIR = 0;
constexpr MaterialId CHUNK_STONE = 2;
constexpr MaterialId CHUNK_DIRT = 3;
constexpr MaterialId CHUNK_GLASS = 4;
constexpr MaterialId SAND = 5;

// A block of 27 cells that all hold m.
Cells chunk_cells_of(MaterialId m) {
  Cells c;
  c.fill(m);
  return c;
}

// Passes when broken_invariant, called with its default second argument, finds nothing wrong.
#define EXPECT_SOUND(chunk) EXPECT_EQ(broken_invariant(chunk), "")

// A uniform chunk has one entry, width 0 and no words at all. Subnode coordinates run from 0 to
// 47, which is 16 blocks × 3 cells per axis.
TEST(Chunk, UniformAir) {
  const Chunk c = Chunk::uniform({0, 0, 0}, AIR);
  EXPECT_SOUND(c);
  EXPECT_EQ(c.palette().size(), 1u);
  EXPECT_EQ(c.index().bits_per_entry(), 0);
  EXPECT_TRUE(c.index().words().empty());
  EXPECT_EQ(c.live(), 1u);
  EXPECT_TRUE(c.is_all_air());
  EXPECT_EQ(c.palette()[0].permeability(), 63);
  for (std::uint16_t i = 0; i < 4096; i += 97) EXPECT_EQ(c.get_block_index(i), BlockView(Whole{AIR}));
  EXPECT_EQ(c.get_block_local(15, 15, 15), BlockView(Whole{AIR}));
  EXPECT_EQ(c.get_subnode({0, 0, 0}), AIR);
  EXPECT_EQ(c.get_subnode({47, 47, 47}), AIR);
  const Chunk stone = Chunk::uniform({0, 0, 0}, CHUNK_STONE);
  EXPECT_FALSE(stone.is_all_air());
  EXPECT_EQ(stone.permeability_local(3, 4, 5), 0);
}

// Two entries need one bit and three or four need two. When the last stone is released, the
// palette drops back to one entry, width 0 and no words.
TEST(Chunk, WidthGrowsWithEntriesAndShrinksWhenReleased) {
  Chunk c = Chunk::uniform({0, 0, 0}, AIR);
  c.set_block_local(1, 2, 3, Whole{CHUNK_STONE});
  EXPECT_SOUND(c);
  EXPECT_EQ(c.palette().size(), 2u);
  EXPECT_EQ(c.index().bits_per_entry(), 1);
  EXPECT_EQ(c.live(), 2u);
  EXPECT_FALSE(c.is_all_air());
  EXPECT_EQ(c.get_block_local(1, 2, 3), BlockView(Whole{CHUNK_STONE}));
  EXPECT_EQ(c.permeability_local(1, 2, 3), 0);

  c.set_block_local(1, 2, 3, Whole{AIR});
  EXPECT_SOUND(c);
  EXPECT_EQ(c.palette().size(), 1u);
  EXPECT_EQ(c.palette()[0].count(), 4096u);
  EXPECT_EQ(c.index().bits_per_entry(), 0);
  EXPECT_TRUE(c.index().words().empty());
  EXPECT_EQ(c.live(), 1u);
  EXPECT_TRUE(c.is_all_air());

  // air, stone, dirt: width 2; the last dirt gone: two entries, width 1.
  c.set_block_local(0, 0, 0, Whole{CHUNK_STONE});
  c.set_block_local(1, 0, 0, Whole{CHUNK_DIRT});
  EXPECT_EQ(c.index().bits_per_entry(), 2);
  // Releasing dirt leaves two entries in use, and the palette itself shrinks to two, so the width
  // returns to 1.
  c.set_block_local(1, 0, 0, Whole{AIR});
  EXPECT_SOUND(c);
  EXPECT_EQ(c.palette().size(), 2u);
  EXPECT_EQ(c.index().bits_per_entry(), 1);
  // Glass is appended as entry 2, which makes the width 2 again.
  c.set_block_local(2, 0, 0, Whole{CHUNK_GLASS});
  EXPECT_SOUND(c);
  EXPECT_EQ(c.palette().size(), 3u);
  EXPECT_EQ(c.index().bits_per_entry(), 2);
  EXPECT_EQ(c.palette()[2].content(), BlockContent(Whole{CHUNK_GLASS}));
}

TEST(Chunk, FreedEntryIsReusedBeforeThePaletteGrows) {
  Chunk c = Chunk::uniform({0, 0, 0}, AIR);
  c.set_block_local(0, 0, 0, Whole{CHUNK_STONE});
  c.set_block_local(1, 0, 0, Whole{CHUNK_DIRT});
  c.set_block_local(2, 0, 0, Whole{CHUNK_GLASS});
  ASSERT_EQ(c.index().bits_per_entry(), 2);
  c.set_block_local(2, 0, 0, Whole{AIR});  // entry 3 freed; 3 entries still need 2 bits
  EXPECT_SOUND(c);
  ASSERT_EQ(c.palette().size(), 4u);
  ASSERT_EQ(std::vector<std::uint16_t>(c.free_entries().begin(), c.free_entries().end()),
            std::vector<std::uint16_t>{3});
  // Sand takes free entry 3 instead of appending an entry 4, so the width stays at 2 and the
  // block's index reads 3.
  c.set_block_local(5, 5, 5, Whole{SAND});
  EXPECT_SOUND(c);
  EXPECT_EQ(c.palette().size(), 4u);
  EXPECT_EQ(c.index().bits_per_entry(), 2);
  EXPECT_EQ(c.index().get(coords::local_index(5, 5, 5)), 3u);
  EXPECT_EQ(c.palette()[3].content(), BlockContent(Whole{SAND}));
}

TEST(Chunk, WritesAreNormalised) {
  // Clearing cells 4 and 20 leaves stone and air, which should be stored as a Partial with those
  // two bits clear.
  Cells stone_and_air = chunk_cells_of(CHUNK_STONE);
  stone_and_air[4] = AIR;
  stone_and_air[20] = AIR;
  Cells two = chunk_cells_of(CHUNK_STONE);
  // One glass cell among stone cannot be a Partial, so it needs a mixed row.
  two[26] = CHUNK_GLASS;
  struct Case {
    const char* name;
    BlockValue value;
    BlockContent stored;
  };
  // The high-bit cases work like this: 0xF80001FF & 0x7FFFFFF is 0x1FF, 0xF8000000 keeps no cell
  // bits and so stores air, and 0xFFFFFFFF keeps all 27 bits and so stores Whole stone.
  const Case cases[] = {
      {"whole air", Whole{AIR}, Whole{AIR}},
      {"whole stone", Whole{CHUNK_STONE}, Whole{CHUNK_STONE}},
      {"full partial", Partial{CHUNK_STONE, 0x7FFFFFF}, Whole{CHUNK_STONE}},
      {"empty partial", Partial{CHUNK_STONE, 0}, Whole{AIR}},
      {"partial of air", Partial{AIR, 0x1FF}, Whole{AIR}},
      {"high bits dropped", Partial{CHUNK_STONE, 0xF80001FF}, Partial{CHUNK_STONE, 0x1FF}},
      {"only high bits", Partial{CHUNK_STONE, 0xF8000000}, Whole{AIR}},
      {"high bits over a full mask", Partial{CHUNK_STONE, 0xFFFFFFFF}, Whole{CHUNK_STONE}},
      {"mixed of one material and air", Mixed{stone_and_air},
       Partial{CHUNK_STONE, 0x7FFFFFF & ~((1u << 4) | (1u << 20))}},
      {"mixed of one material", Mixed{chunk_cells_of(CHUNK_DIRT)}, Whole{CHUNK_DIRT}},
      {"mixed of air", Mixed{chunk_cells_of(AIR)}, Whole{AIR}},
      {"truly mixed", Mixed{two}, block::MixedSlot{0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A sand chunk makes sure the written block gets an entry of its own, since none of the values
    // normalises to sand.
    Chunk chunk = Chunk::uniform({0, 0, 0}, SAND);
    chunk.set_block_local(7, 8, 9, c.value);
    EXPECT_SOUND(chunk);
    const auto k = chunk.index().get(coords::local_index(7, 8, 9));
    EXPECT_EQ(chunk.palette()[k].content(), c.stored);
    // The block must read back the cells the written value denotes, whatever form it was stored
    // in.
    EXPECT_EQ(chunk.block_cells(7, 8, 9),
              c.value.cells() == chunk_cells_of(AIR) ? chunk_cells_of(AIR) : BlockValue(c.value).cells());
  }
}

// Two blocks with equal mixed cells share entry 1, whose count becomes 2, and share a single row.
// Since no cell is air, all 27 cells count as filled.
TEST(Chunk, EqualMixedBlocksShareOneEntryAndRow) {
  Cells two = chunk_cells_of(CHUNK_STONE);
  two[0] = CHUNK_GLASS;
  Chunk c = Chunk::uniform({0, 0, 0}, AIR);
  c.set_block_local(0, 0, 0, Mixed{two});
  c.set_block_local(9, 9, 9, Mixed{two});
  EXPECT_SOUND(c);
  EXPECT_EQ(c.palette().size(), 2u);
  EXPECT_EQ(c.palette()[1].count(), 2u);
  EXPECT_EQ(c.mixed().rows().size(), 1u);
  EXPECT_EQ(c.get_block_local(9, 9, 9).cells(), two);
  EXPECT_EQ(c.get_block_local(9, 9, 9).filled_cells(), 27u);
}

TEST(Chunk, CellWrites) {
  const ChunkPos pos{-1, 0, 2};
  Chunk c = Chunk::uniform(pos, CHUNK_STONE);
  // b is local block (3,4,5) in a chunk at a negative x position; cell0 is its cell 0.
  const BlockPos b = pos.block_at(coords::local_index(3, 4, 5));
  const SubNodePos cell0 = b.first_cell();

  // The material it already has: nothing is written.
  const ChunkParts before = c.to_parts();
  ASSERT_TRUE(c.set_subnode(cell0, CHUNK_STONE).has_value());
  EXPECT_EQ(c.to_parts(), before);

  // One glass cell in a whole stone block: mixed, 26 stone and one glass.
  ASSERT_TRUE(c.set_subnode(cell0.offset(2, 2, 2), CHUNK_GLASS).has_value());
  EXPECT_SOUND(c);
  const BlockView v = c.get_block_local(3, 4, 5);
  ASSERT_TRUE(std::holds_alternative<block::MixedView>(v));
  Cells want = chunk_cells_of(CHUNK_STONE);
  want[26] = CHUNK_GLASS;
  EXPECT_EQ(v.cells(), want);
  EXPECT_EQ(c.get_subnode(cell0.offset(2, 2, 2)), CHUNK_GLASS);
  EXPECT_EQ(c.get_block(b)->cells(), want);
  EXPECT_EQ(c.permeability_local(3, 4, 5), 0);

  // One air cell in a whole stone block: partial with that bit clear.
  const BlockPos b2 = b.offset(1, 0, 0);
  // Cell 13 becomes air, so the block is stone with mask bit 13 clear.
  ASSERT_TRUE(c.set_subnode(b2.cell_at(13), AIR).has_value());
  EXPECT_SOUND(c);
  EXPECT_EQ(c.get_block(b2), BlockView(Partial{CHUNK_STONE, 0x7FFFFFF & ~(1u << 13)}));

  // Back to glass-free: the mixed block becomes whole again and its row is freed.
  ASSERT_TRUE(c.set_subnode(cell0.offset(2, 2, 2), CHUNK_STONE).has_value());
  EXPECT_SOUND(c);
  EXPECT_EQ(c.get_block(b), BlockView(Whole{CHUNK_STONE}));
}

// Block coordinates 0 to 15 and subnode coordinates 0 to 47 lie inside the chunk at the origin. An
// out-of-range set_subnode returns the chunk position as its error and leaves the parts unchanged.
TEST(Chunk, PositionsOutsideTheChunk) {
  const Chunk c = Chunk::uniform({0, 0, 0}, CHUNK_STONE);
  EXPECT_EQ(c.get_block({16, 0, 0}), std::nullopt);
  EXPECT_EQ(c.get_block({0, -1, 0}), std::nullopt);
  EXPECT_TRUE(c.get_block({15, 15, 15}).has_value());
  EXPECT_EQ(c.get_subnode({-1, 0, 0}), std::nullopt);
  EXPECT_EQ(c.get_subnode({0, 48, 0}), std::nullopt);
  Chunk d = Chunk::uniform({0, 0, 0}, CHUNK_STONE);
  const ChunkParts before = d.to_parts();
  const auto r = d.set_subnode({0, 0, -1}, AIR);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), ChunkPos(0, 0, 0));
  EXPECT_EQ(d.to_parts(), before);

  // The chunk at (−1,−1,−1) covers subnodes −48 to −1 and blocks −16 to −1 on each axis.
  const Chunk neg = Chunk::uniform({-1, -1, -1}, CHUNK_DIRT);
  EXPECT_EQ(neg.get_subnode({-1, -1, -1}), CHUNK_DIRT);
  EXPECT_EQ(neg.get_subnode({-48, -48, -48}), CHUNK_DIRT);
  EXPECT_EQ(neg.get_subnode({-49, -1, -1}), std::nullopt);
  EXPECT_EQ(neg.get_block({-16, -1, -16})->cells(), chunk_cells_of(CHUNK_DIRT));
}

TEST(Chunk, FreedMixedRowIsReused) {
  Cells a = chunk_cells_of(CHUNK_STONE);
  a[0] = CHUNK_GLASS;
  Cells b = chunk_cells_of(CHUNK_STONE);
  b[1] = CHUNK_GLASS;
  Cells d = chunk_cells_of(CHUNK_DIRT);
  d[2] = CHUNK_GLASS;
  Chunk c = Chunk::uniform({0, 0, 0}, AIR);
  c.set_block_local(0, 0, 0, Mixed{a});
  c.set_block_local(1, 0, 0, Mixed{b});
  c.set_block_local(2, 0, 0, Whole{SAND});
  c.set_block_local(3, 0, 0, Whole{CHUNK_DIRT});
  c.set_block_local(5, 0, 0, Whole{CHUNK_GLASS});  // 6 entries: width 3
  ASSERT_EQ(c.index().bits_per_entry(), 3);
  c.set_block_local(0, 0, 0, Whole{AIR});  // 5 in use still need 3 bits: no repack
  EXPECT_SOUND(c);
  ASSERT_EQ(c.index().bits_per_entry(), 3);
  ASSERT_EQ(c.mixed().free_slots(), std::vector<std::uint16_t>{0});
  // Row d takes freed slot 0, so the table stays at two rows, and block 1 keeps row 1.
  c.set_block_local(4, 0, 0, Mixed{d});
  EXPECT_SOUND(c);
  EXPECT_TRUE(c.mixed().free_slots().empty());
  EXPECT_EQ(c.mixed().rows().size(), 2u);
  EXPECT_EQ(c.mixed().rows()[0], d);
  EXPECT_EQ(c.get_block_local(4, 0, 0).cells(), d);
  EXPECT_EQ(c.get_block_local(1, 0, 0).cells(), b);
}

TEST(Chunk, RepackRenumbersEntriesAndRowsInPaletteOrder) {
  Cells a = chunk_cells_of(CHUNK_STONE);
  a[0] = CHUNK_GLASS;
  Cells b = chunk_cells_of(CHUNK_DIRT);
  b[0] = CHUNK_GLASS;
  Chunk c = Chunk::uniform({0, 0, 0}, AIR);
  c.set_block_local(0, 0, 0, Mixed{a});  // entry 1, row 0
  c.set_block_local(1, 0, 0, Whole{CHUNK_STONE});
  c.set_block_local(2, 0, 0, Mixed{b});  // entry 3, row 1
  c.set_block_local(3, 0, 0, Whole{SAND});
  c.set_block_local(4, 0, 0, Whole{CHUNK_GLASS});
  c.set_block_local(0, 0, 0, Whole{AIR});  // frees entry 1 and row 0; 5 in use keep 3 bits
  ASSERT_EQ(c.palette().size(), 6u);
  ASSERT_EQ(c.mixed().free_slots(), std::vector<std::uint16_t>{0});
  // Repacking drops free entry 1 and freed row 0. The b entry moves from entry 3 to entry 2 and
  // its row from 1 to 0, and the five remaining entries keep width 3.
  c.repack();
  EXPECT_SOUND(c);
  ASSERT_EQ(c.palette().size(), 5u);
  EXPECT_EQ(c.index().bits_per_entry(), 3);
  EXPECT_EQ(c.palette()[2].content(), BlockContent(block::MixedSlot{0}));
  EXPECT_EQ(c.mixed().rows(), std::vector<Cells>{b});
  EXPECT_TRUE(c.mixed().free_slots().empty());
  EXPECT_TRUE(c.free_entries().empty());
  EXPECT_EQ(c.get_block_local(2, 0, 0).cells(), b);
  EXPECT_EQ(c.get_block_local(1, 0, 0), BlockView(Whole{CHUNK_STONE}));
}

TEST(MixedTable, HashIsFnv1aOverLittleEndianIds) {
  // Reference computed byte by byte.
  Cells cells{};
  // Each id i × 0x0101 has the same low and high byte, and the 27 ids feed 54 bytes into the
  // reference hash, low byte first.
  for (std::size_t i = 0; i < 27; ++i) cells[i] = static_cast<MaterialId>(i * 0x0101);
  std::uint64_t h = 0xcbf29ce484222325ull;
  for (MaterialId m : cells) {
    for (std::uint8_t byte : {static_cast<std::uint8_t>(m), static_cast<std::uint8_t>(m >> 8)}) {
      h ^= byte;
      h *= 0x100000001b3ull;
    }
  }
  EXPECT_EQ(MixedTable::hash(cells), h);
  Cells zero{};
  // FNV-1a of 54 zero bytes.
  std::uint64_t z = 0xcbf29ce484222325ull;
  // XOR with a zero byte changes nothing, so each of the 54 steps is only the multiply.
  for (int i = 0; i < 54; ++i) z *= 0x100000001b3ull;
  EXPECT_EQ(MixedTable::hash(zero), z);
}

// Inserting equal cells returns their existing slot. A release frees the slot but keeps its cells,
// so find no longer sees a, and the next new row reuses slot 0 instead of adding a third.
TEST(MixedTable, FindInsertRelease) {
  MixedTable t;
  Cells a = chunk_cells_of(CHUNK_STONE);
  a[3] = CHUNK_DIRT;
  Cells b = chunk_cells_of(CHUNK_DIRT);
  b[3] = CHUNK_STONE;
  EXPECT_EQ(t.find(a), std::nullopt);
  EXPECT_EQ(t.insert(a), 0);
  EXPECT_EQ(t.insert(b), 1);
  EXPECT_EQ(t.insert(a), 0);
  EXPECT_EQ(t.find(b), 1);
  t.release(0);
  EXPECT_EQ(t.find(a), std::nullopt);
  EXPECT_EQ(t.rows()[0], a);  // a freed row keeps its cells
  EXPECT_EQ(t.insert(b), 1);
  Cells c = chunk_cells_of(SAND);
  c[0] = CHUNK_GLASS;
  EXPECT_EQ(t.insert(c), 0);
  EXPECT_EQ(t.rows().size(), 2u);
}

// A chunk and a plain 4096 × 27 array take the same random writes; the chunk must read back
// like the array and keep every invariant after each write.
TEST(Chunk, RandomWritesMatchAPlainModel) {
  const ChunkPos pos{-1, 2, -3};
  // A fixed seed, so the write sequence and any failure repeat on every run.
  std::mt19937 rng(20261212);
  Chunk chunk = Chunk::uniform(pos, AIR);
  std::vector<Cells> model(4096, chunk_cells_of(AIR));

  auto pick = [&](std::uint32_t n) { return static_cast<std::uint32_t>(rng() % n); };
  // Pool size sets how many materials, from id 2 upward, a round draws; a pool of 300, plus air,
  // needs nine index bits.
  const std::uint32_t pool_sizes[] = {1, 2, 3, 5, 9, 40, 300};
  int writes = 0;
  for (int round = 0; round < 16; ++round) {
    const std::uint32_t pool = pool_sizes[pick(std::size(pool_sizes))];
    // Some rounds cover the chunk with one material to drive the width back down.
    const bool sweep = pick(4) == 0;
    for (int step = 0; step < (sweep ? 4096 : 500); ++step) {
      const auto material = [&]() -> MaterialId {
        if (pick(3) == 0) return AIR;
        return static_cast<MaterialId>(2 + pick(pool));
      };
      const std::uint16_t index = sweep ? static_cast<std::uint16_t>(step) : static_cast<std::uint16_t>(pick(4096));
      const auto l = coords::local_xyz(index);
      switch (sweep ? 0 : pick(5)) {
        case 0: {
          // Sweeps alternate by round: even rounds fill the chunk with air and odd rounds with
          // stone.
          const MaterialId m = sweep ? static_cast<MaterialId>(round % 2 == 0 ? AIR : CHUNK_STONE) : material();
          chunk.set_block_local(l.x, l.y, l.z, Whole{m});
          model[index] = chunk_cells_of(m);
          break;
        }
        case 1: {
          std::uint32_t mask = static_cast<std::uint32_t>(rng());
          // Sometimes the full mask is forced, which normalises to Whole, and sometimes everything
          // is cut down to the high bits plus one cell bit, which tests dropping the high bits.
          if (pick(4) == 0) mask |= block::FULL_MASK;
          if (pick(4) == 0) mask &= 0xF8000000u | (1u << pick(27));
          const Partial p{material(), mask};
          chunk.set_block_local(l.x, l.y, l.z, p);
          model[index] = BlockValue(p).cells();
          break;
        }
        case 2: {
          Cells cells;
          const MaterialId a = material(), b = material();
          // Each cell takes one of two materials, so many of these writes normalise to Whole or
          // Partial.
          for (auto& m : cells) m = pick(2) == 0 ? a : b;
          chunk.set_block_local(l.x, l.y, l.z, Mixed{cells});
          model[index] = cells;
          break;
        }
        default: {
          const std::uint8_t ci = static_cast<std::uint8_t>(pick(27));
          const SubNodePos cell = pos.block_at(index).cell_at(ci);
          const MaterialId m = material();
          ASSERT_TRUE(chunk.set_subnode(cell, m).has_value());
          model[index][ci] = m;
          break;
        }
      }
      ++writes;
      ASSERT_EQ(chunk.get_block_index(index).cells(), model[index]) << "write " << writes;
      // During a sweep the invariants are checked only every 512th step; otherwise they are
      // checked after each write.
      if (!sweep || step % 512 == 0) {
        ASSERT_EQ(broken_invariant(chunk), "") << "write " << writes;
      }
    }
    ASSERT_EQ(broken_invariant(chunk), "");
    bool model_all_air = true;
    for (std::uint16_t i = 0; i < 4096; ++i) {
      ASSERT_EQ(chunk.get_block_index(i).cells(), model[i]) << i;
      model_all_air = model_all_air && model[i] == chunk_cells_of(AIR);
      // One cell per block is read through set_subnode's counterpart, cycling through cells i % 27
      // across the blocks.
      const SubNodePos cell = pos.block_at(i).cell_at(static_cast<std::uint8_t>(i % 27));
      ASSERT_EQ(chunk.get_subnode(cell), model[i][i % 27]);
    }
    EXPECT_EQ(chunk.is_all_air(), model_all_air);

    // The parts carry the chunk whole.
    const ChunkParts parts = chunk.to_parts();
    // The rebuilt chunk must give back identical parts and then take the following rounds in place
    // of the original.
    auto back = Chunk::from_parts(pos, parts);
    ASSERT_TRUE(back.has_value()) << back.error().message();
    ASSERT_EQ(back->to_parts(), parts);
    ASSERT_EQ(broken_invariant(*back), "");
    // A rebuilt chunk keeps taking writes like the original.
    chunk = std::move(*back);
  }
  // Ordinary rounds make 500 writes and sweeps 4096, so 16 rounds total exactly 8000 only when
  // none is a sweep; this expects at least one sweep.
  EXPECT_GT(writes, 8000);
}

}  // namespace
}  // namespace vossik_core::chunk
