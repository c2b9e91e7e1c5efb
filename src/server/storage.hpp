// The mod key/value store: every mod's keys and values in memory, read and written by the
// mods during the tick, and written back to the world in batches of changed keys.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/persist/world_db.hpp"
#include "core/storage.hpp"

namespace vossik_server::storage {

using vossik_core::storage::Change;
using vossik_core::storage::KeyValues;
using vossik_core::storage::Value;

// The changed keys of each mod as taken for saving: mods ascending, each mod's keys
// ascending, each with its current value or none when it was removed.
using DirtyList = std::vector<std::pair<std::string, std::vector<Change>>>;

class ModStorage {
 public:
  // The map becomes the mod's contents, replacing any it had; dirty keys are left alone.
  void load(std::string_view mod_id, KeyValues map);
  [[nodiscard]] std::optional<Value> get(std::string_view mod_id, std::string_view key) const;
  // Stores the value (none removes the key); marks the key dirty only when its stored state
  // really changes.
  void set(std::string_view mod_id, std::string_view key, std::optional<Value> value);
  // The mod's keys starting with `prefix`, ascending; none when the mod has nothing stored.
  [[nodiscard]] std::optional<std::vector<std::string>> keys(std::string_view mod_id, std::string_view prefix) const;
  // The entry_bytes of every key held.
  [[nodiscard]] std::size_t stored_bytes() const;
  // Takes every dirty key with its current state, leaving nothing dirty.
  DirtyList take_dirty();
  // Marks a key dirty again (after a failed save).
  void mark_dirty(std::string_view mod_id, std::string_view key);

 private:
  std::map<std::string, KeyValues, std::less<>> maps_;
  std::map<std::string, std::set<std::string, std::less<>>, std::less<>> dirty_;
};

// Shared handle to one store behind a reader-writer lock; copies share the store. It is the
// script host's way into the store.
class Shared final : public vossik_core::storage::Access {
 public:
  Shared() : part_(std::make_shared<Part>()) {}

  [[nodiscard]] std::optional<Value> get(std::string_view mod_id, std::string_view key) override;
  void set(std::string_view mod_id, std::string_view key, std::optional<Value> value) override;
  // An empty list where the store has nothing for the mod.
  [[nodiscard]] std::vector<std::string> keys(std::string_view mod_id, std::string_view prefix) override;

  [[nodiscard]] std::size_t stored_bytes() override;
  // Fills the mod's contents from the world (at start-up).
  void load(std::string_view mod_id, KeyValues map);

  // The save cycle: under the write lock, takes the dirty keys and writes each mod's list in
  // one transaction; a mod whose write fails is logged and its keys are marked dirty again,
  // so the next save writes them with whatever value they have then. Answers the number of
  // mods whose write failed.
  std::size_t save_dirty(vossik_core::persist::WorldDb& db);

  // Runs `f` on the store under the write lock.
  template <class F>
  decltype(auto) with_store(F&& f) {
    std::unique_lock lock(part_->mutex);
    return std::forward<F>(f)(part_->store);
  }

 private:
  struct Part {
    std::shared_mutex mutex;
    ModStorage store;
  };
  std::shared_ptr<Part> part_;
};

}  // namespace vossik_server::storage
