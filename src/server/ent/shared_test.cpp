// The scripts' entity access: what each operation changes at once, what it leaves queued for
// the tick, and what it refuses.
#include "server/ent/shared.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "core/proto/records.hpp"
#include "core/test_support/log_capture.hpp"

namespace vossik_server::ent {
namespace {

using vossik_core::ent::access::Patch;
using vossik_core::ent::access::PlayerAbilities;
using vossik_core::ent::mount::SeatOptions;

// Only the first byte is set, so each n gives a distinct id. Id 9 is never added to the table, so
// calls with it find no connected player.
PlayerUuid shared_uuid(std::uint8_t n) {
  PlayerUuid u;
  u.bytes[0] = n;
  return u;
}

// Every mob starts on the ground, so an upward shove can be seen to clear the flag. The source
// defaults to "m:mob" for the per-mod filter and refusals.
Entity mob(ChunkPos chunk, std::array<float, 3> local, std::string source = "m:mob") {
  Entity e;
  e.transform.chunk = chunk;
  e.transform.local = local;
  e.collider = vossik_core::phys::Shape{3, 3};
  e.source = std::move(source);
  e.on_ground = true;
  return e;
}

class Access : public ::testing::Test {
 protected:
  void SetUp() override {
    // "m:cave" gets a registered spec, while restore makes "m:gone/a" live without one, so
    // transfer is checked against both kinds of domain.
    ASSERT_TRUE(domains->registry.register_domain("m:cave", vossik_core::domain::Spec{}));
    domains->registry.restore({{"m:gone/a", "m:gone"}});  // live, though no mod registers it now
    // Default records for players 1 and 2 make them connected.
    players->records[shared_uuid(1)];
    players->records[shared_uuid(2)];
  }
  transport::endpoint::PlayerSim& sim(std::uint8_t n) { return players->records.at(shared_uuid(n)); }
  // Checks that boarding succeeded and returns the mount id, so a spawn and a ride fit in one
  // expression.
  EntityId seat(std::uint8_t n, EntityId mount) {
    EXPECT_EQ(access.mount(shared_uuid(n), mount, SeatOptions{}), vossik_core::ent::access::BOARDED);
    return mount;
  }

