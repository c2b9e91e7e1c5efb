// The cell ray: the first blocking cell along a line, at the resolution of cells.
//
// A ray walks the cell grid of a view (the sight view of `voxels`, or anything with the same
// `solid` test) from an origin along a direction, crossing one cell boundary at a time, and
// stops at the first cell that blocks. Coordinates are cells relative to the view's origin
// chunk. A chunk that is not resident blocks, so a ray never runs past the loaded world.
#pragma once

#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>

#include "core/num.hpp"
#include "core/phys/voxels.hpp"

namespace vossik_core::phys::ray {

// The first blocking cell of a ray.
struct RayHit {
  std::uint8_t axis = 0;               // 0 x, 1 y, 2 z: the boundary crossed last
  std::array<std::int32_t, 3> cell{};  // in the view's coordinates
  std::array<std::int32_t, 3> face{};  // outward normal of the face entered through
  friend bool operator==(const RayHit&, const RayHit&) = default;
};

// The axis the direction points along most: x on ties with y or z, then y on a tie with z.
[[nodiscard]] inline std::uint8_t dominant_axis(const std::array<float, 3>& d) {
  const float ax = std::fabs(d[0]), ay = std::fabs(d[1]), az = std::fabs(d[2]);
  if (ax >= ay && ax >= az) return 0;
  if (ay >= az) return 1;
  return 2;
}

// The cell hit when the ray enters it at a distance of at most `max`; none for a zero or
// non-finite direction, a non-finite origin or maximum, or nothing blocking within reach.
template <class View>
[[nodiscard]] std::optional<RayHit> cast(const View& view, std::array<float, 3> o, std::array<float, 3> d, float max) {
  const float len2 = d[0] * d[0] + d[1] * d[1] + d[2] * d[2];
  if (!(len2 > 0.0f) || !std::isfinite(len2) || std::isnan(max)) return std::nullopt;
  for (float v : o)
    if (!std::isfinite(v)) return std::nullopt;
  const float len = std::sqrt(len2);
  for (float& v : d) v /= len;

  std::array<std::int64_t, 3> cell{};
  for (int i = 0; i < 3; ++i) cell[i] = voxels::index_of(o[i]);
  auto hit_at = [&](std::uint8_t axis, std::int32_t face) {
    RayHit h;
    h.axis = axis;
    for (int i = 0; i < 3; ++i) h.cell[i] = num::saturating_cast<std::int32_t>(static_cast<double>(cell[i]));
    h.face[axis] = face;
    return h;
  };
  if (view.solid(cell[0], cell[1], cell[2])) {
    const std::uint8_t axis = dominant_axis(d);
    return hit_at(axis, d[axis] > 0.0f ? -1 : 1);
  }

  constexpr float FAR = std::numeric_limits<float>::max();
  std::array<std::int32_t, 3> step{};
  std::array<float, 3> next{}, spacing{};
  for (int i = 0; i < 3; ++i) {
    const float base = std::floor(o[i]);
    if (d[i] > 0.0f) {
      step[i] = 1;
      next[i] = (base + 1.0f - o[i]) / d[i];
      spacing[i] = 1.0f / std::fabs(d[i]);
    } else if (d[i] < 0.0f) {
      step[i] = -1;
      next[i] = (base - o[i]) / d[i];
      spacing[i] = 1.0f / std::fabs(d[i]);
    } else {
      next[i] = FAR;
      spacing[i] = FAR;
    }
  }
  for (;;) {
    std::uint8_t axis = 2;
    if (next[0] < next[1] && next[0] < next[2]) {
      axis = 0;
    } else if (next[1] < next[2]) {
      axis = 1;
    }
    if (max < next[axis]) return std::nullopt;
    const float advanced = next[axis] + spacing[axis];
    // A distance that no longer grows would walk without end; only a maximum far beyond
    // any reach of the world gets here.
    if (!(advanced > next[axis])) return std::nullopt;
    cell[axis] += step[axis];
    next[axis] = advanced;
    if (view.solid(cell[0], cell[1], cell[2])) return hit_at(axis, -step[axis]);
  }
}

// The slab test of a ray against a box: the distance at which the ray enters it (0 from
// inside), or none when it misses. `d` need not be normalised; distances are in its units.
[[nodiscard]] inline std::optional<float> enter_box(const std::array<float, 3>& eye, const std::array<float, 3>& d,
                                                    const std::array<float, 3>& lo, const std::array<float, 3>& hi) {
  float near = 0.0f;
  float far = std::numeric_limits<float>::max();
  for (int i = 0; i < 3; ++i) {
    if (d[i] == 0.0f) {
      if (!(eye[i] >= lo[i] && eye[i] <= hi[i])) return std::nullopt;
      continue;
    }
    const float t1 = (lo[i] - eye[i]) / d[i];
    const float t2 = (hi[i] - eye[i]) / d[i];
    near = std::fmax(near, std::fmin(t1, t2));
    far = std::fmin(far, std::fmax(t1, t2));
    if (near > far) return std::nullopt;
  }
  return near;
}

}  // namespace vossik_core::phys::ray
