// Body physics: the shapes of bodies and the movement they wish for each tick.
#pragma once

#include <array>
#include <cstdint>

namespace vossik_core::phys {

// A body's box in cells: a square footprint of side `width` centred on the feet, rising
// `height` from them.
struct Shape {
  float width = 0;
  float height = 0;
  friend bool operator==(const Shape&, const Shape&) = default;
};

enum class Gait : std::uint8_t { Walk = 0, Sprint = 1, Sneak = 2 };

// One tick of wished movement, of a player's input or a mob's drive.
struct Intent {
  std::array<float, 2> walk{0, 0};  // direction on the ground plane (x, z); only its direction counts
  Gait gait = Gait::Walk;
  bool jump = false;
  bool fly = false;
  friend bool operator==(const Intent&, const Intent&) = default;
};

}  // namespace vossik_core::phys
