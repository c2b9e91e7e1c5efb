// The batched saves of the running world besides its chunks: mod storage, the time of day,
// the named containers, the entities and the fluid. Each owner keeps what changed since it
// was last written; these functions take those changes and write them through the World, so
// that every database call is timed in its call log. Entities and fluid are written one
// transaction per domain, domains in ascending byte order of their ids, stopping at the first
// failing domain (the domains before it stay committed).
//
// Everything here runs on the simulation thread, which owns the World while it saves: the
// tick's save step and the final saves at shutdown. The storage lock and the containers'
// mutex are held for the whole flush, database calls included, so nothing changes between
// taking the changes and marking failed keys again.
#pragma once

#include <concepts>
#include <cstdint>
#include <expected>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "core/coords.hpp"
#include "core/ent/entity.hpp"
#include "core/inventory/slots.hpp"
#include "core/log.hpp"
#include "server/ent/population.hpp"
#include "server/fluid/ponds.hpp"
#include "server/storage.hpp"
#include "server/transport/endpoint/shared.hpp"
#include "server/world/world.hpp"

namespace vossik_server::handle {

using vossik_core::coords::ChunkPos;
using vossik_core::persist::WorldError;

inline constexpr std::string_view TIME_OF_DAY_KEY = "time_of_day";

// One chunk whose entities changed, with every entity it holds now (none when all left).
using DirtyEntities = ent::DirtyEntities;

// What a flush wrote, for a caller whose enclosing transaction may still fail, and whether any
// write failed (what failed is already marked changed again).
template <class T>
struct Flushed {
  T written;
  bool failed = false;
};

// Writes every mod's changed keys, one transaction per mod. A mod whose write fails is logged
// at ERROR and its keys are marked changed again, so the next flush writes whatever they then
// hold.
Flushed<storage::DirtyList> flush_mod_storage(world::World& world, storage::Shared& storage);
// Marks the keys of written changes changed again, after their enclosing transaction failed.
void mark_mod_storage_again(storage::Shared& storage, const storage::DirtyList& written);
// After the save that wrote them committed: the keys the world file now holds.
void mod_storage_saved(storage::Shared& storage, const storage::DirtyList& written);

// Stores the tick within the day under the meta key "time_of_day" as 8 little-endian bytes;
// a failure is logged at ERROR and the next save writes the clock again. Answers whether it
// was written.
bool save_time_of_day(world::World& world, const transport::endpoint::Shared& shared);
// Sets the clock from a stored value of exactly 8 bytes, reduced modulo the day length. Any
// other value, none, or a day length of 0 (no day cycle) leaves the clock as it is. Answers
// whether the clock was set; a failed read is the error, and leaves it too.
std::expected<bool, vossik_core::persist::WorldError> restore_time_of_day(world::World& world,
                                                                         transport::endpoint::Shared& shared);

// What a container table has changed since its last take, each list in ascending order.
struct PendingContainers {
  std::vector<std::string> changed;
  std::vector<std::string> removed;
};

// The table of named containers as the flush reads it: the pending names (taking them empties
// both sets), a container's slots by name (null when it is no longer in the table or lent
// out), the mod that made it, stored beside it, whether its row keeps an earlier build's mark,
// and marking names pending again.
template <class T>
concept ContainerTable = requires(T& table, std::string_view name, const PendingContainers& pending,
                                  const vossik_core::inventory::slots::View& view) {
  { table.take_pending() } -> std::convertible_to<PendingContainers>;
  { table.find(name) } -> std::convertible_to<const vossik_core::inventory::slots::View*>;
  { table.mod_of(name) } -> std::convertible_to<std::string_view>;
  { table.stored_as_earlier(name, view) } -> std::convertible_to<bool>;
  table.put_back(pending);
};

// What a flush of the containers did.
struct FlushedContainers {
  PendingContainers taken;   // every name taken: put back when the enclosing transaction fails
  PendingContainers failed;  // the names whose write or delete failed, already marked again
};

// Saves the changed containers and forgets the removed ones, under the table's mutex. A
// failure is logged at ERROR and ends the flush, since the save it belongs to will not commit:
// its name and every name not tried after it are marked again, so that the next flush writes
// them. A held container is not written here: the inventory save writes it from its holder's
// view.
template <ContainerTable Table>
FlushedContainers flush_containers(world::World& world, std::mutex& mutex, Table& table) {
  namespace log = vossik_core::log;
  constexpr std::string_view target = "vossik_server::handle";
  std::lock_guard lock(mutex);
  FlushedContainers out{table.take_pending(), {}};
  bool failed = false;
  for (const std::string& name : out.taken.changed) {
    const vossik_core::inventory::slots::View* container = failed ? nullptr : table.find(name);
    if (container == nullptr) {
      if (failed) out.failed.changed.push_back(name);
      continue;
    }
    if (auto saved =
            world.save_container(name, *container, table.mod_of(name), table.stored_as_earlier(name, *container));
        !saved) {
      log::error(target, fmt::format("could not save container `{}`: {}", name, saved.error().message()));
      out.failed.changed.push_back(name);
      failed = true;
    }
  }
  for (const std::string& name : out.taken.removed) {
    if (failed) {
      out.failed.removed.push_back(name);
      continue;
    }
    if (auto forgotten = world.delete_container(name); !forgotten) {
      log::error(target, fmt::format("could not forget container `{}`: {}", name, forgotten.error().message()));
      out.failed.removed.push_back(name);
      failed = true;
    }
  }
  table.put_back(out.failed);
  return out;
}

// Replaces the stored entities of every listed chunk by the listed ones (record version 4), a
// chunk with none left keeping no rows. Every entity of a domain is encoded before its
// transaction begins. Answers the number of entities written, or the first domain's error.
//
// Contract for the caller on an error: the list is already gone from the population's dirty
// set and the entities may stand still from now on, so nothing would write them again. The
// tick's save step therefore marks every chunk of the list dirty again, the committed domains'
// included, and the next periodic save writes them; the unload step keeps the entities live
// with their chunks marked dirty.
std::expected<std::uint64_t, WorldError> save_entities_by_domain(world::World& world,
                                                                 std::span<const DirtyEntities> dirty);

// Stores each listed chunk's fluid (translated to the world's fluid ids), deleting the row of
// a chunk that became dry, and deletes every listed chunk's summaries, which depend on its
// fluid. Answers the number of chunks written, or the first domain's error; the caller then
// marks every position of the list dirty again in its domain's fluid world.
std::expected<std::uint64_t, WorldError> save_fluid_by_domain(world::World& world,
                                                              std::span<const fluid::DirtyChunk> dirty);

}  // namespace vossik_server::handle
