// Item stacks as the Lua API hands them to mods: one fixed table form for a stack and one
// sequence form for a cut's 27 cells, shared by every function and event that reports a
// stack. Both push a new table and raise a Lua error when it cannot be made (memory), so they
// run inside a protected context.
#pragma once

#include <lua.h>

#include "core/inventory/stack.hpp"

namespace vossik_core::script::lua_vm {

// Pushes {material, units, blocks, nodes, count, shape, cells, detail}, set in that order:
// `blocks` and `nodes` are units div and mod 27; `count` the whole items (units over the
// shape's cells, 0 for a shape of none, else over 27); `shape` the shape, or 134217727 for a
// cut of several materials that fills the block; `cells` and `detail` when the stack has them.
void stack_table(lua_State* L, const inventory::Stack& stack);

// Pushes a sequence of the 27 cell materials, entry i holding cell i - 1.
void cells_table(lua_State* L, const inventory::Cells& cells);

}  // namespace vossik_core::script::lua_vm
