// The entity store: a vector of slots with generational ids.
//
// A slot holds at most one entity and the generation of its current (or next) occupant. A
// despawn empties the slot and raises its generation, so the old id stops resolving; the
// emptied slot is reused before the vector grows, the lowest first. A slot emptied at the
// last generation (u32 maximum) is retired for ever, so that no id can repeat. The store owns
// its records, knows nothing of domains, players or saving, and reads only their transform.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "core/coords.hpp"
#include "core/ent/entity.hpp"
#include "core/ent/id.hpp"

namespace vossik_core::ent {

// One slot of the store: the occupant, and the generation of the current occupant or, when
// empty, of the next one.
struct Slot {
  std::optional<Entity> entity;
  std::uint32_t generation = 0;
};

class Entities {
 public:
  // Places one record and answers its id.
  EntityId spawn(Entity entity);
  // Spawns each record in order and answers their ids in the same order.
  std::vector<EntityId> spawn_all(std::vector<Entity> records);
  // Removes the entity the id names and hands its record back; none when the id does not
  // resolve.
  std::optional<Entity> despawn(EntityId id);

  // The record the id names, or null.
  [[nodiscard]] const Entity* get(EntityId id) const;
  [[nodiscard]] Entity* get_mut(EntityId id);

  // The ids of all occupied slots, ascending by slot index.
  [[nodiscard]] std::vector<EntityId> ids() const;
  // The entities within `radius` cells of a point (a chunk and an offset in cells), each with
  // its squared distance, nearest first, ties by id. A point on the sphere counts.
  [[nodiscard]] std::vector<std::pair<EntityId, float>> within(coords::ChunkPos chunk, std::array<float, 3> offset,
                                                               float radius) const;
  // Every entity's id under the chunk its transform names; chunks in order, ids in slot order.
  [[nodiscard]] std::map<coords::ChunkPos, std::vector<EntityId>> by_chunk() const;

  // The number of occupied slots.
  [[nodiscard]] std::size_t live() const { return live_; }
  [[nodiscard]] std::span<const Slot> slots() const { return slots_; }
  // The empty slots that may be reused, ascending.
  [[nodiscard]] std::span<const std::uint32_t> free_slots() const { return free_; }

 private:
  friend struct EntitiesTestAccess;
  std::vector<Slot> slots_;
  std::vector<std::uint32_t> free_;
  std::size_t live_ = 0;
};

}  // namespace vossik_core::ent
