// The ride record kept with a riding player's simulation state: which entity the player
// rides, the mount as its last step left it, and where the rider sits. Never stored: after a
// restart nobody rides anything.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "core/coords.hpp"
#include "core/ent/id.hpp"
#include "core/phys.hpp"

namespace vossik_server::mount {

struct Ride {
  std::string domain;  // the mount's domain when the ride began
  vossik_core::ent::EntityId mount;
  vossik_core::phys::Shape collider;       // as of the mount's last step
  std::array<float, 3> local{0, 0, 0};     // as of the mount's last step
  std::array<float, 3> velocity{0, 0, 0};  // as of the mount's last step
  std::uint8_t jump_cooldown = 0;          // carried from step to step
  bool on_ground = false;                  // as of the mount's last step
  std::array<float, 3> seat{0, 0, 0};      // cells from the mount's feet, as if it faced +z
  vossik_core::coords::ChunkPos chunk;     // as of the mount's last step
  float speed = 1;                         // as of the mount's last step
  bool sneak_dismounts = false;            // the sneak key ends the ride
  friend bool operator==(const Ride&, const Ride&) = default;
};

}  // namespace vossik_server::mount
