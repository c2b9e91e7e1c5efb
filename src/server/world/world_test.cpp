/*
 * Tests World against a world file: which seed an open keeps, chunks generated or loaded once and
 * then resident, sparse domains refusing voxels, edits landing in the right chunk and block,
 * unload refusing dirty chunks, adopted fluid written in batches and answered from memory only on
 * its first load, forgetting domains, and the air chunk a Generator with no host answers. Most
 * tests work on the fixture's world, source and database helpers. Some release that world and open
 * the file themselves. Table-driven cases run under SCOPED_TRACE, so a failure names its case.
 */
#include "server/world/world.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>

#include "server/world/test_support.hpp"

namespace vossik_server::world {
namespace {

using testing::DIRT;
using testing::STONE;
using testing::WorldFixture;
using vossik_core::chunk::Chunk;
using Kind = WorldError::Kind;

// Adds nothing to WorldFixture; it only groups these tests under one name.
class ResidentWorld : public WorldFixture {};

// Only a world without a seed row gets the start's seed. A stored value that is no seed (7 or 9
// bytes, or text) stops the open and stays as it was; it used to be replaced by the start's
// seed, and the world ran on terrain that no longer met its stored chunks.
TEST_F(ResidentWorld, AStoredSeedIsKeptAndOnlyAWorldWithoutOneGetsOne) {
  struct Case {
    const char* name;
    const char* stored;                 // SQL for the stored value; null: no row
    std::optional<std::uint64_t> seed;  // none: the open fails
    // A piece of text that the failed open's error chain must contain; an empty string is found in
    // any message, so those cases only check that the open fails.
    std::string_view why;
  };
  const std::vector<Case> cases = {
      {"no row: the start's seed is stored", nullptr, 99, ""},
      {"eight bytes kept", "X'0102030405060708'", 0x0807060504030201ull, ""},
      {"seven bytes", "X'01020304050607'", std::nullopt, "holds 7 bytes, and a seed holds 8"},
      {"nine bytes", "X'010101010101010101'", std::nullopt, "holds 9 bytes, and a seed holds 8"},
      {"empty", "X''", std::nullopt, "holds 0 bytes"},
      {"text", "CAST(X'0102030405060708' AS TEXT)", std::nullopt, ""},
  };
  // The stored value as SQL shows it, read on a connection of its own.
  const auto stored_row = [this]() -> std::optional<std::string> {
    auto db = vossik_core::persist::open_world_file(dir.path(), registry);
    EXPECT_TRUE(db);
    auto s = db->connection().prepare("SELECT quote(value) FROM meta WHERE key = 'world_seed'");
    // With no row, or a step that fails, the answer is none. quote() renders a blob as hex text,
    // so two reads compare byte for byte.
    if (!s || !*s->step()) return std::nullopt;
    auto text = s->column_text(0);
    return text && *text ? std::optional<std::string>(**text) : std::nullopt;
  };
  // The fixture's world goes first, so each case's World::open below is the only World on the
  // file.
  world.reset();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      auto db = vossik_core::persist::open_world_file(dir.path(), registry);
      ASSERT_TRUE(db);
      ASSERT_TRUE(db->connection().execute_batch("DELETE FROM meta WHERE key = 'world_seed'"));
      if (c.stored != nullptr) {
        const std::string insert = fmt::format("INSERT INTO meta (key, value) VALUES ('world_seed', {})", c.stored);
        ASSERT_TRUE(db->connection().execute_batch(insert.c_str()));
      }
    }
    const auto before = stored_row();
    auto db = vossik_core::persist::open_world_file(dir.path(), registry);
    ASSERT_TRUE(db);
    // The start's seed is 99; only the case with no row may end up with it, and the eight-byte
    // case must keep its stored value.
    auto opened = World::open(std::move(*db), 99);
    if (c.seed) {
      ASSERT_TRUE(opened) << vossik_core::display_chain(opened.error());
      EXPECT_EQ(opened->seed(), *c.seed);
      auto now = opened->db().meta("world_seed");
      ASSERT_TRUE(now && *now);
      EXPECT_EQ((*now)->size(), 8u);
      // The seed is stored little-endian, so the first byte is the seed's low byte: 99 for the
      // fresh row, 0x01 for the kept one.
      EXPECT_EQ((**now)[0], static_cast<std::uint8_t>(*c.seed));
    } else {
      ASSERT_FALSE(opened);
      EXPECT_NE(vossik_core::display_chain(opened.error()).find(c.why), std::string::npos)
          << vossik_core::display_chain(opened.error());
      // The quoted value, equal before and after the failed open, shows that the open wrote
      // nothing.
      EXPECT_EQ(stored_row(), before) << "the stored value stays as it was";
    }
  }
}

