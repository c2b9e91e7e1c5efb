// The surface methods of the chunk buffer handle: depth bands by block code (`fill_layers`),
// cover runs (`fill_cover`) and structures scattered on the surface (`scatter`).
//
// Each method borrows its receiver first, then reads and checks every argument and option in
// order (reading may run metamethods) before anything is written; a refusal writes nothing.
// The kernels report their work, evaluations and scratch to a CallMeter, so the call's budget
// and the host's memory limit hold them; the buffer's cells are charged before a kernel that
// may expand it, and the handle's charge is settled afterwards.
#include <fmt/format.h>

#include <deque>
#include <optional>
#include <vector>

#include "core/detgen/buffer.hpp"
#include "core/script/budget.hpp"
#include "core/script/lua_vm/call_meter.hpp"
#include "core/script/lua_vm/chunk_buffer.hpp"
#include "core/script/lua_vm/density.hpp"
#include "core/script/lua_vm/schematics.hpp"

namespace vossik_core::script::lua_vm::surface_fills {

namespace {

using detgen::buffer::BLOCKS;
using detgen::buffer::BufferError;
using detgen::buffer::Layer;
using DensityGuard = handle::BorrowGuard<DensityHandle, false>;

// Argument `pos`, a density handle; a userdata of another kind gets `refusal`, any other value
// the binding's conversion error.
handle::Block<DensityHandle>* density_argument(lua_State* L, int pos, std::string_view function,
                                               std::string_view refusal) {
  if (lua_type(L, pos) != LUA_TUSERDATA) {
    binding::raise(L, binding::LuaError::bad_argument(
                          pos, {}, function, binding::LuaError::from_lua(binding::kind_name(L, pos), "DensityHandle")));
  }
  auto block = handle::to_block<DensityHandle>(L, pos);
  if (!block) binding::raise(L, refusal);
  return *block;
}

// The optional density at stack index `idx`: none for nil, `refusal` for another userdata,
// the binding's conversion error for anything else.
handle::Block<DensityHandle>* optional_density(lua_State* L, int idx, std::string_view refusal) {
  const int type = lua_type(L, idx);
  if (type == LUA_TNIL || type == LUA_TNONE) return nullptr;
  if (type != LUA_TUSERDATA)
    binding::raise(L, binding::LuaError::from_lua(binding::kind_name(L, idx), "DensityHandle"));
  auto block = handle::to_block<DensityHandle>(L, idx);
  if (!block) binding::raise(L, refusal);
  return *block;
}

}  // namespace

// fill_layers(depth, code, layers)
int fill_layers(lua_State* L) {
  handle::ExclusiveReceiver<BufferHandle> self(L);
  const DensityGuard depth(L, density_argument(L, 2, "fill_layers", "fill_layers: `depth` is not a density"));
  const DensityGuard code(L, density_argument(L, 3, "fill_layers", "fill_layers: `code` is not a density"));
  binding::check_table_arg(L, 4, "fill_layers");
  lua_settop(L, 4);
  CallMeter meter(L);
  std::vector<Layer> layers;
  for (lua_Integer i = 1;; ++i) {
    meter.work(1);
    const int type = lua_geti(L, 4, i);
    if (type == LUA_TNIL) {
      lua_pop(L, 1);
      break;
    }
    if (type != LUA_TTABLE) binding::raise(L, binding::LuaError::from_lua(binding::kind_name(L, -1), "table"));
    const auto material = binding::field<MaterialId>(L, -1, "material");
    if (!material) binding::raise(L, "fill_layers: a layer needs a numeric `material`");
    const auto layer_code = binding::field<std::int32_t>(L, -1, "code");
    if (!layer_code) binding::raise(L, "fill_layers: a layer needs an integer `code`");
    const auto from = binding::field<std::optional<float>>(L, -1, "from");
    const auto to = binding::field<float>(L, -1, "to");
    if (!to) binding::raise(L, "fill_layers: a layer needs a `to` depth");
    lua_pop(L, 1);
    push_metered(meter, layers, Layer{*layer_code, from && *from ? **from : 0.0f, *to, *material});
  }
  if (layers.empty()) binding::raise(L, "fill_layers: no layers");
  // Every cell of every crossed block may try every layer.
  meter.work(layers.size() * BLOCKS * 27);
  charge_expansion(L, self.block());
  const auto done = self->buffer.fill_layers(depth->density, code->density, self->seed, layers, meter);
  settle_charge(L, self.block());
  if (!done) binding::raise(L, done.error().message());
  return 0;
}

// fill_cover(material, options)
int fill_cover(lua_State* L) {
  handle::ExclusiveReceiver<BufferHandle> self(L);
  const auto material = binding::arg<MaterialId>(L, 2, "fill_cover");
  std::uint32_t cells = 1;
  std::optional<DensityGuard> take;
  if (!lua_isnoneornil(L, 3)) {
    binding::check_table_arg(L, 3, "fill_cover");
    lua_settop(L, 3);
    const auto given = binding::field<std::optional<std::uint32_t>>(L, 3, "cells");
    if (!given) binding::raise(L, given.error());
    if (*given) {
      if (**given < 1 || **given > 9)
        binding::raise(L, fmt::format("fill_cover: `cells` is 1 to {}, not {}", 9, **given));
      cells = **given;
    }
    lua_getfield(L, 3, "take");  // stays at 4 while it is borrowed
    if (auto* block = optional_density(L, 4, "fill_cover: `take` is not a density")) take.emplace(L, block);
  }
  CallMeter meter(L);
  charge_expansion(L, self.block());
  const auto done = self->buffer.fill_cover(material, cells, take ? &(*take)->density : nullptr, self->seed,
                                            self->context->passable, meter);
  settle_charge(L, self.block());
  if (!done) binding::raise(L, done.error().message());
  return 0;
}

// scatter(spec) -> the placements that wrote into this chunk
int scatter(lua_State* L) {
  handle::ExclusiveReceiver<BufferHandle> self(L);
  binding::check_table_arg(L, 2, "scatter");
  lua_settop(L, 2);
  // The handles stay on the stack while they are borrowed: depth at 3, stand at 4, and the
  // schematics in a table of their own at 5, so nothing a metamethod does frees them.
  if (lua_getfield(L, 2, "depth") != LUA_TUSERDATA) binding::raise(L, "scatter: `depth` is the terrain density");
  auto depth_block = handle::to_block<DensityHandle>(L, 3);
  if (!depth_block) binding::raise(L, "scatter: `depth` is not a density");
  const DensityGuard depth(L, *depth_block);
  lua_getfield(L, 2, "stand");
  std::optional<DensityGuard> stand;
  if (auto* block = optional_density(L, 4, "scatter: `stand` is not a density")) stand.emplace(L, block);

  CallMeter meter(L);
  constexpr std::string_view NOT_A_LIST = "scatter: `schematics` is a list from game.schematic";
  if (lua_getfield(L, 2, "schematics") != LUA_TTABLE) binding::raise(L, NOT_A_LIST);
  lua_newtable(L);  // 6: the handles, held
  lua_Integer count = 0;
  for (;; ++count) {
    meter.work(1);
    const int type = lua_geti(L, 5, count + 1);
    if (type == LUA_TNIL) {
      lua_pop(L, 1);
      break;
    }
    if (type != LUA_TUSERDATA) binding::raise(L, NOT_A_LIST);
    lua_rawseti(L, 6, count + 1);
  }
  std::deque<handle::BorrowGuard<SchematicHandle, false>> guards;
  std::vector<const detgen::buffer::Schematic*> list;
  for (lua_Integer i = 1; i <= count; ++i) {
    lua_rawgeti(L, 6, i);
    auto block = handle::to_block<SchematicHandle>(L, -1);
    lua_pop(L, 1);
    if (!block) binding::raise(L, "scatter: every schematic comes from game.schematic");
    meter.hold(sizeof(void*) * 3);
    guards.emplace_back(L, *block);
    list.push_back(&(*block)->value().schematic);
  }

  detgen::buffer::ScatterSpec spec;
  spec.depth = &depth->density;
  spec.stand = stand ? &(*stand)->density : nullptr;
  spec.schematics = list;
  const auto cell = binding::field<std::optional<std::uint32_t>>(L, 2, "cell");
  if (!cell) binding::raise(L, cell.error());
  spec.cell = cell->value_or(4);
  if (spec.cell < 1 || spec.cell > 64)
    binding::raise(L, fmt::format("scatter: `cell` is 1 to 64 blocks, not {}", spec.cell));
  const auto chance = binding::field<std::optional<float>>(L, 2, "chance");
  if (!chance) binding::raise(L, chance.error());
  spec.chance = chance->value_or(1.0f);
  if (spec.chance < 0.0f) spec.chance = 0.0f;
  if (spec.chance > 1.0f) spec.chance = 1.0f;
  const auto salt = binding::field<std::optional<std::int64_t>>(L, 2, "salt");
  if (!salt) binding::raise(L, salt.error());
  spec.salt = static_cast<std::uint64_t>(salt->value_or(0));
  const auto sink = binding::field<std::optional<std::int32_t>>(L, 2, "sink");
  if (!sink) binding::raise(L, sink.error());
  spec.sink = sink->value_or(1);

  if (list.empty()) {
    lua_pushinteger(L, 0);
    return 1;
  }
  charge_expansion(L, self.block());
  const auto placed = self->buffer.scatter(self->seed, spec, meter);
  settle_charge(L, self.block());
  if (!placed) binding::raise(L, placed.error().message());
  binding::push(L, *placed);
  return 1;
}

}  // namespace vossik_core::script::lua_vm::surface_fills
