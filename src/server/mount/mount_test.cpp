/*
 * Tests riding in a small world: air chunks along x from -1 to 2 over a stone floor, two connected
 * players and a 3-by-3 horse standing at cells (24, 0, 24) of chunk 0. The cases cover every
 * boarding answer, the default seat and its wire record, sneak dismounts, a driven crossing of a
 * chunk border, the "gone" endings and a disconnect reported through `Rides`.
 */
#include "server/mount/mount.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>

#include "core/chunk.hpp"
#include "core/detgen/trig.hpp"

namespace vossik_server::mount {
namespace {

using vossik_core::chunk::Chunk;
using vossik_core::coords::ChunkPos;
using vossik_core::ent::Entity;
using vossik_core::phys::Gait;
using vossik_core::phys::Intent;
using vossik_core::phys::Shape;

// The floor material under the air chunks.
constexpr vossik_core::material::MaterialId STONE = 2;
constexpr float HALF_PI = vossik_core::detgen::trig::HALF_PI;

// Only the first byte differs, so each n gives a distinct player.
PlayerUuid uuid(std::uint8_t n) {
  PlayerUuid u;
  u.bytes[0] = n;
  return u;
}

// A drivable entity standing on ground; `box` varies its collider for the width cases.
Entity horse(ChunkPos chunk, std::array<float, 3> local, Shape box = {3.0F, 3.0F}) {
  Entity e;
  e.transform.chunk = chunk;
  e.transform.local = local;
  e.collider = box;
  e.source = "m:horse";
  e.on_ground = true;
  return e;
}

// A look of `yaw_turns` turns as the record keeps it.
std::uint64_t look(float yaw_turns) { return std::bit_cast<std::uint32_t>(yaw_turns); }

class Riding : public ::testing::Test {
 protected:
  void SetUp() override {
    for (int x = -1; x <= 2; ++x) {
      chunks.emplace(ChunkPos{x, 0, 0}, Chunk::uniform({x, 0, 0}, vossik_core::material::AIR));
      chunks.emplace(ChunkPos{x, -1, 0}, Chunk::uniform({x, -1, 0}, STONE));
    }
    // Default-constructed entries make players 1 and 2 connected, both in the default domain the
    // tests expect to be "overworld".
    sims[uuid(1)];
    sims[uuid(2)];
    mount = population.entities.spawn(horse({0, 0, 0}, {24, 0, 24}));
  }

