/*
 * Population stepping is checked against a plain physics step over a small test terrain: chunk
 * rows of air above stone, with one air layer on top. Each case spawns a mob with a fixed box
 * collider, runs `tick` or `drive`, and compares position, velocity, chunk and dirty marks with
 * `bare`, which repeats the setup `advance` performs using default tuning. The cases cover speed
 * scaling, colliderless markers, rebasing across a chunk boundary, the world edge, per-domain
 * flash countdown, skipping player bodies and driven mounts, and the rules for refusing `drive`.
 * The last case uses a real world fixture to show that a domain without a space reads as absent.
 */
#include <gtest/gtest.h>

#include "core/chunk.hpp"
#include "core/phys/body.hpp"
#include "server/ent/population.hpp"
#include "server/world/test_support.hpp"

namespace vossik_server::ent {
namespace {

using vossik_core::chunk::Chunk;
using vossik_core::phys::BodyState;
using vossik_core::phys::Gait;
using vossik_core::phys::Intent;
using vossik_core::phys::MoveTuning;
using vossik_core::phys::Shape;

// This is the floor material the `ground` helper fills the y = -1 chunks with.
constexpr vossik_core::material::MaterialId STONE = 2;

// Air chunks along x from `x0` to `x1` at y 0, standing on stone chunks at y -1.
world::ChunkMap ground(std::int32_t x0, std::int32_t x1) {
  // For each x there are three stacked chunks: stone floor at y = -1, open air at y = 0, and more
  // air above at y = 1.
  world::ChunkMap m;
  for (std::int32_t x = x0; x <= x1; ++x) {
    m.emplace(ChunkPos{x, 0, 0}, Chunk::uniform({x, 0, 0}, vossik_core::material::AIR));
    m.emplace(ChunkPos{x, -1, 0}, Chunk::uniform({x, -1, 0}, STONE));
    m.emplace(ChunkPos{x, 1, 0}, Chunk::uniform({x, 1, 0}, vossik_core::material::AIR));
  }
  return m;
}

Entity step_mob(ChunkPos chunk, std::array<float, 3> local, float speed = 1) {
  Entity e;
  e.transform.chunk = chunk;
  e.transform.local = local;
  // Width 1.8 and height 2.7 give a box well inside one 48-unit chunk, so only deliberate offsets
  // cross a boundary.
  e.collider = Shape{1.8F, 2.7F};
  e.speed = speed;
  e.source = "m:mob";
  return e;
}

// A walking intent along +x, shared by several cases.
const Intent WALK_X{{1, 0}, Gait::Walk, false, false};

class Stepping : public ::testing::Test {
 protected:
  world::ChunkMap chunks = ground(-1, 2);
  Materials materials{};
  Population p;

