// The server's side of the scripts' sound and particle functions. Each decides which players
// in the world a sound, loop, burst or badge reaches and queues it for them in the shared
// transport state; the connection tasks send it on their next turn. Every operation answers
// how many players it reached. Built once when the simulation thread starts, installed in the
// script host and called on that thread.
//
// Reach: a player stands in range when the squared distance from the source, in blocks and
// 64-bit floating point, is at most the radius squared (the edge counts). A request naming a
// player reaches that player only, and nobody when that player is not in the world. Sounds
// reach players in any domain; bursts and badges only the players of their own domain.
#pragma once

#include "core/ent/component.hpp"
#include "core/ent/id.hpp"
#include "core/particle/access.hpp"
#include "core/sound.hpp"
#include "server/transport/endpoint/shared.hpp"

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>

namespace vossik_server::handle {

// A position in blocks from a chunk and an offset in cells within it.
[[nodiscard]] std::array<double, 3> blocks_of(vossik_core::coords::ChunkPos chunk, const std::array<float, 3>& cells);

class Earshot final : public vossik_core::sound::Access {
 public:
  explicit Earshot(std::shared_ptr<transport::endpoint::Shared> shared) : shared_(std::move(shared)) {}

  // PlaySound to the players in range of the position.
  std::uint32_t play(const vossik_core::sound::PlayRequest& request) override;
  // StartLoop to every player when the loop is everywhere, else to those in range.
  std::uint32_t start_loop(const vossik_core::sound::LoopRequest& request) override;
  // The clock's ticks into the day over the day's length; 0 when the day has no length.
  [[nodiscard]] float time_of_day() override;
  // Sets the clock to the fraction's part past its whole days (-0.25 is three quarters) and
  // tells every player, answering how many. None, changing nothing, for a day without length
  // or a fraction that is not finite.
  std::optional<std::uint32_t> set_time_of_day(float fraction) override;
  // StopLoop to every player, wherever they stand.
  std::uint32_t stop_loop(const vossik_core::sound::StopRequest& request) override;

  // Queues the message for every player in the world, or for the one named.
  std::uint32_t tell_all(const vossik_core::proto::ServerMessage& message,
                         const std::optional<vossik_core::identity::PlayerUuid>& player);

 private:
  // Queues the message for the players in range of `source`, any domain.
  std::uint32_t tell_near(const vossik_core::proto::ServerMessage& message, const std::array<double, 3>& source,
                          float radius, const std::optional<vossik_core::identity::PlayerUuid>& player);
  // Queues a copy for the player; false when the outbox's byte bound refused it.
  bool deliver(const vossik_core::identity::PlayerUuid& player, const vossik_core::proto::ServerMessage& message);

  std::shared_ptr<transport::endpoint::Shared> shared_;
};

// Where a live entity stands and the domain it is in.
struct EntityPlace {
  vossik_core::ent::component::Transform transform;
  std::string domain;
};

// One read of the entity population, made under its lock for reading and released before
// the answer returns.
class EntityPlaces {
 public:
  virtual ~EntityPlaces() = default;
  // None when the id names no live entity: never spawned, despawned, or an older generation
  // of its slot. An entity with no domain recorded is in "overworld".
  [[nodiscard]] virtual std::optional<EntityPlace> place_of(vossik_core::ent::EntityId id) const = 0;
};

class Sprayer final : public vossik_core::particle::Access {
 public:
  Sprayer(std::shared_ptr<transport::endpoint::Shared> shared, std::shared_ptr<const EntityPlaces> entities)
      : shared_(std::move(shared)), entities_(std::move(entities)) {}

  // The burst to the players of its domain in range of its position whose queue takes it.
  std::uint32_t emit(const vossik_core::particle::ParticleRequest& request) override;
  // The badge to the players of its entity's domain in range of the entity whose queue takes
  // it; 0 for an entity that is not alive.
  std::uint32_t show_over(const vossik_core::particle::BadgeRequest& request) override;

 private:
  std::shared_ptr<transport::endpoint::Shared> shared_;
  std::shared_ptr<const EntityPlaces> entities_;
};

}  // namespace vossik_server::handle
