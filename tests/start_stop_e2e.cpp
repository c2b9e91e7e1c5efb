// A signal while the server starts, through the real executable:
// - SIGTERM while a mod's world pre-pass spins, or while the first of forty mods' init.lua
//   spins, ends the start within 2 s, exit 0 with its one line; the pre-pass stored nothing and
//   runs whole at the next start.
// - A second SIGTERM, half a second after a first that waits on a long read of the world, ends
//   the process within half a second with its own line, the world file as a stopped start
//   leaves it.
// - Control: SIGTERM once the server runs stops it cleanly.
// Each prints how long the process took from the signal to its end.
#include <signal.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "server/shutdown.hpp"
#include "support/modded_server.hpp"
#include "support/server_run.hpp"
#include "support/world_file.hpp"

namespace {
// Its own namespace: the end-to-end files compile in batches, and their helpers share names.
namespace start_stop {

using namespace vossik_test::e2e;
using Clock = std::chrono::steady_clock;

constexpr std::string_view STOPPED = "stopped while starting; the world was not opened for play";
// The bounds a stop keeps: asked for anywhere in the start, it ends the start within 2 s; a second
// signal ends the process within half a second. Both are wall time from the signal, the event
// the case controls, to the end: a stop that ends the spin and then idles must fail them too,
// which the server's CPU time would not show.
constexpr auto STOP_WITHIN = std::chrono::seconds(2);
constexpr auto SECOND_WITHIN = std::chrono::milliseconds(500);

// Sends SIGTERM and waits for the process to end (a minute at most); its status, and the time
// from the signal to the end.
struct Ended {
  std::optional<int> status;
  Clock::duration took{};
};
Ended terminate_and_time(ServerProcess& server) {
  const auto sent = Clock::now();
  server.signal(SIGTERM);
  Ended out;
  out.status = server.wait_exit(std::chrono::seconds(60));
  out.took = Clock::now() - sent;
  return out;
}

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// The mods folder `dir`/mods holding `mods` (id, init.lua), and the example configuration on it.
std::filesystem::path config_with(const TempDir& dir, const std::vector<std::pair<std::string, std::string>>& mods) {
  const auto folder = dir.path() / "mods";
  for (const auto& [id, init] : mods) vossik_test::write_mod(folder, {id, init});
  const auto written = vossik_test::write_example_config(dir.path(), folder);
  EXPECT_TRUE(written.complete);
  return written.path;
}

const char* const PRE_PASS_DONE = "SELECT count(*) FROM meta WHERE key = 'world_pre_pass_done'";
const char* const SEED_STORED = "SELECT count(*) FROM meta WHERE key = 'world_seed'";
const char* const MAPS = "SELECT count(*) FROM mod_maps";

// SIGTERM while the start runs mod code that would run on for seconds: a pre-pass that spins
// (ten seconds of CPU time would end it; the stop used to wait for them, 16.2 s), or the first
// of forty init.lua scripts that each spin to their budget (15.4 s for the forty). Each ends
// the start within 2 s, exit 0 with the one line, and no mod is held to have failed. The
// pre-pass cut short stored nothing, not even the seed of the new world; started again with
// the mod mended, it runs once and is stored.
TEST(StartStop, ASignalWhileModCodeSpinsEndsTheStartWithinTwoSeconds) {
  const std::string spinning_pre_pass =
      "game.register_on_world_init(function()\n  game.map{name = 'made', side = 2}\n"
      "  game.log('pre-pass spinning')\n  while true do end\nend)\n";
  const std::string mended_pre_pass =
      "game.register_on_world_init(function()\n  game.map{name = 'made', side = 2}\n"
      "  game.log('pre-pass ran')\nend)\n";
  std::vector<std::pair<std::string, std::string>> forty;
  for (int i = 0; i < 40; ++i) forty.emplace_back(fmt::format("spin{:02}", i), "game.log('spinning')\nwhile true do end\n");
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> mods;
    std::string_view cue;
    bool pre_pass;
  };
  const Case cases[] = {
      {"a pre-pass spins", {{"mapper", spinning_pre_pass}}, "pre-pass spinning", true},
      {"forty init.lua scripts spin", forty, "spinning", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir("vossik-start-stop-e2e");
    const auto config = config_with(dir, c.mods);
    const auto world = dir.path() / "world" / "world.sqlite";
    {
      ServerProcess server = run_server(config);
      ASSERT_TRUE(server.wait_for(c.cue, std::chrono::seconds(120))) << joined(server.lines());
      const Ended ended = terminate_and_time(server);
      std::printf("[ figures  ] %s: SIGTERM to exit %.3f s\n", c.name, seconds(ended.took));
      EXPECT_EQ(ended.status, 0) << joined(server.lines());
      EXPECT_LE(ended.took, STOP_WITHIN) << joined(server.lines());
      EXPECT_EQ(server.count(STOPPED), 1u) << joined(server.lines());
      EXPECT_EQ(server.count("server listening"), 0u) << joined(server.lines());
      EXPECT_EQ(server.count("ERROR"), 0u) << "the stop is no failure of a mod\n" << joined(server.lines());
      EXPECT_LE(server.count(c.cue), 2u) << "no script begins after the stop\n" << joined(server.lines());
    }
    if (!c.pre_pass) continue;
    EXPECT_EQ(vossik_test::count_of(world, PRE_PASS_DONE), 0) << "the pre-pass is not recorded as run";
    EXPECT_EQ(vossik_test::count_of(world, SEED_STORED), 0) << "the seed waits for the pre-pass's maps";
    EXPECT_EQ(vossik_test::count_of(world, MAPS), 0);

    vossik_test::write_mod(dir.path() / "mods", {"mapper", mended_pre_pass});
    ServerProcess server = run_server(config);
    ASSERT_TRUE(server.wait_for("server running", std::chrono::seconds(120))) << joined(server.lines());
    EXPECT_EQ(server.count("pre-pass ran"), 1u) << joined(server.lines());
    const Ended ended = terminate_and_time(server);
    std::printf("[ figures  ] control, SIGTERM once running: SIGTERM to exit %.3f s\n", seconds(ended.took));
    EXPECT_EQ(ended.status, 0) << joined(server.lines());
    EXPECT_EQ(server.count("world flushed and closed"), 1u) << joined(server.lines());
    EXPECT_EQ(vossik_test::count_of(world, PRE_PASS_DONE), 1);
    EXPECT_EQ(vossik_test::count_of(world, SEED_STORED), 1);
    EXPECT_EQ(vossik_test::count_of(world, MAPS), 1);
  }
}

// The bytes of a file; empty when it cannot be read.
std::string bytes_of(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A SIGTERM that comes as the set-up reads a million stored containers waits for that read (a
// read begun is not cut short; seconds here); a second SIGTERM half a second later ends the
// process within half a second, status 1, with its one line and not the stopped start's. The
// world file holds what it held: the start wrote nothing a stopped one would not (the two
// signals used to leave the process running on to the end of its reads). Control: the first
// signal alone stops the start with its line, exit 0.
TEST(StartStop, ASecondSignalWhileAStopWaitsOnALongReadEndsTheProcessAtOnce) {
  TempDir dir("vossik-start-stop-e2e");
  const auto config = config_with(dir, {{"quiet", "game.register_block{id = 'brick', hardness = 1}\n"}});
  const auto world = dir.path() / "world" / "world.sqlite";
  {
    ServerProcess server = run_server(config);
    ASSERT_TRUE(server.wait_for("server running", std::chrono::seconds(120))) << joined(server.lines());
    ASSERT_EQ(terminate_and_time(server).status, 0) << joined(server.lines());
  }
  ASSERT_TRUE(vossik_test::run_sql(world,
                                   "WITH RECURSIVE n(k) AS (SELECT 1 UNION ALL SELECT k + 1 FROM n WHERE k < 1000000) "
                                   "INSERT INTO containers (name, version, data, mod_id, slots) "
                                   "SELECT 'quiet:chest:' || k, 2, X'02020000', 'quiet', 2 FROM n"));
  const std::string before = bytes_of(world);
  ASSERT_FALSE(before.empty());
  for (const bool second : {false, true}) {
    SCOPED_TRACE(second ? "a second signal" : "control: one signal");
    ServerProcess server = run_server(config);
    // Logged as the set-up has opened the world, just before it reads the containers.
    ASSERT_TRUE(server.wait_for("world seed", std::chrono::seconds(120))) << joined(server.lines());
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const auto first_at = Clock::now();
    server.signal(SIGTERM);
    if (!second) {
      const auto status = server.wait_exit(std::chrono::seconds(120));
      std::printf("[ figures  ] one SIGTERM during the read of a million containers: to exit %.3f s\n",
                  seconds(Clock::now() - first_at));
      EXPECT_EQ(status, 0) << joined(server.lines());
      EXPECT_EQ(server.count(STOPPED), 1u) << joined(server.lines());
      continue;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    ASSERT_EQ(server.count(STOPPED), 0u) << "the first stop was not held up by the read\n" << joined(server.lines());
    const Ended ended = terminate_and_time(server);
    std::printf("[ figures  ] second SIGTERM 0.5 s after the first: to exit %.3f s\n", seconds(ended.took));
    EXPECT_EQ(ended.status, vossik_server::shutdown::FORCED_END_STATUS) << joined(server.lines());
    EXPECT_LE(ended.took, SECOND_WITHIN) << joined(server.lines());
    EXPECT_EQ(server.count(vossik_server::shutdown::FORCED_END), 1u) << joined(server.lines());
    EXPECT_EQ(server.count(STOPPED), 0u) << joined(server.lines());
    EXPECT_EQ(server.count("server listening"), 0u) << joined(server.lines());
  }
  // What the write-ahead log holds goes into the file as the next opening would put it.
  ASSERT_TRUE(vossik_test::run_sql(world, "PRAGMA wal_checkpoint(TRUNCATE)"));
  EXPECT_TRUE(bytes_of(world) == before) << "the world file is byte for byte as it was";
}

}  // namespace start_stop
}  // namespace
