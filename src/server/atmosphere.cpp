/*
 * Implements the atmosphere access the scripts call, on top of the transport's shared state. The
 * standing-weather setters store a value in the Weather part of that state only for a player who
 * is online, and report whether they did. Flashes and bolts both go through `tell_in_reach`, which
 * holds the player table's lock while it picks players by domain and squared distance and offers
 * each one its own copy of the message.
 */
#include "server/atmosphere.hpp"

#include <mutex>
#include <span>

#include "server/handle/earshot.hpp"

namespace vossik_server::atmosphere {

namespace {

using vossik_core::identity::PlayerUuid;
namespace server = vossik_core::proto::server;
namespace atmos = vossik_core::atmosphere;

}  // namespace

bool Shared::set_sky_modifier(const PlayerUuid& player, const std::optional<atmos::SkyModifier>& value) {
  // An offline player gets `false` and nothing is stored, so nothing is left waiting for a later
  // join.
  if (!shared_->is_online(player)) return false;
  shared_->Weather::set_sky_modifier(player, value);
  return true;
}

bool Shared::set_precipitation(const PlayerUuid& player, const std::optional<atmos::Precipitation>& value) {
  if (!shared_->is_online(player)) return false;
  shared_->Weather::set_precipitation(player, value);
  return true;
}

bool Shared::set_rainbow(const PlayerUuid& player, const std::optional<atmos::Rainbow>& value) {
  if (!shared_->is_online(player)) return false;
  shared_->Weather::set_rainbow(player, value);
  return true;
}

bool Shared::set_clouds(const PlayerUuid& player, const std::optional<atmos::Clouds>& value) {
  if (!shared_->is_online(player)) return false;
  shared_->Weather::set_clouds(player, value);
  return true;
}

bool Shared::set_cloud_map(const PlayerUuid& player, std::optional<atmos::CloudMap> value) {
  if (!shared_->is_online(player)) return false;
  shared_->Weather::set_cloud_map(player, std::move(value));
  return true;
}

std::uint32_t Shared::flash(const atmos::FlashRequest& request) {
  return tell_in_reach(request.domain, request.pos, request.radius, request.player, server::Flash{request.flash});
}

std::uint32_t Shared::lightning(const vossik_core::lightning::LightningRequest& request) {
  // Reach is measured from `bolt.from`; `bolt.to` plays no part.
  return tell_in_reach(request.domain, request.bolt.from, request.radius, request.player,
                       server::Lightning{request.bolt});
}

std::uint32_t Shared::tell_in_reach(std::string_view domain, const std::array<double, 3>& point, float radius,
                                    const std::optional<PlayerUuid>& player,
                                    const vossik_core::proto::ServerMessage& message) {
  const auto& table = shared_->player_table();
  // The radius is widened to double before squaring, and squared distances are compared, so no
  // square root is needed. For example, radius 30 gives 900, and a player exactly 30 blocks away
  // (900) is told, because only strictly greater distances are skipped.
  const double r = radius;
  const double r2 = r * r;
  // The lock is held for the whole lookup or walk, so records cannot change in the middle, and
  // each player's offer happens under it.
  std::lock_guard lock(table->mutex);
  std::uint32_t told = 0;
  const auto tell = [&](const PlayerUuid& id, const transport::endpoint::PlayerSim& sim) {
    if (sim.domain != domain) return;
    // Turns the player's chunk and in-chunk position into the same block coordinates as `point`.
    const std::array<double, 3> at = handle::blocks_of(sim.chunk, sim.position);
    const double dx = at[0] - point[0];
    const double dy = at[1] - point[1];
    const double dz = at[2] - point[2];
    if (dx * dx + dy * dy + dz * dz > r2) return;
    // A passing effect dropped while the player is behind still counts it; a message refused
    // for the outbox's bytes does not reach it.
    vossik_core::proto::ServerMessage copy = message;
    using Outcome = transport::endpoint::Offer::Outcome;
    const Outcome outcome =
        shared_->offer_entity_messages(id, std::span<vossik_core::proto::ServerMessage>(&copy, 1)).outcome;
    // A player that has `Gone` is not counted either. Every other outcome counts as told.
    if (outcome == Outcome::Full || outcome == Outcome::Gone) return;
    ++told;
  };
  if (player) {
    // The one named player: found, not walked to.
    if (auto it = table->records.find(*player); it != table->records.end()) tell(it->first, it->second);
    return told;
  }
  for (const auto& [id, sim] : table->records) tell(id, sim);
  return told;
}

}  // namespace vossik_server::atmosphere
