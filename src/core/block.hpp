// The content of one block: whole (one material in all 27 cells), partial (one material in the
// cells of a 27-bit mask, air elsewhere) or mixed (27 cell materials).
//
// Three forms of the same idea:
//  - BlockValue: a block handed in or out by value, the argument of a block write;
//  - BlockView: a block read out of a chunk without copying its cells;
//  - BlockContent: what a chunk's palette entry holds, a mixed block naming a row of the
//    chunk's mixed table by its slot.
// Cells are in index order x + 3y + 9z; bit i of a mask stands for cell i.
#pragma once

#include <array>
#include <bit>
#include <cstdint>
#include <span>
#include <variant>

#include "core/compact.hpp"
#include "core/coords.hpp"
#include "core/material.hpp"

namespace vossik_core::block {

using material::MaterialId;
using Cells = std::array<MaterialId, CELLS_PER_BLOCK>;

// All 27 cells hold `material` (air included).
struct Whole {
  MaterialId material = material::AIR;
  friend bool operator==(const Whole&, const Whole&) = default;
};

// The cells whose mask bit is set hold `material`, the others air.
struct Partial {
  MaterialId material = material::AIR;
  std::uint32_t mask = 0;
  friend bool operator==(const Partial&, const Partial&) = default;
};

// 27 cell materials, by value.
struct Mixed {
  Cells cells{};
  friend bool operator==(const Mixed&, const Mixed&) = default;
};

// 27 cell materials, borrowed from a chunk's mixed table; valid until the chunk next changes.
struct MixedView {
  const Cells* cells = nullptr;
  friend bool operator==(const MixedView& a, const MixedView& b) { return *a.cells == *b.cells; }
};

// A mixed palette entry: the slot of its row in the chunk's mixed table.
struct MixedSlot {
  std::uint16_t slot = 0;
  friend bool operator==(const MixedSlot&, const MixedSlot&) = default;
};

// The number of set bits among the low 27 bits of a mask.
constexpr std::uint32_t mask_cells(std::uint32_t mask) {
  return static_cast<std::uint32_t>(std::popcount(mask & FULL_MASK));
}

// The material of cell `i` of a partial block.
constexpr MaterialId partial_cell(const Partial& p, std::uint8_t i) {
  return ((p.mask >> i) & 1u) != 0 ? p.material : material::AIR;
}

struct BlockValue : std::variant<Whole, Partial, Mixed> {
  using variant::variant;
  BlockValue() : variant(Whole{}) {}

  // The 27 cell materials: a whole block gives its material 27 times, a partial block its
  // material where the mask bit is set and air elsewhere, a mixed block its cells.
  [[nodiscard]] Cells cells() const;
};

struct BlockView : std::variant<Whole, Partial, MixedView> {
  using variant::variant;
  BlockView() : variant(Whole{}) {}

  [[nodiscard]] Cells cells() const;
  // The material of cell `i` (0..26).
  [[nodiscard]] MaterialId cell(std::uint8_t i) const;
  // The number of non-air cells.
  [[nodiscard]] std::uint32_t filled_cells() const;
  // A copy that owns its cells.
  [[nodiscard]] BlockValue to_value() const;
};

struct BlockContent : std::variant<Whole, Partial, MixedSlot> {
  using variant::variant;
  BlockContent() : variant(Whole{}) {}

  // Compact form: the variant index (0 Whole, 1 Partial, 2 Mixed), then the material as a u16
  // varint, the mask as a u32 varint, or the slot as a u16 varint.
  void encode(compact::Writer& w) const;
  static compact::Result<BlockContent> decode(compact::Reader& r);
};

}  // namespace vossik_core::block