TEST_F(ResidentWorld, MissingChunkIsGeneratedOnceThenResidentAndDirty) {
  const ChunkPos pos{1, -2, 3};
  // The first call finds the chunk neither in memory nor in the database and asks the source once;
  // the second is answered from memory, so calls stays at 1.
  ASSERT_TRUE(world->chunk("overworld", pos, source));
  EXPECT_EQ(source.calls, 1);
  // 42 is the seed the source was last given, which must be the world's own.
  EXPECT_EQ(source.last_seed, 42u);
  ASSERT_TRUE(world->chunk("overworld", pos, source));
  EXPECT_EQ(source.calls, 1);
  const Space& space = world->spaces().at("overworld");
  // Generated terrain is dirty and arrived exactly once; the repeated chunk call adds no
  // duplicate.
  EXPECT_EQ(space.dirty, std::vector<ChunkPos>{pos});
  EXPECT_EQ(space.arrived, std::vector<ChunkPos>{pos});
  ASSERT_NE(world->resident("overworld", pos), nullptr);
  EXPECT_EQ(world->resident("overworld", pos)->pos(), pos);
  // Only one database read carries the chunk-load label: the resident hit costs no call.
  EXPECT_EQ(labelled("load chunk"), 1u);
}

TEST_F(ResidentWorld, SparseDomainsHoldNoVoxelsAndGetNoSpace) {
  // A sparse domain fails every voxel entry point with NoVoxels, before any Space is made and
  // before any database call is logged.
  world->sparse_domains().insert("void");
  auto got = world->chunk("void", ChunkPos{}, source);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind, Kind::NoVoxels);
  EXPECT_EQ(got.error().message(), "domain `void` holds no voxels; it takes entities and nothing else");
  EXPECT_EQ(world->load_stored("void", ChunkPos{}).error().kind, Kind::NoVoxels);
  EXPECT_EQ(world->adopt_generated("void", ChunkPos{}, Chunk::uniform({}, STONE), {}).error().kind, Kind::NoVoxels);
  EXPECT_TRUE(world->resident_domains().empty());
  // take() empties the call log, and an empty answer shows that the refusals never reached the
  // database.
  EXPECT_TRUE(world->calls().take().empty());
  // A domain never seen gets an empty Space on first use.
  EXPECT_EQ(world->load_stored("fresh", ChunkPos{}), false);
  EXPECT_EQ(world->resident_domains(), std::vector<std::string>{"fresh"});
}

TEST_F(ResidentWorld, StoredChunksLoadCleanAndResidentOnesWin) {
  const ChunkPos pos{0, 0, 0};
  ASSERT_TRUE(world->chunk("overworld", pos, source));
  // Closing writes the generated chunk, so after reopening it is stored and loads clean rather
  // than dirty.
  ASSERT_TRUE(World::close(std::move(*world)));
  world.reset();
  open_world();

  // load_stored never generates: an unstored position answers false.
  EXPECT_EQ(world->load_stored("overworld", ChunkPos{5, 5, 5}), false);
  EXPECT_EQ(world->load_stored("overworld", pos), true);
  EXPECT_EQ(world->load_stored("overworld", pos), true);  // already resident
  EXPECT_TRUE(world->spaces().at("overworld").dirty.empty());
  // The repeated load_stored found the chunk resident, so arrived holds only one entry.
  EXPECT_EQ(world->spaces().at("overworld").arrived.size(), 1u);

  // Terrain generated elsewhere meanwhile loses to the resident chunk.
  ASSERT_TRUE(world->adopt_generated("overworld", pos, Chunk::uniform(pos, DIRT), {}));
  // The resident chunk's first cell stays STONE; the adopted DIRT chunk is discarded and marks
  // nothing dirty.
  EXPECT_EQ(world->resident("overworld", pos)->get_block_local(0, 0, 0).cells()[0], STONE);
  EXPECT_TRUE(world->spaces().at("overworld").dirty.empty());
  ASSERT_TRUE(world->adopt_generated("overworld", ChunkPos{1, 0, 0}, Chunk::uniform({1, 0, 0}, DIRT), {}));
  // A position that is not resident takes the adopted chunk and becomes dirty.
  EXPECT_EQ(world->spaces().at("overworld").dirty, (std::vector<ChunkPos>{ChunkPos{1, 0, 0}}));
  // Positions are sorted by x, then y, then z, so (0,0,0) comes before (1,0,0).
  EXPECT_EQ(world->resident_positions("overworld"), (std::vector<ChunkPos>{{0, 0, 0}, {1, 0, 0}}));
}

