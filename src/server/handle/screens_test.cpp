#include "server/handle/screens.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <malloc.h>

#include <string>
#include <variant>
#include <vector>

#include "core/script/lua_vm.hpp"

namespace vossik_server::handle {
namespace {

using transport::endpoint::Shared;
using vossik_core::identity::PlayerUuid;
using vossik_core::ui::host::ShowRequest;
namespace server = vossik_core::proto::server;
namespace widget = vossik_core::ui::tree::widget;

const std::string HEX = std::string(62, '0') + "ab";
const std::string HEX_CAPS = std::string(62, '0') + "AB";

PlayerUuid uuid(const std::string& text) { return *PlayerUuid::from_hex(text); }

// Runtime 0..6 have world ids (5 and 6 are 15 and 16); 7 has none; 8 and beyond are unknown.
// The player HEX is in the world.
std::shared_ptr<Shared> make_shared_state(bool identity = false) {
  transport::endpoint::Startup s;
  s.control = std::make_shared<sim::Control>();
  s.max_players = 4;
  s.material_map = identity ? vossik_core::persist::MaterialMap::identity(8)
                            : vossik_core::persist::MaterialMap(
                                  {0, 1, 2, 3, 4, 15, 16, vossik_core::persist::MaterialMap::UNMAPPED}, {}, {});
  auto shared = Shared::create(std::move(s));
  shared->add_player(*PlayerUuid::from_hex(HEX), shared->spawn());
  return shared;
}

ShowRequest request(std::string player, std::string form, bool update = false) {
  ShowRequest r;
  r.player = std::move(player);
  r.form = std::move(form);
  r.tree.nodes.push_back({widget::Label{"hi"}, "", {}, {}, 0, {}, {}, 0, 0});
  r.update = update;
  return r;
}

TEST(Screens, RecordsTheTextBeforeTheFirstColonAsOwner) {
  struct Case {
    const char* why;
    std::string form;
    std::string owner;
  };
  const std::vector<Case> cases = {
      {"one colon", "m:menu", "m"},
      {"two colons: up to the first", "m:sub:menu", "m"},
      {"no colon: the whole id", "menu", "menu"},
      {"empty namespace", ":menu", ""},
  };
  auto shared = make_shared_state();
  Screens screens(shared);
  for (const auto& c : cases) {
    EXPECT_TRUE(screens.show(request(HEX, c.form))) << c.why;
    EXPECT_EQ(screens.owner_of(uuid(HEX), c.form), c.owner) << c.why;
  }
}

TEST(Screens, OnlyPlayerIdsOfSixtyFourHexDigitsAreServed) {
  struct Case {
    const char* why;
    std::string player;
  };
  const std::vector<Case> cases = {
      {"63 digits", std::string(63, 'a')},
      {"65 digits", std::string(65, 'a')},
      {"not hexadecimal", std::string(63, 'a') + "g"},
      {"empty", ""},
  };
  auto shared = make_shared_state();
  Screens screens(shared);
  for (const auto& c : cases) {
    EXPECT_FALSE(screens.show(request(c.player, "m:menu"))) << c.why;
    EXPECT_FALSE(screens.set_hover(c.player, {{3, "x"}})) << c.why;
    EXPECT_FALSE(screens.close(c.player, "m:menu")) << c.why;
  }
  EXPECT_EQ(screens.open_count(), 0U);
  // A valid id of the same bytes as the bad ones received nothing.
  EXPECT_TRUE(shared->take_entity_messages(uuid(std::string(64, 'a'))).empty());
}

// A valid id that belongs to no player in the world gets no outbox: nothing is queued for it,
// however many such ids a mod invents, and a player who left gets nothing more.
TEST(Screens, IdsOfNoPlayerInTheWorldAreRefusedAndGetNoOutbox) {
  auto shared = make_shared_state();
  Screens screens(shared);
  const std::string stranger = std::string(63, '0') + "1";
  EXPECT_FALSE(screens.show(request(stranger, "m:menu")));
  EXPECT_FALSE(screens.set_hover(stranger, {{3, "x"}}));
  EXPECT_FALSE(screens.close(stranger, "m:menu"));
  EXPECT_EQ(screens.open_count(), 0U);
  EXPECT_TRUE(shared->take_entity_messages(uuid(stranger)).empty());

  ASSERT_TRUE(screens.show(request(HEX, "m:menu")));
  shared->take_entity_messages(uuid(HEX));
  shared->remove_player(uuid(HEX));
  EXPECT_FALSE(screens.show(request(HEX, "m:other")));
  EXPECT_FALSE(screens.set_hover(HEX, {}));
  EXPECT_TRUE(screens.close(HEX, "m:menu")) << "the record is forgotten";
  EXPECT_TRUE(shared->take_entity_messages(uuid(HEX)).empty()) << "nothing queued once the player left";
}

// A player id reads the same in small and capital digits: a dialog shown under one spelling is
// found, closed and forgotten under any other, so its events reach the mod that opened it.
TEST(Screens, SmallAndCapitalDigitsNameTheSameDialog) {
  struct Case {
    const char* why;
    std::string shown;
    std::string closed;
  };
  const std::vector<Case> cases = {
      {"shown in capitals, closed in small digits", HEX_CAPS, HEX},
      {"shown in small digits, closed in capitals", HEX, HEX_CAPS},
      {"shown in mixed digits, closed in capitals", std::string(62, '0') + "aB", HEX_CAPS},
  };
  for (const auto& c : cases) {
    auto shared = make_shared_state();
    Screens screens(shared);
    ASSERT_TRUE(screens.show(request(c.shown, "m:menu"))) << c.why;
    EXPECT_EQ(screens.owner_of(uuid(HEX), "m:menu"), "m") << c.why;
    shared->take_entity_messages(uuid(HEX));

    EXPECT_TRUE(screens.close(c.closed, "m:menu")) << c.why;
    EXPECT_FALSE(screens.owner_of(uuid(HEX), "m:menu")) << c.why;
    EXPECT_FALSE(screens.close(c.shown, "m:menu")) << c.why << ": closed once already";
    auto sent = shared->take_entity_messages(uuid(HEX));
    ASSERT_EQ(sent.size(), 1U) << c.why << ": the second close waits as the first";
    EXPECT_EQ(std::get<server::CloseDialog>(sent[0]).form, "m:menu") << c.why;
  }

  auto shared = make_shared_state();
  Screens screens(shared);
  ASSERT_TRUE(screens.show(request(HEX_CAPS, "m:menu")));
  ASSERT_TRUE(screens.show(request(HEX, "m:menu", true)));
  EXPECT_EQ(screens.open_count(), 1U) << "an update in the other spelling replaces the one record";
  ASSERT_TRUE(screens.show(request(HEX_CAPS, "m:other")));
  screens.forget_player(uuid(HEX));
  EXPECT_EQ(screens.open_count(), 0U) << "a leave forgets the player's dialogs, however they were named";
}

TEST(Screens, ShowSendsTheDialogThenTheInventoryViews) {
  auto shared = make_shared_state();
  Screens screens(shared);
  const PlayerUuid p = uuid(HEX);
  ASSERT_TRUE(screens.show(request(HEX, "m:menu")));
  auto sent = shared->take_entity_messages(p);
  ASSERT_EQ(sent.size(), 1U) << "no inventory, no views";
  EXPECT_EQ(std::get<server::ShowDialog>(sent[0]).form, "m:menu");

  shared->ensure_inventory(p);
  auto r = request(HEX, "m:menu", true);
  r.compact = true;
  ASSERT_TRUE(screens.show(std::move(r)));
  sent = shared->take_entity_messages(p);
  ASSERT_EQ(sent.size(), 1U + shared->view_updates(p).size());
  const auto& update = std::get<server::UpdateDialog>(sent[0]);
  EXPECT_TRUE(update.compact);
  EXPECT_EQ(update.tree.nodes.size(), 1U);
  EXPECT_EQ(std::get<server::ViewContents>(sent[1]).view, "player:main");
  EXPECT_EQ(screens.owner_of(uuid(HEX), "m:menu"), "m");
}

TEST(Screens, ShapeEditorsCarryWorldIds) {
  auto editor_request = [] {
    auto r = request(HEX, "m:carve");
    widget::ShapeEditor editor;
    editor.material = 5;
    editor.cells = {0, 5, 6, 7, 8, 200, 3};
    r.tree.nodes.push_back({editor, "", {}, {}, 0, {}, {}, 0, 0});
    r.tree.nodes.push_back({widget::Slider{0, 7, 7}, "", {}, {}, 0, {}, {}, 0, 0});
    return r;
  };
  struct Case {
    const char* why;
    bool identity;
    std::uint16_t material;
    std::vector<std::uint16_t> cells;
  };
  const std::vector<Case> cases = {
      {"translated; unmapped and unknown ids become 1, empty cells stay 0", false, 15, {0, 15, 16, 1, 1, 1, 3}},
      {"an identity table sends every id unchanged", true, 5, {0, 5, 6, 7, 8, 200, 3}},
  };
  for (const auto& c : cases) {
    auto shared = make_shared_state(c.identity);
    Screens screens(shared);
    ASSERT_TRUE(screens.show(editor_request())) << c.why;
    auto sent = shared->take_entity_messages(uuid(HEX));
    ASSERT_EQ(sent.size(), 1U);
    const auto& nodes = std::get<server::ShowDialog>(sent[0]).tree.nodes;
    const auto& editor = std::get<widget::ShapeEditor>(nodes[1].widget);
    EXPECT_EQ(editor.material, c.material) << c.why;
    EXPECT_EQ(editor.cells, c.cells) << c.why;
    EXPECT_EQ(std::get<widget::Slider>(nodes[2].widget).value, 7) << "other widgets are not translated";
  }
}

TEST(Screens, HoverLinesTranslateEveryIdAndKeepTheirOrder) {
  auto shared = make_shared_state();
  Screens screens(shared);
  ASSERT_TRUE(screens.set_hover(HEX, {{6, "six"}, {0, "air"}, {7, "none"}, {300, "far"}}));
  auto sent = shared->take_entity_messages(uuid(HEX));
  ASSERT_EQ(sent.size(), 1U);
  const std::vector<std::pair<std::uint16_t, std::string>> lines = {{16, "six"}, {0, "air"}, {1, "none"}, {1, "far"}};
  EXPECT_EQ(std::get<server::HoverLines>(sent[0]).lines, lines);
  ASSERT_TRUE(screens.set_hover(HEX, {}));
  sent = shared->take_entity_messages(uuid(HEX));
  ASSERT_EQ(sent.size(), 1U);
  EXPECT_TRUE(std::get<server::HoverLines>(sent[0]).lines.empty()) << "an empty list still sends";
}

// A player who is never drained: dialogs are never dropped by a count of messages, so the
// 61st is recorded and waits with the others; hover lines shown again wait once, the newest.
TEST(Screens, ASixtyFirstDialogIsRecordedAndWaitsAndHoverLinesWaitOnce) {
  auto shared = make_shared_state();
  Screens screens(shared);
  for (int i = 0; i < 61; ++i) ASSERT_TRUE(screens.show(request(HEX, "m:d" + std::to_string(i)))) << i;
  EXPECT_EQ(screens.owner_of(uuid(HEX), "m:d60"), "m");
  EXPECT_EQ(screens.owner_of(uuid(HEX), "m:d0"), "m") << "earlier records stay";
  for (int i = 0; i < 61; ++i) ASSERT_TRUE(screens.set_hover(HEX, {{6, std::to_string(i)}}));
  const auto sent = shared->take_entity_messages(uuid(HEX));
  ASSERT_EQ(sent.size(), 62U);
  EXPECT_EQ(std::get<server::ShowDialog>(sent[60]).form, "m:d60");
  EXPECT_EQ(std::get<server::HoverLines>(sent[61]).lines[0].second, "60");
}

// Records are bounded: a mod cannot grow the table without end, whatever ids it invents.
TEST(Screens, TheOpenTableIsBounded) {
  auto shared = make_shared_state();
  Screens screens(shared);
  for (std::size_t i = 0; i < MAX_OPEN_DIALOGS_PER_PLAYER; ++i) {
    ASSERT_TRUE(screens.show(request(HEX, "m:d" + std::to_string(i))));
    shared->take_entity_messages(uuid(HEX));
  }
  EXPECT_FALSE(screens.show(request(HEX, "m:one-more")));
  EXPECT_TRUE(shared->take_entity_messages(uuid(HEX)).empty()) << "a refused dialog is not sent";
  EXPECT_TRUE(screens.show(request(HEX, "m:d0", true))) << "an open dialog may still be updated";
  shared->take_entity_messages(uuid(HEX));

  // Fill the table with other players who then leave; one stays in the world and keeps its
  // entries.
  shared->remove_player(uuid(HEX));
  auto joined = PlayerUuid{};
  joined.bytes[0] = 0xee;
  shared->add_player(joined, shared->spawn());
  std::size_t id = 1;
  auto text_of = [](std::size_t n) {
    PlayerUuid p;
    p.bytes[30] = static_cast<std::uint8_t>(n >> 8);
    p.bytes[31] = static_cast<std::uint8_t>(n);
    return p.to_hex();
  };
  for (std::size_t i = 0; i < 3; ++i) ASSERT_TRUE(screens.show(request(joined.to_hex(), "m:j" + std::to_string(i))));
  shared->take_entity_messages(joined);
  while (screens.open_count() < MAX_OPEN_DIALOGS) {
    const std::string text = text_of(id++);
    shared->add_player(uuid(text), shared->spawn());
    for (std::size_t i = 0; i < MAX_OPEN_DIALOGS_PER_PLAYER && screens.open_count() < MAX_OPEN_DIALOGS; ++i) {
      ASSERT_TRUE(screens.show(request(text, "m:d" + std::to_string(i))));
      shared->take_entity_messages(uuid(text));
    }
    shared->remove_player(uuid(text));
  }
  shared->add_player(uuid(text_of(id)), shared->spawn());
  ASSERT_TRUE(screens.show(request(text_of(id), "m:new")));
  EXPECT_EQ(screens.open_count(), 4U) << "players who left lose their entries first";
  EXPECT_EQ(screens.owner_of(joined, "m:j2"), "m");
}

}  // namespace
}  // namespace vossik_server::handle

