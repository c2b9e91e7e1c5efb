/*
 * Unit tests that pin down how an inventory of named views of optional stacks takes in, hands out
 * and moves units. Each test builds a Slots value, usually through player(), which registers TORCH
 * as an item material and sets the step size held in grain. It then drives the value through
 * insert_within, fits, give_into, take, the click methods or consolidated, and checks the slots,
 * the cursor stack in held and the return values against worked numbers. Loose material fills a
 * slot at 90 blocks, or 2430 units, while item materials move in whole items of 27 units. The last
 * test clicks at random and checks that no call creates or destroys a unit.
 */
#include "core/inventory/slots.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <random>

namespace vossik_core::inventory::slots {
namespace {

TEST(Slots, ANewInventoryHasTheMainViewThenTheRegisteredOnes) {
  // The registered "player:main" definition neither adds a second main view nor resizes it: the
  // main view comes first with 28 slots, and only "m:belt" follows it.
  auto s = Slots::for_player_sized(std::nullopt, {ViewDef{"m:belt", 4}, ViewDef{"player:main", 5}});
  ASSERT_EQ(s.views.size(), 2u);
  EXPECT_EQ(s.views[0], View::empty("player:main", 28));
  EXPECT_EQ(s.views[1], View::empty("m:belt", 4));
  EXPECT_FALSE(s.main_fixed);
  EXPECT_FALSE(s.held);
  EXPECT_EQ(s.grain, 1u);
  EXPECT_TRUE(s.items.empty());

  // Passing a size fixes the main view at that many slots. Lookup by name gives a pointer into
  // views, or nullptr for a view that was never created.
  auto fixed = Slots::for_player_sized(9, {});
  EXPECT_EQ(fixed.views[0].slots.size(), 9u);
  EXPECT_TRUE(fixed.main_fixed);
  EXPECT_EQ(fixed.view("m:belt"), nullptr);
  EXPECT_EQ(fixed.view("player:main"), &fixed.views[0]);
}

constexpr std::uint16_t STONE = 5;
constexpr std::uint16_t DIRT = 6;
constexpr std::uint16_t TORCH = 40;  // registered as an item

// A stack with no shape, cells or detail, so one item of it is a whole block of 27 units.
Stack plain(std::uint16_t m, std::uint32_t units) { return Stack{m, units, {}, {}, {}}; }

// A player's inventory with TORCH as an item material.
Slots player(std::optional<std::uint32_t> main_size = std::nullopt, std::uint32_t grain = 1) {
  // No extra views are registered, so views[0] is the main view in every test built on this
  // helper.
  Slots s = Slots::for_player_sized(main_size, {});
  s.items = {TORCH};
  s.grain = grain;
  return s;
}

TEST(SlotsFill, LooseMaterialFillsNinetyBlocksASlot) {
  View v = View::empty("chest", 3);
  // Loose stone fills a slot at 90 blocks of 27 units, 2430. So 3000 units split as 2430 then 570,
  // and fill returns nullopt because nothing is left over.
  EXPECT_EQ(v.fill(std::nullopt, plain(STONE, 3000)), std::nullopt);
  EXPECT_EQ(v.slots[0], plain(STONE, 2430));
  EXPECT_EQ(v.slots[1], plain(STONE, 570));
  EXPECT_FALSE(v.slots[2]);

  View topped = View::empty("chest", 3);
  // Slot 2 already holds 2400, so 30 units top it up to 2430 before the other 70 open slot 0.
  topped.slots[2] = plain(STONE, 2400);
  EXPECT_EQ(topped.fill(std::nullopt, plain(STONE, 100)), std::nullopt);
  EXPECT_EQ(topped.slots[2], plain(STONE, 2430)) << "like stacks are topped up first";
  EXPECT_EQ(topped.slots[0], plain(STONE, 70));

  View one = View::empty("chest", 2);
  // An explicit slot index out of range hands the whole stack back.
  EXPECT_EQ(one.fill(5, plain(STONE, 10)), plain(STONE, 10)) << "a slot past the end takes nothing";
}

TEST(SlotsFill, ItemsMoveInWholeItemsOnlyWhereTheInventoryKnowsThem) {
  View chest = View::empty("chest", 2);
  // A bare View has no list of item materials, so torches go in as loose material, all 40 units in
  // one slot.
  EXPECT_EQ(chest.fill(std::nullopt, plain(TORCH, 40)), std::nullopt) << "a container has no item materials";
  EXPECT_EQ(chest.slots[0], plain(TORCH, 40));

  Slots s = player();
  // In the player's inventory, 40 torch units hold only one whole item of 27, so the 13 left over
  // come back.
  EXPECT_EQ(s.insert_within(MAIN, plain(TORCH, 40)), plain(TORCH, 13));
  EXPECT_EQ(s.views[0].slots[0], plain(TORCH, 27));

  View empty = View::empty("v", 1);
  EXPECT_EQ(empty.fill_by({TORCH}, std::nullopt, plain(TORCH, 40)), std::nullopt)
      << "the empty-slot pass of a fill does not cut to whole grains";
}

TEST(SlotsInsert, MainGrowsUnlessFixed) {
  Slots open = player();
  // Every one of the 28 slots is at the 2430-unit cap, so no like stack or empty slot remains.
  for (auto& slot : open.views[0].slots) slot = plain(DIRT, 2430);
  EXPECT_EQ(open.insert_within(MAIN, plain(STONE, 10)), std::nullopt);
  // The unfixed main view grew by one slot to take the stone.
  EXPECT_EQ(open.views[0].slots.size(), 29U);

  Slots fixed = player(28);
  for (auto& slot : fixed.views[0].slots) slot = plain(DIRT, 2430);
  // A fixed view cannot grow, so the stone comes back whole.
  EXPECT_EQ(fixed.insert_within(MAIN, plain(STONE, 10)), plain(STONE, 10));
  // fits agrees with the refusal. A zero-unit stack still fits a full view, and the open view can
  // grow to take 100000 units.
  EXPECT_FALSE(fixed.fits(MAIN, {plain(STONE, 1)}));
  EXPECT_TRUE(fixed.fits(MAIN, {plain(DIRT, 0)}));
  EXPECT_TRUE(open.fits(MAIN, {plain(STONE, 100000)}));
  EXPECT_EQ(fixed.insert_within("nowhere", plain(STONE, 3)), plain(STONE, 3));
}

// A stack of single cells fills 90 units a slot: the largest count a give can name would
// make tens of millions of slots.
TEST(SlotsInsert, AGrowingViewStopsAtItsBound) {
  // A one-bit mask makes an item of one unit, so capacity_of gives 90 units per slot. At that rate
  // the largest u32 count would need far more slots than MAX_VIEW_SLOTS.
  Stack cell = plain(STONE, std::numeric_limits<std::uint32_t>::max());
  cell.shape = 1;
  const std::uint32_t per_slot = capacity_of(cell);
  ASSERT_EQ(per_slot, 90u);
  struct Row {
    const char* why;
    const char* view;
    std::size_t filled_before;  // slots of the view already holding dirt
  };
  // The rows cover an empty main view and a full one, the 4-slot registered belt (which is
  // expected to grow to the bound too), and a view with room for just one more slot.
  const Row rows[] = {
      {"the unfixed main view, empty", MAIN, 0},
      {"the unfixed main view, full of dirt", MAIN, MAIN_SLOTS},
      {"a registered view", "m:belt", 0},
      {"a view one slot short of the bound", MAIN, MAX_VIEW_SLOTS - 1},
  };
  for (const Row& row : rows) {
    Slots s = Slots::for_player_sized(std::nullopt, {ViewDef{"m:belt", 4}});
    View& v = *s.view(row.view);
    // The view is made at least filled_before long so the dirt can be placed; a longer view keeps
    // its own size.
    v.slots.resize(std::max(v.slots.size(), row.filled_before));
    for (std::size_t i = 0; i < row.filled_before; ++i) v.slots[i] = plain(DIRT, 1);
    // The units expected to go in are 90 for each slot still free under the bound; with one slot
    // free, that is 90.
    const std::uint32_t in = static_cast<std::uint32_t>(MAX_VIEW_SLOTS - row.filled_before) * per_slot;
    const std::optional<Stack> left = s.insert_within(row.view, cell);
    EXPECT_EQ(v.slots.size(), MAX_VIEW_SLOTS) << row.why;
    ASSERT_TRUE(left) << row.why;
    EXPECT_EQ(left->units, cell.units - in) << row.why;
    // Once the view sits at the bound, even 27 units of a new material are refused whole, and the
    // size stays put.
    EXPECT_EQ(s.insert_within(row.view, plain(STONE, 27)), plain(STONE, 27)) << row.why << ": the view is full";
    EXPECT_EQ(v.slots.size(), MAX_VIEW_SLOTS) << row.why;
  }
}

TEST(SlotsInsert, AnUnfixedMainViewNearItsBoundCarriesOnlyWhatFits) {
  Slots s = player();
  // Two slots are left before the bound. Each filled slot holds one unit of dirt, so dirt still
  // has room on its like stacks.
  s.views[0].slots.assign(MAX_VIEW_SLOTS - 2, plain(DIRT, 1));
  EXPECT_TRUE(s.fits(MAIN, {plain(STONE, 2430), plain(STONE, 2430)})) << "two slots are left to grow";
  // 2431 units exceed one slot's 2430, so this pair would need three new slots where only two are
  // left.
  EXPECT_FALSE(s.fits(MAIN, {plain(STONE, 2430), plain(STONE, 2431)}));
  EXPECT_TRUE(s.fits(MAIN, {plain(DIRT, 5)})) << "onto the like stacks";
  EXPECT_EQ(s.views[0].slots.size(), MAX_VIEW_SLOTS - 2) << "the test changes nothing";
  EXPECT_TRUE(player().fits(MAIN, {plain(STONE, 100000)})) << "far from the bound";
}

TEST(SlotsGiveInto, TheWholeStackOrNothing) {
  struct Row {
    const char* why;
    Stack stack;
    std::optional<Stack> already;
    bool accepted;
  };
  // give_into puts the whole stack into slot 3 or refuses. TORCH 54 is two items of 27, while 40
  // is not a whole number of items. 2431 passes a slot's 2430. 2400 plus 30 lands exactly on the
  // cap, while 2400 plus 31 passes it.
  const Row rows[] = {
      {"two whole items", plain(TORCH, 54), std::nullopt, true},
      {"not a whole number of items", plain(TORCH, 40), std::nullopt, false},
      {"past ninety blocks of loose stone", plain(STONE, 2431), std::nullopt, false},
      {"nothing at all", plain(STONE, 0), std::nullopt, false},
      {"onto a like stack with room", plain(STONE, 30), plain(STONE, 2400), true},
      {"onto a like stack without room", plain(STONE, 31), plain(STONE, 2400), false},
      {"onto another material", plain(STONE, 1), plain(DIRT, 1), false},
  };
  for (const Row& r : rows) {
    Slots s = player();
    s.views[0].slots[3] = r.already;
    // The copy lets a refusal be checked to leave every view and the cursor as they were.
    const Slots before = s;
    EXPECT_EQ(s.give_into(MAIN, 3, r.stack), r.accepted) << r.why;
    if (!r.accepted) {
      EXPECT_EQ(s, before) << r.why;
    }
  }
  Slots s = player();
  // The main view has slots 0 to 27, so index 28 is out of range.
  EXPECT_FALSE(s.give_into(MAIN, 28, plain(STONE, 1)));
  EXPECT_FALSE(s.give_into("nowhere", 0, plain(STONE, 1)));
}

TEST(SlotsTake, ExactKindInWholeGrains) {
  Slots s = player();
  s.views[0].slots[0] = plain(TORCH, 27);
  s.views[0].slots[1] = plain(TORCH, 27);
  // For an item material, take counts in whole items: 10 units is less than one item, so nothing
  // is taken, and asking for 30 yields one item of 27.
  EXPECT_EQ(s.take(MAIN, plain(TORCH, 0), 10), 0U) << "less than one item";
  EXPECT_EQ(s.take(MAIN, plain(TORCH, 0), 30), 27U);
  // The item came out of slot 0, which is cleared rather than left holding a zero-unit stack.
  EXPECT_FALSE(s.views[0].slots[0]) << "an emptied slot is cleared";

  Slots d = player();
  Stack signed_stone = plain(STONE, 10);
  signed_stone.detail = "signed";
  d.views[0].slots[2] = signed_stone;
  EXPECT_EQ(d.take_from(MAIN, 2, plain(STONE, 0), 5), 0U) << "another detail is another kind";
  // The matching kind gives up 5 of its 10 units. Slot 99 and an unknown view give nothing.
  EXPECT_EQ(d.take_from(MAIN, 2, signed_stone, 5), 5U);
  EXPECT_EQ(d.take_from(MAIN, 99, signed_stone, 5), 0U);
  EXPECT_EQ(d.take("nowhere", signed_stone, 5), 0U);
}

TEST(SlotsListing, LikeStacksMergeWithoutASlotCap) {
  Slots s = player();
  s.views[0].slots[0] = plain(STONE, 2430);
  s.views[0].slots[5] = plain(STONE, 2430);
  s.views[0].slots[7] = plain(DIRT, 3);
  // The two full slots merge into 4860, above one slot's 2430. STONE comes before DIRT because its
  // material id is lower.
  EXPECT_EQ(s.consolidated(MAIN), (std::vector<Stack>{plain(STONE, 4860), plain(DIRT, 3)}));
  EXPECT_TRUE(s.consolidated("nowhere").empty());
}

TEST(SlotsClicks, RightClickTakesTheLargerHalfInSteps) {
  struct Row {
    const char* why;
    Stack slot;
    std::uint32_t grain;
    bool fine;
    std::uint32_t taken;
  };
  // With grain 27, half of 100 is 50, rounded up to two steps: 54. With grain 1 the hand gets the
  // larger half, so 51 of 101. A fine click halves by the unit. 135 torch units are five items,
  // and the hand gets three, 81. A stack of one unit, or of exactly one step, is taken whole.
  const Row rows[] = {
      {"grain 27 takes two blocks of 100", plain(STONE, 100), 27, false, 54},
      {"grain 1 takes half of 100", plain(STONE, 100), 1, false, 50},
      {"grain 1 gives the hand the larger half of 101", plain(STONE, 101), 1, false, 51},
      {"shift takes half by the unit", plain(STONE, 100), 27, true, 50},
      {"five items: three to the hand", plain(TORCH, 135), 1, false, 81},
      {"one unit is taken whole", plain(STONE, 1), 27, false, 1},
      {"27 units with grain 27", plain(STONE, 27), 27, false, 27},
  };
  for (const Row& r : rows) {
    Slots s = player(std::nullopt, r.grain);
    s.views[0].slots[0] = r.slot;
    EXPECT_TRUE(s.split_or_place(MAIN, 0, r.fine)) << r.why;
    ASSERT_TRUE(s.held) << r.why;
    EXPECT_EQ(s.held->units, r.taken) << r.why;
    // A slot emptied by the split is cleared, so it counts as 0 units.
    const std::uint32_t left = s.views[0].slots[0] ? s.views[0].slots[0]->units : 0;
    EXPECT_EQ(left, r.slot.units - r.taken) << r.why;
  }
  Slots cut = player(std::nullopt, 27);
  Stack quarter = plain(STONE, 10);
  // Four bits are set, so one item of this cut is 4 units.
  quarter.shape = 0b1111;
  cut.views[0].slots[0] = quarter;
  cut.split_or_place(MAIN, 0, false);
  EXPECT_EQ(cut.held->units, 4U) << "a cut's step is its cell count";

  Slots place = player(std::nullopt, 27);
  // With a stack held and grain 27, a right click places one step of 27 on an empty slot, and a
  // fine click places one unit.
  place.held = plain(STONE, 100);
  EXPECT_TRUE(place.split_or_place(MAIN, 1, false));
  EXPECT_EQ(place.views[0].slots[1], plain(STONE, 27));
  EXPECT_TRUE(place.split_or_place(MAIN, 2, true));
  EXPECT_EQ(place.views[0].slots[2], plain(STONE, 1));
  place.views[0].slots[3] = plain(DIRT, 5);
  EXPECT_TRUE(place.split_or_place(MAIN, 3, false)) << "onto an unlike stack nothing moves, still true";
  // 100 - 27 - 1 = 72 stays held after the refused placement onto dirt.
  EXPECT_EQ(place.held, plain(STONE, 72));
}

TEST(SlotsClicks, LeftClickPicksPutsMergesOrSwaps) {
  Slots s = player();
  // An empty hand on an empty slot does nothing and reports false.
  EXPECT_FALSE(s.left_click(MAIN, 0));
  s.held = plain(STONE, 5000);
  EXPECT_TRUE(s.left_click(MAIN, 0));
  EXPECT_EQ(s.views[0].slots[0], plain(STONE, 5000)) << "no slot capacity applies";
  s.held = plain(STONE, 10);
  EXPECT_TRUE(s.left_click(MAIN, 0));
  // A like held stack merges into the slot and the hand empties.
  EXPECT_EQ(s.views[0].slots[0], plain(STONE, 5010));
  EXPECT_FALSE(s.held);
  s.held = plain(DIRT, 20);
  EXPECT_TRUE(s.left_click(MAIN, 0));
  // An unlike held stack swaps places with the slot.
  EXPECT_EQ(s.held, plain(STONE, 5010));
  EXPECT_EQ(s.views[0].slots[0], plain(DIRT, 20));
  EXPECT_FALSE(s.left_click(MAIN, 28));
}

TEST(SlotsClicks, ReturnHeldKeepsOnTheCursorWhatDoesNotFit) {
  Slots s = player(28);
  // Every slot is full of dirt except slot 4, which has room for 10 more stone units.
  for (auto& slot : s.views[0].slots) slot = plain(DIRT, 2430);
  s.views[0].slots[4] = plain(STONE, 2420);
  s.held = plain(STONE, 100);
  EXPECT_TRUE(s.return_held(MAIN));
  EXPECT_EQ(s.views[0].slots[4], plain(STONE, 2430));
  // Only 10 of the 100 fit. The other 90 stay held, and return_held still reports true because
  // something moved.
  EXPECT_EQ(s.held, plain(STONE, 90));
  s.views[0].slots[4] = plain(STONE, 2430);
  EXPECT_FALSE(s.return_held(MAIN)) << "nothing went in";
  EXPECT_EQ(s.held, plain(STONE, 90));
}

TEST(SlotsClicks, OffHandSwapNeedsAnotherSlotOfALongEnoughView) {
  Slots s = player();
  s.views[0].slots[3] = plain(STONE, 1);
  // Swapping the off-hand slot with itself, with an out-of-range slot, or between two empty slots
  // each returns false.
  EXPECT_FALSE(s.swap_offhand(MAIN, OFF_HAND));
  EXPECT_FALSE(s.swap_offhand(MAIN, 28));
  EXPECT_FALSE(s.swap_offhand(MAIN, 4)) << "both empty";
  EXPECT_TRUE(s.swap_offhand(MAIN, 3));
  EXPECT_EQ(s.views[0].slots[OFF_HAND], plain(STONE, 1));
  Slots small = Slots::for_player_sized(20, {});
  small.views[0].slots[3] = plain(STONE, 1);
  // The same swap in a 20-slot main view is refused.
  EXPECT_FALSE(small.swap_offhand(MAIN, 3));
}

TEST(SlotsClicks, StowMovesBetweenHotbarAndTheRest) {
  Slots s = player();
  s.views[0].slots[3] = plain(STONE, 50);
  s.views[0].slots[20] = plain(STONE, 7);
  // From hotbar slot 3, the stone joins the like stack at slot 20 outside the hotbar instead of
  // taking an empty slot.
  EXPECT_TRUE(s.stow(MAIN, 3, HOTBAR));
  EXPECT_EQ(s.views[0].slots[20], plain(STONE, 57));
  EXPECT_FALSE(s.views[0].slots[3]);
  // Going the other way, slot 20's stone lands in hotbar slot 0, not back in slot 3.
  EXPECT_TRUE(s.stow(MAIN, 20, HOTBAR));
  EXPECT_EQ(s.views[0].slots[0], plain(STONE, 57));
}

TEST(SlotsClicks, TakeHeldLiftsAStep) {
  struct Row {
    const char* why;
    Stack held;
    std::uint32_t grain;
    std::uint8_t amount;
    std::uint32_t lifted;
  };
  // Amount 0 lifts the whole held stack, 1 lifts one step of the grain and 2 lifts one unit. For
  // an item material, the smallest lift is a whole item of 27 units.
  const Row rows[] = {
      {"all of it", plain(STONE, 100), 1, 0, 100},
      {"one step of grain 1", plain(STONE, 100), 1, 1, 1},
      {"one step of grain 27", plain(STONE, 100), 27, 1, 27},
      {"one unit", plain(STONE, 100), 27, 2, 1},
      {"one item whatever the grain", plain(TORCH, 100), 1, 2, 27},
  };
  for (const Row& r : rows) {
    Slots s = player(std::nullopt, r.grain);
    s.held = r.held;
    const auto got = s.take_held(r.amount);
    ASSERT_TRUE(got) << r.why;
    EXPECT_EQ(got->units, r.lifted) << r.why;
  }
}

// Random clicks on a small inventory with a chest open: the units of every kind in slots and on
// the cursor change only by what take_held hands out and untake_held does not take back.
TEST(SlotsClicks, NoClickCreatesOrLosesAUnit) {
  // A fixed seed keeps the 4000-step sequence the same on every run.
  std::mt19937 rng(7);
  auto roll = [&](std::uint32_t n) { return static_cast<std::uint32_t>(rng() % n); };
  Slots s = player(std::nullopt, 27);
  s.views.push_back(View::empty("chest", 5));
  const std::uint16_t kinds[] = {STONE, DIRT, TORCH};
  auto random_stack = [&]() {
    Stack st = plain(kinds[roll(3)], 1 + roll(3000));
    // A quarter of the stacks get a random nonzero 27-bit mask, so cuts of many sizes take part.
    if (roll(4) == 0) st.shape = 1 + roll(0x7FFFFFF);
    return st;
  };
  // Twelve starting stacks alternate between the chest and the main view.
  for (int i = 0; i < 12; ++i) s.insert_within(i % 2 ? "chest" : MAIN, random_stack());
  auto totals = [&]() {
    std::vector<Stack> all;
    for (const View& v : s.views)
      for (const auto& slot : v.slots)
        if (slot) all.push_back(*slot);
    if (s.held) all.push_back(*s.held);
    return consolidate(std::span<const Stack>(all));
  };
  std::vector<Stack> outside;  // lifted off the cursor and not yet given back
  for (int step = 0; step < 4000; ++step) {
    const std::vector<Stack> before = totals();
    std::vector<Stack> out_before = consolidate(std::span<const Stack>(outside));
    // A third of the clicks go to the chest. Slot indexes up to 31 also reach past the end of both
    // views.
    const std::string_view view = roll(3) == 0 ? std::string_view("chest") : std::string_view(MAIN);
    const std::size_t slot = roll(32);
    // Nine outcomes: eight click kinds and, by default, an insert of new units.
    switch (roll(9)) {
      case 0: s.left_click(view, slot); break;
      case 1: s.split_or_place(view, slot, roll(2) == 0); break;
      case 2: s.stow(view, slot, HOTBAR); break;
      case 3: s.transfer(view, slot, roll(2) == 0 ? "chest" : MAIN); break;
      case 4: s.swap_offhand(view, slot); break;
      case 5:
        // Lifted units leave the inventory and are tracked in outside.
        if (auto lifted = s.take_held(static_cast<std::uint8_t>(roll(3)))) outside.push_back(*lifted);
        break;
      case 6:
        if (!outside.empty()) {
          Stack back = outside.back();
          outside.pop_back();
          // Whatever untake_held cannot put back stays outside.
          if (auto rest = s.untake_held(view, back)) outside.push_back(*rest);
        }
        break;
      case 7: s.return_held(view); break;
      // An insert brings in new units, so that step skips the conservation check.
      default: s.insert_within(view, random_stack()); continue;
    }
    std::vector<Stack> inside_and_out = totals();
    inside_and_out.insert(inside_and_out.end(), outside.begin(), outside.end());
    std::vector<Stack> expected = before;
    expected.insert(expected.end(), out_before.begin(), out_before.end());
    // Consolidated totals are compared, so only the units per kind matter, not how they are spread
    // over slots, cursor and outside.
    ASSERT_EQ(consolidate(std::span<const Stack>(inside_and_out)), consolidate(std::span<const Stack>(expected)))
        << "step " << step;
    for (const View& v : s.views)
      for (const auto& sl : v.slots) ASSERT_TRUE(!sl || sl->units > 0) << "an empty stack left in a slot";
    ASSERT_TRUE(!s.held || s.held->units > 0);
  }
}

}  // namespace
}  // namespace vossik_core::inventory::slots
