// The world lease: queries with and without a lent world, the crosshair, routes under the
// tick's pool, and the loan that lends the world for a scope.
#include "server/lease/lease.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>

#include "core/fluid/layer.hpp"
#include "server/world/test_support.hpp"

namespace vossik_server::lease {
namespace {

namespace sight = vossik_core::sight;
namespace path = vossik_core::path;
using vossik_core::chunk::Chunk;
using vossik_core::ent::Entity;
using vossik_core::ent::EntityId;
using vossik_core::material::AIR;

// GRASS is the one material the fixture installs as passable.
constexpr MaterialId STONE = 2, GRASS = 3;

// Players are told apart by their first byte alone; the other bytes keep their default.
PlayerUuid uuid(std::uint8_t n) {
  PlayerUuid u;
  u.bytes[0] = n;
  return u;
}

// The look a client sends: yaw turns low, pitch turns high.
std::uint64_t look(float yaw, float pitch) {
  // Packs the bits of both floats into one word as the player record's look holds it: yaw in the
  // low 32 bits, pitch in the high 32.
  return std::uint64_t{std::bit_cast<std::uint32_t>(yaw)} | (std::uint64_t{std::bit_cast<std::uint32_t>(pitch)} << 32);
}

void put(world::ChunkMap& chunks, BlockPos b, const vossik_core::block::BlockValue& v) {
  // The low four bits of each coordinate give the block within its 16-block chunk, also for
  // negatives: -1 & 15 is 15, in chunk -1. The chunk must already be in the map.
  chunks.at(b.chunk()).set_block_local(static_cast<std::uint32_t>(b.x & 15), static_cast<std::uint32_t>(b.y & 15),
                                       static_cast<std::uint32_t>(b.z & 15), v);
}

// A world whose overworld holds chunks x -1..1, z -1..1 over y -1..0 (stone below 0, air
// above), with the lease over it: grass as passable, fluid, players and a population.
class LeaseFixture : public world::testing::WorldFixture {
 protected:
  void SetUp() override {
    WorldFixture::SetUp();
    auto& chunks = space();
    for (int x = -1; x <= 1; ++x)
      for (int z = -1; z <= 1; ++z) {
        // Nine columns, each a stone chunk under an air chunk, so block y -1 is the ground and 18
        // chunks are resident.
        chunks.emplace(ChunkPos{x, -1, z}, Chunk::uniform({x, -1, z}, STONE));
        chunks.emplace(ChunkPos{x, 0, z}, Chunk::uniform({x, 0, z}, AIR));
      }
    // The fluid worlds start empty. Tests that want water write it through this handle, which the
    // lease shares.
    ponds = std::make_shared<fluid::Locked>(vossik_core::fluid::Fluids{}, fluid::Absorbs{});
    // with_terrain takes the lease as an rvalue, so it is called on a fresh temporary and the
    // result is moved in.
    lease = Lease().with_terrain({GRASS}, ponds);
    lease.set_players(players);
    lease.set_population(population);
    // The reader copies the lease's references, so it sees every later lend, take-back and pool
    // refill.
    reader = lease.share();
  }

  // After lend() these chunks travel with the world into the slot, so edits through here reach
  // only a world the fixture holds.
  world::ChunkMap& space() { return world->spaces()["overworld"].resident_chunks; }

  // Lends the world for the test's length; the fixture takes it back at the end.
  void lend() {
    // Until the world is taken back, edits through space() do not reach the lent world.
    lease.lend(std::move(*world));
    lent = true;
  }
  void TearDown() override {
    // Takes back only after a lend, since take_back on an empty slot ends the program.
    if (lent) *world = lease.take_back();
  }

  // Sets player n's record to the given chunk, feet and packed look, as the queries read it.
  transport::endpoint::PlayerSim& join(std::uint8_t n, ChunkPos chunk, std::array<float, 3> feet, float yaw,
                                       float pitch) {
    auto& sim = players->records[uuid(n)];
    sim.chunk = chunk;
    sim.position = feet;
    sim.look = look(yaw, pitch);
    return sim;
  }

