/*
 * Checks the position conversions against hand-worked values, including both ends of the i32
 * range. It also checks the cell-to-block-to-cell round trip over random positions, both index
 * orders, ordering and hashing, the debug text, and the wire form with its decode errors. The
 * table tests put one coordinate on each axis in turn, so the axis weights 1, 16, 256 and 1, 3, 9
 * are each tested on their own.
 */
#include "core/coords.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <map>
#include <random>
#include <unordered_set>

namespace vossik_core::coords {
namespace {

using Bytes = std::vector<std::uint8_t>;

TEST(Coords, BlockToChunkAndLocalOnOneAxis) {
  struct Case {
    std::int32_t block;
    std::int32_t chunk;
    std::int32_t local;
  };
  // Block -17 lies in chunk -2 because -17 >> 4 rounds down, and -17 & 15 is 15, the top local
  // index. For INT32_MIN, the shift gives -2^27 and the local index is 0.
  const Case cases[] = {
      {0, 0, 0},
      {15, 0, 15},
      {16, 1, 0},
      {-1, -1, 15},
      {-16, -1, 0},
      {-17, -2, 15},
      {std::numeric_limits<std::int32_t>::min(), -134217728, 0},
      {std::numeric_limits<std::int32_t>::max(), 134217727, 15},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.block);
    // The same coordinate on each axis in turn, so the index weight of each axis is checked.
    EXPECT_EQ(BlockPos(c.block, 0, 0).chunk(), ChunkPos(c.chunk, 0, 0));
    EXPECT_EQ(BlockPos(0, c.block, 0).chunk(), ChunkPos(0, c.chunk, 0));
    EXPECT_EQ(BlockPos(0, 0, c.block).chunk(), ChunkPos(0, 0, c.chunk));
    EXPECT_EQ(BlockPos(c.block, 0, 0).local_index(), c.local);
    EXPECT_EQ(BlockPos(0, c.block, 0).local_index(), 16 * c.local);
    EXPECT_EQ(BlockPos(0, 0, c.block).local_index(), 256 * c.local);
  }
}

TEST(Coords, CellToBlockChunkAndOffsetOnOneAxis) {
  struct Case {
    std::int32_t cell;
    std::int32_t block;
    std::int32_t chunk;
    std::int32_t local_block;
    std::int32_t offset;
  };
  // For cell -4: the block is floor(-4 / 3) = -2, the chunk is floor(-4 / 48) = -1, the block's
  // local index is -2 & 15 = 14, and the offset is floor_mod(-4, 3) = 2.
  const Case cases[] = {
      {0, 0, 0, 0, 0},
      {2, 0, 0, 0, 2},
      {3, 1, 0, 1, 0},
      {-1, -1, -1, 15, 2},
      {-2, -1, -1, 15, 1},
      {-3, -1, -1, 15, 0},
      {-4, -2, -1, 14, 2},
      {-48, -16, -1, 0, 0},
      {-49, -17, -2, 15, 2},
      {47, 15, 0, 15, 2},
      {48, 16, 1, 0, 0},
      {std::numeric_limits<std::int32_t>::min(), -715827883, -44739243, 5, 1},
      {std::numeric_limits<std::int32_t>::max(), 715827882, 44739242, 10, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cell);
    const SubNodePos p{c.cell, 0, 0};
    EXPECT_EQ(p.block(), BlockPos(c.block, 0, 0));
    EXPECT_EQ(p.chunk(), ChunkPos(c.chunk, 0, 0));
    // The chunk reached through the block must equal the direct floor(c / 48); both routes have to
    // agree.
    EXPECT_EQ(p.block().chunk(), p.chunk());
    EXPECT_EQ(p.block().local_index(), c.local_block);
    EXPECT_EQ(p.cell_index(), c.offset);
    EXPECT_EQ(SubNodePos(0, c.cell, 0).cell_index(), 3 * c.offset);
    EXPECT_EQ(SubNodePos(0, 0, c.cell).cell_index(), 9 * c.offset);
  }
  // -1 on every axis is offset 2 on each axis, so the index is 2 + 3·2 + 9·2 = 26, the block's
  // last cell.
  EXPECT_EQ(SubNodePos(-1, -1, -1).cell_index(), 26);
}

TEST(Coords, CellChunkAlwaysMatchesItsBlocksChunk) {
  std::mt19937 rng(7);
  std::uniform_int_distribution<std::int32_t> any;
  for (int i = 0; i < 10000; ++i) {
    // The seed is fixed so failures repeat. z walks -5000..4999 to cover values around zero, while
    // x and y span the whole i32 range.
    const SubNodePos p{any(rng), any(rng), i - 5000};
    ASSERT_EQ(p.chunk(), p.block().chunk()) << fmt::format("{}", p);
    const BlockPos b = p.block();
    // Near the i32 ends the round trip relies on wrapping. Cell INT32_MIN has block -715827883;
    // three times that wraps to 2147483647, and adding offset 1 wraps back to INT32_MIN.
    ASSERT_EQ(b.cell_at(p.cell_index()), p);
  }
}

TEST(Coords, IndexOrders) {
  EXPECT_EQ(local_index(15, 15, 15), 4095);
  EXPECT_EQ(local_index(1, 0, 0), 1);
  EXPECT_EQ(local_index(0, 1, 0), 16);
  EXPECT_EQ(local_index(0, 0, 1), 256);
  for (std::uint16_t i = 0; i < 4096; ++i) {
    const LocalXyz l = local_xyz(i);
    ASSERT_EQ(local_index(l.x, l.y, l.z), i);
    // In a negative chunk, every local index must survive block_at and lead back to the same
    // chunk.
    ASSERT_EQ(ChunkPos(-2, 3, 0).block_at(i).local_index(), i);
    ASSERT_EQ(ChunkPos(-2, 3, 0).block_at(i).chunk(), ChunkPos(-2, 3, 0));
  }
  for (std::uint8_t i = 0; i < 27; ++i) {
    const LocalXyz c = cell_xyz(i);
    ASSERT_EQ(cell_index(c.x, c.y, c.z), i);
  }
  EXPECT_EQ(ChunkPos(-1, 2, 0).origin(), BlockPos(-16, 32, 0));
  EXPECT_EQ(BlockPos(-1, 0, 5).first_cell(), SubNodePos(-3, 0, 15));
}

TEST(Coords, OrderIsLexicographicXYZ) {
  // x is compared first, so c is the largest despite y = -9. b beats a on y despite z = -5.
  const ChunkPos a{0, 0, -1}, b{0, 1, -5}, c{1, -9, 0};
  EXPECT_LT(a, b);
  EXPECT_LT(b, c);
  EXPECT_LT(a, c);
  std::map<ChunkPos, int> m{{c, 3}, {a, 1}, {b, 2}};
  int expect = 1;
  for (const auto& [pos, v] : m) EXPECT_EQ(v, expect++);
  // The duplicate a collapses, which shows that hashing and equality agree.
  std::unordered_set<ChunkPos> set{a, b, c, a};
  EXPECT_EQ(set.size(), 3u);
}

TEST(Coords, DebugText) {
  EXPECT_EQ(fmt::format("{}", ChunkPos(1, -2, 3)), "ChunkPos { x: 1, y: -2, z: 3 }");
  EXPECT_EQ(fmt::format("{}", BlockPos(0, 7, -8)), "BlockPos { x: 0, y: 7, z: -8 }");
  EXPECT_EQ(fmt::format("{}", SubNodePos(4, 5, 6)), "SubNodePos { x: 4, y: 5, z: 6 }");
}

TEST(Coords, CompactEncoding) {
  struct Case {
    ChunkPos pos;
    Bytes bytes;
  };
  // -1 zig-zags to 1, and 300 zig-zags to 600, written as the base-128 varint 0xD8 0x04. INT32_MIN
  // zig-zags to 2^32 - 1, which takes five bytes, the last being 0x0F.
  const Case cases[] = {
      {{-1, 0, 300}, {0x01, 0x00, 0xD8, 0x04}},
      {{0, 0, 0}, {0x00, 0x00, 0x00}},
      {{std::numeric_limits<std::int32_t>::min(), 1, -2}, {0xFF, 0xFF, 0xFF, 0xFF, 0x0F, 0x02, 0x03}},
  };
  for (const auto& c : cases) {
    compact::Writer w;
    c.pos.encode(w);
    EXPECT_EQ(w.data(), c.bytes);
    compact::Reader r(c.bytes);
    auto back = ChunkPos::decode(r);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, c.pos);
    // Decoding must consume exactly the bytes the encoding wrote.
    EXPECT_TRUE(r.at_end());
    // The other two types share the form.
    compact::Writer wb, ws;
    BlockPos{c.pos.x, c.pos.y, c.pos.z}.encode(wb);
    SubNodePos{c.pos.x, c.pos.y, c.pos.z}.encode(ws);
    EXPECT_EQ(wb.data(), c.bytes);
    EXPECT_EQ(ws.data(), c.bytes);
  }
}

