// The cloud deck: what registration clamps and refuses, which mod's deck the world gets, and
// the deck's login form.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "core/compact.hpp"
#include "core/proto/server.hpp"
#include "core/script/lua_vm.hpp"
#include "core/script/lua_vm/test_support.hpp"

namespace vossik_core::script::lua_vm {
namespace {

using atmosphere::CloudLayer;
using testing::error_of;
using testing::load;
using testing::make_vm;

// The deck of `base` with `change` applied.
template <class Change>
CloudLayer deck(Change change) {
  // Starts from the default deck, so each row's expected deck differs from the defaults only in
  // what its lambda sets.
  CloudLayer d;
  change(d);
  return d;
}

// Every row registers under the same mod `m`. Each call replaces that mod's earlier record, so the
// deck read back reflects only the current row's table.
TEST(RegisterClouds, ClampsAndDefaults) {
  LuaVm vm = make_vm();
  load(vm, "m", "");
  struct Row {
    const char* why;
    std::string table;
    CloudLayer want;
  };
  // Each row pairs a spec with the deck expected after defaults and clamping. Out-of-range numbers
  // come back clamped, and a NaN or infinite value comes back as the default.
  const std::vector<Row> rows = {
      {"an empty table is the default deck", "{}", CloudLayer{}},
      {"base", "{base = 1e9}", deck([](CloudLayer& d) { d.base = 30000; })},
      {"thickness", "{thickness = -5}", deck([](CloudLayer& d) { d.thickness = 0; })},
      {"cell", "{cell = 0.5}", deck([](CloudLayer& d) { d.cell = 1; })},
      {"detail 0", "{detail = 0}", deck([](CloudLayer& d) { d.detail = 1; })},
      {"detail 9", "{detail = 9}", deck([](CloudLayer& d) { d.detail = 4; })},
      {"octaves 0", "{octaves = 0}", deck([](CloudLayer& d) { d.octaves = 1; })},
      {"octaves 9", "{octaves = 9}", deck([](CloudLayer& d) { d.octaves = 6; })},
      {"frequency 0", "{frequency = 0}", deck([](CloudLayer& d) { d.frequency = 0.0016666667F; })},
      {"frequency below 0", "{frequency = -0.01}", deck([](CloudLayer& d) { d.frequency = 0.0016666667F; })},
      {"frequency above 1", "{frequency = 2}", deck([](CloudLayer& d) { d.frequency = 1; })},
      {"a good frequency", "{frequency = 0.25}", deck([](CloudLayer& d) { d.frequency = 0.25F; })},
      {"towers", "{towers = 1.5}", deck([](CloudLayer& d) { d.towers = 1; })},
      {"drift by name", "{drift = {x = 100, z = -100}}", deck([](CloudLayer& d) { d.drift_x = 64, d.drift_z = -64; })},
      {"drift by position", "{drift = {3, -4}}", deck([](CloudLayer& d) { d.drift_x = 3, d.drift_z = -4; })},
      {"evolve", "{evolve = 3}", deck([](CloudLayer& d) { d.evolve = 1; })},
      {"a NaN shade channel", "{shade = {r = 0/0}}", deck([](CloudLayer& d) { d.shade[0] = 0.5F; })},
      {"a NaN colour channel", "{colour = {g = 0/0}}", deck([](CloudLayer& d) { d.colour[1] = 1; })},
      {"a NaN base", "{base = 0/0}", CloudLayer{}},
      {"an infinite thickness", "{thickness = math.huge}", CloudLayer{}},
      {"missing channels take the default's", "{colour = {r = 0.5}}", deck([](CloudLayer& d) { d.colour[0] = 0.5F; })},
      {"the name wins over the position", "{colour = {r = 0.2, 0.9}}", deck([](CloudLayer& d) { d.colour[0] = 0.2F; })},
      {"shade by position, clamped", "{shade = {3, -1, 1}}", deck([](CloudLayer& d) {
         // Channels given by position are clamped one by one: 3 becomes 2, -1 becomes 0, and 1
         // stays.
         d.shade = {2, 0, 1};
       })},
  };
  for (const Row& r : rows) {
    // `error_of` gives "no error: nil" when the chunk runs without raising.
    ASSERT_EQ(error_of(vm, "m", "game.register_clouds" + r.table), "no error: nil") << r.why;
    // The deck is read back right after each registration, so a row that files nothing fails here.
    const auto got = vm.registered_clouds();
    ASSERT_TRUE(got) << r.why;
    EXPECT_EQ(*got, r.want) << r.why;
  }
}

// Mod `m` files a deck with base 100 first; none of the refused calls below may replace it.
TEST(RegisterClouds, RefusalsKeepTheDeckFiledBefore) {
  LuaVm vm = make_vm();
  load(vm, "m", "game.register_clouds{base = 100}");
  struct Row {
    const char* why;
    std::string call;
    std::string want;
  };
  const std::vector<Row> rows = {
      {"a misspelt field", "game.register_clouds{colours = {}}", "register_clouds: unknown field `colours`"},
      {"a field of another unit", "game.register_clouds{thickness_blocks = 5}",
       "register_clouds: unknown field `thickness_blocks`"},
      {"a detail past a byte", "game.register_clouds{detail = 300}",
       "error converting Lua integer to u8 (out of range)"},
      {"a drift that is a number", "game.register_clouds{drift = 5}", "error converting Lua integer to table"},
      {"letters for a base", "game.register_clouds{base = 'high'}", "error converting Lua string to f32"},
      {"a bad position beside a good name", "game.register_clouds{colour = {r = 1, 'x'}}",
       "error converting Lua string to f32"},
      {"the first bad field in reading order", "game.register_clouds{base = 'x', drift = 5}",
       "error converting Lua integer to table"},
      {"not a table", "game.register_clouds('grey')",
       "bad argument #1 to `register_clouds`: error converting Lua string to table"},
  };
  // Each message is the first error met in reading order: unknown keys, then drift, then the other
  // fields.
  for (const Row& r : rows) EXPECT_EQ(error_of(vm, "m", r.call), r.want) << r.why;
  const auto kept = vm.registered_clouds();
  ASSERT_TRUE(kept);
  // Base 100 is still there, so no refused call wrote a partial record.
  EXPECT_EQ(kept->base, 100.0F);
  // Freezing closes registration, and after that `check_window` refuses even an empty spec.
  ASSERT_TRUE(vm.freeze());
  EXPECT_EQ(error_of(vm, "m", "game.register_clouds{}"), "mod `m`: registration is closed");
}

// Each row gets a fresh VM, so no deck carries over from one row to the next.
TEST(RegisteredClouds, TheWinner) {
  struct Row {
    const char* why;
    std::vector<std::pair<std::string, std::string>> mods;
    std::vector<std::string> reference;
    std::optional<float> base;  // the winner's, none for no deck
  };
  const std::vector<Row> rows = {
      {"no deck at all", {{"a", ""}}, {}, std::nullopt},
      {"the lower mod id", {{"b", "game.register_clouds{base = 2}"}, {"a", "game.register_clouds{base = 1}"}}, {}, 1},
      {"a reference mod loses",
       {{"a", "game.register_clouds{base = 1}"}, {"b", "game.register_clouds{base = 2}"}},
       {"a"},
       2},
      {"a mod's second deck replaces its first",
       {{"a", "game.register_clouds{base = 1} game.register_clouds{base = 3}"}},
       {},
       3},
  };
  for (const Row& r : rows) {
    LuaVm vm = make_vm();
    // Reference mods are marked before the mods load, and are looked up when the deck is read.
    for (const auto& id : r.reference) vm.reference_mods().insert(id);
    // Mods load in the row's order. With "b" loading before "a", the test shows that the winner
    // depends on the mod id and not on load order.
    for (const auto& [id, source] : r.mods) load(vm, id, source);
    const auto got = vm.registered_clouds();
    // A deck must be present exactly when the row expects a base.
    ASSERT_EQ(got.has_value(), r.base.has_value()) << r.why;
    if (got) {
      EXPECT_EQ(got->base, *r.base) << r.why;
    }
  }
}

// Both mods file a default deck, and mod "a" wins because its id is lower. Its record is then
// damaged.
TEST(RegisteredClouds, AnUnreadableWinnerMeansNoDeck) {
  LuaVm vm = make_vm();
  load(vm, "a", "game.register_clouds{}");
  load(vm, "b", "game.register_clouds{}");
  // The record is edited under a protected call, and the test asserts that the call succeeded.
  ASSERT_TRUE(binding::protect(vm.lua(), [](lua_State* L) {
    binding::push_named(L, "vossik.clouds");
    lua_getfield(L, -1, "a");
    // A string where an integer is expected makes the winner's record unreadable.
    lua_pushstring(L, "many");
    lua_setfield(L, -2, "octaves");
  }));
  // The reader gives no deck at all instead of falling back to mod "b".
  EXPECT_FALSE(vm.registered_clouds()) << "the next record is not tried";
}

// Encodes the server message carrying an optional cloud layer and checks the size of its payload.
TEST(CloudLayerMessage, OneByteAndFiftyEightMore) {
  const auto field = [](const std::optional<CloudLayer>& layer) {
    compact::Writer w;
    proto::encode(w, proto::ServerMessage{proto::server::CloudLayer{layer}});
    std::vector<std::uint8_t> bytes = std::move(w).take();
    bytes.erase(bytes.begin());  // the variant index, 49, one varint byte
    return bytes;
  };
  const auto none = field(std::nullopt);
  // An absent layer is encoded as one zero byte.
  EXPECT_EQ(none, (std::vector<std::uint8_t>{0}));
  const auto some = field(CloudLayer{});
  // A present layer is one leading byte plus 58 more bytes for the deck.
  ASSERT_EQ(some.size(), 59U);
  // The leading byte of a present layer is 1.
  EXPECT_EQ(some[0], 1);
}

}  // namespace
}  // namespace vossik_core::script::lua_vm
