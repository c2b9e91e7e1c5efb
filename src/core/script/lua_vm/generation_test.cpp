// Chunk generation through real Lua generators: what a generator writes, which generators
// run for a domain, failing and faulted mods, the seed, and the memory a mod can hold.
#include <gtest/gtest.h>

#include <functional>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/log.hpp"
#include "core/script/lua_vm.hpp"
#include "core/script/lua_vm/chunk_buffer.hpp"
#include "core/test_support/log_capture.hpp"

namespace vossik_core::script::lua_vm {
namespace {

using block::Partial;
using block::Whole;
using chunk::BlockView;
using coords::ChunkPos;

constexpr std::uint64_t MIB = 1024 * 1024;
// Instruction budget handed to every VM made here; the endless-loop generator below is expected to
// use it up and fault its mod rather than hang.
constexpr std::uint32_t BUDGET = 2'000'000;
// The top bit is set, so the same 64 bits read as a signed Lua integer are negative; the seed
// tests check that pos.seed and game.world_seed carry exactly these bits as an int64.
constexpr std::uint64_t SEED = 0x8000'0000'0000'0005ull;

using Capture = vossik_core::test_support::LogCapture;
using vossik_core::test_support::log_lines;

// Creation failure aborts the process after ADD_FAILURE records the error's debug text, because a
// LuaVm return value cannot carry the failure and no test can go on without a VM.
LuaVm make_generation_vm(std::uint64_t limit = 64 * MIB) {
  auto vm = LuaVm::create(limit, BUDGET);
  if (!vm) {
    ADD_FAILURE() << vm.error().debug();
    std::abort();
  }
  return std::move(*vm);
}

void generation_load(LuaVm& vm, const std::string& mod, const std::string& source) {
  // ASSERT_TRUE in a void helper returns only from this helper on failure, so the calling test
  // keeps running against a VM without the mod; the assertion failure still marks the test as
  // failed.
  auto loaded = vm.load_mod(mod, source, "/nonexistent");
  ASSERT_TRUE(loaded) << loaded.error().debug();
}

// Runs `body` inside a protected call on the VM's state.
void with_state(LuaVm& vm, const std::function<void(lua_State*)>& body) {
  // A Lua error raised inside body comes back as a failed result whose text is attached to the
  // assertion instead of unwinding through the test.
  auto done = binding::protect(vm.lua(), [&](lua_State* L) { body(L); });
  ASSERT_TRUE(done) << done.error().text();
}

// The global `name` of a mod's environment as tostring gives it ("nil" when unset).
std::string global(LuaVm& vm, const std::string& mod, const char* name) {
  std::string out;
  with_state(vm, [&](lua_State* L) {
    // The environment is reached through the registry reference stored per mod in environments();
    // luaL_tolstring formats any value as tostring would, so booleans become "true"/"false" and an
    // unset global becomes "nil".
    lua_rawgeti(L, LUA_REGISTRYINDEX, vm.environments().at(mod));
    lua_getfield(L, -1, name);
    out = luaL_tolstring(L, -1, nullptr);
  });
  return out;
}

// Registers a block as the registration functions store it.
void add_block(LuaVm& vm, const std::string& id, MaterialId material, std::optional<lua_Integer> shape = {},
               bool passable = false) {
  // Two registry tables are written: "vossik.blocks" maps the id to its material, and
  // "vossik.block_rules" maps the id to a fresh rules table; the final setfield at -2 stores that
  // rules table under the id.
  with_state(vm, [&](lua_State* L) {
    binding::push_named(L, "vossik.blocks");
    lua_pushinteger(L, material);
    lua_setfield(L, -2, id.c_str());
    binding::push_named(L, "vossik.block_rules");
    lua_newtable(L);
    // Without a shape the rules table has no shape field at all, which the context tests read as a
    // block with no entry in the shapes map.
    if (shape) {
      lua_pushinteger(L, *shape);
      lua_setfield(L, -2, "shape");
    }
    lua_pushboolean(L, passable ? 1 : 0);
    lua_setfield(L, -2, "passable");
    lua_setfield(L, -2, id.c_str());
  });
}

// Makes the global function `fn` of mod `owner` the generator of `domain`.
void add_domain(LuaVm& vm, const std::string& domain, const std::string& owner, const char* fn) {
  // Routing needs two entries: the domain mapped to its owning mod id in
  // "vossik.domain_generators", and the function itself under "vossik.domain_generate.<domain>".
  // The function is read from the owner's environment, so fn must be a global of that mod.
  with_state(vm, [&](lua_State* L) {
    binding::push_named(L, "vossik.domain_generators");
    binding::push(L, owner);
    lua_setfield(L, -2, domain.c_str());
    lua_rawgeti(L, LUA_REGISTRYINDEX, vm.environments().at(owner));
    lua_getfield(L, -1, fn);
    binding::set_named(L, "vossik.domain_generate." + domain);
  });
}

GeneratedChunk generate(LuaVm& vm, ChunkPos pos = {0, 0, 0}, std::string_view domain = "overworld") {
  // Every generation starts from AIR, so blocks no generator writes read back as Whole{0}.
  auto made = vm.generate_chunk(domain, SEED, pos, material::AIR);
  if (!made) {
    ADD_FAILURE() << made.error().debug();
    // On failure a uniform placeholder chunk is returned so the test can keep running past the
    // recorded failure.
    return {chunk::Chunk::uniform(pos, 0xFFFF), {}};
  }
  return std::move(*made);
}

// Both layers must be empty: a generator that wrote only fluid would still fail this check.
bool all_air(const GeneratedChunk& g) { return g.chunk.is_all_air() && g.fluid.is_dry(); }

TEST(Generation, BlockWritesBecomeTheChunkWithBlockZeroFirst) {
  LuaVm vm = make_generation_vm();
  generation_load(vm, "m", R"(game.register_on_generate(function(buf, pos)
    buf:set_block(1, 0, 0, 4)
    buf:set_block(0, 0, 0, 7)
    buf:set_block(15, 15, 15, 5000)
  end))");
  // The chunk carries the position it was generated for, negative coordinates included.
  const GeneratedChunk g = generate(vm, {3, -4, 5});
  EXPECT_EQ(g.chunk.pos(), ChunkPos(3, -4, 5));
  // Four entries: 7, 4 and 5000 from the writes plus the start material filling everything else.
  // Entry 0 is 7, the material of block (0, 0, 0), even though 4 was written first.
  ASSERT_EQ(g.chunk.palette().size(), 4u);
  EXPECT_EQ(g.chunk.palette()[0].material(), 7);
  EXPECT_EQ(g.chunk.get_block_local(1, 0, 0), BlockView(Whole{4}));
  EXPECT_EQ(g.chunk.get_block_local(15, 15, 15), BlockView(Whole{5000}));
  // An unwritten block keeps the start material.
  EXPECT_EQ(g.chunk.get_block_local(2, 0, 0), BlockView(Whole{0}));
  EXPECT_TRUE(g.fluid.is_dry());
}

TEST(Generation, CellWritesBecomePartialMixedOrAir) {
  LuaVm vm = make_generation_vm();
  generation_load(vm, "m", R"(game.register_on_generate(function(buf, pos)
    buf:set_block(0, 0, 0, 3)             -- whole, before the buffer expands
    for sx = 0, 2 do for sz = 0, 2 do buf:set_subnode(1, 0, 0, sx, 0, sz, 2) end end
    buf:set_subnode(2, 0, 0, 0, 0, 0, 2)
    buf:set_subnode(2, 0, 0, 2, 2, 2, 3)
    buf:set_block(3, 0, 0, 6)
    for i = 0, 26 do buf:set_subnode(3, 0, 0, i % 3, (i // 3) % 3, i // 9, 0) end
    expanded = buf:is_expanded()
  end))");
  // The script's last line stores is_expanded() in the global `expanded`, which is read back here
  // after the generation.
  const GeneratedChunk g = generate(vm);
  EXPECT_EQ(global(vm, "m", "expanded"), "true");
  // Block 0 was written whole before any cell write switched the buffer to cell form, and it still
  // reads back whole afterwards.
  EXPECT_EQ(g.chunk.get_block_local(0, 0, 0), BlockView(Whole{3}));
  // The bottom layer of cells: x + 9z for x, z in 0..2.
  EXPECT_EQ(g.chunk.get_block_local(1, 0, 0), BlockView(Partial{2, 0b000'000'111'000'000'111'000'000'111}));
  // Cell 0 gets material 2 and cell 26 (sx = sy = sz = 2, so 2 + 3*2 + 9*2) gets material 3. With
  // two materials the block is neither Whole nor Partial, and index 2 is the mixed form.
  block::Cells two{};
  two[0] = 2;
  two[26] = 3;
  EXPECT_EQ(g.chunk.get_block_local(2, 0, 0).cells(), two);
  EXPECT_EQ(g.chunk.get_block_local(2, 0, 0).index(), 2u);  // mixed
  // Block 3 was written whole with 6, then all 27 cells (i % 3, (i // 3) % 3, i // 9 covers 0..26)
  // were set to 0; a block whose cells are all air reads back as Whole{0}.
  EXPECT_EQ(g.chunk.get_block_local(3, 0, 0), BlockView(Whole{0}));
  EXPECT_TRUE(g.fluid.is_dry());
}

TEST(Generation, AFullFluidLayerComesBackWhole) {
  LuaVm vm = make_generation_vm();
  // An empty mod `m`, the one the generator list below names.
  generation_load(vm, "m", "");
  // A native generator standing in for the fluid fills, which write the layer directly.
  with_state(vm, [](lua_State* L) {
    // The closure takes the buffer handle exclusively and writes every third cell. Coordinates x =
    // i % 16, y = (i / 16) % 16, z = i / 256 put cell i at index x + 16y + 256z, which is why
    // get(i) below reads the same i.
    binding::push_closure(L, [](lua_State* s) {
      handle::ExclusiveReceiver<BufferHandle> self(s);
      for (std::uint32_t i = 0; i < 4096; i += 3)
        self->buffer.fluid().set(i % 16, (i / 16) % 16, i / 256,
                                 fluid::make_state(2, static_cast<std::uint16_t>(1 + i % 27)));
      self->buffer.fluid().set(0, 0, 0, fluid::make_state(0, 5));  // an id-less state is not wet
      return 0;
    });
    // The closure goes under "vossik.on_generate.m" and "m" is listed first in
    // "vossik.generators", the same two places the failing-function test below fills.
    binding::set_named(L, "vossik.on_generate.m");
    binding::push_named(L, "vossik.generators");
    lua_pushstring(L, "m");
    lua_rawseti(L, -2, 1);
  });
  const GeneratedChunk g = generate(vm);
  ASSERT_FALSE(g.fluid.is_dry());
  // i = 0, 3, ..., 4095 gives 4095 / 3 + 1 = 1366 writes. Cell 0 was then overwritten with an
  // id-less state, which does not count as wet, so 1365 remain; 4096u / 3 is also 1365.
  EXPECT_EQ(g.fluid.wet_count(), 4096u / 3 + 1 - 1);
  // The layer comes back with one state for every one of the 4096 cells, not a sparse list.
  ASSERT_EQ(g.fluid.states().size(), 4096u);
  for (std::uint32_t i = 0; i < 4096; ++i) {
    // Cell 0 keeps its id-less state even though it is not counted as wet; the other multiples of
    // 3 keep what was written; every other cell is 0.
    const fluid::Fluid want = i == 0       ? fluid::make_state(0, 5)
                              : i % 3 == 0 ? fluid::make_state(2, static_cast<std::uint16_t>(1 + i % 27))
                                           : 0;
    ASSERT_EQ(g.fluid.get(i), want) << i;
  }
}

// ---- Routing ----

TEST(Generation, RoutesByDomain) {
  Capture capture;
  LuaVm vm = make_generation_vm();
  generation_load(vm, "over", "game.register_on_generate(function(buf, pos) buf:fill_all(9) end)");
  // my_mod never calls register_on_generate, so its `ship` function runs only when a domain routes
  // to it.
  generation_load(vm, "my_mod", "function ship(buf, pos) seen = pos.domain buf:fill_all(4) end");
  add_domain(vm, "my_mod:ship", "my_mod", "ship");

  // "my_mod:ship/17" reaches the "my_mod:ship" generator, while pos.domain holds the full string
  // including "/17".
  const GeneratedChunk ship = generate(vm, {0, 0, 0}, "my_mod:ship/17");
  EXPECT_EQ(global(vm, "my_mod", "seen"), "my_mod:ship/17");
  EXPECT_EQ(ship.chunk.get_block_local(5, 5, 5), BlockView(Whole{4}));

  // A domain with no generator yields untouched air rather than an error. The overworld generator
  // of `over` does not run for it either, or the chunk would hold 9.
  EXPECT_TRUE(all_air(generate(vm, {0, 0, 0}, "other:place"))) << "a domain without a generator";
  // A bare "my_mod" does not match the registered "my_mod:ship", so nothing runs.
  EXPECT_TRUE(all_air(generate(vm, {0, 0, 0}, "my_mod"))) << "no base id matches";
  EXPECT_EQ(generate(vm).chunk.get_block_local(5, 5, 5), BlockView(Whole{9}));
  EXPECT_TRUE(vm.faulted_mods().empty());

  // A VM with no mods still generates successfully: the result is a uniform chunk of the start
  // material, here 12, with a dry fluid layer.
  LuaVm empty = make_generation_vm();
  auto start = empty.generate_chunk("overworld", SEED, {1, 2, 3}, 12);
  ASSERT_TRUE(start) << start.error().debug();
  ASSERT_EQ(start->chunk.palette().size(), 1u);
  EXPECT_EQ(start->chunk.palette()[0].material(), 12);
  EXPECT_TRUE(start->fluid.is_dry());
}

TEST(Generation, RoutingTablesThatCannotBeReadAreVmErrors) {
  LuaVm vm = make_generation_vm();
  // Both routing tables are replaced with non-tables. "overworld" reads the generator list and
  // "m:d" reads the domain table, so each path meets an unreadable table.
  with_state(vm, [](lua_State* L) {
    lua_pushinteger(L, 1);
    binding::set_named(L, "vossik.generators");
    lua_pushboolean(L, 1);
    binding::set_named(L, "vossik.domain_generators");
  });
  for (std::string_view domain : {"overworld", "m:d"}) {
    auto made = vm.generate_chunk(domain, SEED, {0, 0, 0}, 0);
    ASSERT_FALSE(made) << domain;
    // Broken routing data is a VM error, not a runtime error charged to a mod.
    EXPECT_EQ(made.error().kind(), ScriptError::Kind::Vm) << domain;
  }
}

// ---- Several generators, failures and faults ----

TEST(Generation, SecondGeneratorSeesTheFirstsWrites) {
  LuaVm vm = make_generation_vm();
  // Mod a writes a cell (expanding the buffer) and a whole block; mod b runs after a here, sees
  // the expanded buffer and overwrites block (1, 1, 1).
  generation_load(
      vm, "a",
      "game.register_on_generate(function(buf, pos) buf:set_subnode(0, 0, 0, 0, 0, 0, 2) buf:set_block(1, 1, 1, 5) end)");
  generation_load(
      vm, "b", "game.register_on_generate(function(buf, pos) saw = buf:is_expanded() buf:set_block(1, 1, 1, 6) end)");
  const GeneratedChunk g = generate(vm);
  EXPECT_EQ(global(vm, "b", "saw"), "true");
  EXPECT_EQ(g.chunk.get_block_local(1, 1, 1), BlockView(Whole{6}));
  // Partial{2, 1}: bit 0 is cell (0, 0, 0), the only cell a wrote.
  EXPECT_EQ(g.chunk.get_block_local(0, 0, 0), BlockView(Partial{2, 1}));
}

TEST(Generation, AFailingGeneratorFaultsItsModAndStopsTheChunk) {
  Capture capture;
  LuaVm vm = make_generation_vm();
  generation_load(vm, "a", "game.register_on_generate(function(buf, pos) buf:fill_all(3) error('broken') end)");
  generation_load(
      vm, "b", "runs = 0 game.register_on_generate(function(buf, pos) runs = runs + 1 buf:set_block(0, 0, 0, 8) end)");
  // a fills the buffer and then raises, so the whole chunk fails and its writes are returned
  // nowhere.
  auto failed = vm.generate_chunk("overworld", SEED, {0, 0, 0}, 0);
  ASSERT_FALSE(failed);
  const auto* runtime = failed.error().get_if<ScriptError::Runtime>();
  ASSERT_NE(runtime, nullptr) << failed.error().debug();
  EXPECT_EQ(runtime->mod_id, "a");
  EXPECT_EQ(runtime->context, "on_generate");
  EXPECT_NE(runtime->detail.find("broken"), std::string::npos);
  // b never ran: generation stops at the first failing generator.
  EXPECT_EQ(global(vm, "b", "runs"), "0");
  EXPECT_EQ(vm.faulted_mods(), std::vector<std::string>{"a"});
  // Exactly one log line, starting with the ERROR prefix (rfind at 0 is a prefix check) and
  // containing the error message.
  ASSERT_EQ(log_lines().size(), 1u);
  const std::string& line = log_lines()[0];
  EXPECT_EQ(line.rfind("ERROR vossik_core::script::lua_vm: disabling mod after generation failure mod_id=a error=", 0),
            0u)
      << line;
  EXPECT_NE(line.find(failed.error().message()), std::string::npos) << line;

  // The next generation skips the faulted mod a; b runs and writes block 0, and block (1, 0, 0)
  // stays at the start material because a's fill_all(3) is gone.
  const GeneratedChunk next = generate(vm);
  EXPECT_EQ(global(vm, "b", "runs"), "1");
  EXPECT_EQ(next.chunk.get_block_local(0, 0, 0), BlockView(Whole{8}));
  EXPECT_EQ(next.chunk.get_block_local(1, 0, 0), BlockView(Whole{0})) << "a's fill must not run again";
}

TEST(Generation, AnEndlessGeneratorRunsOutOfBudget) {
  LuaVm vm = make_generation_vm();
  generation_load(vm, "m", "game.register_on_generate(function(buf, pos) while true do end end)");
  auto failed = vm.generate_chunk("overworld", SEED, {0, 0, 0}, 0);
  ASSERT_FALSE(failed);
  // The message names the mod and the context it ran in.
  EXPECT_EQ(failed.error().message(), "mod `m` exceeded its instruction budget in on_generate");
  EXPECT_TRUE(vm.is_faulted("m"));
}

TEST(Generation, AListedModWithoutAFunctionIsAVmErrorAndFaultsNobody) {
  LuaVm vm = make_generation_vm();
  generation_load(vm, "m", "");
  // "m" is listed as a generator, but an integer stands where its function should be.
  with_state(vm, [](lua_State* L) {
    binding::push_named(L, "vossik.generators");
    lua_pushstring(L, "m");
    lua_rawseti(L, -2, 1);
    lua_pushinteger(L, 5);
    binding::set_named(L, "vossik.on_generate.m");
  });
  auto failed = vm.generate_chunk("overworld", SEED, {0, 0, 0}, 0);
  ASSERT_FALSE(failed);
  // Converting the stored value fails in the VM itself, so no mod is faulted: the failure lies in
  // the routing data, not in mod code.
  EXPECT_EQ(failed.error(), ScriptError(ScriptError::Vm{"lua54", "error converting Lua integer to function"}));
  EXPECT_TRUE(vm.faulted_mods().empty());
}

TEST(Generation, RegisteringTwiceKeepsOneListingWithTheLatestFunction) {
  LuaVm vm = make_generation_vm();
  generation_load(vm, "m", R"(calls = ""
    game.register_on_generate(function(buf, pos) calls = calls .. "old," end)
    game.register_on_generate(function(buf, pos) calls = calls .. "new," end))");
  generate(vm);
  // Only "new," appears: the second registration replaced the first function, and m is listed
  // once, otherwise the new function would have run twice.
  EXPECT_EQ(global(vm, "m", "calls"), "new,");
  with_state(vm, [](lua_State* L) {
    binding::push_named(L, "vossik.generators");
    EXPECT_EQ(lua_rawlen(L, -1), 1u);
  });
}

TEST(Generation, RegistrationRefusesANonFunctionAndAClosedWindow) {
  LuaVm vm = make_generation_vm();
  // A non-function argument fails the whole load with a conversion error naming argument #1.
  auto refused = vm.load_mod("m", "game.register_on_generate(5)", "/nonexistent");
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().debug().find(
                "bad argument #1 to `register_on_generate`: error converting Lua integer to function"),
            std::string::npos)
      << refused.error().debug();
  // `later` registers only when it is called, which happens after freeze() has closed
  // registration.
  generation_load(vm, "late", "function later() game.register_on_generate(function() end) end");
  ASSERT_TRUE(vm.freeze());
  with_state(vm, [&](lua_State* L) {
    lua_rawgeti(L, LUA_REGISTRYINDEX, vm.environments().at("late"));
    lua_getfield(L, -1, "later");
    // Calls the function left on top of the stack with no arguments and no results.
    auto called = vm.call_armed(0, 0);
    ASSERT_FALSE(called);
    EXPECT_NE(called.error().text().find("mod `late`: registration is closed"), std::string::npos);
  });
  // Neither the refused argument nor the call after the freeze left an entry in the list.
  with_state(vm, [](lua_State* L) {
    binding::push_named(L, "vossik.generators");
    EXPECT_EQ(lua_rawlen(L, -1), 0u);
  });
}

TEST(Generation, EachGeneratorGetsItsOwnPos) {
  LuaVm vm = make_generation_vm();
  // a mutates its own pos table; b must still see the original values.
  generation_load(vm, "a", "game.register_on_generate(function(buf, pos) pos.x = 99 pos.domain = 'x' end)");
  generation_load(vm, "b", R"(game.register_on_generate(function(buf, pos)
    got = string.format("%d %d %d %s %d", pos.x, pos.y, pos.z, pos.domain, pos.seed)
    same = math.type(pos.seed) == "integer" and getmetatable(pos) == nil
  end))");
  // z is the smallest 32-bit integer, to check that the full signed range comes through.
  generate(vm, {-7, 8, -2147483648});
  // The seed appears as the signed 64-bit reading of SEED, so it prints as a negative number.
  EXPECT_EQ(global(vm, "b", "got"), "-7 8 -2147483648 overworld " + std::to_string(static_cast<std::int64_t>(SEED)));
  EXPECT_EQ(global(vm, "b", "same"), "true");
}

