// Positions in the universe of fixed stars that the world sits in, the star catalogue, the
// world's own place among the stars, the sky's turn over a day and the star along a line of
// sight. Both ends of the connection derive the same geometry from the world seed, so every
// step here is reproduced bit for bit, single-precision steps included: each f32 operation is
// written with f32 operands, and nothing is fused or reordered (-ffp-contract=off).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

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

// One star of the catalogue. Never sent: both ends compute it.
struct StarRecord {
  UniversalPos position;
  std::uint32_t id = 0;  // the index plus 16: ids 0 to 15 name no star
  float magnitude = 0;   // intrinsic brightness, 0 to 1
  float warmth = 0;      // 0 coolest to 1 warmest
  friend bool operator==(const StarRecord&, const StarRecord&) = default;
};

// Stars in the catalogue.
inline constexpr std::size_t STAR_COUNT = 2048;
// The id of the catalogue's first star.
inline constexpr std::uint32_t FIRST_STAR_ID = 16;
// Radius of the ball the stars are drawn in, in blocks.
inline constexpr std::int64_t STAR_RADIUS = 1'000'000'000'000'000;
// The stream the catalogue is drawn from, opened on chunk (0, 0, 0).
inline constexpr const char* STAR_STREAM = "sky:stars";

// The star that a line of sight meets best, and the cosine between the two directions.
struct StarSighting {
  std::uint32_t id = 0;
  float alignment = 0;
  friend bool operator==(const StarSighting&, const StarSighting&) = default;
};

// A point uniformly distributed in the ball of `radius` blocks: three unit draws make a point
// of the cube [-1, 1)³ in f32, repeated until it lies in the unit ball, then scaled in f64 and
// truncated (saturating) to whole blocks.
[[nodiscard]] UniversalPos sample_position(detgen::rng::StreamRng& stream, std::int64_t radius);
// The world's position for a seed: never the universe's centre.
[[nodiscard]] UniversalPos world_position(std::uint64_t seed);
// The rule `world_position` applies to an already drawn position.
[[nodiscard]] UniversalPos world_position_from(const UniversalPos& drawn);

// The 2048 stars of a seed in the order they are drawn: star by star, its position (every
// attempt), then a unit draw squared for the magnitude, then a unit draw for the warmth.
[[nodiscard]] std::vector<StarRecord> star_catalog(std::uint64_t seed);

// The sky's rotation at `time` (in days) as (cosine, sine): unturned at 0.25, a quarter turn
// at 0.5; (0, 0) for a time that is not finite.
[[nodiscard]] std::pair<float, float> turn(float time);

// The star nearest in angle to `gaze` (any length; y up) seen from `origin` at `time`: the
// gaze is normalised and turned with the sky about the z axis, and each star's direction is
// found in f64 and rounded to f32. Ties keep the earlier star. None for a zero or non-finite
// gaze, or when every star sits at the origin.
[[nodiscard]] std::optional<StarSighting> star_in_view(std::span<const StarRecord> catalog, const UniversalPos& origin,
                                                       const std::array<float, 3>& gaze, float time);

}  // namespace vossik_core::sky
