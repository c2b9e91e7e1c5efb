// Positions in the universe of fixed stars that the world sits in.
#pragma once

#include <cstdint>

#include "core/compact_fields.hpp"

namespace vossik_core::sky {

// A position in the universe, in blocks.
struct UniversalPos {
  std::int64_t x = 0;
  std::int64_t y = 0;
  std::int64_t z = 0;
  VOSSIK_COMPACT_FIELDS(UniversalPos, x, y, z);
};

}  // namespace vossik_core::sky
