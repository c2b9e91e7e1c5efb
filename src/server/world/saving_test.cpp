/*
 * Drives a world backed by a real database through dirty saving, closing and summary lookups,
 * checking results by counting rows with SQL and the recorded call labels. Fixture helpers make
 * numbered dirty positions along x, refuse chosen chunk rows, and reopen the world. The tests
 * trace the batch size of 32: one batch per domain per call, failed batches requeued behind
 * waiting ones, and summaries stored only for saved chunks.
 */
#include <gtest/gtest.h>

#include "core/lod.hpp"
#include "server/world/test_support.hpp"
#include "server/world/world.hpp"

namespace vossik_server::world {
namespace {

using testing::LogCapture;
using testing::STONE;
using testing::WorldFixture;
using vossik_core::chunk::Chunk;
using Counts = std::pair<std::size_t, std::size_t>;
// Each call visits each domain once, so with one dirty domain this budget never changes how much
// one call writes.
constexpr auto BUDGET = std::chrono::milliseconds(8);

class DirtySaving : public WorldFixture {
 protected:
  // Counts stored chunk rows of one domain.
  std::int64_t rows(const std::string& domain) {
    return count("SELECT COUNT(*) FROM chunks WHERE domain = '" + domain + "'");
  }
};

TEST_F(DirtySaving, OneBatchOfTheOldestPerCall) {
  make_dirty("overworld", 70);
  // 70 positions: 32 written and 38 left, then 32 and 6, then 6 and 0; each call takes one batch
  // per domain.
  EXPECT_EQ(world->save_dirty_within(BUDGET), (Counts{32, 38}));
  EXPECT_EQ(rows("overworld"), 32);
  // The oldest went first.
  EXPECT_EQ(world->spaces().at("overworld").dirty.front(), (ChunkPos{32, 0, 0}));
  // Exactly one timed batch call, so the 38 waiting positions were not touched.
  EXPECT_EQ(labelled("save chunk batch"), 1u);
  EXPECT_EQ(world->save_dirty_within(BUDGET), (Counts{32, 6}));
  EXPECT_EQ(world->save_dirty_within(BUDGET), (Counts{6, 0}));
  EXPECT_EQ(world->save_dirty_within(BUDGET), (Counts{0, 0}));
  EXPECT_EQ(rows("overworld"), 70);
}

TEST_F(DirtySaving, ZeroBudgetStillWritesOneBatch) {
  make_dirty("a", 3);
  make_dirty("b", 5);
  // Domain a writes its 3, and since something was written and no time is left, b is only counted.
  EXPECT_EQ(world->save_dirty_within(std::chrono::nanoseconds{0}), (Counts{3, 5}));
  EXPECT_EQ(rows("a"), 3);
  EXPECT_EQ(rows("b"), 0);
  EXPECT_EQ(world->spaces().at("b").dirty.size(), 5u);
}

// The failing row sits in the middle of the batch: what was written before it is rolled back.
TEST_F(DirtySaving, FailedBatchStoresNothingAndGoesBackToTheEnd) {
  make_dirty("a", 40);
  make_dirty("b", 2);
  refuse_chunk_rows("a", 1);

  LogCapture logs;
  // Zero budget: after the failed batch nothing has been written, so the next domain still
  // gets its batch.
  EXPECT_EQ(world->save_dirty_within(std::chrono::nanoseconds{0}), (Counts{2, 40}));
  EXPECT_EQ(rows("a"), 0);
  EXPECT_EQ(rows("b"), 2);
  const auto& dirty = world->spaces().at("a").dirty;
  ASSERT_EQ(dirty.size(), 40u);
  EXPECT_EQ(dirty.front(), (ChunkPos{32, 0, 0}));  // the positions that waited come first
  EXPECT_EQ(dirty.back(), (ChunkPos{31, 0, 0}));
  EXPECT_EQ(logs.count("could not save 32 chunks: "), 1u);
  EXPECT_EQ(logs.count("domain=a"), 1u);
  // Both batches are timed, the failed one included.
  EXPECT_EQ(labelled("save chunk batch"), 2u);
  EXPECT_FALSE(world->every_batch_failed()) << "the batch of b was written";
}

// A batch large enough to be encoded on several threads still answers its first failure in
// batch order and writes nothing.
TEST_F(DirtySaving, UnencodableChunkFailsItsWholeBatch) {
  reopen_shuffled();
  for (int i = 0; i < 40; ++i) {
    const ChunkPos pos{i, 0, 0};
    // Positions 5, 15, 25 and 35 get a different material than the rest, and these are the ones
    // the test expects to fail encoding.
    ASSERT_TRUE(world->adopt_generated("overworld", pos, Chunk::uniform(pos, i % 10 == 5 ? 900 : STONE), {}));
  }
  LogCapture logs;
  // The first 32 positions are one batch of at least SPREAD_FROM, so they are encoded by the pool.
  EXPECT_EQ(world->save_dirty_within(BUDGET), (Counts{0, 40}));
  EXPECT_EQ(rows("overworld"), 0);
  EXPECT_EQ(logs.count("could not save 32 chunks: "), 1u);
  EXPECT_EQ(logs.count("chunk at (5, 0, 0)"), 1u);  // the first of 5, 15 and 25
  EXPECT_EQ(world->spaces().at("overworld").dirty.size(), 40u);
  // The only domain's only batch failed.
  EXPECT_TRUE(world->every_batch_failed());
  // The next batch starts with the positions that waited: 35 is its first failure.
  EXPECT_EQ(world->save_dirty_within(BUDGET), (Counts{0, 40}));
  EXPECT_EQ(logs.count("chunk at (35, 0, 0)"), 1u);
}

TEST_F(DirtySaving, EvictedPositionIsLoggedOnceAndForgotten) {
  make_dirty("overworld", 2);
  // Removing the resident chunk leaves its position dirty but evicted.
  world->spaces().at("overworld").resident_chunks.erase(ChunkPos{0, 0, 0});
  LogCapture logs;
  EXPECT_EQ(world->save_dirty_within(BUDGET), (Counts{1, 0}));
  // The evicted position was dropped rather than requeued, so the second call finds nothing.
  EXPECT_EQ(world->save_dirty_within(BUDGET), (Counts{0, 0}));
  EXPECT_EQ(logs.count("a dirty chunk was evicted before it could be saved"), 1u);
  EXPECT_EQ(logs.count("pos=ChunkPos { x: 0, y: 0, z: 0 }"), 1u);
}

// A hundred dirty chunks go in batches of 32, 32, 32 and 4; the second batch fails.
TEST_F(DirtySaving, CloseWritesEveryBatchThenAnswersTheFirstFailure) {
  make_dirty("overworld", 100);
  make_dirty("other", 3);
  refuse_chunk_rows("overworld", 40);  // in the second batch of 32
  // close consumes the world; the holder is reset before the database is reopened for checking.
  auto closed = World::close(std::move(*world));
  world.reset();
  ASSERT_FALSE(closed);
  EXPECT_NE(vossik_core::display_chain(closed.error()).find("refused"), std::string::npos);
  open_world();
  // Batches 1, 3 and 4 (32 + 32 + 4) and the other domain's were written.
  EXPECT_EQ(rows("overworld"), 68);
  // The failed second batch (x 32..63) left no row, even though rows before the refused one were
  // sent.
  EXPECT_EQ(count("SELECT COUNT(*) FROM chunks WHERE domain = 'overworld' AND x BETWEEN 32 AND 63"), 0);
  EXPECT_EQ(rows("other"), 3);
}

class Summaries : public WorldFixture {};

TEST_F(Summaries, LevelsOutsideOneToFiveNeverTouchTheDatabase) {
  for (std::uint8_t level : {std::uint8_t{0}, std::uint8_t{6}}) {
    auto got = world->summary_stored("overworld", level, ChunkPos{});
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), fmt::format("there is no LOD level {}; levels run 1..=5", level));
  }
  EXPECT_EQ(world->summary("overworld", 6, ChunkPos{}, source).error().kind, WorldError::Kind::NoSuchLevel);
  // No timed database call happened for either out-of-range level.
  EXPECT_TRUE(world->calls().take().empty());
  EXPECT_EQ(source.calls, 0);
}