TEST_F(ResidentWorld, EditsLandInTheirChunkAndBlock) {
  struct Case {
    const char* name;
    Edit edit;
    ChunkPos chunk;
    BlockPos block;
    vossik_core::block::Cells after;
    std::size_t removed_stacks;
  };
  vossik_core::block::Cells stone{};
  stone.fill(STONE);
  vossik_core::block::Cells dirt{};
  dirt.fill(DIRT);
  vossik_core::block::Cells one_air = stone;
  // With three cells per side, (2,2,2) is index 2 + 3·2 + 9·2 = 26, whichever axis runs fastest.
  one_air[26] = 0;  // the cell at local (2, 2, 2)
  vossik_core::block::Cells two_dirt{};
  two_dirt[0] = DIRT;
  two_dirt[1] = DIRT;
  // The positions fix 16 blocks per chunk with flooring division: block -1 is in chunk -1, and
  // block z -17 is in chunk -2. A mask of 0b11 selects cells 0 and 1. Writing stone over stone
  // removes nothing and still marks the chunk dirty.
  const std::vector<Case> cases = {
      {"cell_at_minus_one", edit::Cell{{-1, -1, -1}, 0}, {-1, -1, -1}, {-1, -1, -1}, one_air, 1},
      {"whole_block", edit::Block{{16, 0, -17}, DIRT}, {1, 0, -2}, {16, 0, -17}, dirt, 1},
      {"full_mask_is_whole",
       edit::Partial{{3, 3, 3}, DIRT, vossik_core::block::FULL_MASK},
       {0, 0, 0},
       {3, 3, 3},
       dirt,
       1},
      {"partial_mask", edit::Partial{{3, 3, 3}, DIRT, 0b11}, {0, 0, 0}, {3, 3, 3}, two_dirt, 1},
      {"unchanged_still_dirty", edit::Block{{2, 2, 2}, STONE}, {0, 0, 0}, {2, 2, 2}, stone, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clearing the spaces starts each case with nothing resident, so dirty holds only this edit's
    // chunk.
    world->spaces().clear();
    auto applied = world->apply("overworld", c.edit, source);
    ASSERT_TRUE(applied) << applied.error().message();
    EXPECT_EQ(applied->pos, c.chunk);
    EXPECT_EQ(applied->removed.size(), c.removed_stacks);
    EXPECT_EQ(world->block_cells("overworld", c.block, source).value(), c.after);
    EXPECT_EQ(world->spaces().at("overworld").dirty, std::vector<ChunkPos>{c.chunk});
  }
}

TEST_F(ResidentWorld, UnreachableChunkNamesItsPosition) {
  // A stored row whose data cannot be read makes its chunk unreachable: the edit fails without
  // asking the generator, and nothing becomes resident.
  exec("INSERT INTO chunks (domain, x, y, z, version, data) VALUES ('overworld', 1, -2, 3, 1, x'00ff')");
  auto applied = world->apply("overworld", edit::Block{{16, -32, 48}, DIRT}, source);
  ASSERT_FALSE(applied);
  EXPECT_EQ(applied.error().kind, EditError::Kind::Unreachable);
  // Block (16, -32, 48) divided by 16 is chunk (1, -2, 3), the row inserted above.
  EXPECT_EQ(applied.error().message(), "could not reach the chunk holding ChunkPos { x: 1, y: -2, z: 3 }");
  // The EditError keeps the WorldError that stopped the load as its source.
  ASSERT_NE(applied.error().source(), nullptr);
  EXPECT_EQ(source.calls, 0);
  EXPECT_EQ(world->resident("overworld", {1, -2, 3}), nullptr);
}

TEST_F(ResidentWorld, UnloadKeepsDirtyChunksUntilSaved) {
  const ChunkPos pos{4, 4, 4};
  // An unknown domain answers false and gets no Space.
  EXPECT_FALSE(world->unload("nowhere", pos));
  EXPECT_TRUE(world->resident_domains().empty());
  ASSERT_TRUE(world->chunk("overworld", pos, source));
  // The chunk that was just generated is dirty, so unload refuses it.
  EXPECT_FALSE(world->unload("overworld", pos));
  ASSERT_NE(world->resident("overworld", pos), nullptr);
  // One chunk written and none left within the 8 ms budget; the chunk is now clean and can leave.
  EXPECT_EQ(world->save_dirty_within(std::chrono::milliseconds(8)), (std::pair<std::size_t, std::size_t>{1, 0}));
  EXPECT_TRUE(world->unload("overworld", pos));
  // Leaving also takes the chunk off the arrived list.
  EXPECT_TRUE(world->spaces().at("overworld").arrived.empty());
  EXPECT_FALSE(world->unload("overworld", pos));
}

// The fluid a generated chunk is adopted with is answered by the first load as the database
// gives it back: states the store changes (an id without a volume, a volume past 27) are not
// answered as they came.
TEST_F(ResidentWorld, FirstFluidLoadOfAnAdoptedChunkMatchesTheStoredRow) {
  using vossik_core::fluid::make_state;
  using vossik_core::fluid::layer::FluidLayer;
  struct Case {
    const char* name;
    std::vector<std::pair<std::size_t, vossik_core::fluid::Fluid>> states;  // (index, state); the rest 0
  };
  const std::vector<Case> cases = {
      {"dry", {}},
      {"full and partial blocks of two fluids",
       {{0, make_state(1, 27)}, {17, make_state(2, 5)}, {4095, make_state(1, 1)}}},
      {"an id without a volume beside a wet block", {{3, make_state(1, 0)}, {4, make_state(1, 9)}}},
      {"a volume past a full block", {{100, make_state(1, 31)}}},
      {"an id past 15",
       {{7, make_state(1, 4)}, {8, static_cast<vossik_core::fluid::Fluid>(make_state(1, 4) | 0x1000)}}},
  };
  testing::LogCapture logs;  // the id past 15 cannot be stored
  std::int32_t x = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case uses its own chunk along x, so no case reads another's stored row.
    const ChunkPos pos{x++, 0, 0};
    std::vector<vossik_core::fluid::Fluid> states(4096, 0);
    for (const auto& [i, state] : c.states) states[i] = state;
    ASSERT_TRUE(world->adopt_generated("overworld", pos, Chunk::uniform(pos, STONE), FluidLayer::from_blocks(states)));
    // Writing the waiting fluid now puts the row in the database before the first load_fluid.
    world->store_adopted_fluid();
    const auto stored = world->db().load_chunk_fluid_in("overworld", pos);
    ASSERT_TRUE(stored);
    const auto first = world->load_fluid("overworld", pos);
    ASSERT_TRUE(first);
    // The first load comes from memory. A dry case must answer none, as the database does, and a
    // wet one must equal the stored row, with the states the store changes changed too.
    ASSERT_EQ(first->has_value(), stored->has_value());
    if (stored->has_value()) {
      EXPECT_TRUE(**first == **stored);
    }
  }
}

