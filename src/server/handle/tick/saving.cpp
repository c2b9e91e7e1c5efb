#include <algorithm>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "core/log.hpp"
#include "core/persist/sql.hpp"
#include "core/proto/server.hpp"
#include "server/handle/log_target.hpp"
#include "server/handle/saves.hpp"
#include "server/handle/tick/frame.hpp"
#include "server/handle/tick/world_steps.hpp"

namespace vossik_server::handle {

namespace {

// What the population marked changed, taken under the entity lock. A save replaces a
// chunk's stored rows with its list, so a marked chunk whose stored entities were never
// brought in (a mob spawned or moved there, or a chunk an entity left for another domain)
// has them brought in first and written back with the rest. A chunk whose rows cannot be
// read is held out of this save and stays marked, so that nothing stored is lost.
std::vector<DirtyEntities> take_changed_entities(TickEnv& env, world::World& world) {
  if (!env.population) return {};
  auto population = env.population->write();
  std::vector<std::pair<std::string, ChunkPos>> held;
  for (auto& [domain, chunk] : population->dirty_not_loaded()) {
    auto stored = world.db().load_chunk_entities_in(domain, chunk);
    if (stored) {
      population->chunk_loaded(domain, chunk, std::move(*stored));
      continue;
    }
    vossik_core::log::error(TARGET,
                            fmt::format("could not load the entities for a chunk: {}", stored.error().message()));
    held.emplace_back(std::move(domain), chunk);
  }
  std::vector<DirtyEntities> taken = population->take_dirty();
  if (held.empty()) return taken;
  std::erase_if(taken, [&](const DirtyEntities& d) {
    return std::ranges::find(held, std::pair{d.domain, d.pos}) != held.end();
  });
  for (const auto& [domain, chunk] : held) population->dirty_chunk(domain, chunk);
  return taken;
}

void mark_entities_again(TickEnv& env, const std::vector<DirtyEntities>& taken) {
  if (taken.empty() || !env.population) return;
  auto population = env.population->write();
  for (const DirtyEntities& d : taken) population->dirty_chunk(d.domain, d.pos);
}

// Everything a save step took from its owners and wrote, to be marked changed again when the
// transaction around it does not commit.
struct Written {
  storage::DirtyList keys;
  PendingContainers containers;
  std::vector<DirtyEntities> entities;
  std::vector<fluid::DirtyChunk> layers;
};

void mark_again(TickEnv& env, world::World& world, const Written& written) {
  world.put_back_writes();
  mark_mod_storage_again(env.storage, written.keys);
  if (env.containers) {
    std::lock_guard lock(env.containers->mutex);
    env.containers->table.put_back(written.containers);
  }
  mark_entities_again(env, written.entities);
  mark_fluid_again(env, written.layers);
}
}  // namespace

std::vector<DirtyEntities> save_changed_entities(TickEnv& env, world::World& world) {
  std::vector<DirtyEntities> taken = take_changed_entities(env, world);
  if (taken.empty()) return taken;
  auto saved = save_entities_by_domain(world, taken);
  if (saved) return taken;
  vossik_core::log::error(TARGET, fmt::format("could not save entities: {}", saved.error().message()));
  mark_entities_again(env, taken);
  return {};
}

bool save_entities_on_shutdown(TickEnv& env, world::World& world) {
  const std::vector<DirtyEntities> taken = take_changed_entities(env, world);
  // A chunk held out because its stored rows could not be read is still marked.
  const bool all_taken = !env.population || env.population->read()->dirty.empty();
  if (taken.empty()) return all_taken;
  auto saved = save_entities_by_domain(world, taken);
  if (saved) return all_taken;
  vossik_core::log::error(TARGET, fmt::format("could not save entities: {}", saved.error().message()));
  return false;
}

void advance_time_of_day(transport::endpoint::Shared& shared, std::uint64_t n) {
  const std::uint32_t length = shared.day_length;
  float fraction = 0;
  if (length > 0) {
    const std::uint64_t next = (shared.day_tick.load(std::memory_order_relaxed) + 1) % length;
    shared.day_tick.store(next, std::memory_order_relaxed);
    fraction = static_cast<float>(next) / static_cast<float>(length);
  }
  if (n % BROADCAST_EVERY == 0) {
    shared.broadcast(vossik_core::proto::ServerMessage{vossik_core::proto::server::TimeOfDay{fraction}});
  }
}

bool save_due(TickEnv& env, std::uint64_t n) {
  if (n % SAVE_EVERY == 0 || env.chunks_left) return true;
  return env.control->save_now.exchange(false);
}

void save_step(TickEnv& env, world::World& world) {
  sim::Phases& phases = env.phases;
  // Adopted terrain's fluid is written on its own first: it never needs undoing.
  world.store_adopted_fluid();
  std::optional<vossik_core::persist::sql::Transaction> moment;
  if (auto begun = vossik_core::persist::sql::Transaction::begin(world.db().connection())) {
    moment.emplace(std::move(*begun));
  } else {
    vossik_core::log::error(TARGET,
                            fmt::format("could not begin a save; saving part by part: {}", begun.error().message()));
  }
  world.track_writes();
  Written written;

  const std::size_t edited = world.save_edited();
  const auto [generated, left] = world.save_dirty_within(SAVE_BUDGET);
  // A database that refused every batch is tried again on the save cadence, not every tick.
  env.chunks_left = left > 0 && !world.every_batch_failed();
  phases.count(phase::SAVE_CHUNKS, "written", edited + generated);
  phases.count(phase::SAVE_CHUNKS, "left", left);
  phases.mark(phase::SAVE_CHUNKS);

  written.keys = flush_mod_storage(world, env.storage);
  save_time_of_day(world, *env.shared);
  if (env.containers) written.containers = flush_containers(world, env.containers->mutex, env.containers->table);
  phases.mark(phase::SAVE_MOD_STATE);

  InventoryWrites inventories = save_changed_inventories(env, world);
  written.entities = save_changed_entities(env, world);
  phases.mark(phase::SAVE_ENTITIES);

  written.layers = save_changed_fluid(env, world);

  if (moment) {
    auto committed = moment->commit();
    moment.reset();  // rolls back what a failed commit left open
    if (!committed) {
      vossik_core::log::error(TARGET, fmt::format("could not commit a save; keeping its changes for the next one: {}",
                                                  committed.error().message()));
      mark_again(env, world, written);
      return;
    }
  }
  world.forget_writes();
  adopt_inventory_writes(env, std::move(inventories));
}

}  // namespace vossik_server::handle
