// A mod's named square grid of 32-bit float samples over a region of the world's
// horizontal plane.
#pragma once

#include <cstdint>
#include <vector>

namespace vossik_core::detgen::map {

// The largest side a map may have.
inline constexpr std::uint32_t MAX_SIDE = 1024;

struct Map {
  std::uint32_t side = 1;      // samples along each axis, 1 to 1024
  std::uint32_t scale = 1;     // world blocks between neighbouring samples, at least 1
  std::int32_t origin_x = 0;   // world block x of sample column 0
  std::int32_t origin_z = 0;   // world block z of sample row 0
  std::vector<float> samples;  // side * side values, index row * side + column
  std::uint64_t version = 0;   // raised by every change
};

}  // namespace vossik_core::detgen::map
