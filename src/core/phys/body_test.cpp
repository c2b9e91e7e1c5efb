// Body physics on small hand-built chunks: sweeps, the ground test, submersion, and whole
// steps for the cases players feel (pushes, friction, jumps, lips, ledges, gaps, sneak edges,
// the edge of the loaded world, swimming), hostile bodies, and determinism.
#include "core/phys/body.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <vector>

#include "core/phys/test_world.hpp"

namespace vossik_core::phys {
namespace {

using namespace phys::testing;

constexpr float INF = std::numeric_limits<float>::infinity();
constexpr float NaN = std::numeric_limits<float>::quiet_NaN();
const MoveTuning TUNING{};

// Chunks -1..1 on every axis resident; a stone floor filling cells y 0..2 everywhere, so a
// body stands at y = 3.
TestWorld flat() {
  TestWorld w;
  w.air({-1, -1, -1}, {1, 1, 1});
  w.cells({-48, 0, -48}, {95, 2, 95}, STONE);
  return w;
}

BodyState standing(float x, float z, float y = 3) { return {{x, y, z}, {0, 0, 0}, 0, true}; }

Intent walking(float x, float z, Gait g = Gait::Walk) { return {{x, z}, g, false, false}; }

// Steps a player body `ticks` times with the same intent, a fresh view each tick.
std::vector<BodyState> run(const TestWorld& w, BodyState s, const Intent& in, int ticks, Shape shape = PLAYER_SHAPE) {
  std::vector<BodyState> out;
  for (int i = 0; i < ticks; ++i) {
    s = step_shaped(w.body(), s, in, TUNING, shape.width, shape.height);
    out.push_back(s);
  }
  return out;
}

TEST(Sweep, StopsOneSkinOffTheFirstBlockingLayer) {
  TestWorld w = flat();
  w.cells({20, 3, 0}, {20, 20, 47}, STONE);  // a wall at x = 20
  w.cells({0, 30, 0}, {47, 30, 47}, STONE);  // a ceiling at y = 30
  const auto v = w.body();
  const Aabb box = Aabb::of_body({10, 5, 10}, 1.8f, 5.4f);  // x 9.1..10.9, y 5..10.4
  struct Case {
    const char* name;
    int axis;
    float d;
    Sweep want;
  } cases[] = {
      {"no move", 0, 0, {false, 0}},
      {"free move", 0, 5, {false, 5}},
      {"into the wall", 0, 20, {true, 20 - 10.9f - SKIN}},
      {"down onto the floor", 1, -4, {true, 3 - 5.0f + SKIN}},
      {"up into the ceiling", 1, 40, {true, 30 - 10.4f - SKIN}},
      {"backwards into open air", 2, -5, {false, -5}},
  };
  for (const Case& c : cases) {
    const Sweep got = sweep(v, box, c.axis, c.d);
    EXPECT_EQ(got.hit, c.want.hit) << c.name;
    EXPECT_FLOAT_EQ(got.moved, c.want.moved) << c.name;
  }
}

TEST(Ground, AnyCellUnderTheFootprintCountsAndAbsentChunksAreGround) {
  TestWorld w;
  w.air({0, 0, 0}, {0, 0, 0});
  w.cells({10, 2, 10}, {10, 2, 10}, STONE);
  w.cells({20, 2, 20}, {20, 2, 20}, GRASS);
  const auto v = w.body();
  EXPECT_TRUE(standing_on_ground_shaped(v, {11.8f, 3, 10.5f}, 1.8f));    // the corner over the cell
  EXPECT_FALSE(standing_on_ground_shaped(v, {11.91f, 3, 10.5f}, 1.8f));  // just past it
  EXPECT_FALSE(standing_on_ground_shaped(v, {20.5f, 3, 20.5f}, 1.8f));   // a tuft is no ground
  EXPECT_FALSE(v.touched_absent());
  EXPECT_TRUE(standing_on_ground_shaped(v, {30, 0, 30}, 1.8f));  // the chunk below is absent
  EXPECT_TRUE(v.touched_absent());
}

TEST(Submersion, MeasuresTheShareOfTheBoxUnderFluid) {
  TestWorld w;
  w.air({0, 0, 0}, {0, 0, 0});
  w.fluid({0, 0, 0}, {3, 1, 3}, WATER, 27);  // two full layers: cells y 0..6
  w.fluid({0, 2, 0}, {3, 2, 3}, WATER, 9);   // a third of a block on top: up to y 7
  w.fluid({8, 0, 8}, {8, 0, 8}, WATER, 18);  // a lone block two thirds full
  const auto v = w.body();
  struct Case {
    const char* name;
    Aabb box;
    float want;
  } cases[] = {
      {"deep inside", {{1, 1, 1}, {5, 4, 5}}, 1},
      {"half out of the thin top layer", {{1, 5, 1}, {5, 9, 5}}, 0.5f},
      {"a full block under a wet block fills to its top", {{3, 3, 3}, {6, 6, 6}}, 1},
      {"a partial block fills to its volume", {{24, 0, 24}, {27, 3, 27}}, 2.0f / 3},
      {"dry", {{30, 0, 30}, {33, 3, 33}}, 0},
      {"a flat box has no volume", {{1, 1, 1}, {5, 1, 5}}, 0},
  };
  for (const Case& c : cases) EXPECT_FLOAT_EQ(swim::submersion(v, c.box), c.want) << c.name;
}

TEST(Submersion, AHugeBoxFindsTheFluidOfFarChunksWithoutVisitingEveryChunk) {
  TestWorld w;
  w.air({0, 0, 0}, {0, 0, 0});
  w.fluid({0, 0, 0}, {15, 15, 15}, WATER, 27);
  w.fluid({16 * 200, 0, 0}, {16 * 200 + 15, 15, 15}, WATER, 27);
  const auto v = w.body();
  // 201 chunks along x, all of them 48 cells deep: two of them hold water.
  const Aabb box{{0, 0, 0}, {48 * 201, 48, 48}};
  EXPECT_FLOAT_EQ(swim::submersion(v, box), 2.0f / 201);
  // An unbounded box has an infinite volume: nothing is a share of it.
  EXPECT_EQ(swim::submersion(v, Aabb{{-1e30f, 0, -1e30f}, {1e30f, 5, 1e30f}}), 0);
}

TEST(Step, AnyNonZeroWalkGivesTheFullPushAndNoneGivesNone) {
  const TestWorld w = flat();
  const float push = TUNING.ground_drag * TUNING.ground_accel;
  struct Case {
    const char* name;
    std::array<float, 2> walk;
    std::array<float, 2> dir;
  } cases[] = {
      {"unit +x", {1, 0}, {1, 0}},    {"tiny +x", {0.001f, 0}, {1, 0}},
      {"long -z", {0, -50}, {0, -1}}, {"diagonal", {3, 3}, {0.70710677f, 0.70710677f}},
      {"none", {0, 0}, {0, 0}},
  };
  for (const Case& c : cases) {
    const BodyState s = step_shaped(w.body(), standing(24, 24), walking(c.walk[0], c.walk[1]), TUNING, 1.8f, 5.4f);
    EXPECT_FLOAT_EQ(s.velocity[0], push * c.dir[0]) << c.name;
    EXPECT_FLOAT_EQ(s.velocity[2], push * c.dir[1]) << c.name;
    EXPECT_EQ(s.velocity[1], 0) << c.name;
    EXPECT_TRUE(s.on_ground) << c.name;
  }
  // Without a walk, drag still applies.
  BodyState moving = standing(24, 24);
  moving.velocity = {0.5f, 0, 0};
  EXPECT_FLOAT_EQ(step_shaped(w.body(), moving, Intent{}, TUNING, 1.8f, 5.4f).velocity[0], 0.5f * 0.7f);
  // Walking settles at the top speed of each gait.
  for (auto [gait, top] : {std::pair{Gait::Walk, TUNING.walk_speed}, std::pair{Gait::Sprint, TUNING.sprint_speed},
                           std::pair{Gait::Sneak, TUNING.sneak_speed}}) {
    TestWorld wide;
    wide.air({-1, -1, -1}, {8, 1, 1});
    wide.cells({-48, 0, -48}, {431, 2, 95}, STONE);
    const auto states = run(wide, standing(1, 24), walking(1, 0, gait), 60);
    EXPECT_NEAR(states.back().velocity[0], top, 1e-4) << static_cast<int>(gait);
  }
}

TEST(Step, FrictionZeroKeepsTheVelocityExactly) {
  TestWorld w = flat();
  w.cells({0, 2, 0}, {47, 2, 47}, ICE);
  BodyState s = standing(10, 24);
  s.velocity = {0.3f, 0, -0.125f};
  for (int i = 0; i < 5; ++i) {
    s = step_shaped(w.body(), s, walking(0, 1), TUNING, 1.8f, 5.4f);
    EXPECT_EQ(s.velocity[0], 0.3f);
    EXPECT_EQ(s.velocity[2], -0.125f);
  }
  // Sand of friction 0.5 halves the push and keeps more of the velocity.
  w.cells({0, 2, 0}, {47, 2, 47}, SAND);
  const BodyState sand = step_shaped(w.body(), standing(24, 24), walking(1, 0), TUNING, 1.8f, 5.4f);
  EXPECT_FLOAT_EQ(sand.velocity[0], (1 - 0.3f * 0.5f) * (TUNING.ground_accel * 0.5f));
}

TEST(Step, HoldingJumpJumpsAtOnceThenEveryTwentyTicks) {
  const TestWorld w = flat();
  Intent jump;
  jump.jump = true;
  std::vector<int> jumps;
  BodyState s = standing(24, 24);
  for (int t = 0; t < 90; ++t) {
    s = step_shaped(w.body(), s, jump, TUNING, 1.8f, 5.4f);
    if (s.velocity[1] == TUNING.jump_speed) jumps.push_back(t);
  }
  EXPECT_EQ(jumps, (std::vector<int>{0, 20, 40, 60, 80}));
}

TEST(Step, AOneCellLipIsSteppedAndATwoCellRiseStops) {
  struct Case {
    const char* name;
    int rise;
    float y;
    bool passes;
  } cases[] = {{"one cell", 1, 4, true}, {"two cells", 2, 3, false}};
  for (const Case& c : cases) {
    TestWorld w = flat();
    w.cells({30, 3, 0}, {95, 2 + c.rise, 47}, STONE);
    const auto states = run(w, standing(24, 24), walking(1, 0), 40);
    const BodyState& end = states.back();
    EXPECT_EQ(end.pos[1], c.y) << c.name;
    EXPECT_EQ(end.pos[0] > 30, c.passes) << c.name;
    if (!c.passes) {
      EXPECT_LT(end.pos[0], 30 - 0.9f) << c.name;
      EXPECT_EQ(end.velocity[0], 0) << c.name;
    }
    for (const BodyState& s : states) EXPECT_TRUE(s.on_ground) << c.name;
  }
}

TEST(Step, LedgesAreFollowedDownAndNarrowGapsCrossedAtHeight) {
  struct Case {
    const char* name;
    int lo, hi;  // cells of x carved out of the floor
    int depth;   // how many cells deep
    float end_y;
  } cases[] = {{"a one-cell ledge down", 30, 95, 1, 2}, {"a one-cell gap", 30, 30, 3, 3}};
  for (const Case& c : cases) {
    TestWorld w = flat();
    w.cells({c.lo, 3 - c.depth, 0}, {c.hi, 2, 47}, material::AIR);
    const auto states = run(w, standing(24, 24), walking(1, 0), 30);
    EXPECT_GT(states.back().pos[0], 35) << c.name;
    // A body that follows a step down rests one skin above the lower floor.
    EXPECT_NEAR(states.back().pos[1], c.end_y, 2 * SKIN) << c.name;
    for (const BodyState& s : states) {
      EXPECT_TRUE(s.on_ground) << c.name;
      EXPECT_EQ(s.velocity[1], 0) << c.name;
      EXPECT_GE(s.pos[1], c.end_y) << c.name;
    }
  }
}

TEST(Step, ASneakingBodyStopsAtTheEdgeWithVelocityZero) {
  TestWorld w = flat();
  w.cells({30, 0, -48}, {95, 2, 95}, material::AIR);  // a drop beyond x = 30
  const auto states = run(w, standing(24, 24), walking(1, 0, Gait::Sneak), 80);
  const BodyState& end = states.back();
  EXPECT_EQ(end.pos[1], 3);
  EXPECT_TRUE(end.on_ground);
  EXPECT_LT(end.pos[0] - 0.9f, 30);  // part of the footprint is over the floor
  EXPECT_GT(end.pos[0] + 0.9f, 30);
  EXPECT_EQ(end.velocity[0], 0);
  // A walking body goes over the same edge.
  EXPECT_LT(run(w, standing(24, 24), walking(1, 0), 80).back().pos[1], 3);
}

TEST(Step, AnAbsentChunkIsAWallAndGroundListedOnce) {
  TestWorld w;
  w.air({0, 0, 0}, {0, 0, 0});  // nothing around chunk 0 is resident
  // Falling onto the absent chunk below: the body stops at its top and stands.
  auto v = w.body();
  BodyState s{{24, 0.5f, 24}, {0, 0, 0}, 0, false};
  for (int i = 0; i < 4; ++i) s = step_shaped(v, s, Intent{}, TUNING, 1.8f, 5.4f);
  EXPECT_FLOAT_EQ(s.pos[1], SKIN);
  EXPECT_TRUE(s.on_ground);
  EXPECT_TRUE(v.touched_absent());
  ASSERT_EQ(v.absent().size(), 1u);
  EXPECT_EQ(v.absent()[0], (coords::ChunkPos{0, -1, 0}));
  // Walking into the absent chunk to the east: stopped at its face, still listed once each.
  auto east = w.body();
  BodyState walk = standing(40, 24, SKIN);
  for (int i = 0; i < 30; ++i) walk = step_shaped(east, walk, walking(1, 0), TUNING, 1.8f, 5.4f);
  EXPECT_LT(walk.pos[0] + 0.9f, 48);
  EXPECT_GT(walk.pos[0] + 0.9f, 47.99f);
  EXPECT_EQ(walk.pos[1], SKIN);
  ASSERT_EQ(east.absent().size(), 2u);
  EXPECT_EQ(east.absent()[1], (coords::ChunkPos{1, 0, 0}));
}

// A pond: water blocks y 1..12 over all of chunk 0, a stone bottom at block y 0.
TestWorld pond() {
  TestWorld w;
  w.air({-1, -1, -1}, {1, 1, 1});
  w.cells({0, 0, 0}, {47, 2, 47}, STONE);
  w.fluid({0, 1, 0}, {15, 12, 15}, WATER, 27);
  return w;
}

TEST(Step, SwimmingWithJumpRisesTowardsTheLimitAndLeapsOutAtTheSurface) {
  const TestWorld w = pond();
  Intent jump;
  jump.jump = true;
  BodyState s{{24, 6, 24}, {0, 0, 0}, 0, false};
  float fastest = 0;
  bool left = false;
  for (int t = 0; t < 200 && !left; ++t) {
    const auto v = w.body();
    const Aabb box = Aabb::of_body(s.pos, 1.8f, 5.4f);
    const float sub = swim::submersion(v, box);
    const bool out = swim::head_out(v, box);
    const float before = s.velocity[1];
    s = step_shaped(v, s, jump, TUNING, 1.8f, 5.4f);
    if (!out) {
      EXPECT_NEAR(sub, 1, 1e-6) << t;
      EXPECT_NEAR(s.velocity[1], (before + 0.09375) * 0.8, 1e-6) << t;
      EXPECT_LE(s.velocity[1], 0.375f);
      fastest = s.velocity[1];
    } else {
      EXPECT_GE(s.velocity[1], TUNING.surface_jump) << t;
      left = true;
    }
  }
  EXPECT_TRUE(left);
  EXPECT_GT(fastest, 0.37f);
}

TEST(Step, SinkingAndFloatingInFluid) {
  const TestWorld w = pond();
  // Sneaking without jump pulls a submerged body down; a still one drifts up (buoyancy above 1).
  Intent sneak;
  sneak.gait = Gait::Sneak;
  const BodyState start{{24, 12, 24}, {0, 0, 0}, 0, false};
  EXPECT_LT(step_shaped(w.body(), start, sneak, TUNING, 1.8f, 5.4f).velocity[1], 0);
  EXPECT_GT(step_shaped(w.body(), start, Intent{}, TUNING, 1.8f, 5.4f).velocity[1], 0);
}

TEST(Step, FlyingHoldsHeightAndGaitsClimbOrSink) {
  const TestWorld w = flat();
  const BodyState air{{24, 20, 24}, {0, 0, 0}, 0, false};
  struct Case {
    const char* name;
    Gait gait;
    bool jump;
    float vy;
  } cases[] = {
      {"hover", Gait::Walk, false, 0},
      {"climb", Gait::Walk, true, 0.645f * 2.5f},
      {"sprint climb", Gait::Sprint, true, 0.84f * 2.5f},
      {"sneak sinks", Gait::Sneak, false, -0.195f * 2.5f},
      {"sneak climbs with jump", Gait::Sneak, true, 0.195f * 2.5f},
  };
  for (const Case& c : cases) {
    const BodyState s = step_shaped(w.body(), air, Intent{{0, 0}, c.gait, c.jump, true}, TUNING, 1.8f, 5.4f);
    EXPECT_FLOAT_EQ(s.velocity[1], c.vy) << c.name;
    EXPECT_FLOAT_EQ(s.pos[1], 20 + c.vy) << c.name;
  }
}

TEST(Tuning, ScalingTouchesOnlySpeedsPushesAndGravity) {
  const MoveTuning t = TUNING.scaled(2, 0.5f);
  MoveTuning want = TUNING;
  want.walk_speed *= 2;
  want.sprint_speed *= 2;
  want.sneak_speed *= 2;
  want.ground_accel *= 2;
  want.sprint_accel *= 2;
  want.air_accel *= 2;
  want.gravity *= 0.5f;
  EXPECT_EQ(t, want);
  EXPECT_EQ(TUNING.scaled(1, 1), TUNING);
  EXPECT_FLOAT_EQ(TUNING.ground_accel, TUNING.walk_speed * 0.3f / 0.7f);
}

bool all_finite(const BodyState& s) {
  for (int i = 0; i < 3; ++i)
    if (!std::isfinite(s.pos[i]) || !std::isfinite(s.velocity[i])) return false;
  return true;
}

TEST(StepHostile, NoInputOrBodyPutsANonFiniteNumberIntoTheWorldOrStallsTheStep) {
  TestWorld w = flat();
  w.fluid({0, 1, 0}, {15, 3, 15}, WATER, 27);
  w.fluid({-16, 1, 0}, {-1, 3, 15}, WATER, 27);
  struct Case {
    const char* name;
    std::array<float, 2> walk;
    std::uint8_t gait;
    std::array<float, 3> pos;
    Shape shape;
  } cases[] = {
      {"walk NaN", {NaN, 1}, 0, {24, 3, 24}, PLAYER_SHAPE},
      {"walk +inf", {INF, 0}, 0, {24, 3, 24}, PLAYER_SHAPE},
      {"walk -inf", {0, -INF}, 1, {24, 3, 24}, PLAYER_SHAPE},
      {"walk huge", {1e38f, 1e38f}, 0, {24, 3, 24}, PLAYER_SHAPE},
      {"walk tiny", {1e-30f, 0}, 0, {24, 3, 24}, PLAYER_SHAPE},
      {"gait 7", {1, 0}, 7, {24, 3, 24}, PLAYER_SHAPE},
      {"position 1e38", {1, 0}, 0, {1e38f, 1e38f, -1e38f}, PLAYER_SHAPE},
      {"position -inf", {1, 0}, 0, {24, -INF, 24}, PLAYER_SHAPE},
      {"collider 1e30", {1, 0}, 0, {24, 3, 24}, {1e30f, 1e30f}},
      {"collider 1e30 tall", {1, 0}, 0, {24, 3, 24}, {1.8f, 1e30f}},
      {"collider 1e30 wide", {1, 1}, 2, {24, 3, 24}, {1e30f, 5.4f}},
      {"collider 0", {1, 0}, 0, {24, 3, 24}, {0, 0}},
      {"collider NaN", {1, 0}, 0, {24, 3, 24}, {NaN, 5.4f}},
  };
  for (const Case& c : cases) {
    const BodyState start{c.pos, {0.5f, 0.25f, 0}, 0, false};
    const bool valid = all_finite(start) && c.shape.width > 0 && c.shape.height > 0 && std::isfinite(c.shape.width) &&
                       std::isfinite(c.shape.height);
    BodyState s = start;
    for (int t = 0; t < 1000; ++t) {
      const Intent in{c.walk, static_cast<Gait>(c.gait), t % 25 == 0, false};
      s = step_shaped(w.body(), s, in, TUNING, c.shape.width, c.shape.height);
      for (int i = 0; i < 3; ++i) {
        ASSERT_FALSE(std::isnan(s.pos[i])) << c.name << " tick " << t;
        ASSERT_FALSE(std::isnan(s.velocity[i])) << c.name << " tick " << t;
      }
      if (valid) {
        ASSERT_TRUE(all_finite(s)) << c.name << " tick " << t;
      } else {
        ASSERT_EQ(s.pos, start.pos) << c.name;
        ASSERT_EQ(s.velocity, (std::array<float, 3>{0, 0, 0})) << c.name;
      }
    }
  }
}

TEST(StepHostile, HugeAndTinyWalksPushLikeAUnitWalk) {
  const TestWorld w = flat();
  struct Case {
    const char* name;
    std::array<float, 2> hostile, unit;
    Gait gait;
  } cases[] = {
      {"huge diagonal", {1e38f, 1e38f}, {1, 1}, Gait::Walk},
      {"largest float", {-3.4028235e38f, 0}, {-1, 0}, Gait::Walk},
      {"tiny +x", {1e-30f, 0}, {1, 0}, Gait::Walk},
      {"subnormal -z", {0, -1e-45f}, {0, -1}, Gait::Walk},
      {"gait 7 walks", {1, 0}, {1, 0}, static_cast<Gait>(7)},
  };
  for (const Case& c : cases) {
    const BodyState a =
        step_shaped(w.body(), standing(24, 24), walking(c.hostile[0], c.hostile[1], c.gait), TUNING, 1.8f, 5.4f);
    const BodyState b = step_shaped(w.body(), standing(24, 24), walking(c.unit[0], c.unit[1]), TUNING, 1.8f, 5.4f);
    EXPECT_EQ(a, b) << c.name;
    EXPECT_NE(a.velocity[0] + a.velocity[2], 0) << c.name;
  }
}

// A course: walk up a lip, sprint along it, sneak back to its edge, jump, walk off it and
// into a pond. Each tick's intent by time.
Intent course(int t) {
  if (t < 30) return walking(1, 0);
  if (t < 35) return walking(1, 0.25f, Gait::Sprint);
  if (t < 130) return walking(-1, 0, Gait::Sneak);
  if (t < 150) return Intent{{0, 1}, Gait::Walk, true, false};
  return Intent{{-1, 0}, Gait::Walk, t % 7 == 0, false};
}

TEST(StepDeterminism, AScriptedCourseGivesTheSameBitsEveryRun) {
  TestWorld w = flat();
  w.cells({30, 3, 0}, {95, 3, 47}, STONE);          // a lip east of x = 30
  w.cells({0, -3, 0}, {17, 2, 47}, material::AIR);  // a basin west of x = 18
  w.cells({0, -6, 0}, {17, -4, 47}, STONE);
  w.fluid({0, -1, 0}, {5, 0, 15}, WATER, 27);
  struct Seen {
    bool stepped = false, sneak_stop = false, jumped = false, swam = false;
  } seen;
  auto trace = [&] {
    std::vector<std::uint32_t> bits;
    BodyState s = standing(20, 20);
    for (int t = 0; t < 200; ++t) {
      const auto v = w.body();
      seen.swam |= swim::submersion(v, Aabb::of_body(s.pos, 1.8f, 5.4f)) > 0;
      s = step_shaped(v, s, course(t), TUNING, 1.8f, 5.4f);
      seen.stepped |= s.pos[1] == 4;
      seen.sneak_stop |= t >= 40 && t < 130 && s.velocity[0] == 0 && s.pos[1] == 4;
      seen.jumped |= s.velocity[1] == TUNING.jump_speed;
      for (int i = 0; i < 3; ++i) {
        bits.push_back(std::bit_cast<std::uint32_t>(s.pos[i]));
        bits.push_back(std::bit_cast<std::uint32_t>(s.velocity[i]));
      }
      bits.push_back(s.jump_cooldown + (s.on_ground ? 256u : 0u));
    }
    return bits;
  };
  const auto first = trace();
  EXPECT_TRUE(seen.stepped && seen.sneak_stop && seen.jumped && seen.swam);
  EXPECT_EQ(first, trace());
  EXPECT_EQ(first, trace());
}

}  // namespace
}  // namespace vossik_core::phys