TEST(Generation, WorldSeedReachesEveryModAsTheSameSignedBits) {
  LuaVm vm = make_generation_vm();
  generation_load(vm, "a", "function seed() return game.world_seed end");
  generation_load(vm, "b", "");
  with_state(vm, [&](lua_State* L) {
    lua_rawgeti(L, LUA_REGISTRYINDEX, vm.environments().at("a"));
    lua_getfield(L, -1, "game");
    lua_getfield(L, -1, "world_seed");
    // game.world_seed is nil until set_world_seed is called.
    EXPECT_TRUE(lua_isnil(L, -1)) << "before the first set_world_seed";
  });
  vm.set_world_seed(SEED);
  EXPECT_EQ(vm.world_seed()->get(), SEED);
  // Both mods are checked, including b, which was loaded with empty source.
  for (const char* mod : {"a", "b"}) {
    with_state(vm, [&](lua_State* L) {
      lua_rawgeti(L, LUA_REGISTRYINDEX, vm.environments().at(mod));
      lua_getfield(L, -1, "game");
      lua_getfield(L, -1, "world_seed");
      ASSERT_TRUE(lua_isinteger(L, -1)) << mod;
      EXPECT_EQ(static_cast<std::uint64_t>(lua_tointeger(L, -1)), SEED) << mod;
      // Negative because the top bit of SEED is set.
      EXPECT_LT(lua_tointeger(L, -1), 0) << mod;
    });
  }
}

