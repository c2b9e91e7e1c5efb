// Positions in the universe of fixed stars that the world sits in, and the world's own place
// among them. Both ends of the connection derive the same geometry from the world seed, so
// these draws are reproduced bit for bit, single-precision steps included.
#pragma once

#include <cstdint>

#include "core/compact_fields.hpp"
#include "core/detgen/rng.hpp"

namespace vossik_core::sky {

// A position in the universe, in blocks.
struct UniversalPos {
  std::int64_t x = 0;
  std::int64_t y = 0;
  std::int64_t z = 0;
  VOSSIK_COMPACT_FIELDS(UniversalPos, x, y, z);
};

// Radius of the ball the world position is drawn in, in blocks.
inline constexpr std::int64_t WORLD_POSITION_RADIUS = 500'000'000'000'000;
// Where the world sits when the draw lands exactly on the universe's centre.
inline constexpr UniversalPos WORLD_POSITION_INSTEAD_OF_ORIGIN{250'000'000'000'000, 0, 0};
// The stream the world position is drawn from, opened on chunk (0, 0, 0).
inline constexpr const char* WORLD_POSITION_STREAM = "sky:world-position";

// A point uniformly distributed in the ball of `radius` blocks: three unit draws make a point
// of the cube [-1, 1)³ in f32, repeated until it lies in the unit ball, then scaled in f64 and
// truncated (saturating) to whole blocks.
[[nodiscard]] UniversalPos sample_position(detgen::rng::StreamRng& stream, std::int64_t radius);
// The world's position for a seed: never the universe's centre.
[[nodiscard]] UniversalPos world_position(std::uint64_t seed);
// The rule `world_position` applies to an already drawn position.
[[nodiscard]] UniversalPos world_position_from(const UniversalPos& drawn);

}  // namespace vossik_core::sky
