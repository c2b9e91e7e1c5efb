// The voxel view: cell and fluid lookups relative to the origin chunk, the body and sight
// rules, and the record of absent chunks.
#include "core/phys/voxels.hpp"

#include <gtest/gtest.h>

#include "core/phys/test_world.hpp"

namespace vossik_core::phys::voxels {
namespace {

using namespace phys::testing;

TEST(Voxels, CellsAreReadRelativeToTheOriginChunk) {
  TestWorld w;
  w.air({-1, 0, 0}, {0, 0, 0});
  w.cells({-1, 5, 7}, {-1, 5, 7}, STONE);
  w.cells({47, 0, 0}, {47, 0, 0}, SAND);
  const auto here = w.body();
  // From the origin chunk, x = -1 lies in the chunk to the west, and x = 47 still lies in the
  // origin chunk.
  EXPECT_EQ(here.material(-1, 5, 7), STONE);
  EXPECT_EQ(here.material(0, 5, 7), material::AIR);
  EXPECT_EQ(here.material(47, 0, 0), SAND);
  // The same cells seen from the chunk to the west.
  const auto west = w.body({-1, 0, 0});
  // Seen from chunk -1, every x is 48 larger: -1 becomes 47 and 47 becomes 95.
  EXPECT_EQ(west.material(47, 5, 7), STONE);
  EXPECT_EQ(west.material(95, 0, 0), SAND);
  // Reads that land only in present chunks record nothing as absent.
  EXPECT_FALSE(west.touched_absent());
}

TEST(Voxels, BodiesWalkThroughPassableMaterialsAndSightDoesNot) {
  TestWorld w;
  w.air({0, 0, 0}, {0, 0, 0});
  w.cells({1, 1, 1}, {1, 1, 1}, GRASS);
  w.cells({2, 1, 1}, {2, 1, 1}, STONE);
  struct Case {
    const char* name;
    std::int64_t x;
    bool body, sight;
  } cases[] = {{"air is open to both", 0, false, false},
               {"a tuft is open to bodies, stops a ray", 1, false, true},
               {"stone blocks both", 2, true, true}};
  const auto body = w.body();
  const auto sight = w.sight();
  for (const Case& c : cases) {
    // Grass is open to the body view but solid to the sight view; stone is solid in both.
    EXPECT_EQ(body.solid(c.x, 1, 1), c.body) << c.name;
    EXPECT_EQ(sight.solid(c.x, 1, 1), c.sight) << c.name;
  }
}

TEST(Voxels, AbsentChunksAreSolidAndListedOnceUpToEight) {
  TestWorld w;
  w.air({0, 0, 0}, {0, 0, 0});
  const auto v = w.body();
  EXPECT_FALSE(v.solid(0, 0, 0));
  EXPECT_FALSE(v.touched_absent());
  EXPECT_TRUE(v.solid(-1, 0, 0));
  EXPECT_TRUE(v.solid(-2, 3, 4));  // the same chunk again
  // An absent chunk has no material at all, which differs from air.
  EXPECT_EQ(v.material(-1, 0, 0), std::nullopt);
  ASSERT_EQ(v.absent().size(), 1u);
  EXPECT_EQ(v.absent()[0], (coords::ChunkPos{-1, 0, 0}));
  // x = 48i falls in chunk i, twenty chunks east. The record keeps its earliest entries and stops
  // at MAX_ABSENT, so entry 1 is chunk 1.
  for (int i = 1; i <= 20; ++i) EXPECT_TRUE(v.solid(48 * i, 0, 0));
  EXPECT_EQ(v.absent().size(), BodyView::MAX_ABSENT);
  EXPECT_EQ(v.absent()[1], (coords::ChunkPos{1, 0, 0}));
  EXPECT_TRUE(v.touched_absent());
  // Fluid reads never record a chunk.
  const auto dry = w.body();
  EXPECT_EQ(dry.fluid(-1, 0, 0), 0);
  EXPECT_FALSE(dry.touched_absent());
}

TEST(Voxels, CellsBeyondTheThirtyTwoBitWorldAreAbsent) {
  TestWorld w;
  w.air({0, 0, 0}, {0, 0, 0});
  // Seen from chunk INT32_MAX, x = 48 falls past the 32-bit chunk range, so it reads as solid and
  // is recorded.
  const auto v = w.body({INT32_MAX, 0, 0});
  EXPECT_TRUE(v.solid(48, 0, 0));  // chunk INT32_MAX + 1 does not exist
  ASSERT_EQ(v.absent().size(), 1u);
  EXPECT_EQ(v.absent()[0], (coords::ChunkPos{INT32_MAX, 0, 0}));
  EXPECT_TRUE(v.solid(INDEX_LIMIT, -INDEX_LIMIT, INDEX_LIMIT));
}

TEST(Voxels, FluidIsReadByBlockFromFullLayersOnly) {
  TestWorld w;
  w.air({0, 0, 0}, {0, 0, 0});
  w.fluid({-1, 2, 15}, {-1, 2, 15}, WATER, 27);
  w.fluid({3, 0, 0}, {3, 0, 0}, WATER, 9);
  w.fluids[{5, 5, 5}];  // a dry layer
  const auto v = w.body();
  EXPECT_EQ(v.fluid(-1, 2, 15), fluid::make_state(WATER, 27));
  EXPECT_EQ(v.fluid(3, 0, 0), fluid::make_state(WATER, 9));
  EXPECT_EQ(v.fluid(4, 0, 0), 0);
  // Block 80 falls in chunk 5 (80 / 16), the dry layer, and reads as 0.
  EXPECT_EQ(v.fluid(80, 80, 80), 0);
  // The sight view reads no fluid, even where water lies.
  EXPECT_EQ(w.sight().fluid(3, 0, 0), 0);
  // Fluid coordinates count blocks, 16 to a chunk, so block (-1, 2, 15) from the origin is block
  // (15, 2, 15) from chunk -1.
  const auto west = w.body({-1, 0, 0});
  EXPECT_EQ(west.fluid(15, 2, 15), fluid::make_state(WATER, 27));
}

TEST(Voxels, NoSpaceMeansEveryChunkIsAbsent) {
  const std::vector<material::MaterialId> none;
  // With null chunk and fluid sources, every chunk is absent: cells read as solid and fluid as 0.
  const BodyView v(Chunks(nullptr), Fluids(nullptr), none, {}, {});
  EXPECT_TRUE(v.solid(0, 0, 0));
  EXPECT_EQ(v.fluid(0, 0, 0), 0);
}

TEST(Voxels, FrictionIsLookedUpInTheSortedTable) {
  TestWorld w;
  const auto v = w.body();
  // A material missing from the table gives nullopt rather than a default friction.
  EXPECT_EQ(v.friction_of(ICE), 0.0f);
  EXPECT_EQ(v.friction_of(SAND), 0.5f);
  EXPECT_EQ(v.friction_of(STONE), std::nullopt);
}

}  // namespace
}  // namespace vossik_core::phys::voxels
