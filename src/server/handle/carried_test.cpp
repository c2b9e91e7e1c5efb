#include "server/handle/carried.hpp"

#include "core/inventory/slots.hpp"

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

PlayerUuid player(std::uint8_t n) {
  PlayerUuid p;
  p.bytes[0] = n;
  return p;
}

Stack plain(std::uint16_t m, std::uint32_t units) { return Stack{m, units, {}, {}, {}}; }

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
    shared->add_player(p, shared->spawn());
    EXPECT_EQ(shared->give(p, slots::MAIN, 0, plain(STONE, 27)), 0U);
    EXPECT_EQ(shared->give(p, slots::MAIN, 3, plain(DIRT, 54)), 0U);
    EXPECT_EQ(shared->give(p, "m:belt", 3, plain(STONE, 9)), 0U);
  }
};

TEST(Carried, HeldReadsTheSelectedMainSlot) {
  Fixture f;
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
  for (const auto& c : cases) {
    if (c.selected) f.shared->select_slot(f.p, *c.selected);
    EXPECT_EQ(f.carried.held(f.p), c.held) << c.why;
  }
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
  for (const auto& c : cases) EXPECT_EQ(f.carried.slot(f.p, c.view, c.index), c.stack) << c.why;
  EXPECT_FALSE(f.carried.slot(player(2), "player:main", 0));
}

TEST(Carried, GivesTakesAndListsThroughTheSharedInventories) {
  Fixture f;
  EXPECT_EQ(f.carried.give(f.p, "m:belt", 3, plain(DIRT, 27)), 27U) << "a slot holding another kind takes nothing";
  EXPECT_EQ(f.carried.give(f.p, "m:belt", std::nullopt, plain(DIRT, 27)), 0U);
  EXPECT_EQ(f.carried.give(player(2), slots::MAIN, std::nullopt, plain(DIRT, 27)), 27U) << "not in the world";
  EXPECT_EQ(f.carried.contents(f.p, "m:belt"), (std::vector<Stack>{plain(STONE, 9), plain(DIRT, 27)}));

  EXPECT_EQ(f.carried.take(f.p, slots::MAIN, 0, plain(DIRT, 0), 100), 0U) << "slot 0 holds stone";
  EXPECT_EQ(f.carried.take(f.p, slots::MAIN, std::nullopt, plain(STONE, 0), 100), 27U);
  EXPECT_EQ(f.carried.take(f.p, "m:belt", 3, plain(STONE, 0), 4), 4U);
  EXPECT_EQ(f.carried.slot(f.p, "m:belt", 3), plain(STONE, 5));
  EXPECT_TRUE(f.carried.contents(player(2), slots::MAIN).empty());
}

TEST(HeldTools, SelectsOnlyRegisteredToolsForPlayersInTheWorld) {
  auto shared = make_shared_state();
  HeldTools tools(shared);
  const PlayerUuid p = player(1);
  EXPECT_FALSE(tools.tool(p)) << "not in the world";
  EXPECT_FALSE(tools.set_tool(p, "m:pick")) << "a registered tool, but the player is not in the world";

  shared->add_player(p, shared->spawn());
  EXPECT_FALSE(tools.tool(p)) << "a bare hand";
  struct Step {
    const char* why;
    std::optional<std::string> set;
    bool answer;
    std::optional<std::string> after;
  };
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

}  // namespace
}  // namespace vossik_server::handle
