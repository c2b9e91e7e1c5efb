// A slow player hears every loop end that the server ends. Through the real server, one player
// reading about 1 MB a second beside a normal one, under a mod that plays sounds at every
// player each tick, churns mobs with long names round the spawn (so that the slow player's
// outbox stays behind, with its sounds past their bound) and, every second, starts loops for
// every player and stops them half a second later: once the load ends and the slow client has
// caught up, no loop the server stopped plays on it, each stop reached it by the mod's count,
// and the item given every second reached the normal client within a bound of its giving on
// the server's own clock, and the slow one within the slow-link bound after that.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "core/proto/server.hpp"
#include "core/test_paths.hpp"
#include "core/test_support/temp_dir.hpp"
#include "support/server_run.hpp"
#include "support/slow_link.hpp"
#include "support/tick_watch.hpp"

#include <signal.h>

// Named, not anonymous: the end-to-end sources are compiled in batches.
namespace slow_loops_e2e {

using namespace std::chrono_literals;
namespace crowd = vossik_test::crowd;
namespace slow_link = vossik_test::slow_link;
namespace proto = vossik_core::proto;

// The ticks the load runs after the second player's join.
constexpr int RUN_TICKS = 300;

// A release build is held to the slow-link figure: an item within 2 s of the normal client
// getting it. The sanitizer build runs server and clients several times slower on a busy
// machine; its bound is the slow-link test's for that build.
#if defined(__SANITIZE_ADDRESS__)
constexpr double ITEM_DELAY = 10.0;
#else
constexpr double ITEM_DELAY = 2.0;
#endif

constexpr std::string_view MOD = R"(
local players, joined, tick, started_at, over, gifts = {}, 0, 0, nil, false, 0
local stops, unheard = 0, 0
local loud = 'step' .. string.rep('s', 4000)
game.register_sound{id = 'step', file = 'step.wav'}
game.register_on_player_join(function(e)
  players[e.player] = true
  joined = joined + 1
  if joined == 2 then started_at = tick end
end)
game.register_on_player_leave(function(e) players[e.player] = nil end)
game.register_on_tick(function()
  tick = tick + 1
  if started_at == nil or over then return end
  -- Sounds under long ids: more than the slow link reads beside the mobs, so that its sounds
  -- wait past their bound.
  for p in pairs(players) do
    for i = 1, 8 do game.play_sound{sound = loud, pos = {x = 0, y = 64, z = 0}, radius = 512, player = p} end
  end
  churn_mobs()
  local since = tick - started_at
  local second = since // 20
  if since % 20 == 0 then
    gifts = gifts + 1
    for p in pairs(players) do
      give_gift(p, gifts, tick)
      -- A loop of its own each second, and one that is started again under the same id.
      game.play_loop{id = 'hum' .. second, sound = 'step', everywhere = true, player = p}
      game.play_loop{id = 'drone', sound = 'step', everywhere = true, player = p, gain = 1 + second % 2}
    end
  elseif since % 20 == 10 then
    for p in pairs(players) do
      for _, id in ipairs({'hum' .. second, 'drone'}) do
        stops = stops + 1
        if game.stop_loop{id = id, player = p} ~= 1 then unheard = unheard + 1 end
      end
    end
  end
  if since >= RUN_TICKS + 10 then
    end_churn()
    over = true
    game.log('load over after ' .. gifts .. ' gifts and ' .. stops .. ' stops, ' .. unheard .. ' unheard')
  end
end)
)";

// What one client was told, decoded on its client thread.
struct Told {
  std::mutex mutex;
  std::map<std::string, bool> loops;  // each loop id: whether it plays
  slow_link::Gifts gifts;
  std::size_t stops = 0;
  std::vector<std::string> playing() {
    std::lock_guard lock(mutex);
    std::vector<std::string> out;
    for (const auto& [id, on] : loops) {
      if (on) out.push_back(id);
    }
    return out;
  }
  void read(std::span<const std::uint8_t> frame) {
    auto message = proto::decode_server_message(frame);
    if (!message) return;
    namespace s = proto::server;
    std::lock_guard lock(mutex);
    if (const auto* start = std::get_if<s::StartLoop>(&*message)) {
      loops[start->loop_id] = true;
    } else if (const auto* stop = std::get_if<s::StopLoop>(&*message)) {
      loops[stop->loop_id] = false;
      ++stops;
    } else {
      gifts.read(*message);
    }
  }
};

crowd::PlayerOptions telling(const std::shared_ptr<Told>& told) {
  crowd::PlayerOptions options;
  options.on_frame = [told](std::span<const std::uint8_t> frame) { told->read(frame); };
  return options;
}

