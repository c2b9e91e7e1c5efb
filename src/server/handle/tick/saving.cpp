#include <algorithm>
#include <expected>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "core/log.hpp"
#include "core/persist/row_reads.hpp"
#include "core/persist/sql.hpp"
#include "core/proto/server.hpp"
#include "server/handle/domain_tick.hpp"
#include "server/handle/log_target.hpp"
#include "server/handle/saves.hpp"
#include "server/handle/tick/frame.hpp"
#include "server/handle/tick/world_steps.hpp"

namespace vossik_server::handle {

bool bring_in_stored_entities(TickEnv& env, world::World& world) {
  namespace sql = vossik_core::persist::sql;
  if (!env.population) return true;
  auto population = env.population->write();
  for (auto& [domain, chunk] : population->dirty_not_loaded()) {
    auto read = [&]() -> std::expected<vossik_core::persist::ChunkEntitiesRead, vossik_core::persist::WorldError> {
      auto tx = sql::Transaction::begin(world.db().connection());
      if (!tx) return std::unexpected(vossik_core::persist::sql_error(tx.error()));
      auto stored = world.db().load_chunk_entities_setting_aside(domain, chunk);
      if (!stored) return stored;
      if (auto c = tx->commit(); !c) return std::unexpected(vossik_core::persist::sql_error(c.error()));
      return stored;
    }();
    if (!read) {
      vossik_core::log::error(TARGET,
                              fmt::format("could not load the entities for a chunk: {}", read.error().message()),
                              {{"domain", domain}, {"pos", chunk}});
      return false;
    }
    for (const auto& [row, reason] : read->set_aside) {
      vossik_core::log::warn(TARGET, "a stored entity that cannot be read was set aside in entities_aside",
                             {{"domain", domain}, {"pos", chunk}, {"row", row}, {"reason", reason}});
    }
    population->chunk_loaded(domain, chunk, std::move(read->entities));
  }
  return true;
}

std::optional<std::vector<DirtyEntities>> take_changed_entities(TickEnv& env, world::World& world) {
  if (!env.population) return std::vector<DirtyEntities>{};
  if (!bring_in_stored_entities(env, world)) return std::nullopt;
  return env.population->write()->take_dirty();
}

void mark_entities_again(TickEnv& env, const std::vector<DirtyEntities>& taken) {
  if (taken.empty() || !env.population) return;
  auto population = env.population->write();
  for (const DirtyEntities& d : taken) population->dirty_chunk(d.domain, d.pos);
}

namespace {

// Everything a save took from its owners, to be marked changed again when it does not commit,
// or adopted when it does.
struct Taken {
  world::StagedPlans plans;
  storage::DirtyList keys;
  PendingContainers containers;
  InventoryWrites inventories;
  std::vector<DirtyEntities> entities;
  std::vector<fluid::DirtyChunk> layers;
  std::vector<std::string> removed_domains;
  plans::StampsWritten stamps;
  bool domain_lists = false;
};

void put_back(TickEnv& env, world::World& world, const Taken& taken) {
  world.put_back_writes();
  world.put_back_plans(taken.plans);
  mark_mod_storage_again(env.storage, taken.keys);
  if (env.containers) {
    std::lock_guard lock(env.containers->mutex);
    env.containers->table.put_back(taken.containers);
  }
  mark_entities_again(env, taken.entities);
  mark_fluid_again(env, taken.layers);
  // The destroyed instances stay awaiting removal; the inventories were never taken as stored.
  if (taken.domain_lists && env.domain_access) env.domain_access->mark_changed();
}

void adopt(TickEnv& env, world::World& world, Taken& taken) {
  world.forget_writes();
  mod_storage_saved(env.storage, taken.keys);
  adopt_inventory_writes(env, std::move(taken.inventories));
  world.domains_removed(taken.removed_domains);
  if (env.domain_access) env.domain_access->rows_removed(taken.removed_domains);
  if (env.stamps) env.stamps->adopt(taken.stamps);
}

bool write_chunks(TickEnv& env, world::World& world, SaveKind kind) {
  if (kind == SaveKind::shutdown) return world.save_all().has_value();
  const std::size_t edited = world.save_edited();
  const auto [generated, left] = world.save_dirty_within(SAVE_BUDGET);
  // A database that refused every batch is tried again on the save cadence, not every tick.
  env.chunks_left = left > 0 && !world.every_batch_failed();
  env.phases.count(phase::SAVE_CHUNKS, "written", edited + generated);
  env.phases.count(phase::SAVE_CHUNKS, "left", left);
  return !world.writes_failed();
}

bool write_domains(TickEnv& env, world::World& world, Taken& taken) {
  if (!env.domain_access) return true;
  auto deleted = delete_destroyed_rows(world, *env.domain_access);
  if (!deleted) return false;
  taken.removed_domains = std::move(*deleted);
  auto lists = persist_domain_lists(world, *env.domain_access);
  if (!lists) return false;
  taken.domain_lists = *lists;
  return true;
}

bool write_entities(TickEnv& env, world::World& world, Taken& taken) {
  auto changed = take_changed_entities(env, world);
  if (!changed) return false;
  taken.entities = std::move(*changed);
  if (taken.entities.empty()) return true;
  auto saved = save_entities_by_domain(world, taken.entities);
  if (!saved) vossik_core::log::error(TARGET, fmt::format("could not save entities: {}", saved.error().message()));
  return saved.has_value();
}

// The stamps waiting now, with the entries they have done: the queued writes were applied
// before the save, so the blocks it writes hold exactly those entries.
bool write_stamps(TickEnv& env, world::World& world, Taken& taken) {
  if (!env.stamps) return true;
  auto written = env.stamps->write(world.db());
  if (!written) {
    vossik_core::log::error(TARGET, fmt::format("could not save the waiting stamps: {}", written.error().message()));
    return false;
  }
  taken.stamps = std::move(*written);
  return true;
}

bool write_fluid(world::World& world, const Taken& taken) {
  auto saved = save_fluid_by_domain(world, taken.layers);
  if (!saved) vossik_core::log::error(TARGET, fmt::format("could not save fluid: {}", saved.error().message()));
  return saved.has_value();
}

}  // namespace

std::vector<DirtyEntities> save_changed_entities(TickEnv& env, world::World& world) {
  auto changed = take_changed_entities(env, world);
  if (!changed) return {};
  std::vector<DirtyEntities> taken = std::move(*changed);
  if (taken.empty()) return taken;
  auto saved = save_entities_by_domain(world, taken);
  if (saved) return taken;
  vossik_core::log::error(TARGET, fmt::format("could not save entities: {}", saved.error().message()));
  mark_entities_again(env, taken);
  return {};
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
  if (n % SAVE_EVERY == 0 || env.chunks_left || env.save_owed) return true;
  return env.control->save_now.exchange(false);
}

bool settle_writes_for_save(TickEnv& env, world::World& world) {
  const bool unpaced = env.save_waits >= MOST_SAVE_WAITS;
  const sim::Duration budget = unpaced ? sim::Duration::max() : EDIT_PRODUCTION_BUDGET;
  if (!apply_queued_writes(env, world, budget, phase::FLUID)) {
    env.save_waits = 0;
    return true;
  }
  ++env.save_waits;
  env.save_owed = true;
  return false;
}

bool save_moment(TickEnv& env, world::World& world, SaveKind kind) {
  namespace sql = vossik_core::persist::sql;
  const bool periodic = kind == SaveKind::periodic;
  sim::Phases& phases = env.phases;
  // Adopted terrain's fluid is written on its own first: it is what generation gives back.
  world.store_adopted_fluid();
  // So are the stored entities of changed chunks never brought in, with any row that can never
  // be read set aside: what a failed save leaves is then what the population holds. A chunk
  // that cannot be read now holds the whole save back until it can.
  if (!bring_in_stored_entities(env, world)) {
    vossik_core::log::error(TARGET, "a save was held back; nothing of it was written and its changes wait for the "
                                    "next one");
    if (periodic) env.chunks_left = false;
    return false;
  }
  auto begun = sql::Transaction::begin_whole(world.db().connection());
  if (!begun) {
    vossik_core::log::error(TARGET,
                            fmt::format("could not begin a save; nothing was written: {}", begun.error().message()));
    if (periodic) env.chunks_left = false;
    return false;
  }
  std::optional<sql::Transaction> moment(std::move(*begun));
  world.track_writes();
  Taken taken;
  bool whole = true;
  // Each part runs only while every part before it was written and the transaction is open.
  const auto part = [&](auto&& write) {
    if (whole) whole = moment->active() && write();
  };

  // The fluid first: a chunk whose fluid this save writes is written by it too, so that the
  // two reach the file together.
  taken.layers = take_changed_fluid(env);
  for (const fluid::DirtyChunk& d : taken.layers) world.write_with_next_save(d.domain, d.pos);

  // Destroyed instances' rows go first, so that the rest of the moment stands after them.
  part([&] { return write_domains(env, world, taken); });
  part([&] { return write_chunks(env, world, kind); });
  if (periodic) phases.mark(phase::SAVE_CHUNKS);

  part([&] {
    taken.plans = world.store_staged_plans();
    return !world.plans_staged();  // a change whose write failed stays staged
  });
  part([&] { return write_stamps(env, world, taken); });
  part([&] {
    auto flushed = flush_mod_storage(world, env.storage);
    taken.keys = std::move(flushed.written);
    return !flushed.failed;
  });
  part([&] { return save_time_of_day(world, *env.shared); });
  part([&] {
    if (!env.containers) return true;
    auto flushed = flush_containers(world, env.containers->mutex, env.containers->table);
    taken.containers = std::move(flushed.taken);
    return flushed.failed.changed.empty() && flushed.failed.removed.empty();
  });
  if (periodic) phases.mark(phase::SAVE_MOD_STATE);

  part([&] {
    taken.inventories = save_changed_inventories(env, world);
    return !taken.inventories.failed;
  });
  part([&] { return write_entities(env, world, taken); });
  if (periodic) phases.mark(phase::SAVE_ENTITIES);

  part([&] { return write_fluid(world, taken); });

  if (whole) {
    auto committed = moment->commit();
    if (committed) {
      moment.reset();
      adopt(env, world, taken);
      return true;
    }
    vossik_core::log::error(TARGET, fmt::format("could not commit a save; keeping its changes for the next one: {}",
                                                committed.error().message()));
  } else {
    vossik_core::log::error(TARGET, "a part of a save failed; nothing of it was written and its changes wait for "
                                    "the next one");
  }
  moment.reset();  // rolls back whatever is still open
  put_back(env, world, taken);
  // A database that refuses the save is tried again on the cadence, not on every tick.
  if (periodic) env.chunks_left = false;
  return false;
}

bool save_step(TickEnv& env, world::World& world) {
  env.save_owed = false;
  return save_moment(env, world, SaveKind::periodic);
}

}  // namespace vossik_server::handle
