// The requests scripts make for particle bursts and entity badges, and the interface through
// which they reach the server, which decides which players are told. Requests arrive clamped
// by the script side.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/identity.hpp"
#include "core/particle.hpp"

namespace vossik_core::particle {

// A burst for the players in reach of its position. Only the burst leaves the server.
struct ParticleRequest {
  std::string domain;  // the domain id the position is in
  Burst burst;
  float radius = 32;   // blocks, 0 to 128
  std::optional<identity::PlayerUuid> player;  // only this player, when given
};

// A badge for the players in reach of its entity (the badge names the entity).
struct BadgeRequest {
  Badge badge;
  float radius = 32;  // blocks, 0 to 128
  std::optional<identity::PlayerUuid> player;
};

// The particle operations of the scripting host, in slot order. Each answers how many players
// the burst or badge was queued for.
class Access {
 public:
  virtual ~Access() = default;
  virtual std::uint32_t emit(const ParticleRequest& request) = 0;
  virtual std::uint32_t show_over(const BadgeRequest& request) = 0;
};

}  // namespace vossik_core::particle
