/*
 * Tests that Plan::set applies its checks in order and leaves the cell count as expected, that
 * entries share names and that offsets map to indices and back, what tally sums per name, the
 * texts reason_of gives, and that a Charge runs its release exactly once however it is moved.
 */
#include "core/plan.hpp"

#include <gtest/gtest.h>

#include <string>

namespace vossik_core::plan {
namespace {

// Each row sets entries into a 4 x 3 x 2 plan and checks the last answer and what is held.
TEST(Plan, SetChecksInOrder) {
  Plan full;
  full.size = {4, 3, 2};
  // The cells are pushed directly rather than through set, so the plan starts at the entry limit
  // with every entry naming index 0.
  for (std::uint32_t i = 0; i < MAX_ENTRIES; ++i) full.cells.push_back(PlanCell{0, 0, 1});
  full.names = {"m:a"};
  Plan many_names;
  many_names.size = {4, 3, 2};
  // This plan holds the full 65,536 names but no cells, so only the name limit can refuse.
  for (std::size_t i = 0; i < MAX_NAMES; ++i) many_names.names.push_back("n" + std::to_string(i));

  struct Case {
    const char* why;
    Plan plan;
    Offset offset;
    std::string name;
    std::uint32_t mask;
    std::optional<CaptureError> error;
    // The number of cells the plan holds after the call, whether it succeeded or not.
    std::size_t cells_after;
  };
  Plan empty;
  empty.size = {4, 3, 2};
  const Case cases[] = {
      {"inside, a new name", empty, {3, 2, 1}, "m:a", 5, std::nullopt, 1},
      {"x past the size", empty, {4, 0, 0}, "m:a", 5, capture_error::OutsidePlan{{4, 0, 0}, {4, 3, 2}}, 0},
      {"outside is checked before a mask of 0",
       empty,
       {0, 0, 2},
       "m:a",
       0,
       capture_error::OutsidePlan{{0, 0, 2}, {4, 3, 2}},
       0},
      {"a mask of 0 records nothing", empty, {0, 0, 0}, "m:a", 0, std::nullopt, 0},
      {"the 65,537th entry", full, {0, 0, 0}, "m:a", 1, capture_error::TooManyBlocks{}, MAX_ENTRIES},
      {"entries are checked before names", full, {0, 0, 0}, "m:new", 1, capture_error::TooManyBlocks{}, MAX_ENTRIES},
      {"a 65,537th name", many_names, {0, 0, 0}, "m:new", 1, capture_error::TooManyNames{}, 0},
      {"a held name among 65,536", many_names, {0, 0, 0}, "n65535", 1, std::nullopt, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    // Each row works on its own copy, so rows do not see one another's entries.
    Plan plan = c.plan;
    const auto set = plan.set(c.offset, c.name, c.mask);
    if (c.error) {
      ASSERT_FALSE(set);
      EXPECT_EQ(set.error(), *c.error);
    } else {
      EXPECT_TRUE(set);
    }
    EXPECT_EQ(plan.cells.size(), c.cells_after);
  }
}

TEST(Plan, NamesAreSharedAndOffsetsRoundTrip) {
  Plan plan;
  plan.size = {8, 5, 8};
  ASSERT_TRUE(plan.set({7, 4, 7}, "m:stone", FULL_MASK));
  ASSERT_TRUE(plan.set({1, 2, 3}, "m:dirt", 0b111));
  // The same block gets a second entry. The existing "m:stone" name is reused at index 0 instead
  // of being appended.
  ASSERT_TRUE(plan.set({1, 2, 3}, "m:stone", 0b111000));
  EXPECT_EQ(plan.names, (std::vector<std::string>{"m:stone", "m:dirt"}));
  // The index of {7, 4, 7} in an {8, 5, 8} box is (7 * 5 + 4) * 8 + 7 = 319.
  EXPECT_EQ(plan.cells[0], (PlanCell{(7 * 5 + 4) * 8 + 7, 0, FULL_MASK}));
  EXPECT_EQ(plan.cells[2].material, 0);
  for (const PlanCell& cell : plan.cells) EXPECT_EQ(plan.index_of(plan.offset_of(cell.index)), cell.index);
  EXPECT_EQ(plan.offset_of(plan.cells[1].index), (Offset{1, 2, 3}));
  // Units by name, in name order; an entry naming no name is left out.
  plan.cells.push_back(PlanCell{0, 9, FULL_MASK});
  // "m:dirt" has the 3 bits of 0b111. "m:stone" has the 27 of FULL_MASK plus the 3 of 0b111000.
  // The entry with index 9 is left out.
  EXPECT_EQ(plan.tally(), (std::map<std::string, std::uint64_t>{{"m:dirt", 3}, {"m:stone", 30}}));
}

TEST(Plan, ReasonsScriptsAreGiven) {
  const std::pair<CaptureError, std::string_view> cases[] = {
      {capture_error::TooBig{"y", 65}, "too big"}, {capture_error::TooManyBlocks{}, "too many blocks"},
      {capture_error::OutsidePlan{}, "refused"},   {capture_error::TooManyNames{}, "refused"},
      {capture_error::NoWorld{}, "no world"},      {capture_error::NotLoaded{{1, 2, 3}}, "not loaded"},
  };
  for (const auto& [error, reason] : cases) EXPECT_EQ(reason_of(error), reason);
}

TEST(Charge, GivesBackOnceWhenTheLastHolderDrops) {
  int released = 0;
  {
    Charge a([&] { ++released; });
    Charge b(std::move(a));
    Charge c;
    // Moving into the empty c gives back nothing, and a and b are left empty, so their destructors
    // give back nothing either.
    c = std::move(b);
    EXPECT_EQ(released, 0);
    // Assigning over c releases the charge it held (+1) before it takes the new one. That new one
    // releases +10 when the scope ends, making 11.
    c = Charge([&] { released += 10; });
    EXPECT_EQ(released, 1);
  }
  EXPECT_EQ(released, 11);
}

}  // namespace
}  // namespace vossik_core::plan
