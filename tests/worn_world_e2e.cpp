// g++ 12 may destroy a temporary twice when its full-expression holds co_await: nothing
// with a destructor is built inside a co_await expression here.
//
// Mods that would wear the world down, each beside the example terrain mod with two players
// (an observer who joins first and a fresh client who joins once the mod was refused): one
// makes containers with long names every tick until its quota refuses it, one fills instance
// after instance with collider entities until the world's bounds on instances and entities
// refuse it, one holds its storage at its quota and rewrites all of it every tick, so that
// every periodic save writes the whole quota. For each, the tick keeps its pace, the second
// player's window fills, the server's memory stays small and SIGTERM stops it at once.
//
// The figures a healthy server meets (18 ticks a second, exit within 2 s, under 1 GiB) hold on a
// Release build; a sanitizer build, several times slower and larger, is held to looser ones
// that still tell a worn-down server from a healthy one. The ticks a second are counted over
// the seconds the tick's thread did not spend waiting for a CPU: a loaded machine's share of
// the window is left out, the tick's own work stays in.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <signal.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <string_view>
#include <thread>

#include <gtest/gtest.h>

#include "core/persist/open.hpp"
#include "server/config.hpp"
#include "support/crowd.hpp"
#include "support/modded_server.hpp"
#include "support/tick_watch.hpp"
#include "support/world_file.hpp"

namespace worn_world_e2e {
namespace {

using namespace vossik_test::e2e;
namespace crowd = vossik_test::crowd;
namespace watch = vossik_test::tick_watch;
using crowd::Clock;

// The sanitizer build's process goes on after the world is closed: the leak check at its exit
// walks the whole heap, which takes seconds more on a busy machine. Its bound on the stop is
// therefore on the world's last log line, and the exit itself only has to come.
#if defined(__SANITIZE_ADDRESS__)
constexpr double MIN_TICK_RATE = 5.0;
constexpr auto MAX_CLOSE = 15s;
constexpr auto MAX_EXIT = 60s;
constexpr double MAX_RESIDENT_MIB = 2048.0;
#else
constexpr double MIN_TICK_RATE = 18.0;
constexpr auto MAX_CLOSE = 2s;
constexpr auto MAX_EXIT = 2s;
constexpr double MAX_RESIDENT_MIB = 1024.0;
#endif

constexpr const char* CONSOLE_TOKEN = "worn-world-console-token";

// 300 containers a tick, each with a 4 KiB name, until make_container refuses; the refusal is
// caught and logged once, and the mod keeps asking every tick.
constexpr const char* CRATES = R"(
local n = 0
local told = false
local pad = ('c'):rep(4090)
game.register_on_tick(function()
  for i = 1, 300 do
    local ok, err = pcall(game.make_container, pad .. string.format('%06d', n), 1)
    if not ok then
      if not told then game.log('refused: ' .. tostring(err)) told = true end
      return
    end
    n = n + 1
  end
end)
)";

// 500 collider spawns a tick (as many as its budget pays for with the transfers and creations),
// each spawned and moved into an instance of its own template at a place of its own on a square
// of 128 x 128 blocks, a new instance every six entities: the instances run out first (later
// entities go into the last one made), then the entities. Refusals are answers (nil), and the
// mod keeps asking every tick.
constexpr const char* CELLS = R"(
game.register_domain{id = 'cells', kind = 'sparse', instanced = true}
local made, inside, instance, n = 0, 0, nil, 0
game.register_on_tick(function()
  for i = 1, 500 do
    if instance == nil or inside >= 6 then
      local next_one = game.create_domain('cells:cells', 'c' .. made)
      if next_one ~= nil then
        instance, inside, made = next_one, 0, made + 1
      end
    end
    local x, z = n % 128 - 63.5, n // 128 % 128 - 63.5
    local id = game.spawn_entity{pos = {x = x, y = 40, z = z}, collider = {width = 1.8, height = 2.7}}
    if id == nil then return end
    if instance ~= nil then
      game.transfer_entity(id, instance, {x = x, y = 3, z = z})
      inside = inside + 1
    end
    n = n + 1
  end
end)
)";

