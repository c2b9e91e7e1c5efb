/*
 * Exercises the container table and its `Shared` front through a fixture that joins one `Locked`
 * table to the live inventories of two players, so a test can drive containers as scripts do,
 * click as players do and read the table directly under its mutex. Tests cover the bound on views
 * a player may hold, a table of small behaviours each run on a fresh fixture, a shift-click out of
 * a lent view, a lent view that may not grow, and a seeded random walk of clicks, opens and closes
 * that checks unit conservation and the lending invariant after every step.
 */
#include "server/containers/containers.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "server/transport/endpoint/shared.hpp"

namespace vossik_server::containers {
namespace {

using vossik_core::inventory::slots::Slots;
namespace slots = vossik_core::inventory::slots;
namespace endpoint = transport::endpoint;

// Material ids below 8, the size of the identity material map the fixture builds; of the three,
// only ITEM is listed among the item materials.
constexpr std::uint16_t STONE = 2;
constexpr std::uint16_t DIRT = 3;
constexpr std::uint16_t ITEM = 4;  // registered as an item by the players' inventories

// Sets only the first byte, so distinct `n` give distinct players; player(9) is never given an
// inventory by the fixture.
PlayerUuid player(std::uint8_t n) {
  PlayerUuid p;
  p.bytes[0] = n;
  return p;
}

Stack stone(std::uint32_t units) { return Stack{STONE, units, {}, {}, {}}; }

// Endpoint state for up to 8 players with identity material mapping, the same one the fixture's
// `Shared` writes lent views into.
std::shared_ptr<endpoint::Shared> shared_state() {
  endpoint::Startup s;
  s.control = std::make_shared<sim::Control>();
  s.max_players = 8;
  s.material_map = vossik_core::persist::MaterialMap::identity(8);
  s.item_materials = {ITEM};
  return endpoint::Shared::create(std::move(s));
}

// The units of every stack a player's inventory holds, the cursor included.
std::uint64_t units_of(const Slots& s) {
  // The cursor is counted because a left click moves a slot's units onto it; leaving it out would
  // show a pickup as lost units.
  std::uint64_t n = s.held ? s.held->units : 0;
  for (const auto& view : s.views) {
    for (const auto& slot : view.slots) n += slot ? slot->units : 0;
  }
  return n;
}

// A and B get inventories at construction; `locked` and `inventories` are declared before
// `shared`, so both exist when `shared` is built from them.
struct Fixture {
  Fixture() {
    inventories->ensure_inventory(A);
    inventories->ensure_inventory(B);
  }
  std::string view_names(const PlayerUuid& p) const {
    std::string out;
    const Slots s = *inventories->slots_of(p);
    for (const auto& v : s.views) out += v.name + " ";
    return out;
  }
  // Taking empties the pending sets, so a test calls this once to discard the marks its setup left
  // and again to read only what followed.
  std::string pending() {
    std::lock_guard lock(locked->mutex);
    const auto p = locked->table.take_pending();
    return fmt::format("changed {} removed {}", fmt::join(p.changed, ","), fmt::join(p.removed, ","));
  }

  const PlayerUuid A = player(1);
  const PlayerUuid B = player(2);
  std::shared_ptr<endpoint::Shared> inventories = shared_state();
  std::shared_ptr<Locked> locked = std::make_shared<Locked>();
  Shared shared{locked, inventories};
};

// A player's inventory holds at most MAX_VIEWS views besides "player:main", so that the whole
// of it always fits its outbox: past the bound a container refuses to lend one more, with the
// reason, and lends nothing; one the player holds still answers true; closing one makes room.
TEST(Containers, APlayerHoldsAtMostTheBoundOfViews) {
  Fixture f;
  // One container more than the bound, so the last one is left to be refused.
  for (std::size_t i = 0; i <= slots::MAX_VIEWS; ++i) ASSERT_TRUE(f.shared.ensure("c" + std::to_string(i), 2));
  for (std::size_t i = 0; i < slots::MAX_VIEWS; ++i) {
    ASSERT_TRUE(f.shared.open_or_refusal("c" + std::to_string(i), f.A).value_or(false)) << i;
  }
  const std::string last = "c" + std::to_string(slots::MAX_VIEWS);
  const auto refused = f.shared.open_or_refusal(last, f.A);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), "open_container: player " + f.A.to_hex() + "'s inventory already holds " +
                                 std::to_string(slots::MAX_VIEWS) +
                                 " views besides \"player:main\", the most it may hold; close a container first");
  EXPECT_FALSE(f.shared.open(last, f.A));
  EXPECT_EQ(f.shared.holder(last), std::nullopt) << "nothing was lent";
  // The MAX_VIEWS lent views plus "player:main", unchanged by the refused open.
  EXPECT_EQ(f.inventories->slots_of(f.A)->views.size(), slots::MAX_VIEWS + 1);
  EXPECT_TRUE(f.shared.open_or_refusal("c0", f.A).value_or(false)) << "a view it holds is no new one";
  // An expected holding the value false compares equal to false, so this checks a missing
  // container answers false rather than an error.
  EXPECT_EQ(f.shared.open_or_refusal("missing", f.A), false) << "a missing container is no refusal";
  EXPECT_TRUE(f.shared.open_or_refusal(last, f.B).value_or(false)) << "the bound is the player's own";
  ASSERT_TRUE(f.shared.close(last, f.B));
  ASSERT_TRUE(f.shared.close("c0", f.A));
  EXPECT_TRUE(f.shared.open_or_refusal(last, f.A).value_or(false)) << "a close makes room";
}

