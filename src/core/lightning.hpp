// A lightning bolt as clients receive it: each client builds the same path from the seed.
#pragma once

#include <array>
#include <cstdint>

#include "core/compact_fields.hpp"

namespace vossik_core::lightning {

struct Lightning {
  std::array<double, 3> from{};      // the bolt's top, world blocks
  std::array<double, 3> to{};        // where it strikes
  std::uint64_t seed = 0;
  std::array<float, 3> colour{};     // r, g, b, each 0 to 2
  float width = 0;                   // blocks, 0 to 8
  std::uint8_t branches = 0;         // forks, 0 to 8
  std::uint16_t ticks = 0;           // how long it shows, 1 to 200
  VOSSIK_COMPACT_FIELDS(Lightning, from, to, seed, colour, width, branches, ticks);
};

}  // namespace vossik_core::lightning