  std::shared_ptr<fluid::Locked> ponds;
  std::shared_ptr<transport::endpoint::PlayerTable> players = std::make_shared<transport::endpoint::PlayerTable>();
  std::shared_ptr<ent::Locked> population = std::make_shared<ent::Locked>();
  Lease lease;
  std::shared_ptr<Shared> reader;
  bool lent = false;
};

// With an empty slot, each world query reports its own form of no world.
TEST_F(LeaseFixture, EveryQueryAnswersNoWorldWhileNothingIsLent) {
  join(1, {0, 0, 0}, {24, 0, 24}, 0, 0);
  EXPECT_EQ(reader->line_of_sight("overworld", {1, 1, 1}, {2, 1, 1}), sight::LineOfSight::NoWorld);
  EXPECT_EQ(reader->block_at("overworld", {0, -1, 0}), sight::Reading(sight::NoWorld{}));
  EXPECT_EQ(reader->surface_at("overworld", 0, 0, 10, 64, false, false), std::nullopt);
  EXPECT_EQ(reader->looking_at(uuid(1)).looked, std::nullopt);
  EXPECT_EQ(reader->find_path("overworld", {0, 0, 0}, {3, 0, 0}, {}).route, std::unexpected(path::PathError::NoWorld));
  EXPECT_EQ(reader->steer("overworld", {0, 0, 0}, {3, 0, 0}, 2), std::nullopt);
  // The gaze needs no world: straight along +z at yaw 0.
  const auto gaze = reader->gaze(uuid(1));
  ASSERT_TRUE(gaze.has_value());
  EXPECT_EQ(gaze->first, "overworld");
  const auto d = gaze->second;
  // The gaze reads only the player's record, so it answers with the slot empty. Yaw 0 and pitch 0
  // give a unit vector along +z.
  EXPECT_NEAR(std::sqrt(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]), 1.0f, 1e-6f);
  EXPECT_NEAR(d[2], 1.0f, 1e-6f);
  // uuid(9) has no record in the player table.
  EXPECT_EQ(reader->gaze(uuid(9)), std::nullopt) << "a player who is not connected";
}

// Inside the Loan's scope the reader sees stone at (0, -1, 0). After the scope the slot is empty
// again and `home` holds the world.
TEST_F(LeaseFixture, TheLoanLendsTheWorldForItsScopeOnly) {
  world::World home = std::move(*world);
  {
    Loan loan(lease, home);
    EXPECT_EQ(reader->block_at("overworld", {0, -1, 0}), sight::Reading(sight::Single{STONE, sight::FULL}));
  }
  EXPECT_EQ(reader->block_at("overworld", {0, -1, 0}), sight::Reading(sight::NoWorld{}));
  // 3 by 3 columns of two chunks each.
  EXPECT_EQ(home.spaces().at("overworld").resident_chunks.size(), 18u) << "the same world came back";
  *world = std::move(home);
}

TEST_F(LeaseFixture, AWorldThatDidNotComeBackStopsTheProgram) {
  // The threadsafe style runs the death test in a freshly started child process.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Nothing was lent, so take_back finds the slot empty and stops with its message.
  EXPECT_DEATH(static_cast<void>(lease.take_back()), "the world was lent and did not come back");
}

// One case per block form, plus the two ways a block is out of reach: a chunk not in the map, and
// a domain without a space.
TEST_F(LeaseFixture, BlockAtReadsEachFormAndWhatIsNotLoaded) {
  vossik_core::block::Mixed mixed{};
  mixed.cells[4] = STONE;
  mixed.cells[5] = GRASS;
  // Placed before lend(), while the fixture still holds the world.
  put(space(), {1, 1, 1}, vossik_core::block::Partial{STONE, 0x1C0E07});
  put(space(), {2, 1, 1}, mixed);
  lend();
  struct Case {
    const char* name;
    std::string_view domain;
    BlockPos b;
    sight::Reading want;
  } cases[] = {
      {"whole stone", "overworld", {0, -1, 0}, sight::Single{STONE, sight::FULL}},
      {"air", "overworld", {0, 3, 0}, sight::Single{AIR, 0}},
      {"a slab", "overworld", {1, 1, 1}, sight::Single{STONE, 0x1C0E07}},
      {"a mixed block", "overworld", {2, 1, 1}, sight::Mixed{mixed.cells}},
      {"a chunk that is not resident", "overworld", {40, 0, 0}, sight::NotLoaded{}},
      {"a domain without a space", "nether", {0, 0, 0}, sight::NotLoaded{}},
  };
  // Block x 40 lies in chunk x 2, outside the resident -1..1.
  for (const Case& c : cases) EXPECT_EQ(reader->block_at(c.domain, c.b), c.want) << c.name;
}

TEST_F(LeaseFixture, SurfaceAtLooksDownItsRowsAndStopsAtWhatIsNotLoaded) {
  // A pond at (3, 0, 3) over the stone; a tuft at (5, 0, 5); a slab at (7, 1, 7) over air.
  ponds->write()->of("overworld").set({3, 0, 3}, vossik_core::fluid::make_state(1, 27));
  put(space(), {5, 0, 5}, vossik_core::block::Whole{GRASS});
  put(space(), {7, 1, 7}, vossik_core::block::Partial{STONE, 0x1C0E07});
  // Column (-5, -5): air over y = 0..15, and below it a chunk that is not resident.
  space().erase(ChunkPos{-1, -1, -1});
  lend();
  const vossik_core::fluid::Fluid water = vossik_core::fluid::make_state(1, 27);
  struct Case {
    const char* name;
    std::int32_t x, z, from;
    std::uint32_t depth;
    bool skip_passable, skip_fluid;
    std::optional<sight::Surface> want;
  } cases[] = {
      {"open ground", 1, 1, 10, 64, false, false, sight::Surface{-1, STONE, sight::FULL, std::nullopt}},
      {"depth 0 answers absent", 1, 1, 10, 0, false, false, std::nullopt},
      {"the last row looked at is from - depth + 1", 1, 1, 10, 11, false, false, std::nullopt},
      {"one row more reaches the ground", 1, 1, 10, 12, false, false,
       sight::Surface{-1, STONE, sight::FULL, std::nullopt}},
      {"a pond answers its water", 3, 3, 10, 64, false, false, sight::Surface{0, AIR, 0, water}},
      {"skipping fluid answers its bed", 3, 3, 10, 64, false, true,
       sight::Surface{-1, STONE, sight::FULL, std::nullopt}},
      {"a tuft answers itself", 5, 5, 10, 64, false, false, sight::Surface{0, GRASS, sight::FULL, std::nullopt}},
      {"skipping passables answers the ground", 5, 5, 10, 64, true, false,
       sight::Surface{-1, STONE, sight::FULL, std::nullopt}},
      {"a slab answers its mask", 7, 7, 10, 64, false, false, sight::Surface{1, STONE, 0x1C0E07, std::nullopt}},
      {"a chunk that is not resident ends the search", -5, -5, 10, 64, false, false, std::nullopt},
      {"a row beyond the resident chunks ends it at once", 1, 1, 40, 64, false, false, std::nullopt},
  };
  // depth counts rows downward from `from`. From 10, a depth of 11 looks at rows 10..0 and misses
  // the ground at -1; a depth of 12 reaches it.
  for (const Case& c : cases) {
    EXPECT_EQ(reader->surface_at("overworld", c.x, c.z, c.from, c.depth, c.skip_passable, c.skip_fluid), c.want)
        << c.name;
  }
  EXPECT_EQ(reader->surface_at("nether", 1, 1, 10, 64, false, false), std::nullopt) << "no resident space";
}

TEST_F(LeaseFixture, SurfaceAtCountsItsRowsWithoutOverflow) {
  // Rows 100 down to 37 for depth 64, and to -155 (at most 256 rows) for depth 1000: a
  // single stone block just inside each range answers, one just outside does not.
  for (int cy = -10; cy <= 6; ++cy) space().insert_or_assign(ChunkPos{0, cy, 0}, Chunk::uniform({0, cy, 0}, AIR));
  struct Case {
    const char* name;
    std::int32_t stone_y;
    std::uint32_t depth;
    bool found;
  } cases[] = {
      {"depth 64 reaches row 37", 37, 64, true},
      {"depth 64 stops above row 36", 36, 64, false},
      {"depth 1000 reaches row -155", -155, 1000, true},
      {"depth 1000 stops above row -156", -156, 1000, false},
  };
  for (const Case& c : cases) {
    put(space(), {2, c.stone_y, 2}, vossik_core::block::Whole{STONE});
    // Each case lends, asks and takes back, because the stone must be placed and cleared on the
    // fixture's own world, not on the lent one.
    lend();
    const auto s = reader->surface_at("overworld", 2, 2, 100, c.depth, false, false);
    EXPECT_EQ(s.has_value(), c.found) << c.name;
    *world = lease.take_back();
    lent = false;
    put(space(), {2, c.stone_y, 2}, vossik_core::block::Whole{AIR});
  }
  lend();
  // Starting one row above INT32_MIN, 256 rows would run below the 32-bit range, and the answer
  // must still be absent.
  EXPECT_EQ(reader->surface_at("overworld", 2, 2, std::numeric_limits<std::int32_t>::min() + 1, 256, false, false),
            std::nullopt)
      << "from the bottom of the 32-bit rows";
}

// Stone at block (4, 1, 0) sits on the row at height 1.5 between x 0.5 and 6.5, but beyond x 3.5.
TEST_F(LeaseFixture, LineOfSightIsBlockedByTerrainDistanceAndSolidEnds) {
  put(space(), {4, 1, 0}, vossik_core::block::Whole{STONE});
  lend();
  struct Case {
    const char* name;
    std::array<double, 3> from, to;
    sight::LineOfSight want;
  } cases[] = {
      {"open air", {0.5, 1.5, 0.5}, {3.5, 1.5, 0.5}, sight::LineOfSight::Clear},
      {"a block between", {0.5, 1.5, 0.5}, {6.5, 1.5, 0.5}, sight::LineOfSight::Blocked},
      {"identical points in open air", {0.5, 1.5, 0.5}, {0.5, 1.5, 0.5}, sight::LineOfSight::Clear},
      {"from inside a block", {4.5, 1.5, 0.5}, {2.5, 1.5, 0.5}, sight::LineOfSight::Blocked},
      {"65 blocks apart", {-16.5, 5.5, 0.5}, {-16.5 + 65, 5.5, 0.5}, sight::LineOfSight::Blocked},
      {"into a chunk that is not resident", {10.5, 5.5, 0.5}, {40.5, 5.5, 0.5}, sight::LineOfSight::Blocked},
      {"a NaN", {NAN, 1.5, 0.5}, {3.5, 1.5, 0.5}, sight::LineOfSight::Blocked},
  };
  // The end at x 40.5 lies in chunk x 2, which is not resident, and that case counts as blocked.
  for (const Case& c : cases) EXPECT_EQ(reader->line_of_sight("overworld", c.from, c.to), c.want) << c.name;
}

TEST(BlockOf, FloorsEachCoordinateAndRefusesNonFinite) {
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    const char* name;
    std::array<double, 3> p;
    std::optional<BlockPos> want;
  } cases[] = {
      {"-0.5 is block -1", {-0.5, 0.5, 15.99}, BlockPos{-1, 0, 15}},
      {"chunk edges", {16, -16, -16.0001}, BlockPos{16, -16, -17}},
      {"far beyond the 32-bit blocks saturates", {1e300, -1e300, 0}, BlockPos{INT32_MAX, INT32_MIN, 0}},
      {"NaN", {NAN, 0, 0}, std::nullopt},
      {"infinity", {0, inf, 0}, std::nullopt},
  };
  // -16 is the first block of chunk -1, while -16.0001 falls into block -17; 15.99 floors to 15.
  for (const Case& c : cases) EXPECT_EQ(block_of(c.p), c.want) << c.name;
}

