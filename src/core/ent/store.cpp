/*
 * Keeps entities in numbered slots and hands out ids that pair a slot with its generation.
 * Despawning empties a slot and bumps its generation, so any older id for that slot stops
 * resolving, and the freed slot goes into a sorted free list. The next spawn reuses the lowest
 * free slot before appending a new one. The queries walk the slots in index order.
 */
#include "core/ent/store.hpp"

#include <algorithm>
#include <bit>
#include <limits>
#include <tuple>

#include "core/fatal.hpp"

namespace vossik_core::ent {

namespace {
// A slot that reaches this generation is retired on despawn and never reused, so its generation
// never wraps back to an old id's.
constexpr std::uint32_t LAST_GENERATION = std::numeric_limits<std::uint32_t>::max();

// The key of the total order of floats: -NaN < -inf < ... < -0 < +0 < ... < +inf < NaN.
std::int32_t total_order_key(float f) {
  auto bits = std::bit_cast<std::int32_t>(f);
  // For a negative float, the arithmetic shift gives -1, which becomes 0x7FFFFFFF after the
  // unsigned shift, so every bit except the sign is flipped and more negative values get smaller
  // keys; positive floats keep their bits.
  return bits ^ static_cast<std::int32_t>(static_cast<std::uint32_t>(bits >> 31) >> 1);
}

// 48 × (b - a) + the offset difference, the chunk difference wrapped to 32 bits first.
float axis_distance(std::int32_t chunk, float offset, std::int32_t centre_chunk, float centre_offset) {
  // The difference is taken modulo 2^32: a chunk of INT32_MIN against a centre of INT32_MAX gives
  // 1, so the two are 48 units apart.
  const auto diff =
      static_cast<std::int32_t>(static_cast<std::uint32_t>(chunk) - static_cast<std::uint32_t>(centre_chunk));
  return 48.0f * static_cast<float>(diff) + offset - centre_offset;
}
}  // namespace

EntityId Entities::spawn(Entity entity) {
  ++live_;
  if (!free_.empty()) {
    // The free list is sorted ascending, so the front is the lowest free slot; its generation was
    // already bumped by despawn.
    const std::uint32_t i = free_.front();
    free_.erase(free_.begin());
    Slot& slot = slots_[i];
    slot.entity = std::move(entity);
    return EntityId::of(i, slot.generation);
  }
  // A new slot index must fit in 32 bits.
  if (slots_.size() > std::numeric_limits<std::uint32_t>::max())
    fatal("the entity store holds 2^32 slots and cannot grow");
  const auto i = static_cast<std::uint32_t>(slots_.size());
  slots_.push_back(Slot{std::move(entity), 0});
  return EntityId::of(i, 0);
}

std::vector<EntityId> Entities::spawn_all(std::vector<Entity> records) {
  std::vector<EntityId> ids;
  ids.reserve(records.size());
  for (Entity& e : records) ids.push_back(spawn(std::move(e)));
  return ids;
}

std::optional<Entity> Entities::despawn(EntityId id) {
  const std::uint32_t i = id.slot();
  if (i >= slots_.size() || slots_[i].generation != id.generation()) return std::nullopt;
  Slot& slot = slots_[i];
  // A matching generation on an empty slot means the id was never spawned, so there is nothing to
  // remove.
  if (!slot.entity) return std::nullopt;
  std::optional<Entity> out = std::move(slot.entity);
  slot.entity.reset();
  --live_;
  if (slot.generation < LAST_GENERATION) {
    ++slot.generation;
    // The lower_bound insert keeps the free list sorted for spawn.
    free_.insert(std::lower_bound(free_.begin(), free_.end(), i), i);
  }
  return out;
}

const Entity* Entities::get(EntityId id) const {
  const std::uint32_t i = id.slot();
  if (i >= slots_.size()) return nullptr;
  const Slot& slot = slots_[i];
  if (!slot.entity || slot.generation != id.generation()) return nullptr;
  return &*slot.entity;
}

Entity* Entities::get_mut(EntityId id) { return const_cast<Entity*>(std::as_const(*this).get(id)); }

std::vector<EntityId> Entities::ids() const {
  std::vector<EntityId> out;
  out.reserve(live_);
  for (std::size_t i = 0; i < slots_.size(); ++i)
    if (slots_[i].entity) out.push_back(EntityId::of(static_cast<std::uint32_t>(i), slots_[i].generation));
  return out;
}

std::vector<std::pair<EntityId, float>> Entities::within(coords::ChunkPos chunk, std::array<float, 3> offset,
                                                         float radius) const {
  const float r2 = radius * radius;
  std::vector<std::pair<EntityId, float>> out;
  for (std::size_t i = 0; i < slots_.size(); ++i) {
    const Slot& slot = slots_[i];
    if (!slot.entity) continue;
    const component::Transform& t = slot.entity->transform;
    const float dx = axis_distance(t.chunk.x, t.local[0], chunk.x, offset[0]);
    const float dy = axis_distance(t.chunk.y, t.local[1], chunk.y, offset[1]);
    const float dz = axis_distance(t.chunk.z, t.local[2], chunk.z, offset[2]);
    const float d2 = (dx * dx + dy * dy) + dz * dz;
    // The test is inclusive, so an entity exactly at the radius is returned together with its
    // squared distance.
    if (d2 <= r2) out.emplace_back(EntityId::of(static_cast<std::uint32_t>(i), slot.generation), d2);
  }
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) {
    // Results sort by squared distance, with NaN last, and ties break by id, so the order is
    // deterministic.
    return std::tuple(total_order_key(a.second), a.first) < std::tuple(total_order_key(b.second), b.first);
  });
  return out;
}

std::map<coords::ChunkPos, std::vector<EntityId>> Entities::by_chunk() const {
  std::map<coords::ChunkPos, std::vector<EntityId>> out;
  for (std::size_t i = 0; i < slots_.size(); ++i) {
    const Slot& slot = slots_[i];
    if (slot.entity)
      out[slot.entity->transform.chunk].push_back(EntityId::of(static_cast<std::uint32_t>(i), slot.generation));
  }
  return out;
}

}  // namespace vossik_core::ent
