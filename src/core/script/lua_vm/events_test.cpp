/*
 * Checks what the place, punch, use-entity and use-block handlers are handed and how their answers
 * end up in a HookOutcome. Most tests build a VM, load mods under ids, freeze it, run one event
 * and then read the outcome, the captured log lines and Lua globals through eval. UseFixture sets
 * up three mods whose on_use handlers append tags to a shared trail, so the order of the calls can
 * be read back afterwards. The four fillers are also called directly inside binding::protect,
 * against a proxy table that records the order of its assignments. The tables for stacks and cells
 * are checked through stack_table and cells_table.
 */
#include "core/script/lua_vm/events.hpp"

#include <gtest/gtest.h>
#include <lauxlib.h>

#include <functional>
#include <string>
#include <vector>

#include "core/log.hpp"
#include "core/script/lua_vm.hpp"
#include "core/script/lua_vm/stacks.hpp"
#include "core/script/lua_vm/test_support.hpp"
#include "core/test_support/log_capture.hpp"

// Each test file keeps its helpers in a namespace of its own: the files compile in batches,
// where two files' helpers of one name would collide.
namespace vossik_core::script::lua_vm::events_test {
namespace {

using testing::eval;
using testing::load;
using testing::make_vm;

using Captured = vossik_core::test_support::LogCapture;
using vossik_core::test_support::log_lines;

// Each byte is start + 7·i, cut to 8 bits, so it wraps: start 0xa0 gives 0xa0, 0xa7, 0xae and so
// on. PLAYER and OWNER therefore differ, and so do their to_hex texts in the expected strings.
identity::PlayerUuid uuid(std::uint8_t start) {
  identity::PlayerUuid p;
  for (std::size_t i = 0; i < p.bytes.size(); ++i) p.bytes[i] = static_cast<std::uint8_t>(start + i * 7);
  return p;
}

const identity::PlayerUuid PLAYER = uuid(0xa0);
const identity::PlayerUuid OWNER = uuid(0x01);

// Material 5, matching place_event's material. The expectations show 40 units as blocks=1,nodes=13
// and 3 or 10 units as blocks=0 with nodes equal to the units.
inventory::Stack stone_stack(std::uint32_t units) {
  inventory::Stack s;
  s.material = 5;
  s.units = units;
  return s;
}

// Every field gets a distinct value, with a negative x, so a misplaced or dropped field shows up
// in the expected text. An occupancy of 0x7 reads back as 7.
vm::PlaceEvent place_event() {
  vm::PlaceEvent e;
  e.player = PLAYER;
  e.domain = "overworld";
  e.x = -3;
  e.y = 7;
  e.z = 12;
  e.material = 5;
  e.occupancy = 0x7;
  e.units = 3;
  e.swept = true;
  return e;
}

// The cell is at (4,-5,6) and nothing is held. In event_kinds, material 1 does not name a
// registered block.
vm::UseEvent use_at(material::MaterialId material) {
  return vm::UseEvent{PLAYER, "overworld", vm::UsedCell{4, -5, 6, material}, std::nullopt};
}

// Keeps only the mod ids, in the order the outcome lists them, so tests can compare which mods
// failed and in what order.
std::vector<std::string> failed_mods(const HookOutcome& outcome) {
  std::vector<std::string> out;
  for (const auto& [mod, error] : outcome.failures) out.push_back(mod);
  return out;
}

// A Lua function that shows a table with its keys sorted, nested tables shown the same way.
constexpr const char* SHOW = R"(
local function show(t)
  local keys = {}
  for k in pairs(t) do keys[#keys + 1] = k end
  table.sort(keys, function(a, b) return tostring(a) < tostring(b) end)
  local out = {}
  for _, k in ipairs(keys) do
    local v = t[k]
    if type(v) == 'table' then v = show(v) end
    out[#out + 1] = tostring(k) .. '=' .. tostring(v)
  end
  return '{' .. table.concat(out, ',') .. '}'
end
)";

// The four events, each with a way to register its handler and to run it.
struct EventKind {
  const char* name;
  // Formatted both into `game.register_{}` and into the expected log line `disabling mod after a
  // {} failure`.
  const char* hook;  // the registration function's event
  std::function<HookOutcome(LuaVm&)> run;
};

// The punch and use_entity cases target entity 9 with no owner and nothing held.
std::vector<EventKind> event_kinds() {
  return {
      {"place", "on_place", [](LuaVm& vm) { return vm.place(place_event()); }},
      {"punch", "on_punch",
       [](LuaVm& vm) {
         return vm.punch({PLAYER, ent::EntityId{9}, std::nullopt});
       }},
      {"use_entity", "on_use_entity",
       [](LuaVm& vm) {
         return vm.use_entity({PLAYER, ent::EntityId{9}, std::nullopt, std::nullopt});
       }},
      {"use_block", "on_use", [](LuaVm& vm) { return vm.use_block(use_at(1)); }},
  };
}

// Only a block is registered, so no handler runs. Every event should then proceed with no reason,
// no failures and `taken` unset.
TEST(WorldEvents, WithoutHandlersTheActionGoesAhead) {
  for (const EventKind& kind : event_kinds()) {
    LuaVm vm = make_vm();
    load(vm, "m", "game.register_block{id = 'stone'}");
    ASSERT_TRUE(vm.freeze());
    const HookOutcome outcome = kind.run(vm);
    EXPECT_TRUE(outcome.proceed) << kind.name;
    EXPECT_FALSE(outcome.reason) << kind.name;
    EXPECT_TRUE(outcome.failures.empty()) << kind.name;
    EXPECT_FALSE(outcome.taken) << kind.name;
  }
}

// Mods a, b and c load in that order. a raises, b refuses with a string, and c would set `asked`.
// The expected result is that a alone fails, b's text becomes the reason, c is never asked, and
// exactly one line is logged.
TEST(WorldEvents, AFailureAndARefusalReachTheOutcome) {
  for (const EventKind& kind : event_kinds()) {
    LuaVm vm = make_vm();
    load(vm, "a", fmt::format("game.register_{}(function(e) error('boom') end)", kind.hook));
    load(vm, "b", fmt::format("game.register_{}(function(e) return 'not now' end)", kind.hook));
    load(vm, "c", fmt::format("asked = false game.register_{}(function(e) asked = true end)", kind.hook));
    ASSERT_TRUE(vm.freeze());
    // log_lines is read while `captured` lives, so the single expected line is this iteration's
    // own.
    Captured captured;
    const HookOutcome outcome = kind.run(vm);
    EXPECT_EQ(failed_mods(outcome), std::vector<std::string>{"a"}) << kind.name;
    EXPECT_FALSE(outcome.proceed) << kind.name;
    EXPECT_EQ(outcome.reason, "not now") << kind.name;
    EXPECT_EQ(eval(vm, "c", "return asked"), "false") << kind.name << ": a refusal ends the run";
    ASSERT_EQ(log_lines().size(), 1u) << kind.name;
    EXPECT_NE(log_lines()[0].find(fmt::format("disabling mod after a {} failure", kind.hook)), std::string::npos);
  }
}

// Mods A, B and C in load order: C lists the block, B has an unlisted handler, A both kinds
// with its list naming the block. Each handler adds its tag to the event's trail and keeps
// the trail so far.
struct UseFixture {
  LuaVm vm = make_vm();
  // The ids of blocks:here and blocks:there, filled in by the constructor after the blocks mod has
  // loaded.
  material::MaterialId here = 0;
  material::MaterialId there = 0;

  UseFixture() {
    load(vm, "blocks", "game.register_block{id = 'here'} game.register_block{id = 'there'}");
    // Each handler appends to e.trail and copies the result into its own mod's global `trail`.
    // Handlers share the event table, so later ones see the tags of earlier ones.
    const std::string tag = "local function tag(e, t) e.trail = (e.trail or '') .. t trail = e.trail end ";
    load(vm, "a",
         tag +
             "game.register_on_use(function(e) tag(e, 'A+') end, {materials = {'stone', 'blocks:here'}}) "
             "game.register_on_use(function(e) tag(e, 'A-') end)");
    // The handler is registered with anywhere = true, so it also runs for a use at no cell. It
    // saves the cell's fields and the domain into `nowhere` to show what such an event holds.
    load(vm, "b",
         tag +
             "game.register_on_use(function(e) tag(e, 'B-') nowhere = tostring(e.x) .. tostring(e.y) .. "
             "tostring(e.z) .. tostring(e.material) .. e.domain end, {anywhere = true})");
    load(vm, "c", tag + "game.register_on_use(function(e) tag(e, 'C+') end, {materials = {'blocks:here'}})");
    // eval returns the id as text, and std::stoi turns it back into a number.
    here = static_cast<material::MaterialId>(std::stoi(eval(vm, "blocks", "return game.get_block_id('blocks:here')")));
    there =
        static_cast<material::MaterialId>(std::stoi(eval(vm, "blocks", "return game.get_block_id('blocks:there')")));
  }

  // The trail of the last run: the longest any mod kept.
  std::string trail() {
    std::string longest;
    for (const char* mod : {"a", "b", "c"}) {
      // Reading a mod's trail also clears it, so every run starts from no trail. The last handler
      // called holds the longest trail.
      std::string t = eval(vm, mod, "local t = trail trail = nil return t or ''");
      if (t.size() > longest.size()) longest = t;
    }
    return longest;
  }
};

// The expectations: for a listed block, the listed handlers run first in load order (A+ then C+),
// then the unlisted ones, and A- is not called. For another block, or for material 4000 with no
// block id, only the unlisted handlers run. For a use at no cell, only B runs.
TEST(WorldEvents, UseHandlersAreOrderedByTheBlock) {
  for (const bool frozen : {false, true}) {
    UseFixture f;
    if (frozen) {
      ASSERT_TRUE(f.vm.freeze());
    }
    const std::string when = frozen ? " (frozen)" : "";
    // Twice each: after the freeze the second use reads the kept order.
    for (int run = 0; run < 2; ++run) {
      EXPECT_TRUE(f.vm.use_block(use_at(f.here)).proceed);
      EXPECT_EQ(f.trail(), "\"A+C+B-\"") << "the named block" << when;
      EXPECT_TRUE(f.vm.use_block(use_at(f.there)).proceed);
      EXPECT_EQ(f.trail(), "\"A-B-\"") << "another block" << when;
      EXPECT_TRUE(f.vm.use_block(use_at(4000)).proceed);
      EXPECT_EQ(f.trail(), "\"A-B-\"") << "a material without a block id" << when;
      vm::UseEvent nowhere{PLAYER, "sky/1", std::nullopt, std::nullopt};
      EXPECT_TRUE(f.vm.use_block(nowhere).proceed);
      EXPECT_EQ(f.trail(), "\"B-\"") << "a use at nothing" << when;
      // x, y, z and material are nil for a cell-less use, so tostring gives `nil` four times,
      // followed by the domain.
      EXPECT_EQ(eval(f.vm, "b", "return nowhere"), "\"nilnilnilnilsky/1\"") << when;
    }
  }
}

// Each row corrupts one registry list after the freeze. The use should then proceed with no
// failures and no handler called, and exactly one error line should be logged.
TEST(WorldEvents, AListThatCannotBeOrderedLeavesTheUseUnhandled) {
  struct Row {
    const char* why;
    const char* list;
    const char* poison;  // Lua statement run with `list` bound to the registry list
    const char* error;
  };
  // Each list already holds two mods before the poison is added (a and b unlisted, a and c
  // listed), so the appended value is entry 3. `ghost` is a listed mod with no entry in
  // vossik.use_materials.
  const Row rows[] = {
      {"a boolean among the unlisted", "vossik.users", "list[#list + 1] = true",
       "entry 3 of `vossik.users` is boolean, not a mod id"},
      {"a number among the listed", "vossik.users_scoped", "list[#list + 1] = 7",
       "entry 3 of `vossik.users_scoped` is integer, not a mod id"},
      {"a block list that is no table", "vossik.users_scoped", "list[#list + 1] = 'ghost'",
       "`vossik.use_materials.ghost` is nil, not a list"},
  };
  for (const Row& r : rows) {
    UseFixture f;
    ASSERT_TRUE(f.vm.freeze());
    // Runs inside binding::protect. The chunk receives the registry list as its single argument
    // `...`, pushed by push_named.
    ASSERT_TRUE(binding::protect(f.vm.lua(), [&](lua_State* L) {
      ASSERT_EQ(luaL_loadstring(L, (std::string("local list = ...; ") + r.poison).c_str()), LUA_OK);
      binding::push_named(L, r.list);
      lua_call(L, 1, 0);
    }));
    Captured captured;
    const HookOutcome outcome = f.vm.use_block(use_at(f.here));
    EXPECT_TRUE(outcome.proceed) << r.why;
    EXPECT_TRUE(outcome.failures.empty()) << r.why;
    // eval shows strings quoted, so an empty trail reads as "".
    EXPECT_EQ(f.trail(), "\"\"") << r.why << ": nobody is asked";
    EXPECT_EQ(
        log_lines(),
        (std::vector<std::string>{std::string("ERROR vossik_core::script::lua_vm: could not order the on_use handlers; "
                                              "the use is unhandled error=") +
                                  r.error}))
        << r.why;
  }
}

// h0 loops forever, h1 raises, and h2 returns a table whose __index loops. All three are listed
// for the block and load before g, which counts its calls.
TEST(WorldEvents, HostileListedUseHandlersAreEachDisabledAndTheNextModAsked) {
  auto created = LuaVm::create(8ull * 1024 * 1024, 2'000'000);
  ASSERT_TRUE(created);
  LuaVm vm = std::move(*created);
  load(vm, "blocks", "game.register_block{id = 'here'}");
  const char* bodies[] = {
      "while true do end",
      "error('no')",
      "return setmetatable({}, {__index = function() while true do end end})",
  };
  for (int i = 0; i < 3; ++i) {
    // The doubled braces are fmt escapes and come out as the Lua braces of the options table.
    load(vm, fmt::format("h{}", i),
         fmt::format("game.register_on_use(function(e) {} end, {{materials = {{'blocks:here'}}}})", bodies[i]));
  }
  load(vm, "g", "calls = 0 game.register_on_use(function(e) calls = calls + 1 end, {materials = {'blocks:here'}})");
  ASSERT_TRUE(vm.freeze());
  const auto here =
      static_cast<material::MaterialId>(std::stoi(eval(vm, "blocks", "return game.get_block_id('blocks:here')")));
  const HookOutcome outcome = vm.use_block(use_at(here));
  // Each failing mod is disabled in turn and the next one is asked. g still runs and the use
  // proceeds.
  ASSERT_EQ(failed_mods(outcome), (std::vector<std::string>{"h0", "h1", "h2"}));
  EXPECT_EQ(outcome.failures[0].second.kind(), ScriptError::Kind::BudgetExceeded);
  EXPECT_EQ(outcome.failures[1].second.kind(), ScriptError::Kind::Runtime);
  EXPECT_EQ(outcome.failures[2].second.kind(), ScriptError::Kind::BudgetExceeded);
  EXPECT_TRUE(outcome.proceed);
  EXPECT_EQ(eval(vm, "g", "return calls"), "1");
  // The disabled mods are skipped, so the second use records no failures and g is called a second
  // time.
  const HookOutcome again = vm.use_block(use_at(here));
  EXPECT_TRUE(again.failures.empty()) << "disabled mods are skipped";
  EXPECT_EQ(eval(vm, "g", "return calls"), "2");
}

// a returns false: the punch is refused with no reason, b's later punch handler is not asked, and
// c's place handler still runs.
TEST(WorldEvents, APunchRefusalStopsOnlyTheLaterPunchHandlers) {
  LuaVm vm = make_vm();
  load(vm, "a", std::string(SHOW) + "game.register_on_punch(function(e) seen = show(e) return false end)");
  load(vm, "b", "asked = false game.register_on_punch(function(e) asked = true end)");
  load(vm, "c", "placed = false game.register_on_place(function(e) placed = true end)");
  ASSERT_TRUE(vm.freeze());
  // 0x100000002 is 2^32 + 2 = 4294967298, an id above 32 bits that must reach Lua whole.
  const HookOutcome outcome = vm.punch({PLAYER, ent::EntityId{0x100000002}, std::nullopt});
  EXPECT_FALSE(outcome.proceed);
  EXPECT_FALSE(outcome.reason);
  EXPECT_EQ(eval(vm, "b", "return asked"), "false");
  EXPECT_TRUE(vm.place(place_event()).proceed);
  EXPECT_EQ(eval(vm, "c", "return placed"), "true");
  const std::string hex = PLAYER.to_hex();
  EXPECT_EQ(eval(vm, "a", "return seen"), "\"{attacker=" + hex + ",player=" + hex + ",target=4294967298}\"")
      << "attacker equals player, and there is no owner";
}

// Every field of each event table, as a handler sees it.
TEST(WorldEvents, TheTablesHandlersSee) {
  LuaVm vm = make_vm();
  // One mod per hook. on_use is registered with anywhere = true so it also sees the cell-less use,
  // and the other hooks get nil options.
  for (const char* hook : {"on_place", "on_punch", "on_use_entity", "on_use"}) {
    load(vm, std::string("m_") + hook,
         std::string(SHOW) + fmt::format("game.register_{}(function(e) seen = show(e) end, {})", hook,
                                         std::string(hook) == "on_use" ? "{anywhere = true}" : "nil"));
  }
  ASSERT_TRUE(vm.freeze());
  // Reads and clears the mod's `seen`, so a handler that did not run gives nil instead of an old
  // table.
  const auto seen = [&](const char* hook) {
    return eval(vm, std::string("m_") + hook, "local s = seen seen = nil return s");
  };
  const std::string p = PLAYER.to_hex();
  const std::string o = OWNER.to_hex();
  // A cells table shows its keys in text order: 1, 10, 11, ...
  std::string sorted_cells =
      "{1=0,10=0,11=0,12=0,13=0,14=0,15=0,16=0,17=0,18=0,19=0,2=9,20=0,21=0,22=0,23=0,24=0,25=0,26=0,"
      "27=0,3=0,4=0,5=0,6=0,7=0,8=0,9=0}";

  vm::PlaceEvent place = place_event();
  place.cells = inventory::Cells{};
  (*place.cells)[1] = 9;
  vm.place(place);
  EXPECT_EQ(seen("on_place"), "\"{cells=" + sorted_cells + ",domain=overworld,material=5,occupancy=7,player=" + p +
                                  ",swept=true,units=3,x=-3,y=7,z=12}\"");
  place.cells.reset();
  place.swept = false;
  vm.place(place);
  EXPECT_EQ(seen("on_place"),
            "\"{domain=overworld,material=5,occupancy=7,player=" + p + ",swept=false,units=3,x=-3,y=7,z=12}\"");

  // An id with all 64 bits set arrives as the Lua integer -1.
  vm.punch({PLAYER, ent::EntityId{~std::uint64_t{0}}, OWNER});
  EXPECT_EQ(seen("on_punch"), "\"{attacker=" + p + ",owner=" + o + ",player=" + p + ",target=-1}\"")
      << "all 64 bits of the id";

  vm.use_entity({PLAYER, ent::EntityId{7}, OWNER, stone_stack(40)});
  EXPECT_EQ(seen("on_use_entity"),
            "\"{held={blocks=1,count=1,material=5,nodes=13,units=40},owner=" + o + ",player=" + p + ",target=7}\"");
  vm.use_entity({PLAYER, ent::EntityId{7}, std::nullopt, std::nullopt});
  EXPECT_EQ(seen("on_use_entity"), "\"{player=" + p + ",target=7}\"");

  // Material 77 is no registered block. The held stack's detail shows up inside `held`.
  vm::UseEvent use = use_at(77);
  use.held = stone_stack(3);
  use.held->detail = "blue";
  vm.use_block(use);
  EXPECT_EQ(seen("on_use"),
            "\"{domain=overworld,held={blocks=0,count=0,detail=blue,material=5,nodes=3,units=3},"
            "material=77,player=" +
                p + ",x=4,y=-5,z=6}\"");
  vm.use_block({PLAYER, "overworld", std::nullopt, std::nullopt});
  EXPECT_EQ(seen("on_use"), "\"{domain=overworld,player=" + p + "}\"");
}

// The order in which each filler sets its fields, seen through a table whose assignments
// are recorded.
TEST(WorldEvents, FieldsAreSetInOrder) {
  LuaVm vm = make_vm();
  // The proxy chunk returns an empty table whose __newindex records each key and stores the value
  // in `backing`. Because the table stays empty, every assignment is recorded. `backing` already
  // holds player = 'p', so a filler that reads `player` back finds it.
  const auto order = [&](const std::function<void(lua_State*, int)>& fill) {
    std::string out;
    EXPECT_TRUE(binding::protect(vm.lua(), [&](lua_State* L) {
      const char* proxy = R"(
        local order, backing = {}, {player = 'p'}
        local t = setmetatable({}, {
          __newindex = function(_, k, v) order[#order + 1] = k rawset(backing, k, v) end,
          __index = backing})
        return t, order)";
      ASSERT_EQ(luaL_loadstring(L, proxy), LUA_OK);
      lua_call(L, 0, 2);
      fill(L, -2);
      lua_getglobal(L, "table");
      lua_getfield(L, -1, "concat");
      // With the table, the order list, `table` and `concat` on the stack, -3 is the order list,
      // which is then joined with spaces.
      lua_pushvalue(L, -3);
      binding::push(L, " ");
      lua_call(L, 2, 1);
      out = lua_tostring(L, -1);
      // Clears the proxy and the result so each call starts from an empty stack.
      lua_settop(L, 0);
    }));
    return out;
  };
  vm::PlaceEvent place = place_event();
  place.cells = inventory::Cells{};
  EXPECT_EQ(order([&](lua_State* L, int t) { fill_place_event(L, t, place); }),
            "domain x y z material occupancy units swept cells");
  EXPECT_EQ(order([&](lua_State* L, int t) {
              fill_punch_event(L, t, {PLAYER, ent::EntityId{1}, OWNER});
            }),
            "attacker target owner");
  EXPECT_EQ(order([&](lua_State* L, int t) {
              fill_use_entity_event(L, t, {PLAYER, ent::EntityId{1}, OWNER, stone_stack(1)});
            }),
            "target owner held");
  vm::UseEvent use = use_at(3);
  use.held = stone_stack(1);
  EXPECT_EQ(order([&](lua_State* L, int t) { fill_use_event(L, t, use); }), "x y z material domain held");
  // With no cell, the x, y, z and material fields are not set at all.
  use.cell.reset();
  EXPECT_EQ(order([&](lua_State* L, int t) { fill_use_event(L, t, use); }), "domain held");
}

TEST(StackTables, FieldsOfAStackAndOfItsCells) {
  LuaVm vm = make_vm();
  const auto shown = [&](const inventory::Stack& s) {
    std::string out;
    EXPECT_TRUE(binding::protect(vm.lua(), [&](lua_State* L) {
      stack_table(L, s);
      out = testing::show(L, -1);
      lua_pop(L, 1);
    }));
    return out;
  };
  EXPECT_EQ(shown(stone_stack(40)), "{blocks=1,count=1,material=5,nodes=13,units=40}");

  inventory::Stack shaped = stone_stack(10);
  // Three set bits give count=3. A zero shape still shows shape=0, with count=0.
  shaped.shape = 0b111;
  EXPECT_EQ(shown(shaped), "{blocks=0,count=3,material=5,nodes=10,shape=7,units=10}");
  shaped.shape = 0;
  EXPECT_EQ(shown(shaped), "{blocks=0,count=0,material=5,nodes=10,shape=0,units=10}") << "a shape of no cells";

  inventory::Cells cells{};
  cells.fill(7);
  cells[0] = 3;
  // All cells hold 7 except cell 0, which holds 3. The resulting stack has no shape but does have
  // cells, and its table shows shape=134217727, which is 2^27 − 1, one bit per cell.
  const auto cut = inventory::Stack::of_cells(cells, 54);
  ASSERT_TRUE(cut && !cut->shape && cut->cells);
  const std::string all = shown(*cut);
  EXPECT_NE(all.find("shape=134217727"), std::string::npos) << all;
  EXPECT_NE(all.find("count=2,"), std::string::npos) << all;
  EXPECT_NE(all.find("material=3,"), std::string::npos) << all;

  EXPECT_TRUE(binding::protect(vm.lua(), [&](lua_State* L) {
    cells_table(L, cells);
    // Index 1 holds cell 0, index 27 holds the last cell, and index 28 is nil.
    EXPECT_EQ(lua_rawlen(L, -1), 27u);
    lua_rawgeti(L, -1, 1);
    EXPECT_EQ(lua_tointeger(L, -1), 3) << "entry 1 is cell 0";
    lua_rawgeti(L, -2, 27);
    EXPECT_EQ(lua_tointeger(L, -1), 7);
    lua_rawgeti(L, -3, 28);
    EXPECT_TRUE(lua_isnil(L, -1));
    lua_settop(L, 0);
  }));
}

}  // namespace
}  // namespace vossik_core::script::lua_vm::events_test
