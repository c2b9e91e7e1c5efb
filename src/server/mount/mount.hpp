// Players riding entities: boarding, the ride of each tick, every way a ride ends, and the
// book of who rode what at the end of the last tick, from which the rides of players who
// left are reported.
//
// While a ride lasts the rider's walk, jump and sprint drive the mount through the ordinary
// physics at the mount's own speed and collider, the mount faces where the rider looks, and
// the rider's body sits on a seat that turns with the mount. A ride ends exactly once: with
// "sneak" or "gone" from `ride`, "dismount" or "gone" from a script, or "leave" from
// `Rides::departed`.
//
// Everything runs on the simulation thread, with the entity lock taken before the player
// table.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "core/ent/mount.hpp"
#include "core/identity.hpp"
#include "core/phys.hpp"
#include "core/script/dismount.hpp"
#include "server/ent/population.hpp"
#include "server/fluid/fluidics.hpp"
#include "server/mount/ride.hpp"
#include "server/transport/endpoint/players.hpp"
#include "server/world/solid.hpp"
#include "server/world/world.hpp"

namespace vossik_server::mount {

using transport::endpoint::PlayerSim;
using vossik_core::ent::EntityId;
using vossik_core::ent::mount::SeatOptions;
using vossik_core::identity::PlayerUuid;
using vossik_core::script::vm::DismountEvent;
using Sims = std::map<PlayerUuid, PlayerSim>;

// Why a ride ended.
namespace reason {
inline constexpr std::uint8_t SNEAK = 0;
inline constexpr std::uint8_t DISMOUNT = 1;
inline constexpr std::uint8_t GONE = 2;
inline constexpr std::uint8_t LEAVE = 3;
}  // namespace reason

// What `board` answers: SEATED, or the refusal.
namespace boarding {
inline constexpr std::uint8_t NOT_CONNECTED = 0;
inline constexpr std::uint8_t NO_SUCH_ENTITY = 1;
inline constexpr std::uint8_t A_PLAYER = 2;
inline constexpr std::uint8_t NO_COLLIDER = 3;
inline constexpr std::uint8_t ANOTHER_DOMAIN = 4;
inline constexpr std::uint8_t ALREADY_RIDING = 5;
inline constexpr std::uint8_t RIDDEN = 6;
inline constexpr std::uint8_t SEATED = 255;
}  // namespace boarding

// What a tick's ride did.
struct Idle {};
struct Rode {};
struct Ended {
  DismountEvent event;
};
using RideOutcome = std::variant<Idle, Rode, Ended>;

// Seats a player on an entity (or, on the mount it rides, replaces the seat and options).
// Changes nothing when it refuses.
std::uint8_t board(const ent::Population& population, Sims& sims, const PlayerUuid& player, EntityId id,
                   const SeatOptions& options);
// Puts a rider's body on its seat, turned by `yaw`.
void seat_rider(PlayerSim& sim, float yaw);
// One tick of a ride: drives the mount with the rider's intent and seats the rider, or ends
// the ride with "sneak" or "gone".
RideOutcome ride(ent::Population& population, const PlayerUuid& player, PlayerSim& sim,
                 const vossik_core::phys::Intent& intent, const world::World& world, const fluid::Fluidics* fluid,
                 const ent::Materials& materials);
RideOutcome ride(ent::Population& population, const PlayerUuid& player, PlayerSim& sim,
                 const vossik_core::phys::Intent& intent, const world::ChunkMap* chunks, const fluid::Fluidics* fluid,
                 const ent::Materials& materials);
// Ends a ride: the rider stays where it is (`keep_position`) or lands at the mount's feet,
// at rest either way. None when the player rode nothing.
std::optional<DismountEvent> alight(const PlayerUuid& player, PlayerSim& sim, std::uint8_t reason, bool keep_position);

// The rider's body in world blocks: 16 × chunk + local / 3 per axis, in f64.
[[nodiscard]] std::array<double, 3> body_blocks(const PlayerSim& sim);

// Who rode what at the end of the last tick.
class Rides {
 public:
  struct Noted {
    EntityId mount;
    std::string domain;
    std::array<double, 3> pos{0, 0, 0};  // the rider's body, world blocks
    friend bool operator==(const Noted&, const Noted&) = default;
  };
  // Forgets the book and notes every rider of `sims`.
  void note(const Sims& sims);
  // The "leave" notices of noted riders no longer connected, in player order; each once.
  std::vector<DismountEvent> departed(const std::set<PlayerUuid>& connected);
  [[nodiscard]] const std::map<PlayerUuid, Noted>& noted() const { return noted_; }

 private:
  std::map<PlayerUuid, Noted> noted_;
};

}  // namespace vossik_server::mount
