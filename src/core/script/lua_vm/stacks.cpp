/*
 * Converts item stacks and players between their Lua tables and inventory::Stack and
 * identity::PlayerUuid. stack_spec_of reads a stack table: after checking `detail`, it takes the
 * cut path through cut_spec when `cells` is present, else the plain path through material_of,
 * shape_of and units_of. Both paths share counted_units for `count`. stack_table and cells_table
 * build the tables in the other direction, and into_stack makes a stack only when both material
 * and units are nonzero. Every refusal is raised as a Lua error on the calling state.
 */
#include "core/script/lua_vm/stacks.hpp"

#include <fmt/format.h>

#include <bit>
#include <utility>

#include "core/block.hpp"
#include "core/inventory/cut.hpp"
#include "core/script/binding.hpp"
#include "core/script/budget.hpp"
#include "core/script/lua_vm/materials.hpp"
#include "core/script/lua_vm/registration.hpp"

namespace vossik_core::script::lua_vm {

namespace {

// The tests show this mask as 134217727, the low 27 bits, one per sub-node.
constexpr std::uint32_t WHOLE_MASK = block::FULL_MASK;

// `count` (default 1) times the item size, or the overflow message raised.
std::uint32_t counted_units(lua_State* L, int table, std::uint32_t item) {
  const std::uint32_t count = binding::field_value<std::optional<std::uint32_t>>(L, table, "count").value_or(1);
  // The product is taken in 64 bits, so overflow is caught. A count of 3 with a 27-unit item gives
  // 81, while 4294967295 times 27 exceeds 32 bits and raises.
  const std::uint64_t units = std::uint64_t{count} * item;
  if (units > UINT32_MAX) raise_text(L, fmt::format("{} items of {} units each does not fit in a stack", count, item));
  return static_cast<std::uint32_t>(units);
}

// material_of run on the value at the top, its error caught: pushes the material and
// answers true, or pushes the error text and answers false.
bool try_material(lua_State* L) {
  // material_of raises on a bad value. Running it through lua_pcall turns that raise into a
  // result, so cut_spec can prefix the text with the entry's index.
  lua_pushcfunction(L, [](lua_State* s) {
    lua_pushinteger(s, material_of(s, 1));
    return 1;
  });
  // The function goes below the value, so the protected call takes the value as its one argument.
  // Either way one value, the material or the error text, replaces the input.
  lua_insert(L, -2);
  return lua_pcall(L, 1, 1, 0) == LUA_OK;
}

// Steps of a stack table with `cells` (the table at `cells_idx`), after its detail was read.
StackSpec cut_spec(lua_State* L, int table, int cells_idx, std::optional<std::string> detail) {
  const auto len = lua_rawlen(L, cells_idx);
  // Only exactly 27 passes; the tests refuse 26 and 28 entries alike.
  if (len != 27) {
    raise_text(L, fmt::format("`cells` has {} entries; it is one per cell of a block, 27, entry i being cell i - 1 "
                              "(x + 3*y + 9*z)",
                              len));
  }
  inventory::Cells cells{};
  for (int i = 1; i <= 27; ++i) {
    lua_rawgeti(L, cells_idx, i);
    // Integer 0 marks an empty cell without calling material_of. Every other value, even 2.0, must
    // pass material_of.
    if (lua_isinteger(L, -1) && lua_tointeger(L, -1) == 0) {
      cells[static_cast<std::size_t>(i - 1)] = 0;
    } else {
      if (!try_material(L)) {
        std::size_t n = 0;
        const char* text = lua_tolstring(L, -1, &n);
        // The error text left by the failed call is wrapped with the one-based entry, e.g.
        // "`cells[5]`: …" for a nil fifth entry.
        raise_text(L, fmt::format("`cells[{}]`: {}", i, std::string_view(text != nullptr ? text : "", n)));
      }
      cells[static_cast<std::size_t>(i - 1)] = static_cast<material::MaterialId>(lua_tointeger(L, -1));
    }
    lua_pop(L, 1);
  }
  // Only the cut's material, shape, cells and item size are used from this one-unit stack; units
  // are worked out below. No result means every cell was 0.
  auto cut = inventory::Stack::of_cells(cells, 1);
  if (!cut) raise_text(L, "a stack's `cells` are all empty, which is no stack");
  lua_getfield(L, table, "material");
  // Only an integer or string `material` is compared; other types, such as true in the tests, are
  // ignored.
  if (lua_isinteger(L, -1) || lua_type(L, -1) == LUA_TSTRING) {
    const material::MaterialId given = material_of(L, -1);
    if (given != cut->material) {
      raise_text(L, fmt::format("a stack's `material` is {} but its cells make it {}: with `cells` the material is "
                                "the lowest of them, and need not be given",
                                given, cut->material));
    }
  }
  lua_pop(L, 1);
  const std::uint32_t occupancy = inventory::cut::occupancy_of(cells);
  if (const auto shape = binding::field_value<std::optional<std::uint32_t>>(L, table, "shape");
      shape && (*shape & WHOLE_MASK) != occupancy) {
    raise_text(L, fmt::format("a stack's `shape` is {:#x} but its cells fill {:#x}: with `cells` the shape is "
                              "theirs, and need not be given",
                              *shape, occupancy));
  }
  const std::uint32_t item = cut->item_size();
  std::uint32_t units = 0;
  if (const auto given = binding::field_value<std::optional<std::uint32_t>>(L, table, "units")) {
    // Only a cut of several materials keeps its cells and demands whole items. A one-material cut
    // of 9 cells has no cells and accepts 4 units.
    if (cut->cells && *given % item != 0) {
      raise_text(L, fmt::format("{} units is not a whole number of a {}-cell cut of several materials, which moves in "
                                "whole items",
                                *given, item));
    }
    units = *given;
  } else {
    // For a full two-material cut the item is 27 cells, so count 2 gives 54 units.
    units = counted_units(L, table, item);
  }
  // Shape and cells come from the cut, so a full block of several materials reads as shape none
  // with its cells kept.
  return StackSpec{std::move(detail), cut->shape, std::move(cut->cells), units, cut->material};
}

}  // namespace

void stack_table(lua_State* L, const inventory::Stack& stack) {
  lua_createtable(L, 0, 8);
  lua_pushinteger(L, stack.material);
  lua_setfield(L, -2, "material");
  lua_pushinteger(L, stack.units);
  lua_setfield(L, -2, "units");
  // 27 units make a block: 40 units give 1 block and 13 nodes.
  lua_pushinteger(L, stack.units / inventory::UNITS_PER_BLOCK);
  lua_setfield(L, -2, "blocks");
  lua_pushinteger(L, stack.units % inventory::UNITS_PER_BLOCK);
  lua_setfield(L, -2, "nodes");
  std::uint32_t count = 0;
  if (stack.shape) {
    const auto cells = static_cast<std::uint32_t>(std::popcount(*stack.shape));
    // Items are whole multiples of the shape's cells: 6 units of shape 7 (three cells) count 2,
    // and 1 unit of shape 0x1FF counts 0.
    count = cells == 0 ? 0 : stack.units / cells;
  } else {
    count = stack.units / inventory::UNITS_PER_BLOCK;
  }
  lua_pushinteger(L, count);
  lua_setfield(L, -2, "count");
  if (stack.shape || stack.cells) {
    // A cut with cells and no shape reports the full mask, which cut_spec accepts on reading it
    // back.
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

identity::PlayerUuid player_of(lua_State* L, int idx, std::string_view function) {
  // Whatever its length, the text is copied and scanned before it is refused.
  if (lua_type(L, idx) == LUA_TSTRING) {
    budget::charge(L, lua_rawlen(L, idx) / budget::BYTES_PER_UNIT);
    // A well-formed UUID is plain ASCII and is read in place; anything else takes the path
    // below, which names what is wrong with it.
    std::size_t len = 0;
    const char* data = lua_tolstring(L, idx, &len);
    if (auto player = identity::PlayerUuid::from_hex(std::string_view(data, len))) return *player;
  }
  // Values that are not strings, or strings that failed the in-place read, land here. The
  // binding's conversion raises for a table; anything converted but not 64 hex digits gets the
  // message below.
  const std::string text = binding::arg<std::string>(L, idx, function);
  auto player = identity::PlayerUuid::from_hex(text);
  if (!player) raise_text(L, fmt::format("{} takes a player UUID in hex, as a hook event reports one", function));
  return *player;
}

std::optional<inventory::Stack> StackSpec::into_stack() && {
  // A spec of material 0 or no units is still a valid read; it only makes no stack.
  if (material == 0 || units == 0) return std::nullopt;
  return inventory::Stack{material, units, shape, std::move(cells), std::move(detail)};
}

StackSpec stack_spec_of(lua_State* L, int table) {
  // The index is made absolute because lua_getfield pushes values that would shift a relative one.
  table = lua_absindex(L, table);
  auto detail = binding::field_value<std::optional<std::string>>(L, table, "detail");
  if (detail && detail->size() > MAX_DETAIL) {
    raise_text(L,
               fmt::format("a stack's `detail` is at most {} bytes, and this one is {}", MAX_DETAIL, detail->size()));
  }
  // Any `cells` value but nil selects the cut path, and a non-table raises. The plain fields are
  // then checked against the cut, not read on their own.
  const int type = lua_getfield(L, table, "cells");
  if (type != LUA_TNIL) {
    if (type != LUA_TTABLE) raise_not_table(L, -1);
    StackSpec spec = cut_spec(L, table, lua_gettop(L), std::move(detail));
    lua_pop(L, 1);
    return spec;
  }
  lua_pop(L, 1);
  lua_getfield(L, table, "material");
  // material_of raises for nil, floats, ids outside 0..65535 and unknown blocks. Material 0 passes
  // and later makes no stack.
  const material::MaterialId material = material_of(L, -1);
  lua_pop(L, 1);
  const std::optional<std::uint32_t> shape = shape_of(L, table);
  const std::uint32_t units = units_of(L, table, shape);
  return StackSpec{std::move(detail), shape, std::nullopt, units, material};
}

std::optional<std::uint32_t> shape_of(lua_State* L, int table) {
  const auto given = binding::field_value<std::optional<std::uint32_t>>(L, table, "shape");
  if (!given) return std::nullopt;
  // Bits above 27 are dropped: 134217735 becomes 7. All 27 bits become none, so a whole block has
  // one form.
  const std::uint32_t masked = *given & WHOLE_MASK;
  if (masked == 0) raise_text(L, "shape is an occupancy mask over a block's 27 sub-nodes and cannot be empty");
  if (masked == WHOLE_MASK) return std::nullopt;
  return masked;
}

std::uint32_t units_of(lua_State* L, int table, std::optional<std::uint32_t> shape) {
  // An explicit `units` wins over `count`, even when both are given.
  if (const auto given = binding::field_value<std::optional<std::uint32_t>>(L, table, "units")) return *given;
  // The item is the shape's cell count, or 27 for a whole block: shape 7 with count 2 gives 6.
  const std::uint32_t item = shape ? static_cast<std::uint32_t>(std::popcount(*shape)) : inventory::UNITS_PER_BLOCK;
  return counted_units(L, table, item);
}

std::optional<inventory::Stack> stack_of(lua_State* L, int table) { return stack_spec_of(L, table).into_stack(); }

std::optional<std::size_t> container_slot_of(lua_State* L, int table) {
  const auto slot = binding::field_value<std::optional<std::uint32_t>>(L, table, "slot");
  if (!slot) return std::nullopt;
  if (*slot == 0) raise_text(L, "container slots are numbered from 1, and 0 is not one of them");
  // Slot 9 becomes index 8. A negative slot fails conversion before reaching the zero check.
  return std::size_t{*slot} - 1;
}

}  // namespace vossik_core::script::lua_vm
