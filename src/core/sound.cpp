/*
 * Clamps script sound and loop requests into their documented ranges. Both share one clamp for
 * gain and radius and zero each coordinate that is not finite; the loop form also caps its fade.
 */
#include "core/sound.hpp"

#include <algorithm>
#include <cmath>

namespace vossik_core::sound {

namespace {

// NaN and both infinities take `otherwise` rather than a bound, so an infinite gain becomes 1, not
// 8.
float bounded(float x, float lo, float hi, float otherwise) {
  return std::isfinite(x) ? std::min(hi, std::max(lo, x)) : otherwise;
}

void finite_or_zero(double& c) {
  if (!std::isfinite(c)) c = 0;
}

}  // namespace

PlayRequest sanitise(PlayRequest r) {
  r.gain = bounded(r.gain, 0, 8, 1);
  r.radius = bounded(r.radius, 0, 512, 16);
  finite_or_zero(r.x);
  finite_or_zero(r.y);
  finite_or_zero(r.z);
  return r;
}

LoopRequest sanitise_loop(LoopRequest r) {
  r.gain = bounded(r.gain, 0, 8, 1);
  r.radius = bounded(r.radius, 0, 512, 16);
  r.fade_ticks = std::min(r.fade_ticks, MAX_FADE_TICKS);
  finite_or_zero(r.x);
  finite_or_zero(r.y);
  finite_or_zero(r.z);
  return r;
}

}  // namespace vossik_core::sound