// Each row runs on a fresh table with two players and answers what it saw as one line.
TEST(Containers, BehaviourTable) {
  // `why` names the row in the trace, `run` returns its observations as one line and `expected` is
  // that line.
  struct Case {
    const char* why;
    std::function<std::string(Fixture&)> run;
    std::string expected;
  };
  const Case cases[] = {
      {"ensure of an existing name keeps its size",
       [](Fixture& f) {
         const bool made = f.shared.ensure("c", 2);
         const bool again = f.shared.ensure("c", 5);
         // The second ensure answers false and the container keeps the size of 2 it was made with.
         return fmt::format("{} {} {}", made, again, f.shared.slots("c").size());
       },
       "true false 2"},
      {"a second player cannot open a held container; the holder's second open adds no view",
       [](Fixture& f) {
         f.shared.ensure("c", 2);
         const bool a = f.shared.open("c", f.A);
         const bool b = f.shared.open("c", f.B);
         const bool a_again = f.shared.open("c", f.A);
         return fmt::format("{} {} {} | {}", a, b, a_again, f.view_names(f.A));
       },
       "true false true | player:main c "},
      {"opening marks nothing; closing takes the view back and marks it changed",
       [](Fixture& f) {
         f.shared.ensure("c", 2);
         // Discards the mark the ensure left, so `opened` shows what opening alone marked.
         f.pending();
         f.shared.open("c", f.A);
         const std::string opened = f.pending();
         const bool closed = f.shared.close("c", f.A);
         const bool held = f.shared.holder("c").has_value();
         const std::string views = f.view_names(f.A);
         return fmt::format("{} | {} {} {} | {}", opened, closed, held, views, f.pending());
       },
       "changed  removed  | true false player:main  | changed c removed "},
      {"a close by another player or of a missing name answers false",
       [](Fixture& f) {
         f.shared.ensure("c", 2);
         f.shared.open("c", f.A);
         const bool by_other = f.shared.close("c", f.B);
         const bool missing = f.shared.close("x", f.A);
         return fmt::format("{} {} {}", by_other, missing, f.shared.holder("c") == f.A);
       },
       "false false true"},
      {"remove while held answers nothing and removes nothing; after the close it answers the stacks",
       [](Fixture& f) {
         f.shared.ensure("c", 3);
         // Given into slot 2 and then slot 0; remove answers stacks in slot order, so the expected
         // line reads 7 before 5.
         f.shared.give("c", 2, stone(5));
         f.shared.give("c", 0, stone(7));
         f.shared.open("c", f.A);
         const auto held = f.shared.remove("c");
         const auto names = f.shared.names("");
         f.shared.close("c", f.A);
         // Discards the close's mark, so the last pending line shows only the removal.
         f.pending();
         const auto removed = f.shared.remove("c");
         if (removed.size() != 2) return std::string("removed ") + std::to_string(removed.size());
         return fmt::format("{} {} | {} {} {} | {}", held.size(), names.size(), removed.size(), removed[0].units,
                            removed[1].units, f.pending());
       },
       "0 1 | 2 7 5 | changed  removed c"},
      {"3,000 loose stone into 2 empty slots is all taken: 2,430 and 570",
       [](Fixture& f) {
         f.shared.ensure("c", 2);
         // No slot named, so the give spreads over the slots: the first fills to 2430 and the
         // remaining 570 go into the second, both slots walked.
         const auto taken = f.shared.give("c", std::nullopt, stone(3000));
         const auto s = f.shared.slots("c");
         if (!s[0] || !s[1]) return std::string("a slot is empty");
         return fmt::format("{} {} {}, {} slots walked", taken.units, s[0]->units, s[1]->units, taken.walked);
       },
       "3000 2430 570, 2 slots walked"},
      {"a full container and a missing one take nothing",
       [](Fixture& f) {
         f.shared.ensure("c", 1);
         f.shared.give("c", std::nullopt, stone(2430));
         // One slot filled to 2430 is full, so a single further unit is refused; a give to the
         // missing "x" also takes nothing.
         const auto full = f.shared.give("c", std::nullopt, stone(1)).units;
         return fmt::format("{} {}", full, f.shared.give("x", 0, stone(1)).units);
       },
       "0 0"},
      {"40 units of an item go in whole (containers move loose units); 10 come out of that slot",
       [](Fixture& f) {
         f.shared.ensure("c", 2);
         const Stack item{ITEM, 40, {}, {}, {}};
         const auto given = f.shared.give("c", std::nullopt, item).units;
         // Takes 10 of the 40 units from slot 0, leaving 30 there.
         const auto taken = f.shared.take("c", item, 0, 10).units;
         const auto left = f.shared.slots("c")[0];
         return fmt::format("{} {} {}", given, taken, left ? left->units : 0);
       },
       "40 10 30"},
      {"while held, slots show the holder's unsaved clicks and give reaches the holder's view",
       [](Fixture& f) {
         f.shared.ensure("c", 2);
         f.shared.give("c", 0, stone(10));
         f.shared.open("c", f.A);
         // Clears the mark left by setup so the final read shows whether the give itself marked A
         // dirty.
         f.inventories->take_inventory_dirty(f.A);
         // Slot 0's 10 stone go onto A's cursor, then land in slot 1; `slots` reads A's lent view,
         // so it sees slot 0 empty and slot 1 holding 10.
         f.inventories->click_slot(f.A, "c", 0, endpoint::CLICK_LEFT, std::nullopt);  // picked up
         f.inventories->click_slot(f.A, "c", 1, endpoint::CLICK_LEFT, std::nullopt);  // put down in slot 1
         const auto s = f.shared.slots("c");
         // The container is lent, so these 4 units land in A's view and mark A dirty.
         const auto given = f.shared.give("c", 0, stone(4)).units;
         const auto again = f.shared.slots("c");
         if (!s[1] || !again[0]) return std::string("a slot is empty");
         return fmt::format("{} {} | {} {} {}", s[0].has_value(), s[1]->units, given, again[0]->units,
                            f.inventories->take_inventory_dirty(f.A));
       },
       "false 10 | 4 4 true"},
      {"names lists those starting with the prefix, the prefix itself included, bytewise",
       [](Fixture& f) {
         // "chestnut" shares "chest" but not "chest:", so it is left out; "chest:" itself matches
         // its own prefix.
         for (const char* n : {"chest:b", "chest:", "chest:a", "chestnut", "barrel"}) f.shared.ensure(n, 1);
         const auto some = f.shared.names("chest:");
         const auto all = f.shared.names("");
         return fmt::format("{} | {}", fmt::join(some, ","), fmt::join(all, ","));
       },
       "chest:,chest:a,chest:b | barrel,chest:,chest:a,chest:b,chestnut"},
      {"a container removed and made again before the flush is written, not deleted",
       [](Fixture& f) {
         f.shared.ensure("c", 2);
         f.pending();
         f.shared.remove("c");
         // Made again before the flush, the name ends in `changed` and no longer in `removed`.
         f.shared.ensure("c", 4);
         return f.pending();
       },
       "changed c removed "},
      {"a player without an inventory opens nothing",
       [](Fixture& f) {
         f.shared.ensure("c", 2);
         const bool opened = f.shared.open("c", player(9));
         return fmt::format("{} {}", opened, f.shared.holder("c").has_value());
       },
       "false false"},
      {"closing at a leave returns every held container to the table",
       [](Fixture& f) {
         // Made and opened out of name order; close_held is expected to answer "a,b" in name order
         // and to leave B's hold on "c" alone.
         for (const char* n : {"b", "a", "c"}) f.shared.ensure(n, 1);
         f.shared.open("b", f.A);
         f.shared.open("a", f.A);
         f.shared.open("c", f.B);
         f.inventories->take_inventory_dirty(f.A);
         const auto closed = close_held(*f.locked, *f.inventories, f.A);
         const std::string views = f.view_names(f.A);
         const bool dirty = f.inventories->take_inventory_dirty(f.A);
         return fmt::format("{} | {} | {} {}", fmt::join(closed, ","), views, dirty, f.shared.holder("c") == f.B);
       },
       "a,b | player:main  | true true"},
  };
  // Every row gets a fresh fixture, so no row sees another's containers, marks or views.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    Fixture f;
    EXPECT_EQ(c.run(f), c.expected);
  }
}

