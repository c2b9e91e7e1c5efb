// Per-player weather and the world's cloud deck as clients receive them. Values arrive
// clamped by the script side; here they are plain data with their wire form, in declaration
// order.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "core/compact_fields.hpp"
#include "core/particle.hpp"

namespace vossik_core::atmosphere {

// The world's one cloud deck, sent at login.
struct CloudLayer {
  float base = 256;                 // world y of the deck's floor
  float thickness = 64;             // blocks from floor to the tallest top
  float cell = 8;                   // blocks per cube
  std::uint8_t detail = 1;          // small cubes per cube edge, 1 to 4
  float frequency = 1.0F / 600.0F;  // cycles per block
  std::uint8_t octaves = 3;         // 1 to 6
  float towers = 0;
  float drift_x = 0;  // blocks a second
  float drift_z = 0;
  float evolve = 0;                                 // shape change a second
  std::array<float, 3> colour{1, 1, 1};             // the lit side
  std::array<float, 3> shade{0.42F, 0.44F, 0.58F};  // the unlit side
  VOSSIK_COMPACT_FIELDS(CloudLayer, base, thickness, cell, detail, frequency, octaves, towers, drift_x, drift_z, evolve,
                        colour, shade);
};

// The deck with every field made valid: a value that is not finite takes its field's stand-in
// (base 256, thickness 64, cell 8, frequency 1/600, towers, drift and evolve 0, colour 1,
// shade 0.5), then each is kept within its range; a frequency at or below 0 is 1/600.
[[nodiscard]] CloudLayer sanitise_clouds(CloudLayer deck);

struct SkyModifier {
  float intensity = 0;               // multiplies the keyframes' light, 0 to 2
  std::array<float, 3> sky{};        // colour horizon and fog move towards
  float sky_mix = 0;                 // how far they move, 0 to 1
  float fog_distance = 0;            // multiplies the fog's reach, 0.05 to 4
  float saturation = 0;              // multiplies the grade's saturation, 0 to 4
  std::optional<float> stars;        // replaces the keyframes' star share while set
  std::optional<float> light_floor;  // least light of the frame
  std::uint32_t ease_ticks = 0;      // 0 to 2400
  VOSSIK_COMPACT_FIELDS(SkyModifier, intensity, sky, sky_mix, fog_distance, saturation, stars, light_floor, ease_ticks);
};

struct Precipitation {
  particle::Burst burst;  // each particle's look and motion
  float rate = 0;         // particles a second, 0 to 4000
  float above = 0;        // blocks the spawn box is lifted, 0 to 64
  std::uint32_t ease_ticks = 0;
  VOSSIK_COMPACT_FIELDS(Precipitation, burst, rate, above, ease_ticks);
};

struct Rainbow {
  float intensity = 0;  // 0 to 1
  std::uint32_t ease_ticks = 0;
  VOSSIK_COMPACT_FIELDS(Rainbow, intensity, ease_ticks);
};

// Light added for a few ticks to the sun and sky.
struct Flash {
  float intensity = 0;             // 0 to 4
  std::array<float, 3> colour{};   // each 0 to 2
  std::uint32_t attack_ticks = 0;  // 0 to 100
  std::uint32_t decay_ticks = 0;   // 0 to 400
  VOSSIK_COMPACT_FIELDS(Flash, intensity, colour, attack_ticks, decay_ticks);
};

// A player's cloud cover.
struct Clouds {
  float cover = 0;            // share of cumulus, 0 to 1
  float darkness = 0;         // 0 white to 1 storm grey
  std::optional<float> base;  // overrides the deck's floor
  std::uint32_t ease_ticks = 0;
  float stratocumulus = 0;
  float altocumulus = 0;
  float cumulonimbus = 0;
  VOSSIK_COMPACT_FIELDS(Clouds, cover, darkness, base, ease_ticks, stratocumulus, altocumulus, cumulonimbus);
};

// A square grid of weather over the world; shares are bytes, 255 all.
struct CloudMap {
  std::array<float, 2> origin{};    // world x and z of the corner
  float cell = 1;                   // blocks a cell covers
  std::uint8_t size = 1;            // cells a side, 1 to 16
  std::vector<std::uint8_t> cover;  // size x size, row-major by z
  std::vector<std::uint8_t> darkness;
  std::vector<std::uint8_t> stratocumulus;  // empty, or size x size
  std::vector<std::uint8_t> altocumulus;
  std::vector<std::uint8_t> cumulonimbus;
  VOSSIK_COMPACT_FIELDS(CloudMap, origin, cell, size, cover, darkness, stratocumulus, altocumulus, cumulonimbus);
};

}  // namespace vossik_core::atmosphere
