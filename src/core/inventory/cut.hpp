// Cell-mask functions shared by stacks, placement and schematics.
#pragma once

#include <array>
#include <cstdint>
#include <utility>
#include <vector>

#include "core/inventory/stack.hpp"

namespace vossik_core::inventory::cut {

// Bit i set exactly when cell i is not empty.
[[nodiscard]] std::uint32_t occupancy_of(const Cells& cells);
// One (material, mask) pair per material present, ascending by material.
[[nodiscard]] std::vector<std::pair<std::uint16_t, std::uint32_t>> by_material(const Cells& cells);
// The mask (cut to 27 bits) turned a number of quarter turns about the vertical axis: one
// turn moves cell (x, y, z) to (z, y, 2 - x).
[[nodiscard]] std::uint32_t turned(std::uint32_t mask, std::uint8_t quarter_turns);
// The order in which a placement of fewer units than a shape's cells fills them: bottom
// layer first, then z, then x.
[[nodiscard]] const std::array<std::uint8_t, 27>& fill_order();

}  // namespace vossik_core::inventory::cut