TEST(Direction, PitchDownLooksStraightDown) {
  const auto d = direction(0.0f, -0.25f);
  EXPECT_NEAR(d[0], 0.0f, 1e-6f);
  EXPECT_NEAR(d[1], -1.0f, 1e-6f);
  EXPECT_NEAR(d[2], 0.0f, 1e-6f);
  // Pitch -0.25 turns looks straight down.
  const auto west = direction(0.25f, 0.0f);
  EXPECT_NEAR(west[0], -1.0f, 1e-6f) << "a quarter turn of yaw looks along -x";
}

// Viewer and entities share chunk (0, 0, 0), so positions and boxes are plain cells with no chunk
// offset.
class AimFixture : public LeaseFixture {
 protected:
  // The viewer's eye is 4.86 cells over feet at (24, 0, 24) in chunk 0: looking along +z.
  Viewer viewer(std::optional<PlayerUuid> who = uuid(1), float pitch = 0.0f) {
    Viewer v;
    v.domain = "overworld";
    v.chunk = {0, 0, 0};
    v.feet = {24, 0, 24};
    v.eye = {24, 4.86f, 24};
    v.angles = {0.0f, pitch};
    v.who = who;
    return v;
  }
  // Spawns a body 2 wide and 3 high at x 24, y 3. The eye at (24, 4.86) lies inside its x and y
  // range, so only z decides the distance.
  EntityId spawn(float z, std::optional<PlayerUuid> owner = std::nullopt, bool collider = true) {
    Entity e;
    e.transform.chunk = {0, 0, 0};
    e.transform.local = {24, 3, z};
    if (collider) e.collider = vossik_core::phys::Shape{2, 3};
    if (owner) e.owner = vossik_core::ent::component::Owner{*owner};
    return population->write()->entities.spawn(e);
  }
  std::optional<Looked> aim_now(const Viewer& v, std::uint64_t* examined = nullptr) {
    // The population's read lock is held for the whole aim.
    auto pop = population->read();
    return aim(&space(), &*pop, v, examined);
  }
};