TEST(Generation, AKeptHandleWrittenLaterChangesNothingRead) {
  LuaVm vm = make_generation_vm();
  // The first generation only stores buf in a global; the second writes through that stored handle
  // instead of its own buf.
  generation_load(vm, "m", R"(game.register_on_generate(function(buf, pos)
    if kept then kept:fill_all(9) kept:set_subnode(0, 0, 0, 0, 0, 0, 9) else kept = buf end
  end))");
  const GeneratedChunk first = generate(vm);
  const GeneratedChunk second = generate(vm);
  // Neither chunk shows the writes through the kept handle, and no mod is faulted, so those writes
  // raised no error.
  EXPECT_TRUE(all_air(first));
  EXPECT_TRUE(all_air(second));
  EXPECT_TRUE(vm.faulted_mods().empty());
}

TEST(Generation, TheClassTableIsBuiltOnceAndReused) {
  LuaVm vm = make_generation_vm();
  const void* first = nullptr;
  // The handle class table does not exist before the first generation.
  with_state(vm, [](lua_State* L) { EXPECT_FALSE(handle::class_built<BufferHandle>(L)); });
  for (int i = 0; i < 3; ++i) {
    generate(vm);
    with_state(vm, [&](lua_State* L) {
      // The class table sits in the registry under the address of class_key as a light userdata
      // key; the same table must come back after each of the three generations.
      ASSERT_EQ(lua_rawgetp(L, LUA_REGISTRYINDEX, &handle::detail::class_key<BufferHandle>), LUA_TTABLE);
      if (first == nullptr) first = lua_topointer(L, -1);
      EXPECT_EQ(lua_topointer(L, -1), first);
    });
  }
}

