// Dialogs through the real server: a mod shows a dialog to the player who pressed its action,
// the player presses the dialog's button, and the mod's dialog handler answers by replacing
// the dialog's tree, which the player receives. A mod may name the player in capital digits:
// the dialog's button presses and its close still reach the mod.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "support/modded_server.hpp"

namespace {

using namespace vossik_test::e2e;
namespace widget = vossik_core::ui::tree::widget;

constexpr std::string_view PANEL = R"(
game.register_action{ id = 'open', description = 'Opens the panel' }
game.register_action{ id = 'open_caps', description = 'Opens the panel for the player named in capitals' }
game.register_on_action(function(e)
  if e.id == 'panel:open_caps' and e.pressed then
    local shown = game.show_dialog{ player = string.upper(e.player), form = 'caps',
                                    tree = { type = 'button', name = 'ok', text = 'OK' } }
    game.log('caps shown: ' .. tostring(shown))
    return
  end
  if e.id ~= 'panel:open' or not e.pressed then return end
  local shown = game.show_dialog{ player = e.player, form = 'menu', tree = {
    type = 'container', direction = 'row', children = {
      { type = 'label', text = 'hello' },
      { type = 'button', name = 'ok', text = 'OK', style = { background = { 10, 20, 30 } } },
    } } }
  game.log('panel shown: ' .. tostring(shown))
end)
game.register_on_dialog_event(function(e)
  game.log('dialog event ' .. e.kind .. ' on ' .. e.form)
  if e.form == 'panel:caps' and e.kind == 'pressed' then
    game.update_dialog{ player = e.player, form = 'caps', tree = { type = 'label', text = 'heard ' .. e.click } }
  end
  if e.form == 'panel:menu' and e.kind == 'pressed' and e.name == 'ok' then
    game.update_dialog{ player = e.player, form = 'menu',
                        tree = { type = 'label', text = 'pressed ok with ' .. e.click } }
  end
end)
)";

std::filesystem::path config_with_panel(const TempDir& dir) {
  return vossik_test::config_with_mods(dir, {{"panel", PANEL, "description = \"Shows a panel.\"\n"}});
}

struct Seen {
  std::optional<proto::server::ShowDialog> shown;
  std::optional<proto::server::UpdateDialog> answered;
};

// Presses `action`, then the button of the dialog `form` it opens; with `close`, closes the
// dialog after the answer.
asio::awaitable<std::optional<Seen>> open_and_press(GameClient& client, std::string action, std::string form,
                                                    bool close) {
  const auto joined = co_await client.enter("alice");
  if (joined.empty()) co_return std::nullopt;
  Seen seen;
  // Named messages: g++ 12 mishandles a temporary holding a string inside a co_await.
  const proto::ClientMessage open{proto::client::Action{action, true}};
  if (!(co_await client.send(open))) co_return std::nullopt;
  seen.shown = co_await client.next_of<proto::server::ShowDialog>();
  if (!seen.shown) co_return seen;
  const proto::ClientMessage press{
      proto::client::DialogEvent{form, proto::dialog_event::Pressed{"ok", proto::ButtonClick::Right}}};
  if (!(co_await client.send(press))) co_return std::nullopt;
  seen.answered = co_await client.next_of<proto::server::UpdateDialog>();
  if (close) {
    const proto::ClientMessage closed{proto::client::DialogEvent{form, proto::dialog_event::Closed{}}};
    if (!(co_await client.send(closed))) co_return std::nullopt;
  }
  co_return seen;
}

TEST(Dialogs, AModShowsADialogAndAnswersItsButton) {
  TempDir dir("vossik-dialogs-e2e");
  vossik_test::RunningServer run(config_with_panel(dir));
  auto& [server, addr, clients] = run;
  ASSERT_FALSE(addr.empty()) << vossik_test::joined(server.lines());
  ASSERT_TRUE(server.wait_for("server running"));

  auto client = clients.client(addr, 1);
  ASSERT_TRUE(client);
  const auto seen = clients.run(open_and_press(*client, "panel:open", "panel:menu", false));
  ASSERT_TRUE(seen && *seen) << vossik_test::joined(server.lines());
  ASSERT_TRUE((*seen)->shown) << vossik_test::joined(server.lines());
  const proto::server::ShowDialog& shown = *(*seen)->shown;
  EXPECT_EQ(shown.form, "panel:menu");
  EXPECT_FALSE(shown.compact);
  ASSERT_EQ(shown.tree.nodes.size(), 3U);
  EXPECT_EQ(shown.tree.nodes[0].first, 1U);
  EXPECT_EQ(shown.tree.nodes[0].count, 2U);
  EXPECT_EQ(std::get<widget::Label>(shown.tree.nodes[1].widget).text, "hello");
  EXPECT_EQ(std::get<widget::Button>(shown.tree.nodes[2].widget).text, "OK");
  EXPECT_EQ(shown.tree.nodes[2].name, "ok");
  EXPECT_EQ(shown.tree.nodes[2].style.background, (vossik_core::ui::tree::Colour{10, 20, 30, 255}));
  EXPECT_TRUE(server.wait_for("panel shown: true", 30s));

  ASSERT_TRUE((*seen)->answered) << vossik_test::joined(server.lines());
  EXPECT_EQ((*seen)->answered->form, "panel:menu");
  ASSERT_EQ((*seen)->answered->tree.nodes.size(), 1U);
  EXPECT_EQ(std::get<widget::Label>((*seen)->answered->tree.nodes[0].widget).text, "pressed ok with right");
  EXPECT_EQ(vossik_test::errors(server), 0U) << vossik_test::joined(server.lines());
}

// The mod names the player in capital digits; the events of the dialog find it all the same:
// the press is answered, and the close is heard.
TEST(Dialogs, ADialogShownUnderACapitalLetterIdHearsItsEvents) {
  TempDir dir("vossik-dialogs-caps-e2e");
  vossik_test::RunningServer run(config_with_panel(dir));
  auto& [server, addr, clients] = run;
  ASSERT_FALSE(addr.empty()) << vossik_test::joined(server.lines());
  ASSERT_TRUE(server.wait_for("server running"));

  // A player id is a hash: its hexadecimal holds letters, so its capital spelling differs.
  auto client = clients.client(addr, 1);
  ASSERT_TRUE(client);
  const auto seen = clients.run(open_and_press(*client, "panel:open_caps", "panel:caps", true));
  ASSERT_TRUE(seen && *seen) << vossik_test::joined(server.lines());
  ASSERT_TRUE((*seen)->shown) << vossik_test::joined(server.lines());
  EXPECT_EQ((*seen)->shown->form, "panel:caps");
  EXPECT_TRUE(server.wait_for("caps shown: true", 30s));
  ASSERT_TRUE((*seen)->answered) << vossik_test::joined(server.lines());
  ASSERT_EQ((*seen)->answered->tree.nodes.size(), 1U);
  EXPECT_EQ(std::get<widget::Label>((*seen)->answered->tree.nodes[0].widget).text, "heard right");
  EXPECT_TRUE(server.wait_for("dialog event pressed on panel:caps", 30s)) << vossik_test::joined(server.lines());
  EXPECT_TRUE(server.wait_for("dialog event closed on panel:caps", 30s)) << vossik_test::joined(server.lines());
  EXPECT_EQ(vossik_test::errors(server), 0U) << vossik_test::joined(server.lines());
}

}  // namespace
