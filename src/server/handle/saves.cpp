/*
 * Writes the world's side data through World, each database call timed under its label. Mod
 * storage changes are taken from the store under its lock and written one mod at a time, after
 * which the caller either confirms them or marks them again, depending on whether the enclosing
 * save committed. The day clock travels as 8 little-endian bytes. Entities and fluid are grouped
 * by domain in a std::map, so domains are written in ascending order, one batch each, stopping at
 * the first error.
 */
#include "server/handle/saves.hpp"

#include "server/handle/log_target.hpp"

#include <array>
#include <map>

namespace vossik_server::handle {

namespace log = vossik_core::log;
namespace label = world::sqlclock::label;
using vossik_core::persist::ChunkEntitiesRef;
using vossik_core::persist::WorldDb;

Flushed<storage::DirtyList> flush_mod_storage(world::World& world, storage::Shared& storage) {
  Flushed<storage::DirtyList> out;
  storage.with_store([&](storage::ModStorage& store) {
    // Taking the changes empties the dirty set, so any key not written must be marked again here
    // or it would never be saved.
    for (auto& [mod_id, changes] : store.take_dirty()) {
      // After a failure nothing more is written: the save it belongs to does not commit.
      if (!out.failed) {
        auto saved = world.save_mod_storage_changes(mod_id, changes);
        if (saved) {
          // Only a successful write moves the changes out; `continue` skips the re-marking below.
          out.written.emplace_back(std::move(mod_id), std::move(changes));
          continue;
        }
        log::error(TARGET, fmt::format("could not save storage for mod `{}`: {}", mod_id, saved.error().message()));
        out.failed = true;
      }
      // Reached by the mod whose write failed and by every mod after it, so all their keys stay
      // pending for the next flush.
      for (const auto& change : changes) store.mark_dirty(mod_id, change.first);
    }
  });
  return out;
}

void mod_storage_saved(storage::Shared& storage, const storage::DirtyList& written) {
  if (written.empty()) return;
  storage.with_store([&](storage::ModStorage& store) {
    for (const auto& [mod_id, changes] : written) store.saved(mod_id, changes);
  });
}

void mark_mod_storage_again(storage::Shared& storage, const storage::DirtyList& written) {
  if (written.empty()) return;
  storage.with_store([&](storage::ModStorage& store) {
    for (const auto& [mod_id, changes] : written) {
      for (const auto& change : changes) store.mark_dirty(mod_id, change.first);
    }
  });
}

bool save_time_of_day(world::World& world, const transport::endpoint::Shared& shared) {
  const std::uint64_t tick = shared.day_tick.load();
  std::array<std::uint8_t, 8> bytes{};
  // Byte i holds bits 8i to 8i+7, so 0x0102030405060708 is written starting with 0x08.
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(tick >> (8 * i));
  auto saved = world.calls().timed(label::TIME_OF_DAY, [&] { return world.db().set_meta(TIME_OF_DAY_KEY, bytes); });
  if (!saved) log::error(TARGET, fmt::format("could not save the time of day: {}", saved.error().message()));
  return saved.has_value();
}

std::expected<bool, WorldError> restore_time_of_day(world::World& world, transport::endpoint::Shared& shared) {
  auto stored = world.calls().timed(label::TIME_OF_DAY, [&] { return world.db().meta(TIME_OF_DAY_KEY); });
  if (!stored) return std::unexpected(std::move(stored.error()));
  // A missing value, one of another length, or a day length of 0 all answer false and leave the
  // clock untouched.
  if (!*stored || (*stored)->size() != 8 || shared.day_length == 0) return false;
  std::uint64_t tick = 0;
  for (std::size_t i = 0; i < 8; ++i) tick |= std::uint64_t{(**stored)[i]} << (8 * i);
  // For example 25000 stored with a day of 24000 restores as 1000.
  shared.day_tick.store(tick % shared.day_length);
  return true;
}

std::expected<std::uint64_t, WorldError> save_entities_by_domain(world::World& world,
                                                                 std::span<const DirtyEntities> dirty) {
  // The keys view the domain strings of `dirty`, which outlive the map.
  std::map<std::string_view, std::vector<ChunkEntitiesRef>> by_domain;
  for (const DirtyEntities& d : dirty) by_domain[d.domain].push_back({d.pos, d.entities, d.keep_stored});
  std::uint64_t total = 0;
  for (const auto& [domain, chunks] : by_domain) {
    std::uint64_t entities = 0;
    // Counted before the batch, but added to the total only once the batch succeeded.
    for (const ChunkEntitiesRef& c : chunks) entities += c.entities.size();
    auto saved = world.calls().timed(label::SAVE_ENTITIES,
                                     [&] { return world.db().save_chunk_entities_batch_in(domain, chunks); });
    if (!saved) return std::unexpected(std::move(saved.error()));
    total += entities;
  }
  return total;
}

std::expected<std::uint64_t, WorldError> save_fluid_by_domain(world::World& world,
                                                              std::span<const fluid::DirtyChunk> dirty) {
  world.store_adopted_fluid();  // older than any change of the fluid world
  std::map<std::string_view, std::vector<WorldDb::ChunkFluid>> by_domain;
  for (const fluid::DirtyChunk& d : dirty) by_domain[d.domain].push_back({d.pos, &d.layer});
  std::uint64_t total = 0;
  for (const auto& [domain, chunks] : by_domain) {
    auto saved =
        world.calls().timed(label::SAVE_FLUID, [&] { return world.db().save_chunk_fluid_batch_in(domain, chunks); });
    if (!saved) return std::unexpected(std::move(saved.error()));
    // The total counts chunks, not fluid blocks.
    total += chunks.size();
  }
  return total;
}

}  // namespace vossik_server::handle
