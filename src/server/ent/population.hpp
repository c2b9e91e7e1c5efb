// The server's one store of live entities for all domains: the entity store plus which
// domain each entity is in, which chunks hold entities changed since the last save, which
// chunks' stored entities have been brought in, and which entities are the bodies of
// connected players. It also steps the mobs once a tick and drives the mounts of riders.
//
// A domain is named by its string; an entity without a `domains` entry is in "overworld",
// which is never stored as an entry. Records move: stored row -> `chunk_loaded` -> live ->
// `freeze` or `take_dirty` -> stored row again. Player bodies never reach storage: they are
// rewritten from their players' simulation every tick, `take_dirty` skips them and `freeze`
// refuses their chunks.
//
// The population lives behind the entity lock (`Locked`) and is used on the simulation
// thread only. Nothing here fails: ids that do not resolve are ignored or answer none.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/coords.hpp"
#include "core/ent/component.hpp"
#include "core/ent/entity.hpp"
#include "core/ent/id.hpp"
#include "core/ent/store.hpp"
#include "core/identity.hpp"
#include "core/material.hpp"
#include "core/phys.hpp"
#include "core/phys/voxels.hpp"
#include "server/fluid/fluidics.hpp"
#include "server/sync/rwlock.hpp"
#include "server/world/solid.hpp"
#include "server/world/world.hpp"

namespace vossik_server::ent {

using vossik_core::coords::ChunkPos;
using vossik_core::ent::Entities;
using vossik_core::ent::Entity;
using vossik_core::ent::EntityId;
using vossik_core::identity::PlayerUuid;
using vossik_core::material::MaterialId;
using vossik_core::phys::voxels::Friction;

inline constexpr std::string_view OVERWORLD = "overworld";
// Entities stay within these chunk coordinates on every axis.
inline constexpr std::int32_t WORLD_MIN_CHUNK = -3750;
inline constexpr std::int32_t WORLD_MAX_CHUNK = 3749;
// The most live entities other than players' bodies the world may hold, over all its domains
// and instances together, before spawns are refused and entities are no longer moved between
// domains. A world saved with more keeps them all; spawns wait until it holds fewer. At this
// count, every entity walking with a collider beside 16 players, a tick takes about half its
// 50 ms on one core whether they share one domain or are spread over 64 instances
// (bench/entities_tick_bench measures both).
inline constexpr std::size_t MAX_WORLD_ENTITIES = 8'192;
// The widest and tallest box a rider may drive, in cells.
inline constexpr float MAX_DRIVEN_SIZE = 48.0F;

// What the tick's simulation of a player says of its body.
struct PlayerMotion {
  std::array<float, 3> velocity{0, 0, 0};
  float submerged = 0;
  float fell = 0;
  bool on_ground = false;
};

// A script's move of an entity to another domain, applied by the tick after the hooks.
struct TransferRequest {
  std::string domain;
  EntityId entity;
  std::array<double, 3> pos{0, 0, 0};  // world blocks
  friend bool operator==(const TransferRequest&, const TransferRequest&) = default;
};

// One chunk whose stored entity rows must be replaced, with every entity it holds now (none
// when all left). A chunk whose stored rows were never read keeps them: its entities are
// added beside them.
struct DirtyEntities {
  std::string domain;
  ChunkPos pos;
  std::vector<Entity> entities;
  bool keep_stored = false;
};

// What one step of an entity did.
struct Stepped {
  bool crossed = false;  // it moved into another chunk
  ChunkPos from;         // the chunk before the step
  ChunkPos chunk;
  std::array<float, 3> local{0, 0, 0};
  std::array<float, 3> velocity{0, 0, 0};
  std::uint8_t jump_cooldown = 0;
  bool on_ground = false;
  friend bool operator==(const Stepped&, const Stepped&) = default;
};

// A mount as it stands after its rider drove it.
struct Driven {
  vossik_core::phys::Shape collider;
  ChunkPos chunk;
  float speed = 1;
  std::array<float, 3> local{0, 0, 0};
  std::array<float, 3> velocity{0, 0, 0};
  std::uint8_t jump_cooldown = 0;
  bool on_ground = false;
  friend bool operator==(const Driven&, const Driven&) = default;
};

// The material lists every step reads beside the terrain.
struct Materials {
  std::span<const MaterialId> passable;  // ascending
  std::span<const Friction> friction;    // by material
};

using DomainChunks = std::map<std::string, std::set<ChunkPos>, std::less<>>;

class Population {
 public:
  Entities entities;
  // Chunks whose stored entity rows must be rewritten at the next save, per domain.
  DomainChunks dirty;
  // Chunks whose stored entities are in `entities`, per domain.
  DomainChunks loaded;
  std::set<EntityId> bodies;
  std::map<PlayerUuid, EntityId> players;
  // The domain of every entity that is not in "overworld".
  std::map<EntityId, std::string> domains;
  // Mounts their riders drove this tick; emptied at the start of the tick's players phase.
  std::set<EntityId> driven;

  // The domain of an id: its entry, or "overworld".
  [[nodiscard]] std::string_view domain_of(EntityId id) const;