  world::ChunkMap chunks;
  ent::Materials materials{};
  ent::Population population;
  Sims sims;
  EntityId mount;
};

TEST_F(Riding, EveryBoardingAnswer) {
  // A body synced for player 9, who has no simulation state, so it is refused only for being a
  // player's body.
  const EntityId body = population.sync_player(uuid(9), {}, {}, 0, {});
  Entity impostor = horse({0, 0, 0}, {1, 0, 1});
  // Carries the player source without being anyone's body.
  impostor.source = "engine:player";
  const EntityId posing = population.entities.spawn(impostor);
  Entity marker = horse({0, 0, 0}, {1, 0, 1});
  marker.collider.reset();
  const EntityId flag = population.entities.spawn(marker);
  // 48.1 refused and 48.0 accepted bracket the widest collider the mount code lets a player drive.
  const EntityId wide = population.entities.spawn(horse({0, 0, 0}, {1, 0, 1}, {48.1F, 3}));
  const EntityId widest = population.entities.spawn(horse({0, 0, 0}, {1, 0, 1}, {48.0F, 3}));
  const EntityId cave = population.entities.spawn(horse({0, 0, 0}, {1, 0, 1}));
  // The only mount outside the players' domain.
  population.set_domain(cave, "caves");
  const EntityId other = population.entities.spawn(horse({0, 0, 0}, {1, 0, 1}));

  // The cases share state and run in order: "48_cells_wide" seats player 1 on `widest`, which
  // makes "already_riding" refuse, "ridden" refuse player 2, and the last case re-seat player 1 on
  // the same mount.
  const struct {
    const char* name;
    PlayerUuid player;
    EntityId id;
    std::uint8_t code;
  } cases[] = {
      {"not_connected", uuid(7), mount, boarding::NOT_CONNECTED},
      {"no_such_entity", uuid(1), EntityId{999}, boarding::NO_SUCH_ENTITY},
      {"a_players_body", uuid(1), body, boarding::A_PLAYER},
      {"posing_as_a_player", uuid(1), posing, boarding::A_PLAYER},
      {"a_marker", uuid(1), flag, boarding::NO_COLLIDER},
      {"48_1_cells_wide", uuid(1), wide, boarding::NO_COLLIDER},
      {"another_domain", uuid(1), cave, boarding::ANOTHER_DOMAIN},
      {"48_cells_wide", uuid(1), widest, boarding::SEATED},
      {"already_riding", uuid(1), other, boarding::ALREADY_RIDING},
      {"ridden", uuid(2), widest, boarding::RIDDEN},
      {"the_same_mount_again", uuid(1), widest, boarding::SEATED},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A snapshot before each call lets a refusal be checked for both players.
    const auto before = sims;
    EXPECT_EQ(board(population, sims, c.player, c.id, {}), c.code);
    if (c.code != boarding::SEATED) {
      EXPECT_EQ(sims.at(uuid(1)).riding, before.at(uuid(1)).riding) << "a refusal changes nothing";
      EXPECT_EQ(sims.at(uuid(2)).riding, before.at(uuid(2)).riding);
    }
  }
  // Ridden in another domain than the second player's: the domain is told first.
  sims.at(uuid(2)).domain = "caves";
  EXPECT_EQ(board(population, sims, uuid(2), widest, {}), boarding::ANOTHER_DOMAIN);
}

TEST_F(Riding, BoardingWithoutASeatSitsOnTopOfTheBox) {
  PlayerSim& sim = sims.at(uuid(1));
  // A non-zero fall distance, so the test can see boarding clear it.
  sim.fallen = 12;
  ASSERT_EQ(board(population, sims, uuid(1), mount, {}), boarding::SEATED);
  EXPECT_EQ(sim.chunk, (ChunkPos{0, 0, 0}));
  // The mount's feet (24, 0, 24) raised by the seat height of 3.
  EXPECT_EQ(sim.position, (std::array<float, 3>{24, 3, 24}));
  EXPECT_EQ(sim.fallen, 0.0F);
  EXPECT_TRUE(sim.on_ground());
  EXPECT_EQ(sim.riding->seat, (std::array<float, 3>{0, 3, 0}));

  // The wire record keeps its order: mount, chunk, local, velocity, the two bytes, the box,
  // then the seat and the speed.
  const auto wire = transport::endpoint::wire_riding(sim.riding);
  ASSERT_TRUE(wire);
  EXPECT_EQ(wire->entity, mount.value);
  EXPECT_EQ(wire->local, (std::array<float, 3>{24, 0, 24}));
  // The jump cooldown 0, then on-ground 1.
  EXPECT_EQ(wire->state, (std::array<std::uint8_t, 2>{0, 1}));
  EXPECT_EQ(wire->collider, (std::array<float, 2>{3, 3}));
  // The default seat followed by the mount's speed of 1.
  EXPECT_EQ(wire->seat, (std::array<float, 4>{0, 3, 0, 1}));
}

TEST_F(Riding, SneakEndsTheRideOnlyWhenTheRideSaysSo) {
  const Intent sneak{{1, 0}, Gait::Sneak, false, false};
  for (const bool dismounts : {true, false}) {
    SCOPED_TRACE(dismounts);
    // Each pass builds its own population and players so one pass's dismount cannot leak into the
    // other.
    ent::Population p;
    const EntityId h = p.entities.spawn(horse({0, 0, 0}, {24, 0, 24}));
    Sims s;
    PlayerSim& sim = s[uuid(1)];
    ASSERT_EQ(board(p, s, uuid(1), h, {std::array<float, 3>{0, 4.8F, -0.9F}, dismounts}), boarding::SEATED);
    const RideOutcome out = ride(p, uuid(1), sim, sneak, &chunks, nullptr, materials);
    if (dismounts) {
      const auto* ended = std::get_if<Ended>(&out);
      ASSERT_NE(ended, nullptr);
      EXPECT_EQ(ended->event.reason, reason::SNEAK);
      EXPECT_FALSE(sim.riding);
      EXPECT_EQ(sim.position, (std::array<float, 3>{24, 0, 24})) << "at the mount's feet";
      // The mount's feet in blocks: 24 cells / 3 = 8 on x and z.
      EXPECT_EQ(ended->event.pos, (std::array<double, 3>{8, 0, 8}));
      EXPECT_EQ(p.entities.get(h)->transform.local[0], 24.0F) << "the mount did not move";
    } else {
      EXPECT_TRUE(std::holds_alternative<Rode>(out));
      const float moved = p.entities.get(h)->transform.local[0] - 24.0F;
      EXPECT_GT(moved, 0.0F);
      // One step at a sneaking gait stays within 0.2 cells.
      EXPECT_LE(moved, 0.2F) << "a sneaking pace";
    }
  }
}

TEST_F(Riding, ADrivenCrossingMarksBothChunksAndTheMountStepsOnce) {
  // 0.1 cells from the chunk border moving +x at 0.6, so one step crosses into chunk 1.
  population.entities.get_mut(mount)->transform.local = {47.9F, 0, 24};
  population.entities.get_mut(mount)->velocity = {0.6F, 0, 0};
  PlayerSim& sim = sims.at(uuid(1));
  // A quarter turn, which the mount's yaw must show as 0.25 × -2π.
  sim.look = look(0.25F);
  ASSERT_EQ(board(population, sims, uuid(1), mount, {}), boarding::SEATED);
  // Marks left by spawning and boarding are cleared so only the ride's own marks are checked.
  population.dirty.clear();
  population.driven.clear();

  ASSERT_TRUE(std::holds_alternative<Rode>(ride(population, uuid(1), sim, {}, &chunks, nullptr, materials)));
  const Entity after = *population.entities.get(mount);
  EXPECT_EQ(after.transform.chunk, (ChunkPos{1, 0, 0}));
  EXPECT_EQ(population.dirty, (ent::DomainChunks{{"overworld", {ChunkPos{0, 0, 0}, ChunkPos{1, 0, 0}}}}));
  EXPECT_FLOAT_EQ(after.transform.yaw, 0.25F * -vossik_core::detgen::trig::TWO_PI);
  EXPECT_EQ(sim.chunk, (ChunkPos{1, 0, 0}));
  EXPECT_EQ(sim.riding->chunk, after.transform.chunk);
  EXPECT_EQ(sim.riding->local, after.transform.local);

  // The regular tick must skip a mount already driven this tick and leave it unchanged.
  population.tick("overworld", &chunks, nullptr, materials);
  EXPECT_EQ(*population.entities.get(mount), after) << "not stepped twice";
}

TEST_F(Riding, DespawnAndDomainChangeEndWithGone) {
  PlayerSim& sim = sims.at(uuid(1));
  ASSERT_EQ(board(population, sims, uuid(1), mount, {}), boarding::SEATED);
  // A despawn as the scripts do it: the ride first learns where the mount stood.
  const auto gone = population.despawn(mount);
  ASSERT_TRUE(gone);
  sim.riding->chunk = gone->transform.chunk;
  sim.riding->local = gone->transform.local;
  const auto event = alight(uuid(1), sim, reason::GONE, false);
  ASSERT_TRUE(event);
  EXPECT_EQ(event->reason, reason::GONE);
  EXPECT_EQ(sim.position, gone->transform.local);
  EXPECT_FALSE(alight(uuid(1), sim, reason::GONE, false)) << "a ride ends once";

  // A mount that vanished under its rider ends the ride at the next tick, where the rider is.
  const EntityId second = population.entities.spawn(horse({0, 0, 0}, {10, 0, 10}));
  ASSERT_EQ(board(population, sims, uuid(1), second, {}), boarding::SEATED);
  const auto seated = sim.position;
  // Despawned without telling the ride, so the next drive finds no mount.
  ASSERT_TRUE(population.despawn(second));
  const RideOutcome out = ride(population, uuid(1), sim, {}, &chunks, nullptr, materials);
  ASSERT_TRUE(std::holds_alternative<Ended>(out));
  EXPECT_EQ(std::get<Ended>(out).event.reason, reason::GONE);
  EXPECT_EQ(sim.position, seated);
  EXPECT_EQ(sim.velocity, (std::array<float, 3>{0, 0, 0}));

  // The rider changing domain ends it too.
  const EntityId third = population.entities.spawn(horse({0, 0, 0}, {10, 0, 10}));
  ASSERT_EQ(board(population, sims, uuid(1), third, {}), boarding::SEATED);
  // Only the rider's domain changes; the ride still names the old one.
  sim.domain = "caves";
  const RideOutcome moved = ride(population, uuid(1), sim, {}, &chunks, nullptr, materials);
  ASSERT_TRUE(std::holds_alternative<Ended>(moved));
  // The event carries the rider's new domain.
  EXPECT_EQ(std::get<Ended>(moved).event.domain, "caves");
}

TEST_F(Riding, ADisconnectIsReportedOnceAtTheNotedPosition) {
  Rides rides;
  ASSERT_EQ(board(population, sims, uuid(1), mount, {}), boarding::SEATED);
  rides.note(sims);
  const auto noted = body_blocks(sims.at(uuid(1)));
  // With the simulation state erased, the report can only come from what `note` recorded.
  sims.erase(uuid(1));  // the player leaves
  const std::set<PlayerUuid> connected{uuid(2)};
  const auto left = rides.departed(connected);
  ASSERT_EQ(left.size(), 1U);
  EXPECT_EQ(left[0], (DismountEvent{uuid(1), mount, reason::LEAVE, "overworld", noted}));
  EXPECT_TRUE(rides.departed(connected).empty());
  rides.note(sims);
  // The book was rebuilt without player 1, so nothing is reported again.
  EXPECT_TRUE(rides.departed(connected).empty());
}

}  // namespace
}  // namespace vossik_server::mount