// ---- The buffer methods ----

// One generator body, its result or error, and what the chunk then holds.
struct MethodCase {
  const char* name;
  ChunkPos pos;
  const char* call;  // an expression on `buf`
  const char* want;  // its value as tostring gives it, or the error raised ("~text": holding text)
  // Inspects the chunk that the generation produced after the call.
  std::function<void(const GeneratedChunk&)> check;
};

void expect_air(const GeneratedChunk& g) { EXPECT_TRUE(all_air(g)); }

TEST(Generation, BufferMethodsAnswerAndRefuseAsDocumented) {
  // Its shape mask 0x1FF sets bits 0 to 8, the nine cells with sz = 0. The same value, written as
  // the literal 40, appears in the call strings below.
  constexpr MaterialId SHAPED = 40;  // cells 0 to 8 only
  // In the call strings, methods that return nil let an `or` chain go on to the next call, so the
  // value of the final call (often is_expanded()) is what gets compared.
  const MethodCase cases[] = {
      {"set_block past the chunk",
       {0, 0, 0},
       "buf:set_block(16, 0, 0, 1)",
       "block (16, 0, 0) is outside the chunk",
       expect_air},
      {"set_block below 0 fails in conversion",
       {0, 0, 0},
       "buf:set_block(-1, 0, 0, 1)",
       "bad argument #2 to `set_block`: error converting Lua integer to u32 (out of range)",
       expect_air},
      {"a material past u16",
       {0, 0, 0},
       "buf:set_block(0, 0, 0, 65536)",
       "bad argument #5 to `set_block`: error converting Lua integer to u16 (out of range)",
       expect_air},
      {"a missing argument",
       {0, 0, 0},
       "buf:set_world(1, 2)",
       "bad argument #4 to `set_world`: error converting Lua nil to i32",
       expect_air},
      {"a float material is cut toward zero",
       {0, 0, 0},
       "buf:set_block(0, 0, 0, 7.9)",
       "nil",
       [](const GeneratedChunk& g) { EXPECT_EQ(g.chunk.get_block_local(0, 0, 0), BlockView(Whole{7})); }},
      {"set_subnode with a cell past the block stays in block form",
       {0, 0, 0},
       "buf:set_subnode(0, 0, 0, 3, 0, 0, 1) or buf:is_expanded()",
       "sub-node (3, 0, 0) is outside the 3x3x3 block",
       [](const GeneratedChunk& g) { EXPECT_EQ(g.chunk.palette().size(), 1u); }},
      {"set_subnode checks the block first",
       {0, 0, 0},
       "buf:set_subnode(0, 16, 0, 3, 0, 0, 1)",
       "block (0, 16, 0) is outside the chunk",
       expect_air},
      {"set_world lands across the floor",
       {-1, 0, 0},
       "buf:set_world(-1, 5, 0, 7)",
       "true",
       [](const GeneratedChunk& g) { EXPECT_EQ(g.chunk.get_block_local(15, 5, 0), BlockView(Whole{7})); }},
      {"set_world in another chunk", {0, 0, 0}, "buf:set_world(-1, 5, 0, 7)", "false", expect_air},
      {"set_subnode_world lands at local cell 47",
       {-1, 0, 0},
       "buf:set_subnode_world(-1, 0, 0, 7) and buf:is_expanded()",
       "true",
       [](const GeneratedChunk& g) {
         // World cell x = -1 lies in chunk -1: block floor(-1 / 3) = -1 is local block 15, and the
         // cell within it is -1 - 3 * (-1) = 2, hence bit 2 (local cell 15 * 3 + 2 = 47).
         EXPECT_EQ(g.chunk.get_block_local(15, 0, 0), BlockView(Partial{7, 1u << 2}));
       }},
      {"set_subnode_world in another chunk stays in block form",
       {0, 0, 0},
       "buf:set_subnode_world(-1, 0, 0, 7) or buf:is_expanded()",
       "false",
       expect_air},
      {"a shaped material airs the block's other cells",
       {0, 0, 0},
       "buf:fill_all(3) or buf:set_block(2, 0, 0, 40) or buf:is_expanded()",
       "true",
       [](const GeneratedChunk& g) {
         // Writing the shaped material fills only its shape cells 0x1FF and leaves the block's
         // other cells air, which forces cell form; the neighbouring block keeps stone whole
         // because stone's mask is FULL_MASK.
         EXPECT_EQ(g.chunk.get_block_local(2, 0, 0), BlockView(Partial{SHAPED, 0x1FF}));
         EXPECT_EQ(g.chunk.get_block_local(3, 0, 0), BlockView(Whole{3}));
       }},
      {"set_world writes through the shapes too",
       {0, 0, 0},
       "buf:set_world(2, 0, 0, 40)",
       "true",
       [](const GeneratedChunk& g) {
         // set_world returns true for a block inside this chunk and applies the same shape as
         // set_block.
         EXPECT_EQ(g.chunk.get_block_local(2, 0, 0), BlockView(Partial{SHAPED, 0x1FF}));
       }},
      {"fill_all leaves cell form",
       {0, 0, 0},
       "buf:set_subnode(1, 1, 1, 1, 1, 1, 5) or buf:fill_all(6) or buf:is_expanded()",
       "false",
       [](const GeneratedChunk& g) {
         // fill_all after a cell write returns the buffer to block form with a single palette
         // entry.
         ASSERT_EQ(g.chunk.palette().size(), 1u);
         EXPECT_EQ(g.chunk.palette()[0].material(), 6);
       }},
      {"fill_all called with a dot",
       {0, 0, 0},
       "buf.fill_all(5)",
       "error converting Lua integer to BufferHandle",
       expect_air},
      {"is_expanded called on a table",
       {0, 0, 0},
       "buf.is_expanded({})",
       "error converting Lua table to BufferHandle",
       expect_air},
      {"the class is not exposed", {0, 0, 0}, "getmetatable(buf)", "Vossik.ChunkBuffer", expect_air},
      {"a handle takes no fields",
       {0, 0, 0},
       "(function() buf.fill_all = 1 end)() or 'written'",
       "~attempt to index a BufferHandle value",
       expect_air},
  };
  // Each case gets a fresh VM with the two shaped blocks registered. The generator wraps the call
  // in pcall and stores tostring of the result or of the error in `out`, so a refused call never
  // faults the mod.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LuaVm vm = make_generation_vm();
    add_block(vm, "m:slab", SHAPED, 0x1FF);
    // FULL_MASK marks a block whose shape covers all cells, so stone stays whole.
    add_block(vm, "m:stone", 3, static_cast<lua_Integer>(block::FULL_MASK));
    generation_load(vm, "m",
                    std::string("game.register_on_generate(function(buf, pos) local ok, r = pcall(function() return ") +
                        c.call + " end) out = tostring(r) end)");
    const GeneratedChunk g = generate(vm, c.pos);
    const std::string out = global(vm, "m", "out");
    // A leading '~' asks for a substring match, for errors whose text carries extra position text
    // from Lua; c.want + 1 skips the marker.
    if (c.want[0] == '~') {
      EXPECT_NE(out.find(c.want + 1), std::string::npos) << out;
    } else {
      EXPECT_EQ(out, c.want);
    }
    c.check(g);
  }
}

