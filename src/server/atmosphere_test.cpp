// The atmosphere object over a real transport state: who an effect reaches, how standing
// weather is stored and sent once, and what a script pays for telling many players.
#include "server/atmosphere.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <variant>

#include "core/script/lua_vm/test_support.hpp"
#include "server/handle/earshot.hpp"

namespace vossik_server::atmosphere {
namespace {

using transport::endpoint::PlayerSlot;
using vossik_core::identity::PlayerUuid;
namespace atmos = vossik_core::atmosphere;
namespace server = vossik_core::proto::server;

// Players differ only in the first byte, which is enough to keep them apart in the table.
PlayerUuid player(std::uint8_t n) {
  PlayerUuid p;
  p.bytes[0] = n;
  return p;
}

struct World {
  // The real transport state, with room for `max_players`; `access` is the object under test,
  // sharing that state.
  explicit World(std::uint32_t max_players = 8) {
    transport::endpoint::Startup s;
    s.control = std::make_shared<sim::Control>();
    s.max_players = max_players;
    s.material_map = vossik_core::persist::MaterialMap::identity(8);
    s.day_length = 24000;
    shared = transport::endpoint::Shared::create(std::move(s));
    access = std::make_shared<Shared>(shared);
  }
  // A player standing at `cells` from the origin of chunk (0, 0, 0) of `domain`.
  void place(const PlayerUuid& p, std::array<float, 3> cells, const std::string& domain = "overworld") {
    // Adds the player, then overwrites domain, chunk and position under the same table lock that
    // `tell_in_reach` takes.
    shared->add_player(p, shared->spawn());
    std::lock_guard lock(shared->player_table()->mutex);
    auto& sim = shared->player_table()->records.at(p);
    sim.domain = domain;
    sim.chunk = {0, 0, 0};
    sim.position = cells;
  }
  // The messages are taken, not just counted, so each later check sees only what arrived after the
  // last one.
  std::size_t queued(const PlayerUuid& p) { return shared->take_entity_messages(p).size(); }

