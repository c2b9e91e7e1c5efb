// The mods' turn through the real server: a mod beside the example terrain hears random ticks
// on the terrain's stone and counts its per-tick calls, while a player joins, is told its
// abilities and has its chat line relayed back to it.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "support/modded_server.hpp"

namespace {

using namespace vossik_test::e2e;

constexpr std::string_view WATCHER = R"(
local heard = 0
game.register_random_tick('terrain:stone', function(event)
  heard = heard + 1
  if heard == 1 then game.log('a random tick reached terrain:stone') end
end)
local ticks = 0
game.register_on_tick(function(dt)
  ticks = ticks + dt
  if ticks == 40 then game.log('forty ticks heard') end
end)
)";

struct Heard {
  std::optional<proto::server::Abilities> abilities;
  std::optional<proto::server::Chat> chat;
};

asio::awaitable<std::optional<Heard>> join_and_chat(GameClient& client) {
  const auto joined = co_await client.enter("alice");
  if (joined.empty()) co_return std::nullopt;
  Heard heard;
  for (const auto& m : joined) {
    if (const auto* abilities = std::get_if<proto::server::Abilities>(&m)) heard.abilities = *abilities;
  }
  if (!heard.abilities) heard.abilities = co_await client.next_of<proto::server::Abilities>();
  // A named message: g++ 12 mishandles a temporary holding a string inside a co_await.
  const proto::ClientMessage chat{proto::client::Chat{"hello, stone"}};
  if (!(co_await client.send(chat))) co_return std::nullopt;
  heard.chat = co_await client.next_of<proto::server::Chat>();
  co_return heard;
}

TEST(ModsTurn, ModsHearTheTickAndAPlayersChatComesBack) {
  TempDir dir("vossik-mods-turn-e2e");
  // The example configuration over a mods folder holding a copy of the terrain mod and the watcher.
  vossik_test::RunningServer run(vossik_test::config_with_mods(
      dir, {{"watcher", WATCHER, "description = \"Listens to the tick.\"\ndepends = [\"terrain\"]\n"}},
      vossik_test::Terrain::copied));
  auto& [server, addr, clients] = run;
  ASSERT_FALSE(addr.empty()) << vossik_test::joined(server.lines());
  ASSERT_TRUE(server.wait_for("server running"));

  auto client = clients.client(addr, 1);
  ASSERT_TRUE(client);
  const auto heard = clients.run(join_and_chat(*client));
  ASSERT_TRUE(heard && *heard) << vossik_test::joined(server.lines());
  ASSERT_TRUE((*heard)->abilities);
  EXPECT_FALSE((*heard)->abilities->abilities.fly) << "a player who is no operator does not fly";
  EXPECT_EQ((*heard)->abilities->abilities.speed, 1.0F);
  ASSERT_TRUE((*heard)->chat);
  EXPECT_EQ((*heard)->chat->from, client->uuid());
  EXPECT_EQ((*heard)->chat->text, "hello, stone");

  EXPECT_TRUE(server.wait_for("forty ticks heard", 60s)) << vossik_test::joined(server.lines());
  EXPECT_TRUE(server.wait_for("a random tick reached terrain:stone", 60s)) << vossik_test::joined(server.lines());
  EXPECT_EQ(vossik_test::errors(server), 0U) << vossik_test::joined(server.lines());
}

}  // namespace
