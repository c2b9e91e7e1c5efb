/*
 * Clamps a script's lightning request into range and derives the engine's seed. sanitise_lightning
 * replaces non-finite numbers with defaults, clamps the rest, and then shortens the bolt toward
 * its fixed top. engine_seed chains one mixing step over the counter and the bit patterns of the
 * six coordinates.
 */
#include "core/lightning.hpp"

#include <algorithm>
#include <bit>
#include <cmath>

namespace vossik_core::lightning {

namespace {

constexpr std::uint64_t GOLDEN = 0x9E3779B97F4A7C15ULL;

std::uint64_t mix(std::uint64_t z) {
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
  return z ^ (z >> 31);
}

// Non-finite input gives `otherwise`, which is returned unclamped; finite input is clamped to [lo,
// hi]. For example, a NaN width becomes 0.4.
template <class T>
T bounded(T x, T lo, T hi, T otherwise) {
  return std::isfinite(x) ? std::min(hi, std::max(lo, x)) : otherwise;
}

}  // namespace

LightningRequest sanitise_lightning(LightningRequest r) {
  Lightning& b = r.bolt;
  for (std::size_t i = 0; i < 3; ++i) {
    // from is clamped first so that a non-finite to can fall back to the clamped from: from.x
    // 100000 becomes 64096, and a NaN to.x then also becomes 64096.
    b.from[i] = bounded(b.from[i], -MAX_COORDINATE, MAX_COORDINATE, 0.0);
    b.to[i] = bounded(b.to[i], -MAX_COORDINATE, MAX_COORDINATE, b.from[i]);
  }
  const double dx = b.to[0] - b.from[0];
  const double dy = b.to[1] - b.from[1];
  const double dz = b.to[2] - b.from[2];
  const double d = std::sqrt(dz * dz + (dx * dx + dy * dy));
  // Only a bolt strictly longer than 4096 is shortened, by scaling the delta by k. From (0, 64, 0)
  // to (10000, 64, 0), k is 0.4096 and to.x becomes 4096. The new point lies between two in-bounds
  // points, so it stays in bounds.
  if (d > MAX_LENGTH) {
    const double k = MAX_LENGTH / d;
    b.to = {b.from[0] + dx * k, b.from[1] + dy * k, b.from[2] + dz * k};
  }
  for (std::size_t i = 0; i < 3; ++i) b.colour[i] = bounded(b.colour[i], 0.0F, 2.0F, DEFAULT_COLOUR[i]);
  b.width = bounded(b.width, 0.0F, 8.0F, 0.4F);
  b.branches = std::min<std::uint8_t>(b.branches, 8);
  b.ticks = b.ticks == 0 ? std::uint16_t{1} : std::min<std::uint16_t>(b.ticks, 200);
  r.radius = bounded(r.radius, 0.0F, 1024.0F, 256.0F);
  return r;
}

std::uint64_t engine_seed(std::uint64_t counter, const std::array<double, 6>& coordinates) {
  std::uint64_t h = mix(counter + GOLDEN);
  // bit_cast mixes in the raw bits, so 0.0 and -0.0 give different seeds.
  for (double c : coordinates) h = mix((h ^ std::bit_cast<std::uint64_t>(c)) + GOLDEN);
  return h;
}

}  // namespace vossik_core::lightning