TEST_F(AimFixture, LooksDownAtTheBlockUnderTheFeet) {
  const auto looked = aim_now(viewer(uuid(1), -0.25f));
  ASSERT_TRUE(looked.has_value());
  const auto* b = std::get_if<Looked::Block>(&looked->value);
  ASSERT_NE(b, nullptr);
  // The feet stand at cell y 0 in air. Looking down from eye height 4.86, the first solid cell is
  // y -1, the top of the stone chunk, entered through its upper face.
  EXPECT_EQ(b->cell, (vossik_core::coords::SubNodePos{24, -1, 24}));
  EXPECT_EQ(b->face, (std::array<std::int32_t, 3>{0, 1, 0}));
  EXPECT_EQ(b->material, STONE);
}

TEST_F(AimFixture, ChoosesTheNearestEntityAndBreaksTiesBySmallerId) {
  put(space(), {8, 1, 12}, vossik_core::block::Whole{STONE});  // cells z 36..38, entered at 12
  struct Case {
    const char* name;
    std::vector<float> z;             // each entity's feet z; its box starts 1 cell before
    std::optional<std::size_t> want;  // index into the spawned ids; none: the block
  } cases[] = {
      {"an entity nearer than the block", {30}, 0},
      {"an entity exactly at the block distance wins", {37}, 0},
      {"an entity behind the block loses", {38}, std::nullopt},
      {"two at the same distance: the smaller id", {30, 30}, 0},
      {"the nearer of two", {34, 30}, 1},
  };
  // The eye is at z 24. Feet at z 30 give box 29..31, entered at 5. Feet at z 37 give 36..38,
  // entered at 12, level with the block, so the entity wins. Feet at z 38 are entered at 13,
  // behind the block.
  for (const Case& c : cases) {
    // Each case starts from an empty entity table, so the slots walked equal the entities spawned.
    population->write()->entities = {};
    std::vector<EntityId> ids;
    for (float z : c.z) ids.push_back(spawn(z));
    std::uint64_t examined = 0;
    const auto looked = aim_now(viewer(), &examined);
    ASSERT_TRUE(looked.has_value()) << c.name;
    EXPECT_EQ(examined, c.z.size()) << c.name;
    if (c.want) {
      const auto* e = std::get_if<Looked::Entity>(&looked->value);
      ASSERT_NE(e, nullptr) << c.name;
      EXPECT_EQ(e->entity, ids[*c.want]) << c.name;
    } else {
      EXPECT_TRUE(std::holds_alternative<Looked::Block>(looked->value)) << c.name;
    }
  }
}

