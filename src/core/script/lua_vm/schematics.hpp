// Schematics as mods see them: `SchematicHandle` (class `Vossik.Schematic`), made by
// `game.schematic` from blocks already cut or by `game.schematic_shapes` from shapes, taken by
// the buffer's `scatter` and by `game.stamp_schematic`, which queues one into the running world.
//
// A handle never changes and charges its block list to the host's memory account while it
// lives. Building one charges the call's budget for every table entry read and every cell of
// every shape's box, and holds the raster's memory while it runs.
#pragma once

#include <lua.h>

#include <span>
#include <string_view>

#include "core/detgen/buffer.hpp"
#include "core/script/lua_vm/handle.hpp"

namespace vossik_core::script::lua_vm {

struct SchematicHandle {
  detgen::buffer::Schematic schematic;
};

}  // namespace vossik_core::script::lua_vm

namespace vossik_core::script::lua_vm::handle {

template <>
struct HandleType<SchematicHandle> {
  static constexpr Tag tag = Tag::Schematic;
  static constexpr std::string_view name = "SchematicHandle";
  static constexpr std::string_view class_name = "Vossik.Schematic";
  static std::span<const Method> methods();
  static std::size_t native_bytes(const SchematicHandle& h) { return h.schematic.heap_bytes(); }
};

}  // namespace vossik_core::script::lua_vm::handle
