// The world's records: plans, containers, mod storage and player slots, each database call
// timed in the call log.
#include <fmt/format.h>

#include <algorithm>
#include <iterator>
#include <optional>
#include <set>

#include "core/log.hpp"
#include "core/persist/containers.hpp"
#include "core/persist/playerdata.hpp"
#include "server/world/log_target.hpp"
#include "server/world/world.hpp"

namespace vossik_server::world {

namespace log = vossik_core::log;
namespace label = sqlclock::label;
namespace containers = vossik_core::persist::containers;
namespace playerdata = vossik_core::persist::playerdata;
using vossik_core::inventory::slots::Slots;
using vossik_core::inventory::slots::View;

namespace {
// Shared by save_container and save_player_slots, each logging it at most once per call with the
// count of stacks the encoder left out.
constexpr std::string_view DROPPED_ON_SAVE = "some stacks hold a material this world cannot name and were not saved";

// The version byte, then the body.
std::vector<std::uint8_t> record_of(std::uint8_t version, const std::vector<std::uint8_t>& body) {
  // The loaders read a record back as data[0] for the version and subspan(1) for the body, so this
  // layout must stay in step with them; version 3 and body {AA, BB} give {3, AA, BB}.
  std::vector<std::uint8_t> record;
  record.reserve(body.size() + 1);
  record.push_back(version);
  record.insert(record.end(), body.begin(), body.end());
  return record;
}
}  // namespace

// Non-null means a change is staged and answers in place of the file: a StagedPlan holding a plan
// is a pending save, one without is a pending deletion.
const StagedPlan* World::staged_plan(std::string_view mod_id, std::string_view name) const {
  const auto mod = staged_plans_.find(mod_id);
  if (mod == staged_plans_.end()) return nullptr;
  const auto plan = mod->second.find(name);
  return plan == mod->second.end() ? nullptr : &plan->second;
}

// When the stored read fails or the mod has nothing staged, the database's list comes back
// unchanged. Otherwise staged saves are added and staged deletions removed: stored {a, b}, with a
// deleted and c saved, gives {b, c}.
std::expected<std::vector<std::string>, WorldError> World::plan_names(std::string_view mod_id) {
  auto stored = calls_.timed(label::PLAN_NAMES, [&] { return db_.plan_names(mod_id); });
  const auto mod = staged_plans_.find(mod_id);
  if (!stored || mod == staged_plans_.end()) return stored;
  // The set drops a name that is both stored and staged and sorts the merged result.
  std::set<std::string> names(std::make_move_iterator(stored->begin()), std::make_move_iterator(stored->end()));
  for (const auto& [name, staged] : mod->second) {
    if (staged.plan) {
      names.insert(name);
    } else {
      names.erase(name);
    }
  }
  return std::vector<std::string>(names.begin(), names.end());
}

// A staged deletion answers as absent and a staged save with the size of its encoded row, so quota
// sums already count rows not yet written.
std::expected<std::optional<std::uint64_t>, WorldError> World::plan_row_bytes(std::string_view mod_id,
                                                                              std::string_view name) {
  if (const StagedPlan* staged = staged_plan(mod_id, name)) {
    if (!staged->plan) return std::optional<std::uint64_t>{};
    return std::optional<std::uint64_t>{staged->row.size()};
  }
  return calls_.timed(label::PLAN_BYTES, [&] { return db_.plan_row_bytes(mod_id, name); });
}

// Returns false and stages nothing when the plan is neither stored nor staged, or is already
// staged as deleted. Both reads run before any state changes, so a failing read leaves the staging
// and the byte cache as they were.
std::expected<bool, WorldError> World::delete_plan(std::string_view mod_id, std::string_view name) {
  auto bytes = plan_row_bytes(mod_id, name);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  if (!*bytes) return false;
  auto total = plan_bytes_of(mod_id);
  if (!total) return std::unexpected(std::move(total.error()));
  staged_plans_[std::string(mod_id)].insert_or_assign(std::string(name), StagedPlan{});
  // std::min stops the total from wrapping below zero if the cached total is smaller than the row
  // removed.
  plan_bytes_.insert_or_assign(std::string(mod_id), *total - std::min(*total, **bytes));
  return true;
}

// Only the first call for a mod reads the database; save_plan and delete_plan keep the cached
// total current afterwards. A failed read is not cached.
std::expected<std::uint64_t, WorldError> World::plan_bytes_of(std::string_view mod_id) {
  if (const auto kept = plan_bytes_.find(mod_id); kept != plan_bytes_.end()) return kept->second;
  auto bytes = calls_.timed(label::PLAN_BYTES, [&] { return db_.plan_bytes(mod_id); });
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  plan_bytes_.emplace(std::string(mod_id), *bytes);
  return *bytes;
}

// Writes staged changes in map order, moving each written entry into the returned map so a caller
// whose commit fails can hand it to put_back_plans. At the first failed write both loops stop:
// that change and every one after it stay staged.
StagedPlans World::store_staged_plans() {
  StagedPlans written;
  bool failed = false;
  for (auto mod = staged_plans_.begin(); mod != staged_plans_.end() && !failed;) {
    auto& plans = mod->second;
    for (auto plan = plans.begin(); plan != plans.end() && !failed;) {
      const std::string& mod_id = mod->first;
      const std::string& name = plan->first;
      std::expected<void, WorldError> stored;
      if (plan->second.plan) {
        stored = calls_.timed(label::SAVE_PLAN, [&] { return db_.store_plan_row(mod_id, name, plan->second.row); });
      } else {
        auto deleted = calls_.timed(label::DELETE_PLAN, [&] { return db_.delete_plan(mod_id, name); });
        if (!deleted) stored = std::unexpected(std::move(deleted.error()));
      }
      if (!stored) {
        log::error(TARGET,
                   fmt::format("could not write plan `{}` for mod `{}`: {}", name, mod_id, stored.error().message()));
        // Both loop conditions see the flag; the failed entry is not extracted, so its mod stays
        // in the map.
        failed = true;  // the rest stays staged: the save does not commit
        continue;
      }
      // The post-increment moves the iterator on before extract removes its node, and the node
      // moves into written without copying the row.
      written[mod_id].insert(plans.extract(plan++));
    }
    // A mod whose changes were all written is removed, so no empty inner map lingers.
    mod = plans.empty() ? staged_plans_.erase(mod) : std::next(mod);
  }
  return written;
}

// try_emplace fills only names with no change staged since, so a newer save or deletion of the
// same plan wins over the older one put back.
void World::put_back_plans(const StagedPlans& written) {
  for (const auto& [mod_id, plans] : written) {
    auto& staged = staged_plans_[mod_id];
    for (const auto& [name, change] : plans) staged.try_emplace(name, change);
  }
}

std::expected<void, WorldError> World::delete_container(std::string_view name) {
  return calls_.timed(label::DELETE_CONTAINER, [&] { return db_.delete_container(name); });
}

std::expected<vossik_core::storage::KeyValues, WorldError> World::load_mod_storage(std::string_view mod_id) {
  return calls_.timed(label::LOAD_MOD_STORAGE, [&] { return db_.load_mod_storage(mod_id); });
}

std::expected<void, WorldError> World::save_mod_storage_changes(std::string_view mod_id,
                                                                std::span<const vossik_core::storage::Change> changes) {
  return calls_.timed(label::SAVE_MOD_STORAGE, [&] { return db_.save_mod_storage_changes(mod_id, changes); });
}

std::expected<std::optional<vossik_core::plan::Plan>, WorldError> World::load_plan(std::string_view mod_id,
                                                                                   std::string_view name) {
  // A staged change answers without touching the file or the call log.
  if (const StagedPlan* staged = staged_plan(mod_id, name)) return staged->plan;
  return calls_.timed(label::LOAD_PLAN, [&] { return db_.load_plan(mod_id, name); });
}

std::expected<PlanSave, WorldError> World::save_plan(std::string_view mod_id, std::string_view name,
                                                     const vossik_core::plan::Plan& plan, std::uint64_t quota) {
  auto row = db_.plan_row(mod_id, name, plan);
  if (!row) return std::unexpected(std::move(row.error()));
  auto total = plan_bytes_of(mod_id);
  if (!total) return std::unexpected(std::move(total.error()));
  auto replaced = plan_row_bytes(mod_id, name);
  if (!replaced) return std::unexpected(std::move(replaced.error()));
  // held is the mod's total without the plan being replaced, zero if new. With size 100 and quota
  // 250, a third plan sees held 200 and is refused; replacing one of two sees held 100 and fits.
  const std::uint64_t held = *total - std::min(*total, replaced->value_or(0));
  const std::uint64_t size = row->size();
  // Testing size > quota first keeps quota - size from wrapping, and held > quota - size is held +
  // size > quota without overflow. A refusal stages nothing and leaves the cached total alone.
  if (size > quota || held > quota - size) return PlanSave{false, held, size};
  // The entry keeps the plan for load_plan and its encoded row for store_staged_plans and
  // plan_row_bytes.
  staged_plans_[std::string(mod_id)].insert_or_assign(std::string(name), StagedPlan{plan, std::move(*row)});
  plan_bytes_.insert_or_assign(std::string(mod_id), held + size);
  return PlanSave{true, held, size};
}

std::expected<void, WorldError> World::save_container(std::string_view name, const View& container,
                                                      std::string_view mod, bool earlier) {
  // A stack whose material the map cannot name is left out and counted; encoding stays outside the
  // timed call.
  auto encoded = containers::encode(container, db_.material_map());
  if (encoded.dropped != 0) log::warn(TARGET, DROPPED_ON_SAVE, {{"container", name}, {"dropped", encoded.dropped}});
  const auto record = record_of(containers::VERSION, encoded.bytes);
  return calls_.timed(label::SAVE_CONTAINER, [&] {
    // With earlier set no slot count is passed; otherwise the view's slot count goes with the row.
    const std::optional<std::uint32_t> slots =
        earlier ? std::nullopt : std::optional<std::uint32_t>(static_cast<std::uint32_t>(container.slots.size()));
    return db_.save_container(name, containers::VERSION, record, mod, slots);
  });
}

std::expected<std::map<std::string, vossik_core::persist::ContainerOwner, std::less<>>, WorldError>
World::container_owners() {
  auto rows = calls_.timed(label::LOAD_CONTAINERS, [&] { return db_.container_owners(); });
  if (!rows) return std::unexpected(std::move(rows.error()));
  std::map<std::string, vossik_core::persist::ContainerOwner, std::less<>> out;
  for (auto& row : *rows) {
    // The name is copied first because the row is moved into the map in the same call; a second
    // row with the same name replaces the first.
    std::string name = row.name;
    out.insert_or_assign(std::move(name), std::move(row));
  }
  return out;
}

std::expected<LoadedContainers, WorldError> World::load_containers(
    const std::function<std::optional<std::size_t>(std::string_view)>& size_of) {
  // Every row is tried: an empty or undecodable row is logged, recorded in unreadable with its
  // reason and skipped, so one bad row never stops the rest.
  auto rows = calls_.timed(label::LOAD_CONTAINERS, [&] { return db_.load_containers(); });
  if (!rows) return std::unexpected(std::move(rows.error()));
  LoadedContainers loaded;
  for (auto& [name, data] : *rows) {
    if (data.empty()) {
      log::warn(TARGET, "a container row is empty and was skipped", {{"container", name}});
      loaded.unreadable.emplace_back(std::move(name), "the row is empty");
      continue;
    }
    // size_of may be null or answer nullopt; either way the container gets DEFAULT_SLOTS.
    const std::size_t slots = (size_of ? size_of(name) : std::nullopt).value_or(containers::DEFAULT_SLOTS);
    auto decoded =
        containers::decode(data[0], std::span<const std::uint8_t>(data).subspan(1), name, slots, db_.material_map());
    if (!decoded) {
      log::warn(TARGET, fmt::format("could not read a container: {}", decoded.error().message()),
                {{"container", name}});
      loaded.unreadable.emplace_back(std::move(name), decoded.error().message());
      continue;
    }
    loaded.dropped += decoded->dropped;
    loaded.views.emplace_back(std::move(name), std::move(decoded->view));
  }
  return loaded;
}

std::expected<void, WorldError> World::save_player_slots(const vossik_core::identity::PlayerUuid& player,
                                                         const Slots& slots) {
  const std::string id = player.to_hex();
  auto encoded = playerdata::encode(slots, db_.material_map());
  if (encoded.dropped != 0) log::warn(TARGET, DROPPED_ON_SAVE, {{"player", id}, {"dropped", encoded.dropped}});
  const auto record = record_of(playerdata::VERSION, encoded.bytes);
  return calls_.timed(label::SAVE_PLAYER, [&] { return db_.save_player(id, playerdata::VERSION, record); });
}

std::expected<std::optional<RestoredSlots>, WorldError> World::load_player_slots(
    const vossik_core::identity::PlayerUuid& player, const Slots& fresh) {
  const std::string id = player.to_hex();
  auto row = calls_.timed(label::LOAD_PLAYER, [&] { return db_.load_player(id); });
  if (!row) return std::unexpected(std::move(row.error()));
  if (!*row) return std::optional<RestoredSlots>{};
  const auto& data = **row;
  // Unlike a container row, an unreadable player row is an error naming the player, not a skip.
  if (data.empty()) return std::unexpected(WorldError::player_error(id, "the stored row is empty"));
  auto decoded = playerdata::decode(data[0], std::span<const std::uint8_t>(data).subspan(1), fresh, db_.material_map());
  if (!decoded) {
    const auto& e = decoded.error();
    // Undecodable means a known version whose body failed; any other kind is reported as a version
    // this build does not write, such as a first byte of 4 against 3.
    const std::string reason =
        e.kind == playerdata::PlayerDataError::Kind::Undecodable
            ? fmt::format("player data version {} did not decode", e.version)
            : fmt::format("player data is version {}; this build writes {}", e.version, playerdata::VERSION);
    return std::unexpected(WorldError::player_error(id, reason));
  }
  return std::optional<RestoredSlots>{RestoredSlots{std::move(decoded->slots), decoded->dropped}};
}

}  // namespace vossik_server::world
