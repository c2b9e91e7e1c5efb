#include "core/interest.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <limits>
#include <set>
#include <vector>

namespace vossik_core::interest {
namespace {

using coords::ChunkPos;

std::ptrdiff_t index_of(const std::vector<ChunkPos>& list, const ChunkPos& p) {
  const auto it = std::find(list.begin(), list.end(), p);
  return it == list.end() ? -1 : it - list.begin();
}

TEST(ChunksAround, CentreAlone) { EXPECT_EQ(chunks_around({3, -4, 5}, 0, 0), (std::vector<ChunkPos>{{3, -4, 5}})); }

TEST(ChunksAround, RadiusOneIsCentreThenSidesByXThenZ) {
  const std::vector<ChunkPos> expected = {{10, 0, 20}, {9, 0, 20}, {10, 0, 19}, {10, 0, 21}, {11, 0, 20}};
  EXPECT_EQ(chunks_around({10, 0, 20}, 1, 0), expected);
}

TEST(ChunksAround, SmallCylinderFullOrder) {
  // r = 1, v = 1 around the origin: the three layers are free (v term 0), so distance 0 first
  // (centre column by ady then y), then distance 1 by ady, then x, y, z.
  const std::vector<ChunkPos> expected = {
      {0, 0, 0},   {0, -1, 0}, {0, 1, 0},                                       // distance 0
      {-1, 0, 0},  {0, 0, -1}, {0, 0, 1},   {1, 0, 0},                          // 1, ady 0
      {-1, -1, 0}, {-1, 1, 0}, {0, -1, -1}, {0, -1, 1}, {0, 1, -1}, {0, 1, 1},  // 1, ady 1
      {1, -1, 0},  {1, 1, 0},
  };
  EXPECT_EQ(chunks_around({0, 0, 0}, 1, 1), expected);
}

TEST(ChunksAround, VerticalLayersCostFourChunksBeyondTwo) {
  const auto list = chunks_around({0, 0, 0}, 4, 4);
  // 2 up and 3 up at the same column: keys 0 and 16.
  EXPECT_LT(index_of(list, {0, 2, 0}), index_of(list, {0, 3, 0}));
  // 1 up sorts before 2 up only by the vertical offset (both keys 0).
  EXPECT_LT(index_of(list, {0, 1, 0}), index_of(list, {0, 2, 0}));
  // 3 up (key 16) comes after horizontal distance 3 on the centre layer (key 9).
  EXPECT_LT(index_of(list, {3, 0, 0}), index_of(list, {0, 3, 0}));
  // Horizontal distance 4 on the centre layer also has key 16: the smaller offset goes first.
  EXPECT_LT(index_of(list, {4, 0, 0}), index_of(list, {0, 3, 0}));
  EXPECT_LT(index_of(list, {0, 3, 0}), index_of(list, {0, 4, 0}));
}

TEST(ChunksAround, IsTheSortedCylinder) {
  const ChunkPos c{-7, 12, 100};
  const std::uint8_t r = 5;
  const std::uint8_t v = 3;
  const auto list = chunks_around(c, r, v);
  std::set<ChunkPos> seen(list.begin(), list.end());
  EXPECT_EQ(seen.size(), list.size());
  std::size_t expected = 0;
  for (int dy = -v; dy <= v; ++dy)
    for (int dz = -r; dz <= r; ++dz)
      for (int dx = -r; dx <= r; ++dx)
        if (dx * dx + dz * dz <= r * r) {
          ++expected;
          EXPECT_TRUE(seen.contains({c.x + dx, c.y + dy, c.z + dz}));
        }
  EXPECT_EQ(list.size(), expected);
  auto key = [&](const ChunkPos& p) {
    const long long dx = p.x - c.x, dz = p.z - c.z, ady = std::llabs(p.y - c.y);
    const long long vt = 4 * std::max(ady, 2LL) - 8;
    return std::tuple(dx * dx + dz * dz + vt * vt, ady, p.x, p.y, p.z);
  };
  for (std::size_t i = 1; i < list.size(); ++i) ASSERT_LT(key(list[i - 1]), key(list[i])) << i;
}

TEST(ChunksAround, SaturatesAtTheLimitsAndKeepsRepeats) {
  constexpr auto max = std::numeric_limits<std::int32_t>::max();
  constexpr auto min = std::numeric_limits<std::int32_t>::min();
  const auto list = chunks_around({max, min, 0}, 1, 1);
  EXPECT_EQ(list.size(), 15u);  // 5 columns x 3 layers, some of them repeated
  for (const auto& p : list) {
    EXPECT_GE(p.x, max - 1);
    EXPECT_LE(p.y, min + 1);
  }
  EXPECT_EQ(std::count(list.begin(), list.end(), ChunkPos{max, min, 0}), 4);  // dx 0 or 1, dy 0 or -1
  EXPECT_EQ(list.front(), (ChunkPos{max, min, 0}));
}

}  // namespace
}  // namespace vossik_core::interest
