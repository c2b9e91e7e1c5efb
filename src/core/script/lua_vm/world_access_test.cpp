// The game functions that reach the running world: their empty-slot answers where no world
// exists, the tables they build from the server objects' answers, the argument conventions
// and messages, and the limits a hostile mod meets.
#include <gtest/gtest.h>

#include <bit>
#include <cstring>
#include <limits>
#include <memory>
#include <string>

#include "core/script/lua_vm.hpp"
#include "core/script/lua_vm/charges.hpp"
#include "core/script/lua_vm/test_support.hpp"
#include "core/script/lua_vm/world_access_fakes.hpp"

// Each test file keeps its helpers in a namespace of its own: the files compile in batches,
// where two files' helpers of one name would collide.
namespace vossik_core::script::lua_vm::world_access_test {
namespace {

using testing::error_of;
using testing::eval;
using testing::load;

// The same UUID as a macro and as a constant. The macro splices into Lua source literals where
// they are written; the constant serves concatenation at run time. The macro is undefined after
// the namespaces close.
#define PLAYER_HEX "00000000000000000000000000000000000000000000000000000000000000ab"
constexpr const char* PLAYER = PLAYER_HEX;

// A host with two mods and every world slot filled with a fake.
struct World {
  // Built before the fakes. The constructor loads mods "a" and "b" before it installs any slot.
  LuaVm vm = testing::make_vm();
  std::shared_ptr<fakes::Sight> sight = std::make_shared<fakes::Sight>();
  std::shared_ptr<fakes::Light> light = std::make_shared<fakes::Light>();
  std::shared_ptr<fakes::Fluids> fluids = std::make_shared<fakes::Fluids>();
  std::shared_ptr<fakes::Edits> edits = std::make_shared<fakes::Edits>();
  std::shared_ptr<fakes::Paths> paths = std::make_shared<fakes::Paths>();
  std::shared_ptr<fakes::Population> entities = std::make_shared<fakes::Population>();
  std::shared_ptr<fakes::Storage> storage = std::make_shared<fakes::Storage>();
  std::shared_ptr<fakes::Plans> plans = std::make_shared<fakes::Plans>();

