// g++ 12 may destroy a temporary twice when its full-expression holds co_await: nothing
// with a destructor is built inside a co_await expression here.
//
// A mod meets a player through the real server: its `on_player_join` handler greets the
// player with game.chat_to and shows a HUD value with game.set_hud; its `on_chat` handler
// answers a line of the player's with a private line and keeps the line from everyone. The
// same handler tries registrations long after the freeze with bad arguments, and hears that
// registration is closed, and a chat_to with no player and no line, and hears of the player.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <signal.h>

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include <gtest/gtest.h>

#include "support/modded_server.hpp"

namespace {

using namespace vossik_test::e2e;

constexpr const char* HOST = R"lua(
game.register_on_player_join(function(event)
  local greeted = game.chat_to(event.player, 'welcome, ' .. event.name)
  local shown = game.set_hud(event.player, {greeted = greeted, visits = 1, title = 'guest'})
  game.log('join answered: ' .. tostring(greeted) .. ' ' .. tostring(shown))
  local late = {
    function() game.register_action('late') end,
    function() game.register_sky(42) end,
    function() game.register_clouds('grey') end,
    function() game.chat_to('nobody', {}) end,
  }
  for _, call in ipairs(late) do
    local ok, err = pcall(call)
    game.log('late call refused: ' .. tostring(not ok) .. ' ' .. tostring(err))
  end
end)
game.register_on_chat(function(event)
  game.chat_to(event.player, 'you said ' .. event.text)
  return 'only the host heard that'
end)
)lua";

struct Seen {
  std::string greeting;
  std::optional<proto::server::HudValues> hud;
  std::string answer;
  std::string refusal;
};

// The next server notice (a chat line without sender); empty when the stream ends first.
asio::awaitable<std::string> next_notice(GameClient& client) {
  for (;;) {
    auto chat = co_await client.next_of<proto::server::Chat>();
    if (!chat) co_return std::string();
    if (!chat->from) co_return std::move(chat->text);
  }
}

// Joins, reads the greeting and the HUD values, says a line and reads what comes back.
asio::awaitable<std::optional<Seen>> visit(GameClient& client) {
  const auto joined = co_await client.enter("alice");
  if (joined.empty()) co_return std::nullopt;
  Seen seen;
  const auto note = [&seen](proto::ServerMessage& message) {
    if (auto* chat = std::get_if<proto::server::Chat>(&message); chat && !chat->from) seen.greeting = chat->text;
    if (auto* hud = std::get_if<proto::server::HudValues>(&message)) seen.hud = std::move(*hud);
  };
  for (auto message : joined) note(message);
  // The join's greeting and values come on the connection's next turns, in either order.
  while (seen.greeting.empty() || !seen.hud) {
    auto message = co_await client.next();
    if (!message) co_return std::nullopt;
    note(*message);
  }
  const proto::ClientMessage line = proto::client::Chat{"hello host"};
  if (!(co_await client.send(line))) co_return std::nullopt;
  // The handler's answer and the refusal come on the same turn, in either order.
  auto first = next_notice(client);
  std::string one = co_await std::move(first);
  auto second = next_notice(client);
  std::string two = co_await std::move(second);
  if (one.starts_with("only")) std::swap(one, two);
  seen.answer = std::move(one);
  seen.refusal = std::move(two);
  co_return seen;
}

TEST(PlayerHud, AModGreetsAJoiningPlayerShowsAValueAndAnswersAChatLine) {
  TempDir dir;
  vossik_test::RunningServer run(vossik_test::config_with_mods(
      dir, {{"host", HOST, "description = \"Greets and answers players.\"\n"}}, vossik_test::Terrain::copied));
  auto& [server, addr, clients] = run;
  ASSERT_FALSE(addr.empty()) << "the server did not start";
  auto alice = clients.client(addr, 1);
  ASSERT_TRUE(alice);
  const auto seen = clients.run(visit(*alice), 120s);
  ASSERT_TRUE(seen && *seen) << "the visit did not complete";
  const Seen& s = **seen;
  EXPECT_EQ(s.greeting, "welcome, alice");
  ASSERT_TRUE(s.hud);
  EXPECT_EQ(s.hud->mod_id, "host");
  using V = vossik_core::hud::state::Value;
  const std::vector<std::pair<std::string, V>> values = {
      {"greeted", V{true}}, {"title", V{std::string("guest")}}, {"visits", V{1.0}}};
  EXPECT_EQ(s.hud->values, values);
  EXPECT_EQ(s.answer, "you said hello host");
  EXPECT_EQ(s.refusal, "only the host heard that");
  EXPECT_TRUE(server.wait_for("join answered: true true", 30s));
  EXPECT_TRUE(server.wait_for("late call refused: true chat_to takes a player UUID in hex", 30s));
  EXPECT_EQ(server.count("late call refused: true mod `host`: registration is closed"), 3U);
  EXPECT_EQ(server.count("late call refused: "), 4U);
  server.signal(SIGTERM);
  EXPECT_EQ(server.wait_exit(), 0);
}

}  // namespace