// Fifteen texts of 64 KiB and one that takes the rest of the storage quota (a key counts 512
// bytes, its name and its text), each rewritten with a fresh text of the same length every
// tick; every tick it also asks for one key more and for a text one byte longer than a value
// may hold, and logs each refusal once.
constexpr const char* HOARDER = R"(
local keys, lengths, used = {}, {}, 0
for i = 1, 15 do
  keys[i], lengths[i] = 'k' .. i, 65536
  used = used + 512 + #keys[i] + lengths[i]
end
keys[16], lengths[16] = 'k16', 1048576 - used - 512 - 3
local round, told = 0, {}
local function tell(what, ok, err)
  if not ok and not told[what] then told[what] = true game.log('refused: ' .. tostring(err)) end
end
game.register_on_tick(function()
  round = round + 1
  local c = string.char(97 + round % 26)
  for i = 1, #keys do game.storage.set(keys[i], c:rep(lengths[i])) end
  tell('more', pcall(game.storage.set, 'one more', true))
  tell('long', pcall(game.storage.set, 'k1', c:rep(65537)))
end)
)";

struct Outcome {
  double tick_rate = 0;  // over the seconds the tick's thread did not wait for a CPU
  double waited = 0;     // the seconds it waited
  double resident_mib = 0;
  double peak_mib = 0;
  double close_seconds = 0;  // from SIGTERM to "world flushed and closed"
  double exit_seconds = 0;
  std::optional<int> exit_code;
  std::optional<std::int64_t> stored;  // what `stored_query` answered on the world file after the exit
};

// Runs `mod` as `mod_id` beside the terrain mod: the observer joins and fills its window,
// `refused` (a log line) comes, the second player joins and fills its window while the tick is
// counted, then SIGTERM; `stored_query`, when given, is asked of the world file at the end.
Outcome run_beside_terrain(std::string_view mod_id, const char* mod, const std::vector<std::string>& refused,
                           const char* stored_query = nullptr) {
  TempDir dir("vossik-worn-world");
  const std::uint16_t port = vossik_test::free_tcp_port();
  const auto config = vossik_test::config_with_mods(dir, {{mod_id, mod}}, vossik_test::Terrain::copied,
                                                    watch::console_and_seed(port, CONSOLE_TOKEN));
  Outcome out;
  auto server = vossik_test::run_server(config);
  const auto running = server.wait_for("server running");
  EXPECT_TRUE(running) << "the server did not start";
  if (!running) return out;
  const auto parsed = vossik_server::config::SocketAddr::parse(field_of(*running, "local_addr"));
  EXPECT_TRUE(parsed);
  auto console = watch::operator_console(port, CONSOLE_TOKEN);
  EXPECT_TRUE(console);
  if (!parsed || !console) return out;

  crowd::ClientThreads threads(2);
  crowd::PlayerOptions view;
  view.view_horizontal = 2;
  view.view_vertical = 1;
  auto alice = crowd::start_player(threads.at(0), parsed->udp(), 1, view);
  EXPECT_TRUE(wait_until([&] { return watch::filled(alice, 3s); }, 240s)) << "the observer's window fills";
  for (const std::string& line : refused) {
    EXPECT_TRUE(server.wait_for(line, 240s)) << "never logged: " << line << "\n" << vossik_test::joined(server.lines());
  }

  const watch::Status before = watch::status(*console, server.pid());
  auto bob = crowd::start_player(threads.at(1), parsed->udp(), 2, view);
  EXPECT_TRUE(wait_until([&] { return watch::filled(bob, 3s); }, 240s)) << "the second player's window fills";
  // A few seconds more of the worn world, the mod still asking every tick.
  std::this_thread::sleep_for(5s);
  const watch::Status after = watch::status(*console, server.pid());
  out.tick_rate = watch::pace(before, after);
  out.waited = after.waited - before.waited;
  out.resident_mib = watch::resident_mib(server.pid());
  out.peak_mib = static_cast<double>(crowd::process_status_kb(server.pid(), "VmHWM")) / 1024.0;
  EXPECT_FALSE(alice.seen->ended);
  EXPECT_FALSE(bob.seen->ended);

  const auto sent = Clock::now();
  server.signal(SIGTERM);
  EXPECT_TRUE(server.wait_for("world flushed and closed", 120s));
  out.close_seconds = std::chrono::duration<double>(Clock::now() - sent).count();
  out.exit_code = server.wait_exit(120s);
  out.exit_seconds = std::chrono::duration<double>(Clock::now() - sent).count();
  EXPECT_EQ(server.count("world flushed and closed"), 1U);
  if (stored_query != nullptr) {
    out.stored = vossik_test::count_of(dir.path() / "world" / vossik_core::persist::WORLD_FILE, stored_query);
  }
  alice.seen->stop = true;
  bob.seen->stop = true;
  std::printf(
      "%.*s beside terrain: %.1f ticks a second (%.1f over the whole window, %llu dropped, %.1f s waiting for a "
      "CPU), %.0f MiB resident (peak %.0f), closed after %.2f s, exit after %.2f s\n",
      static_cast<int>(mod_id.size()), mod_id.data(), out.tick_rate, watch::rate(before, after),
      static_cast<unsigned long long>(after.dropped - before.dropped), out.waited, out.resident_mib, out.peak_mib,
      out.close_seconds, out.exit_seconds);
  return out;
}