// A shift-left from a chest's view into "player:main" moves what fits; the rest stays.
TEST(Containers, ShiftClickFromAChestKeepsOnlyWhatDidNotFit) {
  Fixture f;
  ASSERT_TRUE(f.shared.ensure("chest", 3));
  ASSERT_EQ(f.shared.give("chest", 1, stone(100)).units, 100u);
  // Every slot of "player:main" holds dirt but one, which has room for 30 stone.
  ASSERT_TRUE(f.inventories->with_slots(f.A, [](Slots& s) {
    for (std::size_t i = 0; i < slots::MAIN_SLOTS; ++i)
      s.views[0].slots[i] = i == 5 ? stone(2400) : Stack{DIRT, 1, {}, {}, {}};
  }));
  ASSERT_TRUE(f.shared.open("chest", f.A));
  // 30 of the 100 stone fit slot 5, making 2430, and 70 stay in the chest's slot 1.
  EXPECT_TRUE(f.inventories->click_slot(f.A, "chest", 1, endpoint::CLICK_SHIFT_LEFT, std::string("chest")));
  const Slots s = *f.inventories->slots_of(f.A);
  EXPECT_EQ(s.view(slots::MAIN)->slots[5]->units, 2430u);
  EXPECT_EQ(s.view("chest")->slots[1]->units, 70u);
  // Closing takes back the view with the 70 left, which the table then reports.
  ASSERT_TRUE(f.shared.close("chest", f.A));
  EXPECT_EQ(f.shared.slots("chest")[1]->units, 70u);
}

