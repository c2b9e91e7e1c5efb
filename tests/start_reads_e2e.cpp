// A world the server cannot read whole is not run. A mod ("keeper") makes an instance; two
// stamps aimed at it wait in the world file. With the world's list of instances unreadable
// the server exits 1 before it listens, and every stamp row stays as it was; the next start,
// with the list readable again, resumes both stamps into the instance.
#include <signal.h>

#include <gtest/gtest.h>

#include <chrono>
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

}  // namespace start_reads
}  // namespace
