/*
 * Rotates a rider's seat offset about the vertical axis by its mount's yaw; the height never
 * changes.
 */
#include "core/ent/mount.hpp"

#include "core/detgen/trig.hpp"

namespace vossik_core::ent::mount {

std::array<float, 3> seat_offset(const std::array<float, 3>& seat, float yaw) {
  // Skipping the sine and cosine keeps an on-axis seat exact, even for a NaN yaw.
  if (seat[0] == 0 && seat[2] == 0) return seat;
  const float sin = detgen::trig::sin(yaw);
  const float cos = detgen::trig::cos(yaw);
  return {seat[2] * sin + seat[0] * cos, seat[1], seat[2] * cos - seat[0] * sin};
}

}  // namespace vossik_core::ent::mount