// Adopted fluid waits to be written together; it is written before the domain's fluid or
// summaries are read and before chunks are saved, and at once when a batch is full.
TEST_F(ResidentWorld, AdoptedFluidIsWrittenTogetherBeforeAnythingReadsIt) {
  using vossik_core::fluid::layer::FluidLayer;
  std::vector<vossik_core::fluid::Fluid> states(4096, 0);
  // One full cell of fluid 1 at index 9 makes the layer wet, so each adoption leaves a layer
  // waiting.
  states[9] = vossik_core::fluid::make_state(1, 27);
  const FluidLayer water = FluidLayer::from_blocks(states);
  const auto rows = [&] { return count("SELECT COUNT(*) FROM chunk_fluid"); };
  const auto adopt = [&](std::int32_t x) {
    ASSERT_TRUE(world->adopt_generated("overworld", ChunkPos{x, 0, 0}, Chunk::uniform({x, 0, 0}, STONE), water));
  };
  struct Case {
    const char* name;
    std::function<void()> read;
  };
  const std::vector<Case> cases = {
      {"the call that writes them", [&] { world->store_adopted_fluid(); }},
      {"a summary of the domain",
       [&] {
         ASSERT_TRUE(world->summary_stored("overworld", 1, ChunkPos{0, 0, 0}));
       }},
      {"a save of dirty chunks", [&] { world->save_dirty_within(std::chrono::seconds(5)); }},
      {"a chunk's second fluid load",
       [&] {
         ASSERT_TRUE(world->load_fluid("overworld", ChunkPos{0, 0, 0}));
         ASSERT_TRUE(world->load_fluid("overworld", ChunkPos{0, 0, 0}));
       }},
  };
  // Each case starts with no fluid rows and two chunks waiting; its read must write both under one
  // labelled call.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    exec("DELETE FROM chunk_fluid");
    world->spaces().clear();
    adopt(0);
    adopt(1);
    (void)world->calls().take();
    EXPECT_EQ(rows(), 0);
    c.read();
    EXPECT_EQ(rows(), 2);
    EXPECT_EQ(labelled(sqlclock::label::STORE_GENERATED_FLUID), 1u);
  }

  exec("DELETE FROM chunk_fluid");
  world->spaces().clear();
  // Adopting FLUID_STORE_BATCH (32) chunks fills the batch, so the last adoption writes all 32
  // with no read at all.
  for (std::int32_t x = 0; x < static_cast<std::int32_t>(World::FLUID_STORE_BATCH); ++x) adopt(x);
  EXPECT_EQ(rows(), static_cast<std::int64_t>(World::FLUID_STORE_BATCH));
}

