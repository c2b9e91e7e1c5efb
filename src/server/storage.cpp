#include "server/storage.hpp"

#include <fmt/format.h>

#include "core/log.hpp"

namespace vossik_server::storage {

namespace log = vossik_core::log;

void ModStorage::load(std::string_view mod_id, KeyValues map) {
  auto it = maps_.find(mod_id);
  if (it == maps_.end()) {
    maps_.emplace(std::string(mod_id), std::move(map));
  } else {
    it->second = std::move(map);
  }
}

std::optional<Value> ModStorage::get(std::string_view mod_id, std::string_view key) const {
  auto m = maps_.find(mod_id);
  if (m == maps_.end()) return std::nullopt;
  auto k = m->second.find(key);
  if (k == m->second.end()) return std::nullopt;
  return k->second;
}

void ModStorage::set(std::string_view mod_id, std::string_view key, std::optional<Value> value) {
  auto m = maps_.find(mod_id);
  if (!value) {
    if (m == maps_.end()) return;
    auto k = m->second.find(key);
    if (k == m->second.end()) return;
    m->second.erase(k);
    mark_dirty(mod_id, key);
    return;
  }
  if (m == maps_.end()) m = maps_.emplace(std::string(mod_id), KeyValues{}).first;
  auto k = m->second.find(key);
  if (k == m->second.end()) {
    m->second.emplace(std::string(key), std::move(*value));
    mark_dirty(mod_id, key);
    return;
  }
  // Value equality compares numbers as floats: the same number again is no change, a NaN
  // always is.
  bool changed = !(k->second == *value);
  k->second = std::move(*value);
  if (changed) mark_dirty(mod_id, key);
}

std::optional<std::vector<std::string>> ModStorage::keys(std::string_view mod_id, std::string_view prefix) const {
  auto m = maps_.find(mod_id);
  if (m == maps_.end()) return std::nullopt;
  std::vector<std::string> out;
  for (auto it = m->second.lower_bound(prefix); it != m->second.end() && it->first.starts_with(prefix); ++it) {
    out.push_back(it->first);
  }
  return out;
}

DirtyList ModStorage::take_dirty() {
  auto dirty = std::exchange(dirty_, {});
  DirtyList out;
  out.reserve(dirty.size());
  for (auto& [mod_id, keys] : dirty) {
    std::vector<Change> changes;
    changes.reserve(keys.size());
    for (const auto& key : keys) changes.emplace_back(key, get(mod_id, key));
    out.emplace_back(mod_id, std::move(changes));
  }
  return out;
}

void ModStorage::mark_dirty(std::string_view mod_id, std::string_view key) {
  auto d = dirty_.find(mod_id);
  if (d == dirty_.end()) d = dirty_.emplace(std::string(mod_id), std::set<std::string, std::less<>>{}).first;
  d->second.emplace(key);
}

std::size_t ModStorage::stored_bytes() const {
  std::size_t bytes = 0;
  for (const auto& [mod, map] : maps_) {
    for (const auto& [key, value] : map) bytes += vossik_core::storage::entry_bytes(key, value);
  }
  return bytes;
}

std::size_t Shared::stored_bytes() {
  std::shared_lock lock(part_->mutex);
  return part_->store.stored_bytes();
}

std::optional<Value> Shared::get(std::string_view mod_id, std::string_view key) {
  std::shared_lock lock(part_->mutex);
  return part_->store.get(mod_id, key);
}

void Shared::set(std::string_view mod_id, std::string_view key, std::optional<Value> value) {
  std::unique_lock lock(part_->mutex);
  part_->store.set(mod_id, key, std::move(value));
}

std::vector<std::string> Shared::keys(std::string_view mod_id, std::string_view prefix) {
  std::shared_lock lock(part_->mutex);
  return part_->store.keys(mod_id, prefix).value_or(std::vector<std::string>{});
}

void Shared::load(std::string_view mod_id, KeyValues map) {
  std::unique_lock lock(part_->mutex);
  part_->store.load(mod_id, std::move(map));
}

std::size_t Shared::save_dirty(vossik_core::persist::WorldDb& db) {
  std::unique_lock lock(part_->mutex);
  std::size_t failed = 0;
  for (const auto& [mod_id, changes] : part_->store.take_dirty()) {
    auto saved = db.save_mod_storage_changes(mod_id, changes);
    if (saved) continue;
    ++failed;
    const auto* cause = saved.error().source();
    log::error("vossik_server::storage",
               fmt::format("could not save storage for mod `{}`: {}", mod_id, saved.error().message()),
               {{"mod_id", mod_id}, {"cause", cause != nullptr ? cause->message() : std::string()}});
    for (const auto& change : changes) part_->store.mark_dirty(mod_id, change.first);
  }
  return failed;
}

}  // namespace vossik_server::storage
