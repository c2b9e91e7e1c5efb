// A slow player's outbox loses nothing it must deliver. Through the real server, one player
// reading 1 MB a second beside a normal one, under a mod that plays a sound at every player
// four times a tick, spawns and despawns mobs with long names round the spawn (about what the
// slow link carries, so that its outbox stays behind) and gives every player an item every
// second: each item reaches the normal client soon after its giving, on the server's own clock,
// and the slow client soon after the normal one gets it; no mob the slow client holds once the
// churn has ended is one the server removed, and its PlayerState keeps coming. Then 50 slow
// clients join, fall behind and leave, and the server's memory comes back to where it was.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <gtest/gtest.h>

#include <asio/post.hpp>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "core/proto/server.hpp"
#include "core/test_paths.hpp"
#include "core/test_support/temp_dir.hpp"
#include "support/server_run.hpp"
#include "support/slow_link.hpp"
#include "support/tick_watch.hpp"

#include <signal.h>

namespace {

using namespace std::chrono_literals;
namespace crowd = vossik_test::crowd;
namespace slow_link = vossik_test::slow_link;
namespace proto = vossik_core::proto;

// The ticks the churn runs after the second player's join.
constexpr int RUN_TICKS = 300;
constexpr int LEAVERS = 50;
constexpr int LEAVERS_AT_ONCE = 5;
// The server's bound on one outbox's wire bytes.
constexpr std::uint64_t OUTBOX_BOUND = 8 * 1024 * 1024;

// A release build is held to the slow-link figures: an item within 2 s of the normal client
// getting it, no PlayerState gap over 2 s. The sanitizer build runs server and clients several
// times slower on a busy machine; its bounds are the slow-link test's for that build.
// What the leavers leave behind is read from the server's own figures: each end of a session
// logs what its outbox held and what every outbox still holds after it. A release build also
// holds the server's resident memory after the leavers to at most 64 MiB above what it was
// before them (each leaves up to 8 MB behind when its outbox outlives it, some 400 MB for the
// 50); the sanitizer build's allocator keeps what it freed in caches of its own, so its
// resident memory is only printed.
#if defined(__SANITIZE_ADDRESS__)
constexpr double ITEM_DELAY = 10.0;
constexpr double STATE_GAP = 8.0;
#else
constexpr double ITEM_DELAY = 2.0;
constexpr double STATE_GAP = 2.0;
constexpr double RESIDENT_GROWTH_MIB = 64.0;
#endif

constexpr std::string_view MOD = R"(
local players, joined, tick, started_at, over, gifts = {}, 0, 0, nil, false, 0
local kept = nil
local labels = {}
for i = 1, 1000 do labels[i] = {type = 'label', text = string.rep('b', 1000)} end
local big = {type = 'container', direction = 'column', children = labels}
local leavers = {}
game.register_sound{id = 'step', file = 'step.wav'}
game.register_on_player_join(function(e)
  if e.name:sub(1, 2) == 'p7' then
    leavers[e.player] = {shown = 0, name = e.name}
    return
  end
  players[e.player] = true
  joined = joined + 1
  if joined == 2 then started_at = tick end
end)
game.register_on_player_leave(function(e)
  if leavers[e.player] then game.log('a leaver left') end
  players[e.player] = nil
  leavers[e.player] = nil
end)
game.register_on_tick(function()
  tick = tick + 1
  -- A leaver's outbox fills with eight dialogs of 1 MB it cannot read before it leaves.
  for p, leaver in pairs(leavers) do
    if leaver.shown < 8 then
      game.show_dialog{player = p, form = 'big' .. leaver.shown, tree = big}
      leaver.shown = leaver.shown + 1
      if leaver.shown == 8 then game.log('a leaver filled: ' .. leaver.name) end
    end
  end
  if started_at == nil or over then return end
  if kept == nil then
    kept = {}
    for i = 1, 8 do kept[i] = game.spawn_entity{pos = {x = i * 2 - 8 + 0.5, y = 80, z = 6.5}, nametag = 'keep ' .. i} end
  end
  for p in pairs(players) do
    for i = 1, 4 do game.play_sound{sound = 'step', pos = {x = 0, y = 64, z = 0}, radius = 512, player = p} end
  end
  churn_mobs()
  local since = tick - started_at
  if since % 20 == 0 then
    gifts = gifts + 1
    for p in pairs(players) do
      give_gift(p, gifts, tick)
    end
  end
  if since >= RUN_TICKS then
    end_churn()
    over = true
    game.log('churn over after ' .. gifts .. ' gifts')
  end
end)
)";

