// The mod key/value store: every mod's keys and values in memory, read and written by the
// mods during the tick, and written back to the world in batches of changed keys. Each mod's
// held bytes (the quota_bytes of its keys) are counted as it changes and when it is loaded;
// a set that would grow a mod past its quota is refused, a world stored with more is loaded
// whole and only shrinks until it is back under. A key set and removed again between two
// saves leaves nothing to write, so a save writes at most what the mod holds and what the
// file held of it.
#pragma once

#include <cstdint>
#include <expected>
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
using vossik_core::storage::QuotaRefusal;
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
  // really changes. A value that would grow the mod past `quota` is refused: nothing changes.
  std::expected<void, QuotaRefusal> set(std::string_view mod_id, std::string_view key, std::optional<Value> value,
                                        std::uint64_t quota = vossik_core::storage::QUOTA_BYTES);
  // The mod's keys starting with `prefix`, ascending; none when the mod has nothing stored.
  [[nodiscard]] std::optional<std::vector<std::string>> keys(std::string_view mod_id, std::string_view prefix) const;
  // The entry_bytes of every key held.
  [[nodiscard]] std::size_t stored_bytes() const;
  // The quota_bytes of the mod's keys: what counts against its quota.
  [[nodiscard]] std::uint64_t held_bytes(std::string_view mod_id) const;
  // Takes every dirty key with its current state, leaving nothing dirty.
  DirtyList take_dirty();
  // What a committed save wrote of the mod's keys: the keys the world file holds from then on.
  void saved(std::string_view mod_id, const std::vector<Change>& changes);
  // Marks a key dirty again (after a failed save).
  void mark_dirty(std::string_view mod_id, std::string_view key);

 private:
  struct Held {
    KeyValues values;
    std::uint64_t bytes = 0;  // the quota_bytes of `values`
    // The keys the world file holds: those loaded and those a committed save wrote since.
    // Only these need a write when they are removed.
    std::set<std::string, std::less<>> in_file;
  };
  std::map<std::string, Held, std::less<>> maps_;
  std::map<std::string, std::set<std::string, std::less<>>, std::less<>> dirty_;
};

// Shared handle to one store behind a reader-writer lock; copies share the store. It is the
// script host's way into the store.
class Shared final : public vossik_core::storage::Access {
 public:
  Shared() : part_(std::make_shared<Part>()) {}

  [[nodiscard]] std::optional<Value> get(std::string_view mod_id, std::string_view key) override;
  std::expected<void, QuotaRefusal> set(std::string_view mod_id, std::string_view key,
                                        std::optional<Value> value) override;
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
