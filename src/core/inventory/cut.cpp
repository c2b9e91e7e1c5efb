/*
 * Builds a stack from a row of cells and supplies the cell-mask helpers. A stack's material is its
 * lowest non-empty material. Its shape is the occupancy mask, except when no cell or every cell is
 * filled. Its cells are kept only when more than one material appears. Masks index cell (x, y, z)
 * as bit x + 3y + 9z.
 */
#include "core/inventory/cut.hpp"

#include <map>

namespace vossik_core::inventory {

namespace {
// The 27 low bits, one per cell: a mask equal to this is a full block and carries no shape.
constexpr std::uint32_t FULL = 0x7FFFFFF;
}

std::optional<Stack> Stack::of_cells(const Cells& cells, std::uint32_t units) {
  std::uint16_t lowest = 0;
  bool several = false;
  for (std::uint16_t c : cells) {
    if (c == 0) continue;
    if (lowest == 0) {
      lowest = c;
    } else if (c != lowest) {
      several = true;
      if (c < lowest) lowest = c;
    }
  }
  if (lowest == 0 || units == 0) return std::nullopt;
  Stack s;
  s.material = lowest;
  s.units = units;
  std::uint32_t mask = cut::occupancy_of(cells);
  if (mask != 0 && mask != FULL) s.shape = mask;
  if (several) s.cells = cells;
  return s;
}

namespace cut {

std::uint32_t occupancy_of(const Cells& cells) {
  std::uint32_t mask = 0;
  for (std::size_t i = 0; i < cells.size(); ++i) {
    if (cells[i] != 0) mask |= 1u << i;
  }
  return mask;
}

std::vector<std::pair<std::uint16_t, std::uint32_t>> by_material(const Cells& cells) {
  std::map<std::uint16_t, std::uint32_t> masks;
  for (std::size_t i = 0; i < cells.size(); ++i) {
    if (cells[i] != 0) masks[cells[i]] |= 1u << i;
  }
  // The map keeps materials ascending, and the returned pairs inherit that order.
  return {masks.begin(), masks.end()};
}

std::uint32_t turned(std::uint32_t mask, std::uint8_t quarter_turns) {
  mask &= FULL;
  unsigned turns = quarter_turns % 4u;
  for (unsigned t = 0; t < turns; ++t) {
    std::uint32_t out = 0;
    for (unsigned i = 0; i < 27; ++i) {
      if ((mask & (1u << i)) == 0) continue;
      unsigned x = i % 3, y = (i / 3) % 3, z = i / 9;
      // (x, y, z) -> (z, y, 2 - x)
      unsigned j = z + 3 * y + 9 * (2 - x);
      out |= 1u << j;
    }
    mask = out;
  }
  return mask;
}

const std::array<std::uint8_t, 27>& fill_order() {
  static const std::array<std::uint8_t, 27> order = [] {
    std::array<std::uint8_t, 27> o{};
    std::size_t n = 0;
    for (unsigned y = 0; y < 3; ++y)
      for (unsigned z = 0; z < 3; ++z)
        for (unsigned x = 0; x < 3; ++x) o[n++] = static_cast<std::uint8_t>(x + 3 * y + 9 * z);
    return o;
  }();
  return order;
}

}  // namespace cut
}  // namespace vossik_core::inventory
