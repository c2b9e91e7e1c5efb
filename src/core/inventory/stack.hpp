// Item stacks and their unit arithmetic: a material, a quantity in cells (27 to a whole
// block) and, for a cut, the shape or the per-cell materials of one item.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/block.hpp"
#include "core/error.hpp"

namespace vossik_core::inventory {

// Cell materials of one block, index x + 3y + 9z; 0 is an empty cell.
using Cells = std::array<std::uint16_t, 27>;

// Units in one whole block.
inline constexpr std::uint32_t UNITS_PER_BLOCK = 27;
// Items that fill one slot.
inline constexpr std::uint32_t ITEMS_PER_STACK = 90;

struct StackError final : ErrorWithSource {
  enum class Kind { MaterialMismatch, ShapeMismatch, CellsMismatch, DetailMismatch, Overflow, Short };
  Kind kind;
  // MaterialMismatch: both materials; Overflow: units held, units added; Short: asked, held.
  std::uint32_t first = 0;
  std::uint32_t second = 0;
  // ShapeMismatch: both masks.
  std::optional<std::uint32_t> shape_a;
  std::optional<std::uint32_t> shape_b;

  explicit StackError(Kind k, std::uint32_t a = 0, std::uint32_t b = 0) : kind(k), first(a), second(b) {}
  [[nodiscard]] std::string message() const override;
};

struct Stack {
  std::uint16_t material = 0;
  std::uint32_t units = 0;
  std::optional<std::uint32_t> shape;  // a cut's 27-bit mask
  std::optional<Cells> cells;          // a cut of several materials
  std::optional<std::string> detail;   // the mod's own bytes, never interpreted

  friend bool operator==(const Stack&, const Stack&) = default;

  // Units of one item: the cells of the shape, or 27 without one.
  [[nodiscard]] std::uint32_t item_size() const;
  // True when the two stacks stack together: material, shape, cells and detail all equal.
  [[nodiscard]] bool same_kind(const Stack& other) const;

  // Adds the other stack's units; refuses an unlike stack or a sum past the u32 range,
  // leaving this stack unchanged.
  std::expected<void, StackError> merge(const Stack& other);
  // Takes n units off into a like stack; refuses more than are held. A stack left at 0 units
  // is the caller's to clear.
  std::expected<Stack, StackError> split(std::uint32_t n);

  // The stack of a cut from its cells: none when every cell is empty or units is 0.
  static std::optional<Stack> of_cells(const Cells& cells, std::uint32_t units);
  // The normal form of a stored stack: one with cells is rebuilt from them (keeping its
  // detail); one without cells comes back unchanged.
  static std::optional<Stack> canonical(Stack stack);
};

// Orders stacks by kind: material; no shape before shape, masks ascending; no cells before
// cells, id by id; no detail before detail, bytewise. Units do not take part.
[[nodiscard]] int compare_kind(const Stack& a, const Stack& b);

// What an edit takes out of one block: one plain stack per material whose cells changed
// (to air or to another material), ascending by material, a unit per cell.
[[nodiscard]] std::vector<Stack> removed_units(const block::Cells& before, const block::Cells& after);
[[nodiscard]] std::vector<Stack> removed_units(const block::BlockView& before, const block::BlockView& after);
[[nodiscard]] std::vector<Stack> removed_units(const block::BlockValue& before, const block::BlockValue& after);

// Units held of exactly the kind of `kind`, saturating at the u32 maximum.
[[nodiscard]] std::uint32_t units_of_exactly(std::span<const Stack> stacks, const Stack& kind);

// As few stacks as possible, sorted by kind: empty stacks and air vanish, like stacks add up
// (a sum past the u32 range starts a new entry right after the full one).
[[nodiscard]] std::vector<Stack> consolidate(std::span<const Stack> stacks);
// The same over the occupied slots of a view.
[[nodiscard]] std::vector<Stack> consolidate(std::span<const std::optional<Stack>> slots);

}  // namespace vossik_core::inventory
