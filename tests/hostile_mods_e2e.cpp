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
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>
#include <gtest/gtest.h>

#include "core/test_support/temp_dir.hpp"
#include "server/config.hpp"
#include "support/game_client.hpp"
#include "support/quic_client.hpp"
#include "support/server_process.hpp"
#include "support/server_run.hpp"
#include "core/test_paths.hpp"

namespace {

using namespace std::chrono_literals;
namespace proto = vossik_core::proto;
using vossik_core::test_support::TempDir;
using vossik_test::Clients;
using vossik_test::field_of;
using vossik_test::GameClient;
using vossik_test::QuicClient;
using vossik_test::read_file;
using vossik_test::ServerProcess;

void write_mod(const std::filesystem::path& mods, const std::string& id, const std::string& init) {
  const auto dir = mods / id;
  std::filesystem::create_directories(dir);
  std::ofstream(dir / "mod.toml") << "id = \"" << id << "\"\nname = \"" << id << "\"\nversion = \"1.0.0\"\n"
                                  << "description = \"A generator that runs away.\"\n";
  std::ofstream(dir / "init.lua") << init;
}

// The example configuration with the world and the mods in `dir` and the game endpoint on a
// port the system picks.
std::filesystem::path config_in(const TempDir& dir, const std::filesystem::path& mods) {
  std::string text = read_file(std::filesystem::path(vossik_test::source_dir()) / "examples" / "server.toml");
  const auto replace_line = [&text](std::string_view starts, const std::string& with) {
    const auto at = text.find(starts);
    if (at == std::string::npos) return false;
    text.replace(at, text.find('\n', at) - at, with);
    return true;
  };
  EXPECT_TRUE(replace_line("world_path = ", "world_path = \"" + (dir.path() / "world").string() + "\""));
  EXPECT_TRUE(replace_line("mods_path = ", "mods_path = \"" + mods.string() + "\""));
  text += "bind_addr = \"127.0.0.1:0\"\n";
  return dir.write("server.toml", text);
}

// Logs in, joins and counts the chunks that arrive, up to `wanted`.
asio::awaitable<int> chunks(GameClient& client, int wanted) {
  if (!(co_await client.open()) || !(co_await client.login("alice"))) co_return -1;
  const auto joined = co_await client.join();
  if (joined.empty()) co_return -2;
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
  const auto mods = dir.path() / "mods";
  std::filesystem::create_directories(mods);
  std::filesystem::copy(std::filesystem::path(vossik_test::source_dir()) / "examples" / "mods" / "terrain", mods / "terrain",
                        std::filesystem::copy_options::recursive);
  write_mod(mods, "deep", "game.register_on_generate(function(buf, pos) local function f() return f() + 1 end f() end)\n");
  write_mod(mods, "shapes",
            "game.register_on_generate(function(buf, pos)\n"
            "  game.schematic_shapes{{kind = 'ellipsoid', material = 1, centre = {0, 0, 0}, radii = {60, 60, 60}}}\n"
            "end)\n");

  auto server = ServerProcess(vossik_test::server_bin(), {"--config", config_in(dir, mods).string()}, {"VOSSIK_GEN_THREADS=1"});
  const auto listening = server.wait_for("server listening");
  ASSERT_TRUE(listening) << "the server did not start";
  const std::string addr = field_of(*listening, "local_addr");
  ASSERT_TRUE(server.wait_for("server running"));

  Clients clients;
  auto alice = clients.client(addr, 1);
  ASSERT_TRUE(alice);
  const auto got = clients.run(chunks(*alice, 40), 180s);
  ASSERT_TRUE(got) << "the chunks did not come in time";
  EXPECT_EQ(*got, 40) << "chunks served";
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

  server.signal(SIGTERM);
  EXPECT_EQ(server.wait_exit(), 0);
  EXPECT_EQ(server.count("shutting down"), 1u);
  EXPECT_EQ(server.count("world flushed and closed"), 1u);
}

}  // namespace
