// Domains, tools, fluids, settings, models, actions and sound bindings: what registration
// refuses and stores, and what the read-backs answer.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "core/dig/tools.hpp"
#include "core/script/lua_vm.hpp"
#include "core/script/lua_vm/test_support.hpp"
#include "core/test_support/log_capture.hpp"

namespace vossik_core::script::lua_vm {
namespace {

using testing::entry;
using testing::error_of;
using testing::eval;
using testing::load;
using testing::make_vm;
using testing::named;
using Capture = vossik_core::test_support::LogCapture;

// One row for check_cases. `name` only labels a failed expectation, and `want` is compared with
// the text error_of gives for `call`.
struct Case {
  const char* name;
  std::string call;  // a Lua expression run in mod `m`
  const char* want;  // the error text, or "no error: " and the result
};

// Every row runs on the same VM, one after another. A row whose call succeeds would leave its
// registration in place for the rows after it.
void check_cases(LuaVm& vm, const std::vector<Case>& cases) {
  for (const Case& c : cases) EXPECT_EQ(error_of(vm, "m", c.call), c.want) << c.name << ": " << c.call;
}

// Writes registry values by hand: `source` runs with `list(name)` answering the registry table `name`.
void with_lists(LuaVm& vm, const std::string& source) {
  // The source is compiled as a chunk. A fresh table holding only `list` then replaces its first
  // upvalue, which for a main chunk is its environment. The chunk therefore sees no other globals
  // and writes straight into registry tables, skipping the registration checks.
  auto done = binding::protect(vm.lua(), [&](lua_State* L) {
    auto loaded = binding::load_text(L, source, "=lists");
    if (!loaded) binding::raise(L, loaded.error());
    lua_newtable(L);
    // The argument is converted by binding::arg, so a non-string name raises inside the protected
    // call rather than crashing.
    lua_pushcfunction(L, [](lua_State* s) {
      binding::push_named(s, binding::arg<std::string>(s, 1, "list"));
      return 1;
    });
    lua_setfield(L, -2, "list");
    lua_setupvalue(L, -2, 1);
    // Unprotected here because the surrounding protect catches any error the source raises and
    // reports it through `done`.
    lua_call(L, 0, 0);
  });
  // ASSERT in a void helper returns from with_lists only. The calling test keeps running after a
  // failure.
  ASSERT_TRUE(done) << done.error().text();
}

// ---- Domains ----

TEST(RegisterDomain, RefusalsStoreNothing) {
  // A domain is registered first, so the "twice" row meets an existing id and `before` holds a
  // non-empty table.
  LuaVm vm = make_vm();
  load(vm, "m", "game.register_domain{id = 'taken', generator = function() end}");
  const std::string before = named(vm, "vossik.domains");
  // The unknown-field row names the id as written ("n"), while later rows name it qualified
  // ("m:n"). So the field walk runs before the id is qualified, and the namespace refusal carries
  // no prefix at all.
  check_cases(
      vm,
      {
          {"no argument", "game.register_domain()",
           "bad argument #1 to `register_domain`: error converting Lua nil to table"},
          {"no id", "game.register_domain{kind = 'voxel'}", "register_domain: missing required field `id`"},
          {"a field outside the six names the id as written", "game.register_domain{id = 'n', colour = 1}",
           "register_domain(\"n\"): unknown field `colour`"},
          {"another mod's namespace", "game.register_domain{id = 'other:n'}",
           "mod `m` may not register into namespace `other`: a mod owns only its own id as a namespace"},
          {"a kind with a capital", "game.register_domain{id = 'n', kind = 'Voxel'}",
           "register_domain(\"m:n\"): `kind` is \"voxel\" or \"sparse\", not \"Voxel\""},
          {"scale 0", "game.register_domain{id = 'n', scale = 0}",
           "register_domain(\"m:n\"): `scale` must be a positive number"},
          {"scale -1", "game.register_domain{id = 'n', scale = -1}",
           "register_domain(\"m:n\"): `scale` must be a positive number"},
          {"scale inf", "game.register_domain{id = 'n', scale = math.huge}",
           "register_domain(\"m:n\"): `scale` must be a positive number"},
          {"scale NaN", "game.register_domain{id = 'n', scale = 0/0}",
           "register_domain(\"m:n\"): `scale` must be a positive number"},
          {"a position without z", "game.register_domain{id = 'n', position = {x = 1, y = 2}}",
           "register_domain(\"m:n\"): `position` needs `z`, a number of blocks in the universe"},
          {"a sparse domain with a generator", "game.register_domain{id = 'n', kind = 'sparse', generator = print}",
           "register_domain(\"m:n\"): a sparse domain holds no voxels, so a generator would never run"},
          {"twice", "game.register_domain{id = 'taken'}",
           "register_domain(\"m:taken\"): already registered; a second registration would silently replace the first"},
      });
  // No refusal, including ones raised after earlier fields were read, leaves a partial entry
  // behind.
  EXPECT_EQ(named(vm, "vossik.domains"), before);
  // Only the pre-registered domain owns a generator. Its value is the owning mod's id.
  EXPECT_EQ(named(vm, "vossik.domain_generators"), "{m:taken=\"m\"}");
  // A sparse domain without a generator is accepted, so the sparse row above is refused for the
  // generator alone.
  EXPECT_EQ(eval(vm, "m", "game.register_domain{id = 'n', kind = 'sparse'} return 'ok'"), "\"ok\"");
}

TEST(RegisterDomain, ReadBackInByteOrderWithSpecs) {
  LuaVm vm = make_vm();
  // Odd values are coerced rather than refused. `instanced = 0` is truthy in Lua and becomes true,
  // and the string '2' becomes 2.0. `kind = true` and `scale = {}` fall back to voxel and 1.0.
  load(vm, "m", R"(
    game.register_domain{id = 'c'}
    game.register_domain{id = 'm:a', position = {x = 1, y = -2, z = 3}, instanced = 0, scale = '2'}
    game.register_domain{id = 'b', kind = true, scale = {}}
    game.register_domain{id = 'ab', kind = 'sparse', position = {x = 9007199254740993, y = 0, z = 0}}
  )");
  // A domain with no position stores no position fields at all, only the three defaults.
  EXPECT_EQ(entry(vm, "vossik.domains", "m:c"), "{instanced=false,kind=\"voxel\",scale=1.0}");
  EXPECT_EQ(entry(vm, "vossik.domains", "m:a"),
            "{instanced=true,kind=\"voxel\",position_x=1.0,position_y=-2.0,position_z=3.0,scale=2.0}");
  // The read-back sorts ids by their bytes, not by registration order.
  const auto domains = vm.registered_domains();
  ASSERT_EQ(domains.size(), 4u);
  EXPECT_EQ(domains[0].first, "m:a");
  EXPECT_EQ(domains[1].first, "m:ab");  // a prefix sorts first
  EXPECT_EQ(domains[2].first, "m:b");
  EXPECT_EQ(domains[3].first, "m:c");
  EXPECT_EQ(domains[0].second, (domain::Spec{domain::UniversalPos{1, -2, 3}, 2.0, domain::Kind::voxel, true}));
  EXPECT_EQ(domains[1].second.kind, domain::Kind::sparse);
  // Positions travel as floats: beyond 2^53 they come back rounded.
  EXPECT_EQ(domains[1].second.position, (domain::UniversalPos{9007199254740992, 0, 0}));
  EXPECT_EQ(domains[2].second, (domain::Spec{std::nullopt, 1.0, domain::Kind::voxel, false}));
}

TEST(RegisterDomain, ReadBackSkipsUnreadableRecords) {
  LuaVm vm = make_vm();
  // These records are written directly, so each one tests what the read-back tolerates rather than
  // what registration lets in.
  with_lists(vm, R"(
    local d = list('vossik.domains')
    d['x:no_scale'] = {kind = 'voxel'}
    d['x:no_z'] = {kind = 'voxel', scale = 1, position_x = 1, position_y = 2}
    d['x:odd_kind'] = {kind = 'lumpy', scale = 3}
    d[5] = {kind = 'voxel', scale = 1}
    d['x:not_a_table'] = 5
  )");
  // Two of the five records are dropped: the one without a scale and the one that is not a table.
  // The integer key 5 comes back as the text "5" and sorts before the 'x:' ids.
  const auto domains = vm.registered_domains();
  ASSERT_EQ(domains.size(), 3u);
  EXPECT_EQ(domains[0].first, "5");
  EXPECT_EQ(domains[1].first, "x:no_z");
  // A position missing `z` drops only the position, and the record is kept.
  EXPECT_FALSE(domains[1].second.position);
  EXPECT_EQ(domains[2].first, "x:odd_kind");
  // An unknown kind in a stored record reads back as voxel instead of removing the record.
  EXPECT_EQ(domains[2].second.kind, domain::Kind::voxel);
}

// ---- Tools ----

TEST(RegisterTool, RefusalsWithTheirTexts) {
  LuaVm vm = make_vm();
  // The tool registered here makes the "twice" row a duplicate, and it is the only entry left in
  // the table at the end.
  load(vm, "m", "game.register_tool{id = 'taken'}");
  // As with domains, the unknown-field text uses the id as written and the later texts use it
  // qualified. The number formatting shows -0.0 as -0. The value 1e300 does not fit an f32 and
  // arrives as inf. The speeds conversion errors carry no prefix.
  check_cases(
      vm,
      {
          {"no id", "game.register_tool{brush = 'block'}", "register_tool: missing required field `id`"},
          {"a field outside the six", "game.register_tool{id = 't', speed = 2}",
           "register_tool(\"t\"): unknown field `speed`"},
          {"brush 5", "game.register_tool{id = 't', brush = 5}",
           "register_tool(\"m:t\"): unknown brush `5`. The engine implements `block` and `subnode`."},
          {"speed 0", "game.register_tool{id = 't', speed_multiplier = 0}",
           "register_tool(\"m:t\"): speed_multiplier must be a positive number, got 0. A tool that digs at zero speed never "
           "finishes, which reads as a hung client rather than as a mistake in a mod."},
          {"speed -0", "game.register_tool{id = 't', speed_multiplier = -0.0}",
           "register_tool(\"m:t\"): speed_multiplier must be a positive number, got -0. A tool that digs at zero speed "
           "never finishes, which reads as a hung client rather than as a mistake in a mod."},
          {"speed inf", "game.register_tool{id = 't', speed_multiplier = 1e300}",
           "register_tool(\"m:t\"): speed_multiplier must be a positive number, got inf. A tool that digs at zero speed "
           "never finishes, which reads as a hung client rather than as a mistake in a mod."},
          {"speed NaN", "game.register_tool{id = 't', speed_multiplier = 0/0}",
           "register_tool(\"m:t\"): speed_multiplier must be a positive number, got NaN. A tool that digs at zero speed "
           "never finishes, which reads as a hung client rather than as a mistake in a mod."},
          {"twice", "game.register_tool{id = 'taken'}", "tool `m:taken` is already registered"},
          {"speeds not a table", "game.register_tool{id = 't', speeds = 5}", "error converting Lua integer to table"},
          {"a speed that is not a number", "game.register_tool{id = 't', speeds = {stone = 'fast'}}",
           "error converting Lua string to f32"},
          {"a zero speed", "game.register_tool{id = 't', speeds = {stone = 0.5, dirt = -1}}",
           "register_tool(\"m:t\"): speeds[\"dirt\"] must be a positive number, got -1"},
      });
  // Defaults for a tool given only an id: brush "block", not default, speed 1.0 and an empty
  // speeds table.
  EXPECT_EQ(named(vm, "vossik.tools"), "{m:taken={brush=\"block\",default=false,speed=1.0,speeds={}}}");
}

TEST(RegisterTool, StoresNormalisedFieldsAndReadsBack) {
  LuaVm vm = make_vm();
  // In this read-back, '2' becomes speed 2.0, and the string 'no' is truthy, so default is true.
  // name 7 is stored as the text "7". `brush = {}` falls back to "block", `name = {}` is dropped,
  // and `default = 1` is truthy.
  load(vm, "m", R"(
    game.register_tool{id = 'pick', brush = 'subnode', speed_multiplier = '2', default = 'no', name = 7,
                       speeds = {stone = 3, ['other_mod:dirt'] = 1.5, ['#soil'] = 2}}
    game.register_tool{id = 'hand', brush = {}, default = 1, name = {}}
  )");
  // In speeds, a bare block name is qualified with the registering mod (stone to m:stone). Names
  // already carrying another namespace, and '#' tag keys, are kept as written.
  EXPECT_EQ(entry(vm, "vossik.tools", "m:pick"),
            "{brush=\"subnode\",default=true,name=\"7\",speed=2.0,speeds={#soil=2.0,m:stone=3.0,other_mod:dirt=1.5}}");
  EXPECT_EQ(entry(vm, "vossik.tools", "m:hand"), "{brush=\"block\",default=true,speed=1.0,speeds={}}");
  // Tools come back sorted by id, so m:hand precedes m:pick.
  const auto tools = vm.registered_tools();
  ASSERT_EQ(tools.size(), 2u);
  EXPECT_EQ(tools[0].id, "m:hand");
  EXPECT_FALSE(tools[0].name);
  EXPECT_EQ(tools[1].id, "m:pick");
  EXPECT_EQ(tools[1].brush, vm::Brush::Subnode);
  EXPECT_EQ(tools[1].name, "7");
  EXPECT_TRUE(tools[1].is_default);
  EXPECT_EQ(tools[1].speeds.size(), 3u);
}

TEST(ResolveToolSpeeds, NamesBeatTagsAndTheHigherTagWins) {
  const auto block = [](std::string id, std::vector<std::string> tags) {
    vm::BlockRules r;
    r.block = std::move(id);
    r.tags = std::move(tags);
    return r;
  };
  // m:unlisted has no material id in `ids`, so no tool speed can reach it even though it carries
  // the soil tag.
  const std::vector<vm::BlockRules> blocks = {block("m:a", {"soil", "dirt"}), block("m:b", {"soil"}),
                                              block("m:unlisted", {"soil"})};
  const std::map<std::string, material::MaterialId> ids = {{"m:a", 2}, {"m:b", 3}};
  std::vector<vm::Tool> tools(3);
  tools[0].id = "m:shovel";
  tools[0].speeds = {{"m:b", 1.5f}, {"#soil", 2.0f}, {"m:gone", 9.0f}};
  tools[1].id = "m:spade";
  tools[1].speeds = {{"#soil", 2.0f}, {"#dirt", 3.0f}, {"#nothing", 4.0f}};
  tools[2].id = "m:rake";
  tools[2].speeds = {{"#nothing", 4.0f}};
  Capture capture;
  // For the shovel, m:b is named at 1.5 and that beats the 2.0 it would get through #soil, while
  // m:a, not named, takes the #soil 2.0. m:gone has no material id, so it adds nothing. For the
  // spade, m:a carries both soil (2.0) and dirt (3.0), so the higher 3.0 wins, and m:b has only
  // soil, giving 2.0.
  const auto speeds = vm::resolve_tool_speeds(tools, blocks, ids);
  EXPECT_EQ(speeds.at("m:shovel"), (std::map<material::MaterialId, float>{{2, 2.0f}, {3, 1.5f}}));
  EXPECT_EQ(speeds.at("m:spade"), (std::map<material::MaterialId, float>{{2, 3.0f}, {3, 2.0f}}));
  EXPECT_TRUE(speeds.at("m:rake").empty());
  // #nothing appears on two tools and is logged once for each. The unknown name m:gone does not
  // produce this tag message.
  EXPECT_EQ(capture.count("register_tool: speeds names a tag no block carries; ignored"), 2u);
  EXPECT_EQ(capture.count("tool=m:spade"), 1u);
  EXPECT_EQ(capture.count("tool=m:rake"), 1u);
}

// Records what the VM asks of the tool slot: the last player asked, as hex, the last tool set and
// how many sets happened. `answer` is what set_tool reports back. set_to starts as "untouched" so
// that a set to nullopt can be told apart from no set.
class FakeTools final : public dig::Tools {
 public:
  std::optional<std::string> tool(const identity::PlayerUuid& player) override {
    asked = player.to_hex();
    return held;
  }
  bool set_tool(const identity::PlayerUuid&, const std::optional<std::string>& tool) override {
    set_to = tool;
    ++sets;
    return answer;
  }
  std::optional<std::string> held = "m:pick";
  std::string asked;
  std::optional<std::string> set_to = "untouched";
  int sets = 0;
  bool answer = true;
};

TEST(HeldTools, ThroughTheSlot) {
  LuaVm vm = make_vm();
  load(vm, "m", "");
  // 64 hex digits are accepted as a player UUID. The malformed case below is also 64 characters
  // but ends in the non-hex 'g'.
  const std::string uuid(64, 'a');
  const std::string get = "game.get_tool('" + uuid + "')";
  const std::string set_bare = "game.set_tool('" + uuid + "', nil)";
  // Malformed UUIDs are refused before any tool access is installed.
  check_cases(vm, {
                      {"a malformed UUID, empty slot", "game.get_tool('xyz')",
                       "get_tool takes a player UUID in hex, as a hook event reports one"},
                      {"set_tool, malformed", "game.set_tool('" + std::string(63, 'a') + "g', 'm:pick')",
                       "set_tool takes a player UUID in hex, as a hook event reports one"},
                  });
  // With no tool access installed, get_tool answers nil and set_tool answers false without
  // raising.
  EXPECT_EQ(eval(vm, "m", "return " + get), "nil");
  EXPECT_EQ(eval(vm, "m", "return " + set_bare), "false");

  auto fake = std::make_shared<FakeTools>();
  vm.set_tools_access(fake);
  EXPECT_EQ(eval(vm, "m", "return " + get), "\"m:pick\"");
  EXPECT_EQ(fake->asked, uuid);
  // UUID checking still applies once the slot is installed, and the refused call does not reach
  // the fake.
  EXPECT_EQ(error_of(vm, "m", "game.get_tool('xyz')"),
            "get_tool takes a player UUID in hex, as a hook event reports one");
  fake->answer = false;
  EXPECT_EQ(eval(vm, "m", "return " + set_bare), "false");
  // Setting nil hands nullopt to the slot, and set_tool passes on the slot's false.
  EXPECT_EQ(fake->set_to, std::nullopt);
  fake->answer = true;
  EXPECT_EQ(eval(vm, "m", "return game.set_tool('" + uuid + "', 'm:pick')"), "true");
  EXPECT_EQ(fake->set_to, "m:pick");
  // Only the two set_tool calls made after the fake was installed reach it.
  EXPECT_EQ(fake->sets, 2);
}

// ---- Fluids ----

TEST(RegisterFluid, RefusalsWithTheirTexts) {
  LuaVm vm = make_vm();
  load(vm, "m", "game.register_fluid{id = 'taken', material = 'x'}");
  const std::string before = named(vm, "vossik.fluids");
  // Builds a definition that is valid apart from `extra`, so each row fails on the one field it
  // adds.
  const auto spec = [](const std::string& extra) {
    return "game.register_fluid{id = 'water', material = 'water_block', " + extra + "}";
  };
  struct Row {
    const char* name;
    std::string call;
    const char* want;
  };
  // Id forms again differ by when the check runs. A missing material already names the qualified
  // id, and an unknown field names the id as written. Of two bad colour channels, g is the one
  // reported. The waterlogs_at rows probe both sides of 1..=27.
  const std::vector<Row> rows = {
      {"only an id", "game.register_fluid{id = 'water'}",
       "register_fluid(\"m:water\"): missing required field `material`. A fluid is drawn as a registered block; name "
       "the one it should look like."},
      {"no id", "game.register_fluid{material = 'x'}", "register_fluid: missing required field `id`"},
      {"a stored name in the definition", spec("color_r = 1"), "register_fluid(\"water\"): unknown field `color_r`"},
      {"another mod's material", spec("material = 'other_mod:dirt'"),
       "mod `m` may not register into namespace `other_mod`: a mod owns only its own id as a namespace"},
      {"waterlogs_at 0", spec("waterlogs_at = 0"),
       "register_fluid(\"m:water\"): waterlogs_at must be 1..=27, got 0. It is how many of a block's 27 cells must be "
       "filled before this fluid treats it as floor."},
      {"waterlogs_at 28", spec("waterlogs_at = 28"),
       "register_fluid(\"m:water\"): waterlogs_at must be 1..=27, got 28. It is how many of a block's 27 cells must be "
       "filled before this fluid treats it as floor."},
      {"tick_rate 0", spec("tick_rate = 0"),
       "register_fluid(\"m:water\"): tick_rate must be at least 1, got 0. A fluid that updates every zeroth tick "
       "never moves, which reads as the engine ignoring the mod."},
      {"color r 300", spec("color = {r = 300}"), "register_fluid(\"m:water\"): color.r must be 0..=255, got 300"},
      {"color g first of two", spec("color = {g = -1, b = 999}"),
       "register_fluid(\"m:water\"): color.g must be 0..=255, got -1"},
      {"color not a table", spec("color = 'blue'"), "error converting Lua string to table"},
      {"a channel that is no integer", spec("color = {r = 'red'}"), "error converting Lua string to i64"},
      {"opacity 1.01", spec("opacity = 1.01"),
       "register_fluid(\"m:water\"): opacity must be 0.0..=1.0, got 1.01. It is how much of what is behind a surface "
       "of this fluid it hides — 1.0 for lava, 0.72 for water."},
      {"opacity -0.5", spec("opacity = -0.5"),
       "register_fluid(\"m:water\"): opacity must be 0.0..=1.0, got -0.5. It is how much of what is behind a surface "
       "of this fluid it hides — 1.0 for lava, 0.72 for water."},
      {"light_falloff 16", spec("light_falloff = 16"),
       "register_fluid(\"m:water\"): light_falloff must be 0..=15, got 16. It is how many levels of light a block of "
       "this fluid takes out of what reaches it; 0 is like air and 15 is pitch dark one block down."},
      {"twice", "game.register_fluid{id = 'taken', material = 'y'}", "fluid `m:taken` is already registered"},
  };
  for (const Row& row : rows) EXPECT_EQ(error_of(vm, "m", row.call), row.want) << row.name;
  // The table matches its snapshot, so no refusal stored a partial fluid.
  EXPECT_EQ(named(vm, "vossik.fluids"), before);
}

TEST(RegisterFluid, DefaultsAndValuesThatFallBackSilently) {
  LuaVm vm = make_vm();
  // Out-of-range values fall back instead of being refused. waterlogs_at -5 becomes 14, and 13.9
  // is truncated to 13. tick_rate 256 becomes 1 while 255 is kept. evaporates -1 becomes 0, and
  // light_falloff 300 becomes 0 while 15 is kept. `washes = 0` is truthy.
  load(vm, "m", R"(
    game.register_fluid{id = 'lava', material = 'lava_block', waterlogs_at = -5}
    game.register_fluid{id = 'brine', material = 'm:brine_block', waterlogs_at = 13.9, tick_rate = 256,
                        evaporates = -1, light_falloff = 300, washes = 0, opacity = -0.0, color = {r = 0}}
    game.register_fluid{id = 'oil', material = 'oil', washes = false, color = {},
                        opacity = 1, tick_rate = 255, light_falloff = 15, waterlogs_at = 27}
  )");
  // A colour table left out, or missing a channel, gives 255 for that channel. The 0.72 default
  // opacity is kept as an f32, so Lua reads back its widened value 0.72000002861023.
  EXPECT_EQ(entry(vm, "vossik.fluids", "m:lava"),
            "{color_b=255,color_g=255,color_r=255,evaporates=0,light_falloff=0,material=\"m:lava_block\","
            "opacity=0.72000002861023,tick_rate=1,washes=true,waterlogs_at=14}");
  const auto fluids = vm.registered_fluids();
  ASSERT_EQ(fluids.size(), 3u);
  // Fluids are read back sorted by id. brine's colour is {r = 0} with g and b at 255, and its -0.0
  // opacity keeps its sign bit, as the next line checks.
  EXPECT_EQ(fluids[0], (vm::FluidRules{"m:brine", "m:brine_block", 13, 0, 0, 255, 255, 1, -0.0f, 0, true}));
  EXPECT_TRUE(std::signbit(fluids[0].opacity));
  EXPECT_EQ(fluids[1], (vm::FluidRules{"m:lava", "m:lava_block", 14, 0, 255, 255, 255, 1, 0.72f, 0, true}));
  // A bare material name is qualified like the id: 'oil' becomes m:oil. `washes = false` is the
  // only value here that turns washing off.
  EXPECT_EQ(fluids[2], (vm::FluidRules{"m:oil", "m:oil", 27, 0, 255, 255, 255, 255, 1.0f, 15, false}));
}

TEST(FluidIds, LookupFollowsTheLastTableHandedIn) {
  LuaVm vm = make_vm();
  // A lookup made while the mod loads, before any ids are handed in, answers nil.
  load(vm, "m", "early = game.fluid_id('brine')");
  load(vm, "n", "");
  EXPECT_EQ(eval(vm, "m", "return early"), "nil");
  EXPECT_EQ(eval(vm, "m", "return game.fluid_id('brine')"), "nil");
  // A bare name is qualified with the calling mod, so 'brine' in m finds m:brine = 3. Names that
  // already hold a colon, even ':odd', are looked up as written.
  vm.set_fluid_ids({{"m:brine", 3}, {"other:brine", 5}, {":odd", 7}});
  EXPECT_EQ(eval(vm, "m", "return game.fluid_id('brine')"), "3");
  EXPECT_EQ(eval(vm, "m", "return game.fluid_id('other:brine')"), "5");
  EXPECT_EQ(eval(vm, "m", "return game.fluid_id(':odd')"), "7");
  EXPECT_EQ(eval(vm, "m", "return game.fluid_id('lava')"), "nil");
  EXPECT_EQ(error_of(vm, "m", "game.fluid_id({})"),
            "bad argument #1 to `fluid_id`: error converting Lua table to string");
  // Mod n's 'brine' means n:brine, which is absent, so it answers nil.
  EXPECT_EQ(eval(vm, "n", "return game.fluid_id('brine')"), "nil");
  // Handed to another mod, the lookup still answers for the mod it was made for.
  load(vm, "p", "game.export{lookup = game.fluid_id}");
  vm.note_dependencies("q", {"p"});
  load(vm, "q", "");
  vm.set_fluid_ids({{"p:brine", 4}, {"q:brine", 6}});
  EXPECT_EQ(eval(vm, "q", "return game.exports('p').lookup('brine')"), "4");
  // Each call replaces the whole table, so m:brine from earlier is gone. An empty list then leaves
  // no ids at all.
  vm.set_fluid_ids({{"m:lava", 1}});
  EXPECT_EQ(eval(vm, "m", "return game.fluid_id('brine')"), "nil");
  EXPECT_EQ(eval(vm, "m", "return game.fluid_id('lava')"), "1");
  vm.set_fluid_ids({});
  EXPECT_EQ(eval(vm, "m", "return game.fluid_id('lava')"), "nil");
}

// ---- Settings ----

modload::manifest::ManifestSetting manifest_setting(std::string id, std::vector<std::string> options,
                                                    std::uint32_t default_) {
  // Name and description are derived from the id, so each read-back row shows which declaration it
  // came from.
  modload::manifest::ManifestSetting s;
  s.id = std::move(id);
  s.name = "Name of " + s.id;
  s.description = "about " + s.id;
  s.options = std::move(options);
  s.default_ = default_;
  return s;
}

TEST(RegisterSetting, EntriesAndRefusals) {
  LuaVm vm = make_vm();
  const std::vector<modload::manifest::ManifestSetting> declared = {
      manifest_setting("difficulty", {"easy", "hard", "brutal"}, 2), manifest_setting("zero", {"a", "b"}, 0),
      manifest_setting("box", {}, 1)};
  vm.declare_manifest_settings("m", declared);
  // Unlike the other registration functions, register_setting here accepts the unknown `colour`
  // field. A second 'nameplates' is kept as a separate entry instead of being refused.
  load(vm, "m", R"(
    game.register_setting{id = 'nameplates', default = 1, colour = 'ignored'}
    game.register_setting{id = 'm:mode', options = {'a', 'b', 'c'}, default = 1, name = 'Mode', description = 'how'}
    game.register_setting{id = 'big', options = {'a', 'b', 'c'}, default = 7}
    game.register_setting{id = 'box7', default = 7}
    game.register_setting{id = 'empty', options = {}, default = 3}
    game.register_setting{id = 'nameplates'}
  )");
  // A missing id and a negative default fail in conversion, with the bare conversion texts. Only
  // the manifest clash and the one-option choice get texts of their own.
  check_cases(
      vm,
      {
          {"declared in the manifest", "game.register_setting{id = 'difficulty'}",
           "m:difficulty is declared in mod.toml; declare a setting once"},
          {"a choice of one", "game.register_setting{id = 'solo', options = {'only'}}",
           "register_setting(\"solo\"): a choice of one is not a choice. Leave `options` out for a checkbox, or give at "
           "least two"},
          {"no id", "game.register_setting{}", "error converting Lua nil to string"},
          {"a negative default", "game.register_setting{id = 'x', default = -1}",
           "error converting Lua integer to u32 (out of range)"},
          {"another namespace", "game.register_setting{id = 'o:x'}",
           "mod `m` may not register into namespace `o`: a mod owns only its own id as a namespace"},
      });
  const auto settings = vm.registered_settings();
  const auto row = [](const vm::Setting& s) {
    std::string options;
    for (const auto& o : s.options) options += o + ",";
    return s.id + "|" + s.mod_id + "|" + s.name + "|" + s.description + "|" + options + "|" +
           std::to_string(s.default_);
  };
  std::vector<std::string> rows;
  for (const auto& s : settings) rows.push_back(row(s));
  // Manifest settings come first, in declaration order, then the Lua registrations in call order.
  // Defaults past the options are brought in range: 7 with three options is stored as 2, and 7 or
  // 3 for a checkbox is stored as 1. A name left out becomes the bare id, and a description left
  // out becomes empty.
  EXPECT_EQ(rows, (std::vector<std::string>{
                      "m:difficulty|m|Name of difficulty|about difficulty|easy,hard,brutal,|1",
                      "m:zero|m|Name of zero|about zero|a,b,|0",
                      "m:box|m|Name of box|about box||1",
                      "m:nameplates|m|nameplates|||1",
                      "m:mode|m|Mode|how|a,b,c,|1",
                      "m:big|m|big||a,b,c,|2",
                      "m:box7|m|box7|||1",
                      "m:empty|m|empty|||1",
                      "m:nameplates|m|nameplates|||0",
                  }));
}

TEST(RegisterSetting, AFailedModLosesOnlyItsManifestEntries) {
  LuaVm vm = make_vm();
  EXPECT_TRUE(vm.registered_settings().empty());
  vm.declare_manifest_settings("bad", std::vector{manifest_setting("volume", {}, 0)});
  // The chunk registers a setting and then raises, so loading fails after the registration has
  // already been stored.
  auto loaded = vm.load_mod("bad", "game.register_setting{id = 'lua_side'} error('broken')", "/nonexistent");
  ASSERT_FALSE(loaded);
  vm.fault("bad");
  const auto settings = vm.registered_settings();
  // Faulting the mod removes its manifest setting, but the setting its Lua code registered before
  // failing stays.
  ASSERT_EQ(settings.size(), 1u);
  EXPECT_EQ(settings[0].id, "bad:lua_side");
}

// ---- Models ----

TEST(RegisterModel, RefusalsScalesAndTextures) {
  LuaVm vm = make_vm();
  load(vm, "m", "");
  // The unknown-field check runs before the id check, so `name` is refused even with no id. The
  // integer key [1] is passed over, leaving the missing id to be reported.
  check_cases(
      vm,
      {
          {"a field it does not take, before the id", "game.register_model{name = 'x'}",
           "register_model: unknown field `name`"},
          {"no id", "game.register_model{[1] = 'x', file = 'a.glb'}", "register_model: missing required field `id`"},
          {"no file", "game.register_model{id = 'cow'}", "register_model: missing required field `file`"},
          {"a table scale", "game.register_model{id = 'cow', file = 'c.glb', scale = {}}",
           "error converting Lua table to f64"},
          {"an escaping texture", "game.register_model{id = 'cow', file = 'c.glb', texture = '../skin.png'}",
           "register_model: path `../skin.png` escapes the mod directory. Paths are relative to your mod's own "
           "directory."},
          {"a texture clients are not sent", "game.register_model{id = 'cow', file = 'c.glb', texture = 'skin.bmp'}",
           "register_model: `texture` is an image file beside your mod, got `skin.bmp`. The client decodes PNG."},
      });
  // None of the refused calls stored a model.
  EXPECT_EQ(named(vm, "vossik.models"), "{}");
  // Out-of-range scales are clamped rather than refused: 0 is raised to 0.01 and 1000 lowered to
  // 64. inf and NaN fall back to 1.0, and a file given as 7 is stored as the text "7".
  load(vm, "n", R"(
    game.register_model{id = 'zero', file = 'a.glb', scale = 0}
    game.register_model{id = 'huge', file = 'a.glb', scale = 1000}
    game.register_model{id = 'inf', file = 'a.glb', scale = math.huge}
    game.register_model{id = 'nan', file = 'a.glb', scale = 0/0}
    game.register_model{id = 'other:cow', file = 7, texture = 'skin.ogg'}
  )");
  const auto models = vm.registered_models();
  ASSERT_EQ(models.size(), 5u);
  EXPECT_EQ(models[0], (model::ModelFile{"n:zero", "n", "a.glb", 0.01f, std::nullopt}));
  EXPECT_EQ(models[1].scale, 64.0f);
  EXPECT_EQ(models[2].scale, 1.0f);
  EXPECT_EQ(models[3].scale, 1.0f);
  EXPECT_EQ(models[4], (model::ModelFile{"other:cow", "n", "7", 1.0f, "skin.ogg"}));
}

TEST(RegisterModel, TheSixtyFifthIdIsRefusedButUpdatesStillWork) {
  LuaVm vm = make_vm();
  // Registers 64 distinct ids, filling the limit the next call reports.
  load(vm, "m", "for i = 1, 64 do game.register_model{id = 'm' .. i, file = 'a.glb', texture = 'a.png'} end");
  EXPECT_EQ(error_of(vm, "m", "game.register_model{id = 'one_more', file = 'a.glb'}"),
            "register_model: a server may push at most 64 models");
  // An id that is already registered is not counted as new. Its entry is replaced in place,
  // keeping its third position and owner, with the new file and scale and no texture.
  load(vm, "o", "game.register_model{id = 'm:m3', file = 'b.glb', scale = 2}");
  const auto models = vm.registered_models();
  ASSERT_EQ(models.size(), 64u);
  EXPECT_EQ(models[2], (model::ModelFile{"m:m3", "m", "b.glb", 2.0f, std::nullopt}));
}

TEST(RegisterModel, ReadBackSkipsEntriesWithoutFile) {
  LuaVm vm = make_vm();
  // These entries are written directly, so the read-back must cope with records registration would
  // never store.
  with_lists(vm, R"(
    local m = list('vossik.models')
    m[1] = {id = 'a:x', mod_id = 'a', scale = 2}
    m[2] = 'not a table'
    m[3] = {id = 'a:y', mod_id = 'a', file = 'y.glb', scale = 'big', texture = {}}
  )");
  const auto models = vm.registered_models();
  ASSERT_EQ(models.size(), 1u);
  // Of the three entries only the one with a file survives. Its unreadable scale falls back to 1.0
  // and its non-string texture to none.
  EXPECT_EQ(models[0], (model::ModelFile{"a:y", "a", "y.glb", 1.0f, std::nullopt}));
}

// ---- Actions and sound bindings ----

TEST(ActionsAndBindings, ReadBackInRegistrationOrder) {
  LuaVm vm = make_vm();
  EXPECT_TRUE(vm.registered_actions().empty());
  EXPECT_TRUE(vm.registered_bindings().empty());
  // Written directly so the read-back meets missing fields.
  with_lists(vm, R"(
    local a = list('vossik.actions')
    a[1] = {id = 'm:jump', mod_id = 'm', description = 'Jump', default_key = 32}
    a[2] = {mod_id = 'm', description = 'no id'}
    a[3] = {id = 'm:bare'}
    local b = list('vossik.bindings')
    b[1] = {cue = 'step', sound = 'm:tap', mod_id = 'm'}
    b[2] = {cue = 'step', sound = 'n:thud'}
    b[3] = {cue = 'step', sound = 'n:thud', mod_id = 'n'}
  )");
  // An action without an id is skipped. Other missing fields read as empty strings, and the
  // integer default_key comes back as the text "32".
  EXPECT_EQ(vm.registered_actions(), (std::vector<vm::Action>{{"m:jump", "Jump", "m", "32"}, {"m:bare", "", "", ""}}));
  // A binding without mod_id is skipped, while an identical cue and sound with an owner is kept.
  // Order follows the list indices.
  EXPECT_EQ(vm.registered_bindings(), (std::vector<vm::SoundBinding>{{"step", "m:tap", "m"}, {"step", "n:thud", "n"}}));
}

// ---- The runtime half of the table ----

TEST(FrozenApi, ConstantsAreIntegersOfEachModsOwnTable) {
  LuaVm vm = make_vm();
  load(vm, "m", "game.AIR = 'changed'");
  load(vm, "n", "");
  // Mod m's overwrite of game.AIR stays in m's own table and does not reach n. math.type shows
  // OCCUPANCY_FULL is stored as a Lua integer, not a float.
  EXPECT_EQ(
      eval(vm, "n",
           "return {game.CHUNK_BLOCKS, game.UNITS_PER_BLOCK, game.OCCUPANCY_FULL, game.ITEMS_PER_STACK, game.AIR, "
           "math.type(game.OCCUPANCY_FULL), game.mod_id}"),
      "{1=16,2=27,3=134217727,4=90,5=0,6=\"integer\",7=\"n\"}");
  EXPECT_EQ(eval(vm, "m", "return game.AIR"), "\"changed\"");
}

}  // namespace
}  // namespace vossik_core::script::lua_vm
