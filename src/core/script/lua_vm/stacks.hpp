// Players and item stacks as the Lua API reads and writes them, one definition for every
// `game` function and event: a player is the 64 hexadecimal digits a hook event reports, a
// stack handed to a mod is one fixed table, and a stack a mod describes is a stack table
// read here. The writers push a new table and raise a Lua error when it cannot be made
// (memory); the readers raise the binding's conversion error or their own message in the
// calling script. None keeps state or takes a lock, so all run inside a protected context.
#pragma once

#include <lua.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/identity.hpp"
#include "core/inventory/stack.hpp"
#include "core/material.hpp"

namespace vossik_core::script::lua_vm {

// ---- Stacks to Lua ----

// Pushes {material, units, blocks, nodes, count, shape, cells, detail}, set in that order:
// `blocks` and `nodes` are units div and mod 27; `count` the whole items (units over the
// shape's cells, 0 for a shape of none, else over 27); `shape` the shape, or 134217727 for a
// cut of several materials that fills the block; `cells` and `detail` when the stack has them.
void stack_table(lua_State* L, const inventory::Stack& stack);

// Pushes a sequence of the 27 cell materials, entry i holding cell i - 1.
void cells_table(lua_State* L, const inventory::Cells& cells);

// ---- Players and stacks from Lua ----

// The longest `detail` a stack from Lua carries, in bytes.
inline constexpr std::size_t MAX_DETAIL = 256;

// Argument `idx` as a player: 64 hexadecimal digits of either case, or "{function} takes a
// player UUID in hex, as a hook event reports one" raised. A value the binding cannot read
// as a string is its conversion error.
[[nodiscard]] identity::PlayerUuid player_of(lua_State* L, int idx, std::string_view function);

// What a stack table describes before the emptiness test: material 0 or no units is allowed
// here and makes no stack.
struct StackSpec {
  std::optional<std::string> detail;
  std::optional<std::uint32_t> shape;
  std::optional<inventory::Cells> cells;  // only for a cut of two or more materials
  std::uint32_t units = 0;
  material::MaterialId material = 0;

  // The stack, or none for material 0 or no units.
  [[nodiscard]] std::optional<inventory::Stack> into_stack() &&;
  bool operator==(const StackSpec&) const = default;
};

// The stack table at `table`: `detail` (at most 256 bytes), then either a cut from `cells`
// (27 raw entries, checked against `material`, `shape` and `units`) or `material`, `shape`
// and `units` or `count`. Fields are read with metamethods, the entries of `cells` raw.
[[nodiscard]] StackSpec stack_spec_of(lua_State* L, int table);
// Field `shape` of a plain stack table: its low 27 bits; none for all 27 (a whole block); a value
// with none of them set raises.
[[nodiscard]] std::optional<std::uint32_t> shape_of(lua_State* L, int table);
// The units of a plain stack table with `shape`: `units` as given, else `count` (default 1) times
// the item size, an overflow of 32 bits raised.
[[nodiscard]] std::uint32_t units_of(lua_State* L, int table, std::optional<std::uint32_t> shape);
// stack_spec_of, then into_stack.
[[nodiscard]] std::optional<inventory::Stack> stack_of(lua_State* L, int table);

// Field `slot` of the stack table at `table` (one-based, with metamethods) as a zero-based
// index: none when absent; 0 raises.
[[nodiscard]] std::optional<std::size_t> container_slot_of(lua_State* L, int table);

}  // namespace vossik_core::script::lua_vm
