// What a start reads of the world is never lost to it:
// - A world the server cannot read whole is not run. A mod ("keeper") makes an instance; two
//   stamps aimed at it wait in the world file. With the world's list of instances unreadable
//   the server exits 1 before it listens, and every stamp row stays as it was; the next start,
//   with the list readable again, resumes both stamps into the instance.
// - A signal while the world is read stops the start cleanly, the file untouched.
// - A container row the server cannot read is kept as it is through a run and a clean stop.
#include <signal.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <cstdint>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/persist/world_db.hpp"
#include "core/plan.hpp"
#include "core/zstd.hpp"
#include "support/modded_server.hpp"
#include "support/server_run.hpp"
#include "support/world_file.hpp"

namespace {
// Its own namespace: the end-to-end files compile in batches, and their helpers share names.
namespace start_reads {

using namespace vossik_test::e2e;

// Makes the instance, then looks at the two blocks the stamps write and logs how many hold
// its brick: once in the run that made the instance, and in a later run once both do.
constexpr std::string_view KEEPER_MOD = R"(game.register_block{id = 'brick', hardness = 1}
game.register_domain{id = 'room', instanced = true}
local id
local brick
local told = false

game.register_on_tick(function()
  brick = brick or game.get_block_id('keeper:brick')
  id = id or game.create_domain('keeper:room', 'r')
  if id == nil or told then return end
  local found = 0
  for x = 0, 1 do
    local b = game.get_block({x = x, y = 16, z = 0, domain = id})
    if b == nil then
      game.set_block({x = 15, y = 31, z = 15, domain = id}, 'engine:air')
      return
    end
    if b.material == brick then found = found + 1 end
  end
  if found == 2 or game.storage.get('made') ~= true then
    game.log('keeper id=' .. id .. ' stamped=' .. found)
    game.storage.set('made', true)
    told = true
  end
end)
)";

// The stored row of a waiting stamp of one brick at (x, 16, 0) of the instance, none of it done.
std::string stamp_row(std::int64_t seq, std::int32_t x) {
  vossik_core::plan::Plan brick;
  brick.size = {1, 1, 1};
  EXPECT_TRUE(brick.set({0, 0, 0}, "keeper:brick", vossik_core::plan::FULL_MASK));
  const auto blob = vossik_core::zstd::compress(vossik_core::persist::encode_plan(brick));
  EXPECT_TRUE(blob);
  std::string hex;
  for (const std::uint8_t b : blob ? *blob : std::vector<std::uint8_t>{}) hex += fmt::format("{:02X}", b);
  return fmt::format(
      "INSERT INTO stamps (seq, domain, x, y, z, kind, source, progress) VALUES ({}, 'keeper:room/r', {}, 16, 0, 0, "
      "X'{}', 0);",
      seq, x, hex);
}

// Makes the world of `config`: one run, until the server waits for a signal, and a clean stop.
void make_world(const std::filesystem::path& config) {
  ServerProcess server = run_server(config);
  ASSERT_TRUE(server.wait_for("server running", 60s)) << joined(server.lines());
  server.signal(SIGTERM);
  ASSERT_EQ(server.wait_exit(), 0) << joined(server.lines());
}

TEST(StartReads, AWorldWhoseInstanceListCannotBeReadExitsBeforeListeningAndKeepsItsStamps) {
  TempDir dir("vossik-start-reads-e2e");
  const auto config = vossik_test::config_with_mods(dir, {{"keeper", KEEPER_MOD}});
  const auto world = dir.path() / "world" / "world.sqlite";
  {
    ServerProcess server = run_server(config);
    ASSERT_TRUE(server.wait_for("server running", 60s)) << joined(server.lines());
    ASSERT_TRUE(server.wait_for("keeper id=keeper:room/r stamped=0", 60s)) << joined(server.lines());
    server.signal(SIGTERM);
    ASSERT_EQ(server.wait_exit(), 0) << joined(server.lines());
  }
  const std::string rows = stamp_row(1, 0) + stamp_row(2, 1);
  ASSERT_TRUE(vossik_test::run_sql(world, rows.c_str()));
  const char* const waiting = "SELECT count(*) FROM stamps WHERE domain = 'keeper:room/r' AND progress = 0";
  ASSERT_EQ(vossik_test::count_of(world, waiting), 2);

  ASSERT_TRUE(vossik_test::run_sql(world, "UPDATE meta SET value = CAST(value AS TEXT) WHERE key = 'domain_instances'"));
  {
    ServerProcess server = run_server(config);
    EXPECT_EQ(server.wait_exit(), 1) << joined(server.lines());
    EXPECT_EQ(server.count("server listening"), 0u) << joined(server.lines());
    EXPECT_EQ(server.count("could not read the world's domain instances"), 1u) << joined(server.lines());
  }
  EXPECT_EQ(vossik_test::count_of(world, waiting), 2) << "every stamp row is kept as it was";

  ASSERT_TRUE(vossik_test::run_sql(world, "UPDATE meta SET value = CAST(value AS BLOB) WHERE key = 'domain_instances'"));
  {
    ServerProcess server = run_server(config);
    ASSERT_TRUE(server.wait_for("server listening", 60s)) << joined(server.lines());
    EXPECT_TRUE(server.wait_for("keeper id=keeper:room/r stamped=2", 60s)) << joined(server.lines());
    server.signal(SIGTERM);
    EXPECT_EQ(server.wait_exit(), 0) << joined(server.lines());
    EXPECT_EQ(server.count("aims at an instance that was destroyed"), 0u) << joined(server.lines());
  }
  EXPECT_EQ(vossik_test::count_of(world, "SELECT count(*) FROM stamps"), 0) << "both stamps resumed and ended";
}

// The bytes of a file; empty when it cannot be read.
std::string bytes_of(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A mod that loads: the set-up reads the stored containers only for a world with mods.
constexpr std::string_view QUIET_MOD = "game.register_block{id = 'brick', hardness = 1}\n";

// SIGTERM while the set-up reads a world of 300,000 stored containers (seconds of reading)
// stops the start as a stop does: exit 0 with one line saying the world was not opened for
// play, nothing listening, and the world file byte for byte as it was. (The handler used to go
// in only after the start: the signal ended the process, status 143, without a line.)
TEST(StartReads, ASignalWhileTheWorldIsReadStopsTheStartAndLeavesTheFileAsItWas) {
  TempDir dir("vossik-start-reads-e2e");
  const auto config = vossik_test::config_with_mods(dir, {{"quiet", QUIET_MOD}});
  const auto world = dir.path() / "world" / "world.sqlite";
  ASSERT_NO_FATAL_FAILURE(make_world(config));
  ASSERT_TRUE(vossik_test::run_sql(world,
                                   "WITH RECURSIVE n(k) AS (SELECT 1 UNION ALL SELECT k + 1 FROM n WHERE k < 300000) "
                                   "INSERT INTO containers (name, version, data, mod_id, slots) "
                                   "SELECT 'quiet:chest:' || k, 2, X'02020000', 'quiet', 2 FROM n"));
  const std::string before = bytes_of(world);
  ASSERT_FALSE(before.empty());
  {
    ServerProcess server = run_server(config);
    // Logged as the set-up has opened the world, before it reads the containers.
    ASSERT_TRUE(server.wait_for("world seed", 120s)) << joined(server.lines());
    server.signal(SIGTERM);
    EXPECT_EQ(server.wait_exit(), 0) << "-1: ended by the signal (status 143)\n" << joined(server.lines());
    EXPECT_EQ(server.count("stopped while starting; the world was not opened for play"), 1u) << joined(server.lines());
    EXPECT_EQ(server.count("server listening"), 0u) << joined(server.lines());
    EXPECT_EQ(server.count("ERROR"), 0u) << joined(server.lines());
  }
  EXPECT_TRUE(bytes_of(world) == before) << "the world file is byte for byte as it was";
  EXPECT_FALSE(std::filesystem::exists(world.string() + "-wal") &&
               std::filesystem::file_size(world.string() + "-wal") > 0)
      << "nothing waits in the write-ahead log";
}

// A mod that plays with containers: it makes and fills one, and tries to make and open one
// named like the stored row this build cannot read, logging what it is told.
constexpr std::string_view CHESTS_MOD = R"(game.register_block{id = 'brick', hardness = 1}
local told = false
game.register_on_tick(function()
  if told then return end
  told = true
  local made, why = pcall(game.make_container, 'chest', 3)
  game.log('chest made=' .. tostring(made) .. ' why=' .. tostring(why))
  game.make_container('box', 2)
  game.log('box given=' .. game.container_give('box', {material = 'chests:brick', units = 54}))
  game.log('chest listed=' .. #game.containers('chest') .. ' broken=' .. #game.break_container('chest'))
end)
)";

// A world with one container row of a version this build does not know (as after a downgrade)
// starts; the mod's make of that name is refused naming the row, and after a run in which the
// mod makes and fills another container and a clean stop, the row is byte for byte as it was.
// (The name used to be free: the make succeeded and the save wrote `0203000000` over it.)
TEST(StartReads, AContainerRowOfAnUnknownVersionIsKeptAsItIsThroughARunAndACleanStop) {
  TempDir dir("vossik-start-reads-e2e");
  const auto config = vossik_test::config_with_mods(dir, {{"chests", CHESTS_MOD}});
  const auto world = dir.path() / "world" / "world.sqlite";
  ASSERT_NO_FATAL_FAILURE(make_world(config));
  ASSERT_TRUE(vossik_test::run_sql(world,
                                   "INSERT INTO containers (name, version, data, mod_id, slots) "
                                   "VALUES ('chest', 2, X'7F0102030405', 'chests', 3)"));
  const char* const kept = "SELECT count(*) FROM containers WHERE name = 'chest' AND data = X'7F0102030405'";
  ASSERT_EQ(vossik_test::count_of(world, kept), 1);
  {
    ServerProcess server = run_server(config);
    ASSERT_TRUE(server.wait_for("server running", 60s)) << joined(server.lines());
    ASSERT_TRUE(server.wait_for("chest listed=", 60s)) << joined(server.lines());
    EXPECT_EQ(server.count("could not read a container: container data is version 127; this build writes 2"), 1u)
        << joined(server.lines());
    EXPECT_EQ(server.count("chest made=false why="), 1u) << joined(server.lines());
    EXPECT_EQ(server.count("the world stores a container `chest` that this build cannot read"), 1u)
        << joined(server.lines());
    EXPECT_EQ(server.count("box given=54"), 1u) << joined(server.lines());
    EXPECT_EQ(server.count("chest listed=0 broken=0"), 1u) << joined(server.lines());
    server.signal(SIGTERM);
    EXPECT_EQ(server.wait_exit(), 0) << joined(server.lines());
    EXPECT_EQ(server.count("world flushed and closed"), 1u) << joined(server.lines());
  }
  EXPECT_EQ(vossik_test::count_of(world, kept), 1) << "the row is byte for byte as it was";
  EXPECT_EQ(vossik_test::count_of(world, "SELECT count(*) FROM containers WHERE name = 'box' AND slots = 2"), 1)
      << "the mod's own container was written";
}

}  // namespace start_reads
}  // namespace
