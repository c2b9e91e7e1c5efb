/*
 * Tests Earshot and Sprayer against a real shared transport state holding four placed players,
 * plus a fake entity population. The fixture puts three overworld players on the x axis and one in
 * another domain, and `told` drains each player's messages, bursts and badges, so each case sees
 * only what its own call queued. Table-driven cases cover the radius's edge, domain filtering,
 * named players, loops behind a full outbox, time-of-day wrapping, and badges looked up through
 * live, despawned and reused entity ids.
 */
#include "server/handle/earshot.hpp"

#include "core/ent/store.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <shared_mutex>
#include <string>
#include <variant>
#include <vector>

namespace vossik_server::handle {
namespace {

using transport::endpoint::Shared;
using vossik_core::ent::EntityId;
using vossik_core::identity::PlayerUuid;
namespace server = vossik_core::proto::server;
namespace sound = vossik_core::sound;
namespace particle = vossik_core::particle;

// Only the first byte is set, which is enough for distinct ids; player(9) names nobody who was
// placed.
PlayerUuid player(std::uint8_t n) {
  PlayerUuid p;
  p.bytes[0] = n;
  return p;
}

// The day tick starts at 5, so a call that changes nothing still leaves 5, which the time-of-day
// cases check; a day length of 0 makes a day without length.
std::shared_ptr<Shared> make_shared_state(std::uint32_t day_length) {
  transport::endpoint::Startup s;
  s.control = std::make_shared<sim::Control>();
  s.max_players = 8;
  s.material_map = vossik_core::persist::MaterialMap::identity(8);
  s.day_length = day_length;
  s.day_tick = 5;
  return Shared::create(std::move(s));
}

// Puts a player in the world at a position in blocks: chunk (1, 0, -1) plus an offset.
void place(Shared& shared, const PlayerUuid& p, const std::string& domain, std::array<double, 3> blocks) {
  // add_player makes the record; the table lock is then taken so domain, chunk and position can be
  // overwritten in place.
  shared.add_player(p, shared.spawn());
  std::lock_guard lock(shared.player_table()->mutex);
  auto& sim = shared.player_table()->records.at(p);
  sim.domain = domain;
  sim.chunk = {1, 0, -1};
  // Inverse of blocks_of for chunk (1, 0, -1): cells = (blocks - chunk * 16) * 3, so 3 blocks in x
  // gives (3 - 16) * 3 = -39 cells; y is just blocks * 3, and z adds 16 before scaling.
  sim.position = {static_cast<float>((blocks[0] - 16) * 3), static_cast<float>(blocks[1] * 3),
                  static_cast<float>((blocks[2] + 16) * 3)};
}

// The entity store and the domain of each entity, behind one lock, as the tick keeps them.
class FakeEntities final : public EntityPlaces {
 public:
  // Spawns under the exclusive lock and records the domain beside the new id.
  EntityId spawn(std::array<double, 3> blocks, std::string domain) {
    std::unique_lock lock(mutex_);
    vossik_core::ent::Entity e;
    e.transform = vossik_core::ent::component::Transform::from_world(blocks[0], blocks[1], blocks[2]);
    const EntityId id = store_.spawn(std::move(e));
    domains_[id] = std::move(domain);
    return id;
  }
  // The domain entry stays in the map; place_of answers none anyway because the store no longer
  // finds the id.
  void despawn(EntityId id) {
    std::unique_lock lock(mutex_);
    store_.despawn(id);
  }
  // Reads under the shared lock; an id with no domain entry is placed in "overworld".
  std::optional<EntityPlace> place_of(EntityId id) const override {
    std::shared_lock lock(mutex_);
    const auto* e = store_.get(id);
    if (!e) return std::nullopt;
    auto it = domains_.find(id);
    return EntityPlace{e->transform, it == domains_.end() ? "overworld" : it->second};
  }

