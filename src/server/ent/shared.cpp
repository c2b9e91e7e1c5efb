/*
 * Gives scripts direct access to the entity population and to the connected players' simulation
 * records, and queues the work that must wait for the tick: dismount notices, domain transfers and
 * hotbar selections. Entity reads and writes go through the population's read or write guard, and
 * player changes go through the player table's mutex. When a call needs both, it takes the
 * population first. Dismount notices produced under those locks are collected and passed to
 * heard_later only after the locks are released, so each queue's mutex is taken with nothing else
 * held. The tick drains each queue through its take_ method.
 */
#include "server/ent/shared.hpp"

#include <algorithm>
#include <cmath>
#include <shared_mutex>

#include "core/log.hpp"
#include "core/proto/records.hpp"
#include "server/mount/mount.hpp"

namespace vossik_server::ent {

namespace {
constexpr std::string_view TARGET = "vossik_server::ent";

using vossik_core::ent::component::Transform;
namespace rides = ::vossik_server::mount;

// True only when all three components are finite. A NaN or infinite component makes move_player,
// shove_player and transfer refuse before any lock or state is touched.
bool finite(const std::array<double, 3>& v) {
  return std::isfinite(v[0]) && std::isfinite(v[1]) && std::isfinite(v[2]);
}
bool finite(const std::array<float, 3>& v) { return std::isfinite(v[0]) && std::isfinite(v[1]) && std::isfinite(v[2]); }
// Every axis must lie in WORLD_MIN_CHUNK..WORLD_MAX_CHUNK inclusive. In the tests, x = 59,999
// falls in chunk 3749 and is accepted, while x = 60,000 falls in chunk 3750 and is refused.
bool in_world(ChunkPos c) {
  auto in = [](std::int32_t v) { return v >= WORLD_MIN_CHUNK && v <= WORLD_MAX_CHUNK; };
  return in(c.x) && in(c.y) && in(c.z);
}
// A multiplier as abilities keep it: clamped to 0..hi, 1 when it is not finite.
float multiplier(float v, float hi) { return std::isfinite(v) ? std::fmin(std::fmax(v, 0.0F), hi) : 1.0F; }

// Upper clamps for set_abilities. A speed of 100 is stored as 16, a gravity of 9 as 4, and a
// negative value as 0.
constexpr float MAX_ABILITY_SPEED = 16.0F;
constexpr float MAX_ABILITY_GRAVITY = 4.0F;
}  // namespace

// Appends under the queue's own mutex, so callers must release the population and player locks
// first. Once QUEUE_CAPACITY notices wait, further ones are dropped. Only the first drop since the
// last take_dismounts logs, because exchange sets the flag and returns its old value.
void Shared::heard_later(DismountEvent event) {
  bool warn = false;
  {
    std::lock_guard lock(dismounts_mutex_);
    if (dismounts_.size() < QUEUE_CAPACITY) {
      dismounts_.push_back(std::move(event));
      return;
    }
    warn = !std::exchange(warned_, true);
  }
  // The warning is logged after the lock is released, so the logger never runs while the queue is
  // held.
  if (warn) vossik_core::log::warn(TARGET, "dropped dismount notices past the queue's limit");
}

bool Shared::queue_transfer(TransferRequest request) {
  std::lock_guard lock(transfers_mutex_);
  // Refuses rather than growing past QUEUE_CAPACITY. The caller gets false and the request is not
  // kept anywhere.
  if (transfers_.size() >= QUEUE_CAPACITY) return false;
  transfers_.push_back(std::move(request));
  return true;
}

bool Shared::queue_selection(const PlayerUuid& player, std::uint16_t slot) {
  std::lock_guard lock(selections_mutex_);
  if (selections_.size() >= QUEUE_CAPACITY) return false;
  selections_.emplace_back(player, slot);
  return true;
}

std::vector<DismountEvent> Shared::take_dismounts() {
  std::lock_guard lock(dismounts_mutex_);
  // Clearing the flag lets the next overflowing tick log its one warning again.
  warned_ = false;
  // exchange moves the whole vector out and leaves an empty one. Arrival order is kept and no
  // entry is handed out twice.
  return std::exchange(dismounts_, {});
}

std::vector<TransferRequest> Shared::take_transfers() {
  std::lock_guard lock(transfers_mutex_);
  return std::exchange(transfers_, {});
}

std::vector<std::pair<PlayerUuid, std::uint16_t>> Shared::take_selections() {
  std::lock_guard lock(selections_mutex_);
  return std::exchange(selections_, {});
}

std::optional<EntityId> Shared::spawn(Entity entity) {
  // The write guard is held from the count through the insert, so two concurrent spawns cannot
  // both pass the check and exceed the bound.
  auto population = population_->write();
  // mobs() counts entities of every domain but not players' bodies. Because the test is >=, a
  // world at or above the bound refuses until despawns bring it below.
  if (const std::size_t held = population->mobs(); held >= MAX_WORLD_ENTITIES) {
    // admit returns zero while this mod's minute is not over, and otherwise the number refused
    // since that mod's last line. Four refusals from two mods within a minute therefore log two
    // lines. refusals_ relies on this write guard for its locking.
    if (const std::uint64_t refused = refusals_.admit(entity.source)) {
      vossik_core::log::warn(TARGET, "refused a mod's spawns: the world holds as many entities as it may",
                             {{"mod_id", entity.source},
                              {"entities", held},
                              {"limit", MAX_WORLD_ENTITIES},
                              {"refused", refused}});
    }
    return std::nullopt;
  }
  // Every spawned entity starts in the overworld; a mod moves it with `transfer`.
  population->dirty_chunk(OVERWORLD, entity.transform.chunk);
  return population->entities.spawn(std::move(entity));
}

bool Shared::despawn(EntityId id) {
  std::vector<DismountEvent> notices;
  {
    auto population = population_->write();
    // An unknown or already removed id returns false and queues no notice.
    const std::optional<Entity> removed = population->despawn(id);
    if (!removed) return false;
    // With no player table nobody can be riding, so the entity is just removed.
    if (players_) {
      std::lock_guard lock(players_->mutex);
      // Riders are found by scanning every player record for a ride on this id.
      for (auto& [uuid, sim] : players_->records) {
        if (!sim.riding || sim.riding->mount != id) continue;
        // Each rider is first set to the removed mount's chunk and local position, so alight
        // leaves them where the mount stood.
        sim.riding->chunk = removed->transform.chunk;
        sim.riding->local = removed->transform.local;
        if (auto event = rides::alight(uuid, sim, rides::reason::GONE, false)) notices.push_back(std::move(*event));
      }
    }
  }
  // Queued only after both guards are released, keeping the rule that a queue's mutex is taken
  // alone.
  for (DismountEvent& e : notices) heard_later(std::move(e));
  return true;
}

std::optional<Entity> Shared::get(EntityId id) {
  auto population = population_->read();
  const Entity* e = population->entities.get(id);
  // Returns a copy, so it outlives the read guard and later population changes do not reach it.
  return e == nullptr ? std::nullopt : std::optional<Entity>(*e);
}

bool Shared::patch(EntityId id, const vossik_core::ent::access::Patch& patch) {
  auto population = population_->write();
  Entity* e = population->get_mut(id);
  if (e == nullptr) return false;
  const ChunkPos before = e->transform.chunk;
  const bool took = patch.apply(*e);
  const ChunkPos after = e->transform.chunk;
  // Only a change of chunk marks anything here, and the reached chunk is marked in the entity's
  // own domain.
  if (after != before) population->dirty_chunk(population->domain_of(id), after);
  return took;
}

std::optional<EntityId> Shared::player(const PlayerUuid& player) {
  auto population = population_->read();
  auto it = population->players.find(player);
  return it == population->players.end() ? std::nullopt : std::optional(it->second);
}

Shared::Nearby Shared::within(std::array<double, 3> centre, double radius, std::optional<std::string> source) {
  auto population = population_->read();
  const Transform t = Transform::from_world(centre[0], centre[1], centre[2]);
  // The radius is in world units and is scaled by 3 into local units. It is clamped to ±1e30 so an
  // infinite radius still converts to a finite float. In the tests, radius 2 reaches an entity 6
  // local units away, so the bound is inclusive.
  const auto cells = static_cast<float>(std::clamp(radius * 3.0, -1e30, 1e30));
  Nearby nearby{{}, population->entities.slots().size()};
  std::vector<EntityId>& ids = nearby.ids;
  // A NaN radius is passed as 0, which the tests show returns nothing.
  for (const auto& [id, d2] : population->entities.within(t.chunk, t.local, std::isnan(radius) ? 0.0F : cells)) {
    // The source filter runs after the index lookup and keeps its nearest-first order. Domains
    // play no part.
    if (source) {
      const Entity* e = population->entities.get(id);
      if (e == nullptr || e->source != *source) continue;
    }
    ids.push_back(id);
  }
  return nearby;
}

bool Shared::move_player(const PlayerUuid& player, std::array<double, 3> pos) {
  if (!finite(pos) || !players_) return false;
  // For world (100.5, 7, -3) the tests expect chunk {6, 0, -1} and local {13.5, 21, 39}. That is
  // 301.5 local units less 6 × 48, then 7 × 3, then -9 + 48.
  const Transform t = Transform::from_world(pos[0], pos[1], pos[2]);
  if (!in_world(t.chunk)) return false;
  std::optional<DismountEvent> notice;
  {
    std::lock_guard lock(players_->mutex);
    auto it = players_->records.find(player);
    if (it == players_->records.end()) return false;
    transport::endpoint::PlayerSim& sim = it->second;
    sim.chunk = t.chunk;
    sim.position = t.local;
    // Velocity is zeroed so the body does not carry old motion to the new place.
    sim.velocity = {0, 0, 0};
    // A rider is taken off with the DISMOUNT reason. The tests show the player keeps the new
    // position, not the mount's.
    if (sim.riding) notice = rides::alight(player, sim, rides::reason::DISMOUNT, true);
  }
  if (notice) heard_later(std::move(*notice));
  return true;
}

bool Shared::select_slot(const PlayerUuid& player, std::uint16_t slot) {
  if (!players_) return false;
  {
    std::lock_guard lock(players_->mutex);
    if (!players_->records.contains(player)) return false;
  }
  return queue_selection(player, slot);
}

bool Shared::shove_player(const PlayerUuid& player, std::array<float, 3> impulse) {
  if (!finite(impulse) || !players_) return false;
  EntityId ridden;
  {
    std::lock_guard lock(players_->mutex);
    auto it = players_->records.find(player);
    if (it == players_->records.end()) return false;
    transport::endpoint::PlayerSim& sim = it->second;
    if (!sim.riding) {
      for (int i = 0; i < 3; ++i) sim.velocity[i] += impulse[i];
      // Only a positive vertical part clears the ground flag. A sideways push leaves it set.
      if (impulse[1] > 0.0F) sim.set_on_ground(false);
      return true;
    }
    ridden = sim.riding->mount;
  }
  auto population = population_->write();
  Entity* e = population->get_mut(ridden);
  if (e == nullptr) return false;
  for (int i = 0; i < 3; ++i) e->velocity[i] += impulse[i];
  if (impulse[1] > 0.0F) e->on_ground = false;
  return true;
}

bool Shared::transfer(EntityId id, std::string domain, std::array<double, 3> pos) {
  if (!finite(pos)) return false;
  {
    auto population = population_->read();
    if (population->entities.get(id) == nullptr) return false;
    if (!domains_) return false;
    std::shared_lock lock(domains_->mutex);
    // A domain is accepted when it is registered or merely live, such as one restored into the
    // registry. Nothing moves here; the tick applies the queued request.
    if (!domains_->registry.spec(domain) && !domains_->registry.is_live(domain)) return false;
  }
  return queue_transfer(TransferRequest{std::move(domain), id, pos});
}

bool Shared::set_abilities(const PlayerUuid& player,
                           const std::optional<vossik_core::ent::access::PlayerAbilities>& abilities) {
  if (!players_) return false;
  std::lock_guard lock(players_->mutex);
  auto it = players_->records.find(player);
  if (it == players_->records.end()) return false;
  transport::endpoint::PlayerSim& sim = it->second;
  // Clearing marks the abilities unsent only if some were set.
  if (!abilities) {
    if (sim.abilities) {
      sim.abilities.reset();
      sim.abilities_sent = false;
    }
    return true;
  }
  transport::endpoint::Abilities next;
  next.fly = abilities->fly;
  next.operator_fly = abilities->operator_fly;
  next.speed = multiplier(abilities->speed, MAX_ABILITY_SPEED);
  next.sprint = abilities->sprint;
  next.wind_sky = abilities->wind_sky;
  next.gravity = multiplier(abilities->gravity, MAX_ABILITY_GRAVITY);
  const auto same = [](const transport::endpoint::Abilities& a, const transport::endpoint::Abilities& b) {
    return a.fly == b.fly && a.operator_fly == b.operator_fly && a.speed == b.speed && a.sprint == b.sprint &&
           a.wind_sky == b.wind_sky && a.gravity == b.gravity;
  };
  // The comparison uses the clamped values. Speeds of 100 and 20 both become 16, so the second
  // call leaves abilities_sent unchanged.
  if (sim.abilities && same(*sim.abilities, next)) return true;
  sim.abilities = next;
  sim.abilities_sent = false;
  return true;
}

std::uint8_t Shared::mount(const PlayerUuid& player, EntityId id, const vossik_core::ent::mount::SeatOptions& options) {
  if (!players_) return rides::boarding::NOT_CONNECTED;
  // The population read guard comes before the player mutex, following the lock order. The result
  // is the boarding code from rides::board.
  auto population = population_->read();
  std::lock_guard lock(players_->mutex);
  return rides::board(*population, players_->records, player, id, options);
}

bool Shared::dismount(const PlayerUuid& player) {
  if (!players_) return false;
  std::optional<DismountEvent> notice;
  {
    std::lock_guard lock(players_->mutex);
    auto it = players_->records.find(player);
    if (it == players_->records.end()) return false;
    notice = rides::alight(player, it->second, rides::reason::DISMOUNT, false);
  }
  // False when the player rides nothing, since alight then yields no notice.
  if (!notice) return false;
  heard_later(std::move(*notice));
  return true;
}

std::optional<EntityId> Shared::mounted(const PlayerUuid& player) {
  if (!players_) return std::nullopt;
  std::lock_guard lock(players_->mutex);
  auto it = players_->records.find(player);
  if (it == players_->records.end() || !it->second.riding) return std::nullopt;
  return it->second.riding->mount;
}

}  // namespace vossik_server::ent
