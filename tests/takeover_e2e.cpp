// g++ 12 may destroy a temporary twice when its full-expression holds co_await: nothing
// with a destructor is built inside a co_await expression here.
//
// An older connection taking over through the real server: a player is in the world on one
// connection and joins again on a second; while the second is current, a mod updates a dialog
// the first client holds, shows it another, and changes the player's HUD value and sky. When
// the second connection ends, the first client ends holding what the server holds for the
// player: both dialogs with their current trees (each form shown once), the HUD value and the
// sky modifier. The control makes the same changes with no second connection.
//
// Connections that come and go while a mod updates a menu every tick: each connection, while
// current, holds the menu as the server holds it, a newer one from its first turn, and no
// client is shown the menu twice or sent an update of a menu it does not hold.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "support/modded_server.hpp"

namespace {

using namespace vossik_test::e2e;
namespace widget = vossik_core::ui::tree::widget;
using Value = vossik_core::hud::state::Value;

constexpr std::string_view HOLD = R"(
game.register_action{ id = 'first', description = 'Shows the menu and the first stage' }
game.register_action{ id = 'change', description = 'Changes the menu, shows the quest, the second stage and a dim sky' }
game.register_on_action(function(e)
  if not e.pressed then return end
  if e.id == 'hold:first' then
    local shown = game.show_dialog{ player = e.player, form = 'menu', tree = { type = 'label', text = 'one' } }
    local hud = game.set_hud(e.player, { stage = 1 })
    game.log('first: ' .. tostring(shown) .. ' ' .. tostring(hud))
  elseif e.id == 'hold:change' then
    local updated = game.update_dialog{ player = e.player, form = 'menu', tree = { type = 'container', children = {
      { type = 'label', text = 'two' }, { type = 'label', text = 'three' } } } }
    local quest = game.show_dialog{ player = e.player, form = 'quest', tree = { type = 'container', children = {
      { type = 'button', name = 'go', text = 'Go' } } } }
    local hud = game.set_hud(e.player, { stage = 2 })
    local sky = game.set_sky_modifier(e.player, { intensity = 0.5 })
    game.log('change: ' .. tostring(updated) .. ' ' .. tostring(quest) .. ' ' .. tostring(hud) .. ' ' .. tostring(sky))
  end
end)
)";

using Forms = std::map<std::string, std::vector<std::string>>;

// What one client holds of the player's dialogs (each as the texts of its nodes, "container"
// for a container), HUD values and sky modifier, as its messages tell it.
struct Holds {
  Forms forms;
  std::size_t shown_twice = 0;  // shows of a form the client held already
  std::map<std::string, std::vector<std::pair<std::string, Value>>> hud;
  std::optional<float> sky;

  static std::vector<std::string> texts(const vossik_core::ui::tree::Tree& tree) {
    std::vector<std::string> out;
    for (const auto& node : tree.nodes) {
      if (const auto* label = std::get_if<widget::Label>(&node.widget)) {
        out.push_back(label->text);
      } else if (const auto* button = std::get_if<widget::Button>(&node.widget)) {
        out.push_back(button->text);
      } else {
        out.emplace_back("container");
      }
    }
    return out;
  }
  void note(const proto::ServerMessage& m) {
    if (const auto* show = std::get_if<proto::server::ShowDialog>(&m)) {
      shown_twice += forms.contains(show->form) ? 1 : 0;
      forms[show->form] = texts(show->tree);
    } else if (const auto* update = std::get_if<proto::server::UpdateDialog>(&m)) {
      forms[update->form] = texts(update->tree);
    } else if (const auto* close = std::get_if<proto::server::CloseDialog>(&m)) {
      forms.erase(close->form);
    } else if (const auto* values = std::get_if<proto::server::HudValues>(&m)) {
      hud[values->mod_id] = values->values;
    } else if (const auto* modifier = std::get_if<proto::server::SkyModifier>(&m)) {
      sky.reset();
      if (modifier->modifier) sky = modifier->modifier->intensity;
    }
  }
  [[nodiscard]] bool at_stage(double stage) const {
    const auto it = hud.find("hold");
    return it != hud.end() && it->second == std::vector<std::pair<std::string, Value>>{{"stage", Value{stage}}};
  }
};

