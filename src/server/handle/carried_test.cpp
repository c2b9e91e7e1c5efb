/*
 * Tests Carried and HeldTools against a real shared transport state with one joined player, first
 * directly and then from a Lua VM whose inventory access is a Carried. The direct tests check held
 * against the selected slot, exact view names, and the units and walked slots in each give, take
 * and listing. The Lua tests check the same inventories through the game functions, including
 * their numbering of slots from 1 and their errors.
 */
#include "server/handle/carried.hpp"

#include "core/inventory/slots.hpp"
#include "core/script/lua_vm.hpp"
#include "core/script/lua_vm/test_support.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vossik_server::handle {
namespace {

using transport::endpoint::Shared;
using vossik_core::identity::PlayerUuid;
using vossik_core::inventory::Stack;
namespace slots = vossik_core::inventory::slots;

constexpr std::uint16_t STONE = 5;
constexpr std::uint16_t DIRT = 6;

// A player id whose first byte is n; the tests use 1 for the joined player and 2 for one who never
// joins.
PlayerUuid player(std::uint8_t n) {
  PlayerUuid p;
  p.bytes[0] = n;
  return p;
}

// A stack of material m and the given units, with its other three fields empty.
Stack plain(std::uint16_t m, std::uint32_t units) { return Stack{m, units, {}, {}, {}}; }

// Startup state for at most four players with a four-slot "m:belt" view and two registered tools,
// "m:pick" and "m:axe".
std::shared_ptr<Shared> make_shared_state() {
  transport::endpoint::Startup s;
  s.control = std::make_shared<sim::Control>();
  s.max_players = 4;
  s.material_map = vossik_core::persist::MaterialMap::identity(8);
  s.view_defs = {{"m:belt", 4}};
  vossik_core::script::vm::Tool pick;
  pick.id = "m:pick";
  s.tools.emplace("m:pick", pick);
  vossik_core::script::vm::Tool axe;
  axe.id = "m:axe";
  s.tools.emplace("m:axe", axe);
  return Shared::create(std::move(s));
}

// One joined player whose main slots 0 and 3 and last belt slot hold stone, dirt and stone.
struct Fixture {
  std::shared_ptr<Shared> shared = make_shared_state();
  Carried carried{shared};
  PlayerUuid p = player(1);
  Fixture() {
    // The player joins before the gives, since a give to a player not in the world places nothing;
    // each give answering 0 means nothing was left over.
    shared->add_player(p, shared->spawn());
    EXPECT_EQ(shared->give(p, slots::MAIN, 0, plain(STONE, 27)), 0U);
    EXPECT_EQ(shared->give(p, slots::MAIN, 3, plain(DIRT, 54)), 0U);
    EXPECT_EQ(shared->give(p, "m:belt", 3, plain(STONE, 9)), 0U);
  }
};

TEST(Carried, HeldReadsTheSelectedMainSlot) {
  Fixture f;
  // The size is read from the view, so the last slot and the one past it are right whatever size
  // the main view has.
  const std::size_t main_size = f.shared->slots_of(f.p)->view(slots::MAIN)->slots.size();
  struct Case {
    const char* why;
    std::optional<std::size_t> selected;
    std::optional<Stack> held;
  };
  const std::vector<Case> cases = {
      {"no selection recorded: slot 0", std::nullopt, plain(STONE, 27)},
      {"a selected slot", 3, plain(DIRT, 54)},
      {"an empty selected slot", 1, std::nullopt},
      {"the last slot", main_size - 1, std::nullopt},
      {"past the end of player:main", main_size, std::nullopt},
  };
  // The cases share one fixture in order: the first sets no selection and so reads slot 0, and it
  // only works because it comes first, since later selections stay.
  for (const auto& c : cases) {
    if (c.selected) f.shared->select_slot(f.p, *c.selected);
    EXPECT_EQ(f.carried.held(f.p), c.held) << c.why;
  }
  // player(2) never joined, so there is nothing to hold.
  EXPECT_FALSE(f.carried.held(player(2))) << "a player without an inventory holds nothing";
}

TEST(Carried, SlotReadsOneSlotOfAViewNamedExactly) {
  Fixture f;
  struct Case {
    const char* why;
    std::string view;
    std::size_t index;
    std::optional<Stack> stack;
  };
  const std::vector<Case> cases = {
      {"the first slot of main", "player:main", 0, plain(STONE, 27)},
      {"the last slot of a registered view", "m:belt", 3, plain(STONE, 9)},
      {"one past its end", "m:belt", 4, std::nullopt},
      {"an empty slot", "m:belt", 0, std::nullopt},
      {"a view name differing only in case", "M:Belt", 3, std::nullopt},
      {"an unknown view", "m:bag", 0, std::nullopt},
  };
  // "M:Belt" misses the view, because view names match byte for byte.
  for (const auto& c : cases) EXPECT_EQ(f.carried.slot(f.p, c.view, c.index), c.stack) << c.why;
  EXPECT_FALSE(f.carried.slot(player(2), "player:main", 0));
}

// Each answer carries the slots walked for it: the named one, or the whole view.
TEST(Carried, GivesTakesAndListsThroughTheSharedInventories) {
  using vossik_core::inventory::Moved;
  Fixture f;
  // Moved is units then walked: the stone in belt slot 3 takes none of the dirt, so all 27 are
  // left after walking that one slot.
  EXPECT_EQ(f.carried.give(f.p, "m:belt", 3, plain(DIRT, 27)), (Moved{27, 1}))
      << "a slot holding another kind takes nothing";
  // With no slot named, the dirt finds room in the belt, none is left, and all four belt slots
  // were walked.
  EXPECT_EQ(f.carried.give(f.p, "m:belt", std::nullopt, plain(DIRT, 27)), (Moved{0, 4}));
  // A player not in the world and a view that does not exist both leave all 27 units and walk
  // nothing.
  EXPECT_EQ(f.carried.give(player(2), slots::MAIN, std::nullopt, plain(DIRT, 27)), (Moved{27, 0}))
      << "not in the world";
  EXPECT_EQ(f.carried.give(f.p, "m:bag", std::nullopt, plain(DIRT, 27)), (Moved{27, 0})) << "no such view";
  const auto listed = f.carried.contents(f.p, "m:belt");
  EXPECT_EQ(listed.stacks, (std::vector<Stack>{plain(STONE, 9), plain(DIRT, 27)}));
  EXPECT_EQ(listed.walked, 4U);

  // Slot 0 holds stone, so no dirt is taken after walking that one slot.
  EXPECT_EQ(f.carried.take(f.p, slots::MAIN, 0, plain(DIRT, 0), 100), (Moved{0, 1})) << "slot 0 holds stone";
  // All 27 stone of the main view is taken over every main slot, though 100 were asked; the belt's
  // stone is not part of this view.
  EXPECT_EQ(f.carried.take(f.p, slots::MAIN, std::nullopt, plain(STONE, 0), 100), (Moved{27, slots::MAIN_SLOTS}));
  // Four of the belt's nine stone are taken, which leaves five, as the next line checks.
  EXPECT_EQ(f.carried.take(f.p, "m:belt", 3, plain(STONE, 0), 4), (Moved{4, 1}));
  EXPECT_EQ(f.carried.slot(f.p, "m:belt", 3), plain(STONE, 5));
  EXPECT_TRUE(f.carried.contents(player(2), slots::MAIN).stacks.empty());
}

TEST(HeldTools, SelectsOnlyRegisteredToolsForPlayersInTheWorld) {
  auto shared = make_shared_state();
  HeldTools tools(shared);
  const PlayerUuid p = player(1);
  EXPECT_FALSE(tools.tool(p)) << "not in the world";
  // A registered tool is still refused while the player is not in the world.
  EXPECT_FALSE(tools.set_tool(p, "m:pick")) << "a registered tool, but the player is not in the world";

  shared->add_player(p, shared->spawn());
  EXPECT_FALSE(tools.tool(p)) << "a bare hand";
  struct Step {
    const char* why;
    std::optional<std::string> set;
    bool answer;
    std::optional<std::string> after;
  };
  // The steps run in order, so each refused name must leave "m:pick", the tool chosen before it.
  const std::vector<Step> steps = {
      {"a registered tool", "m:pick", true, "m:pick"},
      {"a name no mod registered keeps the tool in hand", "m:wand", false, "m:pick"},
      {"tool names are exact", "M:axe", false, "m:pick"},
      {"another registered tool", "m:axe", true, "m:axe"},
      {"none empties the hand", std::nullopt, true, std::nullopt},
  };
  for (const auto& s : steps) {
    EXPECT_EQ(tools.set_tool(p, s.set), s.answer) << s.why;
    EXPECT_EQ(tools.tool(p), s.after) << s.why;
  }
}

// ---- the same inventories from a mod's Lua ----

#define P1 "0100000000000000000000000000000000000000000000000000000000000000"
// P1 and P2 are player(1) and player(2) in the hex form the game functions take; P2 never joins.
#define P2 "0200000000000000000000000000000000000000000000000000000000000000"

// Adds a Lua VM with mod "m" loaded from empty source, whose inventory access is a Carried over
// the fixture's shared state, so Lua calls reach the same inventories.
struct FromLua : Fixture {
  vossik_core::script::lua_vm::LuaVm vm = vossik_core::script::lua_vm::testing::make_vm();
  FromLua() {
    vossik_core::script::lua_vm::testing::load(vm, "m", "");
    vm.set_inventory_access(std::make_shared<Carried>(shared));
  }
  std::string run(const std::string& source) { return vossik_core::script::lua_vm::testing::eval(vm, "m", source); }
  std::string error(const std::string& call) { return vossik_core::script::lua_vm::testing::error_of(vm, "m", call); }
};

TEST(CarriedFromLua, GiveAnswersWhetherAllWentInAndWhatIsLeft) {
  FromLua f;
  struct Case {
    const char* why;
    const char* call;
    const char* answer;
  } cases[] = {
      {"two items of dirt into room", "game.give('" P1 "', {material = 6, count = 2})", "\"true 0\""},
      {"a player who is not here", "game.give('" P2 "', {material = 6, units = 54})", "\"false 54\""},
      {"no units", "game.give('" P1 "', {material = 6, units = 0})", "\"false 0\""},
      {"no material", "game.give('" P1 "', {material = 0, units = 27})", "\"false 0\""},
      {"slot 4 of the belt holds stone", "game.give('" P1 "', {material = 6, units = 27, view = 'm:belt', slot = 4})",
       "\"false 27\""},
      {"slot 1 of the belt is empty", "game.give('" P1 "', {material = 6, units = 27, view = 'm:belt', slot = 1})",
       "\"true 0\""},
      {"an empty view name is no view", "game.give('" P1 "', {material = 6, units = 27, view = ''})", "\"false 27\""},
  };
  // Each call's two answers are joined as "ok left"; Lua slots count from 1, so belt slot 4 is
  // index 3, which holds stone, and slot 1 is index 0.
  for (const Case& c : cases) {
    EXPECT_EQ(f.run(std::string("local ok, left = ") + c.call + " return tostring(ok) .. ' ' .. left"), c.answer)
        << c.why;
  }
  EXPECT_EQ(f.shared->slots_of(f.p)->view("m:belt")->slots[0], plain(DIRT, 27)) << "slot 1 is index 0";
  // Slot 0 is not a Lua slot, so the call raises this error rather than answering.
  EXPECT_NE(f.error("game.give('" P1 "', {material = 6, units = 27, slot = 0})")
                .find("container slots are numbered from 1, and 0 is not one of them"),
            std::string::npos);
}

TEST(CarriedFromLua, TakeListAndReadSlots) {
  FromLua f;
  // Two 20-unit stacks of material 7 in main slots 5 and 6.
  ASSERT_EQ(f.shared->give(f.p, slots::MAIN, 5, plain(7, 20)), 0U);
  ASSERT_EQ(f.shared->give(f.p, slots::MAIN, 6, plain(7, 20)), 0U);
  EXPECT_EQ(f.run("local n = 0 for _, s in ipairs(game.inventory('" P1 "')) do if s.material == 7 then n = n + 1 "
                  "assert(s.units == 40) end end return n"),
            "1")
      << "two 20-unit slots are one entry of 40";
  EXPECT_EQ(f.run("return #game.inventory('" P1 "') == #game.inventory('" P1 "', 'player:main')"), "true");
  // The take answers the 40 units it found, though 100 were asked.
  EXPECT_EQ(f.run("return game.take('" P1 "', {material = 7, units = 100})"), "40");
  EXPECT_EQ(f.run("return game.take('" P1 "', {material = 6, units = 0})"), "0");
  EXPECT_EQ(f.run("return game.held('" P1 "').material"), "5") << "no selection reads slot 0";
  // Lua slot 4 is main index 3, the 54 dirt.
  EXPECT_EQ(f.run("return game.slot('" P1 "', 'player:main', 4).units"), "54");
  // Belt slot 5 is one past its four slots.
  EXPECT_EQ(f.run("return game.slot('" P1 "', 'm:belt', 5)"), "nil") << "past the end";
  EXPECT_NE(f.error("game.slot('" P1 "', 'player:main', 0)")
                .find("game.slot: slots count from 1, as the screens number them"),
            std::string::npos);
  // A bad player id fails with the player message, though slot 0 is also bad.
  EXPECT_NE(f.error("game.slot('bad', 'player:main', 0)").find("slot takes a player UUID in hex"), std::string::npos)
      << "the player is read before the slot number";
  // P2 never joined, so held answers nil.
  EXPECT_EQ(f.run("return game.held('" P2 "')"), "nil");
}

}  // namespace
}  // namespace vossik_server::handle
