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
  float radius = 32;                           // blocks, 0 to 128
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

// The most particles one burst holds, and the most icons one badge shows.
inline constexpr std::uint16_t MAX_PARTICLES = 256;
inline constexpr std::uint8_t MAX_ICONS = 16;

// The request with every number of its burst and its radius in range; a NaN or infinite
// number takes its field's default (a coordinate 0), never its nearest bound. Colour,
// collision, texture, domain and player pass unchanged.
[[nodiscard]] ParticleRequest sanitise(ParticleRequest request);

// A colour channel of a mod's table as a byte: absent or NaN gives 255, any other number the
// truncation of clamp(v, 0, 1) x 255 (0.5 gives 127).
[[nodiscard]] std::uint8_t channel_byte(std::optional<double> channel);

}  // namespace vossik_core::particle
