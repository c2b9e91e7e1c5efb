// The corner lattice the buffer's fills sample: the chunk and one block more on every side,
// 18 corners along each axis.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>

#include "core/coords.hpp"
#include "core/detgen/noise.hpp"

namespace vossik_core::detgen::buffer {

// Side of the corner lattice.
inline constexpr std::uint32_t LATTICE = 18;
inline constexpr std::size_t LATTICE_SAMPLES = LATTICE * LATTICE * LATTICE;
// The float nearest 1/3: the step between the sampled cells of a block.
inline constexpr float THIRD = std::bit_cast<float>(std::uint32_t{0x3EAAAAAB});

// The lattice's origin is the chunk's lowest block less one, taken in wrapping 32-bit
// arithmetic as the block grid's is.
[[nodiscard]] inline noise::Grid3 lattice_grid(coords::ChunkPos pos) {
  const auto origin = pos.origin();
  const auto less_one = [](std::int32_t v) { return static_cast<std::int32_t>(static_cast<std::uint32_t>(v) - 1u); };
  return noise::Grid3{LATTICE,
                      LATTICE,
                      LATTICE,
                      static_cast<float>(less_one(origin.x)),
                      static_cast<float>(less_one(origin.y)),
                      static_cast<float>(less_one(origin.z)),
                      1.0f};
}

[[nodiscard]] constexpr std::size_t lattice_index(std::uint32_t i, std::uint32_t j, std::uint32_t k) {
  return i + LATTICE * j + LATTICE * LATTICE * k;
}

}  // namespace vossik_core::detgen::buffer
