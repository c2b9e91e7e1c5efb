// Particle bursts and entity badges as clients receive them. The values arrive clamped by
// the script side; here they are plain data with their wire form.
#pragma once

#include <array>
#include <cstdint>
#include <optional>

#include "core/compact_fields.hpp"

namespace vossik_core::particle {

// One burst of particles.
struct Burst {
  std::array<double, 3> position{};                     // centre, world blocks
  std::uint16_t count = 0;                              // particles, 0 to 256
  std::array<std::uint8_t, 4> colour{};                 // r, g, b, a
  float size = 0;                                       // blocks across, 0 to 4
  float lifetime = 0;                                   // seconds, 0 to 30
  std::array<float, 3> velocity{};                      // blocks a second, each -64 to 64
  float spread = 0;                                     // random added speed, 0 to 64
  std::array<float, 3> area{};                          // half-size of the start box, 0 to 16
  float gravity = 0;                                    // blocks a second squared, -64 to 64
  bool collide = false;                                 // vanishes on reaching a solid cell
  std::optional<std::array<std::uint8_t, 32>> texture;  // a registered picture's hash
  VOSSIK_COMPACT_FIELDS(Burst, position, count, colour, size, lifetime, velocity, spread, area, gravity, collide,
                        texture);
};

// A row of picture icons over an entity.
struct Badge {
  std::uint64_t entity = 0;                // EntityId bits
  std::array<std::uint8_t, 32> picture{};  // content hash of the icon
  std::uint8_t count = 0;                  // icons, 0 to 16; 0 takes the badge down
  float seconds = 0;                       // 0 to 30
  float size = 0;                          // blocks per icon, 0 to 4
  std::array<std::uint8_t, 4> colour{};    // tint, r, g, b, a
  VOSSIK_COMPACT_FIELDS(Badge, entity, picture, count, seconds, size, colour);
};

}  // namespace vossik_core::particle
