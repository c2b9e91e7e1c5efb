#include "core/script/lua_vm/map_handle.hpp"

#include <cmath>
#include <limits>
#include <utility>

#include "core/script/lua_vm.hpp"

namespace vossik_core::script::lua_vm {

namespace {

using detgen::map::Map;

// The heap bytes of a map's samples, with the record that holds them.
std::size_t map_bytes(const Map& m, std::size_t record) { return record + m.samples.capacity() * sizeof(float); }

// Drops a snapshot copy and gives its charge back.
struct ReleaseCopy {
  lua_State* main;
  std::size_t bytes;
  void operator()(const Map* copy) const {
    delete copy;
    release_native(main, bytes);
  }
};

}  // namespace

std::string map_key(std::string_view mod_id, std::string_view name) {
  std::string key;
  key.reserve(mod_id.size() + 1 + name.size());
  key.append(mod_id);
  key.push_back(MAP_KEY_SEPARATOR);
  key.append(name);
  return key;
}

SharedMap::SharedMap(lua_State* L, Map m, std::size_t charged)
    : map(std::move(m)), main_(binding::main_thread(L)), charged_(charged) {}

SharedMap::~SharedMap() { release_native(main_, charged_); }

void SharedMap::replace_unchecked(Map m) {
  const std::size_t bytes = map_bytes(m, sizeof(SharedMap));
  charge_native_unchecked(main_, bytes);
  Map old;
  {
    const std::lock_guard lock(mutex);
    old = std::exchange(map, std::move(m));
  }
  release_native(main_, charged_);
  charged_ = bytes;
}

std::optional<MapHandle> MapHandle::create(lua_State* L, Map m, bool checked) {
  const std::size_t bytes = map_bytes(m, sizeof(SharedMap));
  if (checked) {
    if (!charge_native(L, bytes)) return std::nullopt;
  } else {
    charge_native_unchecked(L, bytes);
  }
  // From here the shared part owns the charge; if making it fails the charge goes back.
  std::shared_ptr<SharedMap> shared;
  try {
    shared = std::make_shared<SharedMap>(L, std::move(m), bytes);
  } catch (...) {
    release_native(L, bytes);
    throw;
  }
  return MapHandle{std::move(shared), std::make_shared<SnapshotCache>()};
}

std::expected<MapSnapshot, SnapshotError> MapHandle::snapshot(lua_State* L) const {
  // Map first, then the cache; released in the reverse order.
  const std::lock_guard map_lock(map->mutex);
  const Map& m = map->map;
  const std::uint64_t version = m.version;
  const std::lock_guard cache_lock(snapshot_cache->mutex);
  auto& entry = snapshot_cache->entry;
  if (entry && entry->version == version) return entry->snapshot;

  float low = std::numeric_limits<float>::infinity();
  float high = -std::numeric_limits<float>::infinity();
  for (float s : m.samples) {
    // A NaN sample fails both comparisons and changes neither.
    if (s < low) low = s;
    if (s > high) high = s;
  }
  if (!std::isfinite(low) || !std::isfinite(high)) return std::unexpected(SnapshotError::NoFiniteValues);

  const std::size_t bytes = map_bytes(m, sizeof(Map));
  if (!charge_native(L, bytes)) return std::unexpected(SnapshotError::OutOfMemory);
  const Map* raw = nullptr;
  try {
    raw = new Map(m);
  } catch (...) {
    release_native(L, bytes);
    throw;
  }
  // The deleter runs (and gives the charge back) even if the control block cannot be made.
  MapSnapshot snapshot{std::shared_ptr<const Map>(raw, ReleaseCopy{binding::main_thread(L), bytes}), low, high};
  entry = SnapshotCache::Entry{version, snapshot};
  return snapshot;
}

}  // namespace vossik_core::script::lua_vm
