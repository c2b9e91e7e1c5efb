#include "core/detgen/trig.hpp"

#include <algorithm>
#include <cmath>

#include "core/num.hpp"

namespace vossik_core::detgen::trig {

float sin(float x) {
  if (!std::isfinite(x)) return 0.0f;
  // fmod is exact and keeps the sign of x.
  float r = std::fmod(x, TWO_PI);
  if (r < 0.0f) r = TWO_PI + r;
  // A division then a multiplication, in this order: the result differs from one
  // multiplication by a folded constant.
  const float u = (r / HALF_PI) * 256.0f;
  const auto i = num::saturating_cast<std::uint32_t>(u);
  const float frac = u - static_cast<float>(i);
  const std::uint32_t q = (i >> 8) & 3;
  const std::uint32_t k = i & 255;
  float a = 0.0f;
  float b = 0.0f;
  if ((q & 1) == 0) {
    a = SIN_QUARTER[k];
    b = SIN_QUARTER[k + 1];
  } else {
    a = SIN_QUARTER[256 - k];
    b = SIN_QUARTER[255 - k];
  }
  const float sign = q < 2 ? 1.0f : -1.0f;
  return (frac * (b - a) + a) * sign;
}

float cos(float x) { return sin(x + HALF_PI); }

float atan_unit(float t) {
  const float o = t * 256.0f;
  const auto r = num::saturating_cast<std::uint32_t>(o);
  const std::uint32_t idx = std::min<std::uint32_t>(r, 256);
  const float frac = o - static_cast<float>(idx);
  const float a = ATAN_UNIT[idx];
  const float b = ATAN_UNIT[std::min<std::uint32_t>(r, 255) + 1];
  return (b - a) * frac + a;
}

}  // namespace vossik_core::detgen::trig
