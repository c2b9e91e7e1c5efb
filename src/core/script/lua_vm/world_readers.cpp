// `game.get_block`, `game.get_light`, `game.surface_at`, `game.looking_at` and `game.heading`:
// reads of the running world through the sight and light slots, and the heading of a
// direction on the ground, the same bits on every machine.
#include <lauxlib.h>

#include <algorithm>
#include <cmath>
#include <variant>

#include "core/detgen/trig.hpp"
#include "core/light/source.hpp"
#include "core/script/binding.hpp"
#include "core/script/budget.hpp"
#include "core/script/lua_vm.hpp"
#include "core/script/lua_vm/call_meter.hpp"
#include "core/script/lua_vm/stars.hpp"
#include "core/script/lua_vm/world_args.hpp"
#include "core/sight.hpp"

namespace vossik_core::script::lua_vm {

namespace {

using SightSlot = std::shared_ptr<vm::AccessSlot<sight::Access>>;

// The deepest column `surface_at` hands on; the server looks no further either.
constexpr std::uint32_t MAX_DEPTH = 256;
// Used when the `depth` field is absent. Any depth, given or defaulted, is then capped at
// MAX_DEPTH.
constexpr std::uint32_t DEFAULT_DEPTH = 64;

using world_args::set_integer;

// Pushes the answer of `get_block` for one reading.
int push_reading(lua_State* L, const sight::Reading& reading) {
  // A uniform cell gives `{material, occupancy}` straight from the reading.
  if (const auto* single = std::get_if<sight::Single>(&reading)) {
    lua_createtable(L, 0, 2);
    set_integer(L, "material", single->material);
    set_integer(L, "occupancy", single->occupancy);
    return 1;
  }
  // A mixed cell gives its 27 sub-cells as a 1-based Lua array. Occupancy is rebuilt with bit i
  // set for each non-air sub-cell. For example, only sub-cells 0 and 26 solid gives 1 + 2^26.
  if (const auto* mixed = std::get_if<sight::Mixed>(&reading)) {
    lua_createtable(L, 0, 2);
    lua_createtable(L, 27, 0);
    std::uint32_t occupancy = 0;
    for (std::size_t i = 0; i < 27; ++i) {
      lua_pushinteger(L, mixed->cells[i]);
      lua_rawseti(L, -2, static_cast<lua_Integer>(i + 1));
      if (mixed->cells[i] != material::AIR) occupancy |= std::uint32_t{1} << i;
    }
    lua_setfield(L, -2, "cells");
    set_integer(L, "occupancy", occupancy);
    return 1;
  }
  // Any other kind of reading answers nil.
  lua_pushnil(L);
  return 1;
}

// look(r) of the heading: atan over [0, 1] from the table, interpolated in 32-bit floats.
float look(float r) {
  // Scales r in [0, 1] to t in [0, 256], then interpolates between table entries i and j. At r =
  // 1, i = 256 and j is clamped to 256 with f = 0, so the table needs 257 entries. At r = 0.5, t =
  // 128 and the result is exactly entry 128.
  const float t = 256.0f * r;
  const auto i = static_cast<std::size_t>(std::min(t, 256.0f));
  const float f = t - static_cast<float>(i);
  const std::size_t j = std::min<std::size_t>(i, 255) + 1;
  const auto& unit = detgen::trig::ATAN_UNIT;
  return (unit[j] - unit[i]) * f + unit[i];
}

float heading_of(float dx, float dz) {
  constexpr float HALF_PI = 1.5707964f;
  constexpr float PI = 3.1415927f;
  // Non-finite input and the zero vector both give heading 0, so the result is always finite.
  if (!std::isfinite(dx) || !std::isfinite(dz)) return 0.0f;
  if (dx == 0.0f && dz == 0.0f) return 0.0f;
  const float ax = std::fabs(dx);
  const float az = std::fabs(dz);
  // Keeps the table's argument as the smaller magnitude over the larger, at most 1 even after
  // float rounding. When x dominates, the angle is taken as a complement. The result measures from
  // +z toward +x: (0, 1) gives look(0), and (1, 0) gives HALF_PI minus look(0).
  float m = az >= ax ? look(std::min(1.0f, ax / az)) : HALF_PI - look(std::min(1.0f, az / ax));
  // A negative z reflects the angle into the far half-turn, and a negative x mirrors its sign. The
  // result therefore lies in [-PI, PI].
  if (dz < 0.0f) m = PI - m;
  if (dx < 0.0f) m = -m;
  return m;
}

}  // namespace

void LuaVm::light_reader(lua_State* L, const std::shared_ptr<vm::AccessSlot<light::LightSource>>& slot) {
  binding::push_closure(L, [slot](lua_State* s) {
    budget::charge(s, charges::LOOKUP_CALL);
    world_args::need_table(s, 1, "get_light");
    const coords::BlockPos pos = world_args::block_of(s, 1);
    const std::string_view domain = world_args::domain_of(s, 1);
    const auto light = slot->get();
    // With no light source in the slot, every channel reads 0.
    const std::uint16_t value = light ? light->light_at(domain, pos) : 0;
    lua_createtable(s, 0, 4);
    // The 16-bit value holds four 4-bit channels, from the top: sun, r, g, b. For example, 0xF80A
    // gives sun 15, r 8, g 0, b 10.
    set_integer(s, "sun", (value >> 12) & 0xF);
    set_integer(s, "r", (value >> 8) & 0xF);
    set_integer(s, "g", (value >> 4) & 0xF);
    set_integer(s, "b", value & 0xF);
    return 1;
  });
}

void LuaVm::surface_reader(lua_State* L, const SightSlot& slot) {
  binding::push_closure(L, [slot](lua_State* s) {
    budget::charge(s, charges::SPEC_CALL);
    world_args::need_table(s, 1, "surface_at");
    // Missing or non-integer `x`, `z` or `from` raise; only `depth` may be absent.
    auto need = [s](const char* key) {
      auto v = binding::field<std::int32_t>(s, 1, key);
      if (!v) binding::raise(s, v.error());
      return *v;
    };
    const std::int32_t x = need("x");
    const std::int32_t z = need("z");
    const std::int32_t from = need("from");
    auto depth = binding::field<std::optional<std::uint32_t>>(s, 1, "depth");
    if (!depth) binding::raise(s, depth.error());
    lua_getfield(s, 1, "skip_passable");
    // Any truthy value counts, and absent counts as false.
    const bool skip_passable = lua_toboolean(s, -1) != 0;
    lua_getfield(s, 1, "skip_fluid");
    const bool skip_fluid = lua_toboolean(s, -1) != 0;
    lua_pop(s, 2);
    const std::string_view domain = world_args::domain_of(s, 1);
    const auto sight = slot->get();
    // An empty slot answers nil before the per-row charge, so only the base call charge is paid.
    if (!sight) {
      lua_pushnil(s);
      return 1;
    }
    // For example, `depth = 1000` scans and charges 256 rows, while no depth scans 64.
    const std::uint32_t rows = std::min(depth->value_or(DEFAULT_DEPTH), MAX_DEPTH);
    budget::charge(s, charges::instructions_for(rows, charges::SURFACE_ROW));
    const auto surface = sight->surface_at(domain, x, z, from, rows, skip_passable, skip_fluid);
    if (!surface) {
      lua_pushnil(s);
      return 1;
    }
    lua_createtable(s, 0, surface->fluid ? 5 : 3);
    set_integer(s, "y", surface->y);
    set_integer(s, "material", surface->material);
    set_integer(s, "occupancy", surface->occupancy);
    if (surface->fluid) {
      // The fluid word holds the fluid kind in bits 5 to 12 and the volume in its low 5 bits. For
      // example, 101 gives fluid 3 and volume 5.
      set_integer(s, "fluid", (*surface->fluid >> 5) & 0xFF);
      set_integer(s, "volume", *surface->fluid & 31);
    }
    return 1;
  });
}

void LuaVm::crosshair_reader(lua_State* L, const SightSlot& slot) {
  binding::push_closure(L, [slot](lua_State* s) {
    // A ray of the reach's length, its cells and the entities it passes, beside the player.
    budget::charge(s, charges::SPEC_CALL);
    const identity::PlayerUuid player = player_of(s, 1, "looking_at");
    const auto sight = slot->get();
    if (!sight) {
      lua_pushnil(s);
      return 1;
    }
    const sight::Sighting sighting = sight->looking_at(player);
    // Entities examined by the ray are charged even when nothing is being looked at. This happens
    // only once the sight object exists.
    CallMeter(s, world_args::ENTITY_EXAMINED).work(sighting.examined);
    if (!sighting.looked) {
      lua_pushnil(s);
      return 1;
    }
    // A block hit gives its cell, domain, material and the face vector as a nested table.
    if (const auto* block = std::get_if<sight::Looked::Block>(&sighting.looked->value)) {
      lua_createtable(s, 0, 6);
      set_integer(s, "x", block->cell.x);
      set_integer(s, "y", block->cell.y);
      set_integer(s, "z", block->cell.z);
      binding::push(s, block->domain);
      lua_setfield(s, -2, "domain");
      set_integer(s, "material", block->material);
      lua_createtable(s, 0, 3);
      set_integer(s, "x", block->face[0]);
      set_integer(s, "y", block->face[1]);
      set_integer(s, "z", block->face[2]);
      lua_setfield(s, -2, "face");
      return 1;
    }
    // Otherwise the hit is an entity. `owner` is set, as hex text, only when the entity has one.
    const auto& entity = std::get<sight::Looked::Entity>(sighting.looked->value);
    lua_createtable(s, 0, 3);
    binding::push(s, entity.domain);
    lua_setfield(s, -2, "domain");
    set_integer(s, "entity", static_cast<lua_Integer>(entity.entity.value));
    if (entity.owner) {
      binding::push(s, entity.owner->to_hex());
      lua_setfield(s, -2, "owner");
    }
    return 1;
  });
}

void LuaVm::install_readers(lua_State* L, int game, const vm::AccessSlots& slots) {
  // The index is made absolute because each closure pushed below would shift a relative index.
  game = lua_absindex(L, game);
  binding::push_closure(L, [slot = slots.sight](lua_State* s) {
    budget::charge(s, charges::LOOKUP_CALL);
    world_args::need_table(s, 1, "get_block");
    const coords::BlockPos pos = world_args::block_of(s, 1);
    const std::string_view domain = world_args::domain_of(s, 1);
    // Borrowed for this call: the sight object answers without the slot's lock.
    sight::Access* const sight = slot->borrow();
    if (!sight) {
      lua_pushnil(s);
      return 1;
    }
    return push_reading(s, sight->block_at(domain, pos));
  });
  // Each push is immediately popped into `game` under its name, so every closure must be stored
  // before the next is pushed.
  lua_setfield(L, game, "get_block");
  light_reader(L, slots.light_source);
  lua_setfield(L, game, "get_light");
  surface_reader(L, slots.sight);
  lua_setfield(L, game, "surface_at");
  crosshair_reader(L, slots.sight);
  lua_setfield(L, game, "looking_at");
  install_stars(L, game, slots);
}

void LuaVm::install_heading(lua_State* L, int game) {
  game = lua_absindex(L, game);
  lua_pushcfunction(L, [](lua_State* s) -> int {
    // Unlike the readers, the heading takes two float arguments and charges no budget.
    const float dx = binding::arg<float>(s, 1, "heading");
    const float dz = binding::arg<float>(s, 2, "heading");
    lua_pushnumber(s, static_cast<lua_Number>(heading_of(dx, dz)));
    return 1;
  });
  lua_setfield(L, game, "heading");
}

}  // namespace vossik_core::script::lua_vm