// A container lent to its holder keeps its stored size: what a mod gives the holder's view of
// it past its slots is refused, so the container comes back as large as the quota counted it.
TEST(Containers, ALentViewNeverGrowsPastItsContainersSize) {
  Fixture f;
  ASSERT_TRUE(f.shared.ensure("m", "c", 1).value_or(false));
  // Taken before the open so it can be compared after the close: lending must not change the mod's
  // counted usage.
  const Usage before = [&] {
    std::lock_guard lock(f.locked->mutex);
    return f.locked->table.usage("m");
  }();
  ASSERT_TRUE(f.shared.open("c", f.A));
  // What a mod's `give` naming the view does to the holder's inventory, a full slot's stack
  // at a time.
  const std::uint32_t full = slots::capacity_of(stone(1));
  const auto give = [&](std::string_view view) {
    std::uint32_t left = 0;
    EXPECT_TRUE(f.inventories->with_slots(f.A, [&](Slots& s) {
      // `insert_within` answers what it could not place; `left` counts those refused units.
      const auto rest = s.insert_within(view, stone(full));
      left = rest ? rest->units : 0;
    }));
    return left;
  };
  std::uint32_t refused = 0;
  // The one slot takes the first stack, so the other 1,999 come back whole.
  for (int i = 0; i < 2'000; ++i) refused += give("c");
  EXPECT_EQ(refused, 1'999u * full) << "only the one slot took a stack";
  EXPECT_EQ(f.inventories->slots_of(f.A)->view("c")->slots.size(), 1u);
  // The player's own views still grow as they did.
  for (int i = 0; i < 40; ++i) EXPECT_EQ(give(slots::MAIN), 0u);
  EXPECT_EQ(f.inventories->slots_of(f.A)->view(slots::MAIN)->slots.size(), 40u);
  ASSERT_TRUE(f.shared.close("c", f.A));
  EXPECT_EQ(f.shared.slots("c").size(), 1u);
  std::lock_guard lock(f.locked->mutex);
  EXPECT_EQ(f.locked->table.get("c")->size, 1u);
  EXPECT_EQ(f.locked->table.usage("m"), before);
  // The view the container takes back is no longer fixed.
  EXPECT_FALSE(f.locked->table.get("c")->view->fixed) << "stored, it is an ordinary view again";
}

// Random clicks, opens and closes over "player:main" and two containers, by two players:
// no step creates or loses a unit, and every container is either in its table or lent to
// exactly its holder.
TEST(Containers, RandomClicksOpensAndClosesConserveUnits) {
  Fixture f;
  const std::vector<std::string> names{"chest:a", "chest:b"};
  for (const auto& n : names) ASSERT_TRUE(f.shared.ensure(n, 6));
  ASSERT_EQ(f.shared.give("chest:a", std::nullopt, stone(3000)).units, 3000u);
  ASSERT_EQ(f.shared.give("chest:b", std::nullopt, Stack{DIRT, 500, {}, {}, {}}).units, 500u);
  ASSERT_EQ(f.shared.give("chest:b", 5, Stack{ITEM, 81, {}, {}, {}}).units, 81u);
  f.inventories->with_slots(f.A, [](Slots& s) { s.views[0].slots[3] = stone(700); });
  f.inventories->with_slots(f.B, [](Slots& s) { s.views[0].slots[0] = Stack{ITEM, 54, {}, {}, {}}; });

  // Sums both players' inventories, cursors included, and the views still in the table; a lent
  // view is counted once, through its holder.
  auto total = [&] {
    std::uint64_t n = 0;
    for (const PlayerUuid& p : {f.A, f.B}) n += units_of(*f.inventories->slots_of(p));
    std::lock_guard lock(f.locked->mutex);
    for (const auto& name : names) {
      const Container* c = f.locked->table.get(name);
      if (c->view) {
        for (const auto& slot : c->view->slots) n += slot ? slot->units : 0;
      }
    }
    return n;
  };
  // Checks that each container has a view of its own exactly when nobody holds it, and that
  // exactly one view of its name exists among the players, in its holder's inventory.
  auto lent_once = [&] {
    std::lock_guard lock(f.locked->mutex);
    for (const auto& name : names) {
      const Container* c = f.locked->table.get(name);
      int views = 0;
      for (const PlayerUuid& p : {f.A, f.B}) {
        const Slots s = *f.inventories->slots_of(p);
        for (const auto& v : s.views) views += v.name == name ? 1 : 0;
        if (c->holder == p && s.view(name) == nullptr) return false;
      }
      if (c->view.has_value() == c->holder.has_value() || views != (c->holder ? 1 : 0)) return false;
    }
    return true;
  };

  const std::uint64_t start = total();
  // A fixed seed makes a failing step recur at the same number.
  std::mt19937 rng(51);
  auto pick = [&](std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng); };
  for (int step = 0; step < 4000; ++step) {
    const PlayerUuid& p = pick(2) == 0 ? f.A : f.B;
    // Of ten outcomes, one opens, one closes, one returns the cursor's stack and seven click.
    const std::size_t what = pick(10);
    if (what == 0) {
      f.shared.open(names[pick(2)], p);
    } else if (what == 1) {
      f.shared.close(names[pick(2)], p);
    } else if (what == 2) {
      f.inventories->return_held(p);
    } else {
      // A copy, so `view` stays valid while `click_slot` changes the live inventory.
      const Slots s = *f.inventories->slots_of(p);
      const auto& view = s.views[pick(s.views.size())];
      // One of four click kinds, passed as a raw number.
      const auto kind = static_cast<std::uint8_t>(pick(4));
      std::optional<std::string> other;
      // Half the time, when the player has more than one view, the last view is named as the other
      // one for the click.
      if (s.views.size() > 1 && pick(2) == 0) other = s.views.back().name;
      // The slot can be one past the view's last slot, so clicks outside the view's slots are
      // exercised too.
      f.inventories->click_slot(p, view.name, pick(view.slots.size() + 1), kind, other);
    }
    ASSERT_EQ(total(), start) << "step " << step;
    ASSERT_TRUE(lent_once()) << "step " << step;
  }
}

}  // namespace
}  // namespace vossik_server::containers
