/*
 * Routes script sounds, loops, time-of-day changes, particle bursts and badges to players in the
 * shared player table. Every delivery goes through `reach`, which filters by domain, distance and
 * an optional named player under the table's lock, and counts the players whose delivery callback
 * accepts. Earshot queues through the entity-message outbox and never filters by domain; Sprayer
 * filters by domain and queues bursts or badges directly. The day clock is an atomic tick count in
 * the shared state, read and stored without the table lock.
 */
#include "server/handle/earshot.hpp"

#include "core/num.hpp"

#include <cmath>
#include <mutex>
#include <span>
#include <string_view>

namespace vossik_server::handle {

namespace {

using transport::endpoint::PlayerSim;
using vossik_core::identity::PlayerUuid;
namespace server = vossik_core::proto::server;

// Compares the squared distance with the squared radius, so no square root is taken and the edge
// counts: radius 3 reaches a player 3 blocks away but not one at 3.001.
bool in_range(const std::array<double, 3>& at, const std::array<double, 3>& source, float radius) {
  double sum = 0;
  for (std::size_t i = 0; i < 3; ++i) {
    const double d = at[i] - source[i];
    sum += d * d;
  }
  const double r = radius;
  return sum <= r * r;
}

// Walks the players in the world in id order, under the player table's lock, and calls
// `deliver` for each that passes the filters; answers how many it accepted. `domain` none
// means any domain; `source` none means any distance.
template <class Deliver>
std::uint32_t reach(transport::endpoint::Shared& shared, std::optional<std::string_view> domain,
                    const std::optional<std::array<double, 3>>& source, float radius,
                    const std::optional<PlayerUuid>& only, Deliver&& deliver) {
  const auto& table = shared.player_table();
  std::lock_guard lock(table->mutex);
  // Both filters run before deliver, so a player in another domain or out of range is never
  // offered the message and is not counted.
  auto visit = [&](const PlayerUuid& player, const PlayerSim& sim) -> bool {
    if (domain && sim.domain != *domain) return false;
    if (source && !in_range(blocks_of(sim.chunk, sim.position), *source, radius)) return false;
    return deliver(player);
  };
  // A named player is looked up directly instead of walking the table; a missing record answers 0
  // without calling deliver.
  if (only) {
    auto it = table->records.find(*only);
    return it != table->records.end() && visit(it->first, it->second) ? 1 : 0;
  }
  std::uint32_t count = 0;
  for (const auto& [player, sim] : table->records) {
    if (visit(player, sim)) ++count;
  }
  return count;
}

}  // namespace

// A chunk spans 16 blocks and a block 3 cells: chunk x 1 with cell offset -48 gives 1 * 16 + -48 /
// 3 = 0 blocks.
std::array<double, 3> blocks_of(vossik_core::coords::ChunkPos chunk, const std::array<float, 3>& cells) {
  return {static_cast<double>(chunk.x) * 16.0 + static_cast<double>(cells[0]) / 3.0,
          static_cast<double>(chunk.y) * 16.0 + static_cast<double>(cells[1]) / 3.0,
          static_cast<double>(chunk.z) * 16.0 + static_cast<double>(cells[2]) / 3.0};
}

bool Earshot::deliver(const PlayerUuid& player, const vossik_core::proto::ServerMessage& message) {
  // A sound dropped while the player is behind still counts it; a message refused for the
  // outbox's bytes, or a loop past the loops one client may play, does not reach it. A loop's
  // start or stop is never dropped: it waits as the latest word on its loop.
  vossik_core::proto::ServerMessage copy = message;
  using Outcome = transport::endpoint::Offer::Outcome;
  // The outbox takes a span of messages, so the one message is copied into a local that serves as
  // a span of one.
  const Outcome outcome =
      shared_->offer_entity_messages(player, std::span<vossik_core::proto::ServerMessage>(&copy, 1)).outcome;
  // Queued and Dropped both count the player as reached; any other outcome answers false and the
  // player is not counted.
  return outcome == Outcome::Queued || outcome == Outcome::Dropped;
}

std::uint32_t Earshot::tell_all(const vossik_core::proto::ServerMessage& message,
                                const std::optional<PlayerUuid>& player) {
  return reach(*shared_, std::nullopt, std::nullopt, 0, player,
               [&](const PlayerUuid& p) { return deliver(p, message); });
}

std::uint32_t Earshot::tell_near(const vossik_core::proto::ServerMessage& message, const std::array<double, 3>& source,
                                 float radius, const std::optional<PlayerUuid>& player) {
  return reach(*shared_, std::nullopt, source, radius, player,
               [&](const PlayerUuid& p) { return deliver(p, message); });
}

std::uint32_t Earshot::play(const vossik_core::sound::PlayRequest& request) {
  std::optional<std::uint64_t> entity;
  if (request.entity) entity = request.entity->value;
  const vossik_core::proto::ServerMessage message =
      server::PlaySound{request.sound, {request.x, request.y, request.z}, request.radius, request.gain, entity};
  return tell_near(message, {request.x, request.y, request.z}, request.radius, request.player);
}

std::uint32_t Earshot::start_loop(const vossik_core::sound::LoopRequest& request) {
  const vossik_core::proto::ServerMessage message = server::StartLoop{
      request.id,         request.sound,     {request.x, request.y, request.z}, request.radius, request.gain,
      request.everywhere, request.fade_ticks};
  if (request.everywhere) return tell_all(message, request.player);
  return tell_near(message, {request.x, request.y, request.z}, request.radius, request.player);
}

float Earshot::time_of_day() {
  const std::uint32_t length = shared_->day_length;
  // A zero length would divide by zero, so the answer is 0.
  if (length == 0) return 0.0F;
  return static_cast<float>(shared_->day_tick.load()) / static_cast<float>(length);
}

std::optional<std::uint32_t> Earshot::set_time_of_day(float fraction) {
  const std::uint32_t length = shared_->day_length;
  if (length == 0 || !std::isfinite(fraction)) return std::nullopt;
  // fmod keeps the fraction's sign, so a negative remainder is moved up by one: -0.25 becomes
  // 0.75, which stores 750 ticks when the length is 1000.
  double part = std::fmod(static_cast<double>(fraction), 1.0);
  if (part < 0) part += 1.0;
  // saturating_cast keeps the product within uint64_t, and the final modulo turns a product that
  // reaches the length itself back into tick 0.
  const std::uint64_t ticks =
      vossik_core::num::saturating_cast<std::uint64_t>(part * static_cast<double>(length)) % length;
  shared_->day_tick.store(ticks);
  // Players are sent the stored ticks over the length, not the raw fraction, so they hear the same
  // rounded time that time_of_day answers.
  return tell_all(server::TimeOfDay{static_cast<float>(ticks) / static_cast<float>(length)}, std::nullopt);
}

std::uint32_t Earshot::stop_loop(const vossik_core::sound::StopRequest& request) {
  return tell_all(server::StopLoop{request.id, request.fade_ticks}, request.player);
}

std::uint32_t Sprayer::emit(const vossik_core::particle::ParticleRequest& request) {
  return reach(*shared_, request.domain, request.burst.position, request.radius, request.player,
               [&](const PlayerUuid& p) { return shared_->queue_particles(p, request.burst); });
}

std::uint32_t Sprayer::show_over(const vossik_core::particle::BadgeRequest& request) {
  // With no entity population the badge's entity cannot be found, so nobody is reached.
  if (!entities_) return 0;
  // The entity lock is let go before the player table is taken: the two are never held together.
  const std::optional<EntityPlace> place = entities_->place_of(vossik_core::ent::EntityId{request.badge.entity});
  if (!place) return 0;
  // The entity's domain and its current position in blocks become the filters, so the badge
  // reaches only its own domain, measured from where the entity stands.
  return reach(*shared_, std::string_view(place->domain), blocks_of(place->transform.chunk, place->transform.local),
               request.radius, request.player,
               [&](const PlayerUuid& p) { return shared_->queue_badge(p, request.badge); });
}

}  // namespace vossik_server::handle
