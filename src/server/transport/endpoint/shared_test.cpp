#include "server/transport/endpoint/shared.hpp"

#include <gtest/gtest.h>

#include <functional>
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
// never for the session that is ending, which drops it.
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
  shared->between = tick;
  newer.reset();
  shared->between = nullptr;
  tick();
  EXPECT_EQ(forms_taken(*shared, p, older->session()), std::vector<std::string>{"m:view"})
      << "the older connection's client is never sent the entities it lacks";
}

}  // namespace
}  // namespace vossik_server::transport::endpoint