// Only the first load is answered from memory, and not once the write failed or the chunk left:
// later the stored row is read.
TEST_F(ResidentWorld, LaterFluidLoadsReadTheStoredRow) {
  using vossik_core::fluid::make_state;
  using vossik_core::fluid::layer::FluidLayer;
  std::vector<vossik_core::fluid::Fluid> water(4096, 0);
  water[5] = make_state(1, 27);
  std::vector<vossik_core::fluid::Fluid> other(4096, 0);
  other[6] = make_state(2, 3);
  const auto load = [&](ChunkPos pos) {
    auto got = world->load_fluid("overworld", pos);
    EXPECT_TRUE(got);
    return got ? std::move(*got) : std::nullopt;
  };

  // Loaded once, then the row changes.
  const ChunkPos once{0, 0, 0};
  ASSERT_TRUE(world->adopt_generated("overworld", once, Chunk::uniform(once, STONE), FluidLayer::from_blocks(water)));
  ASSERT_TRUE(load(once).has_value());
  world->store_adopted_fluid();  // as the fluid save does before it writes
  // The row now differs from the adopted layer; the second load must answer the stored row.
  ASSERT_TRUE(world->db().save_chunk_fluid_in("overworld", once, FluidLayer::from_blocks(other)));
  auto again = load(once);
  ASSERT_TRUE(again.has_value());
  EXPECT_TRUE(*again == FluidLayer::from_blocks(other));

  // Unloaded before its first load, then the row changes.
  const ChunkPos left{1, 0, 0};
  ASSERT_TRUE(world->adopt_generated("overworld", left, Chunk::uniform(left, STONE), FluidLayer::from_blocks(water)));
  // Saving makes the chunk clean so that unload can drop it; its waiting fluid is written before
  // the chunks.
  EXPECT_EQ(world->save_dirty_within(std::chrono::seconds(5)).second, 0u);
  ASSERT_TRUE(world->unload("overworld", left));
  // An empty layer overwrites the row, and the load answers none: the adopted layer left with the
  // chunk.
  ASSERT_TRUE(world->db().save_chunk_fluid_in("overworld", left, FluidLayer{}));
  EXPECT_FALSE(load(left).has_value());

  // One of two writes refused: the other is stored, the refused one is not, and neither is
  // answered from memory.
  exec(
      "CREATE TRIGGER refuse_fluid BEFORE INSERT ON chunk_fluid WHEN NEW.x = 3 BEGIN SELECT RAISE(ABORT, 'refused'); "
      "END");
  // The trigger aborts only the insert for x = 3, so one write of the pair fails.
  const ChunkPos kept{2, 0, 0};
  const ChunkPos refused{3, 0, 0};
  testing::LogCapture logs;
  for (const ChunkPos pos : {kept, refused}) {
    ASSERT_TRUE(world->adopt_generated("overworld", pos, Chunk::uniform(pos, STONE), FluidLayer::from_blocks(water)));
  }
  world->store_adopted_fluid();
  // The refusal is logged once and does not stop the write for x = 2.
  EXPECT_EQ(logs.count("could not store generated fluid: "), 1u);
  EXPECT_TRUE(load(kept).has_value());
  // The refused layer is not answered from memory either; the load reads the row that is not
  // there.
  EXPECT_FALSE(load(refused).has_value());
}

