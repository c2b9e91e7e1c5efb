/*
 * Clamps a mod's weather numbers into the ranges clients draw. Floats go through bounded, where a
 * non-finite value takes a per-field fallback that need not equal either bound; optional shares go
 * through share_or_none, and every easing is capped at MAX_EASE. The cloud grid is not clamped but
 * kept whole or refused.
 */
#include <algorithm>
#include <cmath>

#include "core/atmosphere/access.hpp"
#include "core/particle/access.hpp"

namespace vossik_core::atmosphere {

namespace {

// clamp(x, lo, hi) for a finite x, else `otherwise`.
float bounded(float x, float lo, float hi, float otherwise) {
  return std::isfinite(x) ? std::min(hi, std::max(lo, x)) : otherwise;
}

// An absent or non-finite share becomes none rather than 0; a finite one is clamped to 0..1, so 0
// stays set as 0.
std::optional<float> share_or_none(std::optional<float> x) {
  if (!x || !std::isfinite(*x)) return std::nullopt;
  return std::min(1.0F, std::max(0.0F, *x));
}

constexpr std::uint32_t MAX_EASE = 2400;

}  // namespace

SkyModifier sanitise(SkyModifier m) {
  m.intensity = bounded(m.intensity, 0, 2, 1);
  for (float& channel : m.sky) channel = bounded(channel, 0, 2, 0);
  m.sky_mix = bounded(m.sky_mix, 0, 1, 0);
  m.fog_distance = bounded(m.fog_distance, 0.05F, 4, 1);
  m.saturation = bounded(m.saturation, 0, 4, 1);
  m.stars = share_or_none(m.stars);
  m.light_floor = share_or_none(m.light_floor);
  m.ease_ticks = std::min(m.ease_ticks, MAX_EASE);
  return m;
}

Precipitation sanitise_precipitation(Precipitation p) {
  // The burst is wrapped in a request with an empty domain and zero radius so that
  // particle::sanitise can be reused; only its burst is kept.
  p.burst = particle::sanitise(particle::ParticleRequest{"", p.burst, 0, std::nullopt}).burst;
  p.rate = bounded(p.rate, 0, 4000, 0);
  p.above = bounded(p.above, 0, 64, 16);
  p.ease_ticks = std::min(p.ease_ticks, MAX_EASE);
  return p;
}

Clouds sanitise_cloud_state(Clouds c) {
  for (float* share : {&c.cover, &c.darkness, &c.stratocumulus, &c.altocumulus, &c.cumulonimbus}) {
    *share = bounded(*share, 0, 1, 0);
  }
  // A finite base is kept at any height; only a non-finite one removes the override.
  if (c.base && !std::isfinite(*c.base)) c.base.reset();
  c.ease_ticks = std::min(c.ease_ticks, MAX_EASE);
  return c;
}

std::optional<CloudMap> sanitise_cloud_map(CloudMap map) {
  if (!std::isfinite(map.origin[0]) || !std::isfinite(map.origin[1])) return std::nullopt;
  if (!std::isfinite(map.cell) || !(map.cell > 0)) return std::nullopt;
  if (map.size < 1 || map.size > MAX_GRID) return std::nullopt;
  // Counted in size_t, since 16 x 16 is 256 and does not fit in the byte size.
  const std::size_t cells = std::size_t{map.size} * map.size;
  if (map.cover.size() != cells || map.darkness.size() != cells) return std::nullopt;
  for (const auto* genus : {&map.stratocumulus, &map.altocumulus, &map.cumulonimbus}) {
    if (!genus->empty() && genus->size() != cells) return std::nullopt;
  }
  return map;
}

std::uint8_t share_byte(double share) {
  if (!std::isfinite(share)) return 0;
  // Adding 0.5 before truncating rounds to the nearest byte: 0.3 gives 76.5 + 0.5 = 77.
  const double scaled = std::min(1.0, std::max(0.0, share)) * 255.0 + 0.5;
  return static_cast<std::uint8_t>(std::min(255.0, std::max(0.0, scaled)));
}

}  // namespace vossik_core::atmosphere
