// The chunk buffer as generators see it: `BufferHandle`, the handle (class
// `Vossik.ChunkBuffer`) that chunk generation makes once per call around a fresh buffer and
// the generation context, and hands to every generator of the chunk.
//
// The context is what the registry says at the start of the call: fluid names to ids, the
// materials whose block shape is not the whole block, the passable materials, and the world
// seed. The first three are read once and shared (see LuaVm::generation_context); the
// buffer is the handle's own.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/detgen/buffer.hpp"
#include "core/fluid/layer.hpp"
#include "core/material.hpp"
#include "core/script/lua_vm/handle.hpp"

namespace vossik_core::script::lua_vm {

using material::MaterialId;

// The registry's answers a generation call works with.
struct GenerationContext {
  // Fluid full name ("mod:id") to its runtime id.
  std::map<std::string, fluid::FluidId, std::less<>> fluid_ids;
  // Material to its 27-bit cell mask, for the shapes other than the whole block.
  std::map<MaterialId, std::uint32_t> shapes;
  // The passable materials, ascending.
  std::vector<MaterialId> passable;

  // Heap bytes held, roughly: what the context charges to the host's memory account.
  [[nodiscard]] std::size_t heap_bytes() const;
};

struct BufferHandle {
  detgen::buffer::ChunkBuffer buffer;
  // Never null.
  std::shared_ptr<const GenerationContext> context;
  std::uint64_t seed = 0;

  // The block write of set_block and set_world: a shaped material becomes exactly its shape
  // (its cells, air elsewhere; the buffer expands), any other the whole block.
  void write_block(std::uint32_t x, std::uint32_t y, std::uint32_t z, MaterialId material);
};

// Native work is charged to the call's budget at one instruction per this many ids written.
inline constexpr std::uint64_t IDS_PER_INSTRUCTION = 32;

// Charges, before a write that may expand the buffer, the budget for building the cells and
// the cells' memory; nothing when the buffer is already in cell form.
void charge_expansion(lua_State* L, handle::Block<BufferHandle>* block);
// Charges, before a write that may wet a dry buffer, the memory of a full fluid layer.
void charge_fluid(lua_State* L, handle::Block<BufferHandle>* block);
// Brings the handle's charge to what its buffer holds now.
void settle_charge(lua_State* L, handle::Block<BufferHandle>* block);

// The terrain fill methods of the buffer (terrain_fills.cpp).
namespace terrain_fills {
// The `detail` option of the options table at `options`: none, smooth (true) or sampled
// (false); raises for any other value.
[[nodiscard]] std::optional<bool> fill_detail_of(lua_State* L, int options);
int fill_below_heightmap(lua_State* L);
int fill_fluid_below(lua_State* L);
int fill_density(lua_State* L);
int fill_palette(lua_State* L);
int fill_fluid_terraced(lua_State* L);
}  // namespace terrain_fills

// The surface methods of the buffer (surface_fills.cpp).
namespace surface_fills {
int fill_layers(lua_State* L);
int fill_cover(lua_State* L);
int scatter(lua_State* L);
}  // namespace surface_fills

}  // namespace vossik_core::script::lua_vm

namespace vossik_core::script::lua_vm::handle {

template <>
struct HandleType<BufferHandle> {
  static constexpr Tag tag = Tag::Buffer;
  static constexpr std::string_view name = "BufferHandle";
  static constexpr std::string_view class_name = "Vossik.ChunkBuffer";
  static std::span<const Method> methods();
  static std::size_t native_bytes(const BufferHandle& h) { return h.buffer.heap_bytes(); }
};

}  // namespace vossik_core::script::lua_vm::handle