TEST_F(Summaries, DirtyChunksAreSummarisedFromMemoryAndNotStored) {
  const ChunkPos pos{2, 0, 0};
  // Fetching through the source makes the chunk resident and dirty, so its summary is built from
  // memory.
  ASSERT_TRUE(world->chunk("overworld", pos, source));
  auto first = world->summary_stored("overworld", 1, pos);
  ASSERT_TRUE(first && *first);
  // Nothing stored while the position is dirty.
  EXPECT_EQ(count("SELECT COUNT(*) FROM chunk_summaries"), 0);
  ASSERT_EQ(world->save_dirty_within(BUDGET).first, 1u);
  auto second = world->summary_stored("overworld", 1, pos);
  ASSERT_TRUE(second && *second);
  EXPECT_EQ(**second, **first);
  // Once the chunk is saved, a lookup stores all five levels.
  EXPECT_EQ(count("SELECT COUNT(*) FROM chunk_summaries"), 5);
  (void)world->calls().take();
  auto third = world->summary_stored("overworld", 3, pos);
  ASSERT_TRUE(third && *third);
  // Level 3 now comes from the stored rows with a single load-summary call.
  auto calls = world->calls().take();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].label, "load summary");
}

TEST_F(Summaries, NeverStoredTerrainIsGeneratedSummarisedAndDropped) {
  const ChunkPos pos{9, 9, 9};
  auto stored = world->summary_stored("overworld", 2, pos);
  ASSERT_TRUE(stored);
  // Neither resident nor stored: an empty answer, not an error.
  EXPECT_FALSE(stored->has_value());
  auto made = world->summary("overworld", 2, pos, source);
  ASSERT_TRUE(made);
  EXPECT_EQ(source.calls, 1);
  EXPECT_EQ((*made)[1], 2);  // the level byte
  // The generated terrain's five summaries are stored, but the chunk itself is neither written nor
  // kept.
  EXPECT_EQ(count("SELECT COUNT(*) FROM chunk_summaries"), 5);
  EXPECT_EQ(count("SELECT COUNT(*) FROM chunks"), 0);
  EXPECT_EQ(world->resident("overworld", pos), nullptr);
}

