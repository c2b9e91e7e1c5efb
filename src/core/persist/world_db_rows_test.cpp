/*
 * Checks how WorldDb stores chunks, fluid layers and chunk summaries per domain, and how
 * SummaryCache bounds and forgets the summaries it keeps in memory. Each RowsTest opens a fresh
 * world file in a temporary directory, with two materials registered, and reads tables with raw
 * SQL next to WorldDb's own calls. That way the file, the in-memory summary count and the cached
 * blobs can all be compared. Most tests write summaries, run a chunk, fluid, forget or domain
 * write, and then expect that chunk's summaries to be gone everywhere while other chunks and
 * domains keep theirs.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <functional>

#include "core/fluid/codec.hpp"
#include "core/persist/codec.hpp"
#include "core/persist/open.hpp"
#include "core/persist/summary_cache.hpp"
#include "core/persist/test_support.hpp"
#include "core/persist/world_db.hpp"

namespace vossik_core::persist {
namespace {

using chunk::Chunk;
using fluid::layer::FluidLayer;
using testing::TempDir;
using Bytes = std::vector<std::uint8_t>;
using Levels = std::vector<std::pair<std::uint8_t, Bytes>>;

// A negative coordinate, so error messages are seen to print signed positions as "(1, -2, 3)".
constexpr coords::ChunkPos POS{1, -2, 3};
// A second chunk, used to show that a write at POS leaves other chunks' rows alone.
constexpr coords::ChunkPos OTHER{9, 9, 9};

class RowsTest : public ::testing::Test {
 protected:
  // Materials are registered before the file is opened because open_world_file takes the registry;
  // a fatal failure here stops the test body from running.
  void SetUp() override {
    ASSERT_TRUE(registry.register_name("m:stone"));
    ASSERT_TRUE(registry.register_name("m:dirt"));
    auto opened = open_world_file(dir.path(), registry);
    ASSERT_TRUE(opened) << display_chain(opened.error());
    db.emplace(std::move(*opened));
  }
  std::int64_t count(const std::string& sql) {
    auto s = db->connection().prepare(sql);
    EXPECT_TRUE(s) << sql;
    EXPECT_TRUE(*s->step());
    return **s->column_i64(0);
  }
  // Takes one or more statements; a failed ASSERT returns from this helper only, so the calling
  // test goes on.
  void exec(const std::string& sql) { ASSERT_TRUE(db->connection().execute_batch(sql.c_str())) << sql; }
  // Every cell not listed stays 0, the state the tests below treat as empty, so a layer with no
  // listed wet cells is dry.
  static FluidLayer layer_of(std::initializer_list<std::pair<std::size_t, fluid::Fluid>> cells) {
    std::vector<fluid::Fluid> states(4096, 0);
    for (auto [i, s] : cells) states[i] = s;
    return FluidLayer::from_blocks(states);
  }
  // The middle byte of each blob equals its level, so reads can be told apart; each call adds two
  // rows for a new chunk.
  void save_two_summaries(std::string_view domain, coords::ChunkPos pos) {
    const Levels levels = {{1, {1, 1, 9}}, {2, {1, 2, 9}}};
    ASSERT_TRUE(db->save_summaries(domain, pos, levels));
  }
  // The stored blob of one summary, read from the file past the cache.
  std::optional<Bytes> row(const std::string& domain, std::uint8_t level, coords::ChunkPos pos) {
    // The SQL is built by formatting, so the domain must hold no quote; this reads the file
    // directly and does not go through the summary cache.
    auto s = db->connection().prepare(fmt::format(
        "SELECT data FROM chunk_summaries WHERE domain = '{}' AND level = {} AND x = {} AND y = {} AND z = {}", domain,
        level, pos.x, pos.y, pos.z));
    EXPECT_TRUE(s);
    // No row gives nullopt, which compares equal to the empty optional load_summary returns for a
    // missing summary.
    if (!*s->step()) return std::nullopt;
    return **s->column_blob(0);
  }

  TempDir dir;
  material::Registry registry;
  // Declared last, so it is destroyed before registry and dir; optional so SetUp can emplace it
  // and a test can reset and reopen the same file.
  std::optional<WorldDb> db;
};

// A missing row is an empty optional, not an error, for chunks, fluid and every summary level
// tried, including 0 and 6.
TEST_F(RowsTest, MissingRowsAreNone) {
  EXPECT_EQ(db->load_chunk_in("overworld", POS)->has_value(), false);
  EXPECT_EQ(db->load_chunk_fluid_in("overworld", POS)->has_value(), false);
  for (int level : {0, 1, 5, 6}) {
    EXPECT_EQ(db->load_summary("overworld", static_cast<std::uint8_t>(level), POS)->has_value(), false);
  }
}

// Three chunk and domain pairs with two summaries each make 6 rows; writing the chunk at
// ("overworld", POS) deletes only its own 2, leaving 4.
TEST_F(RowsTest, ChunksAreStoredPerDomainAndWritingThemForgetsTheirSummaries) {
  Chunk c = Chunk::uniform(POS, 2);
  c.set_block_local(3, 4, 5, block::Partial{3, 0x7});
  // Encoding takes the domain and position along with the chunk.
  auto blob = db->encode("overworld", POS, c);
  ASSERT_TRUE(blob);
  save_two_summaries("overworld", POS);
  save_two_summaries("overworld", OTHER);
  save_two_summaries("nether", POS);
  ASSERT_EQ(db->summary_rows(), 6u);

  const WorldDb::ChunkBlob batch[] = {{POS, *blob}};
  auto deleted = db->save_chunk_blobs_in("overworld", batch);
  ASSERT_TRUE(deleted);
  // The save returns how many summary rows it deleted.
  EXPECT_EQ(*deleted, 2u);
  EXPECT_EQ(db->summary_rows(), 4u);
  EXPECT_EQ(count("SELECT COUNT(*) FROM chunk_summaries"), 4);
  // Reads the version column of the single chunk row, which is 1, not a count.
  EXPECT_EQ(count("SELECT version FROM chunks"), 1);

  auto back = db->load_chunk_in("overworld", POS);
  ASSERT_TRUE(back && back->has_value());
  EXPECT_EQ((*back)->pos(), POS);
  // Comparing parts checks that the stored blob round-trips the partial block set above.
  EXPECT_EQ((*back)->to_parts(), c.to_parts());
  EXPECT_FALSE(db->load_chunk_in("nether", POS)->has_value());
  EXPECT_FALSE(db->load_chunk_in("overworld", OTHER)->has_value());
}

// Each malformed blob replaces the last one through INSERT OR REPLACE, so the table always holds
// one row.
TEST_F(RowsTest, ABadChunkRowNamesItsDomainAndPosition) {
  for (const char* data : {"X'01'", "X'0200AABB'"}) {
    exec(fmt::format("INSERT OR REPLACE INTO chunks VALUES ('deep', 1, -2, 3, 1, {})", data));
    auto r = db->load_chunk_in("deep", POS);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, WorldError::Kind::Chunk);
    // The message names the position and domain, and the decoding failure is kept as the error's
    // source.
    EXPECT_EQ(r.error().message(), "chunk at (1, -2, 3) in domain `deep`");
    const auto* codec_err = dynamic_cast<const codec::CodecError*>(r.error().source());
    ASSERT_NE(codec_err, nullptr);
    // A failed load leaves the bad row in place.
    EXPECT_EQ(count("SELECT COUNT(*) FROM chunks"), 1);
  }
}

// Runtime ids follow registration order (water 1, oil 2) while the world file numbers oil 1, so
// every save and load has to translate.
TEST_F(RowsTest, FluidIsStoredWithWorldIdsAndLoadedWithRuntimeIds) {
  // The world already knows m:oil as 1; this run registers water then oil.
  exec("INSERT INTO fluid_ids VALUES ('m:oil', 1)");
  {
    // Reopen so the fluid table is loaded with the row.
    db.reset();
    auto reopened = open_world_file(dir.path(), registry);
    ASSERT_TRUE(reopened);
    db.emplace(std::move(*reopened));
  }
  fluid::Fluids fluids;
  fluid::Registered water, oil;
  water.name = "m:water";
  oil.name = "m:oil";
  ASSERT_TRUE(fluids.register_fluid(water));
  ASSERT_TRUE(fluids.register_fluid(oil));
  // After reconciliation water is world id 2, since oil already holds 1, as the stored-state
  // checks below expect.
  ASSERT_TRUE(reconcile_world_fluids(*db, fluids));

  const FluidLayer runtime = layer_of({{0, fluid::make_state(1, 27)}, {5, fluid::make_state(2, 3)}});
  save_two_summaries("overworld", POS);
  ASSERT_TRUE(db->save_chunk_fluid_in("overworld", POS, runtime));
  // Saving a chunk's fluid deletes that chunk's summaries too.
  EXPECT_EQ(db->summary_rows(), 0u);

  auto s = db->connection().prepare("SELECT data FROM chunk_fluid");
  ASSERT_TRUE(*s->step());
  // Decoding the raw row shows the world ids, with no translation back to runtime ids.
  auto stored = fluid::codec::decode(**s->column_blob(0));
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->get(std::size_t{0}), fluid::make_state(2, 27));  // water is world 2
  EXPECT_EQ(stored->get(std::size_t{5}), fluid::make_state(1, 3));   // oil is world 1

  auto back = db->load_chunk_fluid_in("overworld", POS);
  ASSERT_TRUE(back && back->has_value());
  // Loading maps world ids back, so the layer equals what was saved.
  EXPECT_EQ(**back, runtime);
  EXPECT_FALSE(db->load_chunk_fluid_in("elsewhere", POS)->has_value());

  // A stored world id with no runtime fluid fails the whole load.
  exec("UPDATE chunk_fluid SET data = " +
       fmt::format("X'{:02X}'", fmt::join(fluid::codec::encode(layer_of({{7, fluid::make_state(9, 4)}})), "")));
  // The row now holds world id 9, which the fluid table lacks; this error's message names only the
  // chunk, while a decoding failure also names the domain.
  auto bad = db->load_chunk_fluid_in("overworld", POS);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind, WorldError::Kind::FluidId);
  EXPECT_EQ(display_chain(bad.error()),
            "fluid for chunk at (1, -2, 3)\n  caused by: world fluid id 9 has no counterpart in "
            "this world's fluid table");

  // A runtime id with no world id cannot be stored.
  auto unmapped = db->save_chunk_fluid_in("overworld", POS, layer_of({{1, fluid::make_state(7, 4)}}));
  // Runtime id 7 was never registered, so nothing maps it to a world id and the save fails.
  ASSERT_FALSE(unmapped);
  EXPECT_EQ(display_chain(unmapped.error()),
            "fluid for chunk at (1, -2, 3)\n  caused by: session fluid id 7 has no counterpart in "
            "this world's fluid table");
}

// Saving an empty FluidLayer removes the fluid row and the chunk's summaries; a stored all-empty
// row still loads, as a dry layer.
TEST_F(RowsTest, DryLayersDeleteTheRowAndStoredEmptyCellsLoadDry) {
  ASSERT_TRUE(db->save_chunk_fluid_in("overworld", POS, layer_of({{3, fluid::make_state(1, 5)}})));
  EXPECT_EQ(count("SELECT COUNT(*) FROM chunk_fluid"), 1);
  // The second round runs with no fluid row left, so a dry save succeeds when there is nothing to
  // delete.
  for (int round = 0; round < 2; ++round) {
    save_two_summaries("overworld", POS);
    ASSERT_TRUE(db->save_chunk_fluid_in("overworld", POS, FluidLayer()));
    EXPECT_EQ(count("SELECT COUNT(*) FROM chunk_fluid"), 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM chunk_summaries"), 0);
    EXPECT_EQ(db->summary_rows(), 0u);
  }
  exec("INSERT INTO chunk_fluid VALUES ('overworld', 1, -2, 3, X'00')");
  auto dry = db->load_chunk_fluid_in("overworld", POS);
  ASSERT_TRUE(dry && dry->has_value());
  EXPECT_TRUE((*dry)->is_dry());

  // An encoding byte the decoder does not know fails the load with kind Fluid.
  exec("UPDATE chunk_fluid SET data = X'05'");
  auto bad = db->load_chunk_fluid_in("overworld", POS);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind, WorldError::Kind::Fluid);
  EXPECT_EQ(display_chain(bad.error()),
            "fluid for chunk at (1, -2, 3) in domain `overworld`\n  caused by: unknown fluid encoding 5");
}

// Without reconciliation ids are copied as they are, but volumes are capped at 27 and a cell with
// id 0 or volume 0 is stored as 0.
TEST_F(RowsTest, ToWorldIdsBeforeReconciliationCopiesIds) {
  const FluidLayer layer = layer_of({{0, fluid::make_state(3, 30)},
                                     {1, fluid::make_state(0, 12)},
                                     {2, fluid::make_state(4, 0)},
                                     {3, fluid::make_state(15, 1)}});
  auto w = db->to_world_ids(POS, layer);
  ASSERT_TRUE(w);
  // Volume 30 is stored as 27, the largest volume kept.
  EXPECT_EQ(w->get(std::size_t{0}), fluid::make_state(3, 27));
  EXPECT_EQ(w->get(std::size_t{1}), 0);
  EXPECT_EQ(w->get(std::size_t{2}), 0);
  EXPECT_EQ(w->get(std::size_t{3}), fluid::make_state(15, 1));
  // Only cells 0 and 3 stay wet, so the count drops from 4 to 2.
  EXPECT_EQ(w->wet_count(), 2u);
  // A layer whose only cell has id 0 translates to a dry layer.
  auto dry = db->to_world_ids(POS, layer_of({{1, fluid::make_state(0, 12)}}));
  ASSERT_TRUE(dry);
  EXPECT_TRUE(dry->is_dry());
}

// Every state at the edges of what is stored as it is, written through the single-layer
// translation and through the batch: both give the same stored state.
TEST_F(RowsTest, StatesAtTheEdgesAreStoredAlikeAloneAndInABatch) {
  // `state` is the runtime cell and `stored` the state expected in the file.
  struct Case {
    const char* name;
    fluid::Fluid state;
    fluid::Fluid stored;
  };
  // Volumes 28 and 31 both come out as 27; volume 0 or id 0 come out as 0, the empty cell.
  const Case cases[] = {
      {"smallest", fluid::make_state(1, 1), fluid::make_state(1, 1)},
      {"largest", fluid::make_state(15, 27), fluid::make_state(15, 27)},
      {"volume 28 capped", fluid::make_state(2, 28), fluid::make_state(2, 27)},
      {"volume 31 capped", fluid::make_state(15, 31), fluid::make_state(15, 27)},
      {"no volume", fluid::make_state(4, 0), 0},
      {"no id", fluid::make_state(0, 12), 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Index 1 keeps the layer wet whatever happens to the state at index 0.
    const FluidLayer layer = layer_of({{0, c.state}, {1, fluid::make_state(3, 9)}});
    auto alone = db->to_world_ids(POS, layer);
    ASSERT_TRUE(alone);
    EXPECT_EQ(alone->get(std::size_t{0}), c.stored);
    EXPECT_EQ(alone->get(std::size_t{1}), fluid::make_state(3, 9));

    // The batch holds a pointer, so the layer must outlive the call.
    const WorldDb::ChunkFluid batch[] = {{POS, &layer}};
    ASSERT_TRUE(db->save_chunk_fluid_batch_in("overworld", batch));
    auto s = db->connection().prepare("SELECT data FROM chunk_fluid");
    ASSERT_TRUE(*s->step());
    auto stored = fluid::codec::decode(**s->column_blob(0));
    ASSERT_TRUE(stored);
    // The batch path and the single-layer translation have to give the same stored layer.
    EXPECT_EQ(*stored, *alone);
  }
  // An id past 15 is refused by both, and the batch writes nothing.
  exec("DELETE FROM chunk_fluid");
  // Packs 16 above the low five bits with volume 3: the id past 15 that the comment above
  // describes.
  const FluidLayer past = layer_of({{0, static_cast<fluid::Fluid>((16u << 5) | 3u)}});
  EXPECT_FALSE(db->to_world_ids(POS, past));
  const WorldDb::ChunkFluid batch[] = {{POS, &past}};
  EXPECT_FALSE(db->save_chunk_fluid_batch_in("overworld", batch));
  // The refused batch leaves the table empty.
  EXPECT_EQ(count("SELECT COUNT(*) FROM chunk_fluid"), 0);
}

// summary_rows must equal the stored rows through empty saves, replaced levels, new levels and
// deletes.
TEST_F(RowsTest, SummaryRowsAreCountedExactly) {
  const Levels none;
  // An empty level list writes nothing and leaves the count at 0.
  ASSERT_TRUE(db->save_summaries("overworld", POS, none));
  EXPECT_EQ(db->summary_rows(), 0u);
  save_two_summaries("overworld", POS);
  EXPECT_EQ(db->summary_rows(), 2u);
  save_two_summaries("overworld", POS);  // the same levels again: replaced, not added
  EXPECT_EQ(db->summary_rows(), 2u);
  EXPECT_EQ(**db->load_summary("overworld", 2, POS), (Bytes{1, 2, 9}));
  const Levels three = {{3, {1, 3}}};
  ASSERT_TRUE(db->save_summaries("overworld", POS, three));
  // Level 3 is new, so the count goes from 2 to 3.
  EXPECT_EQ(db->summary_rows(), 3u);

  // Forgetting a chunk with no rows deletes 0 and leaves the count as it was.
  EXPECT_EQ(*db->forget_summaries("overworld", OTHER), 0u);
  EXPECT_EQ(db->summary_rows(), 3u);
  EXPECT_EQ(*db->forget_summaries("overworld", POS), 3u);
  EXPECT_EQ(db->summary_rows(), 0u);
  // Rows the counter does not know about (written behind its back) never take it below 0.
  exec("INSERT INTO chunk_summaries VALUES ('overworld', 1, 1, -2, 3, X'01')");
  // The file really held 1 row, so forget reports 1, while the count, already 0, stays 0 instead
  // of wrapping.
  EXPECT_EQ(*db->forget_summaries("overworld", POS), 1u);
  EXPECT_EQ(db->summary_rows(), 0u);
}

// Summaries read or written lately are answered from memory: every write that deletes summary
// rows must forget them there too, or a reader would get a summary of what the chunk was.
TEST_F(RowsTest, EveryWriteThatDeletesSummariesIsSeenByTheNextRead) {
  const Chunk chunk = Chunk::uniform(POS, 2);
  const FluidLayer wet = layer_of({{3, fluid::make_state(1, 5)}});
  const FluidLayer dry;
  struct Case {
    const char* name;
    std::function<bool(WorldDb&)> write;  // deletes the summaries of ("pocket", POS) only
  };
  // Each write should delete the summaries of ("pocket", POS) in the file, in memory and among
  // staged rows.
  const Case cases[] = {
      {"chunk batch",
       [&](WorldDb& w) {
         const WorldDb::ChunkBlob batch[] = {{POS, *w.encode("pocket", POS, chunk)}};
         return w.save_chunk_blobs_in("pocket", batch).has_value();
       }},
      {"wet fluid", [&](WorldDb& w) { return w.save_chunk_fluid_in("pocket", POS, wet).has_value(); }},
      {"dry fluid", [&](WorldDb& w) { return w.save_chunk_fluid_in("pocket", POS, dry).has_value(); }},
      {"fluid batch",
       [&](WorldDb& w) {
         const WorldDb::ChunkFluid batch[] = {{POS, &wet}};
         return w.save_chunk_fluid_batch_in("pocket", batch).has_value();
       }},
      {"forget", [&](WorldDb& w) { return w.forget_summaries("pocket", POS).has_value(); }},
  };
  // The target chunk, another pocket chunk, the pocket chunk one step up in z, and the same
  // position in another domain; only the first may lose summaries.
  const std::pair<std::string, coords::ChunkPos> chunks[] = {
      {"pocket", POS}, {"pocket", OTHER}, {"pocket", {1, -2, 4}}, {"overworld", POS}};
  const Levels third = {{3, {3, 3}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto& [domain, pos] : chunks) {
      // Loading right after saving puts the summary in memory, so a later read can catch a stale
      // cached copy.
      save_two_summaries(domain, pos);
      ASSERT_TRUE(db->load_summary(domain, 1, pos)->has_value());
    }
    // Staged rows are read back before they are written, and a write that deletes the
    // chunk's summaries drops them too.
    db->stage_summaries("pocket", POS, third);
    db->stage_summaries("pocket", OTHER, third);
    // A staged row is readable before store_staged_summaries writes it.
    EXPECT_EQ(**db->load_summary("pocket", 3, POS), (Bytes{3, 3}));
    ASSERT_TRUE(c.write(*db));
    // The write above dropped POS's staged level 3, so only OTHER's staged row reaches the file.
    ASSERT_TRUE(db->store_staged_summaries());
    // The count must match the file after the write and the staged store.
    EXPECT_EQ(db->summary_rows(), static_cast<std::uint64_t>(count("SELECT COUNT(*) FROM chunk_summaries")));
    for (const auto& [domain, pos] : chunks) {
      for (const std::uint8_t level : std::initializer_list<std::uint8_t>{1, 2, 3}) {
        auto read = db->load_summary(domain, level, pos);
        ASSERT_TRUE(read);
        // Every memory read must equal the file row, present or absent, so no stale blob survives.
        EXPECT_EQ(*read, row(domain, level, pos)) << domain << " " << pos.x << "," << pos.y << "," << pos.z;
      }
    }
    EXPECT_FALSE(db->load_summary("pocket", 1, POS)->has_value());
    EXPECT_TRUE(db->load_summary("pocket", 1, OTHER)->has_value());
    EXPECT_EQ(row("pocket", 3, OTHER), (Bytes{3, 3}));
  }

  // A removed domain's summaries are gone from memory too; another domain's stay.
  save_two_summaries("pocket", POS);
  // Removing the domain has to drop its rows from memory as well as from the file.
  ASSERT_TRUE(db->remove_domain("pocket"));
  EXPECT_FALSE(db->load_summary("pocket", 1, POS)->has_value());
  EXPECT_FALSE(db->load_summary("pocket", 2, OTHER)->has_value());
  EXPECT_EQ(**db->load_summary("overworld", 2, POS), (Bytes{1, 2, 9}));
}

// The failing save runs in one transaction: none of its three rows stay, and the count and memory
// are unchanged.
TEST_F(RowsTest, AFailedSummarySaveWritesNothing) {
  save_two_summaries("overworld", POS);
  // A trigger makes the third row of the batch fail after two have been written.
  exec(
      "CREATE TRIGGER refuse BEFORE INSERT ON chunk_summaries WHEN NEW.level = 5 "
      "BEGIN SELECT RAISE(ABORT, 'refused'); END");
  const Levels batch = {{3, {1}}, {4, {1}}, {5, {1}}};
  auto r = db->save_summaries("overworld", POS, batch);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, WorldError::Kind::Sql);
  EXPECT_EQ(count("SELECT COUNT(*) FROM chunk_summaries"), 2);
  EXPECT_EQ(db->summary_rows(), 2u);
  // sqlite3_get_autocommit is nonzero when no transaction is open, so the failure left none open.
  EXPECT_TRUE(sqlite3_get_autocommit(db->connection().handle()));
  for (const std::uint8_t level : std::initializer_list<std::uint8_t>{3, 4, 5})
    EXPECT_FALSE(db->load_summary("overworld", level, POS)->has_value());

  // Staged rows fail together: a chunk that could be written is not, and memory forgets
  // every staged row.
  db->stage_summaries("overworld", OTHER, Levels{{3, {7}}});
  // POS's batch contains level 5, which the trigger refuses, and OTHER's staged row is written in
  // the same attempt, so it fails too.
  db->stage_summaries("overworld", POS, batch);
  auto staged = db->store_staged_summaries();
  ASSERT_FALSE(staged);
  EXPECT_EQ(staged.error().kind, WorldError::Kind::Sql);
  EXPECT_EQ(count("SELECT COUNT(*) FROM chunk_summaries"), 2);
  EXPECT_EQ(db->summary_rows(), 2u);
  EXPECT_TRUE(sqlite3_get_autocommit(db->connection().handle()));
  EXPECT_FALSE(db->load_summary("overworld", 3, OTHER)->has_value());
  EXPECT_FALSE(db->load_summary("overworld", 4, POS)->has_value());
  EXPECT_EQ(**db->load_summary("overworld", 2, POS), (Bytes{1, 2, 9})) << "the rows stored before stay";
  // A failed store clears the staged rows, so nothing is retried later.
  EXPECT_FALSE(db->has_staged_summaries());
}

// The overworld is refused with its own error kind, while a domain with no rows is removed without
// error.
TEST_F(RowsTest, RemovingADomainDeletesItsRowsOnly) {
  auto r = db->remove_domain("overworld");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, WorldError::Kind::OverworldIsNotDestroyable);
  EXPECT_EQ(r.error().message(),
            "`overworld` cannot be destroyed: it is the domain every chunk written before domains "
            "existed belongs to, so deleting it means deleting the world");
  ASSERT_TRUE(db->remove_domain("empty"));

  for (const char* domain : {"overworld", "pocket"}) {
    exec(fmt::format(
        "INSERT INTO chunks VALUES ('{0}', 0, 0, 0, 1, X'00');"
        "INSERT INTO chunk_fluid VALUES ('{0}', 0, 0, 0, X'00');"
        "INSERT INTO entities (domain, chunk_x, chunk_y, chunk_z, version, data) VALUES ('{0}', 0, 0, 0, 4, X'00');"
        "INSERT INTO mod_storage VALUES ('{0}', 'k', X'00');",
        domain));
    // Each domain gets one row in every per-domain table plus two summaries; pocket gets two more
    // at OTHER, 6 summaries in all.
    save_two_summaries(domain, POS);
  }
  save_two_summaries("pocket", OTHER);
  ASSERT_EQ(db->summary_rows(), 6u);
  ASSERT_TRUE(db->remove_domain("pocket"));
  for (const char* table : {"chunks", "chunk_fluid", "entities"}) {
    EXPECT_EQ(count(fmt::format("SELECT COUNT(*) FROM {} WHERE domain = 'pocket'", table)), 0);
    EXPECT_EQ(count(fmt::format("SELECT COUNT(*) FROM {} WHERE domain = 'overworld'", table)), 1);
  }
  // Pocket's 4 summaries are gone and overworld's 2 remain.
  EXPECT_EQ(count("SELECT COUNT(*) FROM chunk_summaries"), 2);
  // mod_storage keeps both domains' rows after the removal.
  EXPECT_EQ(count("SELECT COUNT(*) FROM mod_storage"), 2);
  EXPECT_EQ(db->summary_rows(), 2u);
}

Bytes blob_of(std::size_t n, std::uint8_t fill) { return Bytes(n, fill); }

// A 64 KiB cache fed a thousand 1000-byte blobs, about 1 MB, rotates many times and must never
// exceed its bound.
TEST(SummaryCache, StaysWithinItsBoundAndKeepsWhatIsAskedFor) {
  constexpr std::size_t kBlob = 1000;
  SummaryCache cache(64 * 1024);
  const coords::ChunkPos asked{0, 0, 0};
  // This entry is looked up every ten puts; the next one is never looked up again.
  cache.put("overworld", 1, asked, blob_of(kBlob, 7));
  cache.put("overworld", 1, {0, 0, 1}, blob_of(kBlob, 8));  // never asked for again
  for (std::int32_t i = 0; i < 1000; ++i) {
    cache.put("overworld", 2, {i, 1, 0}, blob_of(kBlob, static_cast<std::uint8_t>(i)));
    // The bound is checked after every put, not only at the end.
    ASSERT_LE(cache.bytes(), cache.bound());
    // Asked for now and then, it survives every rotation.
    if (i % 10 == 0) {
      const auto* kept = cache.find("overworld", 1, asked);
      ASSERT_NE(kept, nullptr) << i;
      ASSERT_EQ(*kept, blob_of(kBlob, 7));
    }
  }
  // An entry that is never looked up again is dropped by the rotations.
  EXPECT_EQ(cache.find("overworld", 1, {0, 0, 1}), nullptr);
  // The latest puts are all there.
  for (std::int32_t i = 990; i < 1000; ++i) {
    const auto* kept = cache.find("overworld", 2, {i, 1, 0});
    ASSERT_NE(kept, nullptr) << i;
    EXPECT_EQ(*kept, blob_of(kBlob, static_cast<std::uint8_t>(i)));
  }
  // The first level 2 entry is long gone, pushed out by later puts.
  EXPECT_EQ(cache.find("overworld", 2, {0, 1, 0}), nullptr);

  // Puts alone never pass the bound either.
  SummaryCache puts(64 * 1024);
  for (std::int32_t i = 0; i < 200; ++i) {
    puts.put("overworld", 1, {i, 0, 0}, blob_of(kBlob, 1));
    ASSERT_LE(puts.bytes(), puts.bound()) << i;
  }

  // A blob over half the bound is not kept, and does not leave an older copy behind.
  cache.put("overworld", 3, asked, blob_of(10, 1));
  cache.put("overworld", 3, asked, blob_of(40 * 1024, 2));
  EXPECT_EQ(cache.find("overworld", 3, asked), nullptr);
  EXPECT_LE(cache.bytes(), cache.bound());
}

TEST(SummaryCache, ForgetsEveryLevelOfOneChunkOnly) {
  SummaryCache cache;
  const coords::ChunkPos pos{1, -2, 3};
  // Each neighbour differs from pos by one on a single axis, so forget is seen to match the exact
  // position.
  const coords::ChunkPos near[] = {{1, -2, 2}, {1, -2, 4}, {1, -1, 3}, {0, -2, 3}, {2, -2, 3}};
  for (std::uint8_t level = 1; level <= 5; ++level) {
    cache.put("overworld", level, pos, blob_of(3, level));
    cache.put("caves", level, pos, blob_of(3, level));
    for (const auto& n : near) cache.put("overworld", level, n, blob_of(3, level));
  }
  // Both generations: the chunk's first levels are moved to the older one.
  SummaryCache small(2 * (3 + SummaryCache::ENTRY_OVERHEAD) * 2);
  small.put("overworld", 1, pos, blob_of(3, 1));
  small.put("overworld", 2, pos, blob_of(3, 2));
  small.put("overworld", 3, pos, blob_of(3, 3));  // rotates: levels 1 and 2 are older now
  // Forgetting reaches both generations, and the cache is then empty.
  small.forget("overworld", pos);
  for (std::uint8_t level = 1; level <= 3; ++level) EXPECT_EQ(small.find("overworld", level, pos), nullptr);
  EXPECT_EQ(small.bytes(), 0u);

  cache.forget("overworld", pos);
  for (std::uint8_t level = 1; level <= 5; ++level) {
    EXPECT_EQ(cache.find("overworld", level, pos), nullptr);
    ASSERT_NE(cache.find("caves", level, pos), nullptr);
    for (const auto& n : near) EXPECT_NE(cache.find("overworld", level, n), nullptr);
  }
  cache.forget_domain("caves");
  EXPECT_EQ(cache.find("caves", 1, pos), nullptr);
  // What is left is 5 levels of the 5 neighbours, 25 entries of 3 bytes plus ENTRY_OVERHEAD each.
  EXPECT_EQ(cache.bytes(), 5 * std::size(near) * (3 + SummaryCache::ENTRY_OVERHEAD));
}

// Statements inside a transaction count toward the stored summary rows once it commits, and
// never when it rolls back, however it ends; a rolled-back write leaves none of its blobs to
// be read from memory. Were a rolled-back delete counted, the count could reach 0 with rows
// still stored, and the next chunk write would leave them behind, stale.
TEST_F(RowsTest, TheSummaryCountFollowsCommitsNotTheStatementsInsideThem) {
  const Chunk chunk = Chunk::uniform(POS, 2);
  const FluidLayer wet = layer_of({{3, fluid::make_state(1, 5)}});
  const Levels three = {{1, {7}}, {2, {7, 7}}, {3, {7, 7, 7}}};
  struct Case {
    const char* name;
    std::function<bool(WorldDb&)> write;  // POS holds two summaries and OTHER none before it
    // From 2 rows at POS: deleting them gives 0, adding three for OTHER gives 5, and doing both
    // gives 3.
    std::int64_t committed;                // the rows once it commits
  };
  const Case cases[] = {
      {"a chunk write deletes POS's",
       [&](WorldDb& w) {
         const WorldDb::ChunkBlob batch[] = {{POS, *w.encode("overworld", POS, chunk)}};
         return w.save_chunk_blobs_in("overworld", batch).has_value();
       },
       0},
      {"a fluid batch deletes POS's",
       [&](WorldDb& w) {
         const WorldDb::ChunkFluid batch[] = {{POS, &wet}};
         return w.save_chunk_fluid_batch_in("overworld", batch).has_value();
       },
       0},
      {"one chunk's fluid deletes POS's",
       [&](WorldDb& w) { return w.save_chunk_fluid_in("overworld", POS, wet).has_value(); }, 0},
      {"POS's forgotten", [&](WorldDb& w) { return w.forget_summaries("overworld", POS).has_value(); }, 0},
      {"three written for OTHER",
       [&](WorldDb& w) { return w.save_summaries("overworld", OTHER, three).has_value(); }, 5},
      {"three staged for OTHER and stored",
       [&](WorldDb& w) {
         w.stage_summaries("overworld", OTHER, three);
         return w.store_staged_summaries().has_value();
       },
       5},
      {"three written for OTHER, read, and POS's forgotten",
       [&](WorldDb& w) {
         // The read in the middle puts an uncommitted blob in memory, which a rollback must not
         // leave readable.
         return w.save_summaries("overworld", OTHER, three).has_value() &&
                w.load_summary("overworld", 3, OTHER).has_value() &&
                w.forget_summaries("overworld", POS).has_value();
       },
       3},
  };
  // The four ways the outer transaction ends.
  enum class End { Commit, Dropped, RollbackStatement, DatabaseFull };
  const std::pair<End, const char*> ends[] = {{End::Commit, "committed"},
                                              {End::Dropped, "the transaction dropped"},
                                              {End::RollbackStatement, "a ROLLBACK statement"},
                                              {End::DatabaseFull, "SQLite's own rollback when the file is full"}};
  for (const Case& c : cases) {
    for (const auto& [end, how] : ends) {
      SCOPED_TRACE(fmt::format("{}, {}", c.name, how));
      // Every round starts as the Case expects: no summaries at OTHER and two at POS.
      ASSERT_TRUE(db->forget_summaries("overworld", OTHER));
      save_two_summaries("overworld", POS);
      ASSERT_EQ(db->summary_rows(), 2u);
      ASSERT_TRUE(db->load_summary("overworld", 1, POS)->has_value());  // kept in memory too
      {
        // Writes inside this transaction must not change summary_rows until it commits.
        auto tx = sql::Transaction::begin(db->connection());
        ASSERT_TRUE(tx);
        ASSERT_TRUE(c.write(*db));
        EXPECT_EQ(db->summary_rows(), 2u) << "nothing counts before the commit";
        switch (end) {
          case End::Commit:
            ASSERT_TRUE(tx->commit());
            break;
          // The transaction leaves scope uncommitted; the checks below expect the same result as a
          // rollback.
          case End::Dropped:
            break;
          case End::RollbackStatement:
            // The rollback runs as raw SQL, outside the Transaction object.
            exec("ROLLBACK");
            break;
          case End::DatabaseFull: {
            // Caps the file one page above its size, so the 100000-byte insert runs out of room;
            // SQLite then rolls back the whole transaction itself, and the cap goes back to
            // SQLite's largest allowed value.
            const std::int64_t pages = count("PRAGMA page_count");
            exec(fmt::format("PRAGMA max_page_count = {}", pages + 1));
            EXPECT_FALSE(db->connection().execute_batch("INSERT INTO meta VALUES ('filler', zeroblob(100000))"));
            exec("PRAGMA max_page_count = 4294967294");
            ASSERT_FALSE(db->connection().in_transaction());
            break;
          }
        }
      }
      const std::int64_t stored = count("SELECT COUNT(*) FROM chunk_summaries");
      // Only a commit keeps the Case's rows; every other ending leaves POS's original 2.
      EXPECT_EQ(stored, end == End::Commit ? c.committed : 2);
      // The count must follow what the file holds, whatever the ending.
      EXPECT_EQ(db->summary_rows(), static_cast<std::uint64_t>(stored));
      for (const coords::ChunkPos pos : {POS, OTHER}) {
        for (const std::uint8_t level : std::initializer_list<std::uint8_t>{1, 2, 3}) {
          auto read = db->load_summary("overworld", level, pos);
          ASSERT_TRUE(read);
          EXPECT_EQ(*read, row("overworld", level, pos)) << pos.x << " level " << int{level};
        }
      }
      // The next write of the chunks deletes whatever summaries they still have.
      const WorldDb::ChunkBlob batch[] = {{POS, *db->encode("overworld", POS, chunk)},
                                          {OTHER, *db->encode("overworld", OTHER, chunk)}};
      // Writing both chunks deletes all their summaries; had the count dropped below the stored
      // rows, stale rows would survive this write.
      ASSERT_TRUE(db->save_chunk_blobs_in("overworld", batch));
      EXPECT_EQ(count("SELECT COUNT(*) FROM chunk_summaries"), 0);
      EXPECT_EQ(db->summary_rows(), 0u);
    }
  }
}

}  // namespace
}  // namespace vossik_core::persist
