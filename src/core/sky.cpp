/*
 * Derives the sky from a world seed. Named random streams feed `sample_position`, which draws the
 * world's place and every catalogue star. `star_in_view` compares a gaze, turned by `turn`,
 * against each star's direction from an origin. Each f32 expression keeps its written operand
 * grouping.
 */
#include "core/sky.hpp"

#include <cmath>

#include "core/detgen/trig.hpp"
#include "core/num.hpp"

namespace vossik_core::sky {

// This is rejection sampling: about 48% of cube triples fall outside the ball, and each retry
// consumes three more stream values.
UniversalPos sample_position(detgen::rng::StreamRng& stream, std::int64_t radius) {
  for (;;) {
    const float x = 2.0F * stream.next_unit() - 1.0F;
    const float y = 2.0F * stream.next_unit() - 1.0F;
    const float z = 2.0F * stream.next_unit() - 1.0F;
    const float length = (x * x + y * y) + z * z;
    // The squared length is compared, so points exactly on the unit sphere are kept.
    if (length > 1.0F) continue;
    const auto r = static_cast<double>(radius);
    return UniversalPos{num::saturating_cast<std::int64_t>(static_cast<double>(x) * r),
                        num::saturating_cast<std::int64_t>(static_cast<double>(y) * r),
                        num::saturating_cast<std::int64_t>(static_cast<double>(z) * r)};
  }
}

UniversalPos world_position_from(const UniversalPos& drawn) {
  // Only the exact origin is replaced; a draw even one block away stands.
  return drawn == UniversalPos{} ? WORLD_POSITION_INSTEAD_OF_ORIGIN : drawn;
}

UniversalPos world_position(std::uint64_t seed) {
  detgen::rng::StreamRng stream(seed, 0, 0, 0, WORLD_POSITION_STREAM);
  return world_position_from(sample_position(stream, WORLD_POSITION_RADIUS));
}

std::vector<StarRecord> star_catalog(std::uint64_t seed) {
  detgen::rng::StreamRng stream(seed, 0, 0, 0, STAR_STREAM);
  std::vector<StarRecord> stars;
  stars.reserve(STAR_COUNT);
  for (std::uint32_t i = 0; i < STAR_COUNT; ++i) {
    StarRecord star;
    star.position = sample_position(stream, STAR_RADIUS);
    const float brightness = stream.next_unit();
    // Squaring skews magnitudes toward dim: a draw of 0.5 gives 0.25.
    star.magnitude = brightness * brightness;
    star.warmth = stream.next_unit();
    star.id = i + FIRST_STAR_ID;
    stars.push_back(star);
  }
  return stars;
}

std::pair<float, float> turn(float time) {
  float r = std::fmod(time, 1.0F);
  // fmod keeps the sign of time, so -0.25 stays -0.25 here and becomes 0.75.
  if (r < 0.0F) r = r + 1.0F;
  const float theta = (r - 0.25F) * detgen::trig::TWO_PI;
  return {detgen::trig::cos(theta), detgen::trig::sin(theta)};
}

namespace {

// The wrapping difference a - b of two coordinates, as f64.
double apart(std::int64_t a, std::int64_t b) {
  // Unsigned subtraction wraps instead of overflowing signed arithmetic: INT64_MAX minus -1 yields
  // INT64_MIN.
  const std::uint64_t d = static_cast<std::uint64_t>(a) - static_cast<std::uint64_t>(b);
  return static_cast<double>(static_cast<std::int64_t>(d));
}

}  // namespace

std::optional<StarSighting> star_in_view(std::span<const StarRecord> catalog, const UniversalPos& origin,
                                         const std::array<float, 3>& gaze, float time) {
  const float gx = gaze[0];
  const float gy = gaze[1];
  const float gz = gaze[2];
  const float q = (gx * gx + gy * gy) + gz * gz;
  const float n = std::sqrt(q);
  // This is checked before the divisions below, so a zero gaze never divides by zero.
  if (q == 0.0F || !std::isfinite(n)) return std::nullopt;
  const auto [c, s] = turn(time);
  const float nx = gx / n;
  const float ny = gy / n;
  const float nz = gz / n;
  // Rotates the unit gaze about z by the angle from `turn`; z is left unchanged.
  const float rx = c * nx - s * ny;
  const float ry = s * nx + c * ny;
  const float rz = nz;

  std::optional<StarSighting> best;
  for (const StarRecord& star : catalog) {
    const double dx = apart(star.position.x, origin.x);
    const double dy = apart(star.position.y, origin.y);
    const double dz = apart(star.position.z, origin.z);
    const double d2 = (dx * dx + dy * dy) + dz * dz;
    // Skips a star at the origin, whose direction is undefined.
    if (!(d2 > 0.0)) continue;
    const double d = std::sqrt(d2);
    // Three divisions, as clients make them: a multiply by 1/d would round differently.
    const auto ux = static_cast<float>(dx / d);
    const auto uy = static_cast<float>(dy / d);
    const auto uz = static_cast<float>(dz / d);
    const float alignment = (ux * rx + uy * ry) + uz * rz;
    // The strict comparison keeps the earlier star on ties; the first star counted always fills an
    // empty best.
    if (!best || alignment > best->alignment) best = StarSighting{star.id, alignment};
  }
  return best;
}

}  // namespace vossik_core::sky
