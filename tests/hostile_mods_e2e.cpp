// g++ 12 may destroy a temporary twice when its full-expression holds co_await: nothing
// with a destructor is built inside a co_await expression here.
//
// Hostile generators in the running server, beside the example terrain mod: one recursing
// without end and one drawing radius-60 shapes. Each is faulted by its own limit, the terrain
// mod keeps serving chunks to a player, and SIGTERM stops the server cleanly. How long ticks
// take beside them is the benchmarks' business: under a loaded test run any tick can be slow.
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

// Logs in, joins and counts the chunks that arrive, up to `wanted`.
asio::awaitable<int> chunks(GameClient& client, int wanted) {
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

TEST(HostileMods, GeneratorsThatRunAwayAreFaultedWhileTheTerrainModServesChunks) {
  TempDir dir;
  constexpr std::string_view runaway = "description = \"A generator that runs away.\"\n";
  vossik_test::RunningServer run(vossik_test::config_with_mods(
      dir,
      {{"deep", "game.register_on_generate(function(buf, pos) local function f() return f() + 1 end f() end)\n",
        runaway},
       {"shapes",
        "game.register_on_generate(function(buf, pos)\n"
        "  game.schematic_shapes{{kind = 'ellipsoid', material = 1, centre = {0, 0, 0}, radii = {60, 60, 60}}}\n"
        "end)\n",
        runaway}},
      vossik_test::Terrain::copied));
  auto& [server, addr, clients] = run;
  ASSERT_FALSE(addr.empty()) << "the server did not start";
  ASSERT_TRUE(server.wait_for("server running"));

  auto alice = clients.client(addr, 1);
  ASSERT_TRUE(alice);
  const auto got = clients.run(chunks(*alice, 40), 180s);
  ASSERT_TRUE(got) << "the chunks did not come in time";
  EXPECT_EQ(*got, 40) << "chunks served";
  // The log is read whole once the server has ended: a line the server wrote as it served the
  // chunks may not have been read from its output yet.
  server.signal(SIGTERM);
  EXPECT_EQ(server.wait_exit(), 0);
  EXPECT_EQ(server.count("shutting down"), 1u);
  EXPECT_EQ(server.count("world flushed and closed"), 1u);

  // Only the chunk on which a hostile generator failed falls back to air, once per mod and
  // VM; every later chunk is the terrain mod's.
  EXPECT_LE(server.count("chunk generation failed, falling back to air"), 4u);

  // Each runaway ends where its own limit does: the recursion on Lua's stack, the shapes on
  // the call's instruction budget, charged for the cells it would draw.
  const std::pair<const char*, const char*> faults[] = {{"deep", "errored in on_generate"},
                                                        {"shapes", "exceeded its instruction budget in on_generate"}};
  for (const auto& [mod, why] : faults) {
    bool faulted = false;
    for (const auto& line : server.lines()) {
      if (line.find("disabling mod") != std::string::npos && field_of(line, "mod_id") == mod) {
        faulted = true;
        EXPECT_NE(line.find(why), std::string::npos) << line;
      }
    }
    EXPECT_TRUE(faulted) << mod << " was not faulted";
  }
  for (const auto& line : server.lines()) {
    if (line.find("disabling mod") != std::string::npos) {
      EXPECT_NE(field_of(line, "mod_id"), "terrain") << line;
    }
  }
}

}  // namespace
