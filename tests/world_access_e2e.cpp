// g++ 12 may destroy a temporary twice when its full-expression holds co_await: nothing
// with a destructor is built inside a co_await expression here.
//
// A mod's handler writes the running world through the real server: when a player leaves, the
// mod's `on_player_leave` handler writes its own block down the column at the world's origin
// with game.set_block and keeps a count in game.storage; the player still in the world is
// told of the changed blocks.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <signal.h>

#include <chrono>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "support/modded_server.hpp"

namespace {

using namespace vossik_test::e2e;

// Writes a marker into every block of the origin's column from 120 down to -40 when a player
// leaves; the edits phase writes those in resident chunks and tells the players.
constexpr const char* BUILDER = R"lua(
game.register_block{id = 'marker'}
game.register_on_player_leave(function(event)
  local queued = 0
  for row = 120, -40, -1 do
    if game.set_block({x = 0, y = row, z = 0}, 'builder:marker') then queued = queued + 1 end
  end
  game.storage.set('queued', queued)
  game.log('markers queued: ' .. game.storage.get('queued'))
end)
)lua";

// Logs in, joins and takes `wanted` chunks, so the spawn column is resident.
asio::awaitable<int> join_and_load(GameClient& client, int wanted) {
  const auto joined = co_await client.enter("alice");
  if (joined.empty()) co_return -1;
  int got = 0;
  while (got < wanted) {
    const auto chunk = co_await client.next_of<proto::server::Chunk>();
    if (!chunk) break;
    ++got;
  }
  co_return got;
}

// Closes the client's connection, as a player quitting does.
asio::awaitable<bool> quit(GameClient& client) {
  client.quic().close(0, "quitting");
  co_return true;
}

// The builder's lines and every warning or error, for a failure's message.
std::string told(const ServerProcess& server) {
  std::string out;
  for (const auto& line : server.lines()) {
    if (line.find("builder") != std::string::npos || line.find("ERROR") != std::string::npos ||
        line.find("WARN") != std::string::npos) {
      out += line + "\n";
    }
  }
  return out;
}

TEST(WorldAccess, AModsHandlerWritesBlocksThatAPlayerIsToldOf) {
  TempDir dir;
  vossik_test::RunningServer run(vossik_test::config_with_mods(
      dir, {{"builder", BUILDER, "description = \"Leaves a marker at the origin.\"\n"}}, vossik_test::Terrain::copied));
  auto& [server, addr, clients] = run;
  ASSERT_FALSE(addr.empty()) << "the server did not start";
  auto bob = clients.client(addr, 2);
  ASSERT_TRUE(bob);
  const auto got = clients.run(join_and_load(*bob, 40), 180s);
  ASSERT_TRUE(got && *got == 40) << "the chunks did not come";
  {
    auto alice = clients.client(addr, 1);
    ASSERT_TRUE(alice);
    const auto joined = clients.run(join_and_load(*alice, 1), 120s);
    ASSERT_TRUE(joined && *joined == 1);
    ASSERT_TRUE(clients.run(quit(*alice), 30s));
  }
  // Alice's connection is gone: her leave runs the builder's handler.
  ASSERT_TRUE(server.wait_for("markers queued: 161", 120s)) << told(server);
  const auto changed = clients.run(bob->next_of<proto::server::BlockChanged>(), 120s);
  ASSERT_TRUE(changed && *changed) << "no block change reached the player still in the world\n" << told(server);
  EXPECT_FALSE((*changed)->by) << "a mod's write is an edit of the world itself";
  server.signal(SIGTERM);
  EXPECT_EQ(server.wait_exit(), 0);
}

}  // namespace
