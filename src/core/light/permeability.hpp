// Which faces of a block let light through.
//
// The face mask has one bit per face in propagation order: bit 0 -x, 1 +x, 2 -y, 3 +y, 4 -z,
// 5 +z (so the opposite of bit i is bit i ^ 1). A face is open when at least one of the nine
// cells on it is air; 63 is open on every face, 0 closed on every face.
#pragma once

#include <array>
#include <cstdint>

#include "core/block.hpp"

namespace vossik_core::light {

inline constexpr std::uint8_t ALL_FACES_OPEN = 63;

// The 27-bit cell masks of the nine cells on each face, in face bit order.
inline constexpr std::array<std::uint32_t, 6> FACE_CELL_MASKS = {
    0x1249249,  // -x: cells with x = 0
    0x4924924,  // +x: cells with x = 2
    0x01C0E07,  // -y: cells with y = 0
    0x70381C0,  // +y: cells with y = 2
    0x00001FF,  // -z: cells 0 to 8
    0x7FC0000,  // +z: cells 18 to 26
};

// The face mask of one block. Whole air gives 63, any other whole block 0; a partial block of
// air 63; otherwise a face is open when one of its cells is missing from the mask (partial)
// or holds air (mixed).
[[nodiscard]] std::uint8_t permeability(const block::BlockView& block);

// The face mask of a block whose filled cells are `filled` (bit i set when cell i is not
// air): no cells filled gives 63, all 27 gives 0. `permeability` of any block is this mask
// of its filled cells (whole air: none; any other whole block: all; partial air: none).
[[nodiscard]] std::uint8_t open_faces(std::uint32_t filled);
// The cells of a mixed block that are not air, as a 27-bit mask.
[[nodiscard]] std::uint32_t filled_cells(const block::Cells& cells);

// The face mask of a whole block of `material`, as `permeability` gives it.
[[nodiscard]] constexpr std::uint8_t whole_permeability(material::MaterialId material) {
  return material == material::AIR ? ALL_FACES_OPEN : 0;
}

}  // namespace vossik_core::light
