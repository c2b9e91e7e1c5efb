#include "server/transport/endpoint/messages.hpp"

#include "core/inventory/slots.hpp"
#include "core/proto/client.hpp"

#include <gtest/gtest.h>

#include <asio/bind_executor.hpp>
#include <asio/io_context.hpp>

#include <algorithm>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

namespace vossik_server::transport::endpoint {
namespace {

using vossik_core::identity::PlayerUuid;
using vossik_core::persist::MaterialMap;
using vossik_core::proto::ServerMessage;
namespace server = vossik_core::proto::server;

PlayerUuid messages_player(std::uint8_t n) {
  PlayerUuid p;
  p.bytes[0] = n;
  return p;
}

ServerMessage chat(std::string text) { return server::Chat{std::nullopt, std::move(text)}; }

std::string text_of(const ServerMessage& m) { return std::get<server::Chat>(m).text; }

// A world that stored 30 materials under other numbers: runtime i is world i + 100, and
// runtime 7 has no world id.
MaterialMap shifted_map() {
  std::vector<std::uint16_t> r2w(30);
  std::map<std::uint16_t, vossik_core::material::MaterialId> w2r;
  for (std::uint16_t i = 0; i < 30; ++i) {
    r2w[i] = i == 7 ? MaterialMap::UNMAPPED : static_cast<std::uint16_t>(i + 100);
    if (i != 7) w2r.emplace(static_cast<std::uint16_t>(i + 100), i);
  }
  return MaterialMap(std::move(r2w), std::move(w2r), {});
}

TEST(Messages, ClientMaterialIds) {
  const MaterialMap shifted = shifted_map();
  const MaterialMap identity = MaterialMap::identity(30);
  struct Case {
    const char* name;
    const MaterialMap* map;
    std::uint16_t runtime;
    std::uint16_t sent;
  };
  const std::vector<Case> cases = {
      {"mapped id becomes its world id", &shifted, 5, 105},
      {"id past the table is unknown", &shifted, 40, 1},
      {"id without a world id is unknown", &shifted, 7, 1},
      {"identity keeps even ids past the table", &identity, 40, 40},
  };
  for (const auto& c : cases) EXPECT_EQ(client_material(*c.map, c.runtime), c.sent) << c.name;
}

TEST(Messages, BroadcastsCarryWorldIdsAndTheirDomain) {
  Messages m(shifted_map());
  auto rx = m.subscribe_broadcasts();
  m.broadcast_in("nether", server::BlockChanged{vossik_core::proto::edit::Cell{{1, 2, 3}, 40}, std::nullopt});
  m.broadcast(server::BlockChanged{vossik_core::proto::edit::Partial{{0, 0, 0}, 5, 3}, std::nullopt});

  auto first = rx.try_recv();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->domain, "nether");
  const auto& cell = std::get<vossik_core::proto::edit::Cell>(std::get<server::BlockChanged>(first->message).edit);
  EXPECT_EQ(cell.material, 1);
  auto second = rx.try_recv();
  ASSERT_TRUE(second);
  EXPECT_FALSE(second->domain);
  EXPECT_EQ(std::get<vossik_core::proto::edit::Partial>(std::get<server::BlockChanged>(second->message).edit).material,
            105);
}

TEST(Messages, AReceiverFarBehindLearnsWhatItMissed) {
  Messages m(MaterialMap::identity(4));
  auto rx = m.subscribe_broadcasts();
  for (int i = 0; i < 1025; ++i) m.broadcast(chat(std::to_string(i)));
  auto lagged = rx.try_recv();
  ASSERT_FALSE(lagged);
  EXPECT_EQ(lagged.error().kind, sync::RecvError::Kind::Lagged);
  EXPECT_EQ(lagged.error().missed, 1u);
  auto next = rx.try_recv();
  ASSERT_TRUE(next);
  EXPECT_EQ(text_of(next->message), "1");
}

// A connection task waiting on the channel is woken when the last hold ends, once, for every
// line sent while the channel was held.
TEST(Messages, HeldBroadcastsWakeTheWaitingWhenTheLastHoldEnds) {
  asio::io_context io;
  Messages m(MaterialMap::identity(4));
  auto rx = m.subscribe_broadcasts();
  std::vector<std::string> got;
  int wakes = 0;
  rx.async_recv(asio::bind_executor(io, [&](sync::Broadcast<Broadcast>::Result r) {
    ++wakes;
    got.push_back(text_of(r->message));
    for (auto more = rx.try_recv(); more; more = rx.try_recv()) got.push_back(text_of(more->message));
  }));
  {
    const auto outer = m.hold_broadcasts();
    {
      const auto inner = m.hold_broadcasts();
      m.broadcast(chat("a"));
    }
    m.broadcast(chat("b"));
    io.poll();
    EXPECT_EQ(wakes, 0) << "one hold is still on";
  }
  io.restart();
  io.poll();
  EXPECT_EQ(wakes, 1);
  EXPECT_EQ(got, (std::vector<std::string>{"a", "b"}));

  // A long run under one hold wakes the waiting every quarter of the channel, so they keep up.
  rx.async_recv(asio::bind_executor(io, [&](sync::Broadcast<Broadcast>::Result r) {
    ++wakes;
    got.push_back(text_of(r->message));
  }));
  {
    const auto held = m.hold_broadcasts();
    for (std::size_t i = 0; i < BROADCAST_CAPACITY / 4; ++i) m.broadcast(chat("x"));
    io.restart();
    io.poll();
    EXPECT_EQ(wakes, 2) << "woken while the hold is still on";
  }
}

// With a waker, the end of a hold hands the wake-up to it: the holding thread wakes nobody.
// A hold that kept nothing hands over nothing; without the waker the holder wakes them again.
TEST(Messages, AWakerWakesTheWaitingForTheHolder) {
  asio::io_context tasks;
  asio::io_context waker;
  Messages m(MaterialMap::identity(4));
  auto rx = m.subscribe_broadcasts();
  std::vector<std::string> got;
  auto wait = [&] {
    rx.async_recv(
        asio::bind_executor(tasks, [&](sync::Broadcast<Broadcast>::Result r) { got.push_back(text_of(r->message)); }));
  };
  m.wake_through(waker.get_executor());
  wait();
  { const auto held = m.hold_broadcasts(); }
  EXPECT_EQ(waker.poll(), 0u) << "nothing kept, nothing handed over";
  {
    const auto held = m.hold_broadcasts();
    m.broadcast(chat("a"));
  }
  tasks.poll();
  EXPECT_TRUE(got.empty()) << "the holder woke nobody";
  waker.restart();
  EXPECT_EQ(waker.poll(), 1u);
  tasks.restart();
  tasks.poll();
  EXPECT_EQ(got, (std::vector<std::string>{"a"}));

  m.wake_through(std::nullopt);
  wait();
  {
    const auto held = m.hold_broadcasts();
    m.broadcast(chat("b"));
  }
  waker.restart();
  EXPECT_EQ(waker.poll(), 0u);
  tasks.restart();
  tasks.poll();
  EXPECT_EQ(got, (std::vector<std::string>{"a", "b"}));
}

TEST(Messages, KickNeedsAListener) {
  Messages m(MaterialMap::identity(4));
  EXPECT_FALSE(m.kick(messages_player(1), "bye"));
  auto rx = m.subscribe_kicks();
  EXPECT_TRUE(m.kick(messages_player(2), "bye")) << "a listener for another player still takes the order";
  auto order = rx.try_recv();
  ASSERT_TRUE(order);
  EXPECT_EQ(order->player, messages_player(2));
  EXPECT_EQ(order->reason, "bye");
}

TEST(Messages, NoticesWaitSixteenAtMost) {
  Messages m(MaterialMap::identity(4));
  for (int i = 0; i < 16; ++i) EXPECT_TRUE(m.tell(messages_player(1), std::to_string(i))) << i;
  EXPECT_FALSE(m.tell(messages_player(1), "16")) << "the seventeenth is dropped and says so";
  EXPECT_TRUE(m.tell(messages_player(2), "other"));
  auto taken = m.take_notices(messages_player(1));
  ASSERT_EQ(taken.size(), MAX_NOTICES);
  EXPECT_EQ(taken.front(), "0");
  EXPECT_EQ(taken.back(), "15");
  EXPECT_TRUE(m.take_notices(messages_player(1)).empty());
  for (int i = 0; i < 16; ++i) EXPECT_TRUE(m.tell(messages_player(1), "again")) << "taking them makes room again";
  EXPECT_EQ(m.take_notices(messages_player(1)).size(), 16u);
  EXPECT_EQ(m.take_notices(messages_player(2)), std::vector<std::string>{"other"});
  EXPECT_TRUE(m.take_notices(messages_player(9)).empty());
}

// A message of entity replication's, which a full resend rebuilds.
ServerMessage removal(std::uint64_t id) { return server::EntitiesRemoved{{id}}; }

TEST(Messages, EntityMessagesPastTheirBoundAreDroppedTheNewOnesWithThem) {
  struct Case {
    const char* name;
    std::size_t waiting;
    std::size_t pushed;
    bool overflowed;
    std::size_t left;
  };
  const std::vector<Case> cases = {
      {"one more than 60 waiting", 60, 1, true, 0},
      {"a list of 61 into an empty outbox", 0, 61, true, 0},
      {"exactly 60", 59, 1, false, 60},
      {"a list of exactly 60", 0, 60, false, 60},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Messages m(MaterialMap::identity(4));
    for (std::size_t i = 0; i < c.waiting; ++i) ASSERT_FALSE(m.push_entity_messages(messages_player(1), removal(i)));
    std::vector<ServerMessage> list;
    for (std::size_t i = 0; i < c.pushed; ++i) list.push_back(removal(100 + i));
    EXPECT_EQ(m.push_entity_messages(messages_player(1), std::move(list)), c.overflowed);
    EXPECT_EQ(m.take_entity_messages(messages_player(1)).size(), c.left);
  }
}

// The outbox is bounded in wire bytes too: an offer that would pass 8 MiB is refused whole and
// what waits stays; one that fits exactly is taken; taking the outbox makes room again.
TEST(Messages, AnOfferPastTheByteBoundIsRefusedAndWhatWaitsStays) {
  Messages m(MaterialMap::identity(4));
  const ServerMessage probe = chat("");
  const std::size_t overhead = vossik_core::proto::encoded_size(probe);
  const auto player = messages_player(1);
  // Four messages of 2 MiB less a little, then exactly what is left.
  const std::size_t each = 2 * 1024 * 1024 - 16;
  for (int i = 0; i < 4; ++i) {
    std::vector<ServerMessage> one{chat(std::string(each - overhead - 3, 'a'))};
    const Offer offer = m.offer_entity_messages(player, one);
    ASSERT_EQ(offer.outcome, Offer::Outcome::Queued) << i;
  }
  const std::size_t held = m.outbox_bytes(player);
  ASSERT_LT(held, MAX_OUTBOX_BYTES);
  std::vector<ServerMessage> too_big{chat(std::string(MAX_OUTBOX_BYTES - held, 'b'))};
  const Offer refused = m.offer_entity_messages(player, too_big);
  EXPECT_EQ(refused.outcome, Offer::Outcome::Full);
  EXPECT_EQ(refused.held, held);
  EXPECT_GT(refused.size, MAX_OUTBOX_BYTES - held);
  EXPECT_EQ(outbox_full_text("show_dialog", "ab", refused),
            "show_dialog: player ab's outbox holds " + std::to_string(held) + " bytes, and this message of " +
                std::to_string(refused.size) + " bytes would pass its limit of 8388608 bytes; nothing was queued");
  EXPECT_TRUE(m.push_entity_messages(player, chat(std::string(MAX_OUTBOX_BYTES - held, 'b'))));
  EXPECT_EQ(m.outbox_bytes(player), held) << "a refusal changes nothing";

  // A message that fills the bound to the byte is taken.
  const std::size_t room = MAX_OUTBOX_BYTES - held;
  std::string text(room, 'c');
  while (vossik_core::proto::encoded_size(chat(text)) > room) text.pop_back();
  EXPECT_FALSE(m.push_entity_messages(player, chat(text)));
  EXPECT_EQ(m.outbox_bytes(player), MAX_OUTBOX_BYTES);
  EXPECT_TRUE(m.push_entity_messages(player, chat("")));
  EXPECT_EQ(m.take_entity_messages(player).size(), 5u) << "nothing waiting was lost";
  EXPECT_EQ(m.outbox_bytes(player), 0u);
  EXPECT_FALSE(m.push_entity_messages(player, chat(std::string(each, 'd'))));
}

TEST(Messages, EntityMessagesKeepTheirOrderPerPlayer) {
  Messages m(MaterialMap::identity(4));
  m.push_entity_messages(messages_player(1), chat("a"));
  m.push_entity_messages(messages_player(2), chat("x"));
  m.push_entity_messages(messages_player(1), std::vector<ServerMessage>{chat("b"), chat("c")});
  auto taken = m.take_entity_messages(messages_player(1));
  ASSERT_EQ(taken.size(), 3u);
  EXPECT_EQ(text_of(taken[0]) + text_of(taken[1]) + text_of(taken[2]), "abc");
  EXPECT_EQ(m.take_entity_messages(messages_player(2)).size(), 1u);
  EXPECT_TRUE(m.take_entity_messages(messages_player(1)).empty());
}

// A message as the tests below write it: its kind and what tells one version from another.
ServerMessage mail_show(std::string form, std::string tag) {
  vossik_core::ui::tree::Tree tree;
  tree.nodes.emplace_back().name = std::move(tag);
  return server::ShowDialog{std::move(form), std::move(tree), false};
}
ServerMessage mail_update(std::string form, std::string tag) {
  vossik_core::ui::tree::Tree tree;
  tree.nodes.emplace_back().name = std::move(tag);
  return server::UpdateDialog{std::move(form), std::move(tree), false};
}
ServerMessage mail_close(std::string form) { return server::CloseDialog{std::move(form)}; }
// A view whose version is its number of slots.
ServerMessage mail_view(std::string name, std::size_t version) {
  return server::ViewContents{std::move(name), std::vector<std::optional<vossik_core::proto::StackDef>>(version),
                              std::nullopt};
}
ServerMessage mail_inventory(std::size_t version) {
  return server::Inventory{std::vector<vossik_core::proto::StackDef>(version)};
}
std::string mail_describe(const ServerMessage& m) {
  if (const auto* s = std::get_if<server::ShowDialog>(&m)) return "show " + s->form + " " + s->tree.nodes[0].name;
  if (const auto* u = std::get_if<server::UpdateDialog>(&m)) return "update " + u->form + " " + u->tree.nodes[0].name;
  if (const auto* c = std::get_if<server::CloseDialog>(&m)) return "close " + c->form;
  if (const auto* v = std::get_if<server::ViewContents>(&m))
    return "view " + v->view + " " + std::to_string(v->slots.size());
  if (const auto* i = std::get_if<server::Inventory>(&m)) return "inventory " + std::to_string(i->stacks.size());
  if (std::holds_alternative<server::Chat>(m)) return "chat " + text_of(m);
  if (const auto* l = std::get_if<server::StartLoop>(&m)) return "start " + l->loop_id + " " + l->sound;
  if (const auto* l = std::get_if<server::StopLoop>(&m)) return "stop " + l->loop_id;
  return std::string(vossik_core::proto::name_of(m));
}
std::vector<std::string> mail_waiting(Messages& m, const PlayerUuid& player) {
  std::vector<std::string> out;
  for (const auto& w : m.take_entity_messages(player)) out.push_back(mail_describe(w));
  return out;
}
Offer::Outcome offer_one(Messages& m, const PlayerUuid& player, ServerMessage message) {
  return m.offer_entity_messages(player, std::span<ServerMessage>(&message, 1)).outcome;
}

// A view or dialog sent again before the client took it waits once, as it is now, in the
// place of the one it replaced; what is not the same view or form, or follows a close of the
// form, waits beside it. The outbox's bytes follow the replacements.
TEST(Messages, WhatOnlySaysHowThingsAreNowIsReplacedWhileItWaits) {
  struct Case {
    const char* name;
    std::vector<ServerMessage> offered;  // one offer each
    std::vector<std::string> waiting;
  };
  const std::vector<Case> cases = {
      {"a view changed twice waits once, as it is now",
       {mail_view("player:main", 1), mail_view("player:main", 2)},
       {"view player:main 2"}},
      {"a dialog updated twice waits once, the newest (a show: the client holds no such form)",
       {mail_update("m:f", "t1"), mail_update("m:f", "t2")},
       {"show m:f t2"}},
      {"an update of a waiting show keeps it a show",
       {mail_show("m:f", "t1"), mail_update("m:f", "t2")},
       {"show m:f t2"}},
      {"a show replaces a waiting update", {mail_update("m:f", "t1"), mail_show("m:f", "t2")}, {"show m:f t2"}},
      {"a close takes the place of its form's waiting show", {mail_show("m:f", "t1"), mail_close("m:f")}, {"close m:f"}},
      {"a show after a close of its form waits behind the close",
       {mail_show("m:f", "t1"), mail_close("m:f"), mail_show("m:f", "t2")},
       {"close m:f", "show m:f t2"}},
      {"shown and closed again and again, a form waits as one close",
       {mail_close("m:f"), mail_show("m:f", "t1"), mail_close("m:f"), mail_show("m:f", "t2"), mail_close("m:f")},
       {"close m:f"}},
      {"a close after a close says nothing more", {mail_close("m:f"), chat("x"), mail_close("m:f")},
       {"close m:f", "chat x"}},
      {"a close of another form leaves this one's show", {mail_show("m:f", "t1"), mail_close("m:g")},
       {"show m:f t1", "close m:g"}},
      {"other forms and views wait side by side",
       {mail_show("m:f", "t1"), mail_view("a", 1), mail_show("m:g", "t2"), mail_view("b", 1)},
       {"show m:f t1", "view a 1", "show m:g t2", "view b 1"}},
      {"the newest takes the waiting one's place, ahead of what came between",
       {mail_view("a", 1), chat("x"), mail_view("a", 3)},
       {"view a 3", "chat x"}},
      {"the inventory list too", {mail_inventory(1), chat("x"), mail_inventory(2)}, {"inventory 2", "chat x"}},
      {"other messages are never replaced", {chat("x"), chat("x")}, {"chat x", "chat x"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Messages m(MaterialMap::identity(4));
    const auto player = messages_player(1);
    std::size_t bytes = 0;
    for (auto one : c.offered) {
      ASSERT_EQ(m.offer_entity_messages(player, std::span<ServerMessage>(&one, 1)).outcome, Offer::Outcome::Queued);
    }
    EXPECT_EQ(m.holds_inventory(player), std::any_of(c.waiting.begin(), c.waiting.end(),
                                                     [](const auto& w) { return w.starts_with("inventory"); }));
    const std::size_t held = m.outbox_bytes(player);
    std::vector<std::string> waiting;
    for (const auto& w : m.take_entity_messages(player)) {
      waiting.push_back(mail_describe(w));
      bytes += vossik_core::proto::encoded_size(w);
    }
    EXPECT_EQ(waiting, c.waiting);
    EXPECT_EQ(held, bytes) << "the outbox counts the bytes of what waits";
  }
}

// A take within a share takes messages from the front while they fit, and leaves the rest, in
// their order, for the next takes: over several takes every message comes out once, in order.
// A message larger than the share leaves only when the share says it may.
TEST(Messages, ATakeWithinAShareLeavesTheRestInOrderForTheNextTakes) {
  Messages m(MaterialMap::identity(4));
  const auto player = messages_player(1);
  for (int i = 0; i < 10; ++i) ASSERT_FALSE(m.push_entity_messages(player, chat(std::to_string(i))));
  const std::size_t each = vossik_core::proto::encoded_size(chat("0"));
  std::string order;
  const auto take = [&](Share share) {
    const auto taken = m.take_entity_messages(player, share);
    for (const auto& t : taken) order += text_of(t);
    return taken.size();
  };
  EXPECT_EQ(take(Share{3 * each + each / 2, false}), 3U);
  EXPECT_TRUE(m.outbox_behind(player)) << "messages were left waiting";
  EXPECT_EQ(m.outbox_bytes(player), 7 * each);
  EXPECT_EQ(take(Share{0, false}), 0U) << "no room: nothing leaves";
  EXPECT_EQ(take(Share{each / 2, false}), 0U) << "the next message does not fit";
  EXPECT_EQ(take(Share{each / 2, true}), 1U) << "a message larger than the share leaves when it may";
  EXPECT_TRUE(m.outbox_behind(player));
  EXPECT_EQ(take(Share{}), 6U);
  EXPECT_FALSE(m.outbox_behind(player)) << "caught up";
  EXPECT_EQ(order, "0123456789") << "nothing lost, nothing reordered";
  EXPECT_EQ(m.outbox_bytes(player), 0U);
}

// An overflow that drops messages waiting for a player is told once, so that the producer of
// state it lost (entity replication) sends it again; one that finds the outbox empty drops
// only the offer, which its own caller is told of.
TEST(Messages, AnOverflowThatDropsWaitingMessagesIsToldOnce) {
  Messages m(MaterialMap::identity(4));
  const auto player = messages_player(1);
  EXPECT_FALSE(m.take_outbox_emptied(player));
  std::vector<ServerMessage> too_many(61, removal(1));
  EXPECT_TRUE(m.push_entity_messages(player, std::move(too_many)));
  EXPECT_FALSE(m.take_outbox_emptied(player)) << "nothing waiting was dropped";
  for (int i = 0; i < 60; ++i) ASSERT_FALSE(m.push_entity_messages(player, removal(2)));
  EXPECT_TRUE(m.push_entity_messages(player, removal(3)));
  EXPECT_TRUE(m.take_outbox_emptied(player));
  EXPECT_FALSE(m.take_outbox_emptied(player)) << "told once";
  EXPECT_TRUE(m.take_entity_messages(player).empty());
}

// For a slow client the outbox stays full from turn to turn. An overflow of entity messages
// drops those alone, which a resend rebuilds: the inventory, its views, a dialog shown or
// closed, the abilities and the selected slot waiting beside them stay, in their order.
TEST(Messages, AnEntityOverflowDropsOnlyWhatAResendRebuilds) {
  struct Case {
    const char* name;
    std::size_t removals;  // entity messages offered after the others, one at a time
    bool overflowed;
  };
  const std::vector<Case> cases = {{"60 entity messages: nothing dropped (the control)", 60, false},
                                   {"61: the entity messages go, nothing else", 61, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Messages m(MaterialMap::identity(4));
    const auto player = messages_player(1);
    for (auto one : std::vector<ServerMessage>{mail_inventory(3), mail_view("a", 2), mail_show("m:f", "t1"),
                                               mail_close("m:g"), server::Abilities{}, server::SlotSelected{4},
                                               chat("sound")}) {
      ASSERT_EQ(offer_one(m, player, std::move(one)), Offer::Outcome::Queued);
    }
    bool any = false;
    for (std::size_t i = 0; i < c.removals; ++i) any = m.push_entity_messages(player, removal(i)) || any;
    EXPECT_EQ(any, c.overflowed);
    EXPECT_EQ(m.take_outbox_emptied(player), c.overflowed) << "replication is told to resend";
    std::vector<std::string> expected{"inventory 3", "view a 2", "show m:f t1", "close m:g",
                                      "Abilities",   "SlotSelected", "chat sound"};
    if (!c.overflowed) expected.insert(expected.end(), c.removals, "EntitiesRemoved");
    EXPECT_EQ(mail_waiting(m, player), expected);
  }
}

// Passing effects (sounds, flashes, refused chat) count against a bound of their own: past it
// new ones are dropped, and nothing else is; once the client takes some, they are queued again.
TEST(Messages, PassingEffectsPastTheirBoundAreDroppedAndNothingElseIs) {
  Messages m(MaterialMap::identity(4));
  const auto player = messages_player(1);
  for (std::size_t i = 0; i < MAX_PASSING_MESSAGES; ++i) {
    ASSERT_EQ(offer_one(m, player, chat(std::to_string(i))), Offer::Outcome::Queued) << i;
  }
  EXPECT_EQ(offer_one(m, player, chat("one too many")), Offer::Outcome::Dropped);
  EXPECT_EQ(offer_one(m, player, server::PlaySound{}), Offer::Outcome::Dropped);
  EXPECT_EQ(offer_one(m, player, mail_view("a", 1)), Offer::Outcome::Queued);
  EXPECT_EQ(offer_one(m, player, removal(1)), Offer::Outcome::Queued);
  EXPECT_FALSE(m.take_outbox_emptied(player)) << "nothing that waited was dropped";
  const auto first = m.take_entity_messages(player, Share{vossik_core::proto::encoded_size(chat("0")), false});
  ASSERT_EQ(first.size(), 1U);
  EXPECT_EQ(offer_one(m, player, chat("room again")), Offer::Outcome::Queued);
  const auto rest = mail_waiting(m, player);
  ASSERT_EQ(rest.size(), MAX_PASSING_MESSAGES + 2);
  EXPECT_EQ(rest[MAX_PASSING_MESSAGES - 2], "chat 63");
  EXPECT_EQ(rest[MAX_PASSING_MESSAGES - 1], "view a 1");
  EXPECT_EQ(rest[MAX_PASSING_MESSAGES], "EntitiesRemoved");
  EXPECT_EQ(rest.back(), "chat room again");
}

// Two contents of one view in one offer (a container may share its name with a registered
// view) wait once, the later, and the outbox counts the bytes of what waits: counting the
// replaced one twice would wrap the count and refuse every later offer as full.
TEST(Messages, TwoContentsOfOneViewInOneOfferWaitOnceAndTheByteCountStaysTrue) {
  Messages m(MaterialMap::identity(4));
  const auto player = messages_player(1);
  ASSERT_EQ(offer_one(m, player, mail_view("a", 100)), Offer::Outcome::Queued);
  std::vector<ServerMessage> offer{mail_view("a", 1), mail_view("b", 7), mail_view("a", 2)};
  EXPECT_EQ(m.offer_entity_messages(player, offer).outcome, Offer::Outcome::Queued);
  const std::size_t expected =
      vossik_core::proto::encoded_size(mail_view("a", 2)) + vossik_core::proto::encoded_size(mail_view("b", 7));
  EXPECT_EQ(m.outbox_bytes(player), expected);
  EXPECT_EQ(offer_one(m, player, chat("later")), Offer::Outcome::Queued) << "later offers still fit";
  EXPECT_EQ(mail_waiting(m, player), (std::vector<std::string>{"view a 2", "view b 7", "chat later"}));
}

// An offer refused for the outbox's bytes changes nothing, the messages it would have
// replaced included. A close is never refused: it replaces its form's show or adds a few
// bytes once per form.
TEST(Messages, AnOfferRefusedForItsBytesChangesNothingAndACloseIsNeverRefused) {
  Messages m(MaterialMap::identity(4));
  const auto player = messages_player(1);
  ASSERT_EQ(offer_one(m, player, mail_show("m:f", "t1")), Offer::Outcome::Queued);
  ASSERT_EQ(offer_one(m, player, mail_close("m:g")), Offer::Outcome::Queued);
  ASSERT_EQ(offer_one(m, player, mail_show("m:g", "t1")), Offer::Outcome::Queued);
  ASSERT_EQ(offer_one(m, player, chat(std::string(MAX_OUTBOX_BYTES / 2, 'a'))), Offer::Outcome::Queued);
  const std::size_t held = m.outbox_bytes(player);
  std::vector<ServerMessage> offer{mail_show("m:f", std::string(MAX_OUTBOX_BYTES / 4, 'b')), mail_close("m:g"),
                                   mail_view("v", 3), chat(std::string(MAX_OUTBOX_BYTES / 4, 'c'))};
  EXPECT_EQ(m.offer_entity_messages(player, offer).outcome, Offer::Outcome::Full);
  EXPECT_EQ(m.outbox_bytes(player), held);

  // Filled to the byte, the outbox still takes closes, and refuses anything else.
  std::string fill(MAX_OUTBOX_BYTES - held, 'd');
  while (held + vossik_core::proto::encoded_size(chat(fill)) > MAX_OUTBOX_BYTES) fill.pop_back();
  ASSERT_EQ(offer_one(m, player, chat(fill)), Offer::Outcome::Queued);
  EXPECT_EQ(offer_one(m, player, mail_close("m:h")), Offer::Outcome::Queued);
  EXPECT_EQ(offer_one(m, player, mail_close("m:g")), Offer::Outcome::Queued);
  EXPECT_EQ(offer_one(m, player, mail_show("m:k", "t")), Offer::Outcome::Full);
  const auto waiting = mail_waiting(m, player);
  ASSERT_EQ(waiting.size(), 5U);
  EXPECT_EQ(waiting[0], "show m:f t1") << "the refused offer replaced nothing";
  EXPECT_EQ(waiting[1], "close m:g") << "the show of m:g that followed its close is closed again";
  EXPECT_EQ(waiting.back(), "close m:h");
}

// The views a player may hold are bounded so that its whole inventory at its largest (the main
// view's list, then the contents of the main view and of every other view, each at its most
// slots of the largest stack) is offered and queued: never refused for its own size.
TEST(Messages, TheLargestInventoryAPlayerMayHoldFitsItsOutbox) {
  namespace slots = vossik_core::inventory::slots;
  const vossik_core::proto::StackDef largest{UINT16_MAX, UINT32_MAX, UINT32_MAX, std::string(256, 'd'),
                                             std::vector<std::uint16_t>(27, UINT16_MAX)};
  const auto view = [&](std::size_t n) {
    return server::ViewContents{"a_mod:" + std::string(58, 'v') + std::to_string(n),
                                std::vector<std::optional<vossik_core::proto::StackDef>>(slots::MAX_VIEW_SLOTS, largest),
                                largest};
  };
  std::vector<ServerMessage> offer;
  offer.emplace_back(server::Inventory{std::vector<vossik_core::proto::StackDef>(slots::MAX_VIEW_SLOTS, largest)});
  for (std::size_t n = 0; n <= slots::MAX_VIEWS; ++n) offer.emplace_back(view(n));
  std::size_t bytes = 0;
  for (const auto& m : offer) bytes += vossik_core::proto::encoded_size(m);
  std::cout << "the largest inventory offer: " << bytes << " bytes in " << offer.size() << " messages\n";
  EXPECT_LE(bytes, MAX_OUTBOX_BYTES * 9 / 10) << "with room beside it";
  Messages m(MaterialMap::identity(4));
  EXPECT_EQ(m.offer_entity_messages(messages_player(1), offer).outcome, Offer::Outcome::Queued);
}

// A player who left takes nothing of its outbox or its notices into its next session.
TEST(Messages, AForgottenOutboxIsGoneWithItsNotices) {
  Messages m(MaterialMap::identity(4));
  const auto left = messages_player(1), stays = messages_player(2);
  for (const auto& p : {left, stays}) {
    ASSERT_FALSE(m.push_entity_messages(p, mail_show("m:f", "old")));
    ASSERT_FALSE(m.push_entity_messages(p, removal(1)));
    ASSERT_TRUE(m.tell(p, "old notice"));
  }
  // Left behind: the client took only part of it.
  ASSERT_EQ(m.take_entity_messages(left, Share{0, true}).size(), 1U);
  ASSERT_TRUE(m.outbox_behind(left));
  m.forget_outbox(left);
  EXPECT_EQ(m.outbox_bytes(left), 0U);
  EXPECT_FALSE(m.outbox_behind(left));
  EXPECT_FALSE(m.holds_entity_messages(left));
  EXPECT_TRUE(m.take_entity_messages(left).empty());
  EXPECT_TRUE(m.take_notices(left).empty());
  EXPECT_EQ(m.take_entity_messages(stays).size(), 2U);
  EXPECT_EQ(m.take_notices(stays).size(), 1U);
}

ServerMessage loop_start(std::string id, std::string sound) {
  server::StartLoop start;
  start.loop_id = std::move(id);
  start.sound = std::move(sound);
  return start;
}
ServerMessage loop_stop(std::string id) { return server::StopLoop{std::move(id), 0}; }

// A loop's start and stop are the latest word on the loop, never dropped as passing effects:
// offered while 64 effects wait, they are queued and reach the client, one per loop, in the
// place of what waited for it. The control offers them with no effect waiting.
TEST(Messages, ALoopsStartAndStopWaitByTheLoopAndAreNeverDroppedBehindEffects) {
  for (const std::size_t effects : {std::size_t{0}, MAX_PASSING_MESSAGES}) {
    SCOPED_TRACE(effects == 0 ? "no effect waiting (control)" : "64 effects waiting");
    Messages m(MaterialMap::identity(4));
    const auto player = messages_player(1);
    for (std::size_t i = 0; i < effects; ++i) ASSERT_EQ(offer_one(m, player, server::PlaySound{}), Offer::Outcome::Queued);
    EXPECT_EQ(offer_one(m, player, loop_start("m:rain", "m:hiss")), Offer::Outcome::Queued);
    EXPECT_EQ(offer_one(m, player, loop_start("m:wind", "m:howl")), Offer::Outcome::Queued);
    EXPECT_EQ(offer_one(m, player, loop_stop("m:rain")), Offer::Outcome::Queued);
    EXPECT_EQ(offer_one(m, player, loop_start("m:wind", "m:gale")), Offer::Outcome::Queued);
    std::vector<std::string> waiting = mail_waiting(m, player);
    ASSERT_EQ(waiting.size(), effects + 2);
    waiting.erase(waiting.begin(), waiting.begin() + static_cast<std::ptrdiff_t>(effects));
    EXPECT_EQ(waiting, (std::vector<std::string>{"stop m:rain", "start m:wind m:gale"}));
  }
}

// A stop of a loop the client may be playing is never refused for the outbox's bytes, as a
// close is not; a stop of a loop it never started is bound like anything else, and so is a
// start. A client plays at most MAX_LOOPS loops: a start of one more is refused.
TEST(Messages, AStopOfALoopTheClientMayPlayIsNeverRefusedAndLoopsAreBounded) {
  Messages m(MaterialMap::identity(4));
  const auto player = messages_player(1);
  ASSERT_EQ(offer_one(m, player, loop_start("m:rain", "m:hiss")), Offer::Outcome::Queued);
  static_cast<void>(m.take_entity_messages(player));
  std::string fill(MAX_OUTBOX_BYTES, 'd');
  while (vossik_core::proto::encoded_size(chat(fill)) > MAX_OUTBOX_BYTES) fill.pop_back();
  ASSERT_EQ(offer_one(m, player, chat(fill)), Offer::Outcome::Queued);
  EXPECT_EQ(offer_one(m, player, loop_stop("m:never")), Offer::Outcome::Full);
  EXPECT_EQ(offer_one(m, player, loop_start("m:wind", "m:howl")), Offer::Outcome::Full);
  EXPECT_EQ(offer_one(m, player, loop_stop("m:rain")), Offer::Outcome::Queued) << "the client may be playing it";
  EXPECT_EQ(mail_waiting(m, player).back(), "stop m:rain");

  for (std::size_t i = 0; i < MAX_LOOPS; ++i) {
    ASSERT_EQ(offer_one(m, player, loop_start("m:l" + std::to_string(i), "m:s")), Offer::Outcome::Queued) << i;
  }
  EXPECT_EQ(offer_one(m, player, loop_start("m:one too many", "m:s")), Offer::Outcome::TooMany);
  EXPECT_EQ(offer_one(m, player, loop_start("m:l0", "m:t")), Offer::Outcome::Queued) << "a loop playing may change";
  EXPECT_EQ(offer_one(m, player, loop_stop("m:l1")), Offer::Outcome::Queued);
  EXPECT_EQ(offer_one(m, player, loop_start("m:one more", "m:s")), Offer::Outcome::Queued) << "a stop made room";
}

// Every close a stalled player may have waiting fits well inside the byte bound: 256 dialogs
// under the longest form id a mod may use, each shown and then closed while the client takes
// nothing. Shown again, each waits as a close and a show; the closes of them all stay small.
TEST(Messages, TheClosesOfEveryDialogAPlayerMayHoldStayFarInsideTheBound) {
  Messages m(MaterialMap::identity(4));
  const auto player = messages_player(1);
  const auto form = [](std::size_t i) {
    std::string id = "m:" + std::to_string(i);
    id.resize(vossik_core::proto::MAX_FORM_ID, 'x');
    return id;
  };
  for (std::size_t i = 0; i < 256; ++i) ASSERT_EQ(offer_one(m, player, mail_show(form(i), "t")), Offer::Outcome::Queued);
  static_cast<void>(m.take_entity_messages(player));
  std::string fill(MAX_OUTBOX_BYTES, 'd');
  while (vossik_core::proto::encoded_size(chat(fill)) > MAX_OUTBOX_BYTES) fill.pop_back();
  ASSERT_EQ(offer_one(m, player, chat(fill)), Offer::Outcome::Queued);
  const std::size_t full = m.outbox_bytes(player);
  for (int round = 0; round < 3; ++round) {
    for (std::size_t i = 0; i < 256; ++i) {
      ASSERT_EQ(offer_one(m, player, mail_close(form(i))), Offer::Outcome::Queued);
      ASSERT_EQ(offer_one(m, player, mail_show(form(i), "again")), Offer::Outcome::Full);
    }
  }
  EXPECT_LE(m.outbox_bytes(player) - full, std::size_t{256} * (vossik_core::proto::MAX_FORM_ID + 8))
      << "one close a form, each of the longest id";
  EXPECT_LE(m.outbox_bytes(player), MAX_OUTBOX_BYTES + MAX_OUTBOX_BYTES / 16);
}

// What a client was given is kept per session: the forms it took a show of and no close since,
// each with the revision of the tree it took last, and how many entity messages it took, which
// start again with each session. What waits counts as held once taken; an update of a form the
// client does not hold leaves as a show, and a show of one it holds as an update. Dialogs are
// offered as the bytes they were encoded to, and read back as they were.
TEST(Messages, TheFormsAndEntityMessagesAClientTookAreKeptForItsSession) {
  Messages m(MaterialMap::identity(4));
  m.require_sessions();
  const auto player = messages_player(1);
  using Forms = std::map<std::string, DialogRevision>;
  const auto dialog = [&](const ServerMessage& message, DialogRevision revision) {
    const bool update = std::holds_alternative<server::UpdateDialog>(message);
    std::string form =
        update ? std::get<server::UpdateDialog>(message).form : std::get<server::ShowDialog>(message).form;
    auto bytes = std::make_shared<const std::vector<std::uint8_t>>(vossik_core::proto::encode_server_message(message));
    return m.offer_dialog(player, std::move(form), update, std::move(bytes), revision).outcome;
  };
  const auto take = [&](std::uint64_t session) {
    std::vector<std::string> out;
    for (const auto& w : m.take_entity_messages(player, Share{}, session)) out.push_back(mail_describe(w));
    return out;
  };
  m.open_outbox(player, 1);
  ASSERT_EQ(dialog(mail_show("m:a", "t"), 1), Offer::Outcome::Queued);
  ASSERT_EQ(dialog(mail_show("m:b", "t"), 2), Offer::Outcome::Queued);
  std::vector<ServerMessage> first{removal(1), removal(2)};
  ASSERT_EQ(m.offer_entity_messages(player, first).outcome, Offer::Outcome::Queued);
  EXPECT_EQ(m.dialogs_held(player).forms, (Forms{{"m:a", 1}, {"m:b", 2}})) << "what waits counts as held";
  EXPECT_TRUE(m.forms_given(player).empty()) << "but is not given before it is taken";
  static_cast<void>(take(1));
  ASSERT_EQ(offer_one(m, player, mail_close("m:a")), Offer::Outcome::Queued);
  ASSERT_EQ(dialog(mail_update("m:b", "u"), 3), Offer::Outcome::Queued);
  EXPECT_EQ(m.forms_given(player), (Forms{{"m:a", 1}, {"m:b", 2}})) << "the close and the update still wait";
  EXPECT_EQ(m.dialogs_held(player).forms, (Forms{{"m:b", 3}}));
  EXPECT_EQ(m.entity_outbox(player).taken, 2U);
  EXPECT_EQ(take(1), (std::vector<std::string>{"close m:a", "update m:b u"})) << "an update of a form it holds";
  EXPECT_EQ(m.forms_given(player), (Forms{{"m:b", 3}}));

  // A show whose place a close took before the client read it leaves nothing behind.
  ASSERT_EQ(dialog(mail_show("m:d", "t"), 4), Offer::Outcome::Queued);
  ASSERT_EQ(offer_one(m, player, mail_close("m:d")), Offer::Outcome::Queued);
  static_cast<void>(take(1));
  EXPECT_EQ(m.forms_given(player), (Forms{{"m:b", 3}}));

  m.open_outbox(player, 2);  // a newer connection
  EXPECT_TRUE(m.forms_given(player).empty());
  EXPECT_EQ(m.dialogs_held(player).room, MAX_OUTBOX_BYTES);
  EXPECT_EQ(m.entity_outbox(player).taken, 0U);
  ASSERT_EQ(dialog(mail_show("m:c", "t"), 5), Offer::Outcome::Queued);
  ASSERT_EQ(dialog(mail_update("m:b", "v"), 6), Offer::Outcome::Queued);
  EXPECT_EQ(take(2), (std::vector<std::string>{"show m:c t", "show m:b v"}))
      << "the newer client never took m:b: its update leaves as a show";
  EXPECT_EQ(m.forms_given(player), (Forms{{"m:b", 6}, {"m:c", 5}}));

  static_cast<void>(m.close_outbox(player, 2));
  m.open_outbox(player, 1);  // the older one takes over again
  EXPECT_EQ(m.forms_given(player), (Forms{{"m:b", 3}})) << "what the newer client took is not the older one's";
  ASSERT_EQ(dialog(mail_show("m:b", "w"), 7), Offer::Outcome::Queued);
  EXPECT_EQ(take(1), (std::vector<std::string>{"update m:b w"}))
      << "the older client holds m:b: a show of it leaves as an update";
  EXPECT_EQ(m.forms_given(player), (Forms{{"m:b", 7}}));
  static_cast<void>(m.close_outbox(player, 1));
  EXPECT_EQ(m.dialogs_held(player).room, 0U) << "no session, no room";
}

}  // namespace
}  // namespace vossik_server::transport::endpoint
