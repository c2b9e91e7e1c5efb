// One tick of a body's movement through a voxel view, and the primitives it is made of: swept
// boxes, the ground test, the fluid submersion measure and the horizontal move with its step
// up and sneak edge.
//
// Everything is generic over the view (`Solid`), so the per-cell reads compile to direct
// calls. A step reads only the cells its box touches and the layers its sweeps cross, and
// allocates nothing (a view's absent list is fixed in size). Its work is bounded by the
// resident chunks the box touches, never by the box's size: every scan stops at the first
// blocking cell, and an absent chunk blocks, so a huge box or a huge move ends at the edge of
// the resident world; the fluid measure visits only chunks that hold fluid.
//
// A body that is not a body (a size that is not positive, or a width, height, position or
// velocity that is not finite) is left where it is with velocity 0; no step ever hands back a
// number that is not finite.
#pragma once

#include <algorithm>
#include <array>
#include <cmath>
#include <concepts>
#include <cstdint>
#include <optional>
#include <tuple>
#include <utility>

#include "core/fluid/layer.hpp"
#include "core/num.hpp"
#include "core/phys.hpp"
#include "core/phys/voxels.hpp"

namespace vossik_core::phys {

// What body physics reads of a view: per-cell solidity, per-block fluid, the material rules
// and the fluid layers by chunk.
template <class V>
concept Solid = requires(const V& v, std::int64_t i, material::MaterialId m) {
  { v.solid(i, i, i) } -> std::same_as<bool>;
  { v.fluid(i, i, i) } -> std::convertible_to<fluid::Fluid>;
  { v.material(i, i, i) } -> std::same_as<std::optional<material::MaterialId>>;
  { v.open(m) } -> std::same_as<bool>;
  { v.friction_of(m) } -> std::same_as<std::optional<float>>;
  { v.layer_relative(i, i, i) } -> std::convertible_to<const fluid::layer::FluidLayer*>;
  { v.friction().empty() } -> std::same_as<bool>;
};

// A box stopped by a sweep rests this far off the face it touched.
inline constexpr float SKIN = 1.0f / 1024;
// How far below the feet the ground is looked for.
inline constexpr float GROUND_PROBE = 1.0f / 512;
// The footprint the sneak edge keeps over ground, whatever the body's own width.
inline constexpr float SNEAK_WIDTH = 1.8f;

struct Sweep {
  bool hit = false;
  float moved = 0;
  friend bool operator==(const Sweep&, const Sweep&) = default;
};

// What `resolve_horizontal` needs of the step.
struct MoveContext {
  float width = 0;
  float height = 0;
  const MoveTuning* tuning = nullptr;
  bool grounded = false;
  bool stop = false;        // a blocked move zeroes the velocity along the axis
  bool sneak_edge = false;  // keep the sneak footprint over ground
};

// The unit direction of a walk vector, or (0, 0) for none. A walk holding NaN or an infinity
// gives no direction; one too small or too large to square is first scaled by its larger
// component, so any finite non-zero walk gives the full push in its direction.
std::array<float, 2> walk_direction(std::array<float, 2> walk);

// The length of (x, z): sqrtf(x² + z²), or, when the squares overflow or underflow, the same
// length computed after scaling by the larger component.
float plane_length(float x, float z);

// The gait of a byte read from anywhere: values other than sprint and sneak walk.
constexpr Gait gait_of(Gait g) { return g == Gait::Sprint || g == Gait::Sneak ? g : Gait::Walk; }

namespace detail {

// Whether the layer at `i` along `axis` blocks, across cells [a0, a1] × [b0, b1] of the other
// two axes in order (x before y before z), the first one the outer loop. Stops at the first
// blocking cell.
template <Solid V>
bool layer_blocks(const V& view, int axis, std::int64_t i, std::int64_t a0, std::int64_t a1, std::int64_t b0,
                  std::int64_t b1) {
  for (std::int64_t a = a0; a <= a1; ++a) {
    for (std::int64_t b = b0; b <= b1; ++b) {
      const bool s = axis == 0 ? view.solid(i, a, b) : axis == 1 ? view.solid(a, i, b) : view.solid(a, b, i);
      if (s) return true;
    }
  }
  return false;
}

// The two other axes of an axis, in order.
constexpr std::pair<int, int> others(int axis) {
  return axis == 0 ? std::pair{1, 2} : axis == 1 ? std::pair{0, 2} : std::pair{0, 1};
}

inline bool finite3(const std::array<float, 3>& v) {
  return std::isfinite(v[0]) && std::isfinite(v[1]) && std::isfinite(v[2]);
}

}  // namespace detail

// Moves a box along one axis (0 x, 1 y, 2 z) by `d` until it touches a blocking cell.
template <Solid V>
Sweep sweep(const V& view, const Aabb& box, int axis, float d) {
  if (d == 0) return {false, 0};
  const auto [p, q] = detail::others(axis);
  const std::int64_t a0 = voxels::index_of(box.min[p]);
  const std::int64_t a1 = voxels::index_of(box.max[p] - SKIN);
  const std::int64_t b0 = voxels::index_of(box.min[q]);
  const std::int64_t b1 = voxels::index_of(box.max[q] - SKIN);
  // A box that spans no cell across the move meets nothing.
  if (a1 < a0 || b1 < b0) return {false, d};
  const auto ax = static_cast<std::size_t>(axis);
  if (d > 0) {
    const float face = box.max[ax];
    const std::int64_t last = voxels::index_of(face + d - SKIN);
    for (std::int64_t i = voxels::index_of(face - SKIN) + 1; i <= last; ++i) {
      if (detail::layer_blocks(view, axis, i, a0, a1, b0, b1))
        return {true, num::fmax(0.0f, static_cast<float>(i) - face - SKIN)};
    }
  } else if (d < 0) {
    const float face = box.min[ax];
    const std::int64_t last = voxels::index_of(face + d);
    for (std::int64_t i = voxels::index_of(face) - 1; i >= last; --i) {
      if (detail::layer_blocks(view, axis, i, a0, a1, b0, b1))
        return {true, num::fmin(0.0f, static_cast<float>(i) + 1.0f - face + SKIN)};
    }
  }
  return {false, d};
}

// Whether a body of `width` with its feet at `pos` stands on something (an absent chunk
// counts as ground).
template <Solid V>
bool standing_on_ground_shaped(const V& view, const std::array<float, 3>& pos, float width) {
  const float half = width / 2;
  const std::int64_t y = voxels::index_of(pos[1] - GROUND_PROBE);
  return detail::layer_blocks(view, 1, y, voxels::index_of(pos[0] - half), voxels::index_of(pos[0] + half - SKIN),
                              voxels::index_of(pos[2] - half), voxels::index_of(pos[2] + half - SKIN));
}

namespace swim {

namespace detail {

// The top of the fluid of a wet block, in cells: the block's top when the block above is
// wet, else as high as its volume fills it.
template <Solid V>
float fluid_top(const V& view, std::int64_t bx, std::int64_t by, std::int64_t bz, fluid::Fluid state) {
  if (fluid::is_wet(view.fluid(bx, by + 1, bz))) return static_cast<float>(3 * by) + 3.0f;
  return static_cast<float>(3 * by) + static_cast<float>(fluid::state_volume(state)) / 9.0f;
}

// Adds the overlap of a wet block's fluid with the box to its fluid's sum.
template <Solid V>
void add_block(const V& view, const Aabb& box, std::int64_t bx, std::int64_t by, std::int64_t bz, fluid::Fluid state,
               std::array<float, 16>& sums) {
  const fluid::FluidId id = fluid::state_id(state);
  if (id > 15) return;
  const float x0 = static_cast<float>(3 * bx);
  const float y0 = static_cast<float>(3 * by);
  const float z0 = static_cast<float>(3 * bz);
  const float top = fluid_top(view, bx, by, bz, state);
  const float ox = num::fmax(0.0f, num::fmin(x0 + 3.0f, box.max[0]) - num::fmax(x0, box.min[0]));
  const float oy = num::fmax(0.0f, num::fmin(top, box.max[1]) - num::fmax(y0, box.min[1]));
  const float oz = num::fmax(0.0f, num::fmin(z0 + 3.0f, box.max[2]) - num::fmax(z0, box.min[2]));
  sums[id] += oz * oy * ox;
}

// Visits the blocks of one chunk's layer inside the block ranges, y, then z, then x.
template <Solid V>
bool add_chunk(const V& view, const Aabb& box, const fluid::layer::FluidLayer& layer, std::int64_t cx, std::int64_t cy,
               std::int64_t cz, const std::array<std::int64_t, 6>& r, std::array<float, 16>& sums) {
  bool wet = false;
  const std::int64_t y0 = std::max(r[2], 16 * cy), y1 = std::min(r[3], 16 * cy + 15);
  const std::int64_t z0 = std::max(r[4], 16 * cz), z1 = std::min(r[5], 16 * cz + 15);
  const std::int64_t x0 = std::max(r[0], 16 * cx), x1 = std::min(r[1], 16 * cx + 15);
  for (std::int64_t by = y0; by <= y1; ++by)
    for (std::int64_t bz = z0; bz <= z1; ++bz)
      for (std::int64_t bx = x0; bx <= x1; ++bx) {
        const fluid::Fluid s = layer.get(static_cast<std::uint32_t>(bx & 15), static_cast<std::uint32_t>(by & 15),
                                         static_cast<std::uint32_t>(bz & 15));
        if (!fluid::is_wet(s)) continue;
        wet = true;
        add_block(view, box, bx, by, bz, s, sums);
      }
  return wet;
}

}  // namespace detail

// Chunk positions a box may span before its fluid is found by walking the view's layers
// instead of its chunks.
inline constexpr std::int64_t MAX_CHUNK_WALK = 64;

// The fraction of a box under fluid, 0 to 1. Blocks are visited y, then z, then x; chunks
// without fluid are skipped whole.
template <Solid V>
float submersion(const V& view, const Aabb& box) {
  if (!phys::detail::finite3(box.min) || !phys::detail::finite3(box.max)) return 0;
  const float volume = (box.max[2] - box.min[2]) * (box.max[1] - box.min[1]) * (box.max[0] - box.min[0]);
  if (!(volume > 0)) return 0;
  // Block ranges x0, x1, y0, y1, z0, z1.
  std::array<std::int64_t, 6> r{};
  for (std::size_t a = 0; a < 3; ++a) {
    r[2 * a] = voxels::block_of(voxels::index_of(box.min[a]));
    r[2 * a + 1] = voxels::block_of(voxels::index_of(box.max[a] - SKIN));
    if (r[2 * a + 1] < r[2 * a]) return 0;
  }
  std::array<std::int64_t, 6> c{};
  for (std::size_t i = 0; i < 6; ++i) c[i] = num::div_floor<std::int64_t>(r[i], 16);
  std::array<float, 16> sums{};
  bool wet = false;
  const std::int64_t ncx = c[1] - c[0] + 1, ncy = c[3] - c[2] + 1, ncz = c[5] - c[4] + 1;
  if (ncx <= MAX_CHUNK_WALK && ncy <= MAX_CHUNK_WALK && ncz <= MAX_CHUNK_WALK && ncx * ncy * ncz <= MAX_CHUNK_WALK) {
    // Rows of blocks in order, each row's chunks looked up once.
    for (std::int64_t by = r[2]; by <= r[3]; ++by) {
      const std::int64_t cy = num::div_floor<std::int64_t>(by, 16);
      for (std::int64_t bz = r[4]; bz <= r[5]; ++bz) {
        const std::int64_t cz = num::div_floor<std::int64_t>(bz, 16);
        for (std::int64_t cx = c[0]; cx <= c[1]; ++cx) {
          const fluid::layer::FluidLayer* layer = view.layer_relative(cx, cy, cz);
          if (layer == nullptr) continue;
          const std::int64_t x0 = std::max(r[0], 16 * cx), x1 = std::min(r[1], 16 * cx + 15);
          for (std::int64_t bx = x0; bx <= x1; ++bx) {
            const fluid::Fluid s = layer->get(static_cast<std::uint32_t>(bx & 15), static_cast<std::uint32_t>(by & 15),
                                              static_cast<std::uint32_t>(bz & 15));
            if (!fluid::is_wet(s)) continue;
            wet = true;
            detail::add_block(view, box, bx, by, bz, s, sums);
          }
        }
      }
    }
  } else {
    // A box over more chunks than that: only the chunks that hold fluid, in (y, z, x) order.
    auto& found = view.layer_scratch();
    found.clear();
    view.for_each_layer_relative(
        [&](std::int64_t x, std::int64_t y, std::int64_t z, const fluid::layer::FluidLayer& layer) {
          if (layer.is_dry() || x < c[0] || x > c[1] || y < c[2] || y > c[3] || z < c[4] || z > c[5]) return;
          found.push_back({x, y, z, &layer});
        });
    std::sort(found.begin(), found.end(),
              [](const auto& a, const auto& b) { return std::tie(a.y, a.z, a.x) < std::tie(b.y, b.z, b.x); });
    for (const auto& f : found) wet |= detail::add_chunk(view, box, *f.layer, f.x, f.y, f.z, r, sums);
    found.clear();
  }
  if (!wet) return 0;
  float total = 0;
  for (float s : sums) total += s;
  return num::fmin(1.0f, total / volume);
}

// Whether the head of a body in fluid is out: the block under the box centre at the height
// of its top is dry, or its fluid ends at or below the top.
template <Solid V>
bool head_out(const V& view, const Aabb& box) {
  const std::int64_t bx = voxels::block_of(voxels::index_of((box.min[0] + box.max[0]) / 2));
  const std::int64_t bz = voxels::block_of(voxels::index_of((box.min[2] + box.max[2]) / 2));
  const float top_face = box.max[1] - SKIN;
  const std::int64_t by = voxels::block_of(voxels::index_of(top_face));
  const fluid::Fluid s = view.fluid(bx, by, bz);
  if (!fluid::is_wet(s)) return true;
  return detail::fluid_top(view, bx, by, bz, s) <= top_face;
}

}  // namespace swim

// Moves the body along x (axis 0) or z (axis 2) by its velocity, stepping up a one-cell lip
// when grounded and keeping a sneaking body over its edge.
template <Solid V>
void resolve_horizontal(const V& view, BodyState& s, int axis, const MoveContext& ctx) {
  const auto ax = static_cast<std::size_t>(axis);
  const float v = s.velocity[ax];
  if (v == 0) return;
  const Aabb box = Aabb::of_body(s.pos, ctx.width, ctx.height);
  const Sweep m = sweep(view, box, axis, v);
  if (ctx.sneak_edge) {
    auto at = [&](float along) {
      std::array<float, 3> p = s.pos;
      p[ax] += along;
      return standing_on_ground_shaped(view, p, SNEAK_WIDTH);
    };
    if (!at(m.moved)) {
      float step = m.moved / 2;
      float best = 0;
      for (int k = 0; k < 4; ++k) {
        if (at(best + step)) best += step;
        step /= 2;
      }
      s.pos[ax] += best;
      s.velocity[ax] = 0;
      return;
    }
  }
  if (!m.hit) {
    s.pos[ax] += m.moved;
    return;
  }
  if (ctx.grounded) {
    const float up = ctx.tuning->step_up;
    if (!sweep(view, box, 1, up).hit) {
      Aabb raised = box;
      raised.min[1] += up;
      raised.max[1] += up;
      if (!sweep(view, raised, axis, v).hit) {
        s.pos[1] += up;
        s.pos[ax] += v;
        return;
      }
    }
  }
  s.pos[ax] += m.moved;
  if (ctx.stop) s.velocity[ax] = 0;
}

// One tick of a body of `width` × `height`: jump, gravity and swimming, the horizontal push
// and drag, then the moves along x, y and z and the step down. The caller rebases the body
// into the chunk of its new position.
template <Solid V>
BodyState step_shaped(const V& view, const BodyState& state, const Intent& intent, const MoveTuning& t, float width,
                      float height) {
  BodyState s = state;
  const float w = width, h = height;
  if (!std::isfinite(w) || !std::isfinite(h) || !(w > 0) || !(h > 0) || !detail::finite3(s.pos) ||
      !detail::finite3(s.velocity)) {
    s.velocity = {0, 0, 0};
    return s;
  }
  const std::uint8_t c0 = s.jump_cooldown;
  const Gait gait = gait_of(intent.gait);
  const float top = gait == Gait::Sprint ? t.sprint_speed : gait == Gait::Sneak ? t.sneak_speed : t.walk_speed;
  // 1.
  if (s.jump_cooldown > 0) --s.jump_cooldown;
  // 2.
  const Aabb box = Aabb::of_body(s.pos, w, h);
  const float sub = swim::submersion(view, box);
  float vy = s.velocity[1];
  float push = 0, drag = 0, speed = 0;
  bool grounded = false;
  if (intent.fly) {
    // 3.
    const float rise = top * t.fly_factor;
    if (gait == Gait::Sneak) {
      vy = intent.jump ? rise : -rise;
    } else {
      vy = intent.jump ? rise : 0.0f;
    }
    speed = rise;
    push = (gait == Gait::Sprint ? t.sprint_accel : t.ground_accel) * t.fly_factor;
    drag = t.ground_drag;
    grounded = s.on_ground;
  } else {
    bool jumped = false;
    if (intent.jump && s.on_ground && c0 < 2) {
      // 4.
      vy = t.jump_speed;
      s.jump_cooldown = t.jump_cooldown;
      jumped = true;
    } else if (!(sub > 0)) {
      // 5, dry.
      vy = num::fmax(vy - t.gravity, -t.fall_cap);
    } else {
      // 5, in fluid.
      const bool out = swim::head_out(view, box);
      float S = vy - (1 - t.buoyancy * sub) * t.gravity;
      if (intent.jump) {
        vy = (S + t.swim_lift * sub) * (1 + sub * (t.fluid_drag - 1));
        if (out && vy < t.surface_jump) vy = t.surface_jump;
      } else {
        if (gait == Gait::Sneak) S = S - t.sink_rate * sub;
        vy = (1 + sub * (t.fluid_drag - 1)) * S;
      }
      vy = num::fmax(vy, -(t.fall_cap + sub * (t.fluid_fall_cap - t.fall_cap)));
    }
    // 6.
    if (s.on_ground || jumped) {
      float f = 1;
      if (!view.friction().empty()) {
        const auto m = view.material(voxels::index_of(s.pos[0]), voxels::index_of(s.pos[1] - GROUND_PROBE),
                                     voxels::index_of(s.pos[2]));
        if (m && !view.open(*m)) f = view.friction_of(*m).value_or(1.0f);
      }
      push = (gait == Gait::Sprint ? t.sprint_accel : t.ground_accel) * f;
      drag = f == 1.0f ? t.ground_drag : 1 - (1 - t.ground_drag) * f;
      speed = top;
      grounded = true;
    } else {
      push = t.air_accel;
      drag = t.air_drag;
      speed = top;
      grounded = false;
    }
  }
  // 7.
  if (sub > 0) {
    drag = drag + sub * (t.fluid_drag - drag);
    speed = speed + sub * (t.fluid_speed - speed);
    push = push + sub * (t.fluid_accel - push);
  }
  // 8.
  const std::array<float, 2> dir = walk_direction(intent.walk);
  float vx = drag * (s.velocity[0] + push * dir[0]);
  float vz = drag * (s.velocity[2] + push * dir[1]);
  const float len = plane_length(vx, vz);
  if (len > speed) {
    const float k = speed / len;
    vx *= k;
    vz *= k;
  }
  s.velocity = {vx, vy, vz};
  const float vy_planned = vy;
  // 9.
  const MoveContext ctx{w, h, &t, grounded, vy <= 0 && grounded, grounded && gait == Gait::Sneak};
  // 10.
  resolve_horizontal(view, s, 0, ctx);
  // 11.
  if (vy == 0) {
    s.on_ground = standing_on_ground_shaped(view, s.pos, w);
  } else {
    const Sweep m = sweep(view, Aabb::of_body(s.pos, w, h), 1, vy);
    s.pos[1] += m.moved;
    if (m.hit) {
      s.on_ground = vy < 0;
      s.velocity[1] = 0;
    } else {
      s.on_ground = false;
    }
  }
  // 12.
  resolve_horizontal(view, s, 2, ctx);
  // 13.
  if (vy_planned <= 0 && grounded && !s.on_ground) {
    const Sweep down = sweep(view, Aabb::of_body(s.pos, w, h), 1, -t.step_up);
    if (down.hit) {
      const float hx = s.velocity[0], hz = s.velocity[2];
      const float hv = plane_length(hx, hz);
      bool follow = hv == 0;
      if (!follow) {
        const std::array<float, 3> probe{s.pos[0] + hx * w / hv, s.pos[1], s.pos[2] + hz * w / hv};
        follow = !standing_on_ground_shaped(view, probe, w);
      }
      if (follow) {
        s.pos[1] += down.moved;
      } else if (s.pos[1] < state.pos[1]) {
        s.pos[1] += sweep(view, Aabb::of_body(s.pos, w, h), 1, state.pos[1] - s.pos[1]).moved;
      }
      s.on_ground = true;
      s.velocity[1] = 0;
    }
  }
  // 14. A step that would leave the finite numbers leaves the body where it was.
  if (!detail::finite3(s.pos) || !detail::finite3(s.velocity)) {
    BodyState kept = state;
    kept.velocity = {0, 0, 0};
    return kept;
  }
  return s;
}

}  // namespace vossik_core::phys
