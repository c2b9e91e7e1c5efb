// A mod acting on a player through the real server: pressing the mod's action gives the
// player two stone blocks with `game.give` and moves the player with `game.move_player`; the
// client sees its main inventory hold the stack and its body set down at the new place. A
// hostile mod giving the largest count there is of single cells grows the main view to its
// bound, not by tens of millions of slots, and is told what was left over.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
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

// Every unit of the largest count there is, in cells of stone with a long label: 90 a slot.
constexpr std::string_view HOARDER = R"(
game.register_action{id = 'hoard', description = 'Gives everything there is'}
game.register_on_action(function(e)
  if e.id ~= 'hoarder:hoard' or not e.pressed then return end
  local all = {material = 'terrain:stone', shape = 1, units = 4294967295, detail = ('h'):rep(256)}
  local ok, left = game.give(e.player, all)
  game.log('hoarded ' .. tostring(ok) .. ' left=' .. left .. ';')
end)
)";

asio::awaitable<std::optional<proto::server::ViewContents>> hoard_and_watch(GameClient& client) {
  const auto joined = co_await client.enter("alice");
  if (joined.empty()) co_return std::nullopt;
  const proto::ClientMessage press{proto::client::Action{"hoarder:hoard", true}};
  if (!(co_await client.send(press))) co_return std::nullopt;
  while (auto next = co_await client.next()) {
    const auto* view = std::get_if<proto::server::ViewContents>(&*next);
    if (view && view->view == "player:main" && view->slots.size() > 28) co_return *view;
  }
  co_return std::nullopt;
}

TEST(PlayerWorld, AGiveOfEveryUnitThereIsFillsTheMainViewToItsBoundAndAnswersTheRest) {
  TempDir dir("vossik-hoard-e2e");
  vossik_test::RunningServer run(vossik_test::config_with_mods(
      dir, {{"hoarder", HOARDER, "description = \"Gives too much.\"\ndepends = [\"terrain\"]\n"}},
      vossik_test::Terrain::copied));
  auto& [server, addr, clients] = run;
  ASSERT_FALSE(addr.empty()) << vossik_test::joined(server.lines());
  ASSERT_TRUE(server.wait_for("server running"));

  auto client = clients.client(addr, 1);
  ASSERT_TRUE(client);
  const auto main = clients.run(hoard_and_watch(*client));
  ASSERT_TRUE(main && *main) << vossik_test::joined(server.lines());
  const auto said = server.wait_for("hoarded ", 30s);
  ASSERT_TRUE(said) << vossik_test::joined(server.lines());
  const auto at = said->find("left=");
  ASSERT_NE(at, std::string::npos) << *said;
  const std::uint64_t left = std::stoull(said->substr(at + 5));
  EXPECT_NE(said->find("hoarded false"), std::string::npos) << *said;

  // The whole view reached the client in one message, and what it holds plus what was left
  // over is every unit given.
  EXPECT_EQ((*main)->slots.size(), 2048U);
  std::uint64_t held = 0;
  for (const auto& slot : (*main)->slots) {
    if (slot && slot->detail && slot->detail->size() == 256) held += slot->units;
  }
  EXPECT_EQ(held, 2048U * 90U);
  EXPECT_EQ(held + left, 4294967295U);
  EXPECT_EQ(vossik_test::errors(server), 0U) << vossik_test::joined(server.lines());
}

}  // namespace
