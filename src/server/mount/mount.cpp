/*
 * Implements boarding, the per-tick ride, dismounting and the book of riders kept for disconnects.
 * `board` fills the player's `Ride` from the entity. `ride` passes the rider's intent to
 * `Population::drive` and copies the stepped mount back into that `Ride`. `seat_rider` then
 * derives the rider's chunk and position from the `Ride`. The endings in `ride` go through
 * `alight`, which clears the `Ride` and builds the event. `Rides` snapshots riders with `note`, so
 * `departed` can still report a player whose simulation state is already erased.
 */
#include "server/mount/mount.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

#include "core/detgen/trig.hpp"
#include "core/num.hpp"

namespace vossik_server::mount {

namespace {

using vossik_core::ent::Entity;

// floor(p / 48) in f32, saturating, NaN 0.
std::int64_t chunks_along(float p) {
  // Positions are in cells, 48 to a chunk, so q is the position in chunk widths.
  const float q = p / 48.0F;
  auto k = vossik_core::num::saturating_cast<std::int32_t>(q);
  // When the cast leaves k above q, as a toward-zero cast does for p = -1 (q ≈ -0.021, k = 0), k
  // is stepped down to -1, the floor; the min guard stops the step below a saturated k.
  if (q < static_cast<float>(k) && k > std::numeric_limits<std::int32_t>::min()) --k;
  return k;
}

// A chunk coordinate plus a chunk offset is summed in 64 bits and pinned to the nearest int32
// bound rather than wrapped.
std::int32_t clamp32(std::int64_t v) {
  return static_cast<std::int32_t>(
      std::clamp<std::int64_t>(v, std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max()));
}

}  // namespace

std::array<double, 3> body_blocks(const PlayerSim& sim) {
  const std::array<std::int32_t, 3> c{sim.chunk.x, sim.chunk.y, sim.chunk.z};
  std::array<double, 3> out{};
  // Example: chunk x 0 with position 24 cells gives 8 blocks; chunk 1 with position 3 gives 17.
  for (std::size_t a = 0; a < 3; ++a) out[a] = 16.0 * c[a] + static_cast<double>(sim.position[a]) / 3.0;
  return out;
}

// Checks run in a fixed order and every refusal returns before `sims` or the entity is touched.
std::uint8_t board(const ent::Population& population, Sims& sims, const PlayerUuid& player, EntityId id,
                   const SeatOptions& options) {
  auto self = sims.find(player);
  if (self == sims.end()) return boarding::NOT_CONNECTED;
  const Entity* e = population.entities.get(id);
  if (e == nullptr) return boarding::NO_SUCH_ENTITY;
  for (const auto& [uuid, body] : population.players) {
    if (body == id) return boarding::A_PLAYER;
  }
  // A player's registered body and any entity carrying the player source are both refused.
  if (e->source == vossik_core::ent::PLAYER_SOURCE) return boarding::A_PLAYER;
  if (!e->collider || !ent::drivable(*e->collider)) return boarding::NO_COLLIDER;
  const std::string_view domain = population.domain_of(id);
  bool ridden = false;
  // Only other players count, so the asker's own ride does not block re-boarding its current
  // mount.
  for (const auto& [uuid, sim] : sims) {
    if (uuid != player && sim.riding && sim.riding->mount == id) ridden = true;
  }
  PlayerSim& sim = self->second;
  // Domain is answered before ridden even though ridden was computed first.
  if (sim.domain != domain) return boarding::ANOTHER_DOMAIN;
  if (ridden) return boarding::RIDDEN;
  std::uint8_t cooldown = 0;
  // Re-boarding the same mount keeps its jump cooldown; a fresh ride starts it at 0.
  if (sim.riding) {
    if (sim.riding->mount != id) return boarding::ALREADY_RIDING;
    cooldown = sim.riding->jump_cooldown;
  }
  // Without a seat option the rider sits on top of the collider: a box of height 3 gives seat {0,
  // 3, 0}.
  sim.riding = Ride{std::string(domain),
                    id,
                    *e->collider,
                    e->transform.local,
                    e->velocity,
                    cooldown,
                    e->on_ground,
                    options.seat.value_or(std::array<float, 3>{0, e->collider->height, 0}),
                    e->transform.chunk,
                    e->speed,
                    options.sneak_dismounts};
  // The body is placed at once, and fall distance gathered before boarding is dropped.
  seat_rider(sim, e->transform.yaw);
  sim.fallen = 0;
  return boarding::SEATED;
}

void seat_rider(PlayerSim& sim, float yaw) {
  if (!sim.riding) return;
  const Ride& r = *sim.riding;
  const std::array<float, 3> o = vossik_core::ent::mount::seat_offset(r.seat, yaw);
  const std::array<std::int32_t, 3> c{r.chunk.x, r.chunk.y, r.chunk.z};
  std::array<std::int32_t, 3> chunk{};
  for (std::size_t a = 0; a < 3; ++a) {
    const float p = r.local[a] + o[a];
    // Each axis is rebased into the chunk it lands in: mount x 47.9 plus offset 0.5 gives p 48.4,
    // k 1, so the rider goes one chunk up at about 0.4.
    const std::int64_t k = chunks_along(p);
    chunk[a] = clamp32(c[a] + k);
    sim.position[a] = p - 48.0F * static_cast<float>(k);
  }
  sim.chunk = {chunk[0], chunk[1], chunk[2]};
  // The ride's cooldown lives in `Ride`, so the rider's own is zeroed.
  sim.velocity = r.velocity;
  sim.set_jump_cooldown(0);
  sim.set_on_ground(r.on_ground);
}

RideOutcome ride(ent::Population& population, const PlayerUuid& player, PlayerSim& sim,
                 const vossik_core::phys::Intent& intent, const world::World& world, const fluid::Fluidics* fluid,
                 const ent::Materials& materials) {
  // The chunk map comes from the ride's domain, not the player's; a non-rider gets null and is
  // answered Idle.
  const world::ChunkMap* chunks = sim.riding ? world::resident_map(world, sim.riding->domain) : nullptr;
  return ride(population, player, sim, intent, chunks, fluid, materials);
}

RideOutcome ride(ent::Population& population, const PlayerUuid& player, PlayerSim& sim,
                 const vossik_core::phys::Intent& intent, const world::ChunkMap* chunks, const fluid::Fluidics* fluid,
                 const ent::Materials& materials) {
  if (!sim.riding) return Idle{};
  if (sim.domain != sim.riding->domain) return Ended{*alight(player, sim, reason::GONE, true)};
  // Tested before driving, so a sneak dismount leaves the mount unmoved this tick.
  if (intent.gait == vossik_core::phys::Gait::Sneak && sim.riding->sneak_dismounts) {
    return Ended{*alight(player, sim, reason::SNEAK, false)};
  }
  // Look turns to radians, negated: 0.25 turns gives -π/2.
  const float yaw = sim.look_turns()[0] * -vossik_core::detgen::trig::TWO_PI;
  const vossik_core::phys::Intent drive{intent.walk, intent.gait, intent.jump, false};
  Ride& r = *sim.riding;
  const std::optional<ent::Driven> driven =
      population.drive(r.mount, r.domain, chunks, yaw, fluid, materials, drive, r.jump_cooldown);
  // An empty result means the mount is gone; the rider stays in place.
  if (!driven) return Ended{*alight(player, sim, reason::GONE, true)};
  r.collider = driven->collider;
  r.chunk = driven->chunk;
  r.speed = driven->speed;
  r.local = driven->local;
  r.velocity = driven->velocity;
  r.jump_cooldown = driven->jump_cooldown;
  r.on_ground = driven->on_ground;
  // The ride is updated first so the body follows the mount's new position at the yaw it was
  // driven with.
  seat_rider(sim, yaw);
  return Rode{};
}

std::optional<DismountEvent> alight(const PlayerUuid& player, PlayerSim& sim, std::uint8_t why, bool keep_position) {
  if (!sim.riding) return std::nullopt;
  // Moved out before the reset so the mount's chunk and position remain for the landing and the
  // event.
  const Ride r = std::move(*sim.riding);
  sim.riding.reset();
  sim.velocity = {0, 0, 0};
  if (!keep_position) {
    sim.chunk = r.chunk;
    sim.position = r.local;
    sim.set_jump_cooldown(0);
    sim.set_on_ground(r.on_ground);
  }
  sim.fallen = 0;
  // The position is taken after any landing; a second call finds no ride and returns none.
  return DismountEvent{player, r.mount, why, sim.domain, body_blocks(sim)};
}

// Rebuilt from scratch, so riders who dismounted since drop out of the book.
void Rides::note(const Sims& sims) {
  noted_.clear();
  for (const auto& [uuid, sim] : sims) {
    if (sim.riding) noted_.emplace(uuid, Noted{sim.riding->mount, sim.riding->domain, body_blocks(sim)});
  }
}

std::vector<DismountEvent> Rides::departed(const std::set<PlayerUuid>& connected) {
  std::vector<DismountEvent> out;
  for (auto it = noted_.begin(); it != noted_.end();) {
    if (connected.contains(it->first)) {
      ++it;
      continue;
    }
    out.push_back(
        DismountEvent{it->first, it->second.mount, reason::LEAVE, std::move(it->second.domain), it->second.pos});
    // Erasing as it reports means a departed player is reported once; its domain could be moved
    // because the entry goes next.
    it = noted_.erase(it);
  }
  return out;
}

}  // namespace vossik_server::mount