TEST(SlowLoops, ASlowPlayerHearsEveryLoopStopAndGetsEveryItemInTime) {
  const vossik_core::test_support::TempDir dir;
  const auto mods = dir.path() / "mods";
  slow_link::write_churn_mods(mods, RUN_TICKS, MOD);
  const auto config = vossik_test::write_example_config(dir.path(), mods).path;
  vossik_test::ServerProcess server(vossik_test::server_bin(), {"--config", config.string()}, {"VOSSIK_GEN_THREADS=1"});
  const auto listening = server.wait_for("server listening");
  ASSERT_TRUE(listening) << vossik_test::joined(server.lines());
  const auto endpoint = slow_link::endpoint_of(*listening);

  crowd::ClientThreads threads(2);
  const auto slow_told = std::make_shared<Told>();
  const auto normal_told = std::make_shared<Told>();
  auto slow = crowd::start_player(threads.at(0), endpoint, 611, telling(slow_told), slow_link::client_options());
  ASSERT_TRUE(vossik_test::wait_until([&] { return slow.seen->joined || slow.seen->ended; }, 120s));
  // The load starts with the second join, once the slow client's window is full.
  static_cast<void>(vossik_test::wait_until([&] { return vossik_test::tick_watch::filled(slow, 3s); }, 30s));
  auto normal = crowd::start_player(threads.at(1), endpoint, 612, telling(normal_told));
  ASSERT_TRUE(vossik_test::wait_until([&] { return normal.seen->joined || normal.seen->ended; }, 120s));
  ASSERT_TRUE(slow.seen->joined && normal.seen->joined);
  const auto over = server.wait_for("load over after", 240s);
  ASSERT_TRUE(over) << vossik_test::joined(server.lines());

  // The mod says how many items it gave each player; the last may still be on their way to
  // either client. The normal client gets them all, and the slow client catches up: every item
  // comes, and every loop the server stopped ends.
  const std::size_t given = slow_link::gifts_given(*over);
  const bool normal_got_all = slow_link::wait_for_gifts(*normal_told, given);
  const bool caught_up = vossik_test::wait_until(
      [&] {
        std::lock_guard lock(slow_told->mutex);
        return slow_told->gifts.at.size() >= given &&
               std::none_of(slow_told->loops.begin(), slow_told->loops.end(), [](const auto& l) { return l.second; });
      },
      60s);
  slow_link::GiftLag lag;
  slow_link::GiftTicks late;
  {
    std::scoped_lock lock(slow_told->mutex, normal_told->mutex);
    lag = slow_link::gift_lag(slow_told->gifts, normal_told->gifts);
    late = slow_link::gift_ticks(normal_told->gifts);
  }
  const std::vector<std::string> still = slow_told->playing();
  std::printf(
      "slow loops: %s; %zu sounds dropped lines; the slow client heard %zu loops and %zu stops; %zu items, "
      "%zu timed at the normal client %lld to %lld ticks after their giving (bound %lld), the slow client's "
      "slowest %.2f s behind the normal client's, %zu missing\n",
      over->c_str(), server.count("dropped"), slow_told->loops.size(), slow_told->stops, given, late.timed,
      static_cast<long long>(late.least), static_cast<long long>(late.most),
      static_cast<long long>(slow_link::ITEM_TICKS), lag.slowest, lag.missing);
  EXPECT_FALSE(slow.seen->ended) << "the slow player is not dropped";
  EXPECT_NE(over->find(", 0 unheard"), std::string::npos) << "every stop reached its player by the mod's count";
  EXPECT_TRUE(caught_up);
  EXPECT_TRUE(still.empty()) << "loops the server stopped still play on the slow client, the first: "
                             << (still.empty() ? std::string() : still.front());
  EXPECT_GE(slow_told->loops.size(), static_cast<std::size_t>(RUN_TICKS / 20)) << "a loop of its own each second";
  EXPECT_GE(given, static_cast<std::size_t>(RUN_TICKS / 20)) << "the mod gave an item every second";
  EXPECT_TRUE(normal_got_all) << "every item given reached the normal client";
  EXPECT_EQ(late.timed, given) << "every item came after a PlayerState that dates it";
  EXPECT_GE(late.least, 0) << "no item came before the state of the tick that gave it";
  EXPECT_LE(late.most, slow_link::ITEM_TICKS) << "each item was sent to the normal client soon after its giving";
  EXPECT_EQ(lag.missing, 0U) << "every item given reached the slow client";
  EXPECT_LE(lag.slowest, ITEM_DELAY);

  slow.seen->stop = true;
  normal.seen->stop = true;
  server.signal(SIGTERM);
  EXPECT_TRUE(server.wait_for("world flushed and closed", 120s));
  EXPECT_EQ(server.wait_exit(120s), 0);
  EXPECT_EQ(server.count("ERROR"), 0U) << vossik_test::joined(server.lines());
}

}  // namespace slow_loops_e2e
