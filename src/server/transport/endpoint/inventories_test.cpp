/*
 * Tests the inventory side of Shared: giving, taking and clicking stacks, crediting and checking
 * what a player can carry, which stacks sit in the two hands, how a tool id is resolved, and how
 * stacks are rewritten to the world's material ids on the wire. Each test builds a fresh Shared
 * from Fixture and uses a player whose uuid differs only in its first byte. A refused operation
 * must leave the player's dirty mark clear. take_inventory_dirty reads the mark and clears it, so
 * tests call it once to discard the mark left by setup before they check the next change.
 */
#include "server/transport/endpoint/shared.hpp"

#include "core/test_support/log_capture.hpp"

#include <gtest/gtest.h>

namespace vossik_server::transport::endpoint {
namespace {

using vossik_core::identity::PlayerUuid;
using vossik_core::script::vm::Brush;
using vossik_core::script::vm::Tool;
namespace slots = vossik_core::inventory::slots;

// Runtime material ids. Through the fixture's map, 5 goes out on the wire as 15 and 6 as 16.
constexpr std::uint16_t INVENTORIES_STONE = 5;
constexpr std::uint16_t DIRT = 6;

// Players differ only in the first uuid byte; every other byte stays as PlayerUuid
// default-constructs it.
PlayerUuid inventories_player(std::uint8_t n) {
  PlayerUuid p;
  p.bytes[0] = n;
  return p;
}

// A stack of `units` of material `m` with every later member empty; this is how each uncut stack
// in these tests is built.
Stack plain_stack(std::uint16_t m, std::uint32_t units) { return Stack{m, units, {}, {}, {}}; }

Tool tool(std::string id, Brush brush, float speed = 1) {
  Tool t;
  t.id = std::move(id);
  t.brush = brush;
  t.speed = speed;
  return t;
}

// With main_slots left empty, the main view grows up to slots::MAX_VIEW_SLOTS, as CreditAndCarry
// shows. A number fixes its size: Fixture{1} gives one slot and Fixture{20} gives twenty.
// Fixture{std::nullopt, false} leaves no fallback tool.
struct Fixture {
  std::optional<std::size_t> main_slots;
  bool default_tool = true;
  std::shared_ptr<Shared> make() const {
    Startup s;
    s.control = std::make_shared<sim::Control>();
    s.max_players = 8;
    // Runtime 0..7 map to world 0..7 except 7, which the world has no id for.
    s.material_map =
        vossik_core::persist::MaterialMap({0, 1, 2, 3, 4, 15, 16, vossik_core::persist::MaterialMap::UNMAPPED}, {}, {});
    s.main_slots = main_slots;
    // The belt has 4 slots. view_updates reports it after the main view.
    s.view_defs = {{"m:belt", 4}};
    s.tools.emplace("m:pick", tool("m:pick", Brush::Block, 2));
    s.tools.emplace("m:chisel", tool("m:chisel", Brush::Subnode));
    // Without a default tool, resolve_tool(std::nullopt) answers null, as the bare fixture checks.
    if (default_tool) s.default_tool = "m:pick";
    return Shared::create(std::move(s));
  }
};

TEST(SharedInventories, ShiftLeftOntoItsOwnViewMovesIntoMain) {
  auto shared = Fixture{}.make();
  const PlayerUuid p = inventories_player(1);
  shared->ensure_inventory(p);
  EXPECT_FALSE(shared->take_inventory_dirty(p)) << "ensuring is not a change";
  // ensure_inventory alone does not make the player present: give hands back all 27 units until
  // add_player has run.
  ASSERT_EQ(shared->give(p, "m:belt", 0, plain_stack(INVENTORIES_STONE, 27)), 27U) << "no record: nothing is given";
  shared->add_player(p, shared->spawn());
  ASSERT_EQ(shared->give(p, "m:belt", 0, plain_stack(INVENTORIES_STONE, 27)), 0U);
  shared->take_inventory_dirty(p);
  // Shift-left on a belt slot, with the belt itself as the target, sends the stack to the main
  // view instead.
  EXPECT_TRUE(shared->click_slot(p, "m:belt", 0, CLICK_SHIFT_LEFT, std::string("m:belt")));
  EXPECT_TRUE(shared->take_inventory_dirty(p));
  EXPECT_EQ(shared->inventory_of(p), (std::vector<Stack>{plain_stack(INVENTORIES_STONE, 27)}));
  EXPECT_TRUE(shared->contents_of(p, "m:belt").empty());
  // An unknown view answers no contents rather than failing.
  EXPECT_TRUE(shared->contents_of(p, "m:nothing").empty());
}

TEST(SharedInventories, AbsentPlayersAndRefusalsChangeNothing) {
  auto shared = Fixture{}.make();
  const PlayerUuid p = inventories_player(2);
  // A player with no record is refused, and the refusal does not mark the player.
  EXPECT_FALSE(shared->click_slot(p, slots::MAIN, 0, CLICK_LEFT, std::nullopt));
  EXPECT_FALSE(shared->take_inventory_dirty(p));
  EXPECT_EQ(shared->give(p, slots::MAIN, std::nullopt, plain_stack(INVENTORIES_STONE, 10)), 10U);
  // slots_of answers an empty result for a player with no record.
  EXPECT_FALSE(shared->slots_of(p)) << "giving to a player without a record creates nothing";

  shared->add_player(p, shared->spawn());
  // Slot 3 now holds 1 dirt, which the first row below collides with.
  ASSERT_EQ(shared->give(p, slots::MAIN, 3, plain_stack(DIRT, 1)), 0U);
  shared->take_inventory_dirty(p);
  struct Row {
    const char* why;
    std::uint32_t left;
  };
  // Braced initialisers run in order, so both gives happen here, before the checks. Each give
  // answers the units it could not place, which on a refusal is all of them.
  const Row rows[] = {
      {"a slot holding another stack", shared->give(p, slots::MAIN, 3, plain_stack(INVENTORIES_STONE, 1))},
      {"a view the player does not have",
       shared->give(p, "m:nothing", std::nullopt, plain_stack(INVENTORIES_STONE, 7))},
  };
  EXPECT_EQ(rows[0].left, 1U) << rows[0].why;
  EXPECT_EQ(rows[1].left, 7U) << rows[1].why;
  // Taking 0 units answers 0, and like the unknown view below it must not mark the player.
  EXPECT_EQ(shared->take(p, slots::MAIN, std::nullopt, plain_stack(DIRT, 0), 0), 0U);
  EXPECT_EQ(shared->take(p, "m:nothing", std::nullopt, plain_stack(DIRT, 0), 1), 0U);
  EXPECT_FALSE(shared->take_inventory_dirty(p)) << "no refusal marks the player";
  // Taking 1 dirt from slot 3 answers 1 and marks the player.
  EXPECT_EQ(shared->take(p, slots::MAIN, 3, plain_stack(DIRT, 0), 1), 1U);
  EXPECT_TRUE(shared->take_inventory_dirty(p));
}

TEST(SharedInventories, CreditAndCarry) {
  auto open = Fixture{}.make();
  const PlayerUuid p = inventories_player(3);
  // With no inventory yet and a main view that grows, can_carry accepts even 1,000,000 units.
  EXPECT_TRUE(open->can_carry(p, {plain_stack(INVENTORIES_STONE, 1'000'000)}));
  // credit needs no add_player: it creates the inventory itself.
  open->credit(p, {plain_stack(INVENTORIES_STONE, 30)});
  EXPECT_EQ(open->inventory_of(p), (std::vector<Stack>{plain_stack(INVENTORIES_STONE, 30)}))
      << "credit creates the inventory";
  EXPECT_TRUE(open->take_inventory_dirty(p));
  // A main view that grows stops at its bound: a dig that would overflow it is refused
  // rather than its drops lost.
  ASSERT_TRUE(open->with_slots(
      p, [](Slots& s) { s.views[0].slots.assign(slots::MAX_VIEW_SLOTS, plain_stack(INVENTORIES_STONE, 2430)); }));
  // views[0] is the main view. All MAX_VIEW_SLOTS slots now hold stone, so one dirt finds no slot.
  EXPECT_FALSE(open->can_carry(p, {plain_stack(DIRT, 1)}));

  // The same uuid on a separate Shared whose main view has a single slot.
  auto fixed = Fixture{1}.make();
  EXPECT_TRUE(fixed->can_carry(p, {plain_stack(INVENTORIES_STONE, 5000)})) << "no inventory yet";
  // Two stacks meet one slot: the stone takes it and the dirt is lost.
  fixed->credit(p, {plain_stack(INVENTORIES_STONE, 2430), plain_stack(DIRT, 1)});
  EXPECT_EQ(fixed->inventory_of(p), (std::vector<Stack>{plain_stack(INVENTORIES_STONE, 2430)}))
      << "the remainder is dropped";
  EXPECT_FALSE(fixed->can_carry(p, {plain_stack(DIRT, 1)}));
  // An empty list is carryable even when the main view is full.
  EXPECT_TRUE(fixed->can_carry(p, {}));
}

TEST(SharedInventories, HandsFollowTheSelectedSlot) {
  auto shared = Fixture{}.make();
  const PlayerUuid p = inventories_player(4);
  // A player with no record has neither hand.
  EXPECT_EQ(shared->hands_of(p), (std::pair<std::optional<Stack>, std::optional<Stack>>{}));
  shared->add_player(p, shared->spawn());
  shared->give(p, slots::MAIN, 0, plain_stack(INVENTORIES_STONE, 1));
  shared->give(p, slots::MAIN, 5, plain_stack(DIRT, 2));
  // Slot 27 is the off hand when the main view has at least 28 slots.
  shared->give(p, slots::MAIN, 27, plain_stack(DIRT, 3));
  auto [main, off] = shared->hands_of(p);
  EXPECT_EQ(main, plain_stack(INVENTORIES_STONE, 1)) << "slot 0 when none was reported";
  EXPECT_EQ(off, plain_stack(DIRT, 3));
  shared->select_slot(p, 5);
  EXPECT_EQ(shared->hands_of(p).first, plain_stack(DIRT, 2));
  // A selection past the view's slots leaves the main hand empty; it does not fall back to slot 0.
  shared->select_slot(p, 99);
  EXPECT_FALSE(shared->hands_of(p).first);

  auto small = Fixture{20}.make();
  small->add_player(p, small->spawn());
  small->give(p, slots::MAIN, 0, plain_stack(INVENTORIES_STONE, 1));
  EXPECT_FALSE(small->hands_of(p).second) << "a main view of fewer than 28 slots has no off hand";
}

TEST(SharedInventories, ToolsResolveToTheSelectionThenTheDefault) {
  auto shared = Fixture{}.make();
  const PlayerUuid p = inventories_player(5);
  shared->add_player(p, shared->spawn());
  struct Row {
    const char* why;
    std::optional<std::string> selected;
    const char* resolved;
  };
  const Row rows[] = {
      {"a registered tool", "m:chisel", "m:chisel"},
      {"nothing selected falls back to the default", std::nullopt, "m:pick"},
      {"an unregistered id falls back too", "m:wand", "m:pick"},
  };
  for (const Row& r : rows) {
    const Tool* t = shared->resolve_tool(r.selected);
    ASSERT_NE(t, nullptr) << r.why;
    EXPECT_EQ(t->id, r.resolved) << r.why;
  }
  // Fixture{std::nullopt, false}: a growing main view and no default tool.
  auto bare = Fixture{std::nullopt, false}.make();
  EXPECT_EQ(bare->resolve_tool(std::nullopt), nullptr) << "no default tool: the player cannot dig";

  shared->select_tool(p, "m:chisel");
  // place_brush follows only the selected tool. With the chisel selected the test expects 1. After
  // an unregistered id clears the selection it expects 0, even though resolve_tool would now
  // answer the default pick.
  EXPECT_EQ(shared->place_brush(p), 1);
  shared->select_tool(p, "m:wand");
  EXPECT_EQ(shared->place_brush(p), 0) << "an unregistered id clears the selection";
}

TEST(SharedInventories, WireStacksUseTheWorldsIds) {
  auto shared = Fixture{}.make();
  struct Row {
    const char* why;
    std::uint16_t material;
    std::uint16_t wire;
  };
  // Material 5 maps to 15. Material 7 is in the table but UNMAPPED, and 300 lies past its eight
  // entries; the test expects both unmapped cases to go out as 1.
  const Row rows[] = {
      {"mapped", INVENTORIES_STONE, 15},
      {"no world id", 7, 1},
      {"past the table", 300, 1},
  };
  for (const Row& r : rows) EXPECT_EQ(shared->wire_stack(plain_stack(r.material, 3)).material, r.wire) << r.why;

  // A stack cut from cells. Its wire copy carries all 27 cells, each mapped like a material.
  vossik_core::inventory::Cells cells{};
  cells[0] = INVENTORIES_STONE;
  cells[1] = 7;
  const auto cut = Stack::of_cells(cells, 2);
  ASSERT_TRUE(cut);
  const auto def = shared->wire_stack(*cut);
  ASSERT_EQ(def.cells.size(), 27U);
  EXPECT_EQ(def.cells[0], 15);
  EXPECT_EQ(def.cells[1], 1);
  EXPECT_EQ(def.cells[2], 0) << "an empty cell stays 0";
  // An uncut stack carries no cells on the wire.
  EXPECT_TRUE(shared->wire_stack(plain_stack(INVENTORIES_STONE, 1)).cells.empty());
}

TEST(SharedInventories, UntakeHeldLosesWhatFitsNowhereWithAnError) {
  // Captures log lines so the test can count the error untake_held writes.
  vossik_core::test_support::LogCapture capture;
  auto shared = Fixture{1}.make();
  const PlayerUuid p = inventories_player(6);
  // With no inventory there is nowhere to fit the stack, yet the player is marked and no error is
  // logged.
  shared->untake_held(p, plain_stack(INVENTORIES_STONE, 5));
  EXPECT_TRUE(shared->take_inventory_dirty(p)) << "marked even without an inventory";
  EXPECT_EQ(capture.count("fitted nowhere"), 0U);

  // Creates a one-slot main view holding 2430 dirt; the checks below treat it as full.
  shared->credit(p, {plain_stack(DIRT, 2430)});
  shared->untake_held(p, plain_stack(INVENTORIES_STONE, 5));  // onto the empty cursor
  shared->untake_held(p, plain_stack(DIRT, 9));               // unlike the cursor, main is full
  EXPECT_EQ(capture.count("ERROR vossik_server::transport::endpoint: an unclaimed drop fitted nowhere and is lost"),
            1U);
  // The logged error names the lost stack's units.
  EXPECT_EQ(capture.count("units=9"), 1U);
  EXPECT_EQ(shared->slots_of(p)->held, plain_stack(INVENTORIES_STONE, 5));
  // return_held would move the cursor stack back into the main view; a full fixed main view
  // refuses it.
  EXPECT_FALSE(shared->return_held(p)) << "a full fixed main takes nothing back";
}

TEST(SharedInventories, ViewUpdatesCarryTheHeldStackInEveryView) {
  auto shared = Fixture{}.make();
  const PlayerUuid p = inventories_player(7);
  // A player with no record gets no updates.
  EXPECT_TRUE(shared->view_updates(p).empty());
  shared->add_player(p, shared->spawn());
  shared->give(p, slots::MAIN, 2, plain_stack(INVENTORIES_STONE, 10));
  // A right click on 10 stone picks up half: 5 go to the cursor and 5 stay in slot 2.
  shared->click_slot(p, slots::MAIN, 2, CLICK_RIGHT, std::nullopt);
  const auto updates = shared->view_updates(p);
  ASSERT_EQ(updates.size(), 2U);
  // The main view comes first under its own name, then the belt.
  EXPECT_EQ(updates[0].view, "player:main");
  EXPECT_EQ(updates[1].view, "m:belt");
  EXPECT_EQ(updates[1].slots.size(), 4U);
  ASSERT_TRUE(updates[0].held);
  EXPECT_EQ(updates[0].held->units, 5U);
  // The held stack goes out with the world id 15, not the runtime id 5.
  EXPECT_EQ(updates[0].held->material, 15);
  // Every view carries the same held stack.
  EXPECT_EQ(updates[1].held, updates[0].held);
  ASSERT_TRUE(updates[0].slots[2]);
  EXPECT_EQ(updates[0].slots[2]->units, 5U);
}

}  // namespace
}  // namespace vossik_server::transport::endpoint
