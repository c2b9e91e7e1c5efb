// The world events' tables: what the place, punch and use handlers are handed. Each filler
// sets its fields on the table at `table` in a fixed order with ordinary assignments, after
// hook_event has set `player`. They allocate, so they run inside a protected context.
#pragma once

#include <lua.h>

#include "core/script/vm.hpp"

namespace vossik_core::script::lua_vm {

// domain, x, y, z, material, occupancy, units, swept, then cells when the event has them.
void fill_place_event(lua_State* L, int table, const vm::PlaceEvent& event);
// attacker (read back from `player`), target, then owner when there is one.
void fill_punch_event(lua_State* L, int table, const vm::PunchEvent& event);
// target, owner when there is one, held when the hand holds something.
void fill_use_entity_event(lua_State* L, int table, const vm::UseEntityEvent& event);
// x, y, z and material for a use at a cell, domain, held when the hand holds something.
void fill_use_event(lua_State* L, int table, const vm::UseEvent& event);

}  // namespace vossik_core::script::lua_vm
