/*
 * Puts a ray between two world points into the frame of the 16-block chunk that holds the first
 * point, at three cells per block. Each coordinate is narrowed through `to_f32`, which maps
 * doubles beyond the f32 range to the maximum or an infinity before casting.
 */
#include "core/sight.hpp"

#include <cmath>
#include <limits>

#include "core/num.hpp"

namespace vossik_core::sight {

float to_f32(double v) {
  constexpr double MAX = static_cast<double>(std::numeric_limits<float>::max());
  // A value past the f32 maximum by less than 2^-25 of it still rounds to the maximum, as
  // round-to-nearest would. NaN fails both tests and is cast unchanged.
  if (v > MAX) return v < MAX + MAX * 0x1p-25 ? std::numeric_limits<float>::max() : INFINITY;
  if (v < -MAX) return v > -MAX - MAX * 0x1p-25 ? -std::numeric_limits<float>::max() : -INFINITY;
  return static_cast<float>(v);
}

std::optional<SightFrame> frame(const std::array<double, 3>& from, const std::array<double, 3>& to) {
  double dist2 = 0.0;
  for (int i = 0; i < 3; ++i) {
    if (!std::isfinite(from[i]) || !std::isfinite(to[i])) return std::nullopt;
    const double d = to[i] - from[i];
    dist2 += d * d;
  }
  // The test is negated so that a squared distance overflowing to infinity also yields none.
  if (!(dist2 <= MAX_FRAME_DISTANCE_SQ)) return std::nullopt;
  SightFrame f;
  std::array<std::int32_t, 3> origin{};
  for (int i = 0; i < 3; ++i) {
    // For example, x = -0.5 scales to -0.03125, floors to chunk -1 with corner -16, and starts at
    // (-0.5 + 16) * 3 = 46.5.
    const float scaled = to_f32(0.0625 * from[i]);
    origin[i] = num::saturating_cast<std::int32_t>(std::floor(scaled));
    const double corner = 16.0 * static_cast<double>(origin[i]);
    f.start[i] = to_f32((from[i] - corner) * 3.0);
    f.end[i] = to_f32((to[i] - corner) * 3.0);
  }
  f.origin = {origin[0], origin[1], origin[2]};
  return f;
}

}  // namespace vossik_core::sight
