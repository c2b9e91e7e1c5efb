/*
 * Tests the fluid worlds and the scripts' two handles over them. Shared is driven through the
 * lock, to show that reads and refused writes make no world and that writes land only in resident
 * chunks. Ponds is driven directly, for the order of domain names, the material lists reaching
 * every world, and the dirty chunks handed to the saves and by unloading. Edits runs over real
 * input queues, to show block names turning into queued seeds, unknown names and whole-only
 * materials being refused, and the queue's capacity being the limit.
 */
#include "server/fluid/ponds.hpp"

#include <gtest/gtest.h>

#include "core/test_support/log_capture.hpp"
#include "server/transport/endpoint/input_queues.hpp"

namespace vossik_server::fluid {
namespace {

using transport::endpoint::InputQueues;
using transport::endpoint::QueuedSeed;
using vossik_core::block::BlockValue;
using vossik_core::block::Whole;
using vossik_core::fluid::Fluids;
using vossik_core::fluid::make_state;
using vossik_core::fluid::Registered;
using vossik_core::test_support::LogCapture;

// The floor material of the test chunks, so fluid poured at y 1 and above has a block beneath it.
constexpr MaterialId STONE = 5;
constexpr MaterialId SAND = 7;  // only ever whole, as a bottom half

// Water registers first and takes id 1; the placeholder takes id 2, which the first test expects
// fluid_id to still answer.
Fluids registry() {
  Fluids fluids;
  Registered water;
  water.name = "m:water";
  EXPECT_TRUE(fluids.register_fluid(water));
  EXPECT_TRUE(fluids.register_placeholder("gone:tar"));
  return fluids;
}

// Each call builds a fresh locked Ponds with no absorption rules, so no two tests share fluid
// state.
std::shared_ptr<Locked> locked() { return std::make_shared<Locked>(registry(), Absorbs{}); }

TEST(Ponds, ScriptsReadAndWriteOnlyResidentChunksAndMakeNoDomain) {
  auto ponds = locked();
  Shared shared(ponds);
  // A read in a domain without a world answers 0, and the next two checks show that it made no
  // world.
  EXPECT_EQ(shared.fluid_at("caves", {1, 2, 3}), 0);
  EXPECT_EQ(ponds->read()->find("caves"), nullptr);
  EXPECT_TRUE(ponds->read()->worlds().empty());

  // A state of fluid id 1, the water registry() entered first.
  const Fluid water = make_state(1, 27);
  EXPECT_FALSE(shared.set_fluid_at("caves", {1, 2, 3}, water)) << "no such domain";
  EXPECT_FALSE(shared.set_fluid_at("nowhere", {1, 2, 3}, water)) << "no such domain";
  EXPECT_TRUE(ponds->read()->worlds().empty()) << "a refused write makes no fluid world";
  // Loading chunk (0, 0, 0) into a new world for "caves" is what lets the later write at (1, 2, 3)
  // succeed; no block chunks are passed because nothing is ticked here.
  ponds->write()->of("caves").chunk_loaded({0, 0, 0}, FluidLayer{}, nullptr);
  // With 16-wide chunks, x 16 falls in chunk (1, 0, 0) and y -1 in chunk (0, -1, 0), neither of
  // which is resident.
  EXPECT_FALSE(shared.set_fluid_at("caves", {16, 2, 3}, water)) << "a chunk that is not resident";
  EXPECT_FALSE(shared.set_fluid_at("caves", {1, -1, 3}, water)) << "a chunk that is not resident";
  // The refused writes left nothing recorded as poured into unloaded chunks.
  EXPECT_TRUE(ponds->read()->find("caves")->poured_into_unloaded().empty());
  EXPECT_TRUE(shared.set_fluid_at("caves", {1, 2, 3}, water));
  EXPECT_NE(ponds->read()->find("caves"), nullptr);
  EXPECT_EQ(shared.fluid_at("caves", {1, 2, 3}), water);
  // Writing the state that is already there changes nothing and answers false.
  EXPECT_FALSE(shared.set_fluid_at("caves", {1, 2, 3}, water));  // already there
  EXPECT_EQ(shared.fluid_at("overworld", {1, 2, 3}), 0);         // domains share no fluid

  EXPECT_EQ(shared.fluid_id("m:water"), 1);
  EXPECT_EQ(shared.fluid_id("gone:tar"), 2);  // a placeholder keeps its id
  EXPECT_EQ(shared.fluid_id("m:lava"), std::nullopt);
  EXPECT_EQ(shared.fluid_id(""), std::nullopt);
}

TEST(Ponds, DomainsAreListedInByteOrderAndShareTheMaterialLists) {
  Ponds ponds(registry(), Absorbs{});
  // Four worlds are made out of order, and "a" is asked for a second time, which must not add a
  // fifth entry.
  for (const char* d : {"b", "a", "B", "aa"}) ponds.of(d);
  ponds.of("a");  // the same world again
  // Byte order puts uppercase "B" before every lowercase name and the prefix "a" before "aa".
  const std::vector<std::string_view> want = {"B", "a", "aa", "b"};
  EXPECT_EQ(ponds.wet_domains(), want);

  // The lists are set after four worlds exist and before "later" is made, so both kinds of world
  // must see them; sorting keeps the duplicate 7.
  ponds.set_passable({7, 3, 7});
  ponds.set_washes_away({9, 1});
  ponds.of("later");
  const std::vector<MaterialId> passable = {3, 7, 7};
  const std::vector<MaterialId> washes = {1, 9};
  EXPECT_EQ(ponds.passable(), passable);
  for (const auto& [name, world] : ponds.worlds()) {
    // Each world, "later" included, must hold the lists and not lack them.
    ASSERT_TRUE(world.passable()) << name;
    EXPECT_EQ(*world.passable(), passable) << name;
    EXPECT_EQ(*world.washes_away(), washes) << name;
  }
}

// Air chunks with a stone floor.
Chunks floored(std::initializer_list<ChunkPos> positions) {
  // Each chunk starts as all air, and its bottom layer, y 0, is then made stone across all 16 by
  // 16 columns.
  Chunks chunks;
  for (const ChunkPos p : positions) {
    Chunk c = Chunk::uniform(p, vossik_core::material::AIR);
    for (std::uint32_t x = 0; x < 16; ++x)
      for (std::uint32_t z = 0; z < 16; ++z) c.set_block_local(x, 0, z, BlockValue(Whole{STONE}));
    chunks.emplace(p, std::move(c));
  }
  return chunks;
}

TEST(Ponds, TakeDirtyHandsOverWrittenAndMovedChunksByDomainThenChunk) {
  Ponds ponds(registry(), Absorbs{});
  Chunks chunks = floored({{0, 0, 0}, {1, 0, 0}});
  Fluidics& b = ponds.of("b");
  // Both chunks are loaded dry, with their blocks, so the solver can move fluid across their
  // shared border between x 15 and x 16.
  for (const ChunkPos c : {ChunkPos{0, 0, 0}, ChunkPos{1, 0, 0}}) b.chunk_loaded(c, FluidLayer{}, &chunks);
  // A pool at the chunks' border flows across it: the solver moves fluid in both chunks.
  for (std::int32_t y = 1; y < 4; ++y) b.set({15, y, 8}, make_state(1, 27));
  // This take clears the write into chunk (0, 0, 0), so below only the solver's moves and the
  // later writes are dirty.
  ponds.take_dirty();
  // Ten ticks are enough for the solver to move fluid in both chunks, which the two assertions
  // check before going on.
  for (std::uint64_t t = 0; t < 10; ++t) b.tick(&chunks, t, 0);
  ASSERT_TRUE(b.moved().contains({0, 0, 0}));
  ASSERT_TRUE(b.moved().contains({1, 0, 0}));

  // x -20 rounds down to chunk -2, which covers x -32 to -17, and not toward zero to chunk -1.
  b.set({-20, 1, 0}, make_state(1, 5));   // written: (-2, 0, 0)
  b.set({16, 1, 15}, make_state(1, 27));  // written and moved: (1, 0, 0), handed over once
  // Setting straight on the world, unlike Shared, works with no chunk loaded, and it makes "a"
  // dirty at (0, 0, 0).
  ponds.of("a").set({0, 0, 0}, make_state(1, 3));
  // "c" has a world but nothing written or moved, so it yields no entry.
  ponds.of("c");

  std::vector<std::pair<std::string, ChunkPos>> got;
  for (const DirtyChunk& d : ponds.take_dirty()) {
    got.emplace_back(d.domain, d.pos);
    const Fluidics* world = ponds.find(d.domain);
    // Each handed-over layer must equal the world's current layer, or a dry layer where the world
    // holds none for that chunk.
    const FluidLayer* now = world->layer(d.pos);
    EXPECT_EQ(d.layer, now ? *now : FluidLayer{});
  }
  // Domains come in name order and chunks by position within each, so (-2, 0, 0) leads "b"; (1, 0,
  // 0), both written and moved, appears only once.
  const std::vector<std::pair<std::string, ChunkPos>> want = {
      {"a", {0, 0, 0}}, {"b", {-2, 0, 0}}, {"b", {0, 0, 0}}, {"b", {1, 0, 0}}};
  EXPECT_EQ(got, want);
  // A second take finds nothing, because taking empties the dirty set.
  EXPECT_TRUE(ponds.take_dirty().empty());
}

TEST(Ponds, UnloadHandsBackAMovedLayerSoItIsNeverLaterTakenAsDry) {
  Ponds ponds(registry(), Absorbs{});
  Chunks chunks = floored({{0, 0, 0}, {1, 0, 0}});
  Fluidics& w = ponds.of("overworld");
  for (const ChunkPos c : {ChunkPos{0, 0, 0}, ChunkPos{1, 0, 0}}) w.chunk_loaded(c, FluidLayer{}, &chunks);
  for (std::int32_t y = 1; y < 4; ++y) w.set({15, y, 8}, make_state(1, 27));
  ponds.take_dirty();
  for (std::uint64_t t = 0; t < 10; ++t) w.tick(&chunks, t, 0);
  ASSERT_TRUE(w.moved().contains({1, 0, 0}));

  // The chunk the solver moved fluid in comes back from unload with its wet layer, for the caller
  // to write.
  const auto layer = ponds.unload("overworld", {1, 0, 0});
  ASSERT_TRUE(layer.has_value());
  EXPECT_FALSE(layer->is_dry());
  // Once unload has handed it back, the chunk is no longer among the dirty chunks, so no later
  // save takes it as dry.
  for (const DirtyChunk& d : ponds.take_dirty()) EXPECT_NE(d.pos, (ChunkPos{1, 0, 0}));
  // A domain with no fluid world answers none.
  EXPECT_EQ(ponds.unload("nowhere", {1, 0, 0}), std::nullopt);
}

// Real input queues with no action definitions and a whole-materials entry for SAND; Edits knows
// only "m:stone" and "m:sand" and has no FarWrites.
struct EditsFixture : ::testing::Test {
  std::shared_ptr<InputQueues> queues = std::make_shared<InputQueues>(
      std::vector<vossik_core::proto::ActionDef>{}, transport::endpoint::WholeMaterials{{SAND, 0x1C0E07}});
  Edits edits{queues, {{"m:stone", STONE}, {"m:sand", SAND}}};
};

TEST_F(EditsFixture, NamesBecomeQueuedWrites) {
  EXPECT_TRUE(edits.set_block("caves", {1, -2, 3}, "m:stone"));
  EXPECT_TRUE(edits.set_partial("overworld", {4, 5, 6}, "m:stone", 7));
  EXPECT_TRUE(edits.merge_partial("overworld", {7, 8, 9}, "m:stone", 0x100));
  const auto seeds = queues->drain_seeds();
  // Each accepted call queues exactly one seed, in the order of the calls.
  ASSERT_EQ(seeds.size(), 3u);
  EXPECT_EQ(seeds[0].domain, "caves");
  // set_block queues a Write of kind 0 with mask 0, set_partial a Write of kind 2 carrying its
  // mask, and merge_partial a Merge seed instead of a Write.
  EXPECT_EQ(std::get<transport::endpoint::seed::Write>(seeds[0].seed).write,
            (transport::endpoint::BlockWrite{.kind = 0, .material = STONE, .position = {1, -2, 3}, .mask = 0}));
  EXPECT_EQ(std::get<transport::endpoint::seed::Write>(seeds[1].seed).write,
            (transport::endpoint::BlockWrite{.kind = 2, .material = STONE, .position = {4, 5, 6}, .mask = 7}));
  EXPECT_EQ(std::get<transport::endpoint::seed::Merge>(seeds[2].seed),
            (transport::endpoint::seed::Merge{.material = STONE, .position = {7, 8, 9}, .mask = 0x100}));
}

TEST_F(EditsFixture, RefusedWritesAnswerFalse) {
  LogCapture log;
  // The filter is lowered to debug so the DEBUG refusal lines can be counted, and it goes back to
  // info afterwards.
  vossik_core::log::set_filter("debug");
  struct Case {
    const char* why;
    bool (*write)(Edits&);
  };
  const Case cases[] = {
      {"unknown whole", [](Edits& e) { return e.set_block("overworld", {}, "m:nothing"); }},
      {"unknown partial", [](Edits& e) { return e.set_partial("overworld", {}, "m:nothing", 1); }},
      {"unknown merge", [](Edits& e) { return e.merge_partial("overworld", {}, "m:nothing", 1); }},
      {"part of a whole-only material", [](Edits& e) { return e.set_partial("overworld", {}, "m:sand", 1); }},
      {"merge into a whole-only material", [](Edits& e) { return e.merge_partial("overworld", {}, "m:sand", 1); }},
  };
  // Every case must answer false.
  for (const Case& c : cases) EXPECT_FALSE(c.write(edits)) << c.why;
  vossik_core::log::set_filter("info");
  // Only the three unknown names log this line; the two SAND cases name a known block and are
  // refused without it.
  EXPECT_EQ(log.count("a mod asked to place a block nothing registered"), 3u);
  EXPECT_EQ(log.count("block=m:nothing"), 3u);
  // No refused write reached the queue.
  EXPECT_TRUE(queues->drain_seeds().empty());
}

TEST_F(EditsFixture, AFullSeedQueueRefuses) {
  std::size_t queued = 0;
  while (edits.set_block("overworld", {0, 0, 0}, "m:stone")) ++queued;
  // The refusals start exactly at capacity, and a full queue then refuses merges and partial
  // writes as well.
  EXPECT_EQ(queued, transport::endpoint::INPUT_QUEUE_CAPACITY);
  EXPECT_FALSE(edits.merge_partial("overworld", {0, 0, 0}, "m:stone", 1));
  EXPECT_FALSE(edits.set_partial("overworld", {0, 0, 0}, "m:stone", 1));
}

}  // namespace
}  // namespace vossik_server::fluid
