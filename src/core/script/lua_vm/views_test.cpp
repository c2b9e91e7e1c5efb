// Views and slot layout: what register_view, set_main_slots and set_slot_grain refuse and
// store, and what start-up reads back.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/inventory/slots.hpp"
#include "core/script/lua_vm.hpp"
#include "core/script/lua_vm/test_support.hpp"

namespace vossik_core::script::lua_vm {
namespace {

using testing::entry;
using testing::error_of;
using testing::eval;
using testing::load;
using testing::make_vm;
using testing::named;

// One call and its whole expected text; an accepted call is checked the same way through its "no
// error: " text.
struct RefusalCase {
  const char* name;
  std::string call;  // a Lua expression run in mod `armour`
  const char* want;  // the error text, or "no error: " and the result
};

TEST(RegisterView, RefusalsAndBoundsWithTheirTexts) {
  LuaVm vm = make_vm();
  load(vm, "armour", "game.register_view{id = 'worn', slots = 4}");
  // Stored under the qualified id "armour:worn" with the slot count as its value.
  EXPECT_EQ(entry(vm, "vossik.views", "armour:worn"), "4");
  // The cases run in order on one vm, so the accepted ones stay registered; "again, qualified"
  // shows an id already carrying the mod's own namespace maps to the same key, "another namespace"
  // is refused before slots are read, a table id or slots = -1 fails conversion and reads as
  // missing, and id is checked before slots.
  const std::vector<RefusalCase> cases = {
      {"0 slots", "game.register_view{id = 'a', slots = 0}",
       "register_view(\"armour:a\"): 0 slots, which is outside 1..=256. Every slot of every view is sent to a client "
       "on any change."},
      {"257 slots", "game.register_view{id = 'b', slots = 257}",
       "register_view(\"armour:b\"): 257 slots, which is outside 1..=256. Every slot of every view is sent to a "
       "client on any change."},
      {"1 slot", "game.register_view{id = 'one', slots = 1}", "no error: nil"},
      {"256 slots", "game.register_view{id = 'full', slots = 256}", "no error: nil"},
      {"again, bare", "game.register_view{id = 'worn', slots = 9}",
       "register_view(\"armour:worn\"): already registered"},
      {"again, qualified", "game.register_view{id = 'armour:worn', slots = 9}",
       "register_view(\"armour:worn\"): already registered"},
      {"another namespace, before slots is read", "game.register_view{id = 'other_mod:worn'}",
       "mod `armour` may not register into namespace `other_mod`: a mod owns only its own id as a namespace"},
      {"no id, and no slots either", "game.register_view{}", "register_view: missing required field `id`"},
      {"an id that is not a text", "game.register_view{id = {}, slots = 2}",
       "register_view: missing required field `id`"},
      {"no slots", "game.register_view{id = 'c'}", "register_view: missing required field `slots`"},
      {"negative slots", "game.register_view{id = 'c', slots = -1}", "register_view: missing required field `slots`"},
      {"not a table", "game.register_view('worn')",
       "bad argument #1 to `register_view`: error converting Lua string to table"},
  };
  // Whole texts are compared, so any change to a message's wording fails its case.
  for (const RefusalCase& c : cases) EXPECT_EQ(error_of(vm, "armour", c.call), c.want) << c.name;
  // Only the three accepted views remain, and the refused calls added nothing.
  EXPECT_EQ(named(vm, "vossik.views"), "{armour:full=256,armour:one=1,armour:worn=4}");
}

// A player's whole inventory goes to it in one piece on any change, so the views registered
// across all mods are bounded: the last that fits registers, the next is refused with the reason.
TEST(RegisterView, TheViewsOfAllModsTogetherAreBounded) {
  LuaVm vm = make_vm();
  // "tools" registers nothing in the loop, so its refusal below comes from the bound across mods
  // and not from its own count.
  for (const char* mod : {"armour", "bags", "tools"}) load(vm, mod, "");
  // MAX_VIEWS views split between two mods, each at the 256-slot maximum: the bound counts views
  // over all mods, not slots.
  for (std::size_t i = 0; i < inventory::slots::MAX_VIEWS; ++i) {
    const std::string mod = i % 2 == 0 ? "armour" : "bags";
    ASSERT_EQ(error_of(vm, mod, "game.register_view{id = 'v" + std::to_string(i) + "', slots = 256}"),
              "no error: nil")
        << i;
  }
  // With MAX_VIEWS already counted, a third mod's first view is refused with the bound in its
  // text.
  EXPECT_EQ(error_of(vm, "tools", "game.register_view{id = 'one_more', slots = 1}"),
            "register_view(\"tools:one_more\"): " + std::to_string(inventory::slots::MAX_VIEWS) +
                " views are registered already, the most a server may have. A player's whole inventory is sent to "
                "its client on any change.");
  // The duplicate check runs before the count, so a repeat at the bound names the repeat, not the
  // bound.
  EXPECT_EQ(error_of(vm, "armour", "game.register_view{id = 'v0', slots = 2}"),
            "register_view(\"armour:v0\"): already registered")
      << "a second registration is told as such, bound or not";
  // The refused calls left the table at exactly MAX_VIEWS entries.
  EXPECT_EQ(vm.registered_views().size(), inventory::slots::MAX_VIEWS);
}

TEST(RegisterView, ReadBackSortsByIdBytes) {
  LuaVm vm = make_vm();
  // Mod "b" registers first, so the read-back order comes from sorting the ids, not from
  // registration order.
  load(vm, "b", "game.register_view{id = 'x', slots = 3}");
  load(vm, "a", "game.register_view{id = 'y', slots = 5}");
  const auto views = vm.registered_views();
  ASSERT_EQ(views.size(), 2u);
  EXPECT_EQ(views[0].id, "a:y");
  EXPECT_EQ(views[0].slots, 5u);
  EXPECT_EQ(views[1].id, "b:x");
  EXPECT_EQ(views[1].slots, 3u);
}

TEST(RegisterView, ReadBackSkipsPairsItCannotRead) {
  LuaVm vm = make_vm();
  // Writes straight into the registry table, bypassing register_view and its checks.
  auto written = binding::protect(vm.lua(), [](lua_State* L) {
    binding::push_named(L, "vossik.views");
    // Of the four values, only the integer 7 converts: a string, -3 as an unsigned count and a
    // table are all skipped by the read-back.
    lua_pushinteger(L, 7);
    lua_setfield(L, -2, "m:ok");
    lua_pushstring(L, "lots");
    lua_setfield(L, -2, "m:words");
    lua_pushinteger(L, -3);
    lua_setfield(L, -2, "m:negative");
    lua_newtable(L);
    lua_setfield(L, -2, "m:table");
    // The registry table pushed above is popped, leaving the stack as it was.
    lua_pop(L, 1);
  });
  ASSERT_TRUE(written);
  const auto views = vm.registered_views();
  ASSERT_EQ(views.size(), 1u);
  EXPECT_EQ(views[0].id, "m:ok");
}

TEST(SlotLayout, OneMainSizeAndOneGrainForTheServer) {
  LuaVm vm = make_vm();
  // Before any mod sets them, the main size is absent and the grain reads as its default 1.
  EXPECT_EQ(vm.registered_main_slots(), std::nullopt);
  EXPECT_EQ(vm.registered_slot_grain(), 1u);

  load(vm, "A", "game.set_main_slots(40) game.set_slot_grain(3)");
  // The same values again pass, and B becomes the recorded owner of both.
  load(vm, "B", "game.set_main_slots(40) game.set_slot_grain(3)");
  EXPECT_EQ(named(vm, "vossik.main_slots_by"), "\"B\"");
  load(vm, "C", "");
  // Every case runs in mod C; the clash texts name B and the held values, and malformed arguments
  // fail conversion before fix_value is reached, so -1 as a grain reports an out-of-range integer,
  // not 1..=27.
  const std::vector<RefusalCase> cases = {
      {"a different main size", "game.set_main_slots(30)",
       "set_main_slots(30): mod `B` already fixed the main view at 40 slots"},
      {"main size 0", "game.set_main_slots(0)", "set_main_slots(0): outside 1..=256"},
      {"main size 257", "game.set_main_slots(257)", "set_main_slots(257): outside 1..=256"},
      {"a different grain", "game.set_slot_grain(9)", "set_slot_grain(9): mod `B` already set the grain to 3 units"},
      {"grain 0", "game.set_slot_grain(0)", "set_slot_grain(0): outside 1..=27"},
      {"grain 28", "game.set_slot_grain(28)", "set_slot_grain(28): outside 1..=27"},
      {"a main size that is not a number", "game.set_main_slots('many')",
       "bad argument #1 to `set_main_slots`: error converting Lua string to u64"},
      {"a negative grain", "game.set_slot_grain(-1)",
       "bad argument #1 to `set_slot_grain`: error converting Lua integer to u32 (out of range)"},
  };
  for (const RefusalCase& c : cases) EXPECT_EQ(error_of(vm, "C", c.call), c.want) << c.name;
  // The refusals left the values B set.
  EXPECT_EQ(vm.registered_main_slots(), std::optional<std::uint32_t>(40));
  EXPECT_EQ(vm.registered_slot_grain(), 3u);
  EXPECT_EQ(named(vm, "vossik.main_slots_by"), "\"B\"");
}

TEST(SlotLayout, EveryFunctionIsClosedAfterTheFreeze) {
  LuaVm vm = make_vm();
  load(vm, "m", "");
  // After the freeze each function raises "registration is closed" before reading its fields.
  ASSERT_TRUE(vm.freeze());
  // register_view{} reports the closed window, not a missing id, because the window is checked
  // before fields are read; set_slot_grain('x') instead reports the conversion, as its argument is
  // read before the window is checked.
  const std::vector<RefusalCase> cases = {
      {"register_view", "game.register_view{id = 'v', slots = 2}", "mod `m`: registration is closed"},
      {"register_view without fields", "game.register_view{}", "mod `m`: registration is closed"},
      {"set_main_slots", "game.set_main_slots(30)", "mod `m`: registration is closed"},
      {"set_slot_grain", "game.set_slot_grain(2)", "mod `m`: registration is closed"},
      {"the argument is read first", "game.set_slot_grain('x')",
       "bad argument #1 to `set_slot_grain`: error converting Lua string to u32"},
  };
  for (const RefusalCase& c : cases) EXPECT_EQ(error_of(vm, "m", c.call), c.want) << c.name;
  // Nothing was stored after the freeze: no views and no main size.
  EXPECT_EQ(named(vm, "vossik.views"), "{}");
  EXPECT_EQ(vm.registered_main_slots(), std::nullopt);
}

}  // namespace
}  // namespace vossik_core::script::lua_vm
