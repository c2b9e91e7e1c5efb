/*
 * Tests for the material lookups seen from Lua (`get_block_id`, `block_of`, `hardness`, `tags`,
 * `tagged`) and from the host (`material_of`, `block_name_of`), and for the registry read-backs.
 * Each test registers blocks and items through mod code in a fresh VM, then uses `with_registry`
 * to write wrong-typed entries straight into the registry tables. This checks that lookups raise
 * conversion errors while the read-backs skip or default such entries. The `lookup_reader`
 * namespace rebuilds the block set key by key and is compared field for field with
 * `registered_block_set`.
 */
#include "core/script/lua_vm/materials.hpp"

#include <gtest/gtest.h>
#include <lauxlib.h>

#include <algorithm>
#include <cmath>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/script/binding.hpp"

#include "core/script/lua_vm.hpp"
#include "core/script/lua_vm/test_support.hpp"

namespace vossik_core::script::lua_vm {
namespace {

using material::MaterialId;
using testing::error_of;
using testing::eval;
using testing::load;
using testing::make_vm;
using testing::with_registry;
using vm::BlockRules;

// Mod b loads first, so b:y (2) comes before a:x (3) although a:x sorts first by name.
LuaVm lookup_fixture() {
  LuaVm vm = make_vm();
  load(vm, "b", "game.register_block{id = 'y', tags = {'ore'}, hardness = 2}");
  // `seen_in_window` runs while mod a loads, before its own blocks exist, so it counts only b:y
  // and equals 1.
  load(vm, "a", R"lua(
    seen_in_window = #game.tagged('ore')
    game.register_block{id = 'x', tags = {'stone', 'ore', 7}, hardness = 0.1}
    game.register_block{id = 'z', tags = {'Ore'}}
    game.register_item{id = 'coin'}
    game.register_block{id = 'plain'}
  )lua");
  // An item's rules may carry tags; only tagged tells items apart.
  with_registry(vm, "rules['a:coin'] = {tags = {'ore'}}");
  return vm;
}

TEST(MaterialLookups, AnswersAndErrors) {
  LuaVm vm = lookup_fixture();
  struct Row {
    const char* call;
    const char* want;
  };
  // The numbering here is b:y 2, a:x 3, a:z 4, a:coin 5, a:plain 6. The integer 7 reads as the id
  // "7", 2.9 and '3' convert to materials 2 and 3, and 0.1 comes back widened from a float.
  // `tagged` matches case-sensitively, leaves out the item a:coin even though its rules are
  // tagged, and reads the tag 7 as "7".
  const std::vector<Row> rows = {
      {"game.get_block_id('a:x')", "no error: 3"},
      {"game.get_block_id('a:coin')", "no error: 5"},
      {"game.get_block_id(7)", "no block registered with id `7`"},
      {"game.get_block_id('x')", "no block registered with id `x`"},
      {"game.get_block_id('engine:air')", "no block registered with id `engine:air`"},
      {"game.get_block_id()", "bad argument #1 to `get_block_id`: error converting Lua nil to string"},
      {"game.block_of(2)", "no error: b:y"},
      {"game.block_of(2.9)", "no error: b:y"},
      {"game.block_of('3')", "no error: a:x"},
      {"game.block_of(5)", "no error: a:coin"},
      {"game.block_of(0)", "no error: nil"},
      {"game.block_of(1)", "no error: nil"},
      {"game.block_of(9999)", "no error: nil"},
      {"game.block_of(-1)", "bad argument #1 to `block_of`: error converting Lua integer to u16 (out of range)"},
      {"game.block_of(65536)", "bad argument #1 to `block_of`: error converting Lua integer to u16 (out of range)"},
      {"game.block_of('b:y')", "bad argument #1 to `block_of`: error converting Lua string to u16"},
      {"string.format('%.17g', game.hardness(3))", "no error: 0.10000000149011612"},
      {"math.type(game.hardness(2)) .. game.hardness(2)", "no error: float2.0"},
      {"game.hardness(4)", "no error: 0.75"},
      {"game.hardness(5)", "no error: 0.75"},
      {"game.hardness(9999)", "no error: nil"},
      {"table.concat(game.tags(3), ',')", "no error: stone,ore,7"},
      {"#game.tags(6)", "no error: 0"},
      {"table.concat(game.tags(5), ',')", "no error: ore"},
      {"game.tags(9999)", "no error: nil"},
      {"table.concat(game.tagged('ore'), ',')", "no error: b:y,a:x"},
      {"table.concat(game.tagged('Ore'), ',')", "no error: a:z"},
      {"table.concat(game.tagged(7), ',')", "no error: a:x"},
      {"#game.tagged('none')", "no error: 0"},
      {"seen_in_window", "no error: 1"},
  };
  // Each call runs in mod a's environment; a successful call is reported as "no error: " followed
  // by its value.
  for (const Row& row : rows) EXPECT_EQ(error_of(vm, "a", row.call), row.want) << row.call;
  // Answers are fresh tables: changing one changes nothing registered.
  EXPECT_EQ(error_of(vm, "a", "(function() game.tags(3)[1] = 'gold' return game.tags(3)[1] end)()"), "no error: stone");
}

TEST(MaterialLookups, MalformedRegistryEntries) {
  LuaVm vm = lookup_fixture();
  with_registry(vm, R"lua(
    rules['a:x'].hardness = 'very'
    rules['b:y'].tags = 'ore'
    rules['a:z'] = 5
  )lua");
  // 'very' is not a number, so the default hardness is answered.
  EXPECT_EQ(error_of(vm, "a", "game.hardness(3)"), "no error: 0.75");
  // b:y's `tags` is a string, not a table, so the answer is an empty list.
  EXPECT_EQ(error_of(vm, "a", "#game.tags(2)"), "no error: 0");
  // Rules that are a number, not a table, raise in `tags`, and `tagged` raises when its walk
  // reaches them.
  EXPECT_EQ(error_of(vm, "a", "game.tags(4)"), "error converting Lua integer to table");
  EXPECT_EQ(error_of(vm, "a", "game.tagged('ore')"), "error converting Lua integer to table");
  // A table inside a tag list makes `tags` raise, but `tagged` passes over that entry. b:y still
  // has string tags, so only a:x matches.
  with_registry(vm, "rules['a:z'] = nil rules['a:x'].tags = {'ore', {}}");
  EXPECT_EQ(error_of(vm, "a", "game.tags(3)"), "error converting Lua table to string");
  EXPECT_EQ(error_of(vm, "a", "table.concat(game.tagged('ore'), ',')"), "no error: a:x");
}

// material_of for the host's own callers: each value with its answer or error text.
TEST(MaterialLookups, MaterialOfAndBlockNameOf) {
  LuaVm vm = lookup_fixture();
  struct Row {
    const char* value;  // a Lua expression
    const char* want;
  };
  // The integer 9999 is accepted unregistered, but the string '9999' must name a block, and 5.0 is
  // refused although it is whole.
  const std::vector<Row> rows = {
      {"9999", "9999"},
      {"0", "0"},
      {"65535", "65535"},
      {"'b:y'", "2"},
      {"'a:coin'", "5"},
      {"'9999'", "no block registered with id `9999`"},
      {"5.0", "material must be a block id or a numeric material, got number"},
      {"-3", "material id -3 is out of range"},
      {"65536", "material id 65536 is out of range"},
      {"nil", "material must be a block id or a numeric material, got nil"},
      {"true", "material must be a block id or a numeric material, got boolean"},
      {"{}", "material must be a block id or a numeric material, got table"},
      {"'\\xff'", "error converting Lua string to string (invalid utf-8 sequence)"},
  };
  // Offer the routine to mod a's code as `material_of`.
  auto offered = binding::protect(vm.lua(), [&](lua_State* L) {
    // Mod a's environment is fetched through its registry reference, and `material_of` is
    // installed in it as a plain function.
    lua_rawgeti(L, LUA_REGISTRYINDEX, vm.environments().at("a"));
    binding::push_closure(L, [](lua_State* s) {
      lua_pushinteger(s, material_of(s, 1));
      return 1;
    });
    lua_setfield(L, -2, "material_of");
  });
  ASSERT_TRUE(offered);
  for (const Row& row : rows) {
    const std::string got = error_of(vm, "a", std::string("material_of(") + row.value + ")");
    // Cuts the 10-character "no error: " prefix so that values compare bare.
    EXPECT_EQ(got.rfind("no error: ", 0) == 0 ? got.substr(10) : got, row.want) << row.value;
  }
  auto names = binding::protect(vm.lua(), [](lua_State* L) {
    EXPECT_EQ(block_name_of(L, 2), "b:y");
    EXPECT_EQ(block_name_of(L, 5), "a:coin");
    EXPECT_EQ(block_name_of(L, 0), std::nullopt);
    EXPECT_EQ(block_name_of(L, 9999), std::nullopt);
    // `block_name_of` must leave the stack as it found it.
    EXPECT_EQ(lua_gettop(L), 0);
  });
  ASSERT_TRUE(names) << names.error().text();
}

TEST(MaterialReadBack, BlocksInIdOrderAndIdsInNameOrder) {
  LuaVm vm = make_vm();
  // The item y takes number 3, between the blocks z (2) and x (4).
  load(vm, "m", "game.register_block{id = 'z'} game.register_item{id = 'y'} game.register_block{id = 'x'}");
  using Pairs = std::vector<std::pair<std::string, MaterialId>>;
  // `registered_blocks` lists items too and sorts by number.
  EXPECT_EQ(vm.registered_blocks(), (Pairs{{"m:z", 2}, {"m:y", 3}, {"m:x", 4}}));
  const auto ids = vm.block_ids();
  // `block_ids` is a std::map, so it comes back in name order.
  EXPECT_EQ(Pairs(ids.begin(), ids.end()), (Pairs{{"m:x", 4}, {"m:y", 3}, {"m:z", 2}}));
  std::vector<std::string> order;
  for (const BlockRules& r : vm.registered_block_rules()) order.push_back(r.block);
  EXPECT_EQ(order, (std::vector<std::string>{"m:z", "m:y", "m:x"}));
  // Pairs that do not read as (text, material) are passed over; a number key reads as text.
  with_registry(vm, "blocks['m:bad'] = 'x' blocks[true] = 7 blocks['m:far'] = 70000 blocks[12] = 9");
  EXPECT_EQ(vm.registered_blocks(), (Pairs{{"m:z", 2}, {"m:y", 3}, {"m:x", 4}, {"12", 9}}));
  auto replaced = binding::protect(vm.lua(), [](lua_State* L) {
    // Replacing the whole blocks table with a number empties every read-back.
    lua_pushinteger(L, 5);
    binding::set_named(L, "vossik.blocks");
  });
  ASSERT_TRUE(replaced);
  EXPECT_TRUE(vm.registered_blocks().empty());
  EXPECT_TRUE(vm.block_ids().empty());
  EXPECT_TRUE(vm.registered_block_rules().empty());
}

TEST(MaterialReadBack, DefaultsAndConversions) {
  LuaVm vm = make_vm();
  load(vm, "m", R"lua(
    game.register_block{id = 'bare'}
    game.register_block{
      id = 'full', hardness = 1.5, dominance = 3, friction = 0.25, light_falloff = 2, transparent = 1,
      passable = true, washes_away = true, sway = true, drops = {b = 3, a = 5},
      tags = {'ore', 9}, light_emit = {r = 15, b = 4}, flicker = {depth = 0.3, rate = 8},
      absorbs = {rate = 3, becomes = 'mud', fluid = 'water'}, sounds = {step = 'gravel'},
      whole = true, sweeps = false, shape = {'#########', '#########', '.........'},
    }
    game.register_block{id = 'cross', billboard = 'cross', cutout = false, drops = {}}
    game.register_block{id = 'deep', light_emit = {g = 1}, flicker = {depth = 1, rate = 30}, model = 'lamp'}
  )lua");
  const auto rules = vm.registered_block_rules();
  ASSERT_EQ(rules.size(), 4u);

  BlockRules bare;
  bare.block = "m:bare";
  // A bare block equals a default `BlockRules` with only its name set.
  EXPECT_EQ(rules[0], bare);
  EXPECT_EQ(bare.hardness, 0.75f);
  // 0x7FFFFFF sets 27 bits, one for each cell of the 3 × 3 × 3 shape.
  EXPECT_EQ(bare.shape, 0x7FFFFFFu);
  EXPECT_TRUE(bare.sweeps);
  EXPECT_FALSE(bare.drops.has_value());

  BlockRules full;
  full.block = "m:full";
  full.hardness = 1.5f;
  full.dominance = 3.0f;
  full.friction = 0.25f;
  full.light_falloff = 2;
  full.transparent = full.passable = full.washes_away = full.sway = true;
  // Drop ids gain the mod prefix and are sorted by id, so a comes before b.
  full.drops = {{{"m:a", 5}, {"m:b", 3}}};
  full.tags = {"ore", "9"};
  full.light_emit = {15, 0, 4};
  // A depth of 0.3 becomes 0.3 × 255 + 0.5 = 77.0, which is 77.
  full.flicker = vm::BlockFlicker{77, 8};
  full.absorbs = vm::AbsorbsRule{3, "m:mud", "m:water"};
  full.step_sound = "m:gravel";
  full.whole = true;
  full.sweeps = false;
  // The two '#' layers fill the 18 cells with y 0 and 1; the '.' layer leaves y 2 empty.
  full.shape = 0;  // the two lower layers: cells with y 0 and 1
  for (std::uint32_t z = 0; z < 3; ++z) {
    for (std::uint32_t y = 0; y < 2; ++y) {
      for (std::uint32_t x = 0; x < 3; ++x) full.shape |= 1u << (x + 3 * y + 9 * z);
    }
  }
  EXPECT_EQ(rules[1], full);

  EXPECT_TRUE(rules[2].billboard);
  EXPECT_TRUE(rules[2].billboard_cross);
  EXPECT_FALSE(rules[2].cutout);
  EXPECT_EQ(rules[2].drops, (std::vector<std::pair<std::string, std::uint32_t>>{}));
  EXPECT_FALSE(rules[2].whole);

  // A depth of 1 gives 1 × 255 + 0.5 = 255.5, which is 255, and a rate of 30 is at the cap.
  EXPECT_EQ(rules[3].flicker, (vm::BlockFlicker{255, 30}));
  EXPECT_EQ(rules[3].light_emit, (std::array<std::uint8_t, 3>{0, 1, 0}));
  EXPECT_EQ(rules[3].model, "m:lamp");
  EXPECT_TRUE(rules[3].whole);
}

TEST(MaterialReadBack, TintBytes) {
  struct Row {
    const char* tint;  // a Lua expression
    std::optional<vm::BlockTint> want;
  };
  using Rgb = std::array<std::uint8_t, 3>;
  const Rgb grey{128, 128, 128};
  // Strength scales by 255, so 0.15 gives 38.25, which is 38. Colour channels scale by 128, so 0.9
  // gives 115 and 0.85 gives 109. The scale is rounded and capped at 65535, with 32 as the
  // default. A strength of 0 or below, a scale of 0 or below or infinite, or a non-table tint
  // gives no tint at all.
  const std::vector<Row> rows = {
      {"{strength = 0.15, scale = 32}", vm::BlockTint{38, 32, grey, grey}},
      {"{strength = 0.15}", vm::BlockTint{38, 32, grey, grey}},
      {"{strength = 0.15, scale = 0.5}", vm::BlockTint{38, 1, grey, grey}},
      {"{low = {0.9, 1.0, 0.85}}", vm::BlockTint{0, 32, Rgb{115, 128, 109}, grey}},
      {"{strength = 2, scale = 1e9, high = {2, -1, 0/0}}", vm::BlockTint{255, 65535, grey, Rgb{255, 0, 128}}},
      {"{strength = '0.5', scale = '64', low = {'x', 1.5}}", vm::BlockTint{128, 64, Rgb{128, 192, 128}, grey}},
      {"{strength = 0}", std::nullopt},
      {"{strength = -1, low = {1, 1, 1}}", std::nullopt},
      {"{strength = 0.5, scale = 0}", std::nullopt},
      {"{strength = 0.5, scale = -4}", std::nullopt},
      {"{strength = 0.5, scale = 1/0}", std::nullopt},
      {"'strong'", std::nullopt},
  };
  LuaVm vm = make_vm();
  std::string source;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    // Each row becomes block t<i>, in order, so rules[i] belongs to row i.
    source += "game.register_block{id = 't" + std::to_string(i) + "', tint = " + rows[i].tint + "}\n";
  }
  load(vm, "m", source);
  const auto rules = vm.registered_block_rules();
  ASSERT_EQ(rules.size(), rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) EXPECT_EQ(rules[i].tint, rows[i].want) << rows[i].tint;
}

// Entries the test writes into the registry with the wrong types are skipped or defaulted;
// a tint that never answers is stopped by the budget and costs only that tint.
TEST(MaterialReadBack, UnreadableEntriesNeverFail) {
  LuaVm vm = make_vm(200'000);
  load(vm, "m", R"lua(
    local trap = setmetatable({}, {__index = function() while true do end end})
    game.register_block{id = 'trapped', tint = trap, hardness = 4}
    game.register_block{id = 'tinted', tint = {strength = 1}}
    game.register_block{id = 'odd'}
    game.register_item{id = 'coin', texture = 'coin.png'}
  )lua");
  // These entries skip registration's checks, so the read-back meets raw wrong types.
  with_registry(vm, R"lua(
    rules['m:odd'] = {
      hardness = 'hard', dominance = {}, shape = -1, whole = 'yes', sweeps = false, model = 5, billboard = 'X',
      light_emit = {r = 99, g = 'x', b = -2}, light_falloff = 300, flicker = {depth = 'x', rate = 3},
      absorbs = {rate = 99, becomes = 5, fluid = {}}, drops = {[{}] = 1, ['m:a'] = 'x', ['m:b'] = 2, m_c = -1, [7] = 4, ['7'] = 1},
      tags = {'a', {}, 3, 'b'}, step_sound = {}, tint = {scale = 'wide', strength = 'x'},
    }
    rules['m:coin'] = 'not a table'
    textures['m:ghost'] = {mod = 'm', path = 'ghost.png'}
    textures['m:odd'] = {mod = 5, path = {}}
    textures['m:tinted'] = 'x.png'
  )lua");
  const auto rules = vm.registered_block_rules();
  ASSERT_EQ(rules.size(), 4u);
  EXPECT_EQ(rules[0].block, "m:trapped");
  EXPECT_EQ(rules[0].tint, std::nullopt);
  EXPECT_EQ(rules[0].hardness, 4.0f);
  // The budget stop discards the trapped tint only, and the next block is still read.
  ASSERT_TRUE(rules[1].tint.has_value()) << "a trap costs only its own tint";
  EXPECT_EQ(rules[1].tint->strength, 255);

  BlockRules odd;
  odd.block = "m:odd";
  odd.whole = true;  // a value other than false or nil is true
  odd.sweeps = false;
  // 99 is capped to 15, while 'x' and -2 do not read as channels and give 0.
  odd.light_emit = {15, 0, 0};
  // A rate of 99 is capped to 27. The number 5 reads as the text "5" with no mod prefix, and a
  // table fluid reads as nothing.
  odd.absorbs = vm::AbsorbsRule{27, "5", std::nullopt};
  // The table key, the 'x' units and the -1 units are dropped; the key 7 reads as "7".
  odd.drops = {{{"7", 1}, {"7", 4}, {"m:b", 2}}};  // by id, then by units
  odd.tags = {"a", "3", "b"};
  odd.model = "5";
  // The tint's strength and scale are unreadable: strength 0, grey colours, so no tint.
  EXPECT_EQ(rules[2], odd);

  BlockRules coin;
  coin.block = "m:coin";
  // A rules entry that is not a table leaves the coin at its defaults.
  EXPECT_EQ(rules[3], coin);

  const auto textures = vm.registered_block_textures();
  // ghost has no registered number, odd's mod and path do not read as text, and tinted's entry is
  // a string, so only the coin's texture remains.
  ASSERT_EQ(textures.size(), 1u);
  EXPECT_EQ(textures[0], (vm::BlockTexture{"m:coin", "m", "coin.png"}));
  // mod m's blocks start at 2, so this is trapped's hardness, read after its tint was stopped.
  EXPECT_EQ(eval(vm, "m", "return game.hardness(2)"), "4.0") << "the VM goes on";
}

// The reader as it was before it walked each record's keys: every key looked up on its own,
// the block list from the sorted id table, the textures from a walk of their own table. The
// tint (read the same way by both, see TintBytes) is left out.
namespace lookup_reader {

// Uses a raw get, so no metamethod runs; nil or an unconvertible value gives nothing, and the
// stack is left as it was.
template <class T>
std::optional<T> raw_field(lua_State* L, int table, const char* key) {
  lua_pushstring(L, key);
  lua_rawget(L, table);
  std::optional<T> out;
  if (!lua_isnil(L, -1)) {
    if (auto value = binding::from_lua<T>(L, -1)) out = std::move(*value);
  }
  lua_pop(L, 1);
  return out;
}

// Leaves the value pushed; the caller pops it.
int push_raw_field(lua_State* L, int table, const char* key) {
  lua_pushstring(L, key);
  return lua_rawget(L, table);
}

void read_rules(lua_State* L, int rules, BlockRules& r) {
  // Fields with defaults keep the preset value when unreadable, but `model` below is replaced
  // outright, so an unreadable model becomes nothing.
  r.hardness = raw_field<float>(L, rules, "hardness").value_or(r.hardness);
  r.dominance = raw_field<float>(L, rules, "dominance").value_or(r.dominance);
  r.friction = raw_field<float>(L, rules, "friction").value_or(r.friction);
  r.shape = raw_field<std::uint32_t>(L, rules, "shape").value_or(r.shape);
  r.whole = raw_field<bool>(L, rules, "whole").value_or(r.whole);
  r.sweeps = raw_field<bool>(L, rules, "sweeps").value_or(r.sweeps);
  r.model = raw_field<std::string>(L, rules, "model");
  r.transparent = raw_field<bool>(L, rules, "transparent").value_or(false);
  r.cutout = raw_field<bool>(L, rules, "cutout").value_or(false);
  r.passable = raw_field<bool>(L, rules, "passable").value_or(false);
  r.washes_away = raw_field<bool>(L, rules, "washes_away").value_or(false);
  r.sway = raw_field<bool>(L, rules, "sway").value_or(false);
  // A boolean sets only `billboard`; a string sets both flags, true only for "cross", so any other
  // text gives false.
  const int billboard = push_raw_field(L, rules, "billboard");
  if (billboard == LUA_TBOOLEAN) {
    r.billboard = lua_toboolean(L, -1) != 0;
  } else if (billboard == LUA_TSTRING) {
    r.billboard = r.billboard_cross = std::string_view(lua_tostring(L, -1)) == "cross";
  }
  lua_pop(L, 1);
  if (push_raw_field(L, rules, "light_emit") == LUA_TTABLE) {
    const int emit = lua_gettop(L);
    const char* channels[] = {"r", "g", "b"};
    for (std::size_t i = 0; i < 3; ++i) {
      // Each channel is capped at 15, and an unreadable channel is 0.
      r.light_emit[i] = std::min<std::uint8_t>(raw_field<std::uint8_t>(L, emit, channels[i]).value_or(0), 15);
    }
  }
  lua_pop(L, 1);
  r.light_falloff = raw_field<std::uint8_t>(L, rules, "light_falloff").value_or(0);
  if (push_raw_field(L, rules, "flicker") == LUA_TTABLE) {
    const auto depth = raw_field<double>(L, lua_gettop(L), "depth");
    const auto rate = raw_field<double>(L, lua_gettop(L), "rate");
    // Both values must read. Depth is floored at 0 and maps above 1 to 255, and rate is raised to
    // at least 1 and capped at 30. For example, depth 0.3 and rate 8 give {77, 8}.
    if (depth && rate) {
      const double d = std::fmax(0.0, *depth);
      const double rr = std::fmax(1.0, *rate);
      r.flicker = vm::BlockFlicker{d > 1.0 ? std::uint8_t{255} : static_cast<std::uint8_t>(d * 255.0 + 0.5),
                                   rr > 30.0 ? std::uint8_t{30} : static_cast<std::uint8_t>(rr + 0.5)};
    }
  }
  lua_pop(L, 1);
  if (push_raw_field(L, rules, "absorbs") == LUA_TTABLE) {
    const int table = lua_gettop(L);
    // The rate is capped at 27; becomes and fluid are read as they stand.
    r.absorbs.rate = std::min<std::uint32_t>(raw_field<std::uint32_t>(L, table, "rate").value_or(0), 27);
    r.absorbs.becomes = raw_field<std::string>(L, table, "becomes");
    r.absorbs.fluid = raw_field<std::string>(L, table, "fluid");
  }
  lua_pop(L, 1);
  if (push_raw_field(L, rules, "drops") == LUA_TTABLE) {
    const int table = lua_gettop(L);
    // Any drops table, even an empty one, makes `drops` present, so `drops = {}` gives an empty
    // list rather than nothing.
    r.drops.emplace();
    lua_pushnil(L);
    while (lua_next(L, table) != 0) {
      auto id = binding::from_lua<std::string>(L, -2);
      auto units = binding::from_lua<std::uint32_t>(L, -1);
      lua_pop(L, 1);
      if (id && units) r.drops->emplace_back(std::move(*id), *units);
    }
    // Pairs sort by id, then by units.
    std::sort(r.drops->begin(), r.drops->end());
  }
  lua_pop(L, 1);
  r.step_sound = raw_field<std::string>(L, rules, "step_sound");
  if (push_raw_field(L, rules, "tags") == LUA_TTABLE) {
    const int list = lua_gettop(L);
    for (lua_Integer i = 1; lua_rawgeti(L, list, i) != LUA_TNIL; ++i) {
      if (auto tag = binding::from_lua<std::string>(L, -1)) r.tags.push_back(std::move(*tag));
      lua_pop(L, 1);
    }
    // Pops the list; the pop after the `if` pops the pushed `tags` value, or whatever non-table
    // value stood there.
    lua_pop(L, 1);
  }
  lua_pop(L, 1);
}

vm::BlockSet read(LuaVm& vm) {
  vm::BlockSet out;
  out.blocks = vm.registered_blocks();
  const auto ids = vm.block_ids();
  std::vector<std::pair<MaterialId, std::string>> by_id;
  for (const auto& [name, material] : ids) by_id.emplace_back(material, name);
  // A stable sort by number keeps the std::map's name order among names that share a number.
  std::stable_sort(by_id.begin(), by_id.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<std::pair<MaterialId, vm::BlockTexture>> textures;
  auto done = binding::protect(vm.lua(), [&](lua_State* L) {
    out.rules.resize(by_id.size());
    if (binding::push_named(L, "vossik.block_rules") == LUA_TTABLE) {
      for (std::size_t i = 0; i < by_id.size(); ++i) {
        out.rules[i].block = by_id[i].second;
        binding::push(L, out.rules[i].block);
        if (lua_rawget(L, -2) == LUA_TTABLE) read_rules(L, lua_gettop(L), out.rules[i]);
        lua_pop(L, 1);
      }
    }
    lua_pop(L, 1);
    if (binding::push_named(L, "vossik.block_textures") == LUA_TTABLE) {
      const int table = lua_gettop(L);
      lua_pushnil(L);
      while (lua_next(L, table) != 0) {
        auto block = binding::from_lua<std::string>(L, -2);
        if (block && lua_type(L, -1) == LUA_TTABLE) {
          // A texture is kept only for a name with a number and with readable mod and path text,
          // then ordered by number.
          const auto material = ids.find(*block);
          auto mod = raw_field<std::string>(L, lua_gettop(L), "mod");
          auto path = raw_field<std::string>(L, lua_gettop(L), "path");
          if (material != ids.end() && mod && path) {
            textures.emplace_back(material->second, vm::BlockTexture{*block, *mod, *path});
          }
        }
        lua_pop(L, 1);
      }
    }
    lua_pop(L, 1);
  });
  EXPECT_TRUE(done);
  std::stable_sort(textures.begin(), textures.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  for (auto& [material, texture] : textures) out.textures.push_back(std::move(texture));
  return out;
}

}  // namespace lookup_reader

// The one-walk reader answers what the key-by-key reader answered, over records as the mods
// register them and records written with the wrong types.
TEST(MaterialReadBack, OneWalkAnswersAsTheLookupsDid) {
  LuaVm vm = make_vm();
  load(vm, "m", R"lua(
    game.register_block{id = 'bare', billboard = true, textures = {all = 'bare.png'}}
    game.register_block{
      id = 'full', hardness = 1.5, dominance = 3, friction = 0.25, light_falloff = 2, transparent = 1,
      passable = true, washes_away = true, sway = true, drops = {b = 3, a = 5},
      tags = {'ore', 9}, light_emit = {r = 15, b = 4}, flicker = {depth = 0.3, rate = 8},
      absorbs = {rate = 3, becomes = 'mud', fluid = 'water'}, sounds = {step = 'gravel'},
      whole = true, sweeps = false, shape = {'#########', '#########', '.........'},
    }
    game.register_block{id = 'cross', billboard = 'cross', drops = {}, textures = {all = 'c.png'}}
    game.register_block{id = 'leaf', cutout = true, sounds = {step = 'leaves'}}
    game.register_block{id = 'flat', model = 'lamp', light_emit = {g = 1}, flicker = {depth = 1, rate = 30}}
    game.register_item{id = 'coin', texture = 'coin.png'}
    for i = 1, 40 do
      game.register_block{id = 'n' .. i, hardness = i / 8, passable = i % 3 == 0, light_falloff = 1 + i % 15,
                          tags = {'t' .. i % 4}, textures = {all = 'n' .. i % 5 .. '.png'}}
    end
  )lua");
  // m:odd gets number 400, so it sorts last. Its record also carries keys [1] and [{}], which a
  // reader must ignore.
  with_registry(vm, R"lua(
    rules['m:odd'] = {
      hardness = 'hard', dominance = {}, shape = -1, whole = 'yes', sweeps = false, model = 5, billboard = 'X',
      light_emit = {r = 99, g = 'x', b = -2}, light_falloff = 300, flicker = {depth = 'x', rate = 3},
      absorbs = {rate = 99, becomes = 5, fluid = {}}, drops = {[{}] = 1, ['m:a'] = 'x', ['m:b'] = 2, [7] = 4, ['7'] = 1},
      tags = {'a', {}, 3, 'b'}, step_sound = {}, passable = 0, transparent = 'no', [1] = true, [{}] = 'x',
    }
    blocks['m:odd'] = 400
    rules['m:coin'] = 'not a table'
    rules['m:n3'] = {friction = '0.5', billboard = 7, flicker = 'x', absorbs = 4, drops = 'x', tags = 'x', light_emit = 1}
    textures['m:ghost'] = {mod = 'm', path = 'ghost.png'}
    textures['m:n4'] = {mod = 5, path = {}}
    textures['m:n5'] = 'x.png'
  )lua");
  const auto want = lookup_reader::read(vm);
  const auto got = vm.registered_block_set();
  // 47 = 5 named blocks + the coin + 40 numbered blocks + m:odd.
  ASSERT_EQ(want.rules.size(), 47u);
  EXPECT_EQ(got.blocks, want.blocks);
  EXPECT_EQ(got.textures, want.textures);
  ASSERT_EQ(got.rules.size(), want.rules.size());
  for (std::size_t i = 0; i < want.rules.size(); ++i) EXPECT_EQ(got.rules[i], want.rules[i]) << want.rules[i].block;
  // The two separate read-backs must agree with the combined set.
  EXPECT_EQ(vm.registered_block_rules(), got.rules);
  EXPECT_EQ(vm.registered_block_textures(), got.textures);
}

// The blocks come in id order, then name order, each with its own rules, whether the ids
// are as registration hands them out or were written over.
TEST(MaterialReadBack, TheBlocksComeInIdOrder) {
  using Blocks = std::vector<std::pair<std::string, MaterialId>>;
  struct Case {
    const char* why;
    const char* edit;
    Blocks blocks;
  };
  // Registration hands out c 2, a 3, b 4. Sharing an id puts m:a before m:aa by name, 60000 moves
  // m:a last, and the swap reverses c and b.
  const Case cases[] = {
      {"ids as registered", "", {{"m:c", 2}, {"m:a", 3}, {"m:b", 4}}},
      {"two names share an id",
       "blocks['m:aa'] = 3 rules['m:aa'] = {hardness = 9}",
       {{"m:c", 2}, {"m:a", 3}, {"m:aa", 3}, {"m:b", 4}}},
      {"one id far beyond the rest", "blocks['m:a'] = 60000", {{"m:c", 2}, {"m:b", 4}, {"m:a", 60000}}},
      {"ids written in reverse", "blocks['m:c'] = 4 blocks['m:b'] = 2", {{"m:b", 2}, {"m:a", 3}, {"m:c", 4}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    LuaVm vm = make_vm();
    load(vm, "m", R"lua(
      game.register_block{id = 'c', hardness = 2}
      game.register_block{id = 'a', hardness = 3}
      game.register_block{id = 'b', hardness = 4}
    )lua");
    with_registry(vm, c.edit);
    const auto got = vm.registered_block_set();
    EXPECT_EQ(got.blocks, c.blocks);
    ASSERT_EQ(got.rules.size(), c.blocks.size());
    for (std::size_t i = 0; i < c.blocks.size(); ++i) {
      EXPECT_EQ(got.rules[i].block, c.blocks[i].first);
      const auto& name = c.blocks[i].first;
      // Each block must carry its own rules; m:aa's hardness is 9.
      const float hardness = name == "m:c" ? 2.0F : name == "m:a" ? 3.0F : name == "m:b" ? 4.0F : 9.0F;
      EXPECT_EQ(got.rules[i].hardness, hardness) << name;
    }
  }
}

TEST(MaterialReadBack, PassableMaterials) {
  LuaVm vm = make_vm();
  load(vm, "m", R"lua(
    game.register_block{id = 'grass', passable = true}
    game.register_block{id = 'stone', passable = false}
    game.register_block{id = 'water', passable = 0}
    game.register_item{id = 'coin'}
  )lua");
  // The coin's rules count although it is an item. m:lost is added with number 9, and m:bad's 'x'
  // is no number.
  with_registry(vm,
                "rules['m:coin'] = {passable = true} blocks['m:lost'] = 9 rules['m:lost'] = {passable = true} "
                "blocks['m:bad'] = 'x' rules['m:bad'] = {passable = true}");
  auto passable = vm.passable_materials();
  std::sort(passable.begin(), passable.end());
  // `passable = 0` counts, because 0 is true in Lua.
  EXPECT_EQ(passable, (std::vector<MaterialId>{2, 4, 5, 9}));
}

}  // namespace
}  // namespace vossik_core::script::lua_vm
