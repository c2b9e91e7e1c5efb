/*
 * Keeps the entity store's side records in step with it: which domain each entity is in, which
 * chunks per domain were changed since the last save (`dirty`), which chunks' stored rows were
 * brought in (`loaded`), and which entities are player bodies. Changes made through `get_mut`,
 * `set_domain`, `despawn`, `move_to_domain`, `keep_unread` or a non-overworld `chunk_loaded` mark
 * chunks, and `take_dirty` later turns those marks into copies of every non-body entity per chunk
 * while clearing them. `freeze` takes an unloading chunk's entities out, and `dirty_not_loaded`
 * names marked chunks whose stored rows must be read before a save replaces them. Domain
 * membership is the `domains` map with "overworld" as the absent entry, which `domain_of` and
 * every counting and grouping method rely on.
 */
#include "server/ent/population.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

namespace vossik_server::ent {

using vossik_core::ent::component::Hands;
using vossik_core::ent::component::Transform;

// The returned view points into the map's stored string, so it no longer holds once that entry is
// erased or reassigned; `set_domain` copies it before changing the entry for this reason.
std::string_view Population::domain_of(EntityId id) const {
  auto it = domains.find(id);
  return it == domains.end() ? OVERWORLD : std::string_view(it->second);
}

bool Population::in_domain(EntityId id, std::string_view domain) const { return domain_of(id) == domain; }

void Population::dirty_chunk(std::string_view domain, ChunkPos chunk) {
  auto it = dirty.find(domain);
  // The map's transparent comparator lets `find` take the view, so an owned key is built only when
  // the domain has no set yet.
  if (it == dirty.end()) it = dirty.emplace(std::string(domain), std::set<ChunkPos>{}).first;
  it->second.insert(chunk);
}

void Population::undirty_chunk(std::string_view domain, ChunkPos chunk) {
  auto it = dirty.find(domain);
  if (it == dirty.end()) return;
  it->second.erase(chunk);
  // Dropping an emptied set keeps `dirty` free of empty entries, so `dirty.empty()` means there is
  // nothing to save.
  if (it->second.empty()) dirty.erase(it);
}

void Population::forget_domain_chunks(std::string_view domain) {
  if (auto it = dirty.find(domain); it != dirty.end()) dirty.erase(it);
  if (auto it = loaded.find(domain); it != loaded.end()) loaded.erase(it);
}

void Population::set_domain(EntityId id, std::string_view domain) {
  // Copied, because the view from `domain_of` points into the entry that the erase or
  // `insert_or_assign` below replaces.
  const std::string old(domain_of(id));
  if (old == domain) return;
  if (domain == OVERWORLD) {
    domains.erase(id);
  } else {
    domains.insert_or_assign(id, std::string(domain));
  }
  // Both domains get the chunk marked, so the next save rewrites it in the domain the entity left
  // and in the one it joined.
  if (const Entity* e = entities.get(id)) {
    dirty_chunk(old, e->transform.chunk);
    dirty_chunk(domain, e->transform.chunk);
  }
}

// Only the chunk the entity stands in before the caller's change is marked; a caller that moves it
// into another chunk must mark the destination itself, as `move_to_domain` does.
Entity* Population::get_mut(EntityId id) {
  Entity* e = entities.get_mut(id);
  if (e != nullptr) dirty_chunk(domain_of(id), e->transform.chunk);
  return e;
}

std::optional<Entity> Population::despawn(EntityId id) {
  std::optional<Entity> e = entities.despawn(id);
  if (!e) return e;
  std::string domain(OVERWORLD);
  if (auto it = domains.find(id); it != domains.end()) {
    // The entry's string is moved out rather than copied because the entry is erased on the next
    // line.
    domain = std::move(it->second);
    domains.erase(it);
  }
  dirty_chunk(domain, e->transform.chunk);
  return e;
}

EntityId Population::sync_player(const PlayerUuid& uuid, const Transform& transform, const PlayerMotion& motion,
                                 std::uint8_t anim, Hands hands) {
  auto known = players.find(uuid);
  // A known id that still resolves is rewritten in place with no mark, since bodies are never
  // saved; if a script despawned the body, `get_mut` answers null and a new body is spawned below.
  if (known != players.end()) {
    if (Entity* e = entities.get_mut(known->second)) {
      e->transform = transform;
      e->velocity = motion.velocity;
      e->submerged = motion.submerged;
      e->fell = motion.fell;
      e->on_ground = motion.on_ground;
      e->anim = anim;
      e->hands = std::move(hands);
      return known->second;
    }
  }
  Entity body;
  body.source = vossik_core::ent::PLAYER_SOURCE;
  body.transform = transform;
  body.velocity = motion.velocity;
  body.submerged = motion.submerged;
  body.fell = motion.fell;
  body.on_ground = motion.on_ground;
  body.anim = anim;
  body.hands = std::move(hands);
  body.speed = 1.0F;
  body.collider = vossik_core::phys::PLAYER_SHAPE;
  body.model = "engine:humanoid";
  body.nametag = vossik_core::ent::component::Nametag::player(uuid);
  body.owner = vossik_core::ent::component::Owner{uuid};
  const EntityId id = entities.spawn(std::move(body));
  // A stale id never resolves again; forgetting it keeps `bodies` to the live ones.
  if (known != players.end()) bodies.erase(known->second);
  bodies.insert(id);
  // Replaces the stale mapping, so `players` and `bodies` both name only the new id.
  players.insert_or_assign(uuid, id);
  return id;
}

void Population::retain_players(const std::set<PlayerUuid>& connected) {
  for (auto it = players.begin(); it != players.end();) {
    if (connected.contains(it->first)) {
      ++it;
      continue;
    }
    const EntityId id = it->second;
    // `erase` returns the next iterator, which keeps the loop valid while it removes entries.
    it = players.erase(it);
    bodies.erase(id);
    domains.erase(id);  // a body that left in another domain leaves no entry behind
    // The store's own despawn is used, not `Population::despawn`, so leaving players marks no
    // chunk.
    static_cast<void>(entities.despawn(id));
  }
}

void Population::chunk_loaded(std::string_view domain, ChunkPos chunk, std::vector<Entity> records) {
  auto it = loaded.find(domain);
  if (it == loaded.end()) it = loaded.emplace(std::string(domain), std::set<ChunkPos>{}).first;
  // A chunk already in `loaded` returns here before spawning, so a second batch is dropped:
  // loading two records and then one leaves two live.
  if (!it->second.insert(chunk).second) return;
  const std::vector<EntityId> ids = entities.spawn_all(std::move(records));
  // Overworld entities need no entry and the load marks nothing; entities of another domain get
  // entries so `domain_of` places them there, and their chunk is marked.
  if (domain == OVERWORLD) return;
  for (EntityId id : ids) domains.insert_or_assign(id, std::string(domain));
  dirty_chunk(domain, chunk);
}

bool Population::is_loaded(std::string_view domain, ChunkPos chunk) const {
  const auto it = loaded.find(domain);
  return it != loaded.end() && it->second.contains(chunk);
}

bool Population::is_dirty(std::string_view domain, ChunkPos chunk) const {
  const auto it = dirty.find(domain);
  return it != dirty.end() && it->second.contains(chunk);
}

// Unlike `chunk_loaded` it leaves `loaded` untouched, so the marked chunk shows up again in
// `dirty_not_loaded` before the next save.
void Population::keep_unread(std::string_view domain, ChunkPos chunk, std::vector<Entity> records) {
  const std::vector<EntityId> ids = entities.spawn_all(std::move(records));
  if (domain != OVERWORLD) {
    for (EntityId id : ids) domains.insert_or_assign(id, std::string(domain));
  }
  dirty_chunk(domain, chunk);
}

std::optional<std::vector<Entity>> Population::freeze(std::string_view domain, ChunkPos chunk) {
  // Refusal happens before anything is changed, so `loaded`, `dirty` and the store are left as
  // they were.
  for (const auto& [uuid, id] : players) {
    const Entity* e = entities.get(id);
    if (e != nullptr && e->transform.chunk == chunk && in_domain(id, domain)) return std::nullopt;
  }
  bool was_loaded = false;
  if (auto it = loaded.find(domain); it != loaded.end()) {
    was_loaded = it->second.erase(chunk) > 0;
    if (it->second.empty()) loaded.erase(it);
  }
  std::vector<EntityId> ids;
  // Ids are gathered in one pass and despawned in a second, so the store is not changed while its
  // slots are walked.
  const auto slots = entities.slots();
  for (std::size_t i = 0; i < slots.size(); ++i) {
    const auto& slot = slots[i];
    if (!slot.entity || slot.entity->transform.chunk != chunk) continue;
    const EntityId id = EntityId::of(static_cast<std::uint32_t>(i), slot.generation);
    if (in_domain(id, domain)) ids.push_back(id);
  }
  std::vector<Entity> records;
  records.reserve(ids.size());
  for (EntityId id : ids) {
    // The entry goes with the entity so no stale domain entry outlives it.
    domains.erase(id);
    if (auto e = entities.despawn(id)) records.push_back(std::move(*e));
  }
  // A loaded chunk answers a list even when it is empty; only a never-loaded chunk with no
  // entities answers none.
  if (!was_loaded && records.empty()) return std::nullopt;
  undirty_chunk(domain, chunk);
  return records;
}

std::vector<DirtyEntities> Population::take_dirty() {
  // Marks are cleared up front; anything marked after this call waits for the next save.
  DomainChunks taken = std::exchange(dirty, {});
  std::vector<DirtyEntities> out;
  if (taken.empty()) return out;
  // Each dirty chunk's place in `out`, domains then chunks in order; then one pass over the
  // store in slot order puts every entity into its chunk's entry, however many domains share
  // the chunk's coordinates.
  std::map<std::pair<std::string_view, ChunkPos>, std::size_t> at;
  for (auto& [domain, chunks] : taken) {
    for (ChunkPos chunk : chunks) {
      // Keys are views into `taken`, which lives until return. For marks {caves:{c},
      // overworld:{c}}, out[0] is caves c and out[1] overworld c, and a mob at c with no entry
      // lands in out[1].
      at.emplace(std::pair<std::string_view, ChunkPos>{domain, chunk}, out.size());
      out.push_back(DirtyEntities{domain, chunk, {}});
    }
  }
  const auto slots = entities.slots();
  for (std::size_t i = 0; i < slots.size(); ++i) {
    if (!slots[i].entity) continue;
    const EntityId id = EntityId::of(static_cast<std::uint32_t>(i), slots[i].generation);
    // Bodies are skipped, so a marked chunk holding only a body yields an empty list.
    if (bodies.contains(id)) continue;
    const auto it = at.find({domain_of(id), slots[i].entity->transform.chunk});
    if (it != at.end()) out[it->second].entities.push_back(*slots[i].entity);
  }
  return out;
}

std::vector<std::pair<std::string, ChunkPos>> Population::dirty_not_loaded() const {
  std::vector<std::pair<std::string, ChunkPos>> out;
  for (const auto& [domain, chunks] : dirty) {
    const auto in = loaded.find(domain);
    for (ChunkPos chunk : chunks) {
      if (in == loaded.end() || !in->second.contains(chunk)) out.emplace_back(domain, chunk);
    }
  }
  return out;
}

// Marks three times: `set_domain` marks the old chunk in both domains, `get_mut` marks it again in
// the new domain, and the arrival chunk is marked at the end.
void Population::move_to_domain(EntityId id, std::string_view domain, ChunkPos chunk, std::array<float, 3> local) {
  set_domain(id, domain);
  Entity* e = get_mut(id);
  if (e == nullptr) return;
  e->transform.chunk = chunk;
  e->transform.local = local;
  e->transform.yaw = 0;
  e->transform.pitch = 0;
  e->velocity = {0, 0, 0};
  dirty_chunk(domain, chunk);
}

std::map<std::string, std::vector<EntityId>, std::less<>> Population::owned_by_mod() const {
  std::map<std::string, std::vector<EntityId>, std::less<>> out;
  const auto slots = entities.slots();
  for (std::size_t i = 0; i < slots.size(); ++i) {
    if (!slots[i].entity) continue;
    const std::string& source = slots[i].entity->source;
    auto it = out.find(source);
    // Finding first copies the source string only when a new list is needed; bodies are listed
    // under their own source too.
    if (it == out.end()) it = out.emplace(source, std::vector<EntityId>{}).first;
    it->second.push_back(EntityId::of(static_cast<std::uint32_t>(i), slots[i].generation));
  }
  return out;
}

std::vector<std::string> Population::occupied_domains() const {
  // The set removes duplicate names and sorts them; "overworld" is always present even with no
  // entity in it.
  std::set<std::string, std::less<>> names{std::string(OVERWORLD)};
  for (const auto& [id, domain] : domains) names.insert(domain);
  return {names.begin(), names.end()};
}

std::size_t Population::occupants(std::string_view domain) const {
  std::size_t n = 0;
  const auto slots = entities.slots();
  for (std::size_t i = 0; i < slots.size(); ++i) {
    // Bodies count as occupants here.
    if (slots[i].entity && in_domain(EntityId::of(static_cast<std::uint32_t>(i), slots[i].generation), domain)) ++n;
  }
  return n;
}

std::size_t Population::overworld_mobs() const {
  // Every live entity outside "overworld", and no other, has a domain entry; bodies may be on
  // either side.
  std::size_t bodies_here = 0;
  for (EntityId id : bodies) {
    if (entities.get(id) != nullptr && !domains.contains(id)) ++bodies_here;
  }
  const std::size_t live = entities.live();
  // Entries cover every entity outside overworld, bodies included, so each body is subtracted
  // once. Example: 10 live, 3 entries (one a body), 2 bodies without entries gives 10 - (2 + 3) =
  // 5. `min` stops the subtraction from wrapping.
  return live - std::min(live, bodies_here + domains.size());
}

std::size_t Population::mobs() const {
  std::size_t bodies_live = 0;
  for (EntityId id : bodies) {
    if (entities.get(id) != nullptr) ++bodies_live;
  }
  const std::size_t live = entities.live();
  return live - std::min(live, bodies_live);
}

std::map<std::string, std::vector<EntityId>, std::less<>> Population::by_domain() const {
  std::map<std::string, std::vector<EntityId>, std::less<>> out;
  std::vector<EntityId>* overworld = nullptr;
  const auto slots = entities.slots();
  for (std::size_t i = 0; i < slots.size(); ++i) {
    if (!slots[i].entity) continue;
    const EntityId id = EntityId::of(static_cast<std::uint32_t>(i), slots[i].generation);
    const auto entry = domains.find(id);
    if (entry == domains.end()) {
      // The pointer into the map's value stays valid across later emplaces, since map nodes do not
      // move.
      if (overworld == nullptr) overworld = &out[std::string(OVERWORLD)];
      overworld->push_back(id);
    } else {
      auto it = out.find(entry->second);
      if (it == out.end()) it = out.emplace(entry->second, std::vector<EntityId>{}).first;
      it->second.push_back(id);
    }
  }
  return out;
}

bool drivable(const vossik_core::phys::Shape& collider) {
  // `isfinite` rejects NaN and infinities, `v > 0` rejects zero and negatives; a width of 48
  // passes and 48.5 fails.
  const auto fits = [](float v) { return std::isfinite(v) && v > 0 && v <= MAX_DRIVEN_SIZE; };
  return fits(collider.width) && fits(collider.height);
}

}  // namespace vossik_server::ent