TEST(Coords, DecodeErrors) {
  using Kind = compact::DecodeError::Kind;
  struct Case {
    Bytes bytes;
    Kind kind;
  };
  // Empty and truncated input give UnexpectedEnd. A fifth byte of 0x10 would set bit 32. The
  // second field's bytes still carry a continuation bit after five bytes.
  const Case cases[] = {
      {{}, Kind::UnexpectedEnd},
      {{0x01, 0x00}, Kind::UnexpectedEnd},
      {{0x01, 0x00, 0xD8}, Kind::UnexpectedEnd},
      {{0xFF, 0xFF, 0xFF, 0xFF, 0x10, 0, 0}, Kind::MalformedVarint},
      {{0, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0}, Kind::MalformedVarint},
  };
  for (const auto& c : cases) {
    // Each type gets its own reader, so each one decodes from the first byte.
    compact::Reader r1(c.bytes), r2(c.bytes), r3(c.bytes);
    auto a = ChunkPos::decode(r1);
    auto b = BlockPos::decode(r2);
    auto s = SubNodePos::decode(r3);
    ASSERT_FALSE(a.has_value());
    ASSERT_FALSE(b.has_value());
    ASSERT_FALSE(s.has_value());
    EXPECT_EQ(a.error().kind, c.kind);
    EXPECT_EQ(b.error().kind, c.kind);
    EXPECT_EQ(s.error().kind, c.kind);
  }
  // Random garbage either decodes or fails; it never reads past the end.
  std::mt19937 rng(11);
  for (int i = 0; i < 2000; ++i) {
    Bytes junk(static_cast<std::size_t>(rng() % 16));
    for (auto& b : junk) b = static_cast<std::uint8_t>(rng());
    compact::Reader r(junk);
    auto p = ChunkPos::decode(r);
    if (p) {
      compact::Writer w;
      p->encode(w);
      // A decoded position re-encodes to no more bytes than the input held.
      EXPECT_LE(w.size(), junk.size());
    }
  }
}

}  // namespace
}  // namespace vossik_core::coords
