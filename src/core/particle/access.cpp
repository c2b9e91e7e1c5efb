/*
 * Applies the request clamps and the colour channel rule declared in the header.
 */
#include "core/particle/access.hpp"

#include <algorithm>
#include <cmath>

namespace vossik_core::particle {

namespace {

// A finite x is clamped into lo..hi; NaN or either infinity gives `otherwise`, not a bound.
float bounded(float x, float lo, float hi, float otherwise) {
  return std::isfinite(x) ? std::min(hi, std::max(lo, x)) : otherwise;
}

}  // namespace

ParticleRequest sanitise(ParticleRequest r) {
  Burst& b = r.burst;
  for (double& c : b.position) {
    if (!std::isfinite(c)) c = 0;
  }
  // Count has no non-finite case, so a plain minimum is enough.
  b.count = std::min(b.count, MAX_PARTICLES);
  // The fallbacks 0.1, 1 and 32 are the size, lifetime and radius used when a value is not finite.
  b.size = bounded(b.size, 0, 4, 0.1F);
  b.lifetime = bounded(b.lifetime, 0, 30, 1);
  for (float& v : b.velocity) v = bounded(v, -64, 64, 0);
  b.spread = bounded(b.spread, 0, 64, 0);
  for (float& a : b.area) a = bounded(a, 0, 16, 0);
  b.gravity = bounded(b.gravity, -64, 64, 0);
  r.radius = bounded(r.radius, 0, 128, 32);
  return r;
}

std::uint8_t channel_byte(std::optional<double> channel) {
  if (!channel || std::isnan(*channel)) return 255;
  // Truncates after clamping: 0.5 gives 127.5, which becomes 127, and infinity clamps to 1, giving
  // 255.
  return static_cast<std::uint8_t>(std::min(1.0, std::max(0.0, *channel)) * 255.0);
}

}  // namespace vossik_core::particle