// What the server holds for the player once the mod's change ran.
const Forms CHANGED = {{"hold:menu", {"container", "two", "three"}}, {"hold:quest", {"container", "Go"}}};

asio::awaitable<bool> press(GameClient& client, std::string action) {
  const proto::ClientMessage message{proto::client::Action{std::move(action), true}};
  co_return co_await client.send(message);
}

// Reads `client` into `held` until `done` says so; false when the stream ends first.
template <class Held, class Done>
asio::awaitable<bool> read_until(GameClient& client, Held& held, Done done) {
  while (!done(held)) {
    auto message = co_await client.next();
    if (!message) co_return false;
    held.note(*message);
  }
  co_return true;
}

// The older client joins and is shown the menu; the change is made on the newer connection,
// which then ends (or, without one, on the older); reads into `held` what the older client is
// given until it holds the changed state. False when a step failed or a stream ended.
asio::awaitable<bool> take_over(GameClient& older, GameClient* newer, std::shared_ptr<Holds> shared_held) {
  Holds& held = *shared_held;
  const auto joined = co_await older.enter("alice");
  if (joined.empty()) co_return false;
  for (const auto& m : joined) held.note(m);
  if (!(co_await press(older, "hold:first"))) co_return false;
  const auto first = [](const Holds& h) { return h.forms.contains("hold:menu") && h.at_stage(1); };
  if (!(co_await read_until(older, held, first))) co_return false;

  if (newer != nullptr) {
    const auto again = co_await newer->enter("alice");
    if (again.empty()) co_return false;
    if (!(co_await press(*newer, "hold:change"))) co_return false;
    // The newer client is given the change; then its connection ends.
    Holds seen;
    for (const auto& m : again) seen.note(m);
    const auto changed = [](const Holds& h) { return h.forms.contains("hold:quest") && h.at_stage(2) && h.sky; };
    if (!(co_await read_until(*newer, seen, changed))) co_return false;
    newer->quic().close(0, "done");
  } else if (!(co_await press(older, "hold:change"))) {
    co_return false;
  }
  const auto current = [](const Holds& h) { return h.forms == CHANGED && h.at_stage(2) && h.sky == 0.5F; };
  co_return co_await read_until(older, held, current);
}

// A copy of `held`, made on the clients' thread.
asio::awaitable<Holds> copy_of(std::shared_ptr<Holds> held) { co_return *held; }

TEST(Takeover, TheOlderConnectionEndsHoldingTheDialogsHudAndSkyTheServerHolds) {
  for (const bool newer_came : {false, true}) {
    SCOPED_TRACE(newer_came ? "a newer connection came and went" : "no newer connection (control)");
    TempDir dir("vossik-takeover-e2e");
    vossik_test::RunningServer run(
        vossik_test::config_with_mods(dir, {{"hold", HOLD, "description = \"Holds a menu.\"\n"}}));
    auto& [server, addr, clients] = run;
    ASSERT_FALSE(addr.empty()) << vossik_test::joined(server.lines());
    ASSERT_TRUE(server.wait_for("server running"));

    // Both connections are the same player: the same key.
    auto older = clients.client(addr, 1);
    auto newer = clients.client(addr, 1);
    ASSERT_TRUE(older && newer);
    auto held = std::make_shared<Holds>();
    const auto through = clients.run(take_over(*older, newer_came ? newer.get() : nullptr, held), 60s);
    EXPECT_TRUE(through && *through) << "the older client never held the changed state";
    EXPECT_TRUE(server.wait_for("change: true true true true", 30s)) << vossik_test::joined(server.lines());
    const auto copy = clients.run(copy_of(held));
    ASSERT_TRUE(copy);
    const Holds& h = *copy;
    EXPECT_EQ(h.forms, CHANGED) << "the menu as it is now, and the quest";
    EXPECT_EQ(h.shown_twice, 0U) << "a form the client holds is updated, not shown again";
    EXPECT_TRUE(h.at_stage(2)) << "the HUD value set while the newer connection was current";
    EXPECT_EQ(h.sky, 0.5F) << "the sky modifier set while the newer connection was current";
    EXPECT_EQ(vossik_test::errors(server), 0U) << vossik_test::joined(server.lines());
  }
}


