// Map handles: a mod's named map as every Lua value that stands for it sees it (class
// `Vossik.Map`), with the versioned snapshot that density programs read.
//
// The map and its snapshot cache are two shared parts, each behind its own mutex; copying a
// handle shares both, so a change through one value is seen through all. The map is reached
// only through `locked`. `snapshot` takes the map's lock, then the cache's, and answers an
// immutable copy of the map at its current version: a copy already made at that version is
// shared, so compilations over an unchanged map hold one copy between them, while densities
// compiled before a change keep reading the copy they took. No lock is held while anything
// can raise: failures are answered as values for the caller to raise.
//
// Native memory: the map's samples are charged once, by the shared part that owns them, and
// each snapshot copy by its own deleter, to the host's memory account; each gives its charge
// back when it is dropped. Every holder lives in the host's Lua state, so nothing outlives
// the account it charged. Handles never pass between hosts.
#pragma once

#include <lua.h>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/detgen/map.hpp"
#include "core/script/lua_vm/handle.hpp"

namespace vossik_core::script::lua_vm {

// The character between the mod id and the map name in a `vossik.maps` key.
inline constexpr char MAP_KEY_SEPARATOR = '\x1F';

// The `vossik.maps` key of mod `mod_id`'s map `name`: the mod id, U+001F, the name.
[[nodiscard]] std::string map_key(std::string_view mod_id, std::string_view name);

// The text of a snapshot of a map without a finite smallest and largest sample.
inline constexpr std::string_view NO_FINITE_VALUES = "a `map` node's map holds no finite values to read";

// One map shared by its handles, and the native charge it holds for its samples.
class SharedMap {
 public:
  SharedMap(lua_State* L, detgen::map::Map map, std::size_t charged);
  SharedMap(const SharedMap&) = delete;
  SharedMap& operator=(const SharedMap&) = delete;
  ~SharedMap();

  // Puts `m` in place of the map held, charging its samples past the limit if need be (the
  // world's stored maps are part of the world), and gives the old charge back. Allocates no
  // Lua memory. Never raises.
  void replace_unchecked(detgen::map::Map m);

  std::mutex mutex;
  detgen::map::Map map;  // guarded by `mutex`

 private:
  lua_State* main_;  // the host's main thread, whose account holds the charge
  std::size_t charged_;
};

// A snapshot: an immutable copy of a map at one version, with its smallest and largest
// sample (both finite).
struct MapSnapshot {
  std::shared_ptr<const detgen::map::Map> copy;
  float low = 0.0f;
  float high = 0.0f;
};

struct SnapshotCache {
  struct Entry {
    std::uint64_t version = 0;
    MapSnapshot snapshot;
  };
  std::mutex mutex;
  std::optional<Entry> entry;  // guarded by `mutex`
};

// Why a snapshot could not be taken.
enum class SnapshotError {
  NoFiniteValues,  // every sample NaN, or one infinite: NO_FINITE_VALUES
  OutOfMemory,     // the copy's charge did not fit under the memory limit
};

// The map of a handle, locked for as long as the guard lives.
class LockedMap {
 public:
  explicit LockedMap(SharedMap& shared) : lock_(shared.mutex), map_(shared.map) {}
  [[nodiscard]] detgen::map::Map& operator*() const { return map_; }
  [[nodiscard]] detgen::map::Map* operator->() const { return &map_; }

 private:
  std::unique_lock<std::mutex> lock_;
  detgen::map::Map& map_;
};

struct MapHandle {
  std::shared_ptr<SharedMap> map;                 // never null
  std::shared_ptr<SnapshotCache> snapshot_cache;  // never null

  // A new map with an empty snapshot cache; its samples are charged to the host of `L`.
  // With `checked` a charge past the limit answers nothing; maps a host must install
  // (the world's stored maps) pass false and are always charged. Never raises.
  [[nodiscard]] static std::optional<MapHandle> create(lua_State* L, detgen::map::Map map, bool checked);

  // The map, locked. Every method reaches the map only through this.
  [[nodiscard]] LockedMap locked() const { return LockedMap(*map); }

  // The snapshot at the map's current version (see the header). The copy's charge goes to
  // the host of `L`. Never raises.
  [[nodiscard]] std::expected<MapSnapshot, SnapshotError> snapshot(lua_State* L) const;
};

}  // namespace vossik_core::script::lua_vm

namespace vossik_core::script::lua_vm::handle {

template <>
struct HandleType<MapHandle> {
  static constexpr Tag tag = Tag::Map;
  static constexpr std::string_view name = "MapHandle";
  static constexpr std::string_view class_name = "Vossik.Map";
  static std::span<const Method> methods();
  // The shared parts carry their own charges.
  static std::size_t native_bytes(const MapHandle&) { return 0; }
};

}  // namespace vossik_core::script::lua_vm::handle