TEST_F(ResidentWorld, ForgetDomainDropsTheSpaceEvenWhenTheDeleteFails) {
  ASSERT_TRUE(world->chunk("overworld", ChunkPos{}, source));
  // The overworld cannot be destroyed, yet its Space is dropped before the refusal.
  auto refused = world->forget_domain("overworld");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, Kind::OverworldIsNotDestroyable);
  EXPECT_TRUE(world->resident_domains().empty());

  ASSERT_TRUE(world->chunk("tpl/k", ChunkPos{}, source));
  // The save stores the chunk, so the delete has a row to act on.
  ASSERT_EQ(world->save_dirty_within(std::chrono::milliseconds(8)).first, 1u);
  // The trigger aborts every delete on chunks, so this forget fails after the Space is already
  // gone.
  exec("CREATE TRIGGER keep BEFORE DELETE ON chunks BEGIN SELECT RAISE(ABORT, 'kept'); END");
  EXPECT_FALSE(world->forget_domain("tpl/k"));
  EXPECT_TRUE(world->resident_domains().empty());
  exec("DROP TRIGGER keep");
  ASSERT_TRUE(world->forget_domain("tpl/k"));
  EXPECT_EQ(count("SELECT COUNT(*) FROM chunks WHERE domain = 'tpl/k'"), 0);
  EXPECT_EQ(labelled("remove domain"), 3u);
}

// A world reopened with its materials in another order: runtime ids beyond what it stores
// have no world id.
TEST_F(ResidentWorld, UnmappedMaterialLeavesNothingResident) {
  world.reset();
  registry = vossik_core::material::Registry();
  ASSERT_TRUE(registry.register_name("m:dirt"));
  ASSERT_TRUE(registry.register_name("m:stone"));
  ASSERT_TRUE(registry.register_name("m:new"));
  auto db = vossik_core::persist::open_world_file(dir.path(), registry);
  ASSERT_TRUE(db);
  auto opened = World::open(std::move(*db), 1);
  ASSERT_TRUE(opened);
  ASSERT_FALSE(opened->db().material_map().is_identity());
  // Material 900 is registered nowhere, so the edit fails before any chunk is loaded or generated.
  auto applied = opened->apply("overworld", edit::Cell{{0, 0, 0}, 900}, source);
  ASSERT_FALSE(applied);
  EXPECT_EQ(applied.error().message(), "material id 900 is not registered on this server");
  EXPECT_TRUE(opened->resident_domains().empty());
  EXPECT_EQ(source.calls, 0);
}

TEST(ChunkSourceWithoutHost, AnswersTheAirChunkAtTheAskedPosition) {
  Generator none;
  testing::LogCapture logs;
  const ChunkPos pos{-7, 8, 9};
  // A Generator with nothing behind it answers one whole-air palette entry over all 4096 cells,
  // with no mixed data, no fault and no log line.
  Generated made = none.generate_with_fluid("overworld", pos, 5);
  EXPECT_EQ(made.chunk.pos(), pos);
  EXPECT_TRUE(made.fluid.is_dry());
  ASSERT_EQ(made.chunk.palette().size(), 1u);
  const auto& entry = made.chunk.palette()[0];
  EXPECT_EQ(entry.kind(), vossik_core::chunk::PaletteEntry::Kind::Whole);
  EXPECT_EQ(entry.material(), 0);
  EXPECT_EQ(entry.count(), 4096u);
  EXPECT_EQ(entry.permeability(), 63);
  EXPECT_EQ(made.chunk.to_parts().bits_per_entry, 0);
  EXPECT_TRUE(made.chunk.to_parts().mixed.empty());
  EXPECT_TRUE(none.faulted().empty());
  EXPECT_TRUE(logs.lines().empty());
}

}  // namespace
}  // namespace vossik_server::world