  std::shared_ptr<transport::endpoint::Shared> shared;
  std::shared_ptr<Shared> access;
};

TEST(AtmosphereReach, AnEffectReachesThePlayersOfItsDomainWithinTheRadiusEdgeIncluded) {
  World w;
  // The smallest float above 90, one step past the edge.
  const float beyond = std::nextafter(90.0F, 1000.0F);
  w.place(player(1), {90, 0, 0});            // exactly 30 blocks from the origin
  w.place(player(2), {beyond, 0, 0});        // a hair farther
  w.place(player(3), {90, 0, 0}, "m:cave");  // the same place, another domain
  w.place(player(4), {0, 600, 0});           // 200 blocks up
  const server::Flash flash{atmos::Flash{1, {1, 1, 1}, 1, 6}};
  // Only player 1 is told: player 2 lies past the edge, player 3 is in another domain and player 4
  // is far above.
  EXPECT_EQ(w.access->tell_in_reach("overworld", {0, 0, 0}, 30, std::nullopt, flash), 1u);
  EXPECT_EQ(w.queued(player(1)), 1u);
  EXPECT_EQ(w.queued(player(2)), 0u);
  EXPECT_EQ(w.queued(player(3)), 0u);

  struct Case {
    const char* why;
    std::optional<PlayerUuid> only;
    std::string domain;
    std::uint32_t told;
  };
  // With no player named, the "m:cave" case finds player 3 at the same point. Player 9 was never
  // placed, so the lookup misses.
  const Case cases[] = {
      {"the named player in reach", player(1), "overworld", 1},
      {"a named player out of reach", player(2), "overworld", 0},
      {"a named player in another domain", player(3), "overworld", 0},
      {"a player who is not here", player(9), "overworld", 0},
      {"a domain nobody is in", std::nullopt, "m:void", 0},
      {"the other domain's player", std::nullopt, "m:cave", 1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(w.access->tell_in_reach(c.domain, {0, 0, 0}, 30, c.only, flash), c.told) << c.why;
  }

  // A bolt is measured from its top: from (0, 200, 0) it reaches player 4, not the striking end's.
  vossik_core::lightning::LightningRequest bolt;
  bolt.domain = "overworld";
  bolt.bolt.from = {0, 200, 0};
  bolt.bolt.to = {0, 0, 0};
  bolt.radius = 10;
  // Empties every queue, so the counts that follow come from the bolt alone.
  for (int p = 1; p <= 4; ++p) static_cast<void>(w.queued(player(static_cast<std::uint8_t>(p))));
  // The bolt's top is at player 4's own height, distance 0 within radius 10. The others are 200
  // blocks below it.
  EXPECT_EQ(w.access->lightning(bolt), 1u);
  const auto sent = w.shared->take_entity_messages(player(4));
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_TRUE(std::holds_alternative<server::Lightning>(sent[0]));
  EXPECT_EQ(w.queued(player(1)), 0u);

  // The fields are domain, flash, position, radius and player. With radius 30 around the origin,
  // as in the first call, only player 1 is in reach.
  atmos::FlashRequest request{"overworld", atmos::Flash{2, {1, 0, 0}, 3, 4}, {0, 0, 0}, 30, std::nullopt};
  EXPECT_EQ(w.access->flash(request), 1u);
  const auto flashed = w.shared->take_entity_messages(player(1));
  ASSERT_EQ(flashed.size(), 1u);
  EXPECT_EQ(std::get<server::Flash>(flashed[0]).flash, request.flash);
}

// A player whose outbox holds as many passing effects as it may is behind: the flash is dropped
// for it, and it still counts as told.
TEST(AtmosphereReach, APlayerBehindOnPassingEffectsIsStillCounted) {
  World w;
  w.place(player(1), {0, 0, 0});
  // Fills player 1's outbox to the passing-message cap before the flash arrives.
  for (std::size_t i = 0; i < transport::endpoint::MAX_PASSING_MESSAGES; ++i) {
    static_cast<void>(w.shared->push_entity_messages(player(1), server::Rainbow{}));
  }
  EXPECT_EQ(w.access->tell_in_reach("overworld", {0, 0, 0}, 1, std::nullopt, server::Flash{}), 1u);
  // The count stays at the cap, so the flash was not queued, yet the call above counted the player
  // as told.
  EXPECT_EQ(w.queued(player(1)), transport::endpoint::MAX_PASSING_MESSAGES) << "the flash was dropped";
}

TEST(AtmosphereStanding, ValuesAreStoredForConnectedPlayersAndSentOncePerChange) {
  World w;
  // Claiming a slot is what makes the player online for the setters.
  auto slot = PlayerSlot::claim(w.shared, player(1), "ada");
  ASSERT_TRUE(slot);
  const PlayerUuid ada = player(1);
  const atmos::SkyModifier dusk{1, {0.5F, 0, 0}, 1, 1, 1, std::nullopt, std::nullopt, 0};

  EXPECT_TRUE(w.access->set_sky_modifier(ada, dusk));
  // Reading the pending value uses it up; the five identical sets after it leave nothing pending.
  EXPECT_TRUE(w.shared->unsent_sky_modifier(ada));
  for (int tick = 0; tick < 5; ++tick) EXPECT_TRUE(w.access->set_sky_modifier(ada, dusk));
  EXPECT_FALSE(w.shared->unsent_sky_modifier(ada)) << "the same modifier every tick is one message";

  EXPECT_TRUE(w.access->set_rainbow(ada, std::nullopt));
  const auto cleared = w.shared->unsent_rainbow(ada);
  ASSERT_TRUE(cleared) << "nil for a player who never had a rainbow is one message";
  EXPECT_EQ(cleared->rainbow, std::nullopt);

  atmos::CloudMap grid{{0, 0}, 8, 1, {10}, {0}, {}, {}, {}};
  const atmos::Clouds state{0.5F, 0, std::nullopt, 0, 0, 0, 0};
  EXPECT_TRUE(w.access->set_cloud_map(ada, grid));
  EXPECT_TRUE(w.access->set_clouds(ada, state));
  ASSERT_TRUE(w.shared->unsent_clouds(ada));
  ASSERT_TRUE(w.shared->unsent_cloud_map(ada));
  // Only the grid changes; the clouds state sent with it is identical to the last.
  grid.cover[0] = 11;
  EXPECT_TRUE(w.access->set_cloud_map(ada, grid));
  EXPECT_TRUE(w.access->set_clouds(ada, state));
  EXPECT_FALSE(w.shared->unsent_clouds(ada)) << "an unchanged state sends nothing";
  ASSERT_TRUE(w.shared->unsent_cloud_map(ada)) << "one grid value changed sends only the grid";
  // Clearing both leaves pending messages that carry no value, rather than no message at all.
  EXPECT_TRUE(w.access->set_cloud_map(ada, std::nullopt));
  EXPECT_TRUE(w.access->set_clouds(ada, std::nullopt));
  const auto no_clouds = w.shared->unsent_clouds(ada);
  const auto no_grid = w.shared->unsent_cloud_map(ada);
  ASSERT_TRUE(no_clouds && no_grid);
  EXPECT_EQ(no_clouds->clouds, std::nullopt);
  EXPECT_EQ(no_grid->map, std::nullopt);

  const PlayerUuid bob = player(2);
  // Bob has no slot yet, so every setter refuses him.
  EXPECT_FALSE(w.access->set_sky_modifier(bob, dusk));
  EXPECT_FALSE(w.access->set_precipitation(bob, atmos::Precipitation{}));
  EXPECT_FALSE(w.access->set_rainbow(bob, atmos::Rainbow{1, 0}));
  EXPECT_FALSE(w.access->set_clouds(bob, state));
  EXPECT_FALSE(w.access->set_cloud_map(bob, grid));
  // Nothing was stored for Bob while he was offline, so his new slot has nothing pending.
  auto later = PlayerSlot::claim(w.shared, bob, "bob");
  ASSERT_TRUE(later);
  EXPECT_FALSE(w.shared->unsent_sky_modifier(bob)) << "nothing waits for a player who joins later";
  EXPECT_FALSE(w.shared->unsent_precipitation(bob));
  EXPECT_FALSE(w.shared->unsent_rainbow(bob));
  EXPECT_FALSE(w.shared->unsent_clouds(bob));
  EXPECT_FALSE(w.shared->unsent_cloud_map(bob));
}

TEST(AtmosphereFromLua, TellingManyPlayersIsChargedToTheCall) {
  namespace vmtest = vossik_core::script::lua_vm::testing;
  // 128 slots, so all 100 placed players fit.
  World w(128);
  for (int p = 0; p < 100; ++p) w.place(player(static_cast<std::uint8_t>(p)), {0, 0, 0});
  // The loop's own instructions and the flashes' fixed parts (2,000 × 128) stay below the
  // budget; the messages to 100 players each (64 a player told) do not.
  const std::string loop =
      "for i = 1, 2000 do game.flash({ pos = { x = 0, y = 0, z = 0, domain = D } }) end "
      "return 'done'";
  // The same loop runs twice: once where all 100 players are, once in a domain with nobody.
  for (const auto& [domain, ends] : {std::pair{"overworld", true}, {"m:void", false}}) {
    // A budget of 1,000,000. By the figures above, 2,000 calls × 100 players × 64 = 12,800,000
    // exceeds it, while 256,000 for the fixed parts alone does not.
    auto vm = vmtest::make_vm(1'000'000);
    vmtest::load(vm, "m", "");
    vm.set_atmosphere_access(w.access);
    std::string lua = loop;
    // The only capital D in the loop is the placeholder for the quoted domain.
    lua.replace(lua.find('D'), 1, std::string("'") + domain + "'");
    const std::string got = vmtest::eval(vm, "m", lua);
    if (ends) {
      EXPECT_NE(got.find("instruction budget exceeded"), std::string::npos) << got;
    } else {
      EXPECT_EQ(got, "\"done\"") << "with nobody told the same loop fits";
    }
    // Empties the queues between rounds.
    for (int p = 0; p < 100; ++p) static_cast<void>(w.queued(player(static_cast<std::uint8_t>(p))));
  }
}

// One entity, 7, standing at the origin of the overworld.
class OneEntity final : public handle::EntityPlaces {
 public:
  std::optional<handle::EntityPlace> place_of(vossik_core::ent::EntityId id) const override {
    // Only id 7 has a place, so `show_over(8)` reaches nobody.
    if (id.value != 7) return std::nullopt;
    return handle::EntityPlace{vossik_core::ent::component::Transform::from_world(0, 0, 0), "overworld"};
  }
};

TEST(EffectsFromLua, EachFunctionReachesAConnectedPlayerThroughTheServersObjects) {
  namespace vmtest = vossik_core::script::lua_vm::testing;
  World w;
  auto slot = PlayerSlot::claim(w.shared, player(1), "ada");
  ASSERT_TRUE(slot);
  w.place(player(1), {3, 0, 0});
  auto vm = vmtest::make_vm();
  vmtest::load(vm, "m", "game.bind_sound('door', 'creak')");
  vm.set_atmosphere_access(w.access);
  // Particles and badges go through the sprayer and sounds through the earshot, both over the same
  // transport state as the atmosphere access.
  vm.set_particle_access(std::make_shared<handle::Sprayer>(w.shared, std::make_shared<OneEntity>()));
  vm.set_sound_access(std::make_shared<handle::Earshot>(w.shared));
  const std::string uuid = player(1).to_hex();
  const std::string here = "pos = { x = 0, y = 0, z = 0 }";
  struct Case {
    std::string call;
    std::string answer;
    std::size_t bursts, badges, messages;
  };
  // Only 'door' was bound at load, so the 'window' cue answers 0. The setters queue no entity
  // messages, since their values wait as pending standing weather instead.
  const Case cases[] = {
      {"game.emit_particles({ " + here + " })", "1", 1, 0, 0},
      {"game.emit_particles({ " + here + ", radius = 0.5 })", "0", 0, 0, 0},
      {"game.show_over(7, { picture = string.rep('00', 32) })", "1", 0, 1, 0},
      {"game.show_over(8, { picture = string.rep('00', 32) })", "0", 0, 0, 0},
      {"game.flash({ " + here + " })", "1", 0, 0, 1},
      {"game.lightning({ from = { x = 0, y = 0, z = 0 }, to = { x = 0, y = 64, z = 0 } })", "1", 0, 0, 1},
      {"game.play_sound({ sound = 'ping', " + here + " })", "1", 0, 0, 1},
      {"game.cue({ cue = 'door', " + here + " })", "1", 0, 0, 1},
      {"game.cue({ cue = 'window', " + here + " })", "0", 0, 0, 0},
      {"game.play_loop({ id = 'rain', sound = 'drops', everywhere = true })", "1", 0, 0, 1},
      {"game.stop_loop('never_started')", "1", 0, 0, 1},
      {"game.set_time_of_day(0.5)", "true", 0, 0, 1},
      {"game.time_of_day()", "0.5", 0, 0, 0},
      {"game.set_sky_modifier('" + uuid + "', {})", "true", 0, 0, 0},
      {"game.set_precipitation('" + uuid + "', {})", "true", 0, 0, 0},
      {"game.set_clouds('" + uuid + "', { cover = 1 })", "true", 0, 0, 0},
      {"game.set_rainbow('" + uuid + "', { intensity = 1 })", "true", 0, 0, 0},
      {"game.set_rainbow(string.rep('0', 64), { intensity = 1 })", "false", 0, 0, 0},
  };
  // Each call is checked for its answer and for exactly what reached player 1. Taking the bursts,
  // badges and messages leaves the next call starting empty.
  for (const auto& c : cases) {
    EXPECT_EQ(vmtest::eval(vm, "m", "return " + c.call), c.answer) << c.call;
    EXPECT_EQ(w.shared->take_particles(player(1)).size(), c.bursts) << c.call;
    EXPECT_EQ(w.shared->take_badges(player(1)).size(), c.badges) << c.call;
    EXPECT_EQ(w.queued(player(1)), c.messages) << c.call;
  }
  // The setters' values were never taken inside the loop, so each one is still pending here.
  EXPECT_TRUE(w.shared->unsent_sky_modifier(player(1)));
  EXPECT_TRUE(w.shared->unsent_precipitation(player(1)));
  EXPECT_TRUE(w.shared->unsent_clouds(player(1)));
  EXPECT_TRUE(w.shared->unsent_cloud_map(player(1))) << "no map clears the grid: one message carrying none";
  EXPECT_TRUE(w.shared->unsent_rainbow(player(1)));
}

}  // namespace
}  // namespace vossik_server::atmosphere
