#include "core/script/lua_vm/world_args.hpp"

#include <fmt/format.h>

#include <bit>
#include <string>

#include "core/inventory/cut.hpp"
#include "core/script/binding.hpp"
#include "core/script/lua_vm/effects.hpp"
#include "core/script/lua_vm/materials.hpp"
#include "core/script/lua_vm/registration.hpp"
#include "core/script/readers.hpp"

namespace vossik_core::script::lua_vm::world_args {

namespace {

constexpr std::array<const char*, 3> AXES = {"x", "y", "z"};
constexpr std::size_t MAX_DETAIL = 256;
constexpr std::uint32_t WHOLE_MASK = 0x7FFFFFF;

template <class T>
T need(lua_State* L, int table, const char* key) {
  auto value = binding::field<T>(L, table, key);
  if (!value) binding::raise(L, value.error());
  return std::move(*value);
}

// `count` (default 1) times the item size, or the overflow message raised.
std::uint32_t counted_units(lua_State* L, int table, std::uint32_t item) {
  const std::uint32_t count = need<std::optional<std::uint32_t>>(L, table, "count").value_or(1);
  const std::uint64_t units = std::uint64_t{count} * item;
  if (units > UINT32_MAX) raise_text(L, fmt::format("{} items of {} units each does not fit in a stack", count, item));
  return static_cast<std::uint32_t>(units);
}

std::optional<inventory::Stack> into_stack(std::optional<std::string> detail, std::optional<std::uint32_t> shape,
                                           std::optional<inventory::Cells> cells, std::uint32_t units,
                                           material::MaterialId material) {
  if (material == 0 || units == 0) return std::nullopt;
  return inventory::Stack{material, units, shape, std::move(cells), std::move(detail)};
}

std::optional<inventory::Stack> cut_of(lua_State* L, int table, int cells_idx, std::optional<std::string> detail) {
  const auto len = lua_rawlen(L, cells_idx);
  if (len != 27) {
    raise_text(L, fmt::format("`cells` has {} entries; it is one per cell of a block, 27, entry i being cell i - 1 "
                              "(x + 3*y + 9*z)",
                              len));
  }
  inventory::Cells cells{};
  for (int i = 1; i <= 27; ++i) {
    lua_rawgeti(L, cells_idx, i);
    if (lua_isinteger(L, -1) && lua_tointeger(L, -1) == 0) {
      cells[static_cast<std::size_t>(i - 1)] = 0;
    } else {
      // material_of raises; its message is wrapped with the entry's index.
      lua_pushvalue(L, -1);
      const int at = lua_gettop(L);
      struct Catch {
        static int run(lua_State* s) {
          const material::MaterialId m = material_of(s, 1);
          lua_pushinteger(s, m);
          return 1;
        }
      };
      lua_pushcfunction(L, &Catch::run);
      lua_insert(L, at);
      if (lua_pcall(L, 1, 1, 0) != LUA_OK) {
        std::size_t n = 0;
        const char* text = lua_tolstring(L, -1, &n);
        raise_text(L, fmt::format("`cells[{}]`: {}", i, std::string_view(text != nullptr ? text : "", n)));
      }
      cells[static_cast<std::size_t>(i - 1)] = static_cast<material::MaterialId>(lua_tointeger(L, -1));
      lua_pop(L, 1);
    }
    lua_pop(L, 1);
  }
  auto cut = inventory::Stack::of_cells(cells, 1);
  if (!cut) raise_text(L, "a stack's `cells` are all empty, which is no stack");
  lua_getfield(L, table, "material");
  if (lua_isinteger(L, -1) || lua_type(L, -1) == LUA_TSTRING) {
    const material::MaterialId given = material_of(L, lua_gettop(L));
    if (given != cut->material) {
      raise_text(L, fmt::format("a stack's `material` is {} but its cells make it {}: with `cells` the material is "
                                "the lowest of them, and need not be given",
                                given, cut->material));
    }
  }
  lua_pop(L, 1);
  const std::uint32_t occupancy = inventory::cut::occupancy_of(cells);
  if (const auto shape = need<std::optional<std::uint32_t>>(L, table, "shape");
      shape && (*shape & WHOLE_MASK) != occupancy) {
    raise_text(L, fmt::format("a stack's `shape` is {:#x} but its cells fill {:#x}: with `cells` the shape is "
                              "theirs, and need not be given",
                              *shape, occupancy));
  }
  const std::uint32_t item = cut->item_size();
  std::uint32_t units = 0;
  if (const auto given = need<std::optional<std::uint32_t>>(L, table, "units")) {
    if (cut->cells && *given % item != 0) {
      raise_text(L, fmt::format("{} units is not a whole number of a {}-cell cut of several materials, which moves in "
                                "whole items",
                                *given, item));
    }
    units = *given;
  } else {
    units = counted_units(L, table, item);
  }
  return into_stack(std::move(detail), cut->shape, cut->cells, units, cut->material);
}

}  // namespace

void need_table(lua_State* L, int idx, std::string_view function) {
  if (lua_type(L, idx) == LUA_TTABLE) return;
  binding::raise(L, binding::LuaError::bad_argument(idx, {}, function,
                                                    binding::LuaError::from_lua(binding::kind_name(L, idx), "table")));
}

coords::BlockPos block_of(lua_State* L, int table) {
  std::array<std::int32_t, 3> v{};
  for (std::size_t a = 0; a < 3; ++a) {
    lua_getfield(L, table, AXES[a]);
    if (lua_isinteger(L, -1)) {
      const lua_Integer i = lua_tointeger(L, -1);
      if (i >= INT32_MIN && i <= INT32_MAX) {
        v[a] = static_cast<std::int32_t>(i);
        lua_pop(L, 1);
        continue;
      }
    }
    auto read = binding::from_lua<std::int32_t>(L, -1);
    if (!read) binding::raise(L, read.error());
    v[a] = *read;
    lua_pop(L, 1);
  }
  return coords::BlockPos{v[0], v[1], v[2]};
}

std::array<double, 3> point_of(lua_State* L, int table) {
  std::array<double, 3> v{};
  for (std::size_t a = 0; a < 3; ++a) {
    lua_getfield(L, table, AXES[a]);
    auto read = binding::from_lua<double>(L, -1);
    if (!read) binding::raise(L, read.error());
    v[a] = *read;
    lua_pop(L, 1);
  }
  return v;
}

std::string_view domain_of(lua_State* L, int table) {
  const int type = lua_getfield(L, table, "domain");
  if (type == LUA_TNIL) return "overworld";
  if (type == LUA_TNUMBER) {
    lua_pushvalue(L, -1);
    lua_replace(L, -2);  // convert the copy left on the stack, never the field
  } else if (type == LUA_TSTRING) {
    auto text = binding::from_lua<std::string>(L, -1);  // checks the text is UTF-8
    if (!text) binding::raise(L, text.error());
  } else {
    binding::raise(L, binding::LuaError::from_lua(binding::kind_name(L, -1), binding::type_name<std::string>));
  }
  std::size_t len = 0;
  const char* data = lua_tolstring(L, -1, &len);
  if (len == 0) return "overworld";
  return {data, len};
}

ent::EntityId entity_id_of(lua_State* L, int idx) {
  auto bits = bits_from_lua(L, idx, "an entity id");
  if (!bits) raise_text(L, bits.error());
  return ent::EntityId{*bits};
}

identity::PlayerUuid player_of(lua_State* L, int idx, std::string_view function) {
  return effects::player_of(L, idx, function);
}

std::optional<inventory::Stack> stack_of(lua_State* L, int table) {
  table = lua_absindex(L, table);
  auto detail = need<std::optional<std::string>>(L, table, "detail");
  if (detail && detail->size() > MAX_DETAIL) {
    raise_text(L, fmt::format("a stack's `detail` is at most {} bytes, and this one is {}", MAX_DETAIL,
                              detail->size()));
  }
  const int type = lua_getfield(L, table, "cells");
  if (type != LUA_TNIL) {
    if (type != LUA_TTABLE) raise_not_table(L, -1);
    auto stack = cut_of(L, table, lua_gettop(L), std::move(detail));
    lua_pop(L, 1);
    return stack;
  }
  lua_pop(L, 1);
  lua_getfield(L, table, "material");
  const material::MaterialId material = material_of(L, lua_gettop(L));
  lua_pop(L, 1);
  std::optional<std::uint32_t> shape;
  if (const auto given = need<std::optional<std::uint32_t>>(L, table, "shape")) {
    const std::uint32_t masked = *given & WHOLE_MASK;
    if (masked == 0) raise_text(L, "shape is an occupancy mask over a block's 27 sub-nodes and cannot be empty");
    if (masked != WHOLE_MASK) shape = masked;
  }
  const std::uint32_t item = shape ? static_cast<std::uint32_t>(std::popcount(*shape)) : 27;
  std::uint32_t units = 0;
  if (const auto given = need<std::optional<std::uint32_t>>(L, table, "units")) {
    units = *given;
  } else {
    units = counted_units(L, table, item);
  }
  return into_stack(std::move(detail), shape, std::nullopt, units, material);
}

}  // namespace vossik_core::script::lua_vm::world_args
