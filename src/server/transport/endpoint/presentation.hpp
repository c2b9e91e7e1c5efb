// Three per-player outboxes that carry presentation from the mods to one player's client: the
// HUD values each mod shows (state: a mod's set is sent again only when it differs from what
// was sent; each session of the player, one per connection, is given the set once), badges over entities (one waiting per entity) and particle bursts (events, each
// sent once). The tick writes them inside mod calls; the player's connection task takes what
// is new every turn. Each map has its own lock, held only for the map work.
#pragma once

#include "core/hud/state.hpp"
#include "core/identity.hpp"
#include "core/particle.hpp"
#include "core/proto/server.hpp"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace vossik_server::transport::endpoint {

// At most this many bursts and badged entities wait for one player.
inline constexpr std::size_t MAX_BURSTS = 256;
inline constexpr std::size_t MAX_BADGES = 64;
// Bursts in one Particles message.
inline constexpr std::size_t BURSTS_PER_MESSAGE = 64;

using HudValueMap = std::map<std::string, vossik_core::hud::state::Value>;

// One mod's HUD values for one player, and the sessions whose client was given them: a client
// that takes the player's place again is given only what changed since it was current.
struct HudSlot {
  HudValueMap values;
  std::vector<std::uint64_t> given;
};

// Equal when both hold the same names with equal values: numbers as floats (0.0 equals -0.0,
// a NaN equals nothing), texts by bytes, booleans by value.
[[nodiscard]] bool same_hud_values(const HudValueMap& a, const HudValueMap& b);

class Presentation {
 public:
  Presentation() = default;
  Presentation(const Presentation&) = delete;
  Presentation& operator=(const Presentation&) = delete;
  virtual ~Presentation() = default;

  // Replaces the mod's whole set for the player; nothing will be sent when it equals the set
  // already sent.
  void set_hud_values(const vossik_core::identity::PlayerUuid& player, const std::string& mod_id, HudValueMap values);
  // One HudValues message per mod whose set was not given to the session yet, by mod id.
  std::vector<vossik_core::proto::server::HudValues> unsent_hud_values(const vossik_core::identity::PlayerUuid& player,
                                                                       std::uint64_t session = 0);
  void forget_hud_values(const vossik_core::identity::PlayerUuid& player);
  // The session ended: no slot remembers giving it anything.
  void forget_hud_session(const vossik_core::identity::PlayerUuid& player, std::uint64_t session);

  // False when 64 other entities' badges already wait; a badge for a waiting entity replaces it.
  bool queue_badge(const vossik_core::identity::PlayerUuid& player, const vossik_core::particle::Badge& badge);
  // The waiting badges by entity id.
  std::vector<vossik_core::particle::Badge> take_badges(const vossik_core::identity::PlayerUuid& player);
  void forget_badges(const vossik_core::identity::PlayerUuid& player);

  // False when 256 bursts already wait.
  bool queue_particles(const vossik_core::identity::PlayerUuid& player, const vossik_core::particle::Burst& burst);
  // The waiting bursts in queue order.
  std::vector<vossik_core::particle::Burst> take_particles(const vossik_core::identity::PlayerUuid& player);
  void forget_particles(const vossik_core::identity::PlayerUuid& player);

 private:
  std::mutex hud_mutex_;
  std::map<vossik_core::identity::PlayerUuid, std::map<std::string, HudSlot>> hud_;
  std::mutex badges_mutex_;
  std::map<vossik_core::identity::PlayerUuid, std::map<std::uint64_t, vossik_core::particle::Badge>> badges_;
  std::mutex particles_mutex_;
  std::map<vossik_core::identity::PlayerUuid, std::vector<vossik_core::particle::Burst>> particles_;
};

}  // namespace vossik_server::transport::endpoint
