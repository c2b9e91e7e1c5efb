// HUD script registration: one record per mod at its first place, the reserve's clamping,
// the refusals, and the read-back start-up uses.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/script/lua_vm.hpp"
#include "core/script/lua_vm/test_support.hpp"

namespace vossik_core::script::lua_vm {
namespace {

using testing::error_of;
using testing::load;
using testing::make_vm;
using testing::named;

// Each case registers once in a fresh VM and checks the one stored record. The expectations show
// how the reserve is read. A bare file name gives 0. Negatives and NaN give 0. Fractions are cut
// down, so 130.9 gives 130. Anything above 540, infinity included, stops at 540. A numeric text
// such as '12' is read as its number.
TEST(RegisterHudScript, TheReserveIsClampedToWholePixels) {
  struct Case {
    const char* name;
    const char* argument;
    std::uint16_t reserve;
  };
  const Case cases[] = {
      {"a bare file name", "'hud.lua'", 0},
      {"130", "{file = 'hud.lua', reserve = 130}", 130},
      {"-5", "{file = 'hud.lua', reserve = -5}", 0},
      {"1000", "{file = 'hud.lua', reserve = 1000}", 540},
      {"130.9", "{file = 'hud.lua', reserve = 130.9}", 130},
      {"NaN", "{file = 'hud.lua', reserve = 0/0}", 0},
      {"infinity", "{file = 'hud.lua', reserve = math.huge}", 540},
      {"a numeric text", "{file = 'hud.lua', reserve = '12'}", 12},
  };
  for (const Case& c : cases) {
    LuaVm vm = make_vm();
    load(vm, "m", std::string("game.register_hud_script(") + c.argument + ")");
    EXPECT_EQ(vm.registered_hud_scripts(), (std::vector<vm::HudScript>{{"m", "hud.lua", c.reserve}})) << c.name;
  }
}

// Mod `a` registers twice, and its second call replaces both file and reserve. Its record keeps
// its first place, ahead of `b`.
TEST(RegisterHudScript, OneRecordPerModKeptAtItsFirstPlace) {
  LuaVm vm = make_vm();
  load(vm, "a", "game.register_hud_script('first.lua')");
  load(vm, "b", "game.register_hud_script{file = 'b.lua', reserve = 20}");
  // Mod `c` is loaded with an empty chunk, so it exists for the refused calls below without
  // storing a record.
  load(vm, "c", "");
  // "no error: nil" is the text `error_of` gives for a call that raised nothing.
  ASSERT_EQ(error_of(vm, "a", "game.register_hud_script{file = 'second.lua', reserve = 64}"), "no error: nil");
  EXPECT_EQ(vm.registered_hud_scripts(), (std::vector<vm::HudScript>{{"a", "second.lua", 64}, {"b", "b.lua", 20}}));
  struct Case {
    const char* name;
    const char* call;
    const char* want;
  };
  // The refusal texts tell an integer apart from a float: 42 reads "integer" and 4.5 reads
  // "number". A table without `file` and a non-numeric reserve fail in conversion instead.
  const Case cases[] = {
      {"an integer", "game.register_hud_script(42)",
       "mod `c`: register_hud_script wants a file name or a table with one in it, not a integer"},
      {"a float", "game.register_hud_script(4.5)",
       "mod `c`: register_hud_script wants a file name or a table with one in it, not a number"},
      {"nothing", "game.register_hud_script()",
       "mod `c`: register_hud_script wants a file name or a table with one in it, not a nil"},
      {"a table without file", "game.register_hud_script({})", "error converting Lua nil to string"},
      {"a reserve that is no number", "game.register_hud_script{file = 'h.lua', reserve = {}}",
       "error converting Lua table to f64"},
  };
  for (const Case& c : cases) EXPECT_EQ(error_of(vm, "c", c.call), c.want) << c.name;
  EXPECT_EQ(vm.registered_hud_scripts().size(), 2u) << "a refused call stores nothing";

  // After `freeze`, the same closed text is given for every argument, even ones that would
  // otherwise be refused for their type.
  ASSERT_TRUE(vm.freeze());
  for (const char* argument : {"'late.lua'", "42", "{}"}) {
    EXPECT_EQ(error_of(vm, "c", std::string("game.register_hud_script(") + argument + ")"),
              "mod `c`: registration is closed")
        << argument;
  }
}

TEST(RegisterHudScript, ReadBackSkipsUnreadableEntriesSilently) {
  LuaVm vm = make_vm();
  load(vm, "a", "game.register_hud_script('a.lua')");
  // Writes straight into the stored list: a bare integer at index 2, and at index 3 a table whose
  // `mod_id` is a boolean. At index 4 it writes a well-formed record with reserve 70000.
  auto written = binding::protect(vm.lua(), [](lua_State* L) {
    binding::push_named(L, "vossik.hud_scripts");
    lua_pushinteger(L, 7);
    lua_rawseti(L, -2, 2);
    lua_createtable(L, 0, 2);
    lua_pushboolean(L, 1);
    lua_setfield(L, -2, "mod_id");
    lua_pushstring(L, "x.lua");
    lua_setfield(L, -2, "file");
    lua_rawseti(L, -2, 3);
    lua_createtable(L, 0, 3);
    lua_pushstring(L, "d");
    lua_setfield(L, -2, "mod_id");
    lua_pushstring(L, "d.lua");
    lua_setfield(L, -2, "file");
    lua_pushinteger(L, 70000);
    lua_setfield(L, -2, "reserve");
    lua_rawseti(L, -2, 4);
    lua_pop(L, 1);
  });
  ASSERT_TRUE(written);
  // Entries 2 and 3 are dropped without an error. Mod `d`'s reserve of 70000 reads back as 0, not
  // as the 540 that a Lua call would clamp to.
  EXPECT_EQ(vm.registered_hud_scripts(), (std::vector<vm::HudScript>{{"a", "a.lua", 0}, {"d", "d.lua", 0}}));
  // The walk of a later registration passes over the same entries.
  ASSERT_EQ(error_of(vm, "a", "game.register_hud_script('again.lua')"), "no error: nil");
  // `a`'s record is still first and now holds the new path.
  EXPECT_EQ(vm.registered_hud_scripts().front().path, "again.lua");
}

}  // namespace
}  // namespace vossik_core::script::lua_vm
