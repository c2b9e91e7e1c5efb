// The methods of the chunk buffer handle.
#include "core/script/lua_vm/chunk_buffer.hpp"

#include <fmt/format.h>

#include <array>

#include "core/script/budget.hpp"

namespace vossik_core::script::lua_vm {

namespace {

using detgen::buffer::BLOCKS;
using detgen::buffer::CELLS;
using Block = handle::Block<BufferHandle>;

// A map node: key, value and about three pointers of tree links and colour.
constexpr std::size_t MAP_NODE = 4 * sizeof(void*);

// Chunk-local block coordinates run from 0 to 15 on each axis.
[[noreturn]] void outside_chunk(lua_State* L, std::uint32_t x, std::uint32_t y, std::uint32_t z) {
  binding::raise(L, fmt::format("block ({}, {}, {}) is outside the chunk", x, y, z));
}

// fill_all(material)
int fill_all(lua_State* L) {
  handle::ExclusiveReceiver<BufferHandle> self(L);
  const auto material = binding::arg<MaterialId>(L, 2, "fill_all");
  // This charges a whole-chunk write before the fill, whatever the buffer held.
  budget::charge(L, BLOCKS / IDS_PER_INSTRUCTION);
  self->buffer.fill_all(material);
  // The handle's memory charge is set again from the buffer's native size after the fill.
  settle_charge(L, self.block());
  return 0;
}

// set_block(x, y, z, material), chunk-local
int set_block(lua_State* L) {
  handle::ExclusiveReceiver<BufferHandle> self(L);
  const auto x = binding::arg<std::uint32_t>(L, 2, "set_block");
  const auto y = binding::arg<std::uint32_t>(L, 3, "set_block");
  const auto z = binding::arg<std::uint32_t>(L, 4, "set_block");
  const auto material = binding::arg<MaterialId>(L, 5, "set_block");
  // Only the upper bound is checked, since the coordinates are unsigned.
  if (x > 15 || y > 15 || z > 15) outside_chunk(L, x, y, z);
  // A shaped material is written as cells, so the expansion is charged first; charge_expansion
  // returns at once if the buffer is already in cell form.
  if (self->context->shapes.contains(material)) charge_expansion(L, self.block());
  self->write_block(x, y, z, material);
  return 0;
}

// set_world(x, y, z, material) -> landed, world block coordinates
int set_world(lua_State* L) {
  handle::ExclusiveReceiver<BufferHandle> self(L);
  const auto x = binding::arg<std::int32_t>(L, 2, "set_world");
  const auto y = binding::arg<std::int32_t>(L, 3, "set_world");
  const auto z = binding::arg<std::int32_t>(L, 4, "set_world");
  const auto material = binding::arg<MaterialId>(L, 5, "set_world");
  const coords::ChunkPos pos = self->buffer.pos();
  // An arithmetic shift floors, so x = -17 lands in chunk -2 at local x 15 (-17 & 15).
  const bool lands = (x >> 4) == pos.x && (y >> 4) == pos.y && (z >> 4) == pos.z;
  if (lands) {
    if (self->context->shapes.contains(material)) charge_expansion(L, self.block());
    self->write_block(static_cast<std::uint32_t>(x & 15), static_cast<std::uint32_t>(y & 15),
                      static_cast<std::uint32_t>(z & 15), material);
  }
  // A write outside this chunk is dropped and answers false.
  lua_pushboolean(L, lands ? 1 : 0);
  return 1;
}

// set_subnode_world(x, y, z, material) -> landed, world cell coordinates
int set_subnode_world(lua_State* L) {
  handle::ExclusiveReceiver<BufferHandle> self(L);
  const auto x = binding::arg<std::int32_t>(L, 2, "set_subnode_world");
  const auto y = binding::arg<std::int32_t>(L, 3, "set_subnode_world");
  const auto z = binding::arg<std::int32_t>(L, 4, "set_subnode_world");
  const auto material = binding::arg<MaterialId>(L, 5, "set_subnode_world");
  const coords::SubNodePos cell{x, y, z};
  // Any sub-node write needs cell form, so the expansion is charged whatever the material is, but
  // only when the cell lies in this chunk.
  if (cell.block().chunk() == self->buffer.pos()) charge_expansion(L, self.block());
  lua_pushboolean(L, self->buffer.set_subnode_world(cell, material) ? 1 : 0);
  return 1;
}

// set_subnode(bx, by, bz, sx, sy, sz, material), chunk-local block and cell in it
int set_subnode(lua_State* L) {
  handle::ExclusiveReceiver<BufferHandle> self(L);
  std::array<std::uint32_t, 6> at{};
  // Arguments 2 to 4 are the block, and 5 to 7 are the cell inside it.
  for (int i = 0; i < 6; ++i) at[static_cast<std::size_t>(i)] = binding::arg<std::uint32_t>(L, 2 + i, "set_subnode");
  const auto material = binding::arg<MaterialId>(L, 8, "set_subnode");
  if (at[0] > 15 || at[1] > 15 || at[2] > 15) outside_chunk(L, at[0], at[1], at[2]);
  if (at[3] > 2 || at[4] > 2 || at[5] > 2) {
    binding::raise(L, fmt::format("sub-node ({}, {}, {}) is outside the 3x3x3 block", at[3], at[4], at[5]));
  }
  charge_expansion(L, self.block());
  // The cell index is 3 × block + sub-node, so block 15, sub-node 2 gives cell 47, the last of 48
  // on that axis.
  self->buffer.set_cell(3 * at[0] + at[3], 3 * at[1] + at[4], 3 * at[2] + at[5], material);
  return 0;
}

// is_expanded() -> whether the buffer is in cell form
int is_expanded(lua_State* L) {
  const handle::Receiver<BufferHandle> self(L);
  lua_pushboolean(L, self->buffer.is_expanded() ? 1 : 0);
  return 1;
}

// The class's methods in their documented order.
constexpr std::array<handle::Method, 14> BUFFER_METHODS = {{
    {"fill_all", &handle::method<fill_all>},
    {"fill_below_heightmap", &handle::method<terrain_fills::fill_below_heightmap>},
    {"fill_fluid_below", &handle::method<terrain_fills::fill_fluid_below>},
    {"fill_density", &handle::method<terrain_fills::fill_density>},
    {"fill_layers", &handle::method<surface_fills::fill_layers>},
    {"fill_cover", &handle::method<surface_fills::fill_cover>},
    {"fill_palette", &handle::method<terrain_fills::fill_palette>},
    {"scatter", &handle::method<surface_fills::scatter>},
    {"fill_fluid_terraced", &handle::method<terrain_fills::fill_fluid_terraced>},
    {"set_block", &handle::method<set_block>},
    {"set_world", &handle::method<set_world>},
    {"set_subnode_world", &handle::method<set_subnode_world>},
    {"set_subnode", &handle::method<set_subnode>},
    {"is_expanded", &handle::method<is_expanded>},
}};

}  // namespace

void charge_expansion(lua_State* L, Block* block) {
  const detgen::buffer::ChunkBuffer& buffer = block->value().buffer;
  // Expansion is charged once: an expanded buffer pays nothing more here.
  if (buffer.is_expanded()) return;
  budget::charge(L, CELLS / IDS_PER_INSTRUCTION);
  // The new memory charge is the cell array plus whatever the buffer holds beyond its block array.
  const std::size_t fluid = buffer.heap_bytes() - BLOCKS * sizeof(MaterialId);
  handle::recharge(L, block, CELLS * sizeof(MaterialId) + fluid);
}

void charge_fluid(lua_State* L, Block* block) {
  const detgen::buffer::ChunkBuffer& buffer = block->value().buffer;
  // This charges only when the fluid layer is still dry, adding one full layer's bytes to the
  // current heap size.
  if (!buffer.fluid().is_dry()) return;
  handle::recharge(L, block, buffer.heap_bytes() + fluid::layer::BLOCKS * sizeof(fluid::Fluid));
}

void settle_charge(lua_State* L, Block* block) {
  // The charge is set to the handle's full native size, recomputed from its current contents.
  handle::recharge(L, block, handle::HandleType<BufferHandle>::native_bytes(block->value()));
}

std::size_t GenerationContext::heap_bytes() const {
  // This is an estimate: passable counts by capacity, each shape entry is a map node plus 8 bytes,
  // and each fluid id is a node, a string object, 8 bytes and the name's heap capacity.
  std::size_t bytes = passable.capacity() * sizeof(MaterialId) + shapes.size() * (MAP_NODE + 8);
  for (const auto& [name, id] : fluid_ids) bytes += MAP_NODE + sizeof(std::string) + 8 + name.capacity();
  return bytes;
}

void BufferHandle::write_block(std::uint32_t x, std::uint32_t y, std::uint32_t z, MaterialId material) {
  // A material with no shape sets one block id; a shaped one becomes a 3x3x3 cell pattern.
  const auto shape = context->shapes.find(material);
  if (shape == context->shapes.end()) {
    buffer.set_block(x, y, z, material);
    return;
  }
  block::Cells cells{};
  // Bit i of the shape mask picks cell i: a set bit gets the material and a clear bit gets AIR, so
  // a mask of 1 fills only cell 0.
  for (std::size_t i = 0; i < cells.size(); ++i) cells[i] = ((shape->second >> i) & 1u) != 0 ? material : material::AIR;
  buffer.set_block_cells(x, y, z, cells);
}

}  // namespace vossik_core::script::lua_vm

namespace vossik_core::script::lua_vm::handle {

// This hands Lua the fixed table of fourteen buffer methods.
std::span<const Method> HandleType<BufferHandle>::methods() { return BUFFER_METHODS; }

}  // namespace vossik_core::script::lua_vm::handle
