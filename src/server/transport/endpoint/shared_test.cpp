#include "server/transport/endpoint/shared.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <variant>
#include <vector>

namespace vossik_server::transport::endpoint {
namespace {

using vossik_core::identity::PlayerUuid;

PlayerUuid player(std::uint8_t n) {
  PlayerUuid p;
  p.bytes[0] = n;
  return p;
}

std::shared_ptr<Shared> make_shared_state(std::uint32_t max_players) {
  Startup s;
  s.control = std::make_shared<sim::Control>();
  s.max_players = max_players;
  s.material_map = vossik_core::persist::MaterialMap::identity(8);
  s.whole_materials = {{3, FULL_BLOCK_MASK}};
  s.day_tick = 600;
  return Shared::create(std::move(s));
}

TEST(Shared, StartsFromItsStartupRecord) {
  auto shared = make_shared_state(2);
  EXPECT_EQ(shared->spawn(), (vossik_core::coords::BlockPos{0, 1, 0}));
  EXPECT_EQ(shared->max_players(), 2u);
  EXPECT_EQ(shared->online(), 0u);
  EXPECT_EQ(shared->day_tick.load(), 600u);
  EXPECT_TRUE(shared->material_map().is_identity());
  plans::EditQueue& edits = *shared;
  EXPECT_TRUE(edits.is_whole(3));
  EXPECT_FALSE(edits.is_whole(4));
}

// What a mod stores for a player racing the player's removal is forgotten: the next
// connection of the same player starts with nothing from the earlier one.
TEST(Shared, NothingStoredAfterTheLastReleaseReachesTheNextConnection) {
  auto shared = make_shared_state(4);
  const PlayerUuid p = player(1);
  vossik_core::particle::Burst burst;
  {
    auto slot = PlayerSlot::claim(shared, p, "ada");
    ASSERT_TRUE(slot);
    auto second = PlayerSlot::claim(shared, p, "ada");
    shared->set_hud_values(p, "m", {{"hp", 1.0}});
    second.reset();
    EXPECT_EQ(shared->unsent_hud_values(p).size(), 1U) << "another connection still holds the player";
  }
  // Stored by mods after the last release, with the online check passed just before.
  shared->queue_particles(p, burst);
  shared->set_hud_values(p, "m", {{"hp", 2.0}});
  shared->set_rainbow(p, vossik_core::atmosphere::Rainbow{});
  vossik_core::particle::Badge badge;
  shared->queue_badge(p, badge);
  auto again = PlayerSlot::claim(shared, p, "ada");
  ASSERT_TRUE(again);
  EXPECT_TRUE(shared->take_particles(p).empty());
  EXPECT_TRUE(shared->unsent_hud_values(p).empty());
  EXPECT_FALSE(shared->unsent_rainbow(p));
  EXPECT_TRUE(shared->take_badges(p).empty());

  shared->queue_particles(p, burst);
  shared->set_clouds(p, vossik_core::atmosphere::Clouds{});
  again.reset();
  EXPECT_TRUE(shared->take_particles(p).empty()) << "the last release forgets them";
  EXPECT_FALSE(shared->unsent_clouds(p));

  shared->add_player(p, shared->spawn());
  shared->queue_particles(p, burst);
  shared->remove_player(p);
  EXPECT_TRUE(shared->take_particles(p).empty());
}

namespace proto = vossik_core::proto;

proto::ServerMessage show(std::string form) { return proto::server::ShowDialog{std::move(form), {}, false}; }

// The forms waiting for the player that `session`'s connection takes, in order.
std::vector<std::string> forms_taken(Shared& shared, const PlayerUuid& p, std::uint64_t session) {
  std::vector<std::string> forms;
  for (const auto& m : shared.take_entity_messages(p, Share{}, session)) {
    if (const auto* s = std::get_if<proto::server::ShowDialog>(&m)) forms.push_back(s->form);
  }
  return forms;
}

// An outbox and its notices belong to the session that was current when they were queued: a
// new connection of the same player starts from nothing whatever an older one left, and an
// older one ending late takes nothing of the newer one's with it; for a player who left,
// nothing is queued at all.
TEST(Shared, AnOutboxEndsWithTheSessionThatOwnsIt) {
  auto shared = make_shared_state(4);
  const PlayerUuid p = player(1);

  // Left behind, then joined again: the old messages and notices are gone, and what a mod
  // tries to queue between the two is refused.
  {
    auto old = PlayerSlot::claim(shared, p, "ada");
    ASSERT_TRUE(old);
    ASSERT_FALSE(shared->push_entity_messages(p, show("m:old")));
    ASSERT_TRUE(shared->tell(p, "old notice"));
  }
  EXPECT_TRUE(shared->push_entity_messages(p, show("m:between"))) << "nobody to queue it for";
  EXPECT_FALSE(shared->tell(p, "between"));
  EXPECT_EQ(shared->held_outboxes().outboxes, 0U);
  auto again = PlayerSlot::claim(shared, p, "ada");
  ASSERT_TRUE(again);
  EXPECT_TRUE(forms_taken(*shared, p, again->session()).empty());
  EXPECT_TRUE(shared->take_notices(p, again->session()).empty());

  // A quick rejoin while the old connection still ends: the new one starts empty, the old
  // one takes none of the new one's messages, and its late release keeps them.
  ASSERT_FALSE(shared->push_entity_messages(p, show("m:first")));
  auto rejoin = PlayerSlot::claim(shared, p, "ada");
  ASSERT_TRUE(rejoin);
  ASSERT_FALSE(shared->push_entity_messages(p, show("m:second")));
  ASSERT_TRUE(shared->tell(p, "second notice"));
  EXPECT_TRUE(forms_taken(*shared, p, again->session()).empty()) << "the old connection takes nothing";
  EXPECT_TRUE(shared->take_notices(p, again->session()).empty());
  again.reset();
  EXPECT_EQ(forms_taken(*shared, p, rejoin->session()), std::vector<std::string>{"m:second"});
  EXPECT_EQ(shared->take_notices(p, rejoin->session()), std::vector<std::string>{"second notice"});

  // The newer connection ends first: the older one takes over again from an empty outbox.
  auto newest = PlayerSlot::claim(shared, p, "ada");
  ASSERT_TRUE(newest);
  ASSERT_FALSE(shared->push_entity_messages(p, show("m:newest")));
  newest.reset();
  ASSERT_FALSE(shared->push_entity_messages(p, show("m:after")));
  EXPECT_EQ(forms_taken(*shared, p, rejoin->session()), std::vector<std::string>{"m:after"});
  rejoin.reset();
  EXPECT_EQ(shared->held_outboxes().sessions, 0U);
  EXPECT_EQ(shared->held_outboxes().outboxes, 0U);
}

// What the client of one session holds of the player's standing values, as its connection's
// turns give them: the HUD values by mod, and the sky modifier, precipitation, rainbow and
// clouds.
struct Standing {
  std::map<std::string, HudValueMap> hud;
  std::optional<vossik_core::atmosphere::SkyModifier> sky;
  std::optional<vossik_core::atmosphere::Precipitation> precipitation;
  std::optional<vossik_core::atmosphere::Rainbow> rainbow;
  std::optional<vossik_core::atmosphere::Clouds> clouds;
  std::size_t messages = 0;  // every standing message the turns gave
  friend bool operator==(const Standing& a, const Standing& b) {
    return a.hud == b.hud && a.sky == b.sky && a.precipitation == b.precipitation && a.rainbow == b.rainbow &&
           a.clouds == b.clouds;
  }
};

// One connection turn's reads of the standing values, as the connection task makes them.
void turn(Shared& shared, const PlayerUuid& p, const PlayerSlot& slot, Standing& held) {
  const std::uint64_t session = slot.session();
  for (auto& m : shared.unsent_hud_values(p, session)) {
    ++held.messages;
    held.hud[m.mod_id] = HudValueMap(m.values.begin(), m.values.end());
  }
  if (auto m = shared.unsent_sky_modifier(p, session)) ++held.messages, held.sky = m->modifier;
  if (auto m = shared.unsent_precipitation(p, session)) ++held.messages, held.precipitation = m->precipitation;
  if (auto m = shared.unsent_rainbow(p, session)) ++held.messages, held.rainbow = m->rainbow;
  if (auto m = shared.unsent_clouds(p, session)) ++held.messages, held.clouds = m->clouds;
}

// The HUD values and weather a mod sets while a newer connection of the player is current reach
// the older one when it takes over again, however soon the newer one read them; what the older
// client already holds is not given again. The control has no newer connection.
TEST(Shared, StandingValuesSetWhileANewerConnectionWasCurrentReachTheOlderOneWhenItTakesOver) {
  for (const bool newer_came : {false, true}) {
    SCOPED_TRACE(newer_came ? "a newer connection came and went" : "no newer connection (control)");
    auto shared = make_shared_state(4);
    const PlayerUuid p = player(1);
    auto older = PlayerSlot::claim(shared, p, "ada");
    ASSERT_TRUE(older);
    Standing held;
    shared->set_hud_values(p, "m:bars", {{"hp", 10.0}});
    shared->set_hud_values(p, "m:clock", {{"time", std::string("dawn")}});
    vossik_core::atmosphere::Rainbow bow{0.5F, 0};
    shared->set_rainbow(p, bow);
    turn(*shared, p, *older, held);
    ASSERT_EQ(held.messages, 3U);

    std::optional<PlayerSlot> newer;
    if (newer_came) {
      newer = PlayerSlot::claim(shared, p, "ada");
      ASSERT_TRUE(newer);
    }
    // Set while the newer connection is current, and read by it first.
    Standing expected = held;
    expected.hud["m:bars"] = {{"hp", 4.0}, {"dazed", true}};
    expected.sky = vossik_core::atmosphere::SkyModifier{};
    expected.sky->intensity = 0.25F;
    expected.precipitation = vossik_core::atmosphere::Precipitation{};
    expected.precipitation->rate = 300;
    expected.clouds = vossik_core::atmosphere::Clouds{};
    expected.clouds->cover = 0.75F;
    shared->set_hud_values(p, "m:bars", expected.hud["m:bars"]);
    shared->set_hud_values(p, "m:clock", {{"time", std::string("dawn")}});  // as the older client holds it
    shared->set_sky_modifier(p, expected.sky);
    shared->set_precipitation(p, expected.precipitation);
    shared->set_rainbow(p, bow);
    shared->set_clouds(p, expected.clouds);
    if (newer_came) {
      Standing newest;
      turn(*shared, p, *newer, newest);
      EXPECT_EQ(newest.messages, 6U) << "the newer client is given everything, the older client's values too";
      newer.reset();
    }
    const std::size_t before = held.messages;
    turn(*shared, p, *older, held);
    EXPECT_EQ(held, expected) << "the older client holds what the server holds";
    EXPECT_EQ(held.messages - before, 4U) << "only what changed: the bars, sky, precipitation and clouds";
    turn(*shared, p, *older, held);
    EXPECT_EQ(held.messages - before, 4U) << "nothing is given twice";
  }
}

// The sessions a value was given to end with them: a player reconnecting beside a connection
// that stays leaves nothing behind in the slots.
TEST(Shared, AStandingValueForgetsTheSessionsItWasGivenToWhenTheyEnd) {
  auto shared = make_shared_state(4);
  const PlayerUuid p = player(1);
  auto stays = PlayerSlot::claim(shared, p, "ada");
  ASSERT_TRUE(stays);
  shared->set_hud_values(p, "m:bars", {{"hp", 10.0}});
  shared->set_rainbow(p, vossik_core::atmosphere::Rainbow{0.5F, 0});
  Standing held;
  turn(*shared, p, *stays, held);
  for (int round = 0; round < 3; ++round) {
    auto visit = PlayerSlot::claim(shared, p, "ada");
    ASSERT_TRUE(visit);
    Standing visitor;
    turn(*shared, p, *visit, visitor);
    EXPECT_EQ(visitor.messages, 2U) << "each new connection is given the standing values";
    const std::uint64_t ended = visit->session();
    visit.reset();
    // A session number read again after its end would be given everything anew.
    EXPECT_EQ(shared->unsent_hud_values(p, ended).size(), 1U) << "the ended session is forgotten";
    EXPECT_TRUE(shared->unsent_rainbow(p, ended));
  }
  turn(*shared, p, *stays, held);
  EXPECT_EQ(held.messages, 2U) << "the connection that stayed is given nothing twice";
}

// A release and a claim of the same player on two threads: whichever comes second, the new
// session's message waits for it, never erased by the old one's late end.
TEST(Shared, AReleaseRacingARejoinNeverTakesTheNewSessionsOutbox) {
  auto shared = make_shared_state(4);
  const PlayerUuid p = player(1);
  for (int round = 0; round < 200; ++round) {
    auto old = PlayerSlot::claim(shared, p, "ada");
    ASSERT_TRUE(old);
    ASSERT_FALSE(shared->push_entity_messages(p, show("m:old")));
    std::optional<PlayerSlot> rejoin;
    std::thread leaving([&] { old.reset(); });
    std::thread joining([&] {
      rejoin = PlayerSlot::claim(shared, p, "ada");
      if (rejoin) static_cast<void>(shared->push_entity_messages(p, show("m:new")));
    });
    leaving.join();
    joining.join();
    ASSERT_TRUE(rejoin);
    ASSERT_EQ(forms_taken(*shared, p, rejoin->session()), std::vector<std::string>{"m:new"}) << "round " << round;
    rejoin.reset();
  }
}

}  // namespace
}  // namespace vossik_server::transport::endpoint