// What one client was told, decoded on its client thread.
struct Told {
  std::mutex mutex;
  std::map<std::uint64_t, bool> held;  // entities it holds: true for a churned mob
  slow_link::Gifts gifts;
  std::size_t mobs() {
    std::lock_guard lock(mutex);
    std::size_t n = 0;
    for (const auto& [id, mob] : held) n += mob ? 1 : 0;
    return n;
  }
  void read(std::span<const std::uint8_t> frame) {
    auto message = proto::decode_server_message(frame);
    if (!message) return;
    namespace s = proto::server;
    std::lock_guard lock(mutex);
    if (const auto* added = std::get_if<s::EntitiesAdded>(&*message)) {
      for (const auto& e : added->entities) held[e.entity] = e.nametag && e.nametag->starts_with("mob ");
    } else if (const auto* removed = std::get_if<s::EntitiesRemoved>(&*message)) {
      for (const auto id : removed->ids) held.erase(id);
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

TEST(SlowOutbox, ASlowPlayerGetsEveryItemAndNoGhostAndLeaversLeaveNoMemoryBehind) {
  const vossik_core::test_support::TempDir dir;
  const auto mods = dir.path() / "mods";
  slow_link::write_churn_mods(mods, RUN_TICKS, MOD);
  const auto config = vossik_test::write_example_config(dir.path(), mods).path;
  std::vector<std::string> env{"VOSSIK_GEN_THREADS=1"};
#if defined(__SANITIZE_ADDRESS__)
  // Freed memory waits in the sanitizer's quarantine (256 MB by default) before it is reused;
  // a small one keeps the server's memory down while the leavers' dialogs come and go.
  const char* asan = std::getenv("ASAN_OPTIONS");
  env.push_back(std::string("ASAN_OPTIONS=") + (asan != nullptr ? std::string(asan) + ":" : "") +
                "quarantine_size_mb=16");
#endif
  vossik_test::ServerProcess server(vossik_test::server_bin(), {"--config", config.string()}, env);
  const auto listening = server.wait_for("server listening");
  ASSERT_TRUE(listening) << vossik_test::joined(server.lines());
  const auto endpoint = slow_link::endpoint_of(*listening);

  crowd::ClientThreads threads(3);
  const auto slow_told = std::make_shared<Told>();
  const auto normal_told = std::make_shared<Told>();
  auto slow = crowd::start_player(threads.at(0), endpoint, 601, telling(slow_told), slow_link::client_options());
  ASSERT_TRUE(vossik_test::wait_until([&] { return slow.seen->joined || slow.seen->ended; }, 120s));
  // The load starts with the second join, once the slow client's window is full: what is
  // measured is the outbox, not the window's first filling.
  static_cast<void>(vossik_test::wait_until([&] { return vossik_test::tick_watch::filled(slow, 3s); }, 30s));
  auto normal = crowd::start_player(threads.at(1), endpoint, 602, telling(normal_told));
  ASSERT_TRUE(vossik_test::wait_until([&] { return normal.seen->joined || normal.seen->ended; }, 120s));
  ASSERT_TRUE(slow.seen->joined && normal.seen->joined);
  const auto from = crowd::Clock::now();
  const auto over = server.wait_for("churn over after", 240s);
  ASSERT_TRUE(over) << vossik_test::joined(server.lines());
  const auto to = crowd::Clock::now();

  // The mod says how many items it gave each player; the last may still be on their way to
  // either client. The normal client gets them all, and the slow client catches up: the mobs
  // the server removed leave it, the items come.
  const std::size_t given = slow_link::gifts_given(*over);
  const bool normal_got_all = slow_link::wait_for_gifts(*normal_told, given);
  const bool caught_up = vossik_test::wait_until(
      [&] {
        std::lock_guard lock(slow_told->mutex);
        return slow_told->gifts.at.size() >= given &&
               std::none_of(slow_told->held.begin(), slow_told->held.end(), [](const auto& e) { return e.second; });
      },
      60s);
  const auto slow_figures = slow_link::figures_of(*slow.seen, 0, from, to);
  slow_link::GiftLag lag;
  slow_link::GiftTicks late;
  {
    std::scoped_lock lock(slow_told->mutex, normal_told->mutex);
    lag = slow_link::gift_lag(slow_told->gifts, normal_told->gifts);
    late = slow_link::gift_ticks(normal_told->gifts);
  }
  std::printf("slow outbox: the normal client holds %zu removed mobs; %zu overflow lines, %zu too large\n",
              normal_told->mobs(), server.count("entity queue overflowed"), server.count("too large"));
  std::printf(
      "slow outbox: %zu items given, %zu timed at the normal client %lld to %lld ticks after their giving (bound "
      "%lld); the slow client's slowest %.2f s behind the normal one, %zu missing; %zu mobs it still holds that "
      "the server removed; PlayerState %.1f/s, longest gap %.2f s\n",
      given, late.timed, static_cast<long long>(late.least), static_cast<long long>(late.most),
      static_cast<long long>(slow_link::ITEM_TICKS), lag.slowest, lag.missing, slow_told->mobs(),
      slow_figures.states_per_second, slow_figures.longest_state_gap);
  EXPECT_FALSE(slow.seen->ended) << "the slow player is not dropped";
  EXPECT_GE(given, static_cast<std::size_t>(RUN_TICKS / 20)) << "the mod gave an item every second";
  EXPECT_TRUE(normal_got_all) << "every item given reached the normal client";
  EXPECT_EQ(late.timed, given) << "every item came after a PlayerState that dates it";
  EXPECT_GE(late.least, 0) << "no item came before the state of the tick that gave it";
  EXPECT_LE(late.most, slow_link::ITEM_TICKS) << "each item was sent to the normal client soon after its giving";
  EXPECT_EQ(lag.missing, 0U) << "every item given reached the slow client";
  EXPECT_LE(lag.slowest, ITEM_DELAY);
  EXPECT_TRUE(caught_up);
  EXPECT_EQ(slow_told->mobs(), 0U) << "no mob the server removed is left on the slow client";
  EXPECT_LE(slow_figures.longest_state_gap, STATE_GAP) << "the slow player's PlayerState keeps coming";

  // Leavers: each joins on a slow link, gets 8 MB of dialogs it cannot read in time, and
  // leaves behind; a few at a time, so that what the server briefly holds for them is small.
  std::this_thread::sleep_for(2s);
  const double before = vossik_test::tick_watch::resident_mib(server.pid());
  for (int round = 0; round < LEAVERS / LEAVERS_AT_ONCE; ++round) {
    std::vector<crowd::Player> group;
    std::vector<std::string> filled;  // the line that says each one's dialogs are all queued
    for (int i = 0; i < LEAVERS_AT_ONCE; ++i) {
      const auto key = static_cast<std::uint32_t>(700 + round * LEAVERS_AT_ONCE + i);
      group.push_back(crowd::start_player(threads.at(2), endpoint, key, {}, slow_link::client_options()));
      filled.push_back("a leaver filled: p" + std::to_string(key));
    }
    // Each leaves as soon as all eight of its own dialogs are queued, however slow the ticks
    // and the others' joins run on a busy machine: its link has read at most a little of them
    // by then.
    std::vector<bool> gone(group.size(), false);
    EXPECT_TRUE(vossik_test::wait_until(
        [&] {
          for (std::size_t i = 0; i < group.size(); ++i) {
            if (gone[i] || server.count(filled[i]) == 0) continue;
            gone[i] = true;
            group[i].seen->stop = true;
            asio::post(threads.at(2), [client = group[i].client] { client->quic().close(0, "leaving"); });
          }
          return std::all_of(gone.begin(), gone.end(), [](bool g) { return g; });
        },
        120s, 20ms));
    std::this_thread::sleep_for(500ms);
  }
  EXPECT_TRUE(
      vossik_test::wait_until([&] { return server.count("a leaver left") >= static_cast<std::size_t>(LEAVERS); }, 60s))
      << vossik_test::joined(server.lines());
  EXPECT_TRUE(vossik_test::wait_until(
      [&] { return server.count("player session ended") >= static_cast<std::size_t>(LEAVERS); }, 60s));
  std::this_thread::sleep_for(2s);
  const double after = vossik_test::tick_watch::resident_mib(server.pid());
  // Every leaver left behind, with messages waiting that its session's end dropped; after the
  // last of them the server holds the two players' sessions and at most their outboxes.
  std::size_t ended = 0, behind = 0;
  std::uint64_t least_dropped = UINT64_MAX, all_dropped = 0;
  std::string last;
  for (const auto& line : server.lines()) {
    if (line.find("player session ended") == std::string::npos) continue;
    ++ended;
    const std::uint64_t dropped = std::stoull(vossik_test::field_of(line, "dropped_bytes"));
    behind += dropped > 0 ? 1 : 0;
    least_dropped = std::min(least_dropped, dropped);
    all_dropped += dropped;
    last = line;
  }
  ASSERT_FALSE(last.empty());
  const auto sessions = std::stoull(vossik_test::field_of(last, "sessions"));
  const auto outboxes = std::stoull(vossik_test::field_of(last, "outboxes"));
  const auto held = std::stoull(vossik_test::field_of(last, "outbox_bytes"));
  std::printf(
      "slow outbox: %zu sessions ended, %zu of them behind (the least dropped %llu bytes, all %llu); then "
      "%llu sessions, %llu outboxes of %llu bytes; resident %.0f MiB before %d leavers, %.0f MiB after\n",
      ended, behind, static_cast<unsigned long long>(least_dropped), static_cast<unsigned long long>(all_dropped),
      sessions, outboxes, held, before, LEAVERS, after);
  EXPECT_EQ(ended, static_cast<std::size_t>(LEAVERS));
  EXPECT_EQ(behind, static_cast<std::size_t>(LEAVERS)) << "every leaver left with its outbox behind";
  EXPECT_EQ(sessions, 2U) << "the slow and the normal player";
  EXPECT_LE(outboxes, 2U);
  EXPECT_LE(held, 2 * OUTBOX_BOUND) << "at most the two players' outboxes";
#if !defined(__SANITIZE_ADDRESS__)
  EXPECT_LE(after - before, RESIDENT_GROWTH_MIB) << "what the leavers left behind is given back";
#endif

  slow.seen->stop = true;
  normal.seen->stop = true;
  server.signal(SIGTERM);
  EXPECT_TRUE(server.wait_for("world flushed and closed", 120s));
  EXPECT_EQ(server.wait_exit(120s), 0);
  EXPECT_EQ(server.count("ERROR"), 0U) << vossik_test::joined(server.lines());
}

}  // namespace
