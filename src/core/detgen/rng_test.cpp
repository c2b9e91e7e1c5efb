// Known answers come from known_answers.py beside this file, an independent Python
// rendering of FNV-1a 64, SplitMix64 and xoshiro256++.
#include "core/detgen/rng.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <numeric>
#include <string_view>

namespace vossik_core::detgen::rng {
namespace {

// Each name is hashed both as characters and as raw bytes. The two overloads must agree, including
// on the empty name.
TEST(NameHash, KnownAnswers) {
  struct Case {
    std::string_view name;
    std::uint64_t hash;
  };
  const Case cases[] = {
      {"", 0xCBF29CE484222325ULL},
      {"a", 0xAF63DC4C8601EC8CULL},
      {"engine:random_tick", 0xA2FE03BB2777F428ULL},
      {"dig:crumble", 0x57A746390947E325ULL},
      {"sky:stars", 0x978ADA81671CC80DULL},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(name_hash(c.name), c.hash) << c.name;
    const auto* p = reinterpret_cast<const std::uint8_t*>(c.name.data());
    EXPECT_EQ(name_hash(std::span<const std::uint8_t>(p, c.name.size())), c.hash) << c.name;
  }
  // Evaluated at compile time, which shows name_hash is usable in constant expressions.
  static_assert(name_hash("") == FNV_OFFSET_BASIS);
}

// Pins mix at 0, at 1 and at all ones, the wraparound end of the input range.
TEST(Mix, KnownAnswers) {
  EXPECT_EQ(mix(0), 0xE220A8397B1DCDAFULL);
  EXPECT_EQ(mix(1), 0x910A2DEC89025CC1ULL);
  EXPECT_EQ(mix(~0ULL), 0xE4D971771B652C20ULL);
}

// Checks the four-word seeded state and the first three outputs separately, so a seeding fault and
// a generator fault fail in different places. The rows with -1 and the int32 extremes exercise
// zero-extension and the order of the coordinates.
TEST(StreamRng, SeedingAndFirstOutputsMatchReference) {
  struct Case {
    std::uint64_t seed;
    std::int32_t x, y, z;
    std::string_view name;
    std::array<std::uint64_t, 4> state;
    std::array<std::uint64_t, 3> outputs;
  };
  const Case cases[] = {
      {0x0000000000000000ULL,
       0,
       0,
       0,
       "",
       {0x89C2903DEBD01979ULL, 0xBF8CC9CCE2A7E048ULL, 0x4F1469427F52453CULL, 0xE69EB95472F6B7FAULL},
       {0x52F1F3A6A5884A1DULL, 0xB4B5AAD5E67F3260ULL, 0x586630382CE47F8EULL}},
      {0x000000000000002AULL,
       0,
       0,
       0,
       "engine:random_tick",
       {0xB73D73EA611744B9ULL, 0x0CD48FFF87C920E7ULL, 0x48368104A2630395ULL, 0x056BD69C9CC89681ULL},
       {0xFABC63D7FE75995EULL, 0x9F34CC349A119A54ULL, 0x24B81D1608D609FBULL}},
      {0x000000000000002AULL,
       -1,
       0,
       0,
       "engine:random_tick",
       {0xAFDF96E871939BD2ULL, 0x066855B3AF3C8F7CULL, 0x5FD02F6AFF9A4F8BULL, 0x3C2490849018C916ULL},
       {0x66606D1AE6099DE5ULL, 0x2A0703421CC70E05ULL, 0x29E042644CD5CA8DULL}},
      {0x000000000000002AULL,
       0,
       -1,
       0,
       "engine:random_tick",
       {0xC6CFAFCF5CAF0F77ULL, 0x30ABA6B580B23462ULL, 0x2B069792E81AEEFCULL, 0xD153D5D8B87F4454ULL},
       {0x9ADA46F9427B2139ULL, 0x97F144B591CD1E9DULL, 0xC546CFEFDD596687ULL}},
      {0xFFFFFFFFFFFFFFFFULL,
       2147483647,
       -2147483647 - 1,
       300,
       "dig:crumble",
       {0x06F4979A2D3B7B16ULL, 0xA8E27C9D8C3B7394ULL, 0xB9DC3EF355837C95ULL, 0x3F8FC1707A155DC5ULL},
       {0x8C4840069ADEBD42ULL, 0x44629401E14106F5ULL, 0x1AF454D2963A19A8ULL}},
      {0x0123456789ABCDEFULL,
       5,
       -7,
       11,
       "sky:stars",
       {0x033DEA8A279FA5CAULL, 0x1EEFAE38BAE1199BULL, 0x49B1C0E98B170EF3ULL, 0xA4B00096393A8199ULL},
       {0x936E579DD9739CBFULL, 0x71AF512BC5DA6F15ULL, 0xAE62C4720C0D8D6FULL}},
  };
  for (const auto& c : cases) {
    // SCOPED_TRACE tags every failing expectation with its row's seed, position and name.
    SCOPED_TRACE(testing::Message() << c.seed << " (" << c.x << ", " << c.y << ", " << c.z << ") \"" << c.name << "\"");
    StreamRng rng(c.seed, c.x, c.y, c.z, c.name);
    EXPECT_EQ(rng.state(), c.state);
    for (auto expected : c.outputs) EXPECT_EQ(rng.next_u64(), expected);
  }
}

// The integer constructor, the Position constructor and from_hash with the same name's hash must
// all give equal state.
TEST(StreamRng, PositionTypesAndHashSeedingAgree) {
  struct Pos {
    std::int32_t x, y, z;
  };
  const StreamRng by_ints(42, -1, 0, 0, "engine:random_tick");
  EXPECT_EQ(StreamRng(42, Pos{-1, 0, 0}, "engine:random_tick"), by_ints);
  EXPECT_EQ(StreamRng::from_hash(42, -1, 0, 0, name_hash("engine:random_tick")), by_ints);
  // Coordinates are folded in zero-extended and in order: these streams all differ.
  EXPECT_NE(StreamRng(42, -1, 0, 0, "n"), StreamRng(42, 0, -1, 0, "n"));
  EXPECT_NE(StreamRng(42, 0, 0, -1, "n"), StreamRng(42, 0, -1, 0, "n"));
  EXPECT_NE(StreamRng(42, 0, 0, 0, "a"), StreamRng(42, 0, 0, 0, "b"));
}

// Pins the first output of a stream seeded with SCATTER_HASH in place of a name hash.
TEST(StreamRng, ScatterHashSeeding) {
  auto rng = StreamRng::from_hash(99, 3, 4, 5, SCATTER_HASH);
  EXPECT_EQ(rng.next_u64(), 0xCB8850DFF352C5D2ULL);
}

// All cases draw in order from one stream, so each answer depends on every draw before it.
// Reordering or inserting a row changes all later values.
TEST(StreamRng, BelowKnownAnswersInOneSequence) {
  struct Case {
    std::uint64_t bound, value;
  };
  const Case cases[] = {
      {1, 0},
      {2, 0},
      {3, 0},
      {10, 8},
      {27, 0},
      {1000, 0x223},
      {0x8000000000000000ULL, 0x22C71141C6534855ULL},
      {0xFFFFFFFFFFFFFFFFULL, 0x37A8898B8DE1C3D4ULL},
  };
  StreamRng rng(7, 1, 2, 3, "test:below");
  for (const auto& c : cases) EXPECT_EQ(rng.below(c.bound), c.value) << c.bound;
}

// below(0) returns before drawing. For bound 1 the threshold (~1 + 1) % 1 is 0, so the first draw
// is accepted: exactly one draw is used.
TEST(StreamRng, BelowZeroDrawsNothingAndBelowOneDrawsOnce) {
  StreamRng rng(7, 1, 2, 3, "x");
  const StreamRng before = rng;
  EXPECT_EQ(rng.below(0), 0u);
  EXPECT_EQ(rng, before);

  StreamRng advanced = before;
  advanced.next_u64();
  EXPECT_EQ(rng.below(1), 0u);
  EXPECT_EQ(rng, advanced);
}

TEST(StreamRng, BelowStaysInRange) {
  StreamRng rng(1, 0, 0, 0, "range");
  // For bound 2^63 + 1 the threshold is (2^64 - bound) % bound = 2^63 - 1, so about half of all
  // draws are rejected. The loop must still end with an in-range value.
  for (std::uint64_t bound : {1ULL, 2ULL, 3ULL, 7ULL, 27ULL, 1000003ULL, (1ULL << 63) + 1}) {
    for (int i = 0; i < 2000; ++i) ASSERT_LT(rng.below(bound), bound);
  }
}

TEST(StreamRng, NextUnitAndNextBoolKnownAnswers) {
  StreamRng rng(7, 1, 2, 3, "test:unit");
  const std::uint32_t units[] = {0x3E37481Cu, 0x3E4D2E98u, 0x3D8B1928u, 0x3F6FE923u};
  for (auto expected : units) EXPECT_EQ(std::bit_cast<std::uint32_t>(rng.next_unit()), expected);
  const bool bools[] = {false, false, false, false, false, false, false, true};
  for (bool expected : bools) EXPECT_EQ(rng.next_bool(), expected);
}

TEST(StreamRng, NextUnitExtremes) {
  // All-ones top bits give the largest value, 1 - 2^-24; never 1.0.
  // With s0 = 2^64 - 1 and s3 = 0 the output is rotl(s0, 23) + s0 = 2^64 - 2: top 24 bits set.
  auto high = StreamRng::from_state({~0ULL, 0, 0, 0});
  EXPECT_EQ(high.next_unit(), 1.0f - 0x1p-24f);
  auto zero = StreamRng::from_state({0, 0, 0, 0});
  EXPECT_EQ(zero.next_unit(), 0.0f);
}

// Shuffling 27 items makes 26 draws, below(27) down to below(2), so the permutation pins both
// below and the swap order.
TEST(StreamRng, ShuffleKnownAnswer) {
  std::array<int, 27> cells{};
  std::iota(cells.begin(), cells.end(), 0);
  StreamRng rng(7, 1, 2, 3, "dig:crumble");
  rng.shuffle(std::span<int>(cells));
  const std::array<int, 27> expected = {19, 11, 13, 17, 24, 23, 26, 22, 18, 15, 0,  6, 9, 10,
                                        2,  14, 16, 4,  3,  1,  7,  21, 12, 5,  25, 8, 20};
  EXPECT_EQ(cells, expected);
}

// Two streams built from identical arguments give the same first 100 outputs.
TEST(StreamRng, SameArgumentsRestartTheSameSequence) {
  StreamRng a(5, 1, 2, 3, "again");
  StreamRng b(5, 1, 2, 3, "again");
  for (int i = 0; i < 100; ++i) ASSERT_EQ(a.next_u64(), b.next_u64());
}

}  // namespace
}  // namespace vossik_core::detgen::rng
