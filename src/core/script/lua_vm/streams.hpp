// Random streams and heightmaps of the generator scripting API: `game.rng_stream` makes a
// `StreamHandle` (class `Vossik.Stream`) drawing from one named stream of one chunk, and
// `game.noise_heightmap` and `game.flat_heightmap` make a `Heightmap` (class
// `Vossik.Heightmap`), one chunk's 256 column heights made natively, which
// `buf:fill_below_heightmap` consumes. Neither lets a mod read samples back in bulk.
//
// Both functions read a chunk position table (`x`, `y`, `z` required, `seed` optional);
// the stream's name is taken as given, so every mod opening one name for one chunk and
// seed draws the same sequence.
#pragma once

#include <lua.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "core/detgen/rng.hpp"
#include "core/script/lua_vm/handle.hpp"

namespace vossik_core::script::lua_vm {

struct StreamHandle {
  detgen::rng::StreamRng rng;
};

// One chunk's column heights, world heights at index x + 16z.
struct Heightmap {
  std::vector<std::int32_t> heights;
};

// The seed under `key` of the table at `table`: absent or nil gives 0, otherwise the value's
// 64 bits as `bits_from_lua` reads "a seed"; its refusal is raised.
[[nodiscard]] std::uint64_t seed_in(lua_State* L, int table, std::string_view key);

// `noise_heightmap`, `flat_heightmap` and `rng_stream` as Lua functions.
int noise_heightmap(lua_State* L);
int flat_heightmap(lua_State* L);
int rng_stream(lua_State* L);

}  // namespace vossik_core::script::lua_vm

namespace vossik_core::script::lua_vm::handle {

template <>
struct HandleType<StreamHandle> {
  static constexpr Tag tag = Tag::Stream;
  static constexpr std::string_view name = "StreamHandle";
  static constexpr std::string_view class_name = "Vossik.Stream";
  static std::span<const Method> methods();
  static std::size_t native_bytes(const StreamHandle&) { return 0; }
};

template <>
struct HandleType<Heightmap> {
  static constexpr Tag tag = Tag::Heightmap;
  static constexpr std::string_view name = "Heightmap";
  static constexpr std::string_view class_name = "Vossik.Heightmap";
  static std::span<const Method> methods();
  static std::size_t native_bytes(const Heightmap& h) { return h.heights.capacity() * sizeof(std::int32_t); }
};

}  // namespace vossik_core::script::lua_vm::handle
