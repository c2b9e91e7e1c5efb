// The order in which the chunks around a player are sent: nearest first.
#pragma once

#include <cstdint>
#include <vector>

#include "core/coords.hpp"

namespace vossik_core::interest {

// The chunks of the vertical cylinder around `centre` with disc radius `r` and half-height
// `v` (both in chunks), sorted by interest: horizontal distance squared plus a vertical term
// that is free for the two layers above and below the centre's and costs 4 chunks per
// further layer, then the vertical offset, then x, y and z. Coordinates saturate at the
// 32-bit limits, so a cylinder at the edge can repeat a position; repeats stay in the list.
[[nodiscard]] std::vector<coords::ChunkPos> chunks_around(const coords::ChunkPos& centre, std::uint8_t r,
                                                          std::uint8_t v);

}  // namespace vossik_core::interest