  // With filled false the mods load against a host with no world objects. Slots are installed only
  // after both mods have loaded, which is the order the Slots tests rely on.
  explicit World(bool filled = true) {
    load(vm, "a", "");
    load(vm, "b", "");
    if (!filled) return;
    vm.set_light_source(light);
    vm.set_fluid_access(fluids);
    vm.set_entity_access(entities);
    vm.set_storage_access(storage);
    vm.set_plan_access(plans);
    vm.set_world_edit(edits);
    vm.set_sight_access(sight);
    vm.set_path_access(paths);
  }
  // run evaluates source in mod "a" unless told otherwise and returns the printed answer. error
  // returns the message a failing call raises.
  std::string run(const std::string& source, const std::string& mod = "a") { return eval(vm, mod, source); }
  std::string error(const std::string& call, const std::string& mod = "a") { return error_of(vm, mod, call); }
};

// ---- Slots ----

struct EmptyAnswer {
  // Becomes the instantiated test's name through the generator at the end of the suite, so it must
  // be a valid test name.
  const char* name;
  const char* call;
  const char* answer;
};

class EmptySlots : public ::testing::TestWithParam<EmptyAnswer> {};

// Every case runs on a host whose slots were never set. Readers answer nil or a zeroed table,
// writers answer false, lists come back empty, and find_path and capture add "no world" as a
// second value.
TEST_P(EmptySlots, AnswerAsIfNoWorldExisted) {
  World w(false);
  EXPECT_EQ(w.run(GetParam().call), GetParam().answer);
}

// Some malformed calls answer here instead of raising. A text volume, a text merge flag and a
// table or 70000-byte storage value raise in a filled world, but with no world they answer false
// or store nothing.
INSTANTIATE_TEST_SUITE_P(
    WorkerHost, EmptySlots,
    ::testing::Values(
        EmptyAnswer{"get_block", "return game.get_block{x = 0, y = 0, z = 0}", "nil"},
        EmptyAnswer{"get_light", "return game.get_light{x = 0, y = 0, z = 0}", "{b=0,g=0,r=0,sun=0}"},
        EmptyAnswer{"surface_at", "return game.surface_at{x = 0, z = 0, from = 100}", "nil"},
        EmptyAnswer{"looking_at", "return game.looking_at('" PLAYER_HEX "')", "nil"},
        EmptyAnswer{"get_fluid", "return game.get_fluid{x = 0, y = 0, z = 0}", "{empty=true,volume=0}"},
        EmptyAnswer{"set_fluid_malformed", "return game.set_fluid({x = 0, y = 0, z = 0}, {volume = 'x'})", "false"},
        EmptyAnswer{"set_block_malformed_merge",
                    "return game.set_block({x = 0, y = 0, z = 0}, 'a:x', 7, {merge = 's'})", "false"},
        EmptyAnswer{"line_of_sight", "return game.line_of_sight({x = 0, y = 0, z = 0}, {x = 1, y = 0, z = 0})", "nil"},
        EmptyAnswer{"find_path",
                    "local r, why = game.find_path({x = 0, y = 0, z = 0}, {x = 1, y = 0, z = 0}) "
                    "return tostring(r) .. ' ' .. why",
                    "\"nil no world\""},
        EmptyAnswer{"steer_entity", "return game.steer_entity(1, {x = 0, y = 0, z = 0})", "nil"},
        EmptyAnswer{"spawn_entity", "return game.spawn_entity{}", "nil"},
        EmptyAnswer{"entity_not_a_number", "return game.entity('x')", "nil"},
        EmptyAnswer{"set_entity", "return game.set_entity(1, {speed = 99})", "false"},
        EmptyAnswer{"entities_in_radius", "return game.entities_in_radius({}, 5)", "{}"},
        EmptyAnswer{"despawn_entity", "return game.despawn_entity(1)", "false"},
        EmptyAnswer{"storage_get", "return game.storage.get('k')", "nil"},
        EmptyAnswer{"storage_set_table", "game.storage.set('k', {}) return game.storage.get('k')", "nil"},
        EmptyAnswer{"storage_set_long_text", "game.storage.set('k', ('x'):rep(70000)) return game.storage.get('k')",
                    "nil"},
        EmptyAnswer{"storage_keys", "return game.storage.keys()", "{}"},
        EmptyAnswer{"capture",
                    "local r, why = game.plans.capture('p', {x = 0, y = 0, z = 0}, {x = 1, y = 1, z = 1}) "
                    "return tostring(r) .. ' ' .. why",
                    "\"nil no world\""},
        EmptyAnswer{"stamp", "return game.plans.stamp('p', {x = 0, y = 0, z = 0})", "false"},
        EmptyAnswer{"info", "return game.plans.info('p')", "nil"},
        EmptyAnswer{"list", "return game.plans.list()", "{}"},
        EmptyAnswer{"forget", "return game.plans.forget('p')", "false"}),
    [](const auto& p) { return std::string(p.param.name); });

// get_block was made while the mods loaded, before any slot existed. Setting the slot afterwards
// changes its answer, so the function looks up the slot when called.
TEST(Slots, AFunctionMadeWhileModsLoadSeesTheObjectOnceSet) {
  World w(false);
  EXPECT_EQ(w.run("return game.get_block{x = 0, y = 0, z = 0}"), "nil");
  // Single{4, FULL} reads back with occupancy 134217727, the full 27-bit mask 0x7FFFFFF.
  w.sight->reading = sight::Single{4, sight::FULL};
  w.vm.set_sight_access(w.sight);
  EXPECT_EQ(w.run("return game.get_block{x = 0, y = 0, z = 0}"), "{material=4,occupancy=134217727}");
  // Every mod's copy reads the one slot.
  EXPECT_EQ(w.run("return game.get_block{x = 0, y = 0, z = 0}", "b"), "{material=4,occupancy=134217727}");
}

TEST(Slots, ASecondSetterCallReplacesAndReleasesTheFirst) {
  World w(false);
  auto first = std::make_shared<fakes::Light>();
  first->value = 0x1000;
  // The weak pointer observes without owning. Since first was moved in, the host held its only
  // strong reference, so expiry after the second setter shows that reference was released.
  std::weak_ptr<fakes::Light> seen = first;
  w.vm.set_light_source(std::move(first));
  EXPECT_EQ(w.run("return game.get_light{x = 0, y = 0, z = 0}.sun"), "1");
  auto second = std::make_shared<fakes::Light>();
  second->value = 0x2000;
  w.vm.set_light_source(second);
  EXPECT_TRUE(seen.expired());
  EXPECT_EQ(w.run("return game.get_light{x = 0, y = 0, z = 0}.sun"), "2");
}

// ---- Readers ----

TEST(Readers, GetBlockAnswersEachReading) {
  World w;
  struct Case {
    const char* name;
    sight::Reading reading;
    const char* answer;
  };
  // A mixed reading with only cell 0 set, to material 7.
  sight::Mixed cell_zero;
  cell_zero.cells[0] = 7;
  // Printed tables list keys as text, so "10" comes before "2". Cells are numbered from 1 in Lua,
  // so cell 0 appears as key 1, and occupancy 1 is that cell's bit alone.
  const Case cases[] = {
      {"air in a loaded chunk", sight::Single{0, 0}, "{material=0,occupancy=0}"},
      {"partial", sight::Single{3, 7}, "{material=3,occupancy=7}"},
      {"mixed with only cell 0", cell_zero,
       "{cells={1=7,10=0,11=0,12=0,13=0,14=0,15=0,16=0,17=0,18=0,19=0,2=0,20=0,21=0,22=0,23=0,24=0,25=0,26=0,27=0,3="
       "0,4=0,5=0,6=0,7=0,8=0,9=0},occupancy=1}"},
      {"not loaded", sight::NotLoaded{}, "nil"},
      {"no world", sight::NoWorld{}, "nil"},
  };
  for (const Case& c : cases) {
    w.sight->reading = c.reading;
    EXPECT_EQ(w.run("return game.get_block{x = 0, y = 0, z = 0}"), c.answer) << c.name;
  }
}

TEST(Readers, PositionsCutTowardZeroAndNameTheirDomain) {
  World w;
  w.sight->reading = sight::Single{1, sight::FULL};
  struct Case {
    const char* position;
    coords::BlockPos block;
    const char* domain;
  };
  // Coordinates are cut toward zero: 2.7 gives 2 and -2.7 gives -2, where flooring would give -3.
  // Numeric text converts ('5' gives 5). An empty domain falls back to overworld, and a numeric
  // domain is taken as its text.
  const Case cases[] = {
      {"{x = 2.7, y = 0, z = 0}", {2, 0, 0}, "overworld"},
      {"{x = -2.7, y = '5', z = 1}", {-2, 5, 1}, "overworld"},
      {"{x = 0, y = 0, z = 0, domain = ''}", {0, 0, 0}, "overworld"},
      {"{x = 0, y = 0, z = 0, domain = 'mine'}", {0, 0, 0}, "mine"},
      {"{x = 0, y = 0, z = 0, domain = 12}", {0, 0, 0}, "12"},
  };
  for (const Case& c : cases) {
    ASSERT_EQ(w.run(std::string("return game.get_block") + c.position + ".material"), "1") << c.position;
    EXPECT_EQ(w.sight->block, c.block) << c.position;
    EXPECT_EQ(w.sight->domain, c.domain) << c.position;
  }
  // Each of these raises a conversion error: a missing x, a non-numeric text, 2^40 as a coordinate
  // and a table as domain.
  for (const char* bad : {"{y = 0, z = 0}", "{x = 'a', y = 0, z = 0}", "{x = 2^40, y = 0, z = 0}",
                          "{x = 0, y = 0, z = 0, domain = {}}"}) {
    EXPECT_NE(w.error(std::string("game.get_block") + bad).find("error converting"), std::string::npos) << bad;
  }
}

TEST(Readers, SurfaceAtReadsItsSpec) {
  World w;
  // The last field 0x45 is (2 << 5) | 5, read back as fluid 2 with volume 5, beside y 70.
  w.sight->surface = sight::Surface{70, 0, 0, std::uint16_t{0x45}};
  EXPECT_EQ(w.run("return game.surface_at{x = 0, z = 0, from = 100}"),
            "{fluid=2,material=0,occupancy=0,volume=5,y=70}");
  // With no depth given the fake is handed 64.
  EXPECT_EQ(w.sight->depth, 64u);
  EXPECT_FALSE(w.sight->skip_passable);
  // Depth 1000 reaches the fake as 256. skip_passable = 0 counts as true, because Lua treats only
  // nil and false as false.
  w.run("return game.surface_at{x = 0, z = 0, from = 100, depth = 1000, skip_passable = 0}");
  EXPECT_EQ(w.sight->depth, 256u);
  EXPECT_TRUE(w.sight->skip_passable);
  EXPECT_FALSE(w.sight->skip_fluid);
  // A negative depth raises instead of being limited.
  EXPECT_NE(w.error("game.surface_at{x = 0, z = 0, from = 100, depth = -1}").find("error converting"),
            std::string::npos);
  // A surface of nullopt answers nil.
  w.sight->surface.reset();
  EXPECT_EQ(w.run("return game.surface_at{x = 0, z = 0, from = 100}"), "nil");
}

TEST(Readers, LookingAtTellsBlocksFromEntities) {
  World w;
  // Parsed so the entity sighting can name an owner, which comes back as the same hex text.
  auto owner = identity::PlayerUuid::from_hex(PLAYER);
  ASSERT_TRUE(owner);
  w.sight->sighting.looked = sight::Looked{sight::Looked::Block{"overworld", {3, -4, 5}, {0, 1, 0}, 9}};
  const std::string call = std::string("return game.looking_at('") + PLAYER + "')";
  EXPECT_EQ(w.run(call), "{domain=\"overworld\",face={x=0,y=1,z=0},material=9,x=3,y=-4,z=5}");
  w.sight->sighting.looked = sight::Looked{sight::Looked::Entity{"mine", ent::EntityId{42}, *owner}};
  EXPECT_EQ(w.run(call), std::string("{domain=\"mine\",entity=42,owner=\"") + PLAYER + "\"}");
  // A text that is not a hex UUID raises with this message.
  EXPECT_EQ(w.error("game.looking_at('abc')"), "looking_at takes a player UUID in hex, as a hook event reports one");
}

TEST(Readers, HeadingIsTheSameBitsEverywhere) {
  World w;
  struct Case {
    const char* args;
    float answer;
  };
  const Case cases[] = {
      {"0, 1", 0.0f}, {"1, 0", 1.5707964f}, {"-1, 0", -1.5707964f}, {"0, -1", 3.1415927f},
      {"0, 0", 0.0f}, {"1, 1", 0.7853982f}, {"1/0, 1", 0.0f},       {"0/0, 1", 0.0f},
  };
  // Compares bits, not values. string.pack with '<f' gives the float's four little-endian bytes,
  // and want is built from the expected float the same way, lowest byte first. The answers match
  // atan2 of the first argument over the second: (1, 1) gives π/4 ≈ 0.7853982, and an infinite or
  // NaN argument answers 0.
  for (const Case& c : cases) {
    const std::string bits = w.run(std::string("return string.pack('<f', game.heading(") + c.args + "))");
    std::uint32_t expected = std::bit_cast<std::uint32_t>(c.answer);
    std::string want = "\"";
    for (int i = 0; i < 4; ++i) want.push_back(static_cast<char>((expected >> (8 * i)) & 0xFF));
    EXPECT_EQ(bits, want + "\"") << c.args;
  }
  // A call with one argument raises on the missing second.
  EXPECT_NE(w.error("game.heading(1)").find("bad argument #2"), std::string::npos);
}

// ---- Perception ----

TEST(Perception, FindPathFillsItsOptions) {
  World w;
  struct Case {
    const char* options;
    path::PathOptions handed;
  };
  // Defaults are budget 2000, height 2, step_up 1 and max_drop 3. nil, an empty table and invalid
  // fields (a negative budget, a text height) all fall back to them field by field, while budget 0
  // is kept as given.
  const Case cases[] = {
      {"nil", {2000, 2, 1, 3}},
      {"{}", {2000, 2, 1, 3}},
      {"{budget = -1, height = 'tall'}", {2000, 2, 1, 3}},
      {"{budget = 0, height = 4, step_up = 2, max_drop = 9}", {0, 4, 2, 9}},
  };
  for (const Case& c : cases) {
    w.run(std::string("return game.find_path({x = 0, y = 0, z = 0}, {x = 1, y = 0, z = 0}, ") + c.options + ")");
    EXPECT_EQ(w.paths->options.budget, c.handed.budget) << c.options;
    EXPECT_EQ(w.paths->options.height, c.handed.height) << c.options;
    EXPECT_EQ(w.paths->options.step_up, c.handed.step_up) << c.options;
    EXPECT_EQ(w.paths->options.max_drop, c.handed.max_drop) << c.options;
  }
  // A number as the third argument raises instead of being ignored.
  EXPECT_NE(w.error("game.find_path({x = 0, y = 0, z = 0}, {x = 1, y = 0, z = 0}, 5)").find("bad argument #3"),
            std::string::npos);
}

TEST(Perception, ARouteIsFloatsAtTheBlocksCentres) {
  World w;
  // Blocks (0,64,0) and (1,64,0) read back as x 0.5, y 64.0, z 0.5 and x 1.5. x and z move to the
  // block's centre; y stays at the block's base but as a float.
  w.paths->answer.route = path::Route{{0, 64, 0}, {1, 64, 0}};
  EXPECT_EQ(w.run("local r = game.find_path({x = 0, y = 64, z = 0}, {x = 1, y = 64, z = 0}) "
                  "return { r[1].x, r[1].y, r[1].z, r[2].x, math.type(r[1].y) }"),
            "{1=0.5,2=64.0,3=0.5,4=1.5,5=\"float\"}");
  // Each path error becomes the reason returned second, beside nil.
  for (const auto& [error, reason] :
       {std::pair{path::PathError::Unreachable, "unreachable"}, std::pair{path::PathError::Budget, "budget"},
        std::pair{path::PathError::NoWorld, "no world"}}) {
    w.paths->answer.route = std::unexpected(error);
    EXPECT_EQ(w.run("local r, why = game.find_path({x = 0, y = 0, z = 0}, {x = 1, y = 0, z = 0}) "
                    "return tostring(r) .. ' ' .. why"),
              std::string("\"nil ") + reason + "\"");
  }
}

TEST(Perception, SteeringHandsTheBodysHeightAndWritesTheDrive) {
  World w;
  struct Case {
    std::optional<phys::Shape> collider;
    std::int32_t height;
  };
  // Each collider beside the height steer is handed for it; with no collider the height is 1.
  const Case cases[] = {
      {std::nullopt, 1}, {phys::Shape{1, 5.4f}, 6}, {phys::Shape{1, 0.6f}, 2}, {phys::Shape{1, 2}, 3}};
  for (const Case& c : cases) {
    ent::Entity e;
    e.collider = c.collider;
    // Spawned straight into the store, bypassing Lua, then steered by its numeric id.
    const ent::EntityId id = w.entities->store.spawn(e);
    EXPECT_EQ(w.run("return game.steer_entity(" + std::to_string(id.value) + ", {x = 5, y = 0, z = 0}, 'Sprint')"),
              "true");
    EXPECT_EQ(w.paths->height, c.height);
    ASSERT_TRUE(w.entities->patches.back().drive);
    // The drive is written with gait walk even though 'Sprint' was asked.
    EXPECT_EQ(w.entities->patches.back().drive->gait, phys::Gait::Walk);
  }
  // With this steer answer steer_entity returns false, yet it still writes a drive, here with gait
  // sneak.
  w.paths->steered = path::SteerAnswer{{0, 0}, false, true};
  EXPECT_EQ(w.run("return game.steer_entity(1, {x = 0, y = 0, z = 0}, 'sneak')"), "false");
  EXPECT_EQ(w.entities->patches.back().drive->gait, phys::Gait::Sneak);
  // An id with no entity in the store answers nil.
  EXPECT_EQ(w.run("return game.steer_entity(99, {x = 0, y = 0, z = 0})"), "nil");
}

// ---- Light, fluid and block edits ----

TEST(Edits, LightAndFluidReadAsTheirBits) {
  World w;
  w.light->value = 0xFE00;  // a red-15 lamp one step away under open sky
  EXPECT_EQ(w.run("return game.get_light{x = 0, y = 0, z = 0}"), "{b=0,g=0,r=14,sun=15}");
  // Packs fluid 2 with volume 27, read back split into those two fields.
  w.fluids->state = (2 << 5) | 27;
  EXPECT_EQ(w.run("return game.get_fluid{x = 0, y = 0, z = 0}"), "{empty=false,fluid=2,volume=27}");
}

TEST(Edits, SetFluidDefaultsAndRefusals) {
  World w;
  w.fluids->ids = {{"a:water", 2}};
  struct Case {
    const char* spec;
    fluid::Fluid written;
  };
  // Volume 40 and -1 are written as 27, the same as a missing volume. Volume 0 with no fluid
  // writes state 0.
  const Case cases[] = {
      {"{fluid = 'a:water'}", (2 << 5) | 27},
      {"{fluid = 'a:water', volume = 40}", (2 << 5) | 27},
      {"{fluid = 'a:water', volume = -1}", (2 << 5) | 27},
      {"{fluid = 'a:water', volume = 5}", (2 << 5) | 5},
      {"{volume = 0}", 0},
  };
  for (const Case& c : cases) {
    // Reset so that a case which wrote nothing cannot pass on an earlier case's value.
    w.fluids->written.reset();
    EXPECT_EQ(w.run(std::string("return game.set_fluid({x = 0, y = 0, z = 0}, ") + c.spec + ")"), "true") << c.spec;
    EXPECT_EQ(w.fluids->written, c.written) << c.spec;
  }
  w.fluids->written.reset();
  // A spec with neither a fluid nor volume 0 raises, and so does an unregistered name; neither
  // writes anything.
  EXPECT_EQ(w.error("game.set_fluid({x = 0, y = 0, z = 0}, {})"),
            "set_fluid: missing required field `fluid`. Name the registered fluid to place, or pass `volume = 0` to "
            "clear.");
  EXPECT_EQ(w.error("game.set_fluid({x = 0, y = 0, z = 0}, {volume = 3, fluid = 'a:lava'})"),
            "set_fluid: no fluid registered as `a:lava`");
  EXPECT_FALSE(w.fluids->written);
}

TEST(Edits, SetBlockQueuesWholePartialAndMergedWrites) {
  World w;
  struct Case {
    const char* args;
    const char* kind;
    std::uint32_t mask;
  };
  // Mask 0x7FFFFFF, all 27 cells, records a whole set even when merge is asked. Any other mask
  // becomes a merge when merge is true and a partial write otherwise. With no mask the call is a
  // set.
  const Case cases[] = {
      {"'a:stone'", "set", 0x7FFFFFF},
      {"'a:stone', 0x7FFFFFF, {merge = true}", "set", 0x7FFFFFF},
      {"'a:stone', 1", "partial", 1},
      {"'a:stone', 7, {merge = true}", "merge", 7},
      {"'a:stone', 7, {merge = false}", "partial", 7},
      {"'a:stone', 7", "partial", 7},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(w.run(std::string("return game.set_block({x = 0, y = 0, z = 0}, ") + c.args + ")"), "true") << c.args;
    ASSERT_FALSE(w.edits->queued.empty());
    EXPECT_EQ(std::get<0>(w.edits->queued.back()), c.kind) << c.args;
    EXPECT_EQ(std::get<2>(w.edits->queued.back()), c.mask) << c.args;
  }
  // The refused calls below must queue nothing: a zero mask, a bit past the 27th, and a merge flag
  // that is not a boolean.
  const auto before = w.edits->queued.size();
  EXPECT_EQ(w.error("game.set_block({x = 0, y = 0, z = 0}, 'a:stone', 0)"),
            "set_block: occupancy 0x0 is not a 27-bit mask with a cell in it");
  EXPECT_EQ(w.error("game.set_block({x = 0, y = 0, z = 0}, 'a:stone', 0x8000000)"),
            "set_block: occupancy 0x8000000 is not a 27-bit mask with a cell in it");
  EXPECT_NE(w.error("game.set_block({x = 0, y = 0, z = 0}, 'a:stone', 7, {merge = 'yes'})").find("error converting"),
            std::string::npos);
  EXPECT_EQ(w.edits->queued.size(), before);
}

// A write pays what the server asks for the chunk it reaches, before it is queued: a loop of
// writes into chunks the tick would have to produce runs out of its budget after a handful,
// one that stays in chunks in memory does not.
TEST(Edits, AFarWritePaysForTheChunkItsTickProduces) {
  World w;
  // Prices chunks x 1000 to 1099, which hold block x 16000 + 16i for i from 0 to 99, at
  // CHUNK_PRODUCTION each.
  for (std::int32_t i = 0; i < 100; ++i) w.edits->charges[coords::ChunkPos{1000 + i, 0, 0}] = charges::CHUNK_PRODUCTION;
  const char* far =
      "(function() for i = 0, 99 do game.set_block({x = 16000 + 16 * i, y = 0, z = 0}, 'a:stone') end end)()";
  EXPECT_EQ(w.error(far), "vossik: instruction budget exceeded");
  // The 20,000,000 budget takes at most budget / production writes (the loop's own
  // instructions and allocations take the rest); the next is refused before it queues.
  const std::size_t most = 20'000'000 / charges::CHUNK_PRODUCTION;
  EXPECT_LE(w.edits->queued.size(), most);
  EXPECT_GE(w.edits->queued.size() + 1, most);
  // Every queued write was priced first, and so was the one refused after pricing, so asks
  // outnumber queued writes by exactly one.
  EXPECT_EQ(w.edits->asked.size(), w.edits->queued.size() + 1);
  ASSERT_FALSE(w.edits->asked.empty());
  EXPECT_EQ(w.edits->asked.front(), (coords::ChunkPos{1000, 0, 0}));

  World near;
  // x from 0 to 15 stays in chunk x 0, y -1 lies in chunk y -1, and z -17 lies in chunk z -2
  // (flooring -17/16). Nothing is priced in this host, so all 4096 writes queue.
  EXPECT_EQ(near.run("for i = 1, 4096 do game.set_block({x = i % 16, y = -1, z = -17}, 'a:stone') end return true"),
            "true");
  EXPECT_EQ(near.edits->queued.size(), 4096u);
  EXPECT_EQ(near.edits->asked.back(), (coords::ChunkPos{0, -1, -2}));
}

// ---- Entities ----

TEST(Entities, ASpawnReadsBack) {
  World w;
  // Shows the defaults: tint channels 1.0, anim 0, max_health taken from the given health 20, and
  // facing 0, 0, 1. Positions and facing read back as floats.
  EXPECT_EQ(w.run("local id = game.spawn_entity{pos = {x = 1.5, y = 64, z = -2.25}, health = 20} "
                  "local e = game.entity(id) "
                  "return {e.source, e.tint.r, e.tint.g, e.tint.b, e.anim, e.health, e.max_health, e.pos.x, e.pos.y, "
                  "e.pos.z, e.facing.x, e.facing.y, e.facing.z}"),
            "{1=\"a\",10=-2.25,11=0.0,12=0.0,13=1.0,2=1.0,3=1.0,4=1.0,5=0,6=20,7=20,8=1.5,9=64.0}");
  // Only index 2 prints: nametag and health read back nil here, while nametag_player returns the
  // same hex it was given.
  EXPECT_EQ(w.run("local id = game.spawn_entity{pos = {x = 0, y = 0, z = 0}, nametag = 'x', nametag_player = '" +
                  std::string(PLAYER) + "'} local e = game.entity(id) return {e.nametag, e.nametag_player, e.health}"),
            std::string("{2=\"") + PLAYER + "\"}");
}

TEST(Entities, SpeedIsAMultiplierUpTo16) {
  World w;
  // 16 is the top of the range and is accepted; spawn answers an integer id.
  EXPECT_EQ(w.run("return math.type(game.spawn_entity{pos = {x = 0, y = 0, z = 0}, speed = 16})"), "\"integer\"");
  // The live count is taken here so the refused spawns below can be shown to add nothing.
  const auto live = w.entities->store.live();
  for (const char* speed : {"16.5", "-1", "0/0"}) {
    const std::string error =
        w.error(std::string("game.spawn_entity{pos = {x = 0, y = 0, z = 0}, speed = ") + speed + "}");
    // 16.5, -1 and NaN each raise with a message that starts this way.
    EXPECT_EQ(error.rfind("spawn_entity: `speed` is a multiplier from 0 to 16, got ", 0), 0u) << error;
  }
  EXPECT_EQ(w.error("game.spawn_entity{pos = {x = 0, y = 0, z = 0}, speed = 16.5}"),
            "spawn_entity: `speed` is a multiplier from 0 to 16, got 16.5");
  // A nametag_player that is not a hex UUID raises.
  EXPECT_EQ(w.error("game.spawn_entity{pos = {x = 0, y = 0, z = 0}, nametag_player = 'nope'}"),
            "nametag_player takes a player UUID in hex, as `game.entity` reports one");
  EXPECT_EQ(w.entities->store.live(), live);
}

TEST(Entities, SetEntityTintsFlashesAndDrives) {
  World w;
  const ent::EntityId id = w.entities->store.spawn(ent::Entity{});
  const std::string at = "game.set_entity(" + std::to_string(id.value) + ", ";
  struct Case {
    const char* spec;
    std::optional<std::array<std::uint8_t, 3>> tint;
    std::optional<ent::access::Flash> flash;
  };
  // A tint with positive tint_ticks becomes a flash and leaves tint unset, while 0 ticks sets a
  // lasting tint. Channels scale from 0..1 to 0..255, so 0.55 × 255 = 140.25 gives 140. An absent
  // channel takes 1, giving 255. tint = false restores white without reading tint_ticks. 100000
  // ticks is limited to 65535.
  const Case cases[] = {
      {"{tint = {r = 1, g = 0.55, b = 0.55}, tint_ticks = 6}", std::nullopt, ent::access::Flash{{255, 140, 140}, 6}},
      {"{tint = {r = 1, g = 0.55, b = 0.55}, tint_ticks = 0}", std::array<std::uint8_t, 3>{255, 140, 140},
       std::nullopt},
      {"{tint = {g = 0}}", std::array<std::uint8_t, 3>{255, 0, 255}, std::nullopt},
      {"{tint = false, tint_ticks = 'not read'}", std::array<std::uint8_t, 3>{255, 255, 255}, std::nullopt},
      {"{tint = {r = 1, g = 0, b = 0}, tint_ticks = 100000}", std::nullopt, ent::access::Flash{{255, 0, 0}, 65535}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(w.run("return " + at + c.spec + ")"), "true") << c.spec;
    EXPECT_EQ(w.entities->patches.back().tint, c.tint) << c.spec;
    EXPECT_EQ(w.entities->patches.back().flash, c.flash) << c.spec;
  }
  // Out-of-range channels, a boolean true tint, unknown gaits and out-of-range speeds each raise
  // with their own message.
  EXPECT_EQ(w.error(at + "{tint = {r = 1.5}})"), "set_entity: tint.r must be 0..=1, got 1.5");
  EXPECT_EQ(w.error(at + "{tint = true})"), "set_entity: `tint` is { r, g, b } in 0..=1, or false, not a boolean");
  EXPECT_EQ(w.error(at + "{drive = {gait = 'run'}})"),
            "set_entity: unknown gait `run`; expected walk, sprint or sneak");
  EXPECT_EQ(w.error(at + "{speed = -1})"), "set_entity: `speed` is a multiplier from 0 to 16, got -1");
  // An empty drive table patches a default Intent.
  EXPECT_EQ(w.run("return " + at + "{drive = {}})"), "true");
  EXPECT_EQ(w.entities->patches.back().drive, phys::Intent{});
  // An empty spec answers false, since it has nothing to change. speed 0 is in range and applies.
  EXPECT_EQ(w.run("return " + at + "{})"), "false");
  EXPECT_EQ(w.run("return " + at + "{speed = 0})"), "true");
}

TEST(Entities, IdsAreWholeNumbers) {
  World empty(false);
  // A fractional id raises even with no world installed.
  EXPECT_EQ(empty.error("game.despawn_entity(1.5)"), "an entity id must be a whole number, not 1.5");
  World w;
  // The second despawn of the same id answers false, and entity answers nil, which leaves index 3
  // out of the printed table.
  EXPECT_EQ(w.run("local id = game.spawn_entity{pos = {x = 0, y = 0, z = 0}} "
                  "return {game.despawn_entity(id), game.despawn_entity(id), game.entity(id)}"),
            "{1=true,2=false}");
}

TEST(Entities, RadiusQueriesAnswerNearestFirstAndBySource) {
  World w;
  // Mod a's entity sits at x 3 and mod b's at x 1. The third argument filters by the mod that
  // spawned.
  w.run("far = game.spawn_entity{pos = {x = 3, y = 0, z = 0}}");
  w.run("near = game.spawn_entity{pos = {x = 1, y = 0, z = 0}}", "b");
  EXPECT_EQ(w.run("local ids = game.entities_in_radius({x = 0, y = 0, z = 0}, 5) return #ids"), "2");
  // Nearest first: the first id of the unfiltered list is b's entity.
  EXPECT_EQ(w.run("local ids = game.entities_in_radius({x = 0, y = 0, z = 0}, 5) return ids[1] == "
                  "game.entities_in_radius({x = 0, y = 0, z = 0}, 5, 'b')[1]"),
            "true");
  EXPECT_EQ(w.run("return #game.entities_in_radius({x = 0, y = 0, z = 0}, 5, 'a')"), "1");
}

// ---- Storage ----

TEST(Storage, ValuesRoundTripAsTheStoreKeepsThem) {
  World w;
  struct Case {
    const char* value;
    const char* back;
  };
  // Numbers come back as floats (3 as 3.0). 2^53 + 1 has no exact double and is stored as 2^53,
  // printed rounded. nil clears the key.
  const Case cases[] = {
      {"3", "3.0"}, {"2^53 + 1", "9.007199254741e+15"}, {"'text'", "\"text\""}, {"true", "true"}, {"nil", "nil"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(w.run(std::string("game.storage.set('k', ") + c.value + ") return game.storage.get('k')"), c.back)
        << c.value;
  }
  EXPECT_EQ(w.run("game.storage.set('n', 2^53 + 1) return game.storage.get('n') == 2^53"), "true");
  // Tables and functions raise. The earlier value stays, as the last check shows.
  EXPECT_EQ(w.error("game.storage.set('n', {})"),
            "storage.set: a table cannot be stored; use a string, a number or a boolean");
  EXPECT_EQ(w.error("game.storage.set('n', print)"),
            "storage.set: a function cannot be stored; use a string, a number or a boolean");
  EXPECT_EQ(w.run("return game.storage.get('n') == 2^53"), "true");
}

TEST(Storage, KeysArePerModAndByPrefix) {
  World w;
  w.run("game.storage.set('door.1', 'open') game.storage.set('door.2', 'shut') game.storage.set('gate', 1)");
  w.run("game.storage.set('door.1', 'b-side')", "b");
  EXPECT_EQ(w.run("return game.storage.keys('door.')"), "{1=\"door.1\",2=\"door.2\"}");
  // keys() and keys('') both list all three of a's keys.
  EXPECT_EQ(w.run("return #game.storage.keys() .. ' ' .. #game.storage.keys('')"), "\"3 3\"");
  // Mod b sees only its own door.1, holding its own value.
  EXPECT_EQ(w.run("return game.storage.keys()", "b"), "{1=\"door.1\"}");
  EXPECT_EQ(w.run("return game.storage.get('door.1')", "b"), "\"b-side\"");
  // Setting nil removes the key, leaving two.
  EXPECT_EQ(w.run("game.storage.set('gate', nil) return #game.storage.keys()"), "2");
}

TEST(Storage, GrowthIsChargedAndShrinkingGivesItBack) {
  World w;
  const auto base = w.vm.native_memory();
  w.run("game.storage.set('k', string.rep('x', 60000))");
  // The key 'k' is one byte, so the charge is 60000 for the text, plus 1, plus ENTRY_OVERHEAD. A
  // replacement charges only the new size, and removal hands everything back.
  EXPECT_EQ(w.vm.native_memory(), base + 60000 + 1 + storage::ENTRY_OVERHEAD);
  w.run("game.storage.set('k', 'short')");
  EXPECT_EQ(w.vm.native_memory(), base + 5 + 1 + storage::ENTRY_OVERHEAD);
  w.run("game.storage.set('k', nil)");
  EXPECT_EQ(w.vm.native_memory(), base);
  // What the store held when installed is charged, and handed back when it is replaced.
  w.run("game.storage.set('kept', 'abc')");
  // Installing an empty store drops the charge for what the first one held. Reinstalling the first
  // charges its one remaining entry again.
  auto other = std::make_shared<fakes::Storage>();
  w.vm.set_storage_access(other);
  EXPECT_EQ(w.vm.native_memory(), base);
  w.vm.set_storage_access(w.storage);
  EXPECT_EQ(w.vm.native_memory(), base + storage::entry_bytes("kept", storage::Value::text("abc")));
}

// A text longer than a stored value may be is refused before it is copied or charged, naming
// the key (a long one by its start), the mod, the text's bytes and the bound; what the key
// held stays.
TEST(Storage, ATextPastTheValueBoundRaisesNamingIt) {
  World w;
  // 65536 bytes is exactly the bound and is accepted.
  EXPECT_EQ(w.run("game.storage.set('note', ('x'):rep(65536)) return #game.storage.get('note')"), "65536");
  const auto held = w.vm.native_memory();
  EXPECT_EQ(w.error("game.storage.set('note', ('y'):rep(65537))"),
            "storage.set: key `note` of mod `a` would hold a text of 65537 bytes, more than the 65536 bytes (64 KiB) "
            "a stored value may hold; keep small facts in storage");
  // A 100-byte key shows only its first 64 bytes, followed by "...".
  EXPECT_EQ(w.error("game.storage.set(('k'):rep(100), ('y'):rep(1000000))", "b"),
            "storage.set: key `" + std::string(64, 'k') + "...` of mod `b` would hold a text of 1000000 bytes, more "
            "than the 65536 bytes (64 KiB) a stored value may hold; keep small facts in storage");
  // The refusals left the old text and the charge untouched.
  EXPECT_EQ(w.run("return game.storage.get('note') == ('x'):rep(65536)"), "true");
  EXPECT_EQ(w.vm.native_memory(), held);
}

// At its quota a mod may still rewrite what it holds; a set that would grow it raises, naming
// the key, what it would take, what the mod's other keys hold and the quota. Nothing is
// stored or charged for it, and removing a key makes room again.
TEST(Storage, GrowthPastTheModsQuotaRaisesNamingIt) {
  World w;
  // 15 texts of 64 KiB and one that fills the rest: 1,048,576 bytes counted, each key by its
  // name, its text and 512 for the entry.
  w.run("for i = 1, 15 do game.storage.set('k' .. i, ('x'):rep(65536)) end "
        "game.storage.set('k16', ('x'):rep(1048576 - 990756 - 512 - 3))");
  // At the quota, a rewrite of k1 at the same size is accepted.
  EXPECT_EQ(w.run("game.storage.set('k1', ('y'):rep(65536)) return game.storage.get('k1') == ('y'):rep(65536)"),
            "true");
  const auto held = w.vm.native_memory();
  // 'seen' counts 517: 4 for its name and 512 for its entry, which by that sum leaves 1 for the
  // boolean.
  EXPECT_EQ(w.error("game.storage.set('seen', true)"),
            "storage.set: key `seen` takes 517 bytes stored, and with the 1048576 bytes of mod `a`'s other keys that "
            "passes the quota of 1048576 bytes (1 MiB) of storage a mod may hold; remove keys with "
            "`game.storage.set(key, nil)` to make room");
  // k16's other keys hold 990756. One more byte of text makes 57306 + 3 + 512 = 57821, one byte
  // past the quota.
  EXPECT_EQ(w.error("game.storage.set('k16', ('y'):rep(57306))"),
            "storage.set: key `k16` takes 57821 bytes stored, and with the 990756 bytes of mod `a`'s other keys that "
            "passes the quota of 1048576 bytes (1 MiB) of storage a mod may hold; remove keys with "
            "`game.storage.set(key, nil)` to make room");
  EXPECT_EQ(w.run("return tostring(game.storage.get('seen')) .. ' ' .. #game.storage.get('k16')"), "\"nil 57305\"");
  EXPECT_EQ(w.vm.native_memory(), held);
  // Mod b holds nothing, so the same set succeeds there.
  EXPECT_EQ(w.run("game.storage.set('seen', true) return game.storage.get('seen')", "b"), "true") << "a quota per mod";
  w.run("game.storage.set('k3', nil)");
  // Removing k3 frees its 65536 + 2 + 512 bytes, so seen now fits.
  EXPECT_EQ(w.run("game.storage.set('seen', true) return game.storage.get('seen')"), "true");
}

// Through a mix of sets the store takes and refuses (past the quota, past the text bound, of a
// table), replacements and removals in two mods, the host's charge stays what the store holds.
TEST(Storage, TheChargeStaysWhatTheStoreHoldsThroughRefusals) {
  World w;
  // A small quota, so the random sets below reach it often.
  w.storage->quota = 4'000;
  const auto base = w.vm.native_memory();
  // A linear congruential sequence drives each round. One time in six the key is set to nil;
  // otherwise a value is picked. The 65537-byte text and the table are always refused, and the
  // large texts are refused near the quota.
  const char* mix =
      "local seed = SEED "
      "local function next(n) seed = (seed * 1103515245 + 12345) % 2147483648 return seed % n end "
      "local values = {1, 0/0, false, '', 'short', ('x'):rep(700), ('y'):rep(1500), ('z'):rep(65537), {}} "
      "local refused = 0 "
      "for _ = 1, 1500 do "
      "  local v = next(6) ~= 0 and values[next(#values) + 1] or nil "
      "  if not pcall(game.storage.set, 'key' .. next(8), v) then refused = refused + 1 end "
      "end "
      "return refused > 100";
  // Runs in a, then b, then a again with another seed, so the third run starts from the keys a
  // already holds. After each run, native memory must equal base plus entry_bytes over every
  // stored value in both mods.
  for (const auto& [mod, seed] : {std::pair{"a", "93"}, std::pair{"b", "7"}, std::pair{"a", "11"}}) {
    std::string source = mix;
    source.replace(source.find("SEED"), 4, seed);
    EXPECT_EQ(w.run(source, mod), "true") << "the mix reaches the quota";
    std::size_t held = 0;
    for (const auto& [key, value] : w.storage->values) held += storage::entry_bytes(key.second, value);
    EXPECT_EQ(w.vm.native_memory(), base + held) << mod << " " << seed;
  }
}

// ---- Plans ----

plan::Plan two_stones() {
  plan::Plan p;
  p.size = {2, 1, 1};
  // One full block and one with mask 7.
  EXPECT_TRUE(p.set({0, 0, 0}, "a:stone", plan::FULL_MASK));
  EXPECT_TRUE(p.set({1, 0, 0}, "a:stone", 7));
  return p;
}

TEST(Plans, CaptureAnswersTheSummaryOrAReason) {
  World w;
  w.plans->captured = two_stones();
  const std::string capture = "local r, why = game.plans.capture('p', {x = 0, y = 0, z = 0}, {x = 1, y = 0, z = 0}) ";
  // materials a:stone=30 is 27 for the full mask plus 3 for the three bits of 7.
  EXPECT_EQ(w.run(capture + "return r"), "{blocks=2,materials={a:stone=30},size={x=2,y=1,z=1}}");
  // info reads the saved summary, which shows the capture was stored under 'p'.
  EXPECT_EQ(w.run("return game.plans.info('p')"), "{blocks=2,materials={a:stone=30},size={x=2,y=1,z=1}}");
  struct Case {
    plan::CaptureError error;
    const char* reason;
  };
  // OutsidePlan and TooManyNames both report "refused".
  const Case cases[] = {
      {plan::capture_error::TooBig{"x", 65}, "too big"}, {plan::capture_error::TooManyBlocks{}, "too many blocks"},
      {plan::capture_error::OutsidePlan{}, "refused"},   {plan::capture_error::TooManyNames{}, "refused"},
      {plan::capture_error::NoWorld{}, "no world"},      {plan::capture_error::NotLoaded{}, "not loaded"},
  };
  for (const Case& c : cases) {
    w.plans->captured = std::unexpected(c.error);
    EXPECT_EQ(w.run(capture + "return tostring(r) .. ' ' .. why"), std::string("\"nil ") + c.reason + "\"");
  }
  w.plans->captured = plan::Plan{};
  w.plans->saves = false;
  // A good capture that the store will not save answers "not saved".
  EXPECT_EQ(w.run(capture + "return tostring(r) .. ' ' .. why"), "\"nil not saved\"");
}

// Past the mod's quota of stored plan bytes a capture raises, naming the quota; the store is
// asked only after the capture paid for reading the box and encoding the plan.
TEST(Plans, ACapturePastTheQuotaRaisesNamingIt) {
  World w;
  w.plans->captured = two_stones();
  // 67108000 held plus 900 new passes the 67108864 quota, and the message repeats those numbers.
  w.plans->over_quota = plan::SaveRefusal{plan::SaveRefusal::Kind::OverQuota, 67'108'000, 900};
  EXPECT_EQ(w.error("game.plans.capture('tower', {x = 0, y = 0, z = 0}, {x = 1, y = 0, z = 0})"),
            "plans.capture: plan `tower` takes 900 bytes stored, and with the 67108000 bytes of mod `a`'s other plans "
            "that passes the quota of 67108864 bytes (64 MiB) of plans a mod may store; forget plans with "
            "`game.plans.forget` to make room");
  EXPECT_TRUE(w.plans->saved.empty());
}

// A stamp asks what each chunk it lands in costs, once per chunk, before it is queued; a
// chunk the tick would have to produce makes the stamp pay its production.
TEST(Plans, AStampPaysForTheChunksItLandsIn) {
  World w;
  plan::Plan spread;
  spread.size = {40, 1, 1};
  for (std::uint16_t x = 0; x < 40; ++x) ASSERT_TRUE(spread.set({x, 0, 0}, "a:stone", plan::FULL_MASK));
  w.plans->captured = spread;
  w.run("game.plans.capture('row', {x = 0, y = 0, z = 0}, {x = 39, y = 0, z = 0})");
  // With origin x -8 the blocks fall on -8 to 31, which flooring by 16 puts in chunks -1, 0 and 1.
  // y 20 lies in chunk 1 and z 3 in chunk 0.
  EXPECT_EQ(w.run("return game.plans.stamp('row', {x = -8, y = 20, z = 3})"), "true");
  // Blocks -8 to 31: chunks -1, 0 and 1, each asked once.
  EXPECT_EQ(w.plans->asked, (std::vector<coords::ChunkPos>{{-1, 1, 0}, {0, 1, 0}, {1, 1, 0}}));
  w.plans->asked.clear();
  // This one price alone passes the budget, so the stamp fails at the second chunk, and chunk 1 is
  // never asked.
  w.plans->charges[coords::ChunkPos{0, 1, 0}] = 30'000'000;
  EXPECT_EQ(w.error("game.plans.stamp('row', {x = -8, y = 20, z = 3})"), "vossik: instruction budget exceeded");
  EXPECT_EQ(w.plans->asked.size(), 2u) << "the chunk after the one past the budget is never asked";
  // waiting holds only the first, accepted stamp.
  EXPECT_EQ(w.plans->waiting.size(), 1u) << "the refused stamp was not queued";
}

TEST(Plans, NamesBelongToTheirMod) {
  World w;
  w.plans->captured = two_stones();
  const std::string capture = "game.plans.capture('same', {x = 0, y = 0, z = 0}, {x = 1, y = 0, z = 0}) ";
  w.run(capture);
  // Mod b captures an empty plan under the same name.
  w.plans->captured = plan::Plan{};
  w.run(capture, "b");
  EXPECT_EQ(w.run("return game.plans.list()"), "{1=\"same\"}");
  EXPECT_EQ(w.run("return game.plans.info('same').blocks"), "2");
  // b's empty plan shows 0 blocks. Forgetting b's plan leaves a's untouched.
  EXPECT_EQ(w.run("return game.plans.info('same').blocks", "b"), "0");
  EXPECT_EQ(w.run("return {game.plans.forget('same'), game.plans.forget('same'), game.plans.info('same')}", "b"),
            "{1=true,2=false}");
  EXPECT_EQ(w.run("return game.plans.info('same').blocks"), "2");
  // An unknown name answers false.
  EXPECT_EQ(w.run("return game.plans.stamp('never', {x = 0, y = 0, z = 0})"), "false");
}

TEST(Plans, AStampHoldsItsChargeWhileItWaits) {
  World w;
  w.plans->captured = two_stones();
  w.run("game.plans.capture('p', {x = 0, y = 0, z = 0}, {x = 1, y = 0, z = 0})");
  const auto base = w.vm.native_memory();
  EXPECT_EQ(w.run("return game.plans.stamp('p', {x = 5, y = 0, z = 0})"), "true");
  // The accepted stamp's charge raises native memory until the fake drops it.
  EXPECT_GT(w.vm.native_memory(), base);
  w.plans->waiting.clear();
  EXPECT_EQ(w.vm.native_memory(), base);
  w.plans->stamps = false;
  // A refused stamp leaves no charge behind.
  EXPECT_EQ(w.run("return game.plans.stamp('p', {x = 5, y = 0, z = 0})"), "false");
  EXPECT_EQ(w.vm.native_memory(), base);
}

// ---- Hostile mods ----

// A hostile tick handler beside a good one: the hostile mod ends with `kind`, the good one
// keeps ticking. (What each loop costs against plain instructions over the server's own
// objects is the server's WorldCalls test; these fakes cost what they cost.)
struct Runaway {
  const char* name;
  const char* tick;
  vm::ScriptError::Kind kind;
};

class HostileWorldCalls : public ::testing::TestWithParam<Runaway> {};

TEST_P(HostileWorldCalls, EndInTheirModsFault) {
  // 64 MiB of memory and an instruction budget of 2,000,000.
  auto made = LuaVm::create(64ull * 1024 * 1024, 2'000'000);
  ASSERT_TRUE(made);
  LuaVm vm = std::move(*made);
  auto sight = std::make_shared<fakes::Sight>();
  sight->sighting.examined = 100'000;
  auto entities = std::make_shared<fakes::Population>();
  // 100,000 live entities, so each radius query walks that many slots.
  for (int i = 0; i < 100'000; ++i) entities->store.spawn(ent::Entity{});
  auto plans = std::make_shared<fakes::Plans>();
  vm.set_sight_access(sight);
  vm.set_entity_access(entities);
  auto storage = std::make_shared<fakes::Storage>();
  // The quota is lifted so storage_growth reaches the memory limit instead.
  storage->quota = std::numeric_limits<std::uint64_t>::max();
  vm.set_storage_access(storage);
  vm.set_plan_access(plans);
  load(vm, "good", "ticks = 0 game.register_on_tick(function() ticks = ticks + 1 end)");
  load(vm, "hostile", std::string("game.register_on_tick(function() ") + GetParam().tick + " end)");
  // The tick answers the mods that failed, with their errors; only the hostile mod should appear.
  auto first = vm.tick(1);
  ASSERT_TRUE(first);
  ASSERT_EQ(first->size(), 1u);
  EXPECT_EQ(first->front().first, "hostile");
  EXPECT_EQ(first->front().second.kind(), GetParam().kind) << first->front().second.debug();
  // A second tick runs, and good's counter reads 2, so the hostile failure did not stop it.
  ASSERT_TRUE(vm.tick(1));
  EXPECT_EQ(eval(vm, "good", "return ticks"), "2");
}

INSTANTIATE_TEST_SUITE_P(
    Loops, HostileWorldCalls,
    ::testing::Values(
        Runaway{"capture_64_cubed",
                "while true do game.plans.capture('p', {x = 0, y = 0, z = 0}, {x = 63, y = 63, z = 63}) end",
                vm::ScriptError::Kind::BudgetExceeded},
        Runaway{"entities_in_radius", "while true do game.entities_in_radius({x = 0, y = 0, z = 0}, 10) end",
                vm::ScriptError::Kind::BudgetExceeded},
        // Nothing near: the walk over every slot is what costs.
        Runaway{"entities_in_radius_empty", "while true do game.entities_in_radius({x = 1000000, y = 0, z = 0}, 1) end",
                vm::ScriptError::Kind::BudgetExceeded},
        Runaway{"looking_at", "while true do game.looking_at('" PLAYER_HEX "') end",
                vm::ScriptError::Kind::BudgetExceeded},
        // The store's quota lifted (see below): the memory limit is what this reaches.
        Runaway{"storage_growth",
                "local s = string.rep('x', 60000) local i = 0 "
                "while true do i = i + 1 game.storage.set('k' .. i, s) end",
                vm::ScriptError::Kind::OutOfMemory}),
    [](const auto& p) { return std::string(p.param.name); });

TEST(HostileWorldCalls, AStampPastTheLimitAnswersFalseAndQueuesNothing) {
  auto made = LuaVm::create(32ull * 1024 * 1024, 2'000'000);
  ASSERT_TRUE(made);
  LuaVm vm = std::move(*made);
  auto plans = std::make_shared<fakes::Plans>();
  plan::Plan big;
  // 64 × 64 × 16 = 65536 full blocks, saved for mod a straight into the fake, bypassing capture.
  big.size = {64, 64, 16};
  for (std::uint16_t x = 0; x < 64; ++x) {
    for (std::uint16_t y = 0; y < 64; ++y) {
      for (std::uint16_t z = 0; z < 16; ++z) ASSERT_TRUE(big.set({x, y, z}, "a:stone", plan::FULL_MASK));
    }
  }
  plans->saved.insert_or_assign({"a", "big"}, big);
  vm.set_plan_access(plans);
  load(vm, "a", "");
  // Stamps until the first refusal, then returns the count beside 'refused'. The count must equal
  // waiting, so every accepted stamp queued and the refused one did not.
  const std::string stamped = eval(vm, "a",
                                   "local queued = 0 for i = 1, 1000 do "
                                   "if not game.plans.stamp('big', {x = 0, y = 0, z = 0}) then "
                                   "return {queued, 'refused'} end queued = queued + 1 end return queued");
  EXPECT_EQ(stamped, "{1=" + std::to_string(plans->waiting.size()) + ",2=\"refused\"}");
  EXPECT_LT(plans->waiting.size(), 1000u);
  const auto held = vm.native_memory();
  plans->waiting.clear();
  // Clearing releases the held charges, so memory falls and the next stamp is accepted.
  EXPECT_LT(vm.native_memory(), held);
  EXPECT_EQ(eval(vm, "a", "return game.plans.stamp('big', {x = 0, y = 0, z = 0})"), "true");
}

TEST(HostileWorldCalls, SpawningPastTheLimitIsRefusedUntilADespawnMakesRoom) {
  // A budget that outlasts filling the memory twice over: each spawn pays for its first step
  // and save, and the memory limit is what this test reaches.
  auto made = LuaVm::create(8ull * 1024 * 1024, 400'000'000);
  ASSERT_TRUE(made);
  LuaVm vm = std::move(*made);
  auto entities = std::make_shared<fakes::Population>();
  vm.set_entity_access(entities);
  load(vm, "a", "");
  // `server_removes()` stands for the server despawning every entity (an unload, say).
  auto added = binding::protect(vm.lua(), [&](lua_State* L) {
    lua_rawgeti(L, LUA_REGISTRYINDEX, vm.environments().at("a"));
    binding::push_closure(L, [entities](lua_State*) {
      for (const ent::EntityId id : entities->store.ids()) entities->store.despawn(id);
      return 0;
    });
    lua_setfield(L, -2, "server_removes");
  });
  ASSERT_TRUE(added);
  // fill spawns until spawn_entity raises and returns that message; the global last keeps the
  // latest id.
  const std::string fill =
      "local function fill() local ok, e = pcall(function() while true do "
      "last = game.spawn_entity{pos = {x = 0, y = 0, z = 0}} end end) return e end ";
  // The first fill ends on the memory message. Despawning one entity makes room for exactly one
  // more spawn. After a second fill, emptying the store from the server side frees the charge, so
  // a further spawn succeeds.
  EXPECT_EQ(
      eval(vm, "a",
           fill +
               "local full = fill() "
               "local again = game.despawn_entity(last) and math.type(game.spawn_entity{pos = {x = 0, y = 0, z = 0}}) "
               "fill() server_removes() "
               "local after = math.type(game.spawn_entity{pos = {x = 0, y = 0, z = 0}}) "
               "return {full, again, after}"),
      "{1=\"spawn_entity: the mods' memory limit has no room for another entity\",2=\"integer\",3=\"integer\"}");
}

}  // namespace
}  // namespace vossik_core::script::lua_vm::world_access_test
#undef PLAYER_HEX
