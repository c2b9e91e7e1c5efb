// Readers shared by the functions that act on a player's body and rides.
#pragma once

#include <lua.h>

#include "core/ent/access.hpp"

namespace vossik_core::script::lua_vm {

// A 64-bit float as the nearest 32-bit float: past the largest one, infinity, as a rounding
// conversion gives; NaN stays NaN.
[[nodiscard]] float to_f32(double value);

// The abilities table at `table`: every string key must name a field (the unknown-field
// message otherwise); `speed` that is not a number counts as 1; `gravity` must be a number
// and is lowered to 4; negative, NaN or infinite multipliers raise; flags by truthiness.
[[nodiscard]] ent::access::PlayerAbilities abilities_of(lua_State* L, int table);

}  // namespace vossik_core::script::lua_vm