TEST_F(AimFixture, NeverAimsAtItsOwnBodyOrABodilessEntityOrAnotherDomain) {
  spawn(30, uuid(1));
  spawn(31, std::nullopt, false);
  const EntityId elsewhere = spawn(32);
  // Moved to the nether through the population's domain map, so domain_of no longer matches the
  // viewer.
  population->write()->domains[elsewhere] = "nether";
  const EntityId other = spawn(34, uuid(2));
  const auto looked = aim_now(viewer());
  ASSERT_TRUE(looked.has_value());
  const auto* e = std::get_if<Looked::Entity>(&looked->value);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->entity, other);
  EXPECT_EQ(e->owner, uuid(2));
  // Straight along +z from z 24 the ray reaches only z 37.5, still inside air chunk 0, so no block
  // is hit.
  EXPECT_EQ(aim(&space(), nullptr, viewer()), std::nullopt) << "open air ahead, no population";
}

// looking_at needs both the player's record and a lent world.
TEST_F(AimFixture, LookingAtReadsThePlayersRecordAndNeedsTheWorld) {
  join(1, {0, 0, 0}, {24, 0, 24}, 0.0f, -0.25f);
  EXPECT_EQ(reader->looking_at(uuid(1)).looked, std::nullopt) << "nothing lent";
  lend();
  EXPECT_EQ(reader->looking_at(uuid(7)).looked, std::nullopt) << "not connected";
  const auto s = reader->looking_at(uuid(1));
  ASSERT_TRUE(s.looked.has_value());
  EXPECT_TRUE(std::holds_alternative<Looked::Block>(s.looked->value));
}