// ---- The handle layer's refusals ----

// A second handle type, standing in for the ones the later generator functions add.
struct Probe {
  // Counts the touch() calls made on one Probe.
  int value = 0;
};

// Declared ahead so PROBE_METHODS can name them before the HandleType specialisation that uses the
// table.
int probe_touch(lua_State* L);
int probe_use_buffer(lua_State* L);
int probe_throw(lua_State* L);
constexpr handle::Method PROBE_METHODS[] = {{"touch", &handle::method<probe_touch>},
                                            {"use_buffer", &handle::method<probe_use_buffer>},
                                            {"throw", &handle::method<probe_throw>}};

}  // namespace
}  // namespace vossik_core::script::lua_vm

namespace vossik_core::script::lua_vm::handle {
template <>
struct HandleType<Probe> {
  // ProbeHandle is the name that conversion and borrow errors print; every Probe reports a fixed
  // 100 native bytes.
  static constexpr Tag tag = Tag::Stream;
  static constexpr std::string_view name = "ProbeHandle";
  static constexpr std::string_view class_name = "Vossik.Probe";
  static std::span<const Method> methods() { return PROBE_METHODS; }
  static std::size_t native_bytes(const Probe&) { return 100; }
};
}  // namespace vossik_core::script::lua_vm::handle

