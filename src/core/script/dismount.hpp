// The notice of an ended ride, as the scripts' `on_dismount` hooks hear it.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "core/ent/id.hpp"
#include "core/identity.hpp"

namespace vossik_core::script::vm {

// Handed to the mods' `on_dismount` hooks after the tick's hooks.
struct DismountEvent {
  identity::PlayerUuid player;
  ent::EntityId entity;     // the mount
  std::uint8_t reason = 0;  // 0 "sneak", 1 "dismount", 2 "gone", 3 "leave"
  std::string domain;
  std::array<double, 3> pos{0, 0, 0};  // where the rider was put, in world blocks
  friend bool operator==(const DismountEvent&, const DismountEvent&) = default;
};

}  // namespace vossik_core::script::vm