  // One bare physics step of `e` as `advance` sets it up, with the default tuning.
  BodyState bare(const Entity& e, const Intent& intent) const {
    // The view uses no fluid and empty passable and friction lists, matching `Materials{}` in the
    // fixture. The cooldown is 0, so the result equals a `tick` step only for speed 1.
    const world::BodyView view = world::body_view(&chunks, nullptr, {}, {}, e.transform.chunk);
    return vossik_core::phys::step_shaped(view, BodyState{e.transform.local, e.velocity, 0, e.on_ground}, intent,
                                          MoveTuning{}, e.collider->width, e.collider->height);
  }
};

TEST_F(Stepping, SpeedScalesThePaceAndTheRateOnly) {
  Entity ref = step_mob({0, 0, 0}, {24, 0, 24});
  ref.on_ground = true;
  ref.drive = WALK_X;
  const struct {
    const char* name;
    float speed;
  } cases[] = {{"half_pace", 0.5F}, {"default", 1.0F}, {"rooted", 0.0F}};
  // The reference step is computed once at default speed and scaled per case.
  const BodyState full = bare(ref, WALK_X);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Population q;
    Entity e = ref;
    e.speed = c.speed;
    const EntityId id = q.entities.spawn(e);
    q.tick("overworld", &chunks, nullptr, materials);
    const Entity& after = *q.entities.get(id);
    // Only the x velocity is required to scale with speed: 0.5 halves it and 0 gives 0.
    EXPECT_FLOAT_EQ(after.velocity[0], full.velocity[0] * c.speed);
    if (c.speed == 1.0F) {
      // Only at speed 1 must the scaled tuning reproduce the bare step exactly, position included.
      EXPECT_EQ(after.transform.local, full.pos) << "exactly the default tuning";
      EXPECT_EQ(after.velocity, full.velocity);
    }
  }
  // Rooted in mid-air: no walk, still a fall.
  Entity air = step_mob({0, 0, 0}, {24, 20, 24}, 0);
  air.drive = WALK_X;
  const EntityId id = p.entities.spawn(air);
  p.tick("overworld", &chunks, nullptr, materials);
  EXPECT_EQ(p.entities.get(id)->velocity[0], 0.0F);
  EXPECT_LT(p.entities.get(id)->transform.local[1], 20.0F);
}

TEST_F(Stepping, AMarkerNeverMoves) {
  Entity marker = step_mob({0, 0, 0}, {24, 30, 24});
  // With no collider the entity is a marker, and every stepping path skips it.
  marker.collider.reset();
  marker.velocity = {1, -2, 3};
  marker.drive = WALK_X;
  const EntityId id = p.entities.spawn(marker);
  for (int i = 0; i < 3; ++i) p.tick("overworld", &chunks, nullptr, materials);
  // The whole record is compared after three ticks, so even its preset velocity and drive are left
  // as they were.
  EXPECT_EQ(*p.entities.get(id), marker);
  EXPECT_FALSE(Population::advance(p.entities, id, &chunks, nullptr, materials, WALK_X, 0));
  EXPECT_TRUE(p.dirty.empty());
}

TEST_F(Stepping, ACrossingRebasesIntoTheNextChunkAndMarksBoth) {
  Entity e = step_mob({0, 0, 0}, {47.9F, 0, 24});
  e.on_ground = true;
  e.velocity = {0.3F, 0, 0};
  // An empty intent is used because this mob has no drive. Starting at 47.9 with 0.3 along x, the
  // assertion checks the step really passes 48.
  const BodyState expected = bare(e, {});
  ASSERT_GE(expected.pos[0], 48.0F);
  const EntityId id = p.entities.spawn(e);
  p.tick("overworld", &chunks, nullptr, materials);
  const Entity& after = *p.entities.get(id);
  EXPECT_EQ(after.transform.chunk, (ChunkPos{1, 0, 0}));
  // After the crossing the local x equals the bare result minus one chunk width of 48.
  EXPECT_EQ(after.transform.local[0], expected.pos[0] - 48.0F);
  EXPECT_EQ(after.velocity, expected.velocity);
  // Both the chunk left and the chunk entered are marked dirty, under the domain name.
  EXPECT_EQ(p.dirty, (DomainChunks{{"overworld", {ChunkPos{0, 0, 0}, ChunkPos{1, 0, 0}}}}));

  // Moving within a chunk, or velocity alone, marks nothing.
  p.dirty.clear();
  // The second tick moves the mob only within chunk 1, so nothing new is dirtied.
  p.tick("overworld", &chunks, nullptr, materials);
  EXPECT_TRUE(p.dirty.empty());
}

TEST_F(Stepping, TheEdgeOfTheWorldHoldsTheChunkAndStopsTheBody) {
  // These expectations rely on chunk 3750 lying past the world bound, so every rebase into it is
  // refused.
  const world::ChunkMap edge = ground(3749, 3750);
  Entity e = step_mob({3749, 0, 0}, {47.99F, 0, 24});
  e.on_ground = true;
  e.velocity = {0.3F, 0, 0};
  e.drive = WALK_X;
  const EntityId id = p.entities.spawn(e);
  float last = 47.99F;
  for (int i = 0; i < 12; ++i) {
    p.tick("overworld", &edge, nullptr, materials);
    const Entity& after = *p.entities.get(id);
    EXPECT_EQ(after.transform.chunk.x, 3749);
    EXPECT_EQ(after.velocity, (std::array<float, 3>{0, 0, 0}));
    // Each tick zeroes velocity, yet the walk still pushes the local x forward, and it never moves
    // back.
    EXPECT_GE(after.transform.local[0], last);
    last = after.transform.local[0];
  }
  EXPECT_GT(last, 48.0F) << "the offset grows past the chunk";
  EXPECT_TRUE(p.dirty.empty());
}

TEST_F(Stepping, AFlashIsCountedDownByItsOwnDomainOnly) {
  Entity lit = step_mob({0, 0, 0}, {24, 0, 24});
  // The flash starts with 6 ticks remaining.
  lit.flash = vossik_core::ent::component::TintFlash{6, 6, {255, 140, 140}};
  const EntityId here = p.entities.spawn(lit);
  const EntityId there = p.entities.spawn(lit);
  // The second copy belongs to "caves", which this test never ticks, so its count must stay at 6.
  p.set_domain(there, "caves");
  for (int i = 1; i <= 6; ++i) {
    p.tick("overworld", &chunks, nullptr, materials);
    if (i < 6) {
      // After i ticks, 6 - i remain. The sixth tick removes the flash instead of leaving a zero
      // count.
      ASSERT_TRUE(p.entities.get(here)->flash) << i;
      EXPECT_EQ(p.entities.get(here)->flash->remaining, 6 - i);
    }
  }
  EXPECT_FALSE(p.entities.get(here)->flash);
  EXPECT_EQ(p.entities.get(there)->flash->remaining, 6);
}

TEST_F(Stepping, BodiesAreNotSteppedAndADrivenMountSteppedOnce) {
  Entity walker = step_mob({0, 0, 0}, {24, 0, 24});
  walker.on_ground = true;
  walker.drive = WALK_X;
  // `sync_player` creates a player body, which `tick` and `drive` both refuse to step.
  const EntityId body = p.sync_player(vossik_core::identity::PlayerUuid{}, walker.transform, {}, 0, {});
  // The body is given a walk intent so the test shows it stays still even when it has something to
  // do.
  p.entities.get_mut(body)->drive = WALK_X;
  const EntityId mount = p.entities.spawn(walker);
  // `once` is where the mount should end after exactly one walking step.
  const BodyState once = bare(walker, WALK_X);

  // Driving steps the mount once and stores yaw 1.25.
  const auto driven = p.drive(mount, "overworld", &chunks, 1.25F, nullptr, materials, WALK_X, 0);
  ASSERT_TRUE(driven);
  EXPECT_EQ(driven->local, once.pos);
  EXPECT_EQ(driven->collider, *walker.collider);
  p.tick("overworld", &chunks, nullptr, materials);
  // The following tick leaves the mount where `drive` put it, because `driven` now holds it.
  EXPECT_EQ(p.entities.get(mount)->transform.local, once.pos) << "stepped once, by its rider";
  EXPECT_EQ(p.entities.get(mount)->transform.yaw, 1.25F);
  EXPECT_EQ(p.entities.get(body)->transform, walker.transform);
}

TEST_F(Stepping, DriveRefusesBodiesOtherDomainsAndBoxesPast48Cells) {
  const struct {
    const char* name;
    float width;
    bool drives;
  } sizes[] = {{"48_wide", 48.0F, true},
               {"49_wide", 49.0F, false},
               {"0_wide", 0.0F, false},
               {"subnormal_wide", 1e-40F, true},
               {"nan_wide", std::nanf(""), false}};
  for (const auto& s : sizes) {
    SCOPED_TRACE(s.name);
    Population q;
    Entity e = step_mob({0, 0, 0}, {24, 0, 24});
    e.collider->width = s.width;
    const EntityId id = q.entities.spawn(e);
    EXPECT_EQ(q.drive(id, "overworld", &chunks, 0, nullptr, materials, {}, 0).has_value(), s.drives);
    // An id enters `driven` only when `drive` succeeds.
    EXPECT_EQ(q.driven.contains(id), s.drives);
  }
  const EntityId body =
      p.sync_player(vossik_core::identity::PlayerUuid{}, step_mob({0, 0, 0}, {24, 0, 24}).transform, {}, 0, {});
  EXPECT_FALSE(p.drive(body, "overworld", &chunks, 0, nullptr, materials, {}, 0));
  const EntityId caves = p.entities.spawn(step_mob({0, 0, 0}, {24, 0, 24}));
  p.set_domain(caves, "caves");
  // The same entity is refused under the wrong domain name and accepted under its own.
  EXPECT_FALSE(p.drive(caves, "overworld", &chunks, 0, nullptr, materials, {}, 0));
  EXPECT_TRUE(p.drive(caves, "caves", &chunks, 0, nullptr, materials, {}, 0));
}

class SteppingInAWorld : public world::testing::WorldFixture {};

TEST_F(SteppingInAWorld, ADomainWithoutASpaceReadsAsAbsent) {
  ASSERT_TRUE(world->chunk("overworld", ChunkPos{0, -1, 0}, source));
  // Loading an overworld chunk creates no space for "caves", so its resident map reads as null.
  EXPECT_EQ(world::resident_map(*world, "caves"), nullptr);
  ASSERT_NE(world::resident_map(*world, "overworld"), nullptr);

  Population p;
  const EntityId floating = p.entities.spawn(step_mob({0, 0, 0}, {24, 30, 24}));
  p.set_domain(floating, "caves");
  // The tick takes the world-based overload, which finds no chunk map for "caves". The mob at
  // height 30 therefore keeps its place and gains no downward velocity.
  p.tick("caves", *world, nullptr, {});
  EXPECT_EQ(p.entities.get(floating)->transform.local[1], 30.0F) << "nothing falls into absent chunks";
  EXPECT_EQ(p.entities.get(floating)->velocity[1], 0.0F);
}

}  // namespace
}  // namespace vossik_server::ent
