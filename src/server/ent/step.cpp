// Stepping the population: the flashes' countdown, one physics step per mob and the drive
// of a ridden mount.
#include <cmath>
#include <limits>
#include <utility>
#include <vector>

#include "core/num.hpp"
#include "core/phys/body.hpp"
#include "server/ent/population.hpp"

namespace vossik_server::ent {

namespace {

using vossik_core::phys::BodyState;
using vossik_core::phys::Intent;
using vossik_core::phys::MoveTuning;

// floor(p / 48) in f32: truncated toward zero with saturation (NaN 0), one less below that.
std::int64_t chunks_along(float p) {
  const float q = p / 48.0F;
  auto k = vossik_core::num::saturating_cast<std::int32_t>(q);
  // The guard on the minimum keeps the decrement from wrapping an already saturated value.
  if (q < static_cast<float>(k) && k > std::numeric_limits<std::int32_t>::min()) --k;
  return k;
}

// Both world bounds are inclusive, so a chunk exactly at either limit still counts as inside the
// world.
bool within_world(std::int64_t c) { return c >= WORLD_MIN_CHUNK && c <= WORLD_MAX_CHUNK; }

// One step of an entity that has a collider, written back into its record.
Stepped step_entity(Entity& e, const world::ChunkMap* chunks, const fluid::Fluidics* fluid, const Materials& materials,
                    const Intent& intent, std::uint8_t cooldown) {
  // The starting chunk is kept before the record is written, so the result can report whether the
  // body crossed into another chunk and where it came from.
  const ChunkPos from = e.transform.chunk;
  const world::BodyView view = world::body_view(chunks, fluid, materials.passable, materials.friction, from);
  // Physics runs in the coordinates of the start chunk, using the caller's jump cooldown rather
  // than a stored one.
  const BodyState before{e.transform.local, e.velocity, cooldown, e.on_ground};
  // The default tuning is scaled by the entity's speed. The tests expect horizontal velocity to
  // scale linearly with it, with 0 rooting the mob while it still falls.
  const MoveTuning tuning = MoveTuning{}.scaled(e.speed, 1.0F);
  const BodyState after =
      vossik_core::phys::step_shaped(view, before, intent, tuning, e.collider->width, e.collider->height);

  // The step result is still local to `from`, so each k is the number of whole chunks the body has
  // moved past along that axis. The value is negative when it has moved below the chunk origin.
  const std::array<std::int64_t, 3> k{chunks_along(after.pos[0]), chunks_along(after.pos[1]),
                                      chunks_along(after.pos[2])};
  // The sum is done in 64 bits, so adding k to a chunk near the int32 limits cannot overflow
  // before the world-bounds check.
  const std::array<std::int64_t, 3> rebased{from.x + k[0], from.y + k[1], from.z + k[2]};
  if (within_world(rebased[0]) && within_world(rebased[1]) && within_world(rebased[2])) {
    e.transform.chunk = ChunkPos{static_cast<std::int32_t>(rebased[0]), static_cast<std::int32_t>(rebased[1]),
                                 static_cast<std::int32_t>(rebased[2])};
    for (std::size_t a = 0; a < 3; ++a) {
      // Each crossed chunk removes 48 from the offset, for example 48.2 with k = 1 becomes about
      // 0.2. An axis with k == 0 keeps its value bit for bit, which the tests compare exactly.
      e.transform.local[a] = k[a] == 0 ? after.pos[a] : after.pos[a] + static_cast<float>(k[a]) * -48.0F;
    }
    e.velocity = after.velocity;
  } else {
    // At the edge of the world the body stays in its chunk and stops.
    e.transform.local = after.pos;
    e.velocity = {0, 0, 0};
  }
  e.on_ground = after.on_ground;
  // `crossed` compares the chunk before and after, so motion inside one chunk never reports a
  // crossing.
  return Stepped{e.transform.chunk != from, from,           e.transform.chunk, e.transform.local, e.velocity,
                 after.jump_cooldown,       after.on_ground};
}

}  // namespace

// A missing id or an entity without a collider, such as a marker, yields nothing and leaves the
// record untouched.
std::optional<Stepped> Population::advance(Entities& entities, EntityId id, const world::ChunkMap* chunks,
                                           const fluid::Fluidics* fluid, const Materials& materials,
                                           const Intent& intent, std::uint8_t cooldown) {
  Entity* e = entities.get_mut(id);
  if (e == nullptr || !e->collider) return std::nullopt;
  return step_entity(*e, chunks, fluid, materials, intent, cooldown);
}

void Population::tick(std::string_view domain, const world::World& world, const fluid::Fluidics* fluid,
                      const Materials& materials) {
  // `resident_map` can return null for a domain without a space. The step then sees no chunks, and
  // the tests expect the body neither to fall nor to gain velocity.
  tick(domain, world::resident_map(world, domain), fluid, materials);
}

void Population::tick(std::string_view domain, const world::ChunkMap* chunks, const fluid::Fluidics* fluid,
                      const Materials& materials) {
  // A domain with no entities grouped under it ends the tick at once, so nothing is stepped or
  // marked dirty.
  const auto all = by_domain();
  const auto it = all.find(domain);
  if (it == all.end()) return;
  tick(domain, it->second, chunks, fluid, materials);
}

// The tick runs three passes in order: flash countdown for every listed id, then physics for free
// mobs, then dirty marking for every chunk crossed.
void Population::tick(std::string_view domain, std::span<const EntityId> ids, const world::ChunkMap* chunks,
                      const fluid::Fluidics* fluid, const Materials& materials) {
  // The store does not grow or shrink while the domain steps, so the ids stay good.
  for (const EntityId id : ids) {
    Entity* e = entities.get_mut(id);
    if (e == nullptr || !e->flash) continue;
    const std::uint16_t before = e->flash->remaining;
    if (before > 0) e->flash->remaining = static_cast<std::uint16_t>(before - 1);
    // Testing `before` rather than the new value removes a flash on the tick its count reaches 0.
    // For example, remaining 6 lasts exactly six ticks, and a flash already at 0 is removed
    // without wrapping.
    if (before <= 1) e->flash.reset();
  }
  std::vector<std::pair<ChunkPos, ChunkPos>> crossings;
  for (const EntityId id : ids) {
    // Player bodies are never stepped here. A mount already in `driven` was moved by its rider's
    // `drive`, and skipping it keeps it to one step.
    if (bodies.contains(id) || driven.contains(id)) continue;
    Entity* e = entities.get_mut(id);
    if (e == nullptr || !e->collider) continue;
    const Intent intent = e->drive;
    // Free mobs always step with jump cooldown 0 and their own stored `drive` intent.
    const Stepped s = step_entity(*e, chunks, fluid, materials, intent, 0);
    // Crossings are only collected during the loop and marked afterwards, so dirtying chunks never
    // interleaves with stepping.
    if (s.crossed) crossings.emplace_back(s.from, s.chunk);
  }
  for (const auto& [from, to] : crossings) {
    dirty_chunk(domain, from);
    dirty_chunk(domain, to);
  }
}

std::optional<Driven> Population::drive(EntityId id, std::string_view domain, const world::World& world, float yaw,
                                        const fluid::Fluidics* fluid, const Materials& materials, const Intent& intent,
                                        std::uint8_t cooldown) {
  return drive(id, domain, world::resident_map(world, domain), yaw, fluid, materials, intent, cooldown);
}

std::optional<Driven> Population::drive(EntityId id, std::string_view domain, const world::ChunkMap* chunks, float yaw,
                                        const fluid::Fluidics* fluid, const Materials& materials, const Intent& intent,
                                        std::uint8_t cooldown) {
  // Bodies and entities outside the named domain are refused before any step runs.
  if (bodies.contains(id) || !in_domain(id, domain)) return std::nullopt;
  const Entity* e = entities.get(id);
  // Only drivable colliders qualify. The tests accept widths up to 48 and a subnormal width, and
  // refuse 49, 0 and NaN.
  if (e == nullptr || !e->collider || !drivable(*e->collider)) return std::nullopt;
  const std::optional<Stepped> s = advance(entities, id, chunks, fluid, materials, intent, cooldown);
  if (!s) return std::nullopt;
  if (s->crossed) {
    dirty_chunk(domain, s->from);
    dirty_chunk(domain, s->chunk);
  }
  // The mount is looked up again for mutation after `advance` has written its new position.
  Entity* mount = entities.get_mut(id);
  if (mount == nullptr) return std::nullopt;
  // The yaw is stored after the step, so it does not feed into this step's physics.
  mount->transform.yaw = yaw;
  // The mount is recorded in `driven`, which makes the next `tick` skip it so it is not stepped
  // twice.
  driven.insert(id);
  return Driven{*mount->collider, mount->transform.chunk, mount->speed, s->local,
                s->velocity,      s->jump_cooldown,       s->on_ground};
}

}  // namespace vossik_server::ent
