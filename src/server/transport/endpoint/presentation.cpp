/*
 * Keeps three separate outboxes, each under its own lock: HUD sets per player and mod, badges per
 * player keyed by entity, and bursts per player in a capped queue. A HUD set is taken only by
 * sessions that were not given it yet, and a change clears that list, so every session gets the
 * new set once. Badges and bursts are handed out by extracting the player's whole entry, so each
 * take gets what waited and leaves nothing behind.
 */
#include "server/transport/endpoint/presentation.hpp"

#include <algorithm>
#include <utility>
#include <variant>

namespace vossik_server::transport::endpoint {

using vossik_core::identity::PlayerUuid;

// std::map keeps keys sorted, so for two maps of equal size, walking both in step and comparing
// pair by pair is enough to decide equality.
bool same_hud_values(const HudValueMap& a, const HudValueMap& b) {
  if (a.size() != b.size()) return false;
  for (auto ia = a.begin(), ib = b.begin(); ia != a.end(); ++ia, ++ib) {
    // Values compare with the variant's ==: the same alternative, then double == double (so
    // 0.0 == -0.0 and NaN != NaN), string bytes, or bool.
    if (ia->first != ib->first || !(ia->second == ib->second)) return false;
  }
  return true;
}

void Presentation::set_hud_values(const PlayerUuid& player, const std::string& mod_id, HudValueMap values) {
  std::lock_guard lock(hud_mutex_);
  // operator[] creates the player's map and the mod's slot when missing; a new slot starts with no
  // values and no sessions given.
  HudSlot& slot = hud_[player][mod_id];
  // The same set stays given to whoever was given it (a new slot starts given to no one).
  if (same_hud_values(slot.values, values)) return;
  slot.values = std::move(values);
  // With the list cleared, every session, including the one that already saw the old set, is given
  // the new set at its next take.
  slot.given.clear();
}

std::vector<vossik_core::proto::server::HudValues> Presentation::unsent_hud_values(const PlayerUuid& player,
                                                                                   std::uint64_t session) {
  std::lock_guard lock(hud_mutex_);
  std::vector<vossik_core::proto::server::HudValues> out;
  auto it = hud_.find(player);
  if (it == hud_.end()) return out;
  for (auto& [mod_id, slot] : it->second) {
    // The session is marked as given before the message is built, so each session gets a set once
    // until it changes; iterating the map yields the messages in mod id order.
    if (std::find(slot.given.begin(), slot.given.end(), session) != slot.given.end()) continue;
    slot.given.push_back(session);
    vossik_core::proto::server::HudValues msg;
    msg.mod_id = mod_id;
    msg.values.assign(slot.values.begin(), slot.values.end());
    out.push_back(std::move(msg));
  }
  return out;
}

void Presentation::forget_hud_values(const PlayerUuid& player) {
  std::lock_guard lock(hud_mutex_);
  hud_.erase(player);
}

void Presentation::forget_hud_session(const PlayerUuid& player, std::uint64_t session) {
  std::lock_guard lock(hud_mutex_);
  auto it = hud_.find(player);
  if (it == hud_.end()) return;
  // Only the session's marks are dropped; the values stay for the player's other sessions.
  for (auto& [mod_id, slot] : it->second) std::erase(slot.given, session);
}

bool Presentation::queue_badge(const PlayerUuid& player, const vossik_core::particle::Badge& badge) {
  std::lock_guard lock(badges_mutex_);
  auto& waiting = badges_[player];
  // The cap counts entities. With 64 waiting, a badge for a new entity is refused, while one for
  // an entity already waiting replaces its badge.
  if (waiting.size() >= MAX_BADGES && !waiting.contains(badge.entity)) return false;
  waiting.insert_or_assign(badge.entity, badge);
  return true;
}

std::vector<vossik_core::particle::Badge> Presentation::take_badges(const PlayerUuid& player) {
  std::lock_guard lock(badges_mutex_);
  std::vector<vossik_core::particle::Badge> out;
  // extract removes the player's entry, so the next take is empty until something is queued again;
  // badges come out in entity id order.
  auto node = badges_.extract(player);
  if (!node) return out;
  out.reserve(node.mapped().size());
  for (auto& [entity, badge] : node.mapped()) out.push_back(badge);
  return out;
}

void Presentation::forget_badges(const PlayerUuid& player) {
  std::lock_guard lock(badges_mutex_);
  badges_.erase(player);
}

bool Presentation::queue_particles(const PlayerUuid& player, const vossik_core::particle::Burst& burst) {
  std::lock_guard lock(particles_mutex_);
  auto& waiting = particles_[player];
  // Once 256 bursts wait, further bursts are refused and the caller sees false.
  if (waiting.size() >= MAX_BURSTS) return false;
  waiting.push_back(burst);
  return true;
}

std::vector<vossik_core::particle::Burst> Presentation::take_particles(const PlayerUuid& player) {
  std::lock_guard lock(particles_mutex_);
  auto node = particles_.extract(player);
  return node ? std::move(node.mapped()) : std::vector<vossik_core::particle::Burst>{};
}

void Presentation::forget_particles(const PlayerUuid& player) {
  std::lock_guard lock(particles_mutex_);
  particles_.erase(player);
}

}  // namespace vossik_server::transport::endpoint
