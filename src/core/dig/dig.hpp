// One player's dig: the cell aimed at, how many ticks it needs from the block's hardness and
// the tool's speed, and how many of its cells have come off. The tick advances it once per
// tick; the block comes apart a few cells at a time and the last tick takes what is left.
#pragma once

#include <array>
#include <cstdint>

#include "core/coords.hpp"

namespace vossik_core::dig {

// Brush modes: the whole block holding the aimed cell (time scaled by how full it is), the
// aimed cell only, or a block of a whole material taken as one piece.
inline constexpr std::uint8_t BRUSH_BLOCK = 0;
inline constexpr std::uint8_t BRUSH_SUBNODE = 1;
inline constexpr std::uint8_t BRUSH_WHOLE = 2;

// Ticks a dig needs: t = hardness × 20 / speed, 1 when t ≤ 1 or not finite, else ⌈t⌉ (at
// most 2³¹ − 1).
[[nodiscard]] std::uint32_t ticks_for(float hardness, float speed);

struct Dig {
  coords::SubNodePos target;
  std::uint32_t done = 0;      // ticks elapsed
  std::uint32_t crumbled = 0;  // cells removed so far
  std::uint32_t cells = 0;     // cells the dig removes; 0 until the first advance fixes it
  std::uint32_t ticks = 1;     // ticks needed
  std::uint8_t mode = BRUSH_BLOCK;

  // One tick with `c` cells to remove at hardness `h` and tool speed `s`; answers the cells
  // that come off now. A count of 0 only sets `ticks` and answers 0.
  std::uint32_t advance(std::uint32_t c, float h, float s);
  // Moves the dig; answers whether progress was lost. Nothing changes for the same target and
  // mode, nor for another cell of the same block while the mode is whole.
  bool retarget(const coords::SubNodePos& target, std::uint8_t mode);

  friend bool operator==(const Dig&, const Dig&) = default;
};

// The order in which the 27 cells of a dug block come off (cell indices x + 3y + 9z): the
// layer facing the digger first, then the middle one, then the far one, each shuffled by the
// stream "dig:crumble" at the block. `look` is the eye less the block's centre, in blocks; its
// dominant axis is z when |z| beats both others, else y when |y| ≥ |x|, else x. The same seed
// and block always give the same order.
[[nodiscard]] std::array<std::uint8_t, 27> crumble_order(std::uint64_t seed, coords::BlockPos block,
                                                         std::array<double, 3> look);

}  // namespace vossik_core::dig
