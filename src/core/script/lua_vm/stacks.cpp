#include "core/script/lua_vm/stacks.hpp"

#include <bit>

#include "core/block.hpp"
#include "core/script/binding.hpp"

namespace vossik_core::script::lua_vm {

void stack_table(lua_State* L, const inventory::Stack& stack) {
  lua_createtable(L, 0, 8);
  lua_pushinteger(L, stack.material);
  lua_setfield(L, -2, "material");
  lua_pushinteger(L, stack.units);
  lua_setfield(L, -2, "units");
  lua_pushinteger(L, stack.units / inventory::UNITS_PER_BLOCK);
  lua_setfield(L, -2, "blocks");
  lua_pushinteger(L, stack.units % inventory::UNITS_PER_BLOCK);
  lua_setfield(L, -2, "nodes");
  std::uint32_t count = 0;
  if (stack.shape) {
    const auto cells = static_cast<std::uint32_t>(std::popcount(*stack.shape));
    count = cells == 0 ? 0 : stack.units / cells;
  } else {
    count = stack.units / inventory::UNITS_PER_BLOCK;
  }
  lua_pushinteger(L, count);
  lua_setfield(L, -2, "count");
  if (stack.shape || stack.cells) {
    lua_pushinteger(L, stack.shape.value_or(block::FULL_MASK));
    lua_setfield(L, -2, "shape");
  }
  if (stack.cells) {
    cells_table(L, *stack.cells);
    lua_setfield(L, -2, "cells");
  }
  if (stack.detail) {
    binding::push(L, *stack.detail);
    lua_setfield(L, -2, "detail");
  }
}

void cells_table(lua_State* L, const inventory::Cells& cells) {
  lua_createtable(L, static_cast<int>(cells.size()), 0);
  for (std::size_t i = 0; i < cells.size(); ++i) {
    lua_pushinteger(L, cells[i]);
    lua_rawseti(L, -2, static_cast<lua_Integer>(i + 1));
  }
}

}  // namespace vossik_core::script::lua_vm
