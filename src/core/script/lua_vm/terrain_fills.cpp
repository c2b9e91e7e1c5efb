// The terrain fills of the chunk buffer handle: below a heightmap, fluid below a level,
// densities, palettes and terraced fluid bodies.
//
// Each method converts and checks every argument (and reads its option tables, whose
// metamethods may run Lua) before it charges the call's budget and writes; a kernel error is
// raised with its text. A fill that may expand the buffer charges the cells' memory before
// it runs, and the handle's charge is settled to what the buffer holds afterwards.
#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "core/detgen/buffer.hpp"
#include "core/script/budget.hpp"
#include "core/script/lua_vm/charges.hpp"
#include "core/script/lua_vm/chunk_buffer.hpp"
#include "core/script/lua_vm/density.hpp"
#include "core/script/lua_vm/streams.hpp"

namespace vossik_core::script::lua_vm::terrain_fills {

namespace {

using detgen::buffer::Band;
using detgen::buffer::BLOCKS;
using detgen::buffer::BufferError;
using Block = handle::Block<BufferHandle>;

// Samples of the corner lattice the detail fills evaluate, and of the column plane.
constexpr std::uint64_t LATTICE_SAMPLES = 18 * 18 * 18;
constexpr std::uint64_t PLANE_SAMPLES = 18 * 18;

[[noreturn]] void no_fluid(lua_State* L, std::string_view name) {
  binding::raise(L, fmt::format("no fluid called `{}` — register it with game.register_fluid, and name it in full, "
                                "as \"your_mod:its_id\"",
                                name));
}

fluid::FluidId fluid_id(lua_State* L, const BufferHandle& h, std::string_view name) {
  const auto found = h.context->fluid_ids.find(name);
  if (found == h.context->fluid_ids.end()) no_fluid(L, name);
  return found->second;
}

// Charges the evaluation of a density fill: the block grid, or the lattice and, sampled,
// the cells of every block that could be crossed.
void charge_fill(lua_State* L, const detgen::density::Density& d, std::optional<bool> detail) {
  std::uint64_t samples = BLOCKS;
  if (detail) samples = LATTICE_SAMPLES + (*detail ? 0 : BLOCKS * 27);
  charge_evaluation(L, d, samples);
}

void raise_buffer_error(lua_State* L, const BufferError& e) { binding::raise(L, e.message()); }

}  // namespace

std::optional<bool> fill_detail_of(lua_State* L, int options) {
  if (lua_isnoneornil(L, options)) return std::nullopt;
  if (lua_type(L, options) != LUA_TTABLE) {
    binding::raise(L, binding::LuaError::from_lua(binding::kind_name(L, options), "table"));
  }
  auto detail = binding::field<std::optional<std::string>>(L, options, "detail");
  if (!detail) binding::raise(L, detail.error());
  if (!*detail) return std::nullopt;
  if (**detail == "smooth") return true;
  if (**detail == "sampled") return false;
  binding::raise(L, fmt::format("fill_density: `detail` is 'sampled' or 'smooth', not `{}`", **detail));
}

// fill_below_heightmap(heightmap, material)
int fill_below_heightmap(lua_State* L) {
  handle::ExclusiveReceiver<BufferHandle> self(L);
  const handle::Borrow<Heightmap> heights(L, 2, "fill_below_heightmap");
  const auto material = binding::arg<MaterialId>(L, 3, "fill_below_heightmap");
  if (heights->heights.size() != 256) raise_buffer_error(L, BufferError::heightmap_columns(heights->heights.size()));
  budget::charge(L, BLOCKS / IDS_PER_INSTRUCTION);
  detgen::buffer::ChunkBuffer& buffer = self->buffer;
  const std::int64_t y0 = buffer.pos().origin().y;
  for (std::uint32_t z = 0; z < 16; ++z) {
    for (std::uint32_t x = 0; x < 16; ++x) {
      const std::int64_t d = std::int64_t{heights->heights[x + 16 * z]} - y0;
      const auto rows = static_cast<std::uint32_t>(std::clamp<std::int64_t>(d, 0, 16));
      for (std::uint32_t y = 0; y < rows; ++y) buffer.set_block(x, y, z, material);
    }
  }
  return 0;
}

// fill_fluid_below(level, fluid)
int fill_fluid_below(lua_State* L) {
  handle::ExclusiveReceiver<BufferHandle> self(L);
  const auto level = binding::arg<std::int32_t>(L, 2, "fill_fluid_below");
  const auto name = binding::arg<std::string>(L, 3, "fill_fluid_below");
  const fluid::FluidId id = fluid_id(L, *self, name);
  budget::charge(L, BLOCKS / IDS_PER_INSTRUCTION);
  // The fluid layer may become full storage: charged before it is.
  charge_fluid(L, self.block());
  self->buffer.fill_fluid_below(level, id);
  settle_charge(L, self.block());
  return 0;
}

// fill_density(density, material, options)
int fill_density(lua_State* L) {
  handle::ExclusiveReceiver<BufferHandle> self(L);
  const handle::Borrow<DensityHandle> d(L, 2, "fill_density");
  const auto material = binding::arg<MaterialId>(L, 3, "fill_density");
  const std::optional<bool> detail = fill_detail_of(L, 4);
  charge_fill(L, d->density, detail);
  if (detail) charge_expansion(L, self.block());
  const auto done = detail ? self->buffer.fill_density_detail(d->density, self->seed, material, *detail)
                           : self->buffer.fill_density(d->density, self->seed, material);
  settle_charge(L, self.block());
  if (!done) raise_buffer_error(L, done.error());
  return 0;
}

// fill_palette(density, bands, options)
int fill_palette(lua_State* L) {
  handle::ExclusiveReceiver<BufferHandle> self(L);
  const handle::Borrow<DensityHandle> d(L, 2, "fill_palette");
  if (lua_type(L, 3) != LUA_TTABLE) {
    binding::raise(L, binding::LuaError::bad_argument(3, {}, "fill_palette",
                                                      binding::LuaError::from_lua(binding::kind_name(L, 3), "table")));
  }
  // Every band is read and checked, but no more are kept than a palette may hold: a list
  // past that is refused by its count.
  std::vector<Band> bands;
  std::size_t count = 0;
  for (lua_Integer i = 1;; ++i) {
    budget::charge(L, 1);
    const int type = lua_geti(L, 3, i);
    if (type == LUA_TNIL) {
      lua_pop(L, 1);
      break;
    }
    if (type != LUA_TTABLE) binding::raise(L, binding::LuaError::from_lua(binding::kind_name(L, -1), "table"));
    const auto above = binding::field<float>(L, -1, "above");
    const auto material = binding::field<MaterialId>(L, -1, "material");
    if (!above || !material) binding::raise(L, "fill_palette: every band is `{ above = <number>, material = <id> }`");
    if (++count <= detgen::buffer::MAX_BANDS) bands.push_back(Band{*above, *material});
    lua_pop(L, 1);
  }
  if (count > detgen::buffer::MAX_BANDS) {
    detgen::buffer::PaletteError too_many(detgen::buffer::PaletteError::Kind::TooManyBands);
    too_many.count = count;
    binding::raise(L, fmt::format("fill_palette: {}", too_many.message()));
  }
  if (auto checked = detgen::buffer::check_palette(bands); !checked) {
    binding::raise(L, fmt::format("fill_palette: {}", checked.error().message()));
  }
  const std::optional<bool> detail = fill_detail_of(L, 4);
  charge_fill(L, d->density, detail);
  budget::charge(L, charges::instructions_for(bands.size() * (detail ? LATTICE_SAMPLES : BLOCKS), charges::MAP_SAMPLE));
  if (detail) charge_expansion(L, self.block());
  const auto done = detail ? self->buffer.fill_palette_detail(d->density, self->seed, bands, *detail)
                           : self->buffer.fill_palette(d->density, self->seed, bands);
  settle_charge(L, self.block());
  if (!done) raise_buffer_error(L, done.error());
  return 0;
}

// fill_fluid_terraced{ level, within, fluid, lip } -> blocks that became lips
int fill_fluid_terraced(lua_State* L) {
  handle::ExclusiveReceiver<BufferHandle> self(L);
  if (lua_type(L, 2) != LUA_TTABLE) {
    binding::raise(L, binding::LuaError::bad_argument(2, {}, "fill_fluid_terraced",
                                                      binding::LuaError::from_lua(binding::kind_name(L, 2), "table")));
  }
  lua_settop(L, 2);
  // The borrowed handles stay on the stack (3 and 4) for as long as they are borrowed.
  std::optional<handle::BorrowGuard<DensityHandle, false>> level;
  std::optional<handle::BorrowGuard<DensityHandle, false>> within;
  if (lua_getfield(L, 2, "level") != LUA_TUSERDATA) {
    binding::raise(L, "fill_fluid_terraced: `level` is a density of world heights");
  }
  auto level_block = handle::to_block<DensityHandle>(L, 3);
  if (!level_block) binding::raise(L, "fill_fluid_terraced: `level` is not a density");
  level.emplace(L, *level_block);
  const int within_type = lua_getfield(L, 2, "within");
  if (within_type == LUA_TUSERDATA) {
    auto within_block = handle::to_block<DensityHandle>(L, 4);
    if (!within_block) binding::raise(L, "fill_fluid_terraced: `within` is not a density");
    within.emplace(L, *within_block);
  } else if (within_type != LUA_TNIL) {
    binding::raise(L, binding::LuaError::from_lua(binding::kind_name(L, 4), "DensityHandle"));
  }
  const auto name = binding::field<std::string>(L, 2, "fluid");
  if (!name) binding::raise(L, "fill_fluid_terraced: `fluid` is a fluid's full id");
  const fluid::FluidId id = fluid_id(L, *self, *name);
  const auto lip = binding::field<std::optional<MaterialId>>(L, 2, "lip");
  if (!lip) binding::raise(L, lip.error());

  // The level over the plane and two refining samples a column; `within` over the plane.
  charge_evaluation(L, (*level)->density, 3 * PLANE_SAMPLES);
  if (within) charge_evaluation(L, (*within)->density, PLANE_SAMPLES);
  budget::charge(L, 2 * BLOCKS / IDS_PER_INSTRUCTION);
  charge_fluid(L, self.block());
  const detgen::buffer::Terrace terrace{&(*level)->density, within ? &(*within)->density : nullptr, id, *lip};
  const auto lips = self->buffer.fill_fluid_terraced(terrace, self->seed);
  settle_charge(L, self.block());
  if (!lips) raise_buffer_error(L, lips.error());
  binding::push(L, *lips);
  return 1;
}

}  // namespace vossik_core::script::lua_vm::terrain_fills
