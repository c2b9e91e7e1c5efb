// g++ 12 may destroy a temporary twice when its full-expression holds co_await: nothing
// with a destructor is built inside a co_await expression here.
//
// An older connection taking over through the real server: a player is in the world on one
// connection and joins again on a second; while the second is current, a mod updates a dialog
// the first client holds, shows it another, and changes the player's HUD value and sky. When
// the second connection ends, the first client ends holding what the server holds for the
// player: both dialogs with their current trees (each form shown once), the HUD value and the
// sky modifier. The control makes the same changes with no second connection.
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
template <class Done>
asio::awaitable<bool> read_until(GameClient& client, Holds& held, Done done) {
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

}  // namespace
