/*
 * Checks the first half of the players phase in two ways. Table-driven cases exercise allowed,
 * motion_state, rebase and separate_by_domain directly, with SCOPED_TRACE naming each case. The
 * MovementTest fixture builds a world whose chunk (0, 0, 0) has a stone floor. It places players
 * straight into the shared player table, offers each tick's intent and runs move_players. It then
 * reads back velocity, position, fall, block moves, dismounts and log lines. The crowd tests call
 * separate_crowd alone, so pushes are the only change to velocity.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "core/log.hpp"
#include "server/handle/tick/frame.hpp"
#include "server/handle/tick/players.hpp"
#include "server/handle/tick/test_support.hpp"

namespace vossik_server::handle {
namespace {

using testing::LogCapture;
using testing::uuid;
using vossik_core::coords::BlockPos;
using vossik_core::coords::ChunkPos;
using vossik_core::identity::PlayerUuid;
using vossik_core::phys::Gait;
using vossik_core::phys::Intent;
using vossik_core::phys::MoveTuning;
namespace endpoint = transport::endpoint;

// Non-finite multipliers, which allowed must treat as 1.
constexpr float NaN = std::numeric_limits<float>::quiet_NaN();
constexpr float INF = std::numeric_limits<float>::infinity();

// Only the named fields are set. operator_fly keeps the record's default, which the operator cases
// expect to deny flight.
endpoint::Abilities abilities(float speed, float gravity, bool fly = false, bool sprint = true) {
  endpoint::Abilities a;
  a.speed = speed;
  a.gravity = gravity;
  a.fly = fly;
  a.sprint = sprint;
  return a;
}

TEST(Allowed, MultipliersAreLimitedAndNonNumbersCountAsOne) {
  struct Case {
    const char* why;
    float speed, gravity;
    float used_speed, used_gravity;
  };
  const Case cases[] = {
      {"plain", 1, 1, 1, 1},
      {"speed 0 stops every speed and push", 0, 1, 0, 1},
      {"speed 20 is used as 16", 20, 1, 16, 1},
      {"speed NaN is used as 1", NaN, 1, 1, 1},
      {"speed infinity is used as 1", INF, 1, 1, 1},
      {"speed -infinity is used as 1", -INF, 1, 1, 1},
      {"gravity 0 is none", 1, 0, 1, 0},
      {"gravity 10 is used as 4", 1, 10, 1, 4},
      {"gravity NaN is used as 1", 1, NaN, 1, 1},
      {"gravity below 0 is used as 0", 1, -3, 1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    // op is false because operator status plays no part in tuning.
    const MoveTuning got = allowed(abilities(c.speed, c.gravity), false).tuning;
    EXPECT_EQ(got, MoveTuning{}.scaled(c.used_speed, c.used_gravity));
  }
  // Zero speed and zero gravity scale every speed, acceleration and gravity to exactly 0.
  const MoveTuning still = allowed(abilities(0, 0), false).tuning;
  for (float v : {still.walk_speed, still.sprint_speed, still.sneak_speed, still.ground_accel, still.sprint_accel,
                  still.air_accel, still.gravity}) {
    EXPECT_EQ(v, 0.0F);
  }
  // Both multipliers exceed their limits, and gravity is expected to be the default tuning's 0.24
  // times 4.
  EXPECT_EQ(allowed(abilities(20, 10), false).tuning.gravity, 0.24F * 4);
}

TEST(Allowed, FlyingAndSprinting) {
  struct Case {
    const char* why;
    std::optional<endpoint::Abilities> abilities;
    bool op;
    bool fly, sprint;
  };
  // A record that permits operator flight but grants no flight itself.
  endpoint::Abilities op_may = abilities(1, 1);
  op_may.operator_fly = true;
  // Without a record the defaults apply, so an operator flies and sprinting stays allowed.
  const Case cases[] = {
      {"no record: an operator flies", std::nullopt, true, true, true},
      {"no record: others do not", std::nullopt, false, false, true},
      {"fly granted", abilities(1, 1, true), false, true, true},
      {"operator_fly for an operator", op_may, true, true, true},
      {"operator_fly is no grant for others", op_may, false, false, true},
      {"an operator without operator_fly", abilities(1, 1), true, false, true},
      {"sprint withheld", abilities(1, 1, false, false), false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    const Allowed a = allowed(c.abilities, c.op);
    EXPECT_EQ(a.fly, c.fly);
    EXPECT_EQ(a.sprint, c.sprint);
  }
}

TEST(MotionState, FirstRuleThatHolds) {
  struct Case {
    const char* why;
    bool digging;
    bool rode;
    std::uint64_t punched;  // the punch stamp; the tick is 100
    Gait mode;
    float vx, vz;
    std::uint8_t state;
  };
  // Traced at tick 100: stamp 93 is 7 ticks ago and 92 is 8, while 500 lies after the tick and
  // counts as 0. For speed, 0.6 and 0.2 give 0.40 squared, which walks; 0.5 and 0.5 give 0.5,
  // which runs.
  const Case cases[] = {
      {"digging wins over everything", true, true, 0, Gait::Sneak, 1, 0, 3},
      {"a rider punching 7 ticks ago", false, true, 93, Gait::Walk, 0, 0, 3},
      {"a rider punching 8 ticks ago", false, true, 92, Gait::Walk, 1, 0, 0},
      {"a rider sneaking is still", false, true, 0, Gait::Sneak, 0, 0, 0},
      {"a punch 7 ticks ago", false, false, 93, Gait::Sneak, 0, 0, 3},
      {"a punch stamped later than the tick counts as now", false, false, 500, Gait::Walk, 0, 0, 3},
      {"a punch 8 ticks ago no longer counts", false, false, 92, Gait::Walk, 0, 0, 0},
      {"sneaking", false, false, 0, Gait::Sneak, 0.5F, 0, 5},
      {"below a tenth of walking speed", false, false, 0, Gait::Walk, 0.064F, 0, 0},
      {"over a tenth of walking speed walks", false, false, 0, Gait::Walk, 0.0646F, 0, 1},
      {"below walking speed walks", false, false, 0, Gait::Walk, 0.6F, 0.2F, 1},
      {"above walking speed runs", false, false, 0, Gait::Walk, 0.5F, 0.5F, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    endpoint::PlayerSim sim;
    // Any dig value counts as digging.
    if (c.digging) sim.dig.emplace();
    sim.punch_stamp = c.punched;
    sim.velocity = {c.vx, 0, c.vz};
    EXPECT_EQ(motion_state(sim, c.rode, c.mode, 100), c.state);
  }
}

TEST(Rebase, MovesBodiesIntoTheirChunkWithinTheWorld) {
  struct Case {
    const char* why;
    ChunkPos chunk;
    std::array<float, 3> offset;
    bool kept;
    ChunkPos new_chunk;
    std::array<float, 3> new_offset;
  };
  // Worked cases: {2, -2, 0} with {1, 100, -97} moves y by floor(100 / 48) = 2 to offset 4, and z
  // by floor(-97 / 48) = -3 to offset 47. Chunk 3749 plus one and -3750 minus one both leave the
  // world, as does 1e30 after clamping.
  const Case cases[] = {
      {"48.5 is 0.5 in the next chunk", {0, 0, 0}, {48.5F, 3, 4}, true, {1, 0, 0}, {0.5F, 3, 4}},
      {"-0.5 is 47.5 in the chunk before", {0, 0, 0}, {-0.5F, 3, 4}, true, {-1, 0, 0}, {47.5F, 3, 4}},
      {"several chunks at once", {2, -2, 0}, {1, 100, -97}, true, {2, 0, -3}, {1, 4, 47}},
      {"chunk 3750 is outside", {3749, 0, 0}, {49, 1, 1}, false, {3749, 0, 0}, {49, 1, 1}},
      {"chunk -3751 is outside", {0, -3750, 0}, {1, -1, 1}, false, {0, -3750, 0}, {1, -1, 1}},
      {"far beyond every range", {0, 0, 0}, {1e30F, 1, 1}, false, {0, 0, 0}, {1e30F, 1, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    endpoint::PlayerSim sim;
    sim.chunk = c.chunk;
    sim.position = c.offset;
    // A nonzero velocity shows whether a rejected rebase zeroed it.
    sim.velocity = {0.3F, 0.2F, 0.1F};
    EXPECT_EQ(rebase(sim), c.kept);
    EXPECT_EQ(sim.chunk, c.new_chunk);
    EXPECT_EQ(sim.position, c.new_offset);
    // Kept bodies keep their velocity; rejected ones are stopped.
    EXPECT_EQ(sim.velocity, c.kept ? (std::array<float, 3>{0.3F, 0.2F, 0.1F}) : (std::array<float, 3>{0, 0, 0}));
  }
}

// A world without mods whose chunk (0, 0, 0) is resident with a stone floor on block layer 0.
class MovementTest : public testing::SimFixture {
 protected:
  // Fills blocks x and z 0 to 15 at y 0, so the floor's top is at 3 units and a body at y 3 stands
  // on it.
  void SetUp() override {
    SimFixture::SetUp();
    set_up_env();
    for (std::int32_t x = 0; x < 16; ++x) {
      for (std::int32_t z = 0; z < 16; ++z) {
        ASSERT_TRUE(world().apply("overworld", world::edit::Block{BlockPos{x, 0, z}, testing::STONE}, *env->source));
      }
    }
  }
  // Tests lower the log filter to debug, so it is restored here for the tests that follow.
  void TearDown() override { vossik_core::log::set_filter("info"); }

  // at throws for an unknown player, so a missing record fails the test instead of creating one.
  endpoint::PlayerSim& sim(const PlayerUuid& p) { return shared->player_table()->records.at(p); }
  // A player at `offset` in chunk (0, 0, 0).
  endpoint::PlayerSim& place(const PlayerUuid& p, std::array<float, 3> offset, std::string domain = "overworld") {
    // The player joins at spawn, and the record is then moved to the given offset and domain.
    shared->add_player(p, shared->spawn());
    endpoint::PlayerSim& s = sim(p);
    s.position = offset;
    s.domain = std::move(domain);
    return s;
  }
  // The input buffer must accept the intent for tick n; move_player's take(n) consumes it.
  void walk(const PlayerUuid& p, std::uint64_t n, Intent intent) { ASSERT_TRUE(sim(p).inputs.offer(n, intent)); }
  // Runs only the movement half, without the join and leave sync.
  void tick(std::uint64_t n) { move_players(*env, world(), n); }
};

TEST_F(MovementTest, FlyAndSprintFollowTheAbilities) {
  const PlayerUuid walker = uuid(1), slow = uuid(2), sprinter = uuid(3), flier = uuid(4);
  place(walker, {6, 3, 6});
  place(slow, {18, 3, 6}).abilities = abilities(1, 1, false, false);
  place(sprinter, {30, 3, 6});
  place(flier, {42, 20, 42}).abilities = abilities(1, 1, true);
  place(uuid(5), {6, 20, 42});  // asks to fly but may not
  const Intent forward{{0, 1}, Gait::Walk, false, false};
  const Intent sprint{{0, 1}, Gait::Sprint, false, false};
  const Intent fly{{0, 0}, Gait::Walk, false, true};
  for (std::uint64_t n = 1; n <= 20; ++n) {
    walk(walker, n, forward);
    walk(slow, n, sprint);
    walk(sprinter, n, sprint);
    walk(flier, n, fly);
    walk(uuid(5), n, fly);
    tick(n);
  }
  EXPECT_GT(sim(walker).velocity[2], 0.0F);
  // Sprint is withheld, so the sprint intent is stepped as a walk and the velocities are equal to
  // the bit.
  EXPECT_EQ(sim(slow).velocity, sim(walker).velocity);
  EXPECT_GT(sim(sprinter).velocity[2], sim(walker).velocity[2]);
  // A flier with no walk input holds its height exactly.
  EXPECT_EQ(sim(flier).position[1], 20.0F);
  // Flight is not granted, so the fly request is dropped and the body falls.
  EXPECT_LT(sim(uuid(5)).position[1], 20.0F);
}

TEST_F(MovementTest, ALandingReportsTheFallOnceAndFlightNeverFalls) {
  const PlayerUuid p = uuid(1);
  place(p, {24, 15, 24});  // 12 cells above the floor
  std::uint64_t n = 0;
  // Ticks until the body is grounded, for at most 100 ticks. landing_fall must read 0 on every
  // airborne tick.
  while (!sim(p).on_ground() && n < 100) {
    tick(++n);
    if (!sim(p).on_ground()) {
      EXPECT_EQ(sim(p).landing_fall, 0.0F);
    }
  }
  ASSERT_TRUE(sim(p).on_ground());
  // 12 units of fall at 3 units per block give 4.
  EXPECT_NEAR(sim(p).landing_fall, 4.0F, 1e-3F);
  EXPECT_EQ(sim(p).fallen, 0.0F);
  tick(++n);
  // The next grounded tick is not a landing, so it reads 0.
  EXPECT_EQ(sim(p).landing_fall, 0.0F);
}

TEST_F(MovementTest, BlockMovesListTheFirstCountAndEachChange) {
  const PlayerUuid p = uuid(1);
  place(p, {24, 3, 24});
  tick(1);
  ASSERT_EQ(env->block_moves.size(), 1U);
  // The first tick lists a move from no block. y 3 / 3 = 1, and x and z 24 / 3 = 8.
  EXPECT_EQ(env->block_moves[0], (BlockMove{"overworld", std::nullopt, p, BlockPos{8, 1, 8}}));
  tick(2);
  // The block is unchanged and the list was cleared, so nothing is listed.
  EXPECT_TRUE(env->block_moves.empty());
  sim(p).position = {30.5F, 3, 24};
  tick(3);
  ASSERT_EQ(env->block_moves.size(), 1U);
  // 30.5 / 3 floors to block 10.
  EXPECT_EQ(env->block_moves[0], (BlockMove{"overworld", BlockPos{8, 1, 8}, p, BlockPos{10, 1, 8}}));
  // A step that ends outside the world lists nothing and stops the body.
  sim(p).chunk = {3749, 0, 0};
  // Offset 60 rebases to chunk 3750, which is outside the world, so rebase fails and the chunk
  // stays.
  sim(p).position = {60, 3, 24};
  tick(4);
  EXPECT_TRUE(env->block_moves.empty());
  EXPECT_EQ(sim(p).chunk, (ChunkPos{3749, 0, 0}));
}

// Domains share no space: two bodies at one spot push each other only when they are in the
// same domain, and then as they always did; a rider is never pushed.
TEST_F(MovementTest, CrowdsArePushedApartWithinTheirDomainOnlyAndNotRiders) {
  // Only the second body's domain varies between cases.
  struct Case {
    const char* why;
    const char* second_domain;
    std::array<float, 3> first_push;
    std::array<float, 3> second_push;
  };
  const Case cases[] = {
      {"one domain: pushed apart along x", "overworld", {-0.05F, 0, 0}, {0.05F, 0, 0}},
      {"two domains: neither moves", "nether", {0, 0, 0}, {0, 0, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    // Clears the table so each case starts from fresh records with zero velocity.
    shared->player_table()->records.clear();
    const PlayerUuid a = uuid(1), b = uuid(2), rider = uuid(3);
    place(a, {24, 3, 24});
    place(b, {24, 3, 24}, c.second_domain);
    // The rider stands at the same spot but is left out of the crowd.
    place(rider, {24, 3, 24}).riding.emplace();
    separate_crowd(*env);
    // Velocity starts at 0, so it equals the push exactly.
    EXPECT_EQ(sim(a).velocity, c.first_push);
    EXPECT_EQ(sim(b).velocity, c.second_push);
    EXPECT_EQ(sim(rider).velocity, (std::array<float, 3>{0, 0, 0}));
  }
}

// A crowd spread over domains, each in the same spot as the others: every domain's pushes are
// to the bit those of its bodies alone, and no body is pushed by another domain's.
TEST(SeparateByDomain, EachDomainIsPushedAsIfAlone) {
  std::vector<vossik_core::phys::crowd::Occupant> occupants;
  std::vector<std::string> domains;
  const char* names[] = {"overworld", "dungeon/a", "dungeon/b"};
  // Sixty bodies on overlapping spots, 7 along x and 5 along z, cycle through three domains,
  // giving each domain 20 bodies that push one another.
  for (std::uint32_t i = 0; i < 60; ++i) {
    const float x = 20.0F + 0.37F * static_cast<float>(i % 7);
    const float z = 20.0F + 0.53F * static_cast<float>(i % 5);
    occupants.push_back({ChunkPos{0, 0, 0}, {x, 3, z}, 5.4F, 1.8F, i % 11 != 0});
    domains.emplace_back(names[i % 3]);
  }
  const auto pushes = separate_by_domain(occupants, domains);
  ASSERT_EQ(pushes.size(), occupants.size());
  for (const char* name : names) {
    SCOPED_TRACE(name);
    std::vector<vossik_core::phys::crowd::Occupant> alone;
    std::vector<std::size_t> at;
    for (std::size_t i = 0; i < occupants.size(); ++i) {
      if (domains[i] != name) continue;
      alone.push_back(occupants[i]);
      at.push_back(i);
    }
    // The expected pushes come from the domain's bodies alone, in index order, and must match bit
    // for bit.
    const auto expected = vossik_core::phys::crowd::separate(alone);
    for (std::size_t k = 0; k < at.size(); ++k) EXPECT_EQ(pushes[at[k]], expected[k]) << "body " << at[k];
  }
  // All in one domain: what the push of the whole list gives.
  const std::vector<std::string> one(occupants.size(), "overworld");
  // A single domain takes the one-call path and must give the whole list's result.
  EXPECT_EQ(separate_by_domain(occupants, one), vossik_core::phys::crowd::separate(occupants));
}

TEST_F(MovementTest, ASummedPushIsCutTo012AndEntitiesArePushedToo) {
  // Three players and a mob all stand at one spot in chunk (0, 0, 0).
  for (std::uint8_t i = 1; i <= 3; ++i) place(uuid(i), {24, 3, 24});
  vossik_core::ent::EntityId mob;
  {
    auto population = env->population->write();
    vossik_core::ent::Entity e;
    e.source = "m:mob";
    e.transform.local = {24, 3, 24};
    e.collider = vossik_core::phys::Shape{1.8F, 5.4F};
    // The mob is not in bodies and has a collider, so separate_crowd adds it after the players.
    mob = population->entities.spawn(std::move(e));
  }
  separate_crowd(*env);
  // Three pushes of 0.05 toward -x, cut to 0.12.
  EXPECT_FLOAT_EQ(sim(uuid(1)).velocity[0], -0.12F);
  EXPECT_FLOAT_EQ(sim(uuid(2)).velocity[0], -0.05F);
  const auto population = env->population->read();
  // The mob is last in the crowd and is pushed toward +x, cut to the same 0.12.
  EXPECT_FLOAT_EQ(population->entities.get(mob)->velocity[0], 0.12F);
}

TEST_F(MovementTest, ARiderWhoseMountIsGoneTakesNoStepAndIsDismounted) {
  struct Case {
    const char* why;
    std::uint64_t punched;
    std::uint8_t state;
  };
  const Case cases[] = {{"no punch", 0, 0}, {"a punch 7 ticks ago", 93, 3}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    const PlayerUuid p = uuid(1);
    endpoint::PlayerSim& s = place(p, {24, 30, 24});
    s.riding.emplace();
    // No spawned entity has this id, so the ride ends this tick.
    s.riding->mount = vossik_core::ent::EntityId{12345};
    s.punch_stamp = c.punched;
    // A nonzero fall that the ended ride must clear.
    s.fallen = 9;
    // At tick 100, stamp 93 is 7 ticks ago, so that case shows the punch state 3 even for a rider.
    move_players(*env, world(), 100);
    ASSERT_EQ(env->dismounts.size(), 1U);
    EXPECT_EQ(env->dismounts[0].player, p);
    EXPECT_EQ(sim(p).motion_state, c.state);
    EXPECT_EQ(sim(p).landing_fall, 0.0F);
    EXPECT_EQ(sim(p).fallen, 0.0F);
  }
}

TEST_F(MovementTest, AMissingChunkIsReloadedOnceAndNamedByTheFirstPlayer) {
  // Chunk (0, 0, 0) goes to the database and leaves memory.
  world().save_dirty_within(std::chrono::seconds(10));
  ASSERT_TRUE(world().unload("overworld", ChunkPos{0, 0, 0}));
  const PlayerUuid low = uuid(1), high = uuid(2);
  // high is placed first, yet low is expected in the log because the log name follows the table's
  // order, not the order of placement.
  place(high, {24, 3, 24});
  place(low, {24, 3, 24});
  // Debug level, so the never-generated message would show too.
  vossik_core::log::set_filter("debug");
  LogCapture logs;
  tick(1);
  // Both bodies met the chunk, yet it is reloaded and logged once.
  EXPECT_EQ(logs.count("a body met a chunk that had left memory; reloaded it"), 1U);
  EXPECT_EQ(logs.count("reloaded it player=" + low.short_hex() + " domain=overworld pos=ChunkPos { x: 0, y: 0, z: 0 }"),
            1U);
  EXPECT_NE(world().resident("overworld", ChunkPos{0, 0, 0}), nullptr);
  // The second player appears in no log line.
  EXPECT_EQ(logs.count(high.short_hex()), 0U);
}

TEST_F(MovementTest, ABodyInADomainWithoutVoxelsIsNeverLogged) {
  // In a sparse domain, the test expects no reload message and no warning. Either the view meets
  // no absent chunk, or the reload ends in NoVoxels, the one failure reload_met does not log.
  world().sparse_domains().insert("void");
  place(uuid(1), {24, 3, 24}, "void");
  vossik_core::log::set_filter("debug");
  LogCapture logs;
  tick(1);
  EXPECT_EQ(logs.count("a body met"), 0U);
  EXPECT_EQ(logs.count("could not reload"), 0U);
}

}  // namespace
}  // namespace vossik_server::handle
