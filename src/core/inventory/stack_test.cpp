/*
 * Tests for stack arithmetic and the cut helpers: building stacks from cells, the normal form of
 * stored cuts, merge and split refusals, and unit conservation under random merges and splits.
 * Further tests cover mask turning, the cell fill order, consolidation order and overflow, the
 * units a block edit removes, and the saturating count of one kind. The helpers plain and filled
 * build stacks and cell arrays from a material and a bitmask.
 */
#include "core/inventory/stack.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <random>

#include "core/inventory/cut.hpp"

namespace vossik_core::inventory {
namespace {

constexpr std::uint16_t STONE = 2;
constexpr std::uint16_t DIRT = 3;
// All 27 cell bits set.
constexpr std::uint32_t FULL = 0x7FFFFFF;
constexpr std::uint32_t U32_MAX = 0xFFFFFFFF;

Stack plain(std::uint16_t m, std::uint32_t u) {
  Stack s;
  s.material = m;
  s.units = u;
  return s;
}

Cells filled(std::uint16_t m, std::uint32_t mask) {
  Cells c{};
  // Cell i takes the material when bit i of the mask is set.
  for (unsigned i = 0; i < 27; ++i) c[i] = (mask >> i) & 1u ? m : 0;
  return c;
}

TEST(StackOfCells, BuildsLooseMaterialPlainCutsAndMixedCuts) {
  // A full block of one material comes back as plain loose material, with no shape and no cells.
  auto loose = Stack::of_cells(filled(STONE, FULL), 27);
  ASSERT_TRUE(loose);
  EXPECT_EQ(*loose, plain(STONE, 27));

  // 0x1FF sets the nine lowest bits. With one material, only the shape is kept.
  auto cut9 = Stack::of_cells(filled(STONE, 0x1FF), 9);
  ASSERT_TRUE(cut9);
  EXPECT_EQ(cut9->shape, 0x1FFu);
  EXPECT_FALSE(cut9->cells);

  Cells two = filled(DIRT, FULL);
  two[4] = STONE;
  // Two materials force the cells to be stored, while a full block needs no shape.
  auto mixed_full = Stack::of_cells(two, 27);
  ASSERT_TRUE(mixed_full);
  EXPECT_EQ(mixed_full->material, STONE);
  EXPECT_FALSE(mixed_full->shape);
  EXPECT_EQ(mixed_full->cells, two);

  Cells five{};
  five[0] = DIRT, five[1] = DIRT, five[2] = STONE, five[20] = DIRT, five[26] = STONE;
  // Five occupied cells give a five-bit shape alongside the cells.
  auto mixed5 = Stack::of_cells(five, 5);
  ASSERT_TRUE(mixed5);
  EXPECT_EQ(std::popcount(*mixed5->shape), 5);
  EXPECT_EQ(mixed5->cells, five);
  EXPECT_EQ(mixed5->material, STONE);

  // All-empty cells and a zero count both give no stack.
  EXPECT_FALSE(Stack::of_cells(Cells{}, 5));
  EXPECT_FALSE(Stack::of_cells(filled(STONE, FULL), 0));
}

TEST(StackCanonical, RebuildsStoredCutsAndKeepsDetail) {
  Stack stored = plain(DIRT, 27);  // the stored material is wrong on purpose
  stored.cells = filled(STONE, FULL);
  stored.detail = "polished";
  // The rebuild takes the material from the cells, so the stored DIRT becomes STONE while the
  // detail survives.
  auto c = Stack::canonical(stored);
  ASSERT_TRUE(c);
  Stack expected = plain(STONE, 27);
  expected.detail = "polished";
  EXPECT_EQ(*c, expected);

  Stack no_cells = plain(STONE, 3);
  no_cells.shape = 0x7;
  // Without cells, the stack comes back as given, shape included.
  EXPECT_EQ(Stack::canonical(no_cells), no_cells);

  Stack empty_cells = plain(STONE, 3);
  empty_cells.cells = Cells{};
  // Cells that are all empty cannot be rebuilt.
  EXPECT_FALSE(Stack::canonical(empty_cells));
}

TEST(StackMergeSplit, RefusalsLeaveBothStacksUnchanged) {
  Stack a = plain(STONE, 10);
  Stack shaped = plain(STONE, 10);
  shaped.shape = 0x7;
  Stack celled = plain(STONE, 10);
  celled.cells = filled(STONE, FULL);
  Stack detailed = plain(STONE, 10);
  detailed.detail = "x";
  struct Case {
    Stack other;
    StackError::Kind kind;
  };
  // One case for each check in merge, ending with U32_MAX - 9 onto 10 units, one past the range.
  const Case cases[] = {
      {plain(DIRT, 1), StackError::Kind::MaterialMismatch},
      {shaped, StackError::Kind::ShapeMismatch},
      {celled, StackError::Kind::CellsMismatch},
      {detailed, StackError::Kind::DetailMismatch},
      {plain(STONE, U32_MAX - 9), StackError::Kind::Overflow},
  };
  for (const Case& c : cases) {
    Stack before = a;
    auto r = a.merge(c.other);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, c.kind);
    EXPECT_EQ(a, before);
  }
  // U32_MAX - 10 onto 10 units reaches exactly U32_MAX.
  ASSERT_TRUE(a.merge(plain(STONE, U32_MAX - 10)));
  EXPECT_EQ(a.units, U32_MAX);