  std::shared_ptr<Locked> population = std::make_shared<Locked>();
  std::shared_ptr<transport::endpoint::SharedDomains> domains = std::make_shared<transport::endpoint::SharedDomains>();
  std::shared_ptr<transport::endpoint::PlayerTable> players = std::make_shared<transport::endpoint::PlayerTable>();
  Shared access{population, domains, players};
};

TEST_F(Access, SpawnRecordsEveryEntityInTheOverworld) {
  const auto id = access.spawn(mob({5, 0, 0}, {1, 2, 3}));
  ASSERT_TRUE(id.has_value());
  auto p = population->read();
  EXPECT_EQ(p->domain_of(*id), OVERWORLD);
  EXPECT_TRUE(p->dirty.at(std::string(OVERWORLD)).contains(ChunkPos{5, 0, 0}));
  EXPECT_EQ(access.get(*id)->source, "m:mob");
}

// The bound is the world's: entities of every other domain count against a spawn, players'
// bodies do not.
TEST_F(Access, SpawnsPastTheWorldsBoundAreRefusedAndLoggedOncePerMod) {
  vossik_core::test_support::LogCapture logs;
  constexpr std::size_t ELSEWHERE = 100;
  {
    auto p = population->write();
    // One player body is synced to show that bodies count in live() but not in mobs().
    p->sync_player(shared_uuid(1), {}, PlayerMotion{}, 0, {});
    for (std::size_t i = 0; i < ELSEWHERE; ++i) {
      // These 100 mobs alternate between two non-overworld domains, yet each counts against the
      // world bound.
      p->chunk_loaded(i % 2 == 0 ? "m:cave" : "m:cave/instance", ChunkPos{static_cast<std::int32_t>(i), 0, 0},
                      {mob({static_cast<std::int32_t>(i), 0, 0}, {1, 1, 1})});
    }
  }
  std::vector<EntityId> ids;
  // Fills the overworld until mobs() reaches exactly MAX_WORLD_ENTITIES. i % 64 spreads the spawns
  // over 64 chunks.
  for (std::size_t i = 0; i + ELSEWHERE < MAX_WORLD_ENTITIES; ++i) {
    const auto id = access.spawn(mob({static_cast<std::int32_t>(i % 64), 0, 0}, {1, 1, 1}));
    ASSERT_TRUE(id.has_value()) << "spawn " << i << " is within the bound";
    ids.push_back(*id);
  }
  EXPECT_EQ(population->read()->mobs(), MAX_WORLD_ENTITIES);
  EXPECT_EQ(population->read()->overworld_mobs(), MAX_WORLD_ENTITIES - ELSEWHERE);
  const struct {
    const char* mod;
    std::size_t lines;  // warnings for this mod after its refusals
  } refused[] = {{"m:mob", 1}, {"m:mob", 1}, {"m:other", 1}, {"m:mob", 1}};
  for (const auto& r : refused) {
    EXPECT_FALSE(access.spawn(mob({0, 0, 0}, {1, 1, 1}, r.mod)).has_value()) << r.mod;
    EXPECT_EQ(logs.count(std::string("mod_id=") + r.mod), r.lines) << "one warning a minute for " << r.mod;
  }
  EXPECT_EQ(logs.count("refused a mod's spawns: the world holds as many entities as it may"), 2U);
  // live() also counts the player's body, hence one more than the bound.
  EXPECT_EQ(population->read()->entities.live(), MAX_WORLD_ENTITIES + 1);

  // Below the bound again, a spawn is taken.
  ASSERT_TRUE(access.despawn(ids.back()));
  // One despawn drops mobs() below the bound, which admits exactly one spawn before the next is
  // refused.
  EXPECT_TRUE(access.spawn(mob({0, 0, 0}, {1, 1, 1})).has_value());
  EXPECT_FALSE(access.spawn(mob({0, 0, 0}, {1, 1, 1})).has_value());
}

TEST_F(Access, AWorldHoldingMoreThanTheBoundKeepsThemAllAndRefusesUntilBelow) {
  {
    // As a world saved before the bound brings them in: every one is kept.
    auto p = population->write();
    // chunk_loaded does not apply the bound, so all 10 entities past it are kept.
    std::vector<Entity> records(MAX_WORLD_ENTITIES + 10, mob({3, 0, 0}, {1, 1, 1}));
    p->chunk_loaded(OVERWORLD, ChunkPos{3, 0, 0}, std::move(records));
    EXPECT_EQ(p->mobs(), MAX_WORLD_ENTITIES + 10);
  }
  EXPECT_FALSE(access.spawn(mob({0, 0, 0}, {1, 1, 1})).has_value());
  const auto ids = population->read()->entities.ids();
  for (std::size_t i = 0; i < 10; ++i) ASSERT_TRUE(access.despawn(ids[i]));
  // After ten despawns the world holds exactly the bound and >= still refuses. The eleventh
  // despawn makes room.
  EXPECT_FALSE(access.spawn(mob({0, 0, 0}, {1, 1, 1})).has_value()) << "at the bound, not below it";
  ASSERT_TRUE(access.despawn(ids[10]));
  EXPECT_TRUE(access.spawn(mob({0, 0, 0}, {1, 1, 1})).has_value());
}

TEST_F(Access, DespawningARiddenMountPutsTheRiderAtItsFeetAndQueuesGone) {
  const EntityId horse = seat(1, *access.spawn(mob({1, 0, 0}, {24, 0, 24})));
  ASSERT_EQ(access.mounted(shared_uuid(1)), horse);
  EXPECT_TRUE(access.despawn(horse));
  EXPECT_FALSE(sim(1).riding.has_value());
  EXPECT_EQ(sim(1).chunk, (ChunkPos{1, 0, 0}));
  EXPECT_EQ(sim(1).position, (std::array<float, 3>{24, 0, 24}));
  const auto notices = access.take_dismounts();
  ASSERT_EQ(notices.size(), 1u);
  // The tests label reason 2 as gone and reason 1 as dismount.
  EXPECT_EQ(notices[0].reason, 2) << "gone";
  EXPECT_EQ(notices[0].entity, horse);
  // A second despawn of the same id returns false and queues no further notice.
  EXPECT_FALSE(access.despawn(horse)) << "a second despawn";
  EXPECT_TRUE(access.take_dismounts().empty());
}

TEST_F(Access, PatchMarksTheChunkLeftAndTheChunkReached) {
  const EntityId id = *access.spawn(mob({0, 0, 0}, {1, 1, 1}));
  // take_dirty clears the spawn's mark, so both chunks checked below come from the patch.
  static_cast<void>(population->write()->take_dirty());
  Patch move;
  // x = 40.5 is 121.5 local units, which lies in chunk 2 at 48 local units per chunk.
  move.pos = std::array<double, 3>{40.5, 0, 0};
  EXPECT_TRUE(access.patch(id, move));
  const auto& dirty = population->read()->dirty.at(std::string(OVERWORLD));
  EXPECT_TRUE(dirty.contains(ChunkPos{0, 0, 0}));
  EXPECT_TRUE(dirty.contains(ChunkPos{2, 0, 0}));
  // This id was never spawned, so nothing resolves and patch returns false.
  EXPECT_FALSE(access.patch(EntityId::of(7, 0), move)) << "an id that does not resolve";
}

TEST_F(Access, MovePlayerStaysInsideTheWorldAndEndsARide) {
  struct Case {
    const char* name;
    std::array<double, 3> pos;
    bool moves;
    std::int32_t chunk_x;
  } cases[] = {
      {"x = 60,000 is chunk 3750, outside", {60000, 0, 0}, false, 0},
      {"x = 59,999 is chunk 3749", {59999, 0, 0}, true, 3749},
      {"below the world", {0, -60001, 0}, false, 0},
      {"NaN", {NAN, 0, 0}, false, 0},
  };
  for (const Case& c : cases) {
    // Each case resets chunk, position and velocity. A refused move must leave the velocity at {1,
    // 1, 1}, and an accepted one must zero it.
    sim(2).chunk = {};
    sim(2).position = {};
    sim(2).velocity = {1, 1, 1};
    EXPECT_EQ(access.move_player(shared_uuid(2), c.pos), c.moves) << c.name;
    EXPECT_EQ(sim(2).chunk.x, c.chunk_x) << c.name;
    EXPECT_EQ(sim(2).velocity, (c.moves ? std::array<float, 3>{0, 0, 0} : std::array<float, 3>{1, 1, 1})) << c.name;
  }
  EXPECT_FALSE(access.move_player(shared_uuid(9), {0, 0, 0})) << "not connected";

  seat(1, *access.spawn(mob({0, 0, 0}, {24, 0, 24})));
  // Moving a seated player ends the ride with the dismount reason rather than leaving them
  // attached to the mount.
  EXPECT_TRUE(access.move_player(shared_uuid(1), {100.5, 7, -3}));
  EXPECT_FALSE(sim(1).riding.has_value());
  EXPECT_EQ(sim(1).chunk, (ChunkPos{6, 0, -1}));
  // 301.5 local units is chunk 6 with 13.5 left. y = 7 gives 21, and z = -3 gives -9, which is
  // chunk -1 with 39 left.
  EXPECT_EQ(sim(1).position, (std::array<float, 3>{13.5f, 21, 39}));
  const auto notices = access.take_dismounts();
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(notices[0].reason, 1) << "dismount";
}

TEST_F(Access, ShovingAddsToTheBodyOrToTheMountOfARider) {
  sim(2).set_on_ground(true);
  EXPECT_TRUE(access.shove_player(shared_uuid(2), {1, 0, 0}));
  // A sideways-only impulse leaves the ground flag set.
  EXPECT_TRUE(sim(2).on_ground()) << "no upward part leaves the ground flag";
  EXPECT_TRUE(access.shove_player(shared_uuid(2), {0, 0.5f, 0}));
  EXPECT_FALSE(sim(2).on_ground());
  EXPECT_EQ(sim(2).velocity, (std::array<float, 3>{1, 0.5f, 0}));
  // A NaN component refuses the whole shove and leaves the velocity as it was.
  EXPECT_FALSE(access.shove_player(shared_uuid(2), {NAN, 0, 0}));
  EXPECT_EQ(sim(2).velocity, (std::array<float, 3>{1, 0.5f, 0}));

  const EntityId horse = seat(1, *access.spawn(mob({0, 0, 0}, {24, 0, 24})));
  const auto rider_before = sim(1).velocity;
  EXPECT_TRUE(access.shove_player(shared_uuid(1), {0, 2, 0}));
  // The mount starts at rest, so its velocity equals the impulse exactly while the rider's own
  // velocity stays unchanged.
  EXPECT_EQ(access.get(horse)->velocity, (std::array<float, 3>{0, 2, 0}));
  EXPECT_FALSE(access.get(horse)->on_ground);
  EXPECT_EQ(sim(1).velocity, rider_before);
  EXPECT_EQ(access.mounted(shared_uuid(1)), horse) << "the rider stays on";
  EXPECT_FALSE(access.shove_player(shared_uuid(9), {0, 1, 0})) << "not connected";
}

TEST_F(Access, AbilitiesAreClampedAndAChangeAloneIsSentAgain) {
  const float inf = std::numeric_limits<float>::infinity();
  struct Case {
    const char* name;
    float speed, gravity;
    float want_speed, want_gravity;
  } cases[] = {
      {"speed 100 is 16", 100, 1, 16, 1},
      {"gravity -1 is 0", 1, -1, 1, 0},
      {"gravity 9 is 4", 1, 9, 1, 4},
      {"a NaN speed is 1", NAN, 2, 1, 2},
      {"an infinite gravity is 1", 0.5f, -inf, 0.5f, 1},
  };
  for (const Case& c : cases) {
    PlayerAbilities a;
    a.speed = c.speed;
    a.gravity = c.gravity;
    a.fly = true;
    ASSERT_TRUE(access.set_abilities(shared_uuid(1), a)) << c.name;
    ASSERT_TRUE(sim(1).abilities.has_value()) << c.name;
    EXPECT_EQ(sim(1).abilities->speed, c.want_speed) << c.name;
    EXPECT_EQ(sim(1).abilities->gravity, c.want_gravity) << c.name;
    EXPECT_TRUE(sim(1).abilities->fly) << c.name;
  }
  PlayerAbilities same;
  sim(2).abilities_sent = true;
  // The default record differs from having none, so abilities_sent is cleared.
  EXPECT_TRUE(access.set_abilities(shared_uuid(2), same));
  EXPECT_FALSE(sim(2).abilities_sent) << "a change is sent";
  EXPECT_TRUE(sim(2).abilities->operator_fly) << "the default lets operators fly";
  PlayerAbilities grounded;
  grounded.operator_fly = false;
  EXPECT_TRUE(access.set_abilities(shared_uuid(1), grounded));
  EXPECT_FALSE(sim(1).abilities->operator_fly) << "a mod may keep operators on the ground";
  sim(2).abilities_sent = true;
  // The same record again changes nothing, so the flag set by hand survives.
  EXPECT_TRUE(access.set_abilities(shared_uuid(2), same));
  EXPECT_TRUE(sim(2).abilities_sent) << "the same record twice is sent once";
  // Clearing removes the abilities and marks the change unsent.
  EXPECT_TRUE(access.set_abilities(shared_uuid(2), std::nullopt));
  EXPECT_FALSE(sim(2).abilities.has_value());
  EXPECT_FALSE(sim(2).abilities_sent);
  EXPECT_FALSE(access.set_abilities(shared_uuid(9), same)) << "not connected";
}

TEST_F(Access, TransfersAreCheckedAndQueuedInCallOrder) {
  const EntityId a = *access.spawn(mob({0, 0, 0}, {1, 1, 1}));
  const EntityId b = *access.spawn(mob({0, 0, 0}, {2, 1, 1}));
  const EntityId stale = *access.spawn(mob({0, 0, 0}, {3, 1, 1}));
  ASSERT_TRUE(access.despawn(stale));
  // A stale id, an unknown domain and a NaN position are each refused before anything is queued.
  EXPECT_FALSE(access.transfer(stale, "m:cave", {0, 0, 0}));
  EXPECT_FALSE(access.transfer(a, "m:nowhere", {0, 0, 0}));
  EXPECT_FALSE(access.transfer(a, "m:cave", {NAN, 0, 0}));
  // "m:gone/a" is live without a registered spec and is still accepted.
  EXPECT_TRUE(access.transfer(b, "m:gone/a", {1, 2, 3})) << "a live id without a registered domain";
  EXPECT_TRUE(access.transfer(a, "m:cave", {4, 5, 6}));
  const auto queued = access.take_transfers();
  ASSERT_EQ(queued.size(), 2u);
  // The queue holds accepted requests in call order, b before a.
  EXPECT_EQ(queued[0], (TransferRequest{"m:gone/a", b, {1, 2, 3}}));
  EXPECT_EQ(queued[1], (TransferRequest{"m:cave", a, {4, 5, 6}}));
}

TEST_F(Access, SlotSelectionsNeedAConnectedPlayerOnly) {
  EXPECT_FALSE(access.select_slot(shared_uuid(9), 1));
  // Only the connection is checked. Slot 60000 is queued for the client to judge.
  EXPECT_TRUE(access.select_slot(shared_uuid(1), 60000)) << "the slot is the client's to check";
  const auto queued = access.take_selections();
  ASSERT_EQ(queued.size(), 1u);
  EXPECT_EQ(queued[0], (std::pair{shared_uuid(1), std::uint16_t{60000}}));
}

TEST_F(Access, WithinKeepsTheDistanceOrderWhenFilteredAndIgnoresDomains) {
  const EntityId far = *access.spawn(mob({0, 0, 0}, {30, 0, 0}));
  const EntityId other = *access.spawn(mob({0, 0, 0}, {6, 0, 0}, "m:other"));
  const EntityId near = *access.spawn(mob({0, 0, 0}, {3, 0, 0}));
  const EntityId caved = *access.spawn(mob({0, 0, 0}, {9, 0, 0}));
  // The domain is overwritten directly to show that within ignores it.
  population->write()->domains[caved] = "m:cave";
  // Nearest first by local distance: 3, 6, 9 and 30. Radius 20 is 60 local units, so all four are
  // reached.
  EXPECT_EQ(access.within({0, 0, 0}, 20, std::nullopt).ids, (std::vector<EntityId>{near, other, caved, far}));
  EXPECT_EQ(access.within({0, 0, 0}, 20, std::string("m:mob")).ids, (std::vector<EntityId>{near, caved, far}));
  // Radius 1.5 is 4.5 local units, so only the entity at 3 is inside.
  EXPECT_EQ(access.within({0, 0, 0}, 1.5, std::nullopt).ids, (std::vector<EntityId>{near}));
  // Radius 2 is exactly 6 local units, and the entity at 6 is included.
  EXPECT_EQ(access.within({0, 0, 0}, 2, std::nullopt).ids, (std::vector<EntityId>{near, other})) << "on the sphere";
  EXPECT_TRUE(access.within({0, 0, 0}, NAN, std::nullopt).ids.empty()) << "a NaN radius holds nothing";
}

TEST_F(Access, DismountAndMountedFollowTheRide) {
  EXPECT_FALSE(access.dismount(shared_uuid(1))) << "riding nothing";
  // The tests label code 0 as not connected and 6 as already ridden.
  EXPECT_EQ(access.mount(shared_uuid(9), EntityId::of(0, 0), SeatOptions{}), 0) << "not connected";
  const EntityId horse = seat(1, *access.spawn(mob({0, 0, 0}, {24, 0, 24})));
  EXPECT_EQ(access.mount(shared_uuid(2), horse, SeatOptions{}), 6) << "ridden";
  EXPECT_TRUE(access.dismount(shared_uuid(1)));
  EXPECT_EQ(access.mounted(shared_uuid(1)), std::nullopt);
  const auto notices = access.take_dismounts();
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(notices[0].reason, 1);
  // player() reads the population's body map, and a player record alone adds nothing there.
  EXPECT_EQ(access.player(shared_uuid(1)), std::nullopt) << "no body synced";
}

}  // namespace
}  // namespace vossik_server::ent
