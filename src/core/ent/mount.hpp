// Riding: what scripts give when they seat a player on an entity.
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

}  // namespace vossik_core::ent::mount
