// Riding: what scripts give when they seat a player on an entity, and where a seat lies when
// its mount turns.
#pragma once

#include <array>
#include <optional>

namespace vossik_core::ent::mount {

// Where a rider sits and how a ride may end.
struct SeatOptions {
  std::optional<std::array<float, 3>> seat;  // cells from the mount's feet, as if it faced +z
  bool sneak_dismounts = false;              // the sneak key ends the ride
  friend bool operator==(const SeatOptions&, const SeatOptions&) = default;
};

// A seat (cells from the mount's feet, as if it faced +z) turned by the mount's yaw, with the
// table sine and cosine; a seat on the mount's axis is never turned.
[[nodiscard]] std::array<float, 3> seat_offset(const std::array<float, 3>& seat, float yaw);

}  // namespace vossik_core::ent::mount