// Ground of chunks x 0..8, z 0..0 (a strip 144 blocks long and 16 wide), or a square of
// chunks x 0..7, z 0..7; the goal is walled in so the search spends what it may.
class PathFixture : public LeaseFixture {
 protected:
  // Replaces the fixture's terrain with cx by cz columns of stone under air, starting at chunk (0,
  // 0).
  void ground(int cx, int cz) {
    space().clear();
    for (int x = 0; x < cx; ++x)
      for (int z = 0; z < cz; ++z) {
        space().emplace(ChunkPos{x, -1, z}, Chunk::uniform({x, -1, z}, STONE));
        space().emplace(ChunkPos{x, 0, z}, Chunk::uniform({x, 0, z}, AIR));
      }
  }
  // Walls three high around (2, 0, 2).
  void wall_in() {
    // Eight stone columns three blocks high ring (2, 2) with no gap. The goal cannot be reached,
    // so a search runs until its budget is spent.
    for (int x = 1; x <= 3; ++x)
      for (int z = 1; z <= 3; ++z)
        if (x != 2 || z != 2)
          for (int y = 0; y < 3; ++y) put(space(), {x, y, z}, vossik_core::block::Whole{STONE});
  }
  path::PathAnswer walled(std::uint32_t budget) {
    path::PathOptions o;
    o.budget = budget;
    // The start lies about 139 blocks from the goal diagonally, inside the 8 by 8 square.
    return reader->find_path("overworld", {100.5, 0, 100.5}, {2.5, 0, 2.5}, o);
  }
};

TEST_F(PathFixture, BudgetsAreCappedAndDrawnFromTheTicksPool) {
  ground(8, 8);
  wall_in();
  lend();
  struct Case {
    const char* name;
    std::uint32_t pool, budget, spent;
  } cases[] = {
      {"a budget of 0 means 2000", 8000, 0, 2000},
      {"a budget above 10000 means 10000", 20000, 50000, 10000},
      {"no more than the pool holds", 300, 2000, 300},
  };
  for (const Case& c : cases) {
    // The pool is refilled before each case, so what a search drew shows as pool minus spent.
    lease.reset_pool(c.pool);
    const auto a = walled(c.budget);
    EXPECT_EQ(a.route, std::unexpected(path::PathError::Budget)) << c.name;
    EXPECT_EQ(a.expansions, c.spent) << c.name;
    EXPECT_EQ(lease.pool(), c.pool - c.spent) << c.name;
  }
  // An empty pool allows no expansion, even for a budget of 10.
  lease.reset_pool(0);
  const auto empty = walled(10);
  EXPECT_EQ(empty.route, std::unexpected(path::PathError::Budget)) << "an empty pool";
  EXPECT_EQ(empty.expansions, 0u);
}

TEST_F(PathFixture, EndsUpTo192BlocksApartAreSearchedAndFartherOnesCostNothing) {
  // A strip 208 blocks long, enough for ends 192 and 193 blocks apart on row z 3.5.
  ground(13, 1);
  lend();
  lease.reset_pool(POOL);
  const auto near = reader->find_path("overworld", {0.5, 0, 3.5}, {192.5, 0, 3.5}, {});
  ASSERT_TRUE(near.route.has_value());
  // One step per block, from x 0 to 192 inclusive.
  EXPECT_EQ(near.route->size(), 193u);
  EXPECT_EQ(lease.pool(), POOL - near.expansions);
  lease.reset_pool(POOL);
  const auto far = reader->find_path("overworld", {0.5, 0, 3.5}, {193.5, 0, 3.5}, {});
  EXPECT_EQ(far.route, std::unexpected(path::PathError::Unreachable));
  // Ends 193 apart are refused before any expansion, so the pool stays full.
  EXPECT_EQ(lease.pool(), POOL);
  const auto nan = reader->find_path("overworld", {NAN, 0, 3.5}, {3.5, 0, 3.5}, {});
  // A NaN end is unreachable too.
  EXPECT_EQ(nan.route, std::unexpected(path::PathError::Unreachable));
  EXPECT_EQ(reader->find_path("nether", {0.5, 0, 3.5}, {3.5, 0, 3.5}, {}).route,
            std::unexpected(path::PathError::Unreachable))
      << "a domain without a space";
  // With ends 0.1 apart, steering reports arrival.
  const auto steer = reader->steer("overworld", {0.5, 0, 3.5}, {0.6, 0, 3.5}, 2);
  ASSERT_TRUE(steer.has_value());
  EXPECT_TRUE(steer->arrived);
}

}  // namespace
}  // namespace vossik_server::lease