  void dirty_chunk(std::string_view domain, ChunkPos chunk);
  // Forgets which chunks of a destroyed domain were changed or read: its stored rows go whole.
  void forget_domain_chunks(std::string_view domain);
  // Records the entity's domain; a change marks its chunk dirty in the old and the new one.
  void set_domain(EntityId id, std::string_view domain);
  // The record for a change; marks the chunk it stands in now dirty in its domain.
  [[nodiscard]] Entity* get_mut(EntityId id);
  // Removes an entity and marks its chunk dirty; leaves `bodies` and `players` alone.
  std::optional<Entity> despawn(EntityId id);
  // Writes a connected player's body from its simulation, spawning it when there is none.
  EntityId sync_player(const PlayerUuid& uuid, const vossik_core::ent::component::Transform& transform,
                       const PlayerMotion& motion, std::uint8_t anim, vossik_core::ent::component::Hands hands);
  // Despawns the bodies of players not in `connected`; marks nothing.
  void retain_players(const std::set<PlayerUuid>& connected);
  // Brings a chunk's stored entities in, once per chunk; a second batch is dropped.
  void chunk_loaded(std::string_view domain, ChunkPos chunk, std::vector<Entity> records);
  // Whether the chunk's stored entities were brought in.
  [[nodiscard]] bool is_loaded(std::string_view domain, ChunkPos chunk) const;
  // Whether the chunk's entities changed since they were last taken for saving.
  [[nodiscard]] bool is_dirty(std::string_view domain, ChunkPos chunk) const;
  // Takes back entities of a chunk whose stored rows were never read, after their write
  // failed: live again and marked dirty, the chunk still not loaded.
  void keep_unread(std::string_view domain, ChunkPos chunk, std::vector<Entity> records);
  // Takes an unloading chunk's entities out for saving. None when a connected player stands in
  // it (nothing changes), or when the chunk was never loaded and holds nothing.
  [[nodiscard]] std::optional<std::vector<Entity>> freeze(std::string_view domain, ChunkPos chunk);
  // What the next save must write: per dirty chunk, domains then chunks in order, a copy of
  // every entity of it that is not a body (possibly none). Clears every mark.
  [[nodiscard]] std::vector<DirtyEntities> take_dirty();
  // The dirty chunks whose stored entities were never brought in, domains then chunks in
  // order. Their stored rows must be brought in before a save replaces them.
  [[nodiscard]] std::vector<std::pair<std::string, ChunkPos>> dirty_not_loaded() const;
  // Live ids by `source`, each list in slot order.
  [[nodiscard]] std::map<std::string, std::vector<EntityId>, std::less<>> owned_by_mod() const;
  // Step 13 of a transfer: the entity joins `domain` at `chunk` and `local`, looking ahead and
  // at rest. Marks the chunk it left in both domains and the one it arrives in, so the arrival
  // is saved in the new domain even when the entity stands still from then on.
  void move_to_domain(EntityId id, std::string_view domain, ChunkPos chunk, std::array<float, 3> local);
  // The domains holding entities, and always "overworld", in string order.
  [[nodiscard]] std::vector<std::string> occupied_domains() const;
  [[nodiscard]] std::size_t occupants(std::string_view domain) const;
  // The live entities in "overworld" that are not players' bodies; costs a lookup per body.
  [[nodiscard]] std::size_t overworld_mobs() const;
  // The live entities of every domain that are not players' bodies; costs a lookup per body.
  [[nodiscard]] std::size_t mobs() const;
  // The live ids of each domain that holds any, in slot order; one pass over the store.
  [[nodiscard]] std::map<std::string, std::vector<EntityId>, std::less<>> by_domain() const;

  // ---- stepping

  // Counts down the domain's flashes, then steps every entity of it that is neither a body
  // nor driven this tick, with its own drive; marks the chunks crossed.
  void tick(std::string_view domain, const world::World& world, const fluid::Fluidics* fluid,
            const Materials& materials);
  void tick(std::string_view domain, const world::ChunkMap* chunks, const fluid::Fluidics* fluid,
            const Materials& materials);
  // The same for the domain's ids as `by_domain` lists them, so that a tick of many domains
  // walks the store once rather than once for each.
  void tick(std::string_view domain, std::span<const EntityId> ids, const world::ChunkMap* chunks,
            const fluid::Fluidics* fluid, const Materials& materials);
  // One step of one entity with a collider, rebased into the chunk it ends in; none when the
  // id does not resolve or the entity has no collider. Marks nothing.
  static std::optional<Stepped> advance(Entities& entities, EntityId id, const world::ChunkMap* chunks,
                                        const fluid::Fluidics* fluid, const Materials& materials,
                                        const vossik_core::phys::Intent& intent, std::uint8_t cooldown);
  // Steps a mount with its rider's intent and turns it to `yaw`; none for a body, an entity of
  // another domain, or one without a drivable box.
  std::optional<Driven> drive(EntityId id, std::string_view domain, const world::World& world, float yaw,
                              const fluid::Fluidics* fluid, const Materials& materials,
                              const vossik_core::phys::Intent& intent, std::uint8_t cooldown);
  std::optional<Driven> drive(EntityId id, std::string_view domain, const world::ChunkMap* chunks, float yaw,
                              const fluid::Fluidics* fluid, const Materials& materials,
                              const vossik_core::phys::Intent& intent, std::uint8_t cooldown);

 private:
  [[nodiscard]] bool in_domain(EntityId id, std::string_view domain) const;
  void undirty_chunk(std::string_view domain, ChunkPos chunk);
};

// The entity lock.
using Locked = vossik_server::sync::RwLock<Population>;

// Whether a box may be driven or boarded: both sides positive, finite and at most 48 cells.
[[nodiscard]] bool drivable(const vossik_core::phys::Shape& collider);

}  // namespace vossik_server::ent
