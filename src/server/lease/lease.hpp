// The world lease: how the simulation thread lends its resident world to the scripts'
// readers while their hooks run, and the readers themselves (sight, the crosshair, routes and
// steering).
//
// `Lease` and every `Shared` hold the same six references: the slot the world is lent into, the
// tick's pool of path expansions, the sorted passable materials, the fluid worlds, the player
// table and the population. The slot holds the world only while the tick lends it; every
// query locks it for its whole length and answers "no world" when it is empty. The tick lends
// with a `Loan`, which puts the world in for one scope and takes it back when the scope ends.
//
// Everything runs on the simulation thread. Lock order: the player table is taken and let go
// before the slot; under the slot a query may take the population (reading) or the fluid
// worlds (reading), never both.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/coords.hpp"
#include "core/identity.hpp"
#include "core/material.hpp"
#include "core/path.hpp"
#include "core/sight.hpp"
#include "server/ent/population.hpp"
#include "server/fluid/ponds.hpp"
#include "server/transport/endpoint/players.hpp"
#include "server/world/solid.hpp"
#include "server/world/world.hpp"

namespace vossik_server::lease {

using vossik_core::coords::BlockPos;
using vossik_core::coords::ChunkPos;
using vossik_core::identity::PlayerUuid;
using vossik_core::material::MaterialId;
using vossik_core::sight::Looked;

// Path expansions all searches of one tick share.
inline constexpr std::uint32_t POOL = 8000;
// How far a crosshair reaches, in cells.
inline constexpr float REACH = 13.5F;

// The slot the world is lent into.
struct WorldSlot {
  std::mutex mutex;
  std::optional<world::World> world;
};

// The references a lease and its handles share.
struct Refs {
  std::shared_ptr<WorldSlot> world = std::make_shared<WorldSlot>();
  std::shared_ptr<std::atomic<std::uint32_t>> pool = std::make_shared<std::atomic<std::uint32_t>>(POOL);
  std::shared_ptr<const std::vector<MaterialId>> passable = std::make_shared<const std::vector<MaterialId>>();
  std::shared_ptr<fluid::Locked> fluid;
  std::shared_ptr<transport::endpoint::PlayerTable> players;
  std::shared_ptr<ent::Locked> population;
};

// The scripts' handle on the lease: their sight access and their path access.
class Shared final : public vossik_core::sight::Access, public vossik_core::path::Access {
 public:
  explicit Shared(Refs refs) : refs_(std::move(refs)) {}

  [[nodiscard]] vossik_core::sight::LineOfSight line_of_sight(std::string_view domain,
                                                              const std::array<double, 3>& from,
                                                              const std::array<double, 3>& to) override;
  [[nodiscard]] vossik_core::sight::Reading block_at(std::string_view domain, BlockPos block) override;
  [[nodiscard]] std::optional<vossik_core::sight::Surface> surface_at(std::string_view domain, std::int32_t x,
                                                                      std::int32_t z, std::int32_t from,
                                                                      std::uint32_t depth, bool skip_passable,
                                                                      bool skip_fluid) override;
  [[nodiscard]] vossik_core::sight::Sighting looking_at(const PlayerUuid& player) override;
  [[nodiscard]] std::optional<std::pair<std::string, std::array<float, 3>>> gaze(const PlayerUuid& player) override;

  [[nodiscard]] vossik_core::path::PathAnswer find_path(std::string_view domain, const std::array<double, 3>& from,
                                                        const std::array<double, 3>& to,
                                                        const vossik_core::path::PathOptions& options) override;
  [[nodiscard]] std::optional<vossik_core::path::SteerAnswer> steer(std::string_view domain,
                                                                    const std::array<double, 3>& from,
                                                                    const std::array<double, 3>& to,
                                                                    std::int32_t height) override;

 private:
  Refs refs_;
};

class Lease {
 public:
  // An empty slot, a full pool, no passable materials, no fluid, players or population.
  Lease() = default;
  Lease(Lease&&) = default;
  Lease& operator=(Lease&&) = default;

  // The lease with `passable` sorted and installed and the fluid worlds installed, each
  // replacing what was there.
  [[nodiscard]] Lease with_terrain(std::vector<MaterialId> passable, std::shared_ptr<fluid::Locked> fluid) &&;
  void set_players(std::shared_ptr<transport::endpoint::PlayerTable> players) { refs_.players = std::move(players); }
  void set_population(std::shared_ptr<ent::Locked> population) { refs_.population = std::move(population); }

  // Refills the path pool; the tick does so at its start.
  void reset_pool(std::uint32_t expansions) { refs_.pool->store(expansions, std::memory_order_relaxed); }
  [[nodiscard]] std::uint32_t pool() const { return refs_.pool->load(std::memory_order_relaxed); }
  [[nodiscard]] std::shared_ptr<Shared> share() const { return std::make_shared<Shared>(refs_); }
  [[nodiscard]] const Refs& refs() const { return refs_; }

  // Puts the world into the slot, dropping whatever was there.
  void lend(world::World world);
  // Takes the lent world back; an empty slot stops the program.
  [[nodiscard]] world::World take_back();

 private:
  Refs refs_;
};

// The world lent for one scope: moved into the lease's slot on construction and back into
// `home` when the scope ends. `home` must not be used in between.
class Loan {
 public:
  Loan(Lease& lease, world::World& home) : lease_(lease), home_(home) { lease_.lend(std::move(home_)); }
  Loan(const Loan&) = delete;
  Loan& operator=(const Loan&) = delete;
  ~Loan() { home_ = lease_.take_back(); }

 private:
  Lease& lease_;
  world::World& home_;
};

// ---- rays and the crosshair

// The block holding a world position in blocks; none when a coordinate is not finite.
[[nodiscard]] std::optional<BlockPos> block_of(const std::array<double, 3>& p);

// The unit-ish view direction of yaw and pitch in turns, from the table sine and cosine.
[[nodiscard]] std::array<float, 3> direction(float yaw_turns, float pitch_turns);

// What a viewer's crosshair is on. `chunks` is the domain's resident space (null: none),
// `population` the entities to consider (null: none); `feet` and `eye` are cells from the
// corner of `chunk`. `examined` counts the entities looked at.
struct Viewer {
  std::string_view domain;
  ChunkPos chunk;
  std::array<float, 3> feet{};
  std::array<float, 3> eye{};
  std::array<float, 2> angles{};  // yaw, pitch in turns
  std::optional<PlayerUuid> who;
};
[[nodiscard]] std::optional<Looked> aim(const world::ChunkMap* chunks, const ent::Population* population,
                                        const Viewer& viewer, std::uint64_t* examined = nullptr);

}  // namespace vossik_server::lease
