// A mod acting on a player through the real server: pressing the mod's action gives the
// player two stone blocks with `game.give` and moves the player with `game.move_player`; the
// client sees its main inventory hold the stack and its body set down at the new place.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <optional>
#include <string>

#include "support/modded_server.hpp"

namespace {

using namespace vossik_test::e2e;

constexpr std::string_view PORTER = R"(
game.register_action{id = 'pack', description = 'Packs two stones and moves away'}
game.register_on_action(function(e)
  if e.id ~= 'porter:pack' or not e.pressed then return end
  local ok, left = game.give(e.player, {material = 'terrain:stone', count = 2, detail = 'packed'})
  game.log('gave ' .. tostring(ok) .. ' ' .. left)
  game.log('moved ' .. tostring(game.move_player(e.player, {x = 100.5, y = 60, z = -50.5})))
end)
)";

struct PlayerWorldSeen {
  std::optional<proto::StackDef> packed;
  std::optional<proto::server::PlayerState> moved;
};

asio::awaitable<std::optional<PlayerWorldSeen>> press_and_watch(GameClient& client) {
  const auto joined = co_await client.enter("alice");
  if (joined.empty()) co_return std::nullopt;
  const proto::ClientMessage press{proto::client::Action{"porter:pack", true}};
  if (!(co_await client.send(press))) co_return std::nullopt;
  PlayerWorldSeen seen;
  while (!seen.packed || !seen.moved) {
    auto next = co_await client.next();
    if (!next) break;
    if (const auto* view = std::get_if<proto::server::ViewContents>(&*next); view && view->view == "player:main") {
      for (const auto& slot : view->slots) {
        if (slot && slot->detail == "packed") seen.packed = *slot;
      }
    }
    if (const auto* state = std::get_if<proto::server::PlayerState>(&*next); state && state->origin.x == 6) {
      seen.moved = *state;
    }
  }
  co_return seen;
}

TEST(PlayerWorld, AModGivesAPlayerAStackAndMovesThem) {
  TempDir dir("vossik-player-world-e2e");
  vossik_test::RunningServer run(vossik_test::config_with_mods(
      dir, {{"porter", PORTER, "description = \"Gives and moves.\"\ndepends = [\"terrain\"]\n"}},
      vossik_test::Terrain::copied));
  auto& [server, addr, clients] = run;
  ASSERT_FALSE(addr.empty()) << vossik_test::joined(server.lines());
  ASSERT_TRUE(server.wait_for("server running"));

  auto client = clients.client(addr, 1);
  ASSERT_TRUE(client);
  const auto seen = clients.run(press_and_watch(*client));
  ASSERT_TRUE(seen && *seen) << vossik_test::joined(server.lines());
  EXPECT_TRUE(server.wait_for("gave true 0", 30s)) << vossik_test::joined(server.lines());
  EXPECT_TRUE(server.wait_for("moved true", 30s)) << vossik_test::joined(server.lines());

  ASSERT_TRUE((*seen)->packed) << "the main inventory holds the given stack";
  EXPECT_EQ((*seen)->packed->units, 54U);
  ASSERT_TRUE((*seen)->moved) << "the body is set down in chunk x 6";
  // x 100.5 is 4.5 blocks into chunk 6, z -50.5 is 13.5 blocks into chunk -4; only falling
  // may have moved the body since.
  EXPECT_NEAR((*seen)->moved->position[0], 13.5, 0.01);
  EXPECT_EQ((*seen)->moved->origin.z, -4);
  EXPECT_NEAR((*seen)->moved->position[2], 40.5, 0.01);
  EXPECT_EQ(vossik_test::errors(server), 0U) << vossik_test::joined(server.lines());
}

}  // namespace
