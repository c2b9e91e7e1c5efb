/*
 * Carries out queued domain destructions and, within a save, deletes destroyed domains' rows and
 * rewrites the registry's stored lists. destroy_doomed destroys each id under the registry's
 * exclusive lock, then drops its chunks and passes the id to `removing`, so `awaiting_removal`
 * hands it to delete_destroyed_rows at the next save. persist_domain_lists copies the lists under
 * a shared lock, so the database writes run without holding the registry's mutex; `take_changed`
 * clears the flag up front and a failed write sets it again.
 */
#include "server/handle/domain_tick.hpp"

#include <fmt/format.h>

#include <mutex>
#include <shared_mutex>

#include "core/log.hpp"
#include "core/persist/facts.hpp"
#include "server/handle/log_target.hpp"

namespace vossik_server::handle {

namespace log = vossik_core::log;
namespace facts = vossik_core::persist::facts;
using vossik_core::persist::WorldError;

namespace {

struct Lists {
  facts::Pairs instances;
  std::vector<facts::DomainPosition> positions;
  facts::Skies skies;
};

// Reshapes each stored position into the persisted id with x, y and z; instances and skies are
// kept as the registry answers them.
Lists stored_lists(const vossik_core::domain::Registry& registry) {
  Lists lists{registry.stored_instances(), {}, registry.stored_skies()};
  for (auto& [id, pos] : registry.stored_positions()) {
    lists.positions.push_back({std::move(id), pos.x, pos.y, pos.z});
  }
  return lists;
}
}  // namespace

Destroyed destroy_doomed(world::World& world, domains::Shared& domains, const CountOccupants& occupants) {
  Destroyed out;
  for (std::string& id : domains.take_doomed()) {
    // Counted before the lock is taken, so the occupant callback never runs while the registry's
    // mutex is held.
    const Occupants inside = occupants(id);
    auto destroyed = [&] {
      std::unique_lock lock(domains.registry()->mutex);
      // The registry gets one total, bodies plus players: 2 bodies and 1 player are refused as
      // StillHolds with count 3, and an id already destroyed earlier in the same tick is refused
      // as NoSuchDomain.
      return domains.registry()->registry.destroy(id, inside.bodies + inside.players);
    }();
    if (!destroyed) {
      log::warn(TARGET, "a domain was not destroyed; something is still in it",
                {{"domain", id}, {"bodies", inside.bodies}, {"players", inside.players}});
      // The id moves into the refused list with the registry's reason and is not queued again.
      out.refused.emplace_back(std::move(id), std::move(destroyed.error()));
      continue;
    }
    // Chunks leave memory now; the stored rows stay until delete_destroyed_rows runs inside a
    // save.
    world.drop_domain(id);
    domains.removing(id);
    out.removed.push_back(std::move(id));
  }
  return out;
}

std::expected<std::vector<std::string>, WorldError> delete_destroyed_rows(world::World& world,
                                                                          const domains::Shared& domains) {
  // A local copy of the ids: only rows_removed clears them, after the save commits, so an early
  // return leaves every id waiting.
  std::vector<std::string> ids = domains.awaiting_removal();
  for (const std::string& id : ids) {
    if (auto deleted = world.delete_domain_rows(id); !deleted) {
      log::error(TARGET, fmt::format("could not remove a destroyed domain: {}", deleted.error().message()),
                 {{"domain", id}});
      return std::unexpected(std::move(deleted.error()));
    }
  }
  return ids;
}

std::expected<bool, WorldError> persist_domain_lists(world::World& world, domains::Shared& domains) {
  // take_changed clears the flag; when nothing changed, nothing is read or written and the answer
  // is false.
  if (!domains.take_changed()) return false;
  const Lists lists = [&] {
    std::shared_lock lock(domains.registry()->mutex);
    return stored_lists(domains.registry()->registry);
  }();
  auto written =
      world.calls().timed(world::sqlclock::label::DOMAIN_INSTANCES, [&]() -> std::expected<void, WorldError> {
        auto& db = world.db();
        if (auto w = db.set_domain_instances(lists.instances); !w) return w;
        if (auto w = db.set_domain_positions(lists.positions); !w) return w;
        return db.set_domain_skies(lists.skies);
      });
  // Marked changed again so the next save retries; lists_failing limits the log to the first
  // failure of a run and is cleared on success.
  if (!written) {
    domains.mark_changed();
    if (!domains.lists_failing()) {
      log::error(TARGET, fmt::format("could not write the world's domain instances: {}", written.error().message()));
    }
    domains.set_lists_failing(true);
    return std::unexpected(std::move(written.error()));
  }
  domains.set_lists_failing(false);
  return true;
}

}  // namespace vossik_server::handle
