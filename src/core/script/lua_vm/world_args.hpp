// The argument conventions of the functions that reach the running world: a block position
// (integers cut toward zero) or a point (floats) with its domain, an entity id, a player, and
// a stack table. Each reader raises the conversion error of the binding, or its own message, in
// the calling script; none keeps state or takes a lock.
#pragma once

#include <lua.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

#include "core/coords.hpp"
#include "core/ent/id.hpp"
#include "core/identity.hpp"
#include "core/inventory/stack.hpp"
#include "core/script/lua_vm/charges.hpp"
#include "core/script/lua_vm/stacks.hpp"

namespace vossik_core::script::lua_vm::world_args {

// What the world's answers cost the calling mod, by the rule of charges.hpp: an entity a
// radius query or a crosshair examined (a distance or a ray test, and its id handed back),
// and a block of a captured box (a block read, a name looked up).
inline constexpr charges::Rate ENTITY_EXAMINED{4, 1};
inline constexpr charges::Rate BOX_BLOCK{1, 1};

// Argument `idx` of `function` must be a table: the binding's bad-argument error otherwise.
void need_table(lua_State* L, int idx, std::string_view function);

// Fields `x`, `y`, `z` of the table at `table` as block coordinates: an integer, a number cut
// toward zero or a numeric string within the 32-bit range.
[[nodiscard]] coords::BlockPos block_of(lua_State* L, int table);
// The same as floats.
[[nodiscard]] std::array<double, 3> point_of(lua_State* L, int table);
// Field `domain` of the table at `table`: absent, nil or empty is "overworld", a number is
// the text Lua gives it. The value read stays pushed on the stack, so the text lives until
// the calling function returns.
[[nodiscard]] std::string_view domain_of(lua_State* L, int table);

// Field `key` of the table on top of the stack, for the answers these functions build.
inline void set_integer(lua_State* L, const char* key, lua_Integer value) {
  lua_pushinteger(L, value);
  lua_setfield(L, -2, key);
}
inline void set_number(lua_State* L, const char* key, double value) {
  lua_pushnumber(L, value);
  lua_setfield(L, -2, key);
}

// Argument `idx` as an entity id, read whole under the name "an entity id".
[[nodiscard]] ent::EntityId entity_id_of(lua_State* L, int idx);

// The player and stack readers of the whole Lua API, under the names these functions use.
using lua_vm::player_of;
using lua_vm::stack_of;

}  // namespace vossik_core::script::lua_vm::world_args
