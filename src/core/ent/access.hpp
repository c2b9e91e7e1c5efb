// How scripts change entities and reach players' bodies.
//
// A `Patch` is a partial update: each field it holds replaces one part of a record after its
// own check, and a field that fails its check is skipped silently. A patch never creates or
// destroys an entity, and never changes the collider, model, item, nametag, owner, source or
// hands. `Access` is what the scripting host calls; the server implements it over the live
// population and the connected players.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/ent/entity.hpp"
#include "core/ent/id.hpp"
#include "core/ent/mount.hpp"
#include "core/identity.hpp"
#include "core/phys.hpp"

namespace vossik_core::ent::access {

// A tint flash to start: its colour and how many ticks it lasts; 0 ticks clears any flash.
struct Flash {
  std::array<std::uint8_t, 3> colour{0, 0, 0};
  std::uint16_t ticks = 0;
  friend bool operator==(const Flash&, const Flash&) = default;
};

// The highest pace multiplier a patch stores.
inline constexpr float MAX_SPEED = 16.0f;

struct Patch {
  std::optional<std::array<double, 3>> pos{};  // world blocks: a teleport, nothing is swept
  std::optional<std::vector<std::uint8_t>> data{};
  std::optional<std::array<float, 3>> velocity{};  // cells per tick
  std::optional<float> yaw{};
  std::optional<float> pitch{};
  std::optional<float> speed{};           // clamped to 16
  std::optional<std::uint32_t> health{};  // clamped to the entity's max
  std::optional<Flash> flash{};
  std::optional<std::array<std::uint8_t, 3>> tint{};
  std::optional<phys::Intent> drive{};
  std::optional<std::uint8_t> anim{};

  // Applies the fields to one record, in the order tint, flash, pos, velocity, yaw, pitch,
  // drive, speed, anim, health, data, each checked on its own: non-finite positions,
  // velocities, angles and walks are ignored; a negative or non-finite speed is ignored;
  // health applies only to an entity that has health. True when any field was taken (an
  // equal value counts).
  bool apply(Entity& entity) const;

  friend bool operator==(const Patch&, const Patch&) = default;
};

// What a player may do, as a mod sets it: the five fields the client is sent, and whether
// the operator list may grant flight on top of `fly`.
struct PlayerAbilities {
  float speed = 1;    // multiplier on the gaits; 0 roots
  float gravity = 1;  // multiplier on the gravity acting on the body; 0 floats
  bool fly = false;
  bool operator_fly = true;
  bool sprint = true;
  bool wind_sky = true;
  friend bool operator==(const PlayerAbilities&, const PlayerAbilities&) = default;
};

// What `mount` answers when the player was seated; any other value is a refusal.
inline constexpr std::uint8_t BOARDED = 255;

// The entity operations of the scripting host, in slot order.
class Access {
 public:
  virtual ~Access() = default;
  // None when the population cannot be reached.
  virtual std::optional<EntityId> spawn(Entity entity) = 0;
  // Whether it was there.
  virtual bool despawn(EntityId id) = 0;
  [[nodiscard]] virtual std::optional<Entity> get(EntityId id) = 0;
  // Whether the patch took a field.
  virtual bool patch(EntityId id, const Patch& patch) = 0;
  // The body of a connected player.
  [[nodiscard]] virtual std::optional<EntityId> player(const identity::PlayerUuid& player) = 0;
  // What `within` found, and the slots its walk visited whatever it found: what the walk cost.
  struct Nearby {
    std::vector<EntityId> ids;
    std::size_t walked = 0;
  };
  // The entities within `radius` blocks of a point in world blocks, of one mod only when
  // `source` is given; nearest first. One read of the store answers both.
  [[nodiscard]] virtual Nearby within(std::array<double, 3> centre, double radius,
                                      std::optional<std::string> source) = 0;
  virtual bool move_player(const identity::PlayerUuid& player, std::array<double, 3> pos) = 0;
  virtual bool select_slot(const identity::PlayerUuid& player, std::uint16_t slot) = 0;
  // Adds an impulse in cells per tick to a player's body.
  virtual bool shove_player(const identity::PlayerUuid& player, std::array<float, 3> impulse) = 0;
  // Whether a move into another domain was accepted.
  virtual bool transfer(EntityId id, std::string domain, std::array<double, 3> pos) = 0;
  // Sets or (with none) clears a player's abilities.
  virtual bool set_abilities(const identity::PlayerUuid& player, const std::optional<PlayerAbilities>& abilities) = 0;
  // `BOARDED`, or the code of the refusal.
  virtual std::uint8_t mount(const identity::PlayerUuid& player, EntityId mount, const mount::SeatOptions& options) = 0;
  // Whether the player was riding.
  virtual bool dismount(const identity::PlayerUuid& player) = 0;
  [[nodiscard]] virtual std::optional<EntityId> mounted(const identity::PlayerUuid& player) = 0;
};

}  // namespace vossik_core::ent::access