void expect_healthy(const Outcome& run) {
  EXPECT_GE(run.tick_rate, MIN_TICK_RATE) << "ticks a second while the second player joined";
  EXPECT_LT(run.peak_mib, MAX_RESIDENT_MIB) << "the server's peak resident memory";
  EXPECT_EQ(run.exit_code, 0);
  EXPECT_LT(run.close_seconds, std::chrono::duration<double>(MAX_CLOSE).count()) << "SIGTERM to the world closed";
  EXPECT_LT(run.exit_seconds, std::chrono::duration<double>(MAX_EXIT).count()) << "SIGTERM to exit";
}

TEST(BoundedMods, AModMakingContainersEveryTickIsRefusedAtItsQuota) {
  const Outcome run = run_beside_terrain(
      "crates", CRATES,
      {"passes the quota of 67108864 bytes (64 MiB) of containers a mod may store; break containers with "
       "`game.break_container` to make room"});
  expect_healthy(run);
}

// Its simulation thread works a full core in the sanitizer build (13.5 ticks a second alone,
// 4.0 to 4.9 beside a dozen other test processes), so it runs alone (tests/CMakeLists.txt).
TEST(BoundedMods, AModFillingInstancesWithCollidersIsRefusedAtTheWorldsBounds) {
  const Outcome run = run_beside_terrain("cells", CELLS,
                                     {"the world holds 1024 instances, the most it may",
                                      "refused a mod's spawns: the world holds as many entities as it may"});
  expect_healthy(run);
}

// Every periodic save writes the mod's whole quota, inside the tick.
TEST(BoundedMods, AModRewritingItsStorageAtTheQuotaEveryTickKeepsThePace) {
  const Outcome run = run_beside_terrain(
      "hoarder", HOARDER,
      {"key `one more` takes 521 bytes stored, and with the 1048576 bytes of mod `hoarder`'s other keys that passes "
       "the quota of 1048576 bytes (1 MiB) of storage a mod may hold; remove keys with `game.storage.set(key, nil)` "
       "to make room",
       "key `k1` of mod `hoarder` would hold a text of 65537 bytes, more than the 65536 bytes (64 KiB) a stored value "
       "may hold; keep small facts in storage"},
      "SELECT count(*) FROM mod_storage WHERE mod_id = 'hoarder'");
  expect_healthy(run);
  EXPECT_EQ(run.stored, 16) << "the mod's keys in the world file";
}

}  // namespace
}  // namespace worn_world_e2e