TEST_F(Summaries, ChainCellsBecomeWorldIdsAndUnknownForUnmapped) {
  vossik_core::persist::MaterialMap identity = world->db().material_map();
  ASSERT_TRUE(identity.is_identity());
  Chunk c = Chunk::uniform({}, 900);
  auto plain = World::encode_chain(c, {}, world->fluids(), identity);
  ASSERT_EQ(plain.size(), 5u);
  // Levels come in order 1 to 5.
  for (std::size_t i = 0; i < plain.size(); ++i) EXPECT_EQ(plain[i].first, i + 1);

  // Reopened with the materials in another order, 900 has no world id: it shows as 1.
  world.reset();
  // Registering only two names in this order gives a non-identity material map.
  registry = vossik_core::material::Registry();
  ASSERT_TRUE(registry.register_name("m:dirt"));
  ASSERT_TRUE(registry.register_name("m:stone"));
  auto db = vossik_core::persist::open_world_file(dir.path(), registry);
  ASSERT_TRUE(db);
  const auto& map = db->material_map();
  ASSERT_FALSE(map.is_identity());
  auto unknown = World::encode_chain(Chunk::uniform({}, 900), {}, vossik_core::fluid::Fluids{}, map);
  auto ones = World::encode_chain(Chunk::uniform({}, 1), {}, vossik_core::fluid::Fluids{}, map);
  auto stone = World::encode_chain(Chunk::uniform({}, STONE), {}, vossik_core::fluid::Fluids{}, map);
  // The unmapped material summarises exactly like material 1, and unlike stone.
  EXPECT_EQ(unknown, ones);
  EXPECT_NE(unknown, stone);
}

}  // namespace
}  // namespace vossik_server::world