// The menu's text on every tick, until paused: a pause updates it to "paused N" and stops.
constexpr std::string_view KEEP = R"(
game.register_action{ id = 'open', description = 'Shows the menu and starts updating it' }
game.register_action{ id = 'pause', description = 'Stops updating the menu, marking it paused' }
game.register_action{ id = 'resume', description = 'Updates the menu again every tick' }
local n, running, players = 0, false, {}
local function text(t) return { type = 'label', text = t } end
game.register_on_action(function(e)
  if not e.pressed then return end
  if e.id == 'keep:open' then
    players[e.player] = true
    running = true
    game.show_dialog{ player = e.player, form = 'menu', tree = text('0') }
  elseif e.id == 'keep:pause' then
    running = false
    for p in pairs(players) do game.update_dialog{ player = p, form = 'menu', tree = text('paused ' .. n) } end
  elseif e.id == 'keep:resume' then
    running = true
  end
end)
game.register_on_tick(function()
  if not running then return end
  n = n + 1
  for p in pairs(players) do game.update_dialog{ player = p, form = 'menu', tree = text(tostring(n)) } end
end)
)";

// One client's view of the menu, as a client keeps it: an update of a form it does not hold
// is dropped.
struct Menu {
  std::optional<std::string> text;
  std::size_t shows = 0;
  std::size_t updates = 0;
  std::size_t shown_twice = 0;
  std::size_t stray_updates = 0;

  void note(const proto::ServerMessage& m) {
    const auto text_of = [](const vossik_core::ui::tree::Tree& tree) {
      const auto* label = tree.nodes.empty() ? nullptr : std::get_if<widget::Label>(&tree.nodes[0].widget);
      return label != nullptr ? label->text : std::string("?");
    };
    if (const auto* show = std::get_if<proto::server::ShowDialog>(&m); show != nullptr && show->form == "keep:menu") {
      ++shows;
      shown_twice += text ? 1 : 0;
      text = text_of(show->tree);
    } else if (const auto* update = std::get_if<proto::server::UpdateDialog>(&m);
               update != nullptr && update->form == "keep:menu") {
      ++updates;
      if (!text) {
        ++stray_updates;
      } else {
        text = text_of(update->tree);
      }
    }
  }
};

// Whether the menu reads as a number above `floor`.
bool counting_past(const Menu& m, long floor) {
  if (!m.text || m.text->empty() || m.text->starts_with("paused")) return false;
  return std::stol(*m.text) > floor;
}

// The older client opens the menu; three newer connections come and go, each reading the menu
// as it is updated, then pausing it and reading the paused menu, then resuming and ending; the
// older client, current again, reads updates past the pause. At the end the older one pauses it.
// `paused` gets each connection's paused text as it read it.
// Copies of what the clients read, made on the clients' thread.
asio::awaitable<std::pair<std::vector<Menu>, std::vector<std::string>>> copy_of_menus(
    std::shared_ptr<std::vector<Menu>> menus, std::shared_ptr<std::vector<std::string>> paused) {
  co_return std::pair{*menus, *paused};
}

