/*
 * Turns a ground-plane vector into its unit direction or its length, rescaling by the larger
 * component whenever squaring would overflow or underflow.
 */
#include "core/phys/body.hpp"

namespace vossik_core::phys {

std::array<float, 2> walk_direction(std::array<float, 2> walk) {
  float x = walk[0], z = walk[1];
  if (!std::isfinite(x) || !std::isfinite(z)) return {0, 0};
  if (x == 0 && z == 0) return {0, 0};
  float l2 = x * x + z * z;
  // E.g. (1e38, 1e38) squares to infinity; divided by 1e38 it becomes (1, 1), so the result is
  // (0.7071, 0.7071).
  if (l2 == 0 || !std::isfinite(l2)) {
    const float m = num::fmax(std::fabs(x), std::fabs(z));
    x /= m;
    z /= m;
    l2 = x * x + z * z;
  }
  const float len = std::sqrt(l2);
  return {x / len, z / len};
}

float plane_length(float x, float z) {
  const float l2 = x * x + z * z;
  if (std::isfinite(l2) && (l2 != 0 || (x == 0 && z == 0))) return std::sqrt(l2);
  // A NaN component makes the sum NaN, which is handed back.
  if (std::isnan(l2)) return l2;
  const float m = num::fmax(std::fabs(x), std::fabs(z));
  if (!std::isfinite(m)) return m;
  const float sx = x / m, sz = z / m;
  return m * std::sqrt(sx * sx + sz * sz);
}

}  // namespace vossik_core::phys