namespace vossik_server::transport::endpoint {
namespace {

// Runs `between` on the releasing thread just before a session's outbox is closed, where the
// tick, on its own thread, may look at the player's record.
class Interleaved : public Shared {
 public:
  using Shared::Shared;
  std::function<void()> between;

 protected:
  void close_session(const PlayerUuid& p, std::uint64_t session) override {
    if (between) between();
    Shared::close_session(p, session);
  }
};

// When the newer connection ends first, the older one's client gets its entities again: the
// tick that first sees the record asking for a fresh view queues it for the older session,
// never for the session that is ending, which drops it. A tick that comes while the outbox
// changes hands waits for the player table until the record follows the older session.
TEST(Shared, TheOlderConnectionTakingOverGetsTheFreshViewTheTickQueues) {
  Startup s;
  s.control = std::make_shared<sim::Control>();
  s.max_players = 4;
  s.material_map = vossik_core::persist::MaterialMap::identity(8);
  auto shared = std::make_shared<Interleaved>(std::move(s));
  const PlayerUuid p = player(1);
  auto older = PlayerSlot::claim(shared, p, "ada");
  ASSERT_TRUE(older);
  auto newer = PlayerSlot::claim(shared, p, "ada");
  ASSERT_TRUE(newer);
  // What the tick does with the record when it runs (as replicate_entities does): a session
  // whose client holds nothing is sent its whole view.
  std::uint64_t followed = 0;
  const auto tick = [&] {
    auto& table = *shared->player_table();
    std::lock_guard lock(table.mutex);
    auto it = table.records.find(p);
    if (it == table.records.end() || it->second.session == followed) return;
    followed = it->second.session;
    std::vector<proto::ServerMessage> view{show("m:view")};
    static_cast<void>(shared->offer_entity_messages(p, std::span<proto::ServerMessage>(view)));
  };
  tick();
  static_cast<void>(shared->take_entity_messages(p, Share{}, newer->session()));
  std::thread ticking;
  shared->between = [&] {
    ticking = std::thread(tick);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  };
  newer.reset();
  shared->between = nullptr;
  ticking.join();
  EXPECT_EQ(forms_taken(*shared, p, older->session()), std::vector<std::string>{"m:view"})
      << "the older connection's client is never sent the entities it lacks";
}

}  // namespace
}  // namespace vossik_server::transport::endpoint