namespace vossik_server::handle {
namespace {

// The trees kept for a player's open dialogs are bounded: a show that would take them past the
// bound is refused with the reason and neither sent nor recorded; an update of an open dialog
// counts in place of its tree, and a close gives its room back.
TEST(Screens, TheTreesKeptForAPlayersOpenDialogsAreBounded) {
  auto shared = make_shared_state();
  Screens screens(shared);
  // About a megabyte kept: 900 labels of 1000 bytes.
  const auto large = [](std::string form, bool update = false) {
    ShowRequest r = request(HEX, std::move(form), update);
    for (int i = 0; i < 900; ++i)
      r.tree.nodes.push_back({widget::Label{std::string(1000, 'x')}, "", {}, {}, 0, {}, {}, 0, 0});
    return r;
  };
  std::size_t shown = 0;
  vossik_core::ui::host::Answer answer;
  while ((answer = screens.show(large("m:d" + std::to_string(shown))))) {
    ++shown;
    static_cast<void>(shared->take_entity_messages(uuid(HEX)));
  }
  ASSERT_GE(shown, 4U);
  EXPECT_LE(screens.open_bytes(), MAX_OPEN_DIALOG_BYTES_PER_PLAYER);
  EXPECT_NE(answer.refusal.find("show_dialog: player " + HEX + "'s other open dialogs hold "), std::string::npos)
      << answer.refusal;
  EXPECT_NE(answer.refusal.find("would pass their limit of 8388608 bytes; nothing was queued"), std::string::npos)
      << answer.refusal;
  EXPECT_FALSE(screens.owner_of(uuid(HEX), "m:d" + std::to_string(shown))) << "the refused dialog is not recorded";
  EXPECT_TRUE(shared->take_entity_messages(uuid(HEX)).empty()) << "nor sent";

  const std::size_t held = screens.open_bytes();
  EXPECT_TRUE(screens.show(large("m:d0", true))) << "an update counts in place of the tree it replaces";
  EXPECT_EQ(screens.open_bytes(), held);
  ASSERT_TRUE(screens.close(HEX, "m:d0"));
  EXPECT_LT(screens.open_bytes(), held);
  EXPECT_TRUE(screens.show(large("m:again"))) << "a close gives its room back";
  EXPECT_EQ(screens.open_dialogs(uuid(HEX)).size(), shown);
  screens.forget_player(uuid(HEX));
  EXPECT_EQ(screens.open_bytes(), 0U);
}

#if defined(__SANITIZE_ADDRESS__)
// AddressSanitizer's allocator, which serves every allocation under it (g++ ships no header).
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#endif

// The heap in use, as the allocator counts it.
std::size_t heap_in_use() {
#if defined(__SANITIZE_ADDRESS__)
  return __sanitizer_get_current_allocated_bytes();
#else
  const struct mallinfo2 info = mallinfo2();
  return info.uordblks + info.hblkhd;
#endif
}

// Shows HEX dialogs "m:d0", "m:d1", ... of `nodes` copies of `node` until a bound refuses one,
// calling `after` after each show taken; answers how many were taken.
template <class After>
std::size_t show_until_refused(Screens& screens, const vossik_core::ui::tree::Node& node, std::size_t nodes,
                               After after) {
  std::size_t shown = 0;
  for (;;) {
    ShowRequest r = request(HEX, "m:d" + std::to_string(shown));
    r.tree.nodes.assign(nodes, node);
    if (!screens.show(std::move(r))) return shown;
    ++shown;
    after();
  }
}

// What the kept dialogs are counted is the heap they hold. A dropdown's empty option is one
// wire byte but a whole string in a tree: dialogs of 900 dropdowns of 256 empty options each,
// shown until the player's bound refuses one, hold within a quarter of what they are counted
// (as a tree kept, they held 15 times that). The control is labels of 1,000 bytes, whose wire
// bytes are their memory either way.
TEST(Screens, WhatTheKeptDialogsAreCountedIsTheHeapTheyHold) {
  struct Case {
    const char* why;
    vossik_core::ui::tree::Node node;
  };
  const std::vector<Case> cases = {
      {"labels of 1,000 bytes (control)", {widget::Label{std::string(1000, 'x')}, "", {}, {}, 0, {}, {}, 0, 0}},
      {"dropdowns of 256 empty options",
       {widget::Dropdown{std::vector<std::string>(256), 0}, "", {}, {}, 0, {}, {}, 0, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    auto shared = make_shared_state();
    Screens screens(shared);
    const std::size_t before = heap_in_use();
    const std::size_t shown = show_until_refused(screens, c.node, 900,
                                                 [&] { static_cast<void>(shared->take_entity_messages(uuid(HEX))); });
    const std::size_t grown = heap_in_use() - before;
    const std::size_t counted = screens.open_bytes();
    fmt::print("{}: {} dialogs counted {} bytes, the heap grew {} bytes\n", c.why, shown, counted, grown);
    ASSERT_GE(shown, 8U);
    EXPECT_LE(counted, MAX_OPEN_DIALOG_BYTES_PER_PLAYER);
    EXPECT_LE(static_cast<double>(grown), 1.25 * static_cast<double>(counted)) << "the heap past what is counted";
    EXPECT_LE(static_cast<double>(counted), 1.25 * static_cast<double>(grown)) << "counted far past the heap";
    screens.forget_player(uuid(HEX));
  }
}

// A client that reads nothing: dialogs are shown to it until a bound refuses one, so that its
// outbox is full of them. What waits is the very encoding its open dialog keeps: the heap grows
// within a quarter of what the outbox and the kept store count together, and, as the two share
// the bytes, within a quarter of the kept store's count alone. Dropdowns of 256 empty options
// are where a tree outweighs its wire bytes (one byte an option on the wire, a whole string in a
// tree: a waiting tree held 31 times what the outbox counted); labels of 1,000 bytes, whose wire
// bytes are their memory either way, are the control.
TEST(Screens, DialogsWaitingForAClientThatReadsNothingHoldWhatTheOutboxCounts) {
  struct Case {
    const char* why;
    vossik_core::ui::tree::Node node;
    std::size_t nodes;
  };
  const std::vector<Case> cases = {
      {"900 labels of 1,000 bytes (control)",
       {widget::Label{std::string(1000, 'x')}, "", {}, {}, 0, {}, {}, 0, 0},
       900},
      {"3,600 dropdowns of 256 empty options",
       {widget::Dropdown{std::vector<std::string>(256), 0}, "", {}, {}, 0, {}, {}, 0, 0},
       3600},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    auto shared = make_shared_state();
    Screens screens(shared);
    const std::size_t before = heap_in_use();
    const std::size_t shown = show_until_refused(screens, c.node, c.nodes, [] {});
    const std::size_t grown = heap_in_use() - before;
    const std::size_t waiting = shared->outbox_bytes(uuid(HEX));
    const std::size_t kept = screens.open_bytes();
    fmt::print("{}: {} dialogs wait; the outbox counts {} bytes, the kept store {}; the heap grew {} bytes\n", c.why,
               shown, waiting, kept, grown);
    ASSERT_GE(shown, 7U);
    EXPECT_GE(waiting, 7U * 1024 * 1024) << "the outbox is about full";
    EXPECT_LE(static_cast<double>(grown), 1.25 * static_cast<double>(waiting + kept))
        << "the heap past what the outbox and the kept store count together";
    EXPECT_LE(static_cast<double>(grown), 1.25 * static_cast<double>(kept)) << "what waits is held twice";

    // Read at last, every dialog comes once, in order, as it was shown.
    const auto sent = shared->take_entity_messages(uuid(HEX));
    ASSERT_EQ(sent.size(), shown);
    for (std::size_t i = 0; i < shown; ++i) {
      const auto* show = std::get_if<server::ShowDialog>(&sent[i]);
      ASSERT_NE(show, nullptr) << i;
      EXPECT_EQ(show->form, "m:d" + std::to_string(i));
      EXPECT_EQ(show->tree.nodes.size(), c.nodes);
    }
    screens.forget_player(uuid(HEX));
  }
}

// A dialog the client could not take in one frame is neither sent nor recorded.
TEST(Screens, ADialogPastOneFrameIsRefused) {
  auto shared = make_shared_state();
  Screens screens(shared);
  ShowRequest big = request(HEX, "m:big");
  for (int i = 0; i < 1100; ++i)
    big.tree.nodes.push_back({widget::Label{std::string(1000, 'x')}, "", {}, {}, 0, {}, {}, 0, 0});
  EXPECT_FALSE(screens.show(std::move(big)));
  EXPECT_FALSE(screens.owner_of(uuid(HEX), "m:big"));
  EXPECT_TRUE(shared->take_entity_messages(uuid(HEX)).empty());
  EXPECT_TRUE(screens.show(request(HEX, "m:small")));
}

// A mod's call through the real adapter: a player text that names no player is the answer
// false, never an error, and a player in the world gets the dialog.
TEST(Screens, AScriptReachesPlayersThroughTheAdapter) {
  auto shared = make_shared_state();
  auto screens = std::make_shared<Screens>(shared);
  auto vm = vossik_core::script::lua_vm::LuaVm::create(64ull * 1024 * 1024, 10'000'000);
  ASSERT_TRUE(vm);
  ASSERT_TRUE(vm->load_mod("m",
                           "function SHOW(p) return game.show_dialog{ player = p, form = 'menu',"
                           " tree = { type = 'button', text = 'ok' } } end",
                           "/nonexistent"));
  vm->set_dialog_access(screens);
  const auto call = [&](const std::string& player) {
    lua_State* L = vm->lua();
    lua_rawgeti(L, LUA_REGISTRYINDEX, vm->environments().at("m"));
    lua_getfield(L, -1, "SHOW");
    lua_remove(L, -2);
    lua_pushlstring(L, player.data(), player.size());
    auto called = vm->call_armed(1, 1);
    EXPECT_TRUE(called) << (called ? "" : called.error().text());
    const std::string out = lua_isboolean(L, -1) ? (lua_toboolean(L, -1) ? "true" : "false") : "?";
    lua_settop(L, 0);
    return out;
  };
  EXPECT_EQ(call("nobody"), "false");
  EXPECT_EQ(call(std::string(64, 'f')), "false") << "no such player in the world";
  EXPECT_EQ(call(HEX), "true");
  EXPECT_EQ(screens->owner_of(uuid(HEX), "m:menu"), "m");
  const auto sent = shared->take_entity_messages(uuid(HEX));
  ASSERT_FALSE(sent.empty());
  EXPECT_EQ(std::get<server::ShowDialog>(sent[0]).form, "m:menu");
}

}  // namespace
}  // namespace vossik_server::handle

namespace vossik_server::handle {
namespace {

// A player's outbox holds at most 8 MiB: a dialog or hover lines that would pass it are
// refused with the reason for the mod, nothing is recorded, and what waits is kept.
TEST(Screens, AnOutboxPastEightMebibytesRefusesTheMessageAndKeepsWhatWaits) {
  auto shared = make_shared_state(true);
  Screens screens(shared);
  // Eight large messages and a smaller one leave some 38 KB of room.
  for (int i = 0; i < 8; ++i) {
    ASSERT_FALSE(shared->push_entity_messages(uuid(HEX), server::Chat{std::nullopt, std::string(1'000'000, 'a')}))
        << i;
  }
  ASSERT_FALSE(shared->push_entity_messages(uuid(HEX), server::Chat{std::nullopt, std::string(350'000, 'b')}));
  const std::size_t held = shared->outbox_bytes(uuid(HEX));
  ASSERT_GT(held, 8'340'000u);
  ASSERT_LE(held, transport::endpoint::MAX_OUTBOX_BYTES);

  ShowRequest big = request(HEX, "m:one-more");
  for (int i = 0; i < 50; ++i)
    big.tree.nodes.push_back({widget::Label{std::string(1000, 'x')}, "", {}, {}, 0, {}, {}, 0, 0});
  const auto refused = screens.show(std::move(big));
  EXPECT_FALSE(refused);
  EXPECT_EQ(
      refused.refusal.rfind(
          "show_dialog: player " + HEX + "'s outbox holds " + std::to_string(held) + " bytes, and this message of ", 0),
      0u)
      << refused.refusal;
  EXPECT_NE(refused.refusal.find("would pass its limit of 8388608 bytes; nothing was queued"), std::string::npos);
  EXPECT_FALSE(screens.owner_of(uuid(HEX), "m:one-more"));
  std::vector<vossik_core::ui::host::HoverLine> lines;
  for (std::uint16_t m = 0; m < 256; ++m) lines.emplace_back(m, std::string(256, 'h'));
  const auto hover = screens.set_hover(HEX, std::move(lines));
  EXPECT_FALSE(hover);
  EXPECT_EQ(hover.refusal.rfind("set_hover: player ", 0), 0u) << hover.refusal;
  EXPECT_TRUE(screens.show(request(HEX, "m:small"))) << "a small dialog still fits";

  // Nothing waiting was lost: the nine messages go out, then the small dialog.
  const auto sent = shared->take_entity_messages(uuid(HEX));
  ASSERT_EQ(sent.size(), 10u);
  for (std::size_t i = 0; i < 9; ++i) EXPECT_TRUE(std::holds_alternative<server::Chat>(sent[i])) << i;
  EXPECT_EQ(std::get<server::ShowDialog>(sent[9]).form, "m:small");
  EXPECT_EQ(shared->outbox_bytes(uuid(HEX)), 0u);
}

// Closing a form that was never shown, or one already closed, queues nothing: a mod closing
// made-up forms cannot grow the outbox of a player who takes nothing. The one shown is closed.
TEST(Screens, ClosingFormsNeverShownQueuesNothing) {
  auto shared = make_shared_state();
  Screens screens(shared);
  ASSERT_TRUE(screens.show(request(HEX, "m:menu")));
  for (int i = 0; i < 10'000; ++i) EXPECT_FALSE(screens.close(HEX, "m:made_up_" + std::to_string(i)));
  EXPECT_TRUE(screens.close(HEX, "m:menu"));
  auto sent = shared->take_entity_messages(uuid(HEX));
  std::size_t closes = 0;
  for (const auto& m : sent) {
    if (const auto* c = std::get_if<server::CloseDialog>(&m)) {
      ++closes;
      EXPECT_EQ(c->form, "m:menu");
    }
  }
  EXPECT_EQ(closes, 1U);
}

}  // namespace
}  // namespace vossik_server::handle
