#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <limits>
#include <map>
#include <numbers>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "core/proto/server.hpp"
#include "server/handle/tick/mods_turn.hpp"
#include "server/handle/tick/test_support.hpp"
#include "server/handle/tick/world_steps.hpp"

namespace vossik_server::handle {
namespace {

using testing::LogCapture;
using testing::uuid;
using vossik_core::coords::ChunkPos;
using vossik_core::ent::Entity;
using vossik_core::ent::EntityId;
using vossik_core::ent::component::Nametag;
using vossik_core::ent::replicate::Spawn;
using vossik_core::identity::PlayerUuid;
namespace endpoint = transport::endpoint;
namespace proto = vossik_core::proto;

TEST(EntityDefOf, TurnsYawAndPitchIntoTheirBytes) {
  const float half_pi = std::numbers::pi_v<float> / 2;
  struct Case {
    const char* name;
    float yaw;
    float pitch;
    std::uint8_t yaw_byte;
    std::int8_t pitch_byte;
  };
  const Case cases[] = {
      {"a quarter turn back is 192", -half_pi, 0, 192, 0},
      {"ahead is 0", 0, 0, 0, 0},
      {"a hair below 0 wraps to the last step, not 0", -1e-9F, 0, 255, 0},
      {"straight up", 0, half_pi, 0, 127},
      {"straight down", 0, -half_pi, 0, -127},
      {"past straight down is clamped", 0, -4, 0, -127},
      {"NaN is ahead and level", std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::quiet_NaN(), 0,
       0},
      {"an infinite yaw is ahead, an infinite pitch straight up", std::numeric_limits<float>::infinity(),
       std::numeric_limits<float>::infinity(), 0, 127},
      {"minus infinities are ahead and straight down", -std::numeric_limits<float>::infinity(),
       -std::numeric_limits<float>::infinity(), 0, -127},
      {"a whole turn back is 0", -4 * half_pi, 0, 0, 0},
  };
  auto shared = testing::shared_state(std::make_shared<sim::Control>(), 0);
  for (const Case& c : cases) {
    Spawn spawn;
    spawn.transform.yaw = c.yaw;
    spawn.transform.pitch = c.pitch;
    const proto::EntityDef def = entity_def(*shared, spawn);
    EXPECT_EQ(def.yaw, c.yaw_byte) << c.name;
    EXPECT_EQ(def.pitch, c.pitch_byte) << c.name;
  }
}

TEST(EntityDefOf, NamesABodyByItsBoundNameElseItsOnlineNameElseNothing) {
  auto shared = testing::shared_state(std::make_shared<sim::Control>(), 0);
  const PlayerUuid bound = uuid(1), online = uuid(2), unknown = uuid(3);
  shared->identities.try_lock().value()->put_name_clean("Registered Ann", bound);
  auto ann = endpoint::PlayerSlot::claim(shared, bound, "ann");
  auto bob = endpoint::PlayerSlot::claim(shared, online, "bob");
  ASSERT_TRUE(ann && bob);

  const auto name = [&](std::optional<Nametag> tag) {
    Spawn spawn;
    spawn.nametag = std::move(tag);
    return entity_def(*shared, spawn).nametag;
  };
  EXPECT_EQ(name(Nametag::text("Daisy")), "Daisy") << "a label of its own";
  EXPECT_EQ(name(std::nullopt), std::nullopt) << "no name source";
  EXPECT_EQ(name(Nametag::player(bound)), "Registered Ann");
  EXPECT_EQ(name(Nametag::player(online)), "bob") << "no bound name";
  EXPECT_EQ(name(Nametag::player(unknown)), std::nullopt);
  {
    auto busy = shared->identities.try_lock();  // a login in progress
    ASSERT_TRUE(busy);
    EXPECT_EQ(name(Nametag::player(bound)), "ann") << "the registry is not waited for";
  }
}

class EntitiesPhase : public testing::SimFixture {
 protected:
  void SetUp() override {
    SimFixture::SetUp();
    set_up_env();
  }
  EntityId spawn_at(ChunkPos chunk, std::string_view domain = "overworld") {
    auto population = env->population->write();
    Entity e;
    e.transform.chunk = chunk;
    e.source = "m:cow";
    const EntityId id = population->entities.spawn(e);
    if (domain != "overworld") population->set_domain(id, domain);
    return id;
  }
  // The kinds of the entity messages waiting for the player, in order.
  std::vector<std::size_t> waiting(const PlayerUuid& p) {
    std::vector<std::size_t> out;
    for (const auto& m : shared->take_entity_messages(p)) out.push_back(m.index());
    return out;
  }
  std::vector<std::uint64_t> added(const PlayerUuid& p) {
    std::vector<std::uint64_t> out;
    for (const auto& m : shared->take_entity_messages(p)) {
      if (const auto* a = std::get_if<proto::server::EntitiesAdded>(&m)) {
        for (const auto& d : a->entities) out.push_back(d.entity);
      }
    }
    return out;
  }
  const std::size_t REMOVED = proto::ServerMessage(proto::server::EntitiesRemoved{}).index();
};

TEST_F(EntitiesPhase, EachPlayerSeesTheEntitiesOfItsOwnDomainAndHearsOnlyOfChanges) {
  const PlayerUuid here = uuid(1), below = uuid(2), away = uuid(3);
  shared->add_player(here, shared->spawn());
  shared->add_player(below, shared->spawn());
  shared->add_player(away, shared->spawn());
  shared->player_table()->records.at(below).domain = "caves";
  shared->player_table()->records.at(away).domain = "sky";  // no entity there
  const EntityId cow = spawn_at(ChunkPos{0, 0, 1});
  const EntityId bat = spawn_at(ChunkPos{0, 0, 1}, "caves");
  spawn_at(ChunkPos{40, 0, 0});  // out of view

  replicate_entities(*env, 1);
  EXPECT_EQ(added(here), std::vector<std::uint64_t>{cow.value});
  EXPECT_EQ(added(below), std::vector<std::uint64_t>{bat.value});
  EXPECT_TRUE(waiting(away).empty()) << "no entity is in its domain";

  replicate_entities(*env, 2);
  EXPECT_TRUE(waiting(here).empty()) << "a quiet view sends nothing";

  static_cast<void>(env->population->write()->despawn(cow));
  replicate_entities(*env, 3);
  EXPECT_EQ(waiting(here), std::vector<std::size_t>{REMOVED});

  // The bat flies into the overworld: it leaves one view and enters the other.
  env->population->write()->set_domain(bat, "overworld");
  replicate_entities(*env, 4);
  EXPECT_EQ(added(here), std::vector<std::uint64_t>{bat.value});
  EXPECT_EQ(waiting(below), std::vector<std::size_t>{REMOVED});
  EXPECT_TRUE(waiting(away).empty());
}

TEST_F(EntitiesPhase, AnOverflowingOutboxIsEmptiedWarnedOfAndResentInFullNextTick) {
  const PlayerUuid p = uuid(1);
  shared->add_player(p, shared->spawn());
  const EntityId a = spawn_at(ChunkPos{0, 0, 1});
  const EntityId b = spawn_at(ChunkPos{1, 0, 0});
  replicate_entities(*env, 1);
  ASSERT_EQ(added(p).size(), 2U);

  // 60 entity messages wait; the 61st overflows the outbox.
  for (int i = 0; i < 60; ++i) shared->push_entity_messages(p, proto::server::EntitiesRemoved{});
  env->population->write()->get_mut(a)->transform.local = {2, 0, 0};
  {
    LogCapture logs;
    replicate_entities(*env, 2);
    EXPECT_EQ(logs.count("WARN vossik_server::handle: entity queue overflowed; resending in full uuid=PlayerUuid(" +
                         p.short_hex() + ")"),
              1U);
  }
  EXPECT_TRUE(waiting(p).empty()) << "the outbox was emptied";
  replicate_entities(*env, 3);
  EXPECT_EQ(added(p), (std::vector<std::uint64_t>{a.value, b.value}));
}

TEST_F(EntitiesPhase, ATicksMessagesGoOutInOrderAndEachPlayerGetsOnlyItsOwn) {
  // The first player's outbox overflows this tick; the second must get its own messages only.
  const PlayerUuid full = uuid(1), here = uuid(2);
  shared->add_player(full, shared->spawn());
  shared->add_player(here, shared->spawn());
  const EntityId cow = spawn_at(ChunkPos{0, 0, 1});
  const EntityId pig = spawn_at(ChunkPos{1, 0, 0});
  replicate_entities(*env, 1);
  ASSERT_EQ(added(full).size(), 2U);
  ASSERT_EQ(added(here).size(), 2U);

  for (int i = 0; i < 60; ++i) shared->push_entity_messages(full, proto::server::EntitiesRemoved{});
  {
    auto population = env->population->write();
    Entity* e = population->get_mut(cow);
    e->transform.local = {2, 0, 0};
    e->transform.yaw = -std::numbers::pi_v<float> / 2;
    e->velocity = {0.5F, 0, 0};
    static_cast<void>(population->despawn(pig));
  }
  const EntityId hen = spawn_at(ChunkPos{0, 0, 1});
  {
    LogCapture logs;
    replicate_entities(*env, 7);
    EXPECT_EQ(logs.count("entity queue overflowed"), 1U);
  }
  EXPECT_TRUE(waiting(full).empty());
  const auto messages = shared->take_entity_messages(here);
  ASSERT_EQ(messages.size(), 3U);
  const auto* a = std::get_if<proto::server::EntitiesAdded>(&messages[0]);
  ASSERT_NE(a, nullptr);
  ASSERT_EQ(a->entities.size(), 1U);
  EXPECT_EQ(a->entities[0].entity, hen.value);
  const auto* r = std::get_if<proto::server::EntitiesRemoved>(&messages[1]);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->ids, std::vector<std::uint64_t>{pig.value});
  const auto* d = std::get_if<proto::server::EntityDeltas>(&messages[2]);
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->tick, 7U);
  ASSERT_EQ(d->deltas.size(), 1U);
  EXPECT_EQ(d->deltas[0],
            (proto::EntityDelta{cow.value, ChunkPos{0, 0, 1}, {2, 0, 0}, {0.5F, 0, 0}, 192, 0, 0, {255, 255, 255}}));
}