asio::awaitable<bool> come_and_go(GameClient& older, std::vector<GameClient*> newer,
                                  std::shared_ptr<std::vector<Menu>> menus, std::shared_ptr<std::vector<std::string>> paused) {
  std::vector<Menu>& all = *menus;
  all.assign(newer.size() + 1, Menu{});
  Menu& first = all[0];
  const auto joined = co_await older.enter("alice");
  if (joined.empty()) co_return false;
  if (!(co_await press(older, "keep:open"))) co_return false;
  if (!(co_await read_until(older, first, [](const Menu& m) { return counting_past(m, 2); }))) co_return false;
  long last = 0;
  for (std::size_t i = 0; i < newer.size(); ++i) {
    GameClient& client = *newer[i];
    Menu& menu = all[i + 1];
    const auto again = co_await client.enter("alice");
    if (again.empty()) co_return false;
    for (const auto& m : again) menu.note(m);
    // Given the menu at once, then its updates.
    if (!(co_await read_until(client, menu, [&](const Menu& m) { return counting_past(m, last) && m.updates >= 3; }))) {
      co_return false;
    }
    if (!(co_await press(client, "keep:pause"))) co_return false;
    if (!(co_await read_until(client, menu, [](const Menu& m) { return m.text && m.text->starts_with("paused"); }))) {
      co_return false;
    }
    paused->push_back(*menu.text);
    last = std::stol(menu.text->substr(7));
    if (!(co_await press(client, "keep:resume"))) co_return false;
    // Its action taken (the menu counts again), the newer connection ends.
    if (!(co_await read_until(client, menu, [&](const Menu& m) { return counting_past(m, last); }))) co_return false;
    client.quic().close(0, "done");
    // The older connection is current again: it reads the menu updated past the pause.
    if (!(co_await read_until(older, first, [&](const Menu& m) { return counting_past(m, last + 2); }))) {
      co_return false;
    }
  }
  if (!(co_await press(older, "keep:pause"))) co_return false;
  if (!(co_await read_until(older, first, [](const Menu& m) { return m.text && m.text->starts_with("paused"); }))) {
    co_return false;
  }
  paused->push_back(*first.text);
  co_return true;
}

TEST(Takeover, EachConnectionWhileCurrentHoldsTheMenuAModUpdatesEveryTick) {
  TempDir dir("vossik-takeover-menu-e2e");
  vossik_test::RunningServer run(
      vossik_test::config_with_mods(dir, {{"keep", KEEP, "description = \"Keeps a menu changing.\"\n"}}));
  auto& [server, addr, clients] = run;
  ASSERT_FALSE(addr.empty()) << vossik_test::joined(server.lines());
  ASSERT_TRUE(server.wait_for("server running"));

  auto older = clients.client(addr, 1);
  ASSERT_TRUE(older);
  std::vector<std::unique_ptr<GameClient>> newer_clients;
  std::vector<GameClient*> newer;
  for (int i = 0; i < 3; ++i) {
    newer_clients.push_back(clients.client(addr, 1));  // the same key: the same player
    ASSERT_TRUE(newer_clients.back());
    newer.push_back(newer_clients.back().get());
  }
  auto menus = std::make_shared<std::vector<Menu>>();
  auto paused = std::make_shared<std::vector<std::string>>();
  const auto through = clients.run(come_and_go(*older, newer, menus, paused), 120s);
  const auto copy = clients.run(copy_of_menus(menus, paused));
  ASSERT_TRUE(copy);
  const auto& [seen, texts] = *copy;
  EXPECT_TRUE(through && *through) << "a connection never held the menu as the server held it; the menus read: "
                                   << [&] {
                                        std::string out;
                                        for (const auto& m : seen) out += (m.text ? *m.text : "none") + "; ";
                                        return out;
                                      }();
  ASSERT_EQ(seen.size(), 4U);
  EXPECT_EQ(texts.size(), 4U) << "each newer connection and the older one at the end read the paused menu";
  for (std::size_t i = 0; i < seen.size(); ++i) {
    SCOPED_TRACE(i == 0 ? std::string("the older connection") : "newer connection " + std::to_string(i));
    EXPECT_EQ(seen[i].shown_twice, 0U) << "the menu is shown once to each client";
    EXPECT_EQ(seen[i].shows, 1U);
    EXPECT_EQ(seen[i].stray_updates, 0U) << "no update of a menu the client did not hold";
  }
  EXPECT_EQ(vossik_test::errors(server), 0U) << vossik_test::joined(server.lines());
}

}  // namespace