 private:
  mutable std::shared_mutex mutex_;
  vossik_core::ent::Entities store_;
  std::map<EntityId, std::string> domains_;
};

// Three overworld players on the x axis at 0, 3 and 3.001 blocks from (0, 0, 0), and one in
// "deep" at the origin.
struct Fixture {
  std::shared_ptr<Shared> shared = make_shared_state(1000);
  Earshot earshot{shared};
  std::shared_ptr<FakeEntities> entities = std::make_shared<FakeEntities>();
  Sprayer sprayer{shared, entities};
  // Players 1 to 4, in the order that told reports them.
  PlayerUuid at_origin = player(1), at_three = player(2), beyond = player(3), deep = player(4);
  Fixture() {
    place(*shared, at_origin, "overworld", {0, 0, 0});
    place(*shared, at_three, "overworld", {3, 0, 0});
    // 3.001 lies just past a radius of 3, to test the edge.
    place(*shared, beyond, "overworld", {3.001, 0, 0});
    place(*shared, deep, "deep", {0, 0, 0});
  }
  // Which of the four players got a message, a burst or a badge since the last call.
  std::vector<bool> told() {
    std::vector<bool> out;
    // Taking drains the queues, so the next call starts from empty.
    for (const auto& p : {at_origin, at_three, beyond, deep}) {
      out.push_back(!shared->take_entity_messages(p).empty() || !shared->take_particles(p).empty() ||
                    !shared->take_badges(p).empty());
    }
    return out;
  }
};

// Only x is set, so the sound sits on the x axis with y and z at zero.
sound::PlayRequest play_at(double x, float radius, std::optional<PlayerUuid> only = std::nullopt) {
  sound::PlayRequest r;
  r.sound = "m:ping";
  r.x = x;
  r.radius = radius;
  r.player = only;
  return r;
}

// Earshot never filters by domain, so the deep player at the origin is reached along with the
// overworld player there.
TEST(Earshot, SoundsReachPlayersWithinTheRadiusInAnyDomain) {
  Fixture f;
  struct Case {
    const char* why;
    sound::PlayRequest request;
    std::vector<bool> told;
  };
  const std::vector<Case> cases = {
      {"radius 0 reaches exactly the players at the position, of both domains",
       play_at(0, 0),
       {true, false, false, true}},
      {"a player at exactly the radius is reached; a hair beyond is not", play_at(0, 3), {true, true, false, true}},
      {"measured from the position", play_at(3, 0), {false, true, false, false}},
      {"a named player only", play_at(0, 3, player(2)), {false, true, false, false}},
      {"a named player out of range", play_at(0, 1, player(2)), {false, false, false, false}},
      {"a named player not in the world", play_at(0, 100, player(9)), {false, false, false, false}},
  };
  for (const auto& c : cases) {
    // The expected answer is the number of players told, so the count and the queues must agree.
    const auto expected = static_cast<std::uint32_t>(std::count(c.told.begin(), c.told.end(), true));
    EXPECT_EQ(f.earshot.play(c.request), expected) << c.why;
    EXPECT_EQ(f.told(), c.told) << c.why;
  }
  // A sound that follows an entity carries its id in the PlaySound; radius 0 at the origin reaches
  // the two players standing there.
  sound::PlayRequest followed = play_at(0, 0);
  followed.entity = EntityId{77};
  ASSERT_EQ(f.earshot.play(followed), 2U);
  auto sent = f.shared->take_entity_messages(f.at_origin);
  ASSERT_EQ(sent.size(), 1U);
  const auto& ps = std::get<server::PlaySound>(sent[0]);
  EXPECT_EQ(ps.sound, "m:ping");
  EXPECT_EQ(ps.entity, 77U);
}

TEST(Earshot, LoopsReachByDistanceOrEverywhereAndStopsReachEveryone) {
  Fixture f;
  sound::LoopRequest loop;
  loop.id = "m:rain";
  loop.sound = "m:hiss";
  // 1000 blocks out with radius 512 reaches nobody, because the nearest player is 996.999 blocks
  // away.
  loop.x = 1000;
  loop.radius = 512;
  loop.fade_ticks = 40;
  EXPECT_EQ(f.earshot.start_loop(loop), 0U) << "nobody within 512 blocks";
  loop.x = 0;
  loop.radius = 3;
  EXPECT_EQ(f.earshot.start_loop(loop), 3U);
  EXPECT_EQ(f.told(), (std::vector<bool>{true, true, false, true}));

  loop.x = 1000;
  loop.radius = 0;
  // With everywhere set, the far position and zero radius are ignored and all four players are
  // told.
  loop.everywhere = true;
  EXPECT_EQ(f.earshot.start_loop(loop), 4U) << "everywhere ignores distance";
  auto sent = f.shared->take_entity_messages(f.beyond);
  ASSERT_EQ(sent.size(), 1U);
  EXPECT_TRUE(std::get<server::StartLoop>(sent[0]).everywhere);
  // A named player narrows even an everywhere loop to that one player.
  loop.player = f.deep;
  EXPECT_EQ(f.earshot.start_loop(loop), 1U);
  // Drains the queues before the stop cases.
  f.told();

  sound::StopRequest stop{"m:rain", 20, std::nullopt};
  EXPECT_EQ(f.earshot.stop_loop(stop), 4U) << "a stop reaches everyone wherever they stand";
  EXPECT_EQ(f.told(), (std::vector<bool>{true, true, true, true}));
  // An unknown named player answers 0 and queues nothing.
  stop.player = player(9);
  EXPECT_EQ(f.earshot.stop_loop(stop), 0U);
  EXPECT_EQ(f.told(), (std::vector<bool>{false, false, false, false}));
}

// A player far behind, with 64 sounds waiting, is still told a loop's start and its stop, and
// the count says so: a loop plays until told otherwise, so a lost stop would play for good.
// The control has no sound waiting.
TEST(Earshot, ALoopStartedAndStoppedBehindSixtyFourSoundsReachesThePlayer) {
  // Runs once with no backlog and once with MAX_PASSING_MESSAGES sounds already queued for the
  // origin player.
  for (const std::size_t sounds : {std::size_t{0}, transport::endpoint::MAX_PASSING_MESSAGES}) {
    SCOPED_TRACE(sounds == 0 ? "no sound waiting (control)" : "64 sounds waiting");
    Fixture f;
    // Each queued sound counts as reached.
    for (std::size_t i = 0; i < sounds; ++i) ASSERT_EQ(f.earshot.play(play_at(0, 0, f.at_origin)), 1U);
    EXPECT_EQ(f.earshot.play(play_at(0, 0, f.at_origin)), 1U) << "a sound dropped while behind still counts";
    sound::LoopRequest loop;
    loop.id = "m:rain";
    loop.sound = "m:hiss";
    loop.everywhere = true;
    loop.player = f.at_origin;
    EXPECT_EQ(f.earshot.start_loop(loop), 1U);
    loop.id = "m:wind";
    EXPECT_EQ(f.earshot.start_loop(loop), 1U);
    EXPECT_EQ(f.earshot.stop_loop(sound::StopRequest{"m:rain", 20, f.at_origin}), 1U);
    std::vector<std::string> loops;
    for (const auto& m : f.shared->take_entity_messages(f.at_origin)) {
      if (const auto* start = std::get_if<server::StartLoop>(&m)) loops.push_back("start " + start->loop_id);
      if (const auto* stop = std::get_if<server::StopLoop>(&m)) loops.push_back("stop " + stop->loop_id);
    }
    // The rain loop comes out as its stop alone, ahead of the wind's start; sound messages are
    // left out of this list.
    EXPECT_EQ(loops, (std::vector<std::string>{"stop m:rain", "start m:wind"}));
  }
}

TEST(Earshot, SetTimeOfDayKeepsThePartPastWholeDays) {
  constexpr float NaN = std::numeric_limits<float>::quiet_NaN();
  constexpr float INF = std::numeric_limits<float>::infinity();
  struct Case {
    const char* why;
    float fraction;
    bool answer;
    std::uint64_t ticks;  // stored after the call; 5 is where the day started
  };
  // With a length of 1000, 1.25 leaves part 0.25 and 250 ticks, and -0.25 leaves 0.75 and 750
  // ticks.
  const std::vector<Case> cases = {
      {"a quarter past a whole day", 1.25F, true, 250},
      {"a quarter before the day's end", -0.25F, true, 750},
      {"a whole day is its start", 1.0F, true, 0},
      {"a fraction below one", 0.5F, true, 500},
      {"NaN changes nothing", NaN, false, 5},
      {"infinity changes nothing", INF, false, 5},
      {"minus infinity changes nothing", -INF, false, 5},
  };
  for (const auto& c : cases) {
    // A fresh fixture for each case, so each one starts at tick 5.
    Fixture f;
    // Every player is told, in whichever domain.
    EXPECT_EQ(f.earshot.set_time_of_day(c.fraction), c.answer ? std::optional<std::uint32_t>{4} : std::nullopt)
        << c.why;
    EXPECT_EQ(f.shared->day_tick.load(), c.ticks) << c.why;
    // Checked on the player at 3.001, who is out of every sound's range, to show the time reaches
    // everyone.
    auto sent = f.shared->take_entity_messages(f.beyond);
    ASSERT_EQ(sent.size(), c.answer ? 1U : 0U) << c.why;
    if (c.answer) {
      EXPECT_FLOAT_EQ(std::get<server::TimeOfDay>(sent[0]).time, static_cast<float>(c.ticks) / 1000.0F) << c.why;
      EXPECT_FLOAT_EQ(f.earshot.time_of_day(), static_cast<float>(c.ticks) / 1000.0F) << c.why;
    }
  }
}

TEST(Earshot, ADayWithoutLengthHasNoTime) {
  auto shared = make_shared_state(0);
  Earshot earshot(shared);
  // The player is added but never placed, and must still receive nothing.
  shared->add_player(player(1), shared->spawn());
  EXPECT_EQ(earshot.time_of_day(), 0.0F);
  EXPECT_FALSE(earshot.set_time_of_day(0.5F).has_value());
  EXPECT_EQ(shared->day_tick.load(), 5U);
  EXPECT_TRUE(shared->take_entity_messages(player(1)).empty());
}

particle::ParticleRequest burst_at(std::string domain, double x, float radius,
                                   std::optional<PlayerUuid> only = std::nullopt) {
  particle::ParticleRequest r;
  r.domain = std::move(domain);
  r.burst.position = {x, 0, 0};
  r.burst.count = 8;
  r.radius = radius;
  r.player = only;
  return r;
}

// Unlike sounds, bursts check the exact domain name before the distance.
TEST(Sprayer, BurstsReachOnlyTheirOwnDomain) {
  Fixture f;
  struct Case {
    const char* why;
    particle::ParticleRequest request;
    std::vector<bool> told;
  };
  const std::vector<Case> cases = {
      {"the radius's edge counts; another domain at the same spot does not",
       burst_at("overworld", 0, 3),
       {true, true, false, false}},
      {"radius 0", burst_at("deep", 0, 0), {false, false, false, true}},
      {"domain names are exact", burst_at("Deep", 0, 10), {false, false, false, false}},
      {"a named player in another domain", burst_at("overworld", 0, 10, player(4)), {false, false, false, false}},
      {"a named player in range", burst_at("overworld", 0, 10, player(3)), {false, false, true, false}},
  };
  for (const auto& c : cases) {
    const auto expected = static_cast<std::uint32_t>(std::count(c.told.begin(), c.told.end(), true));
    EXPECT_EQ(f.sprayer.emit(c.request), expected) << c.why;
    EXPECT_EQ(f.told(), c.told) << c.why;
  }
}

TEST(Sprayer, OnlyPlayersWhoseQueueTakesTheBurstAreCounted) {
  Fixture f;
  // Fills the origin player's burst queue to MAX_BURSTS, so its next queue_particles is refused.
  for (std::size_t i = 0; i < transport::endpoint::MAX_BURSTS; ++i) {
    ASSERT_TRUE(f.shared->queue_particles(f.at_origin, {}));
  }
  // The burst is in range of at_origin and at_three, but only at_three's queue takes it.
  EXPECT_EQ(f.sprayer.emit(burst_at("overworld", 0, 3)), 1U) << "the full queue refuses";
  EXPECT_EQ(f.shared->take_particles(f.at_three).size(), 1U);
}

TEST(Sprayer, BadgesFollowALiveEntityInItsDomain) {
  Fixture f;
  const EntityId here = f.entities->spawn({0, 0, 0}, "overworld");
  const EntityId below = f.entities->spawn({0, 0, 0}, "deep");
  auto badge_over = [](EntityId id, float radius) {
    particle::BadgeRequest r;
    r.badge.entity = id.value;
    r.badge.count = 3;
    r.radius = radius;
    return r;
  };
  // Radius 3 from the entity at the origin reaches the two overworld players within 3 blocks, and
  // neither the one at 3.001 nor the deep one.
  EXPECT_EQ(f.sprayer.show_over(badge_over(here, 3)), 2U);
  EXPECT_EQ(f.told(), (std::vector<bool>{true, true, false, false}));
  // Radius 100 in deep still reaches only the deep player, because the domain filter comes first.
  EXPECT_EQ(f.sprayer.show_over(badge_over(below, 100)), 1U);
  EXPECT_EQ(f.told(), (std::vector<bool>{false, false, false, true}));

  // Its slot taken by a newer entity at the same spot: the old id names nobody.
  f.entities->despawn(here);
  const EntityId reused = f.entities->spawn({0, 0, 0}, "overworld");
  ASSERT_EQ(reused.slot(), here.slot());
  // The reused slot now holds a newer entity, so the old id names nobody and reaches no one, even
  // at radius 100.
  EXPECT_EQ(f.sprayer.show_over(badge_over(here, 100)), 0U);
  // An id that was never spawned answers 0.
  EXPECT_EQ(f.sprayer.show_over(badge_over(EntityId::of(40, 0), 100)), 0U) << "never spawned";
  EXPECT_EQ(f.told(), (std::vector<bool>{false, false, false, false}));

  // A Sprayer built with no population answers 0 for any badge.
  Sprayer blind(f.shared, nullptr);
  EXPECT_EQ(blind.show_over(badge_over(reused, 100)), 0U) << "no population to look in";
}

}  // namespace
}  // namespace vossik_server::handle
