// Body physics: the shapes of bodies, the movement they wish for each tick, their state
// between ticks and the tuning every step reads.
//
// Units: positions and lengths in cells (three to a block, 48 to a chunk edge), velocities in
// cells per tick, accelerations in cells per tick per tick, all 32-bit floats. A body's
// position is the centre of its feet.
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

// A player body: 0.6 by 1.8 blocks.
inline constexpr Shape PLAYER_SHAPE{1.8f, 5.4f};

enum class Gait : std::uint8_t { Walk = 0, Sprint = 1, Sneak = 2 };

// One tick of wished movement, of a player's input or a mob's drive.
struct Intent {
  std::array<float, 2> walk{0, 0};  // direction on the ground plane (x, z); only its direction counts
  Gait gait = Gait::Walk;
  bool jump = false;
  bool fly = false;
  friend bool operator==(const Intent&, const Intent&) = default;
};

// A box in cells.
struct Aabb {
  std::array<float, 3> min{0, 0, 0};
  std::array<float, 3> max{0, 0, 0};

  // The box of a body of `width` × `height` with its feet at `pos`.
  static Aabb of_body(const std::array<float, 3>& pos, float width, float height) {
    const float half = width / 2;
    return {{pos[0] - half, pos[1], pos[2] - half}, {pos[0] + half, pos[1] + height, pos[2] + half}};
  }
  friend bool operator==(const Aabb&, const Aabb&) = default;
};

// What one step takes and answers.
struct BodyState {
  std::array<float, 3> pos{0, 0, 0};       // feet, in cells from the view's origin chunk corner
  std::array<float, 3> velocity{0, 0, 0};  // cells per tick
  std::uint8_t jump_cooldown = 0;          // ticks until a jump is allowed again
  bool on_ground = false;                  // stood on something at the end of the last step
  friend bool operator==(const BodyState&, const BodyState&) = default;
};

// The tuning every step reads; the defaults are what every caller starts from.
struct MoveTuning {
  float gravity = 0.24f;
  float fall_cap = 11.76f;
  float jump_speed = 1.341641f;
  float walk_speed = 0.645f;
  float sprint_speed = 0.84f;
  float sneak_speed = 0.195f;
  float fly_factor = 2.5f;
  float ground_drag = 0.7f;  // also the flying drag
  float air_drag = 0.91f;
  float ground_accel = 0.27642858f;  // walk and sneak
  float sprint_accel = 0.36f;
  float air_accel = 0.06f;
  float step_up = 1.0f;  // also the reach of the step down
  float buoyancy = 1.25f;
  float fluid_drag = 0.8f;
  float swim_lift = 0.03375f;
  float sink_rate = 0.135f;
  float fluid_speed = 0.3f;
  float fluid_accel = 0.075f;
  float fluid_fall_cap = 0.9f;
  float surface_jump = 1.0733126f;
  std::uint8_t jump_cooldown = 20;

  // This tuning for one body: a speed multiplier other than 1 scales the three top speeds and
  // the three pushes, a gravity scale other than 1 scales gravity. Nothing else changes.
  [[nodiscard]] MoveTuning scaled(float speed, float gravity_scale) const {
    MoveTuning t = *this;
    if (speed != 1.0f) {
      t.walk_speed *= speed;
      t.sprint_speed *= speed;
      t.sneak_speed *= speed;
      t.ground_accel *= speed;
      t.sprint_accel *= speed;
      t.air_accel *= speed;
    }
    if (gravity_scale != 1.0f) t.gravity *= gravity_scale;
    return t;
  }
  friend bool operator==(const MoveTuning&, const MoveTuning&) = default;
};

}  // namespace vossik_core::phys