  Stack b = detailed;
  auto all = b.split(10);
  ASSERT_TRUE(all);
  EXPECT_EQ(all->units, 10u);
  EXPECT_EQ(all->detail, "x");
  EXPECT_EQ(b.units, 0u);
  // Splitting off all 10 units left 0 held, so even one more unit is refused as Short.
  auto short_ = b.split(1);
  ASSERT_FALSE(short_);
  EXPECT_EQ(short_.error().kind, StackError::Kind::Short);
  EXPECT_EQ(b.units, 0u);
}

// Random merges and splits between like and unlike stacks never create or lose a unit and
// never wrap a count.
TEST(StackMergeSplit, UnitsAreConservedUnderRandomMergesAndSplits) {
  std::mt19937_64 rng(12345);
  std::vector<Stack> pool;
  for (int i = 0; i < 12; ++i) {
    // Materials alternate between 2 and 3, and every third stack has a detail, so many merges meet
    // unlike kinds.
    Stack s = plain(static_cast<std::uint16_t>(2 + i % 2), 0);
    if (i % 3 == 0) s.detail = "d";
    // Counts near the top of the range make overflow refusals common.
    s.units = i % 4 == 0 ? U32_MAX - static_cast<std::uint32_t>(rng() % 100) : static_cast<std::uint32_t>(rng() % 5000);
    pool.push_back(s);
  }
  auto total = [&] {
    std::uint64_t t = 0;  // 12 stacks below 2^32 each cannot pass 2^64
    for (const Stack& s : pool) t += s.units;
    return t;
  };
  const auto start = total();
  for (int step = 0; step < 20000; ++step) {
    std::size_t i = rng() % pool.size(), j = rng() % pool.size();
    // Equal indexes would merge a stack into itself.
    if (i == j) continue;
    if (rng() % 2 == 0) {
      Stack before_i = pool[i];
      auto r = pool[i].merge(pool[j]);
      if (r) {
        EXPECT_GE(pool[i].units, before_i.units);
        // merge leaves the other stack's units in place, so the test zeroes them to keep the
        // total.
        pool[j].units = 0;  // the merged stack is used up
      } else {
        EXPECT_EQ(pool[i], before_i);
      }
    } else {
      std::uint32_t n = static_cast<std::uint32_t>(rng() % 6000);
      Stack before = pool[i];
      auto part = pool[i].split(n);
      if (part) {
        EXPECT_EQ(std::uint64_t{part->units} + pool[i].units, before.units);
        EXPECT_TRUE(part->same_kind(before));
        // Put the part back through a merge into any like stack (or where it came from).
        std::size_t k = rng() % pool.size();
        if (!pool[k].merge(*part)) {
          // Stack k may be unlike or too full. In that case i takes the part back, which cannot
          // overflow because i held those units a moment earlier.
          ASSERT_TRUE(pool[i].merge(*part));
        }
      } else {
        EXPECT_EQ(pool[i], before);
      }
    }
    ASSERT_EQ(total(), start) << "step " << step;
  }
  // Consolidating keeps every unit too, even where sums pass the u32 range.
  std::uint64_t consolidated = 0;
  // Summing in 64 bits counts entries split off by overflow in full.
  for (const Stack& s : consolidate(pool)) consolidated += s.units;
  EXPECT_EQ(consolidated, start);
}

TEST(Cut, TurnsMasksAboutTheVerticalAxis) {
  const unsigned expected[27] = {18, 9,  0,  21, 12, 3,  24, 15, 6,  19, 10, 1,  22, 13,
                                 4,  25, 16, 7,  20, 11, 2,  23, 14, 5,  26, 17, 8};
  // Each single bit must land on its listed bit after one quarter turn.
  for (unsigned i = 0; i < 27; ++i) EXPECT_EQ(cut::turned(1u << i, 1), 1u << expected[i]) << i;
  const std::uint32_t m = 0xFFFFFFFF;  // bits above 26 are dropped
  // Turns count modulo four: 4 and 0 leave the full mask, 7 equals 3, and four single turns
  // restore the mask.
  EXPECT_EQ(cut::turned(m, 4), FULL);
  EXPECT_EQ(cut::turned(m, 0), FULL);
  const std::uint32_t odd = 0x1234567;
  EXPECT_EQ(cut::turned(cut::turned(cut::turned(cut::turned(odd, 1), 1), 1), 1), odd);
  EXPECT_EQ(cut::turned(odd, 2), cut::turned(cut::turned(odd, 1), 1));
  EXPECT_EQ(cut::turned(odd, 7), cut::turned(odd, 3));
}

TEST(Cut, FillOrderOccupancyAndByMaterial) {
  const std::array<std::uint8_t, 27> order = {0,  1,  2,  9,  10, 11, 18, 19, 20, 3,  4,  5,  12, 13,
                                              14, 21, 22, 23, 6,  7,  8,  15, 16, 17, 24, 25, 26};
  EXPECT_EQ(cut::fill_order(), order);
  Cells c{};
  c[0] = DIRT, c[5] = STONE, c[26] = DIRT;
  // One occupancy bit for each non-empty cell.
  EXPECT_EQ(cut::occupancy_of(c), (1u << 0) | (1u << 5) | (1u << 26));
  auto parts = cut::by_material(c);
  ASSERT_EQ(parts.size(), 2u);
  // by_material yields one mask per material, STONE before DIRT, in ascending material order.
  EXPECT_EQ(parts[0], (std::pair<std::uint16_t, std::uint32_t>{STONE, 1u << 5}));
  EXPECT_EQ(parts[1], (std::pair<std::uint16_t, std::uint32_t>{DIRT, (1u << 0) | (1u << 26)}));
}

TEST(Consolidate, MergesLikeStacksInKindOrder) {
  Stack cut = plain(STONE, 4);
  cut.shape = 0xF;
  Stack detailed = plain(STONE, 1);
  detailed.detail = "d";
  const std::vector<Stack> in = {plain(DIRT, 5), detailed,        plain(STONE, 10), cut,
                                 plain(0, 9),    plain(STONE, 0), plain(STONE, 7)};
  // Air and the zero-unit stone vanish, and the plain stones of 10 and 7 merge into 17.
  auto out = consolidate(in);
  Stack stone17 = plain(STONE, 17);
  ASSERT_EQ(out.size(), 4u);
  // Material first; no shape before a shape; the detail is compared last.
  EXPECT_EQ(out[0], stone17);
  EXPECT_EQ(out[1], detailed);
  EXPECT_EQ(out[2], cut);
  EXPECT_EQ(out[3], plain(DIRT, 5));
  EXPECT_EQ(consolidate(std::vector<Stack>(in.rbegin(), in.rend())), out) << "whatever the order given";

  // A sum past the u32 range starts a new entry right after the full one.
  auto big = consolidate(std::vector<Stack>{plain(STONE, U32_MAX - 1), plain(STONE, 5)});
  ASSERT_EQ(big.size(), 2u);
  EXPECT_EQ(big[0].units, U32_MAX - 1);
  EXPECT_EQ(big[1].units, 5u);

  std::vector<std::optional<Stack>> slots = {std::nullopt, plain(DIRT, 2), std::nullopt, plain(DIRT, 3)};
  // Empty slots are skipped, and 2 and 3 dirt merge to 5.
  EXPECT_EQ(consolidate(std::span<const std::optional<Stack>>(slots)), std::vector<Stack>{plain(DIRT, 5)});
}

TEST(RemovedUnits, CountsCellsThatLostTheirMaterial) {
  using block::Partial;
  using block::Whole;
  EXPECT_EQ(removed_units(block::BlockValue{Whole{STONE}}, block::BlockValue{Whole{0}}),
            std::vector<Stack>{plain(STONE, 27)});
  // 10 cells down to 4 of those cells.
  EXPECT_EQ(removed_units(block::BlockValue{Partial{STONE, 0x3FF}}, block::BlockValue{Partial{STONE, 0xF}}),
            std::vector<Stack>{plain(STONE, 6)});
  block::Cells swapped = filled(STONE, FULL);
  swapped[13] = DIRT;
  // Only cell 13, the centre, changed from stone to dirt: one stone unit is removed and the dirt
  // is not counted.
  EXPECT_EQ(removed_units(block::BlockValue{Whole{STONE}}, block::BlockValue{block::Mixed{swapped}}),
            std::vector<Stack>{plain(STONE, 1)});
  block::Cells two{};
  two[0] = DIRT, two[1] = STONE, two[2] = STONE;
  EXPECT_EQ(removed_units(block::BlockValue{block::Mixed{two}}, block::BlockValue{Whole{0}}),
            (std::vector<Stack>{plain(STONE, 2), plain(DIRT, 1)}));
  // Filling air removes nothing.
  EXPECT_TRUE(removed_units(block::BlockValue{Whole{0}}, block::BlockValue{Whole{STONE}}).empty());
}

TEST(UnitsOfExactly, CountsOneKindAndSaturates) {
  Stack detailed = plain(STONE, 4);
  detailed.detail = "d";
  std::vector<Stack> s = {plain(STONE, U32_MAX - 3), detailed, plain(STONE, 10), plain(DIRT, 1)};
  // U32_MAX - 3 plus 10 saturates at U32_MAX. The detailed stack is another kind and is not added.
  EXPECT_EQ(units_of_exactly(s, plain(STONE, 0)), U32_MAX);
  EXPECT_EQ(units_of_exactly(s, detailed), 4u);
  EXPECT_EQ(units_of_exactly(s, plain(7, 0)), 0u);
}

}  // namespace
}  // namespace vossik_core::inventory
