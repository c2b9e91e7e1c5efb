#include "core/atmosphere.hpp"

#include <algorithm>
#include <cmath>

namespace vossik_core::atmosphere {

namespace {

// `value` within lo..hi, or `stand_in` when it is not finite.
float kept(float value, float stand_in, float lo, float hi) {
  if (!std::isfinite(value)) return stand_in;
  return std::min(hi, std::max(lo, value));
}

}  // namespace

CloudLayer sanitise_clouds(CloudLayer deck) {
  constexpr float DEFAULT_FREQUENCY = 1.0F / 600.0F;
  deck.base = kept(deck.base, 256, -30000, 30000);
  deck.thickness = kept(deck.thickness, 64, 0, 1024);
  deck.cell = kept(deck.cell, 8, 1, 64);
  deck.detail = std::clamp<std::uint8_t>(deck.detail, 1, 4);
  // A finite frequency at or below 0 takes the default, not a bound: -0.5 gives 1/600, while 5
  // gives 1.
  deck.frequency =
      std::isfinite(deck.frequency) && deck.frequency > 0 ? std::min(1.0F, deck.frequency) : DEFAULT_FREQUENCY;
  deck.octaves = std::clamp<std::uint8_t>(deck.octaves, 1, 6);
  deck.towers = kept(deck.towers, 0, 0, 1);
  deck.drift_x = kept(deck.drift_x, 0, -64, 64);
  deck.drift_z = kept(deck.drift_z, 0, -64, 64);
  deck.evolve = kept(deck.evolve, 0, -1, 1);
  for (float& c : deck.colour) c = kept(c, 1, 0, 2);
  for (float& c : deck.shade) c = kept(c, 0.5F, 0, 2);
  return deck;
}

}  // namespace vossik_core::atmosphere
