// The rules the players phase applies to one body, apart from the locks and lists around them:
// what a player's abilities allow, the motion state others see, and the move of a body into
// the chunk it ended in.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/phys.hpp"
#include "core/phys/crowd.hpp"
#include "server/handle/tick/frame.hpp"
#include "server/transport/endpoint/players.hpp"

namespace vossik_server::handle {

// What a player's abilities allow this tick: the tuning with its speed (finite, 0 to 16) and
// gravity (finite, 0 to 4) multipliers, else 1; flying; sprinting. Without a record, operators
// fly and others do not.
struct Allowed {
  vossik_core::phys::MoveTuning tuning;
  bool fly = false;
  bool sprint = true;
};
[[nodiscard]] Allowed allowed(const std::optional<transport::endpoint::Abilities>& abilities, bool op);

// The motion state of a body after its step at tick `n`, by the first rule that holds: 3
// while it digs; riding (or dismounted this tick): 3 within 7 ticks of a punch, else 0; 3
// within 8 ticks of a punch; 5 sneaking; then by horizontal speed 0 still, 2 running, 1.
[[nodiscard]] std::uint8_t motion_state(const transport::endpoint::PlayerSim& sim, bool rode,
                                        vossik_core::phys::Gait mode, std::uint64_t n);

// Moves a body into the chunk its offset lies in, the offset then 0 to 48. False when that
// chunk lies outside the world: the body stays where it is, stopped.
bool rebase(transport::endpoint::PlayerSim& sim);

// Bodies of players (riders left out) and entities with a collider standing inside each other
// in one domain are pushed apart by changes to their horizontal velocities.
void separate_crowd(TickEnv& env);
// The crowd push of each domain's bodies among themselves, `domains[i]` naming the domain of
// `occupants[i]`: one push per occupant, in order; within a domain the pushes are what
// `crowd::separate` gives that domain's bodies alone, in their order in the list.
[[nodiscard]] std::vector<std::array<float, 3>> separate_by_domain(
    std::span<const vossik_core::phys::crowd::Occupant> occupants, std::span<const std::string> domains);

}  // namespace vossik_server::handle
