/*
 * Tests a domain's Fluidics end to end: script writes and the wakes they cause, taking in loaded
 * chunks and which of their blocks wake, the gating of steps by fluid tick rates, the dirty and
 * moved sets that feed saving and unloading, the Wet view's reading of block materials, and the
 * reads offered to light. Helpers build a registry, air chunks with an optional stone floor, and a
 * volume sum. A Store keeps saved rows in a map so that a save and a reload can be checked for
 * lost fluid. The last test folds forty steps of flows and solver reports into one hash and
 * compares it with a recorded value.
 */
#include "server/fluid/fluidics.hpp"

#include <gtest/gtest.h>

#include <map>
#include <random>

namespace vossik_server::fluid {
namespace {

using vossik_core::block::BlockValue;
using vossik_core::block::Mixed;
using vossik_core::block::Partial;
using vossik_core::block::Whole;
using vossik_core::fluid::Fluids;
using vossik_core::fluid::make_state;
using vossik_core::fluid::Registered;
using vossik_core::fluid::state_id;
using vossik_core::fluid::state_volume;

// Material ids chosen for these tests; the roles in the comments hold only where a test puts
// LEAVES in the passable list and SAND or GRAVEL in the washes-away list.
constexpr MaterialId STONE = 5;
constexpr MaterialId LEAVES = 6;  // fluid passes through it
constexpr MaterialId SAND = 7;    // washed away
constexpr MaterialId GRAVEL = 8;  // washed away

// Registers the entries in order; the tests rely on them taking ids from 1 upward, as
// make_state(1, …) for the first fluid and LightReads' ids 2 and 3 show. EXPECT rather than
// ASSERT, so a refused entry is reported and the registry is still returned.
Fluids registry(std::initializer_list<Registered> entries) {
  Fluids fluids;
  for (const Registered& e : entries) EXPECT_TRUE(fluids.register_fluid(e).has_value());
  return fluids;
}

// tick_rate and evaporates default to 1 and 0; SlowFluidsGateTheSteps raises the rate and
// EvaporatingPool sets evaporates to 1.
Registered fluid_named(const char* name, std::uint8_t rate = 1, std::uint32_t evaporates = 0) {
  Registered r;
  r.name = name;
  r.tick_rate = rate;
  r.evaporates = evaporates;
  return r;
}

// Air chunks at the given positions, with a stone floor in the lowest layer of blocks.
Chunks air_chunks(std::initializer_list<ChunkPos> positions, bool floor = true) {
  Chunks chunks;
  for (const ChunkPos p : positions) {
    Chunk c = Chunk::uniform(p, vossik_core::material::AIR);
    // Chunk-local coordinates run 0..15, so the floor covers the whole 16 by 16 bottom layer at
    // local y 0; floor = false leaves the chunk all air, for tests that need nothing below or lay
    // their own blocks.
    if (floor) {
      for (std::uint32_t x = 0; x < 16; ++x)
        for (std::uint32_t z = 0; z < 16; ++z) c.set_block_local(x, 0, z, BlockValue(Whole{STONE}));
    }
    chunks.emplace(p, std::move(c));
  }
  return chunks;
}

// Adds state_volume of every block in each listed chunk's layer; a chunk with no layer adds
// nothing. Three full blocks of 27 sum to 81, the total the saving test holds constant.
std::uint64_t total(const Fluidics& f, std::initializer_list<ChunkPos> chunks) {
  std::uint64_t sum = 0;
  for (const ChunkPos c : chunks) {
    if (const FluidLayer* l = f.layer(c)) {
      for (const Fluid s : l->states()) sum += state_volume(s);
    }
  }
  return sum;
}

// Writing 0 over nothing still wakes seven blocks, the block and its six face neighbours, yet
// makes no layer and marks no chunk dirty, since nothing changed.
TEST(Fluidics, SetWritesWakesAndMarksDirtyOnlyOnChange) {
  Fluidics f;
  EXPECT_FALSE(f.set({3, 4, 5}, 0));
  EXPECT_EQ(f.solver().active().size(), 7u);
  EXPECT_TRUE(f.dirty().empty());
  EXPECT_EQ(f.layer({0, 0, 0}), nullptr);

  const Fluid water = make_state(1, 9);
  // Block x = -1 lies in chunk x = -1: negative coordinates belong to the chunk below zero, not to
  // chunk 0.
  EXPECT_TRUE(f.set({-1, 0, 0}, water));
  EXPECT_FALSE(f.set({-1, 0, 0}, water));
  EXPECT_EQ(f.dirty(), (std::set<ChunkPos>{{-1, 0, 0}}));
  EXPECT_EQ(f.at({-1, 0, 0}), water);

  // take_dirty hands over the chunk with its wet layer and empties the dirty set.
  auto saved = f.take_dirty();
  ASSERT_EQ(saved.size(), 1u);
  EXPECT_FALSE(saved[0].second.is_dry());
  EXPECT_TRUE(f.dirty().empty());

  // Draining the chunk's last wet block drops its layer; the save deletes the row.
  EXPECT_TRUE(f.set({-1, 0, 0}, 0));
  EXPECT_EQ(f.layer({-1, 0, 0}), nullptr);
  saved = f.take_dirty();
  ASSERT_EQ(saved.size(), 1u);
  EXPECT_EQ(saved[0].first, (ChunkPos{-1, 0, 0}));
  EXPECT_TRUE(saved[0].second.is_dry());

  // The tick hands the writes over first, in the order made.
  const auto flows = f.tick(nullptr, 1, 0);
  EXPECT_EQ(flows, (std::vector<Flow>{{{-1, 0, 0}, 0, water}, {{-1, 0, 0}, water, 0}}));
  // The first tick took the pending writes, and with no resident chunks the second tick reports
  // nothing.
  EXPECT_TRUE(f.tick(nullptr, 2, 0).empty());
}

TEST(Fluidics, PouredIntoUnloadedUntilTheChunkIsLoaded) {
  Fluidics f;
  // x = 20 falls in chunk x = 1, since 20 / 16 = 1.
  f.set({20, 1, 1}, make_state(1, 5));  // chunk (1, 0, 0), never loaded
  f.chunk_loaded({0, 0, 0}, FluidLayer{}, nullptr);
  f.set({2, 1, 1}, make_state(1, 5));  // chunk (0, 0, 0), loaded
  // Only the chunk written before any load is listed; (0, 0, 0) was loaded first, so its write
  // does not count.
  EXPECT_EQ(f.poured_into_unloaded(), (std::vector<ChunkPos>{{1, 0, 0}}));
  f.chunk_loaded({1, 0, 0}, FluidLayer{}, nullptr);  // a dry stored layer keeps the written one
  EXPECT_TRUE(f.poured_into_unloaded().empty());
  EXPECT_EQ(f.at({20, 1, 1}), make_state(1, 5));
}

TEST(Fluidics, TouchedChunksAreTheChunksOfTheFlows) {
  const std::vector<Flow> flows = {{{-1, 0, 0}, 0, 1}, {{15, 0, 0}, 0, 1}, {{0, 0, 0}, 1, 0}};
  // x = 15 and x = 0 both fall in chunk 0, so three flows touch two chunks.
  EXPECT_EQ(Fluidics::touched_chunks(flows), (std::set<ChunkPos>{{-1, 0, 0}, {0, 0, 0}}));
}

TEST(FluidicsWet, OccupancyWashingAndAbsorbencyFollowTheBlocks) {
  Chunks chunks = air_chunks({{0, 0, 0}}, false);
  Chunk& c = chunks.at({0, 0, 0});
  c.set_block_local(1, 0, 0, BlockValue(Whole{STONE}));
  c.set_block_local(2, 0, 0, BlockValue(Whole{LEAVES}));
  // Mask 0b111 sets three cells, hence the occupancy of 3 in the cases below.
  c.set_block_local(3, 0, 0, BlockValue(Partial{STONE, 0b111}));
  Mixed mixed;
  mixed.cells.fill(vossik_core::material::AIR);
  mixed.cells[0] = SAND;
  mixed.cells[1] = STONE;
  mixed.cells[2] = LEAVES;
  c.set_block_local(4, 0, 0, BlockValue(mixed));
  c.set_block_local(5, 0, 0, BlockValue(Whole{SAND}));
  // The mixed block with cells 1 and 2 turned to sand: three sand cells in all.
  Mixed sandy = mixed;
  sandy.cells[1] = SAND;
  sandy.cells[2] = SAND;
  c.set_block_local(6, 0, 0, BlockValue(sandy));
  // A fourth filled cell of gravel gives four cells of two listed materials.
  Mixed gravelly = sandy;
  gravelly.cells[5] = GRAVEL;
  c.set_block_local(7, 0, 0, BlockValue(gravelly));

  Layers layers;
  // Absorbs is indexed by material id, so nine slots reach GRAVEL at 8. Sand takes any fluid at 4
  // a step and turns to stone; stone takes only fluid 2 at 2 a step and keeps its material.
  Absorbs absorbs(9);
  absorbs[SAND] = AbsorbRule{STONE, 4, std::nullopt};
  absorbs[STONE] = AbsorbRule{std::nullopt, 2, FluidId{2}};
  const std::vector<MaterialId> passable = {LEAVES};
  const std::vector<MaterialId> washes = {SAND, GRAVEL};
  Wet w(layers, absorbs, passable, washes, &chunks);

  struct Case {
    BlockPos pos;
    std::optional<std::uint32_t> occupancy;
    bool washes;
    std::uint32_t absorbs_water;  // fluid 1
    std::uint32_t absorbs_two;    // fluid 2
  };
  const Case cases[] = {
      {{0, 0, 0}, 0u, false, 0, 0},             // air
      {{1, 0, 0}, 27u, false, 0, 2},            // stone, absorbing fluid 2 only
      {{2, 0, 0}, 0u, false, 0, 0},             // passable leaves
      {{3, 0, 0}, 3u, false, 0, 2},             // three cells of stone
      {{4, 0, 0}, 2u, false, 0, 0},             // sand, stone and leaves: mixed absorbs nothing
      {{5, 0, 0}, 27u, true, 4, 4},             // sand
      {{6, 0, 0}, 3u, true, 4, 4},              // three cells of sand (stored as a partial block)
      {{7, 0, 0}, 4u, true, 0, 0},              // mixed sand and gravel, both listed
      {{16, 0, 0}, std::nullopt, false, 0, 0},  // not resident
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.pos.x);
    EXPECT_EQ(w.occupancy(k.pos), k.occupancy);
    EXPECT_EQ(w.washes_away(k.pos), k.washes);
    EXPECT_EQ(w.absorbency(k.pos, 1), k.absorbs_water);
    EXPECT_EQ(w.absorbency(k.pos, 2), k.absorbs_two);
  }
  // A Wet with no chunks treats every block as not resident: no occupancy and nothing washes, even
  // where the chunks above hold blocks.
  Wet nowhere(layers, absorbs, passable, washes, nullptr);
  EXPECT_EQ(nowhere.occupancy({1, 0, 0}), std::nullopt);
  EXPECT_FALSE(nowhere.washes_away({5, 0, 0}));
}

// A write before the load makes a layer; a dry stored layer keeps it, a wet one replaces the whole
// layer.
TEST(Fluidics, ChunkLoadedKeepsOnDryAndReplacesOnFull) {
  Fluidics f;
  f.set({1, 1, 1}, make_state(1, 4));
  f.chunk_loaded({0, 0, 0}, FluidLayer{}, nullptr);
  EXPECT_EQ(f.at({1, 1, 1}), make_state(1, 4));
  std::vector<Fluid> states(4096, 0);
  // The layer index is x + 16 y + 256 z, so 2 + 32 + 512 marks block (2, 2, 2).
  states[2 + 16 * 2 + 256 * 2] = make_state(1, 6);
  f.chunk_loaded({0, 0, 0}, FluidLayer::from_blocks(states), nullptr);
  // The earlier write at (1, 1, 1) went with the replaced layer.
  EXPECT_EQ(f.at({1, 1, 1}), 0);
  EXPECT_EQ(f.at({2, 2, 2}), make_state(1, 6));
  EXPECT_TRUE(f.loaded().contains({0, 0, 0}));
}

TEST(Fluidics, LoadedChunkWakesOnlyBlocksThatCanAct) {
  const Fluids fluids = registry({fluid_named("m:water")});
  using vossik_core::fluid::solver::BlockSet;
  struct Case {
    const char* name;
    std::vector<std::pair<BlockPos, Fluid>> wet;
    BlockSet woken;
  };
  const Case cases[] = {
      {"a full block on the floor spreads", {{{8, 1, 8}, make_state(1, 27)}}, {{8, 1, 8}}},
      {"a one-cell film on the floor rests; a block in mid-air falls",
       {{{8, 1, 8}, make_state(1, 1)}, {{8, 5, 8}, make_state(1, 4)}},
       {{8, 5, 8}}},
      {"a column: the lower block, beside one full block, still spreads",
       {{{8, 1, 8}, make_state(1, 27)}, {{8, 2, 8}, make_state(1, 27)}},
       {{8, 1, 8}, {8, 2, 8}}},
      {"a block at the chunk's edge beside a chunk not resident", {{{0, 1, 8}, make_state(1, 27)}}, {{0, 1, 8}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fluidics f(fluids);
    Chunks chunks = air_chunks({{0, 0, 0}});
    std::vector<Fluid> states(4096, 0);
    for (const auto& [p, s] : c.wet) states[p.local_index()] = s;
    // Each case starts from a fresh Fluidics, so `active` holds only what this load woke.
    f.chunk_loaded({0, 0, 0}, FluidLayer::from_blocks(states), &chunks);
    EXPECT_EQ(f.solver().active(), c.woken);
  }
  // A chunk full of one full fluid in open air wakes nothing.
  {
    Fluidics f(fluids);
    Chunks chunks = air_chunks({{0, 0, 0}}, false);
    f.chunk_loaded({0, 0, 0}, FluidLayer::from_blocks(std::vector<Fluid>(4096, make_state(1, 27))), &chunks);
    EXPECT_TRUE(f.solver().active().empty());
  }
  // Deep inside a body of full fluid nothing wakes.
  {
    Fluidics f(fluids);
    Chunks chunks = air_chunks({{0, 0, 0}});
    std::vector<Fluid> states(4096, 0);
    // A 5 by 5 by 5 cube on the floor, x and z 4..8 and y 1..5; (6, 3, 6) is its centre, two
    // blocks from every face.
    for (std::uint32_t x = 4; x < 9; ++x)
      for (std::uint32_t y = 1; y < 6; ++y)
        for (std::uint32_t z = 4; z < 9; ++z) states[x + 16 * y + 256 * z] = make_state(1, 27);
    f.chunk_loaded({0, 0, 0}, FluidLayer::from_blocks(states), &chunks);
    EXPECT_FALSE(f.solver().active().contains({6, 3, 6}));
  }
  // Full blocks in a line on the floor across a chunk border, the neighbour's layer loaded
  // first: whether a block is at rest depends on the full blocks in the other chunk.
  struct Across {
    const char* name;
    std::vector<BlockPos> here;   // in chunk (0, 0, 0)
    std::vector<BlockPos> there;  // in chunk (1, 0, 0)
    std::vector<BlockPos> woken_here;
  };
  // By these expected sets, a line of two full blocks spreads, while three in a line, or one
  // beside a stacked pair, rests.
  const Across across[] = {
      {"one here, two there: at rest", {{15, 1, 8}}, {{16, 1, 8}, {17, 1, 8}}, {}},
      {"one here, one there: spreads", {{15, 1, 8}}, {{16, 1, 8}}, {{15, 1, 8}}},
      {"two here, one there: at rest", {{14, 1, 8}, {15, 1, 8}}, {{16, 1, 8}}, {}},
      {"two here, none there: both spread", {{14, 1, 8}, {15, 1, 8}}, {}, {{14, 1, 8}, {15, 1, 8}}},
      {"two there, one on the other: at rest", {{15, 1, 8}}, {{16, 1, 8}, {16, 2, 8}}, {}},
  };
  for (const auto& c : across) {
    SCOPED_TRACE(c.name);
    Fluidics f(fluids);
    Chunks chunks = air_chunks({{0, 0, 0}, {1, 0, 0}});
    const auto layer_of = [](const std::vector<BlockPos>& blocks) {
      std::vector<Fluid> states(4096, 0);
      for (const BlockPos p : blocks) states[p.local_index()] = make_state(1, 27);
      return FluidLayer::from_blocks(states);
    };
    // The neighbour's layer goes in first, so the wake check of (0, 0, 0) looks up the full blocks
    // across the border in it; wakes inside (1, 0, 0) are filtered out below and not compared.
    f.chunk_loaded({1, 0, 0}, layer_of(c.there), &chunks);
    f.chunk_loaded({0, 0, 0}, layer_of(c.here), &chunks);
    std::vector<BlockPos> woken_here;
    for (const BlockPos p : f.solver().active()) {
      if (p.chunk() == ChunkPos{0, 0, 0}) woken_here.push_back(p);
    }
    EXPECT_EQ(woken_here, c.woken_here);
  }
}

// Rates 2 and 3 make a step run on ticks 2, 3, 4 and 6 but not on 1, 5 or 7: the table matches a
// step whenever the tick is a multiple of either rate.
TEST(Fluidics, SlowFluidsGateTheSteps) {
  Fluidics f(registry({fluid_named("m:two", 2), fluid_named("m:three", 3)}));
  Chunks chunks = air_chunks({{0, 0, 0}});
  struct Case {
    std::uint64_t tick;
    bool steps;
  };
  const Case cases[] = {{1, false}, {2, true}, {3, true}, {4, true}, {5, false}, {6, true}, {7, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tick);
    // Touching a block queues work each tick, so only whether some fluid is due decides if a step
    // runs.
    f.solver().touch({9, 9, 9});
    f.tick(&chunks, c.tick, 0);
    // A step moves the woken blocks out of `active`.
    EXPECT_EQ(f.solver().active().empty(), c.steps);
  }
}

// The periodic fluid save and the unload phase over a plain map of stored rows.
struct Store {
  std::map<ChunkPos, FluidLayer> rows;
  void save(std::vector<std::pair<ChunkPos, FluidLayer>> layers) {
    for (auto& [c, l] : layers) {
      // A dry layer deletes the row, as take_dirty hands over drained chunks; any other layer
      // replaces it.
      if (l.is_dry()) {
        rows.erase(c);
      } else {
        rows.insert_or_assign(c, std::move(l));
      }
    }
  }
  // A chunk with no row loads as a dry layer.
  FluidLayer load(ChunkPos c) const {
    auto it = rows.find(c);
    return it == rows.end() ? FluidLayer{} : it->second;
  }
};

// Three full blocks of 27 at x = 15 hold 81 units and this water never evaporates, so the total
// must stay 81 through 40 ticks and again after reloading from the rows saved from both take_dirty
// and take_moved.
TEST(FluidicsSaving, FlowingFluidIsSavedAndReloadsWithTheSameTotal) {
  const Fluids fluids = registry({fluid_named("m:water")});
  Chunks chunks = air_chunks({{0, 0, 0}, {1, 0, 0}});
  Store store;
  Fluidics f(fluids);
  // Both chunks are taken in through chunk_loaded, so the solver's moves in either count as moved.
  for (const ChunkPos c : {ChunkPos{0, 0, 0}, ChunkPos{1, 0, 0}}) f.chunk_loaded(c, store.load(c), &chunks);
  // A pool at the chunks' border flows across it.
  for (std::int32_t y = 1; y < 4; ++y) f.set({15, y, 8}, make_state(1, 27));
  store.save(f.take_dirty());
  for (std::uint64_t t = 0; t < 40; ++t) {
    f.tick(&chunks, t, 0);
    store.save(f.take_dirty());
    store.save(f.take_moved());
  }
  EXPECT_GT(total(f, {{1, 0, 0}}), 0u);
  EXPECT_EQ(total(f, {{0, 0, 0}, {1, 0, 0}}), 81u);

  // A fresh Fluidics loading the saved rows must find the same 81 units, which fails if any moved
  // chunk's change never reached the store.
  Fluidics again(fluids);
  for (const ChunkPos c : {ChunkPos{0, 0, 0}, ChunkPos{1, 0, 0}}) again.chunk_loaded(c, store.load(c), &chunks);
  EXPECT_EQ(total(again, {{0, 0, 0}, {1, 0, 0}}), 81u);
}

// Chunk (1, 0, 0) is resident but never taken in with chunk_loaded, so fluid flowing into it gets
// a layer yet no moved mark: only loaded chunks are tracked.
TEST(FluidicsSaving, ChunkWhoseStoredFluidWasNeverLoadedIsNotMarked) {
  Fluidics f(registry({fluid_named("m:water")}));
  Chunks chunks = air_chunks({{0, 0, 0}, {1, 0, 0}});
  f.chunk_loaded({0, 0, 0}, FluidLayer{}, &chunks);  // (1, 0, 0) is resident, its fluid not taken in
  for (std::int32_t y = 1; y < 4; ++y) f.set({15, y, 8}, make_state(1, 27));
  // Clears the marks of the script's writes, so later marks come from the solver alone; solver
  // moves never mark dirty.
  f.take_dirty();
  for (std::uint64_t t = 0; t < 10; ++t) f.tick(&chunks, t, 0);
  EXPECT_NE(f.layer({1, 0, 0}), nullptr);  // fluid did flow there
  EXPECT_FALSE(f.moved().contains({1, 0, 0}));
  EXPECT_TRUE(f.moved().contains({0, 0, 0}));
  EXPECT_TRUE(f.dirty().empty());
}

TEST(FluidicsSaving, EvaporatingPoolCanUnloadAndIsWrittenAsItDoes) {
  Fluidics f(registry({fluid_named("m:water", 1, 1)}));  // every roll succeeds
  Chunks chunks = air_chunks({{0, 0, 0}});
  Chunk& c = chunks.at({0, 0, 0});
  // A one-block basin so the pool cannot spread.
  for (const auto& [x, z] : {std::pair{4u, 5u}, std::pair{6u, 5u}, std::pair{5u, 4u}, std::pair{5u, 6u}}) {
    c.set_block_local(x, 1, z, BlockValue(Whole{STONE}));
  }
  Store store;
  f.chunk_loaded({0, 0, 0}, store.load({0, 0, 0}), &chunks);
  f.set({5, 1, 5}, make_state(1, 20));
  store.save(f.take_dirty());
  // Two evaporating ticks shrink the pool; the chunk then sits only in moved, not in dirty.
  f.tick(&chunks, 0, 0);
  f.tick(&chunks, 1, 0);
  EXPECT_LT(state_volume(f.at({5, 1, 5})), 20u);
  EXPECT_TRUE(f.dirty().empty());
  EXPECT_TRUE(f.moved().contains({0, 0, 0}));
  const Fluid now = f.at({5, 1, 5});
  // unload hands over the layer as it is now, since the solver moved fluid in the chunk since the
  // last save, and drops both the layer and the loaded mark.
  const std::optional<FluidLayer> written = f.unload({0, 0, 0});
  ASSERT_TRUE(written.has_value());
  EXPECT_EQ(written->get(5u, 1u, 5u), now);
  EXPECT_EQ(f.layer({0, 0, 0}), nullptr);
  EXPECT_FALSE(f.loaded().contains({0, 0, 0}));
  // With the layer and its marks gone, a second unload has nothing to write.
  EXPECT_FALSE(f.unload({0, 0, 0}).has_value());
}

TEST(Fluidics, LightReads) {
  // Registration order gives water id 1, lava id 2 with material 12 and falloff 3, and the
  // placeholder id 3.
  Registered glowing = fluid_named("m:lava");
  glowing.material = 12;
  glowing.light_falloff = 3;
  Fluids fluids = registry({fluid_named("m:water"), glowing});
  ASSERT_TRUE(fluids.register_placeholder("m:gone").has_value());
  const Fluidics f(fluids);
  EXPECT_TRUE(f.any_falloff());
  EXPECT_EQ(f.material(2), std::optional<MaterialId>(12));
  // The placeholder reports material 0 rather than none; ids 0 and 4 are not registered and have
  // none.
  EXPECT_EQ(f.material(3), std::optional<MaterialId>(0));
  EXPECT_EQ(f.material(0), std::nullopt);
  EXPECT_EQ(f.material(4), std::nullopt);
  EXPECT_EQ(f.falloff(2), 3);
  // An unregistered id has falloff 0.
  EXPECT_EQ(f.falloff(9), 0);
  // any_falloff holds only when some registered fluid has a falloff.
  EXPECT_FALSE(Fluidics(registry({fluid_named("m:water")})).any_falloff());
  EXPECT_FALSE(Fluidics().any_falloff());
}

// Fluid stepped over eight chunks around the origin with scattered stone, leaves, sand, partial
// and mixed blocks, some of it poured beyond the resident chunks: the flows and reports, step by
// step, as recorded before the solver's queues and the wet view were last reworked.
TEST(Fluidics, StepsOverChunksMatchRecordedBehaviour) {
  // Water evaporating at 9 and a slow fluid due every second tick, over eight chunks spanning -1
  // to 0 on each axis, none with a floor.
  Fluidics f(registry({fluid_named("m:water", 1, 9), fluid_named("m:slow", 2)}));
  Absorbs absorbs(9);
  absorbs[SAND] = AbsorbRule{STONE, 2, std::nullopt};
  f.set_materials(absorbs, std::make_shared<const std::vector<MaterialId>>(std::vector<MaterialId>{LEAVES}),
                  std::make_shared<const std::vector<MaterialId>>(std::vector<MaterialId>{SAND}));
  Chunks chunks = air_chunks(
      {{-1, -1, -1}, {-1, -1, 0}, {0, -1, -1}, {0, -1, 0}, {-1, 0, -1}, {-1, 0, 0}, {0, 0, -1}, {0, 0, 0}}, false);
  // A fixed seed makes the layout and the pours the same on every run; the hash depends on the
  // exact sequence of rng() calls, so changing their number or order changes the expected value.
  std::mt19937 rng(7);
  // x runs to 17, past the resident edge at 15, so some fluid is poured into chunk x = 1, which is
  // never loaded.
  for (std::int32_t x = -16; x <= 17; ++x)
    for (std::int32_t y = -8; y <= 6; ++y)
      for (std::int32_t z = -12; z <= 11; ++z) {
        const BlockPos p{x, y, z};
        const auto roll = rng() % 24;
        // Blocks only where x ≤ 15: y = -8 is a solid stone floor, and elsewhere 4 rolls in 24
        // place a block (0 stone, 1 sand, 2 a nine-cell partial stone, 3 mixed stone and leaves).
        // Other places get fluid a quarter of the time, id 1 or 2, volume 1..27.
        if (x <= 15 && (y == -8 || roll < 4)) {
          Mixed mixed;
          mixed.cells.fill(vossik_core::material::AIR);
          mixed.cells[0] = STONE;
          mixed.cells[4] = LEAVES;
          const BlockValue v = y == -8 || roll == 0 ? BlockValue(Whole{STONE})
                               : roll == 1          ? BlockValue(Whole{SAND})
                               : roll == 2          ? BlockValue(Partial{STONE, 0x1FF})
                                                    : BlockValue(mixed);
          // x & 15 gives the local coordinate for negatives too: -1 & 15 = 15, the last block of
          // chunk -1.
          chunks.at(p.chunk()).set_block_local(static_cast<std::uint32_t>(x & 15), static_cast<std::uint32_t>(y & 15),
                                               static_cast<std::uint32_t>(z & 15), v);
        } else if (y > -8 && rng() % 4 == 0) {
          f.set(p, make_state(static_cast<FluidId>(1 + rng() % 2), static_cast<std::uint16_t>(1 + rng() % 27)));
        }
      }
  for (const ChunkPos c : {ChunkPos{-1, -1, -1}, ChunkPos{-1, -1, 0}, ChunkPos{0, -1, -1}, ChunkPos{0, -1, 0},
                           ChunkPos{-1, 0, -1}, ChunkPos{-1, 0, 0}, ChunkPos{0, 0, -1}, ChunkPos{0, 0, 0}}) {
    // The fluid was poured before these loads; a dry stored layer keeps what was written.
    f.chunk_loaded(c, FluidLayer{}, &chunks);
  }
  // Folds each value into the hash byte by byte, lowest byte first, in FNV-1a style.
  std::uint64_t h = 0xcbf29ce484222325ULL;
  const auto add = [&h](std::uint64_t v) {
    for (int i = 0; i < 8; ++i) {
      h ^= (v >> (8 * i)) & 0xFF;
      h *= 0x100000001b3ULL;
    }
  };
  const auto add_pos = [&](BlockPos p) {
    // x fills the high 32 bits and y the low 32 bits of one value; z goes in a second.
    add((std::uint64_t{static_cast<std::uint32_t>(p.x)} << 32) | static_cast<std::uint32_t>(p.y));
    add(static_cast<std::uint32_t>(p.z));
  };
  std::size_t moves = 0;
  for (std::uint64_t t = 0; t < 40; ++t) {
    const std::vector<Flow> flows = f.tick(&chunks, t, 99);
    moves += flows.size();
    add(flows.size());
    for (const Flow& fl : flows) {
      add_pos(fl.pos);
      // The old state sits 16 bits above the new one.
      add((std::uint64_t{fl.old_state} << 16) | fl.new_state);
    }
    // The take_ calls drain the solver's reports, so each tick's hash covers only that step's
    // blocked moves, washed blocks and absorptions.
    for (const auto& b : f.solver().take_blocked()) {
      add_pos(b.from);
      add_pos(b.into);
      add((std::uint64_t{b.volume} << 24) | (std::uint64_t{b.fluid} << 16) | (std::uint64_t{b.other} << 8) |
          b.other_fluid);
    }
    for (const BlockPos p : f.solver().take_washed()) add_pos(p);
    for (const auto& a : f.solver().take_absorbed()) {
      add_pos(a.block);
      add((std::uint64_t{a.amount} << 8) | a.fluid);
    }
    add(f.solver().carried_count());
  }
  // More than 1000 flows shows the run did real work, so the hash is not that of a near idle
  // solver.
  EXPECT_GT(moves, 1000u);
  // Prints the hash in hex on mismatch.
  EXPECT_EQ(h, 0xd44c6838218158d4ULL) << std::hex << "0x" << h;
}

}  // namespace
}  // namespace vossik_server::fluid
