/*
 * Implements the mod store and its locked handle. ModStorage keeps, per mod, the values, a running
 * quota_bytes total and the keys the world file holds, plus a separate per-mod set of dirty keys.
 * `set` updates the values and the total and marks a key dirty only when its stored state changes.
 * `take_dirty` drains the dirty keys with their current values, and after a committed write
 * `saved` brings `in_file` up to date. Shared guards one ModStorage with a shared_mutex: reads
 * take the shared lock, while writes, loads and the save cycle take the exclusive one.
 */
#include "server/storage.hpp"

#include <fmt/format.h>

#include "core/log.hpp"

namespace vossik_server::storage {

namespace log = vossik_core::log;

void ModStorage::load(std::string_view mod_id, KeyValues map) {
  std::uint64_t bytes = 0;
  // Summed before `map` is moved into the store; a loaded world above quota is kept whole.
  for (const auto& [key, value] : map) bytes += vossik_core::storage::quota_bytes(key, value);
  auto it = maps_.find(mod_id);
  if (it == maps_.end()) it = maps_.emplace(std::string(mod_id), Held{}).first;
  std::set<std::string, std::less<>> in_file;
  // Ascending iteration makes the end hint the right insertion point for each key.
  for (const auto& entry : map) in_file.insert(in_file.end(), entry.first);
  // Values, total and file keys are replaced together; `dirty_` is untouched, so a key already
  // dirty will be saved with its loaded value.
  it->second = Held{std::move(map), bytes, std::move(in_file)};
}

std::optional<Value> ModStorage::get(std::string_view mod_id, std::string_view key) const {
  auto m = maps_.find(mod_id);
  if (m == maps_.end()) return std::nullopt;
  auto k = m->second.values.find(key);
  if (k == m->second.values.end()) return std::nullopt;
  return k->second;
}

std::expected<void, QuotaRefusal> ModStorage::set(std::string_view mod_id, std::string_view key,
                                                  std::optional<Value> value, std::uint64_t quota) {
  using vossik_core::storage::quota_bytes;
  auto m = maps_.find(mod_id);
  if (!value) {
    // Removing from an unknown mod or removing an absent key succeeds and changes nothing.
    if (m == maps_.end()) return {};
    auto k = m->second.values.find(key);
    if (k == m->second.values.end()) return {};
    m->second.bytes -= quota_bytes(k->first, k->second);
    m->second.values.erase(k);
    // A key the world file does not hold needs no write to remove: it is no longer changed.
    // So a mod setting and removing keys between saves leaves the save nothing to write.
    if (m->second.in_file.contains(key)) {
      mark_dirty(mod_id, key);
    } else if (auto d = dirty_.find(mod_id); d != dirty_.end()) {
      // A key that was set and removed between saves leaves `dirty_`, and an emptied mod entry
      // goes too, so `take_dirty` never yields empty lists from this path.
      d->second.erase(std::string(key));
      if (d->second.empty()) dirty_.erase(d);
    }
    return {};
  }
  // An unknown mod counts as holding 0 bytes; the default iterator is never dereferenced because
  // `present` checks the mod first.
  const std::uint64_t held = m == maps_.end() ? 0 : m->second.bytes;
  const auto k = m == maps_.end() ? KeyValues::iterator{} : m->second.values.find(key);
  const bool present = m != maps_.end() && k != m->second.values.end();
  const std::uint64_t before = present ? quota_bytes(key, k->second) : 0;
  const std::uint64_t after = quota_bytes(key, *value);
  // On refusal nothing is written, not even a new mod entry.
  if (auto refused = vossik_core::storage::refusal_of(held, before, after, quota)) return std::unexpected(*refused);
  if (m == maps_.end()) m = maps_.emplace(std::string(mod_id), Held{}).first;
  // Example: holding 100, replacing a 30-byte entry with a 50-byte one leaves 100 - 30 + 50 = 120.
  m->second.bytes = held - before + after;
  if (!present) {
    // A new key is always a change, so it is always dirty.
    m->second.values.emplace(std::string(key), std::move(*value));
    mark_dirty(mod_id, key);
    return {};
  }
  // Value equality compares numbers as floats: the same number again is no change, a NaN
  // always is.
  bool changed = !(k->second == *value);
  k->second = std::move(*value);
  if (changed) mark_dirty(mod_id, key);
  return {};
}

std::optional<std::vector<std::string>> ModStorage::keys(std::string_view mod_id, std::string_view prefix) const {
  auto m = maps_.find(mod_id);
  if (m == maps_.end()) return std::nullopt;
  std::vector<std::string> out;
  const KeyValues& values = m->second.values;
  // Keys are ordered, so all keys with the prefix follow `lower_bound` in one run; an empty prefix
  // lists every key, and a known mod with no keys gives an empty list rather than none.
  for (auto it = values.lower_bound(prefix); it != values.end() && it->first.starts_with(prefix); ++it) {
    out.push_back(it->first);
  }
  return out;
}

DirtyList ModStorage::take_dirty() {
  // `dirty_` is emptied first; each key's value then comes from `get`, which yields none for a
  // removed key.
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

// Keys written with a value are held by the file from then on; keys written as removals are not.
// An unknown mod is ignored.
void ModStorage::saved(std::string_view mod_id, const std::vector<Change>& changes) {
  auto m = maps_.find(mod_id);
  if (m == maps_.end()) return;
  for (const auto& [key, value] : changes) {
    if (value) {
      m->second.in_file.insert(key);
    } else {
      m->second.in_file.erase(key);
    }
  }
}

void ModStorage::mark_dirty(std::string_view mod_id, std::string_view key) {
  auto d = dirty_.find(mod_id);
  // The mod's set is created on its first dirty key; marking a key twice keeps one entry.
  if (d == dirty_.end()) d = dirty_.emplace(std::string(mod_id), std::set<std::string, std::less<>>{}).first;
  d->second.emplace(key);
}

std::size_t ModStorage::stored_bytes() const {
  // A key's entry_bytes are its quota_bytes less the difference of the two entry weights.
  constexpr std::uint64_t apart = vossik_core::storage::QUOTA_ENTRY_BYTES - vossik_core::storage::ENTRY_OVERHEAD;
  std::uint64_t bytes = 0;
  // Subtracts the per-entry weight difference once per held key from the mod's quota total.
  for (const auto& [mod, held] : maps_) bytes += held.bytes - apart * held.values.size();
  return static_cast<std::size_t>(bytes);
}

std::uint64_t ModStorage::held_bytes(std::string_view mod_id) const {
  auto m = maps_.find(mod_id);
  return m == maps_.end() ? 0 : m->second.bytes;
}

std::size_t Shared::stored_bytes() {
  std::shared_lock lock(part_->mutex);
  return part_->store.stored_bytes();
}

std::optional<Value> Shared::get(std::string_view mod_id, std::string_view key) {
  std::shared_lock lock(part_->mutex);
  return part_->store.get(mod_id, key);
}

std::expected<void, QuotaRefusal> Shared::set(std::string_view mod_id, std::string_view key,
                                              std::optional<Value> value) {
  std::unique_lock lock(part_->mutex);
  return part_->store.set(mod_id, key, std::move(value));
}

std::vector<std::string> Shared::keys(std::string_view mod_id, std::string_view prefix) {
  std::shared_lock lock(part_->mutex);
  // A mod the store has never seen reads as no keys.
  return part_->store.keys(mod_id, prefix).value_or(std::vector<std::string>{});
}

void Shared::load(std::string_view mod_id, KeyValues map) {
  std::unique_lock lock(part_->mutex);
  part_->store.load(mod_id, std::move(map));
}

std::size_t Shared::save_dirty(vossik_core::persist::WorldDb& db) {
  std::unique_lock lock(part_->mutex);
  std::size_t failed = 0;
  // Taking and writing under the one exclusive lock means no `set` can change a key between being
  // taken and being saved.
  for (const auto& [mod_id, changes] : part_->store.take_dirty()) {
    auto saved = db.save_mod_storage_changes(mod_id, changes);
    if (saved) {
      // `in_file` changes only after the database reports the write committed.
      part_->store.saved(mod_id, changes);
      continue;
    }
    ++failed;
    const auto* cause = saved.error().source();
    log::error("vossik_server::storage",
               fmt::format("could not save storage for mod `{}`: {}", mod_id, saved.error().message()),
               {{"mod_id", mod_id}, {"cause", cause != nullptr ? cause->message() : std::string()}});
    // Only the keys are marked again; the next save reads whatever value each holds by then, or a
    // removal.
    for (const auto& change : changes) part_->store.mark_dirty(mod_id, change.first);
  }
  // Counts failed mods, not failed keys; 0 means every list was written.
  return failed;
}

}  // namespace vossik_server::storage
