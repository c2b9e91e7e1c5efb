// An entity: everything in the world that is not a block. One record of small components.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/ent/component.hpp"
#include "core/inventory/stack.hpp"
#include "core/phys.hpp"

namespace vossik_core::ent {

// The id of the mod field of a player's body.
inline constexpr const char* PLAYER_SOURCE = "engine:player";

struct Entity {
  // Stored with the world, in this order.
  component::Transform transform;
  std::array<float, 3> velocity{0, 0, 0};  // cells per tick
  float speed = 1;                         // pace multiplier, 0 to 16
  std::optional<phys::Shape> collider;     // none: a marker without a body
  std::optional<std::string> model;        // a registered model id
  std::optional<inventory::Stack> item;    // the stack the entity is, lying on the ground
  std::optional<component::Health> health;
  std::optional<component::Nametag> nametag;
  std::optional<component::Owner> owner;
  std::string source;                             // the id of the mod that spawned it
  std::optional<std::vector<std::uint8_t>> data;  // opaque, kept and stored unchanged

  // Never stored: an entity built from storage has these defaults.
  component::Hands hands;
  phys::Intent drive;
  float submerged = 0;
  float fell = 0;
  std::optional<component::TintFlash> flash;
  bool on_ground = false;
  std::uint8_t anim = 0;
  std::array<std::uint8_t, 3> tint{255, 255, 255};

  friend bool operator==(const Entity&, const Entity&) = default;
};

}  // namespace vossik_core::ent
