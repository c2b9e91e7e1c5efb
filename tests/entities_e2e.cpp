// g++ 12 may destroy a temporary twice when its full-expression holds co_await: nothing
// with a destructor is built inside a co_await expression here.
//
// The entities a player sees, end to end through the `server` executable: another player's
// body comes into view under that player's name, and leaves view when the player leaves.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <signal.h>

#include <chrono>
#include <optional>
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "support/modded_server.hpp"

namespace {

using namespace vossik_test::e2e;

// The id of the first entity named `name` that `client` is told of.
asio::awaitable<std::optional<std::uint64_t>> added_named(GameClient& client, std::string name) {
  for (;;) {
    auto added = co_await client.next_of<proto::server::EntitiesAdded>();
    if (!added) co_return std::nullopt;
    for (const auto& def : added->entities) {
      if (def.nametag == name) co_return def.entity;
    }
  }
}

// Whether `client` is told that entity `id` left its view.
asio::awaitable<bool> removed(GameClient& client, std::uint64_t id) {
  for (;;) {
    auto gone = co_await client.next_of<proto::server::EntitiesRemoved>();
    if (!gone) co_return false;
    for (const std::uint64_t r : gone->ids) {
      if (r == id) co_return true;
    }
  }
}

// Each awaited result is named: g++ 12 miscompiles some co_await expressions inside others.
asio::awaitable<bool> join_as(GameClient& client, std::string name) {
  const auto joined = co_await client.enter(std::move(name));
  co_return !joined.empty();
}

TEST(Entities, APlayerSeesAnotherPlayersBodyByNameUntilThatPlayerLeaves) {
  TempDir dir;
  vossik_test::RunningServer run(example_config(dir, false));
  auto& [server, addr, clients] = run;
  ASSERT_FALSE(addr.empty());

  auto alice = clients.client(addr, 1);
  auto bob = clients.client(addr, 2);
  ASSERT_TRUE(alice && bob);
  ASSERT_EQ(clients.run(join_as(*alice, "alice")), std::optional<bool>(true));
  ASSERT_EQ(clients.run(join_as(*bob, "bob")), std::optional<bool>(true));

  const auto seen = clients.run(added_named(*alice, "bob"), 60s);
  ASSERT_TRUE(seen && *seen) << "alice is told of bob's body, named";

  const auto left = clients.run([&]() -> asio::awaitable<bool> {
    const proto::ClientMessage bye{proto::client::Disconnect{}};
    co_return co_await bob->send(bye);
  }());
  ASSERT_EQ(left, std::optional<bool>(true));
  const auto gone = clients.run(removed(*alice, **seen), 60s);
  EXPECT_EQ(gone, std::optional<bool>(true)) << "and told when it is gone";

  server.signal(SIGTERM);
  EXPECT_EQ(server.wait_exit(), 0);
  EXPECT_EQ(server.count("world flushed and closed"), 1u);
}

}  // namespace
