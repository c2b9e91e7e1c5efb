/*
 * Applies a script's partial update to one entity record. Each present field is checked on its own
 * and written only when it passes, and the result says whether any field was taken, even when it
 * wrote an equal value.
 */
#include "core/ent/access.hpp"

#include <algorithm>
#include <cmath>

#include "core/num.hpp"

namespace vossik_core::ent::access {

bool Patch::apply(Entity& e) const {
  bool took = false;
  if (tint) {
    e.tint = *tint;
    took = true;
  }
  if (flash) {
    // Zero ticks clears any flash; otherwise a new flash starts with its remaining ticks equal to
    // its total.
    if (flash->ticks != 0) {
      e.flash = component::TintFlash{flash->ticks, flash->ticks, flash->colour};
    } else {
      e.flash.reset();
    }
    took = true;
  }
  // Only chunk and local are copied from the converted transform, so yaw and pitch survive a
  // teleport.
  if (pos && std::isfinite((*pos)[0]) && std::isfinite((*pos)[1]) && std::isfinite((*pos)[2])) {
    const component::Transform t = component::Transform::from_world((*pos)[0], (*pos)[1], (*pos)[2]);
    e.transform.chunk = t.chunk;
    e.transform.local = t.local;
    took = true;
  }
  if (velocity && std::isfinite((*velocity)[0]) && std::isfinite((*velocity)[1]) && std::isfinite((*velocity)[2])) {
    e.velocity = *velocity;
    took = true;
  }
  if (yaw && std::isfinite(*yaw)) {
    e.transform.yaw = *yaw;
    took = true;
  }
  if (pitch && std::isfinite(*pitch)) {
    e.transform.pitch = *pitch;
    took = true;
  }
  if (drive && std::isfinite(drive->walk[0]) && std::isfinite(drive->walk[1])) {
    e.drive = *drive;
    took = true;
  }
  // Zero is accepted before the positivity test. A positive finite speed is clamped, so 100
  // becomes 16, while NaN, infinity and negatives fail.
  if (speed && (*speed == 0 || (*speed > 0 && std::isfinite(*speed)))) {
    e.speed = num::fmin(*speed, MAX_SPEED);
    took = true;
  }
  if (anim) {
    e.anim = *anim;
    took = true;
  }
  // Health needs an entity that has health, and it clamps to the maximum: 50 against a maximum of
  // 20 stores 20.
  if (health && e.health) {
    e.health->current = std::min(*health, e.health->max);
    took = true;
  }
  if (data) {
    e.data = *data;
    took = true;
  }
  return took;
}

}  // namespace vossik_core::ent::access