TEST_F(EntitiesPhase, APlayerWhoLeftLosesItsTrackerAndIsToldEverythingOnItsReturn) {
  const PlayerUuid p = uuid(1);
  shared->add_player(p, shared->spawn());
  const EntityId cow = spawn_at(ChunkPos{0, 0, 1});
  replicate_entities(*env, 1);
  ASSERT_EQ(added(p), std::vector<std::uint64_t>{cow.value});
  shared->remove_player(p);
  replicate_entities(*env, 2);
  EXPECT_FALSE(env->trackers.contains(p));
  shared->add_player(p, shared->spawn());
  replicate_entities(*env, 3);
  EXPECT_EQ(added(p), std::vector<std::uint64_t>{cow.value});
}

// An entity removed while the player's outbox was behind, or whose removal waited in it when
// an overflow dropped it, is told gone by the resend; without the overflow (the control) the
// removal reaches the client once it catches up.
TEST_F(EntitiesPhase, ARemovalMadeWhileBehindIsToldAfterAnOverflow) {
  struct Case {
    const char* name;
    bool behind;    // the removal happens while the outbox is behind, so it is not sent yet
    bool overflow;  // then 61 entity messages overflow the outbox
  };
  const Case cases[] = {{"removed while behind, then an overflow", true, true},
                        {"removal queued, then dropped by an overflow", false, true},
                        {"removed while behind, no overflow (the control)", true, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const PlayerUuid p = uuid(1);
    shared->add_player(p, shared->spawn());
    const EntityId cow = spawn_at(ChunkPos{0, 0, 1});
    const EntityId pig = spawn_at(ChunkPos{1, 0, 0});
    replicate_entities(*env, 1);
    ASSERT_EQ(added(p), (std::vector<std::uint64_t>{cow.value, pig.value}));
    if (c.behind) {
      // A big message the client has no room for: the take leaves it waiting.
      ASSERT_FALSE(shared->push_entity_messages(p, proto::server::EntitiesRemoved{{std::uint64_t{1} << 62}}));
      ASSERT_TRUE(shared->take_entity_messages(p, endpoint::Share{0, false}).empty());
      ASSERT_TRUE(shared->outbox_behind(p));
    }
    static_cast<void>(env->population->write()->despawn(cow));
    replicate_entities(*env, 2);
    if (c.overflow) {
      std::vector<proto::ServerMessage> flood(61, proto::server::EntitiesRemoved{});
      ASSERT_TRUE(shared->push_entity_messages(p, std::move(flood)));
    }
    // The client catches up on whatever still waits, then the next ticks run.
    std::vector<std::uint64_t> removed, spawned;
    for (std::uint64_t tick = 3; tick < 6; ++tick) {
      for (const auto& m : shared->take_entity_messages(p)) {
        if (const auto* r = std::get_if<proto::server::EntitiesRemoved>(&m)) {
          for (const auto id : r->ids) {
            if (id == cow.value || id == pig.value) removed.push_back(id);
          }
        }
        if (const auto* a = std::get_if<proto::server::EntitiesAdded>(&m)) {
          for (const auto& d : a->entities) spawned.push_back(d.entity);
        }
      }
      replicate_entities(*env, tick);
    }
    EXPECT_EQ(removed, std::vector<std::uint64_t>{cow.value}) << "the cow is told gone, the pig is not";
    EXPECT_EQ(spawned, c.overflow ? std::vector<std::uint64_t>{pig.value} : std::vector<std::uint64_t>{})
        << "a resend spawns what is in view afresh";
    static_cast<void>(env->population->write()->despawn(pig));
    shared->remove_player(p);
    replicate_entities(*env, 9);
    static_cast<void>(shared->take_entity_messages(p));
  }
}

// A player who leaves with its outbox behind and joins again before the next tick starts its
// new session from an empty outbox and is told of every entity in view.
TEST_F(EntitiesPhase, ALeaveAndAJoinInOneTickStartFromAnEmptyOutboxAndAFullResend) {
  const PlayerUuid p = uuid(1);
  shared->add_player(p, shared->spawn());
  const EntityId cow = spawn_at(ChunkPos{0, 0, 1});
  replicate_entities(*env, 1);
  ASSERT_EQ(added(p), std::vector<std::uint64_t>{cow.value});
  // The old session's client falls behind with a dialog and a removal waiting.
  ASSERT_FALSE(shared->push_entity_messages(
      p, std::vector<proto::ServerMessage>{proto::server::ShowDialog{"m:old", {}, false},
                                           proto::server::EntitiesRemoved{{cow.value}}}));
  ASSERT_TRUE(shared->take_entity_messages(p, endpoint::Share{0, false}).empty());
  shared->remove_player(p);
  shared->add_player(p, shared->spawn());
  EXPECT_EQ(shared->outbox_bytes(p), 0U) << "nothing of the old session waits";
  EXPECT_FALSE(shared->outbox_behind(p));
  replicate_entities(*env, 2);
  EXPECT_EQ(added(p), std::vector<std::uint64_t>{cow.value}) << "the new client is told of the cow";
}

// When the newer of two connections of a player ends first, the older one takes over again,
// and its client ends holding what the server holds: a mob despawned and a dialog closed while
// the newer one was current are gone, what is in view is there, and it is told the slot the
// newer client selected. The control has no newer connection: the older one is told all of it
// as it happens.
TEST_F(EntitiesPhase, AnOlderConnectionTakingOverEndsHoldingWhatTheServerHolds) {
  env->screens = std::make_shared<Screens>(shared);
  for (const bool newer_came : {false, true}) {
    SCOPED_TRACE(newer_came ? "a newer connection came and went" : "no newer connection (control)");
    const PlayerUuid p = uuid(1);
    const std::string hex = p.to_hex();
    auto older = endpoint::PlayerSlot::claim(shared, p, "ada");
    ASSERT_TRUE(older);
    // The older client: the entities and dialogs it holds, and the slot it shows selected.
    std::set<std::uint64_t> entities;
    std::set<std::string> forms;
    std::optional<std::uint16_t> selected;
    const auto read = [&](const endpoint::PlayerSlot& slot) {
      for (auto& m : shared->take_entity_messages(p, endpoint::Share{}, slot.session())) {
        if (const auto* a = std::get_if<proto::server::EntitiesAdded>(&m)) {
          for (const auto& d : a->entities) entities.insert(d.entity);
        } else if (const auto* r = std::get_if<proto::server::EntitiesRemoved>(&m)) {
          for (const auto id : r->ids) entities.erase(id);
        } else if (const auto* show = std::get_if<proto::server::ShowDialog>(&m)) {
          forms.insert(show->form);
        } else if (const auto* close = std::get_if<proto::server::CloseDialog>(&m)) {
          forms.erase(close->form);
        } else if (const auto* slot_selected = std::get_if<proto::server::SlotSelected>(&m)) {
          selected = slot_selected->slot;
        }
      }
    };
    const auto tick = [&](std::uint64_t n) {
      tell_resumed(*env);
      send_selections(*env);
      replicate_entities(*env, n);
    };
    const EntityId cow = spawn_at(ChunkPos{0, 0, 1});
    const EntityId pig = spawn_at(ChunkPos{1, 0, 0});
    vossik_core::ui::host::ShowRequest menu{hex, "m:menu", {}, false, false};
    menu.tree.nodes.emplace_back();
    ASSERT_TRUE(env->screens->show(menu).queued);
    tick(1);
    read(*older);
    ASSERT_EQ(entities, (std::set<std::uint64_t>{cow.value, pig.value}));
    ASSERT_EQ(forms, std::set<std::string>{"m:menu"});

    std::optional<endpoint::PlayerSlot> newer;
    if (newer_came) {
      newer = endpoint::PlayerSlot::claim(shared, p, "ada");
      ASSERT_TRUE(newer);
      tick(2);
      static_cast<void>(shared->take_entity_messages(p, endpoint::Share{}, newer->session()));
      shared->select_slot(p, 4);  // the newer client selects a slot
    }
    static_cast<void>(env->population->write()->despawn(cow));
    ASSERT_TRUE(env->screens->close(hex, "m:menu"));
    const EntityId hen = spawn_at(ChunkPos{0, 0, -1});
    tick(3);
    if (newer_came) {
      static_cast<void>(shared->take_entity_messages(p, endpoint::Share{}, newer->session()));
      newer.reset();
    }
    for (std::uint64_t n = 4; n < 7; ++n) {
      tick(n);
      read(*older);
    }
    EXPECT_EQ(entities, (std::set<std::uint64_t>{pig.value, hen.value})) << "the cow is gone, the hen came";
    EXPECT_TRUE(forms.empty()) << "the menu was closed";
    if (newer_came) {
      EXPECT_EQ(selected, std::uint16_t{4}) << "the slot the newer client selected";
    }

    older.reset();
    for (const EntityId id : {pig, hen}) static_cast<void>(env->population->write()->despawn(id));
    replicate_entities(*env, 9);
  }
}

// Dialogs shown or updated while a newer connection of the player was current reach the older
// one when it takes over again: the client ends holding every dialog open for the player with
// its current tree, given as an update where it held the form and as a show where it did not,
// and a dialog it already holds as it is now is not given again. The control has no newer
// connection: the older client is given each change as it happens.
TEST_F(EntitiesPhase, DialogsShownOrUpdatedWhileANewerConnectionWasCurrentReachTheOlderOne) {
  env->screens = std::make_shared<Screens>(shared);
  for (const bool newer_came : {false, true}) {
    SCOPED_TRACE(newer_came ? "a newer connection came and went" : "no newer connection (control)");
    const PlayerUuid p = uuid(1);
    const std::string hex = p.to_hex();
    auto older = endpoint::PlayerSlot::claim(shared, p, "ada");
    ASSERT_TRUE(older);
    // The older client's dialogs, each with the number of nodes its tree holds.
    std::map<std::string, std::size_t> forms;
    std::size_t shown_twice = 0;
    std::size_t given = 0;  // dialog messages taken
    const auto read = [&] {
      for (auto& m : shared->take_entity_messages(p, endpoint::Share{}, older->session())) {
        if (const auto* show = std::get_if<proto::server::ShowDialog>(&m)) {
          ++given;
          shown_twice += forms.contains(show->form) ? 1 : 0;
          forms[show->form] = show->tree.nodes.size();
        } else if (const auto* update = std::get_if<proto::server::UpdateDialog>(&m)) {
          ++given;
          EXPECT_TRUE(forms.contains(update->form)) << "an update of a form the client never took";
          forms[update->form] = update->tree.nodes.size();
        } else if (const auto* close = std::get_if<proto::server::CloseDialog>(&m)) {
          ++given;
          forms.erase(close->form);
        }
      }
    };
    const auto dialog = [&](std::string form, std::size_t nodes, bool update) {
      vossik_core::ui::host::ShowRequest request{hex, std::move(form), {}, false, update};
      request.tree.nodes.resize(nodes);
      return env->screens->show(std::move(request)).queued;
    };
    ASSERT_TRUE(dialog("m:menu", 1, false));
    ASSERT_TRUE(dialog("m:note", 1, false));
    ASSERT_TRUE(dialog("m:gone", 1, false));
    tell_resumed(*env);
    read();
    ASSERT_EQ(forms, (std::map<std::string, std::size_t>{{"m:gone", 1}, {"m:menu", 1}, {"m:note", 1}}));

    std::optional<endpoint::PlayerSlot> newer;
    if (newer_came) {
      newer = endpoint::PlayerSlot::claim(shared, p, "ada");
      ASSERT_TRUE(newer);
    }
    ASSERT_TRUE(dialog("m:menu", 3, true));
    ASSERT_TRUE(dialog("m:quest", 2, false));
    ASSERT_TRUE(env->screens->close(hex, "m:gone"));
    if (newer_came) {
      static_cast<void>(shared->take_entity_messages(p, endpoint::Share{}, newer->session()));
      newer.reset();
    }
    const std::size_t before = given;
    for (int n = 0; n < 3; ++n) {
      tell_resumed(*env);
      read();
    }
    EXPECT_EQ(forms, (std::map<std::string, std::size_t>{{"m:menu", 3}, {"m:note", 1}, {"m:quest", 2}}))
        << "the older client holds what the server counts open";
    EXPECT_EQ(shown_twice, 0U) << "no form the client holds is shown again";
    EXPECT_EQ(given - before, 3U) << "the menu's update, the quest's show and the close; the note as it was";
    EXPECT_EQ(env->screens->open_count(), 3U);

    older.reset();
    env->screens->forget_player(p);
  }
}

// Dialogs the older client's outbox had no room for at the takeover are tried again on the next
// tick, but the slot selection it was told then is not: a mod's selection made meanwhile stands,
// never replaced by the one the newer client had made. The control has room at once.
TEST_F(EntitiesPhase, ARetriedTakeoverGivesTheDialogsAgainButNotTheSelection) {
  env->screens = std::make_shared<Screens>(shared);
  for (const bool crowded : {false, true}) {
    SCOPED_TRACE(crowded ? "the outbox has no room for the dialog at first" : "room at once (control)");
    const PlayerUuid p = uuid(1);
    const std::string hex = p.to_hex();
    auto older = endpoint::PlayerSlot::claim(shared, p, "ada");
    auto newer = endpoint::PlayerSlot::claim(shared, p, "ada");
    ASSERT_TRUE(older && newer);
    shared->select_slot(p, 2);  // the newer client selects a slot
    // About 900 kB: with the filler below it does not fit the outbox.
    vossik_core::ui::host::ShowRequest menu{hex, "m:menu", {}, false, false};
    for (int i = 0; i < 900; ++i) {
      menu.tree.nodes.push_back(
          {vossik_core::ui::tree::widget::Label{std::string(1000, 'x')}, "", {}, {}, 0, {}, {}, 0, 0});
    }
    ASSERT_TRUE(env->screens->show(menu).queued);
    static_cast<void>(shared->take_entity_messages(p, endpoint::Share{}, newer->session()));
    newer.reset();
    if (crowded) {
      ASSERT_FALSE(shared->push_entity_messages(
          p, proto::ServerMessage{proto::server::Chat{std::nullopt, std::string(7 * 1024 * 1024 + 512 * 1024, 'c')}}));
    }

    std::set<std::string> forms;
    std::optional<std::uint16_t> selected;
    const auto tick = [&] {
      tell_resumed(*env);
      send_selections(*env);
      for (auto& m : shared->take_entity_messages(p, endpoint::Share{}, older->session())) {
        if (const auto* show = std::get_if<proto::server::ShowDialog>(&m)) forms.insert(show->form);
        if (const auto* slot = std::get_if<proto::server::SlotSelected>(&m)) selected = slot->slot;
      }
    };
    ASSERT_TRUE(env->entity_access->queue_selection(p, 5));  // a mod selects a slot
    for (int n = 0; n < 3; ++n) tick();
    EXPECT_EQ(forms, std::set<std::string>{"m:menu"}) << "the menu reaches the older client";
    EXPECT_EQ(selected, std::uint16_t{5}) << "the mod's selection stands";

    older.reset();
    env->screens->forget_player(p);
  }
}

// A newer connection claimed while the entity phase runs: the claim waits for the phase, so
// the older session's update never reaches the new client's outbox, and the new tracker's
// numbering agrees with its client's count. After the newer client took the view, a mob
// despawns, the client takes nothing for 60 ticks so that its outbox overflows, and then
// catches up: it must hold exactly what is in view, each entity spawned once. The claim is
// made from another thread once the phase holds the player table (checked); the control
// claims between two ticks. A loaded machine may not run the claiming thread while the phase
// holds the table: that round's claim comes after the phase, as the control's does, its
// checks are the control's, and the racing round is run again until a claim came during it.
TEST_F(EntitiesPhase, ANewerConnectionClaimedDuringTheEntityPhaseGetsOnlyItsOwnTrackersUpdates) {
  bool came_during = false;
  for (int round = 0; round < 40 && !came_during; ++round) {
    const bool racing = round > 0;
    SCOPED_TRACE(racing ? "claimed while the phase runs" : "claimed between two ticks (control)");
    // Last in the table's order, so that the phase reaches it after the crowd below.
    const PlayerUuid p = uuid(250);
    auto older = endpoint::PlayerSlot::claim(shared, p, "ada");
    ASSERT_TRUE(older);
    const EntityId x = spawn_at(ChunkPos{0, 0, 1});
    const EntityId y = spawn_at(ChunkPos{1, 0, 0});
    replicate_entities(*env, 1);
    static_cast<void>(shared->take_entity_messages(p, endpoint::Share{}, older->session()));

    // A crowd far away, each spawning a few hundred mobs in the racing tick, keeps the phase
    // busy with the player table held.
    std::vector<PlayerUuid> crowd;
    std::vector<EntityId> herd;
    for (std::uint8_t k = 1; k <= 40; ++k) {
      crowd.push_back(uuid(k));
      shared->add_player(crowd.back(), shared->spawn());
      shared->player_table()->records.at(crowd.back()).chunk = ChunkPos{100, 0, 0};
    }
    for (int k = 0; k < 400; ++k) herd.push_back(spawn_at(ChunkPos{100, 0, 0}));
    // The older session's tracker has news in the racing tick: a spawn and a move.
    const EntityId z = spawn_at(ChunkPos{0, 0, -1});
    env->population->write()->get_mut(y)->transform.local = {2, 0, 0};

    std::atomic<bool> ticked{false};
    std::thread tick([&] {
      replicate_entities(*env, 2);
      ticked = true;
    });
    bool during = false;
    if (racing) {
      auto& table = *shared->player_table();
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
      while (!ticked && std::chrono::steady_clock::now() < deadline) {
        if (!table.mutex.try_lock()) break;  // the phase holds the table
        table.mutex.unlock();
        std::this_thread::yield();
      }
      during = !ticked;
    } else {
      tick.join();
    }
    std::optional<endpoint::PlayerSlot> newer = endpoint::PlayerSlot::claim(shared, p, "ada");
    if (racing) {
      tick.join();
      came_during = during;
    }
    ASSERT_TRUE(newer);
    for (const PlayerUuid& c : crowd) shared->remove_player(c);
    for (const EntityId id : herd) static_cast<void>(env->population->write()->despawn(id));

    // The newer client: what it holds, and how often each entity was spawned for it.
    std::set<std::uint64_t> holds;
    std::map<std::uint64_t, int> spawns;
    const auto read = [&] {
      for (auto& m : shared->take_entity_messages(p, endpoint::Share{}, newer->session())) {
        if (const auto* a = std::get_if<proto::server::EntitiesAdded>(&m)) {
          for (const auto& d : a->entities) {
            holds.insert(d.entity);
            ++spawns[d.entity];
          }
        } else if (const auto* r = std::get_if<proto::server::EntitiesRemoved>(&m)) {
          for (const auto id : r->ids) holds.erase(id);
        }
      }
    };
    read();
    EXPECT_TRUE(holds.empty()) << "the older session's update reached the newer client";
    replicate_entities(*env, 3);
    read();
    ASSERT_EQ(holds, (std::set<std::uint64_t>{x.value, y.value, z.value}));
    EXPECT_EQ(spawns, (std::map<std::uint64_t, int>{{x.value, 1}, {y.value, 1}, {z.value, 1}}))
        << "each entity spawned once, by the newer session's own tracker";

    static_cast<void>(env->population->write()->despawn(x));
    std::uint64_t n = 4;
    {
      // Stuck: the client takes nothing while y moves every tick, until its outbox overflows.
      LogCapture logs;
      for (int stuck = 0; stuck < 64; ++stuck, ++n) {
        env->population->write()->get_mut(y)->transform.local[0] = (n % 2 == 0) ? 3.0F : 2.0F;
        replicate_entities(*env, n);
      }
      ASSERT_GE(logs.count("entity queue overflowed"), 1U);
    }
    for (int more = 0; more < 3; ++more, ++n) {
      replicate_entities(*env, n);
      read();
    }
    EXPECT_EQ(holds, (std::set<std::uint64_t>{y.value, z.value})) << "x was despawned: its removal is not lost";

    newer.reset();
    older.reset();
    for (const EntityId id : {y, z}) static_cast<void>(env->population->write()->despawn(id));
    replicate_entities(*env, n);
  }
  EXPECT_TRUE(came_during) << "the claim never came while the phase ran";
}

// A newer connection that comes and goes between two ticks empties the older one's outbox
// twice, so the older client lost what waited in it: the tick still sends it what it lacks.
// The control has no newer connection.
TEST_F(EntitiesPhase, ANewerConnectionComingAndGoingBetweenTwoTicksLeavesTheOlderClientCurrent) {
  for (const bool newer_came : {false, true}) {
    SCOPED_TRACE(newer_came ? "a newer connection came and went between ticks" : "no newer connection (control)");
    const PlayerUuid p = uuid(1);
    auto older = endpoint::PlayerSlot::claim(shared, p, "ada");
    ASSERT_TRUE(older);
    std::set<std::uint64_t> entities;
    const auto read = [&] {
      for (auto& m : shared->take_entity_messages(p, endpoint::Share{}, older->session())) {
        if (const auto* a = std::get_if<proto::server::EntitiesAdded>(&m)) {
          for (const auto& d : a->entities) entities.insert(d.entity);
        } else if (const auto* r = std::get_if<proto::server::EntitiesRemoved>(&m)) {
          for (const auto id : r->ids) entities.erase(id);
        }
      }
    };
    const EntityId cow = spawn_at(ChunkPos{0, 0, 1});
    const EntityId pig = spawn_at(ChunkPos{1, 0, 0});
    replicate_entities(*env, 1);
    read();
    ASSERT_EQ(entities, (std::set<std::uint64_t>{cow.value, pig.value}));

    // The cow's removal and the hen's spawn wait for the older client.
    static_cast<void>(env->population->write()->despawn(cow));
    const EntityId hen = spawn_at(ChunkPos{0, 0, -1});
    replicate_entities(*env, 2);
    if (newer_came) {
      auto newer = endpoint::PlayerSlot::claim(shared, p, "ada");
      ASSERT_TRUE(newer);
    }
    for (std::uint64_t n = 3; n < 6; ++n) {
      replicate_entities(*env, n);
      read();
    }
    EXPECT_EQ(entities, (std::set<std::uint64_t>{pig.value, hen.value})) << "the cow is gone, the hen came";

    older.reset();
    for (const EntityId id : {pig, hen}) static_cast<void>(env->population->write()->despawn(id));
    replicate_entities(*env, 9);
  }
}

// A world saved before the bound with four times as many mobs around its spawn (enough that
// their moves alone take more than a frame): all of them come in with their chunks, new spawns
// are refused, and a player who joins is told of every one in messages that each fit a frame,
// as it is of their moves and their removal.
TEST_F(EntitiesPhase, AWorldStoredWithFourTimesTheBoundLoadsWholeAndEveryMessageFitsAFrame) {
  constexpr std::size_t MOBS = 4 * ent::MAX_WORLD_ENTITIES;
  // Four chunks round the spawn, all within the view radius of 1 the fixture's server grants.
  const ChunkPos chunks[] = {{0, 0, 0}, {1, 0, 0}, {0, 0, 1}, {-1, 0, 0}};
  std::vector<vossik_core::persist::ChunkEntities> batch;
  for (const ChunkPos pos : chunks) {
    std::vector<Entity> mobs;
    for (std::size_t k = 0; k < MOBS / 4; ++k) {
      Entity e;
      e.transform.chunk = pos;
      e.transform.local = {static_cast<float>(k % 48), 20, static_cast<float>((k / 48) % 48)};
      e.model = "m:cow";
      e.nametag = Nametag::text(fmt::format("a cow with a long name, number {:06}", k));
      e.source = "m:cow";
      mobs.push_back(std::move(e));
    }
    batch.emplace_back(pos, std::move(mobs));
  }
  ASSERT_TRUE(world().db().save_chunk_entities_batch_in("overworld", batch));
  for (const auto& [pos, mobs] : batch) ASSERT_TRUE(world().chunk("overworld", pos, *env->source));
  run_arrivals(*env, world());
  ASSERT_EQ(env->population->read()->overworld_mobs(), MOBS) << "every stored mob is live";

  Entity one;
  one.source = "m:late";
  EXPECT_FALSE(env->entity_access->spawn(one).has_value()) << "no spawn past the bound";

  const PlayerUuid p = uuid(1);
  shared->add_player(p, shared->spawn());
  shared->player_table()->records.at(p).chunk = ChunkPos{0, 0, 0};
  // Every message fits a frame; answers the entity records each kind carried, in order.
  const auto take = [&](std::size_t& messages) {
    std::vector<std::uint64_t> added, removed, moved;
    messages = 0;
    for (const auto& m : shared->take_entity_messages(p)) {
      ++messages;
      EXPECT_LE(proto::encoded_size(m), proto::MAX_MESSAGE) << proto::name_of(m);
      if (const auto* a = std::get_if<proto::server::EntitiesAdded>(&m)) {
        for (const auto& d : a->entities) added.push_back(d.entity);
      } else if (const auto* r = std::get_if<proto::server::EntitiesRemoved>(&m)) {
        removed.insert(removed.end(), r->ids.begin(), r->ids.end());
      } else if (const auto* d = std::get_if<proto::server::EntityDeltas>(&m)) {
        for (const auto& delta : d->deltas) moved.push_back(delta.entity);
      }
    }
    return std::array{added, removed, moved};
  };
  std::vector<std::uint64_t> all;
  for (const EntityId id : env->population->read()->entities.ids()) {
    if (!env->population->read()->bodies.contains(id)) all.push_back(id.value);
  }
  // More than an update carries: the view goes out over several updates, each within its share.
  std::size_t messages = 0;
  std::vector<std::uint64_t> spawned;
  std::size_t updates = 0;
  for (std::uint64_t n = 1; spawned.size() < all.size() && n < 20; ++n, ++updates) {
    replicate_entities(*env, n);
    const auto part = take(messages);
    EXPECT_TRUE(part[1].empty() && part[2].empty());
    EXPECT_GE(messages, 1U);
    spawned.insert(spawned.end(), part[0].begin(), part[0].end());
  }
  std::sort(spawned.begin(), spawned.end());
  EXPECT_EQ(spawned, all) << "every mob in view, once";
  EXPECT_GE(updates, 2U) << "more than two frames' worth went out over several updates";

  {
    auto population = env->population->write();
    for (const EntityId id : population->entities.ids()) population->entities.get_mut(id)->transform.local[0] += 1;
  }
  replicate_entities(*env, 20);
  auto seen = take(messages);
  EXPECT_EQ(seen[2], all) << "every mob moved";
  EXPECT_GE(messages, 2U);

  {
    auto population = env->population->write();
    for (const std::uint64_t id : all) static_cast<void>(population->despawn(EntityId{id}));
  }
  replicate_entities(*env, 21);
  seen = take(messages);
  EXPECT_EQ(seen[1], all) << "every mob removed";
  EXPECT_TRUE(env->entity_access->spawn(one).has_value()) << "spawns come back below the bound";
}

TEST_F(EntitiesPhase, AnEntityTooLargeForAFrameIsLeftOutWithAWarningAndTheRestGoOut) {
  const PlayerUuid p = uuid(1);
  shared->add_player(p, shared->spawn());
  const EntityId cow = spawn_at(ChunkPos{0, 0, 1});
  const EntityId giant = spawn_at(ChunkPos{0, 0, 1});
  env->population->write()->get_mut(giant)->nametag = Nametag::text(std::string(proto::MAX_MESSAGE, 'g'));
  {
    LogCapture logs;
    replicate_entities(*env, 1);
    EXPECT_EQ(logs.count("an entity is too large to send in a message; its client is not told of it"), 1U);
    EXPECT_EQ(logs.count("entity=" + std::to_string(giant.value)), 1U);
  }
  EXPECT_EQ(added(p), std::vector<std::uint64_t>{cow.value});
}

TEST_F(EntitiesPhase, EntitiesOfADomainWithoutFluidStillStepAndThePhaseIsRecorded) {
  const EntityId cow = spawn_at(ChunkPos{0, 0, 0}, "caves");
  {
    auto population = env->population->write();
    Entity* e = population->get_mut(cow);
    e->collider = vossik_core::phys::Shape{1.8F, 2.7F};
    e->transform.local = {24, 24, 24};
  }
  ASSERT_TRUE(world().chunk("caves", ChunkPos{0, 0, 0}, *env->source));  // air
  ASSERT_EQ(env->ponds->read()->find("caves"), nullptr);
  env->phases.reset();
  run_entities(*env, world(), 0);
  EXPECT_NE(env->population->read()->entities.get(cow)->transform.local[1], 24.0F) << "it fell through the air";
  EXPECT_EQ(labels(), std::vector<std::string_view>{phase::ENTITIES});
  EXPECT_TRUE(env->dismounts.empty());
}

// Held together, the entity lock comes before the fluid lock. With the fluid lock held
// elsewhere, the phase must be seen waiting for it while already holding the population; had it
// taken the fluid lock first, it would wait without the population and a holder taking them in
// the shared order would deadlock against it.
TEST_F(EntitiesPhase, TheStepTakesThePopulationBeforeTheFluid) {
  spawn_at(ChunkPos{0, 0, 0});
  ASSERT_TRUE(world().chunk("overworld", ChunkPos{0, 0, 0}, *env->source));
  std::optional<fluid::Locked::WriteGuard> held(env->ponds->write());
  std::thread tick([&] { run_entities(*env, world(), 0); });
  bool population_held = false;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!population_held && std::chrono::steady_clock::now() < deadline) {
    // Only a writer keeps a reader out: the step's brief read of the owners does not count.
    population_held = !env->population->try_read().has_value();
    if (!population_held) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  held.reset();
  tick.join();
  EXPECT_TRUE(population_held) << "the phase waited for the fluid lock without the population";
}

}  // namespace
}  // namespace vossik_server::handle