namespace vossik_core::script::lua_vm {
namespace {

int probe_touch(lua_State* L) {
  // The receiver is borrowed exclusively for the whole call; the count is returned after the
  // increment, so the first touch gives 1.
  handle::ExclusiveReceiver<Probe> self(L);
  ++self->value;
  lua_pushinteger(L, self->value);
  return 1;
}

// use_buffer(buffer, fn): borrows the buffer argument (shared) and calls `fn` while it holds it.
int probe_use_buffer(lua_State* L) {
  // Both borrows are held while fn at argument 3 runs, and argument 2 must be a buffer or the
  // error names `use_buffer`. Errors raised by fn propagate through lua_call out of this method.
  handle::Receiver<Probe> self(L);
  handle::Borrow<BufferHandle> buffer(L, 2, "use_buffer");
  lua_pushvalue(L, 3);
  lua_call(L, 0, 0);
  return 0;
}

// throw(kind): a native failure inside a method body.
int probe_throw(lua_State* L) {
  const handle::Receiver<Probe> self(L);
  // A true argument throws bad_alloc, which reaches Lua as "not enough memory"; otherwise the
  // runtime_error's text becomes the Lua error.
  if (lua_toboolean(L, 2)) throw std::bad_alloc();
  throw std::runtime_error("native failure");
}

// Gives the mods `probe()`, which makes a Probe, and `holding(buf, fn)`, which calls fn
// while it holds the buffer exclusively.
void install_probes(LuaVm& vm, const std::string& mod) {
  with_state(vm, [&](lua_State* L) {
    // The mod's environment must already exist, so this runs after the mod is loaded.
    lua_rawgeti(L, LUA_REGISTRYINDEX, vm.environments().at(mod));
    binding::push_closure(L, [](lua_State* s) {
      handle::make(s, Probe{});
      return 1;
    });
    lua_setfield(L, -2, "probe");
    binding::push_closure(L, [](lua_State* s) {
      // The exclusive borrow is held across lua_call, so any buffer method called inside fn finds
      // the buffer already borrowed exclusively.
      handle::ExclusiveReceiver<BufferHandle> held(s);
      lua_pushvalue(s, 2);
      lua_call(s, 0, 0);
      return 0;
    });
    lua_setfield(L, -2, "holding");
  });
}

TEST(Handles, RefusalsNameTheTypeAndChangeNothing) {
  struct Case {
    const char* name;
    const char* call;
    const char* want;
  };
  const Case cases[] = {
      {"a handle of another type as receiver", "buf.fill_all(probe(), 5)",
       "error converting Lua userdata to BufferHandle"},
      {"a buffer as another type's receiver", "probe().touch(buf)", "error converting Lua userdata to ProbeHandle"},
      {"another type where a buffer argument is taken", "probe():use_buffer(probe(), function() end)",
       "bad argument #2 to `use_buffer`: error converting Lua userdata to BufferHandle"},
      {"a write while the buffer is held exclusively", "holding(buf, function() buf:set_block(0, 0, 0, 5) end)",
       "error borrowing BufferHandle: it is already borrowed exclusively"},
      {"a read while the buffer is held exclusively", "holding(buf, function() buf:is_expanded() end)",
       "error borrowing BufferHandle: it is already borrowed exclusively"},
      {"a write while the buffer is borrowed shared", "probe():use_buffer(buf, function() buf:fill_all(5) end)",
       "error borrowing BufferHandle: it is already borrowed"},
      {"a read beside a shared borrow is fine", "probe():use_buffer(buf, function() buf:is_expanded() end) or 'ok'",
       "ok"},
      {"a native exception becomes a Lua error", "probe():throw(false)", "native failure"},
      {"a refused native allocation is a memory error", "probe():throw(true)", "not enough memory"},
  };
  // Every refusal is a Lua error caught by pcall, so the mod is never faulted and the chunk stays
  // air.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LuaVm vm = make_generation_vm();
    generation_load(vm, "m",
                    std::string("game.register_on_generate(function(buf, pos) local ok, r = pcall(function() return ") +
                        c.call + " end) out = tostring(r) end)");
    install_probes(vm, "m");
    const GeneratedChunk g = generate(vm);
    // Compared exactly: these refusal texts carry no position prefix.
    EXPECT_EQ(global(vm, "m", "out"), c.want);
    EXPECT_TRUE(all_air(g));
    EXPECT_TRUE(vm.faulted_mods().empty());
  }
}

TEST(Handles, ACollectedHandleRefusesEveryUse) {
  LuaVm vm = make_generation_vm();
  // A weak-keyed table hands back a handle that was finalised in the collection that found
  // it unreachable.
  load(vm, "m", R"(
    weak = setmetatable({}, { __mode = "k" })
    game.register_on_generate(function(buf, pos)
      if not first then first = true weak[buf] = true return end
      collectgarbage()
      for old in pairs(weak) do
        if old ~= buf then
          local ok, e = pcall(function() return old:set_block(0, 0, 0, 5) end) write = e
          ok, e = pcall(function() return old:is_expanded() end) read = e
        end
      end
      buf:set_block(1, 0, 0, 2)
    end))");
  // The first generation only stores its buffer as a weak key; the second runs a full collection
  // and then tries both a write and a read through the old handle.
  generate(vm);
  const GeneratedChunk g = generate(vm);
  const std::string write = global(vm, "m", "write");
  // The key may already be gone by the time the table is walked, in which case nothing was tried
  // and the test is skipped.
  if (write == "nil") GTEST_SKIP() << "the collector cleared the weak key before the probe saw it";
  EXPECT_EQ(write, "error borrowing BufferHandle: the userdata has been destructed");
  EXPECT_EQ(global(vm, "m", "read"), "error borrowing BufferHandle: the userdata has been destructed");
  // The current buffer still takes its write, and the write through the old handle reached
  // nothing.
  EXPECT_EQ(g.chunk.get_block_local(1, 0, 0), BlockView(Whole{2}));
  EXPECT_EQ(g.chunk.get_block_local(0, 0, 0), BlockView(Whole{0}));
}

// ---- Memory ----

TEST(Generation, KeptExpandedHandlesRunIntoTheMemoryLimit) {
  // A 16 MiB limit, so kept expanded buffers reach it within the 200-chunk loop.
  LuaVm vm = make_generation_vm(16 * MIB);
  generation_load(vm, "m", R"(kept = {}
    game.register_on_generate(function(buf, pos)
      kept[#kept + 1] = buf
      buf:set_subnode(0, 0, 0, 1, 1, 1, 3)
    end))");
  std::optional<ScriptError> failure;
  int made = 0;
  std::uint64_t held = 0;  // native memory after the last generation that succeeded
  // Each chunk is at a new x, and the loop stops at the first failure; the increment still runs
  // after the failing pass, so made counts attempts and made - 1 of them succeeded.
  for (; made < 200 && !failure; ++made) {
    auto g = vm.generate_chunk("overworld", SEED, {made, 0, 0}, 0);
    if (!g) {
      failure = g.error();
    } else {
      held = vm.native_memory();
    }
  }
  ASSERT_TRUE(failure) << "16 MiB held " << made << " expanded buffers";
  // Running out of memory is charged to mod m in on_generate, and the VM's usage stays within its
  // limit.
  EXPECT_EQ(*failure, ScriptError(ScriptError::OutOfMemory{"m", "on_generate"}));
  EXPECT_TRUE(vm.is_faulted("m"));
  EXPECT_GT(made, 20);
  EXPECT_LE(vm.memory_used(), vm.memory_limit());
  // Every kept buffer was charged while the mod held it; once it is faulted they are given back.
  constexpr std::uint64_t EXPANDED = detgen::buffer::CELLS * 2;
  // At least one expanded buffer's charge for each successful generation was still held before the
  // failure.
  EXPECT_GE(held, static_cast<std::uint64_t>(made - 1) * EXPANDED);
  // Once the mod is faulted its kept buffers are released, leaving less than four buffers' worth
  // of native memory.
  EXPECT_LT(vm.native_memory(), 4 * EXPANDED);
}

TEST(Generation, OrdinaryGenerationsKeepFewBuffersAlive) {
  LuaVm vm = make_generation_vm();
  // A large Lua heap: Lua alone would not collect again before it doubled.
  load(vm, "m", R"(big = {} for i = 1, 200000 do big[i] = i end
    game.register_on_generate(function(buf, pos) buf:set_block(pos.x % 16, 0, 0, 2) end))");
  add_block(vm, "m:a", 2);
  // After the freeze the generation context is kept, so the loop measures buffers alone.
  ASSERT_TRUE(vm.freeze());
  std::uint64_t most = 0;
  for (int i = 0; i < 20'000; ++i) {
    auto g = vm.generate_chunk("overworld", SEED, {i, 0, 0}, 0);
    ASSERT_TRUE(g) << g.error().debug();
    // The peak across 20 000 generations; the bound below, 1024 * 8192, is 1024 buffers of 8 KiB.
    most = std::max(most, vm.native_memory());
  }
  // Each live buffer holds 8 KiB. The collector steps for their charges, so the garbage
  // buffers stay within about the size of the Lua heap (3 MiB here); without those steps
  // thousands pile up before Lua's own allocations start the next cycle.
  EXPECT_LT(most, 1024u * 8192) << "about " << most / 8192 << " buffers alive at once";
}

TEST(Generation, ReleasingEveryHandleGivesItsChargeBack) {
  LuaVm vm = make_generation_vm();
  generation_load(
      vm, "m",
      "game.register_on_generate(function(buf, pos) buf:set_subnode(0, 0, 0, 0, 0, 0, 1) buf:fill_all(2) buf:set_world(0, 0, 0, 3) end)");
  // Each generation expands the buffer, refills it whole and writes one world block.
  for (int i = 0; i < 50; ++i) generate(vm, {i, 0, 0});
  // A full collection finalises every handle left from the 50 generations.
  with_state(vm, [](lua_State* L) { lua_gc(L, LUA_GCCOLLECT); });
  // Before the freeze no context is kept either: every charge has been given back.
  EXPECT_EQ(vm.native_memory(), 0u);
}

// ---- The context ----

TEST(GenerationContext, RegisteredBlocksGiveShapesAndPassableMaterials) {
  LuaVm vm = make_generation_vm();
  // The expectations below give slab material 2 and stone material 3; slab's first shape string
  // fills the bottom layer.
  generation_load(vm, "m", R"(
    game.register_block{id = 'slab', whole = true, shape = {'#########', '.........', '.........'}, passable = true}
    game.register_block{id = 'stone'}
    game.register_on_generate(function(buf, pos) buf:set_block(1, 1, 1, 3) buf:set_block(0, 0, 0, 2) end))");
  ASSERT_TRUE(vm.freeze());
  const auto context = vm.generation_context();
  // Only the slab is passable; stone, without `passable`, is not.
  EXPECT_EQ(context->passable, std::vector<MaterialId>{2});
  // The bottom layer of cells: sy = 0, so x + 9z.
  constexpr std::uint32_t BOTTOM = 0b000'000'111'000'000'111'000'000'111;
  // Stone has no shape, so only the slab appears in the shapes map.
  EXPECT_EQ(context->shapes, (std::map<MaterialId, std::uint32_t>{{2, BOTTOM}}));
  const GeneratedChunk g = generate(vm);
  // Writing the shaped material yields Partial with the bottom-layer mask, while stone stays
  // whole.
  EXPECT_EQ(g.chunk.get_block_local(0, 0, 0), BlockView(Partial{2, BOTTOM}));
  EXPECT_EQ(g.chunk.get_block_local(1, 1, 1), BlockView(Whole{3}));
}

TEST(GenerationContext, ReadsTheRegistryAsDocumented) {
  LuaVm vm = make_generation_vm();
  add_block(vm, "m:slab", 10, 0x1FF, true);
  add_block(vm, "m:full", 11, static_cast<lua_Integer>(block::FULL_MASK), true);
  add_block(vm, "m:plain", 12);
  add_block(vm, "m:empty", 4, 0);
  // Edits to the registry: "yes" is true by Lua truth, 511.0 is a float and gives no shape, 70000
  // does not fit a u16 material, and m:norules has a material but no rules table.
  with_state(vm, [](lua_State* L) {
    binding::push_named(L, "vossik.block_rules");
    lua_getfield(L, -1, "m:plain");
    lua_pushstring(L, "yes");  // Lua truth
    lua_setfield(L, -2, "passable");
    lua_pushnumber(L, 511.0);  // not an integer: no shape
    lua_setfield(L, -2, "shape");
    binding::push_named(L, "vossik.blocks");
    lua_pushinteger(L, 70000);  // not a material
    lua_setfield(L, -2, "m:huge");
    lua_pushinteger(L, 13);  // no rules
    lua_setfield(L, -2, "m:norules");
    // A fluid id table whose entries include an in-range id, an id of 300 and an integer key.
    lua_newtable(L);
    lua_pushinteger(L, 3);
    lua_setfield(L, -2, "m:water");
    lua_pushinteger(L, 300);
    lua_setfield(L, -2, "m:too_big");
    lua_pushinteger(L, 4);
    lua_rawseti(L, -2, 1);
    binding::set_named(L, "vossik.fluid_ids");
  });
  {
    const auto context = vm.generation_context();
    // 11 is passable even with a full mask; 12 is passable through the string "yes"; 13 has no
    // rules and is left out.
    EXPECT_EQ(context->passable, (std::vector<MaterialId>{10, 11, 12}));
    // A zero mask is kept as an entry, a FULL_MASK shape is not, and 12 has none because its shape
    // was a float.
    EXPECT_EQ(context->shapes, (std::map<MaterialId, std::uint32_t>{{4, 0}, {10, 0x1FF}}));
    // Only "m:water" → 3 is kept; "m:too_big" and the entry under key 1 are left out.
    EXPECT_EQ(context->fluid_ids.size(), 1u);
    EXPECT_EQ(context->fluid_ids.at("m:water"), 3);
  }
  auto passable = vm.passable_materials();
  // Sorted before comparing because the returned order is not relied on.
  std::sort(passable.begin(), passable.end());
  EXPECT_EQ(passable, (std::vector<MaterialId>{10, 11, 12}));
  EXPECT_EQ(vm.whole_shapes().size(), 2u);

  // An unreadable rules table gives empty results rather than an error.
  LuaVm broken = make_generation_vm();
  with_state(broken, [](lua_State* L) {
    lua_pushinteger(L, 1);
    binding::set_named(L, "vossik.block_rules");
  });
  EXPECT_TRUE(broken.passable_materials().empty());
  EXPECT_TRUE(broken.whole_shapes().empty());
}

TEST(GenerationContext, IsKeptAfterTheFreezeUntilInvalidated) {
  LuaVm vm = make_generation_vm();
  add_block(vm, "m:a", 5, 1);
  // Counts shape entries in the context as it is read at the moment of the call.
  const auto shapes = [&] { return vm.generation_context()->shapes.size(); };
  EXPECT_EQ(shapes(), 1u);
  add_block(vm, "m:b", 6, 1);
  EXPECT_EQ(shapes(), 2u) << "before the freeze the registry is read every time";
  ASSERT_TRUE(vm.freeze());
  // The freeze keeps the context it built; blocks added afterwards do not show up until
  // invalidate_generation_context() is called.
  EXPECT_EQ(shapes(), 2u);
  add_block(vm, "m:c", 7, 1);
  EXPECT_EQ(shapes(), 2u) << "kept";
  vm.invalidate_generation_context();
  EXPECT_EQ(shapes(), 3u);
}

}  // namespace
}  // namespace vossik_core::script::lua_vm
