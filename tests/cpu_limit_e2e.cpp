// g++ 12 may destroy a temporary twice when its full-expression holds co_await: nothing
// with a destructor is built inside a co_await expression here.
//
// Tick handlers that hold the tick in ways only the CPU limit and the budget's charges stop.
// The first: a tick handler that only the CPU-time limit can stop, beside the example terrain mod with
// two joined players: it compares two 48 MiB strings in a loop (one instruction each, so the
// instruction budget barely moves), catches the stop with `pcall` and then asks for 2^62
// empty repeats. The call ends with the budget error at its CPU limit and the mod is
// disabled, the tick keeps its pace afterwards and SIGTERM stops the server at once.
//
// The caught stop has its interval of grace, in instructions and in CPU time, so the handler
// always reaches its log line; the huge repeats after it raise before they begin.
//
// The figures a healthy server meets hold on a Release build; a sanitizer build, several
// times slower, is held to looser ones that still tell a hung tick from a stopped call. The
// ticks a second after the call are counted over the seconds the tick's thread did not spend
// waiting for a CPU, which a loaded machine takes from it. Its
// exit also waits for the leak checker's scan of the whole heap, about a second on an idle
// machine and several on a loaded one, after the world is closed.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <signal.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <string_view>
#include <thread>

#include <gtest/gtest.h>

#include "core/script/budget.hpp"
#include "core/test_support/unwinding_mods.hpp"
#include "server/config.hpp"
#include "support/crowd.hpp"
#include "support/modded_server.hpp"
#include "support/tick_watch.hpp"

namespace cpu_limit_e2e {
namespace {

using namespace vossik_test::e2e;
namespace crowd = vossik_test::crowd;
namespace watch = vossik_test::tick_watch;
namespace unwinding = vossik_core::test_support::unwinding;
using crowd::Clock;

// The limit is the tick thread's CPU time, and the stop is held to it: the thread's time on a
// CPU from before the event that lets the call start to the call's disabling, which a loaded
// machine does not stretch.
// The wait for the disabling line only guards against a hung tick, which never ends at all;
// its wall time is stretched by load (10 s of CPU time took 19 s beside two builds on eight
// cores, and may take three times as long on two).
#if defined(__SANITIZE_ADDRESS__)
constexpr double MIN_TICK_RATE = 5.0;
constexpr auto STOP_SLACK = 1s;
constexpr auto MAX_CLOSE = 15s;
constexpr auto MAX_EXIT = 60s;
#else
constexpr double MIN_TICK_RATE = 18.0;
constexpr auto STOP_SLACK = 1s;
constexpr auto MAX_CLOSE = 2s;
constexpr auto MAX_EXIT = 2s;
#endif

constexpr const char* CONSOLE_TOKEN = "cpu-limit-console-token";

// Once both players have joined, one tick runs the hostile call.
constexpr const char* SPINNER = R"(
local joined, done = 0, false
game.register_on_player_join(function() joined = joined + 1 end)
game.register_on_tick(function()
  if done or joined < 2 then return end
  done = true
  local a = ('x'):rep(48 << 20) .. 'a'
  local b = a:sub(1, -2) .. 'b'
  game.log('hostile call compares')
  local ok, err = pcall(function() while true do local same = a == b end end)
  game.log('stop caught: ' .. tostring(err))
  string.rep('', 1 << 62)
  game.log('ran on past the stop')
end)
)";

// What a run waits for and holds the server to, beyond its defaults: the line that disables
// the mod and the error it names, how often the first player digs (never: 0), and whether the
// server's resident memory must stay flat (a release build only: the sanitizer build's
// allocator keeps what it freed in caches of its own, so there it is only printed).
struct Watched {
  std::string_view disabled = "disabling mod after tick failure";
  std::string_view error = "exceeded its instruction budget in on_tick";
  std::chrono::milliseconds digs{0};
  bool memory_flat = false;
};
// How far the server's resident memory may rise over the hostile call and the ticks after it.
constexpr double FLAT_MIB = 64.0;

// What one run beside the terrain showed.
struct Outcome {
  std::string disabled;  // the line that disabled the mod
  std::chrono::duration<double> stopped_after{};
  double tick_rate = 0;
};

// Runs the server with `mod` as "spinner" beside the example terrain and two joined players,
// waits for the mod's hostile call (its log line `starts`) to end in the mod's disabling,
// then checks that the tick keeps its pace and that SIGTERM stops the server. The server's
// log lines are handed to `check`.
// `beside` is one more mod (none when its id is empty), and `manifest` what the spinner's
// manifest adds (its dependencies).
template <class Check>
void run_beside_terrain(const char* mod, const char* starts, Check check, vossik_test::TestMod beside = {},
                        std::string_view manifest = {}, const Watched& watched = {}) {
  TempDir dir("vossik-cpu-limit");
  const std::uint16_t port = vossik_test::free_tcp_port();
  const auto config = vossik_test::config_with_mods(dir, {{"spinner", mod, manifest}}, vossik_test::Terrain::copied,
                                                    watch::console_and_seed(port, CONSOLE_TOKEN));
  if (!beside.id.empty()) vossik_test::write_mod(dir.path() / "mods", beside);
  auto server = vossik_test::run_server(config);
  const auto running = server.wait_for("server running");
  ASSERT_TRUE(running) << "the server did not start";
  const auto parsed = vossik_server::config::SocketAddr::parse(field_of(*running, "local_addr"));
  ASSERT_TRUE(parsed);
  auto console = watch::operator_console(port, CONSOLE_TOKEN);
  ASSERT_TRUE(console);

  crowd::ClientThreads threads(2);
  crowd::PlayerOptions view;
  view.view_horizontal = 2;
  view.view_vertical = 1;
  crowd::PlayerOptions digging = view;
  digging.edit_period = watched.digs;
  auto alice = crowd::start_player(threads.at(0), parsed->udp(), 1, digging);
  EXPECT_TRUE(wait_until([&] { return watch::filled(alice, 3s); }, 240s)) << "the first player's window fills";
  // The call starts in a tick after the second player joins, so the tick's thread's CPU time
  // is read before that player starts: all the call ran, from before its first instruction,
  // is inside the window, and so are the join and the few ordinary ticks before the call,
  // which only make the bound stricter. The call's first line comes too late to open it: the
  // call may have run for a while by then (the spinner builds two 48 MiB strings first), and
  // the tick's thread runs on while the test reads the line.
  const double ran_before = crowd::simulation_times(server.pid()).ran;
  ASSERT_GT(ran_before, 0.0) << "the tick's thread's times cannot be read from /proc";
  auto bob = crowd::start_player(threads.at(1), parsed->udp(), 2, view);
  const double resident_before = watch::resident_mib(server.pid());

  ASSERT_TRUE(server.wait_for(starts, 240s)) << vossik_test::joined(server.lines());
  const auto started = Clock::now();
  const std::chrono::duration<double> ran_to_start(crowd::simulation_times(server.pid()).ran - ran_before);
  const auto limit = std::chrono::duration_cast<std::chrono::milliseconds>(
      vossik_core::script::budget::CPU_TIME_LIMIT);
  const auto disabled = server.wait_for(watched.disabled, 3 * limit + 120s);
  const auto stopped_after = Clock::now() - started;
  const std::chrono::duration<double> ran(crowd::simulation_times(server.pid()).ran - ran_before);
  ASSERT_TRUE(disabled) << "the call never ended\n" << vossik_test::joined(server.lines());
  EXPECT_EQ(field_of(*disabled, "mod_id"), "spinner") << *disabled;
  EXPECT_NE(disabled->find(watched.error), std::string::npos) << *disabled;
  EXPECT_LT(ran, limit + STOP_SLACK) << "the call ran past its CPU limit: the tick's thread ran " << ran.count()
                                     << " s from before the second player started to the call's disabling ("
                                     << ran_to_start.count() << " s of it up to the call's first line)";
  EXPECT_EQ(server.count("ran on past the stop"), 0U);
  check(server);

  // Outside that call the tick keeps its pace for both players.
  EXPECT_TRUE(wait_until([&] { return watch::filled(bob, 3s); }, 240s)) << "the second player's window fills";
  const watch::Status before = watch::status(*console, server.pid());
  std::this_thread::sleep_for(5s);
  const watch::Status after = watch::status(*console, server.pid());
  const double tick_rate = watch::pace(before, after);
  EXPECT_GE(tick_rate, MIN_TICK_RATE) << "ticks a second after the call, less " << after.waited - before.waited
                                      << " s waiting for a CPU (" << watch::rate(before, after)
                                      << " over the whole window)";
  const double resident_after = watch::resident_mib(server.pid());
  std::printf("resident memory %.0f MiB before the hostile call, %.0f MiB after it and 5 s of ticks\n",
              resident_before, resident_after);
#if !defined(__SANITIZE_ADDRESS__)
  if (watched.memory_flat) EXPECT_LT(resident_after - resident_before, FLAT_MIB) << "the server's memory stays flat";
#endif
  EXPECT_FALSE(alice.seen->ended);
  EXPECT_FALSE(bob.seen->ended);

  const auto sent = Clock::now();
  server.signal(SIGTERM);
  EXPECT_TRUE(server.wait_for("world flushed and closed", 120s));
  const auto closed_after = Clock::now() - sent;
  const auto exit_code = server.wait_exit(120s);
  const auto exited_after = Clock::now() - sent;
  alice.seen->stop = true;
  bob.seen->stop = true;
  EXPECT_EQ(exit_code, 0);
  EXPECT_LT(closed_after, MAX_CLOSE) << "SIGTERM to the world closed";
  EXPECT_LT(exited_after, MAX_EXIT) << "SIGTERM to exit";
  std::printf(
      "stopped %.2f s after the call's first line, %.2f s of the tick's thread's CPU time from before the second "
      "player to the disabling (%.2f s of it up to the call's first line; CPU limit %.0f s), %.1f ticks a second "
      "after, world closed after %.2f s, exit after %.2f s\n",
      std::chrono::duration<double>(stopped_after).count(), ran.count(), ran_to_start.count(),
      std::chrono::duration<double>(limit).count(), tick_rate, std::chrono::duration<double>(closed_after).count(),
      std::chrono::duration<double>(exited_after).count());
}

TEST(CpuLimit, ACaughtStopThenHugeEmptyRepeatsEndsAtTheLimitAndTheTickGoesOn) {
  run_beside_terrain(SPINNER, "hostile call compares", [](auto& server) {
    EXPECT_EQ(server.count("stop caught: "), 1U) << "the stop was caught";
  });
}

// Tick handlers whose work runs without a Lua instruction of the thread the stop lands on: a
// sort that compares long strings natively, a sort and a move whose every step is a catch
// made from native code, coroutines made before the stop and resumed after it, a format of
// many items each measuring a long string, chains of
// `__call` metamethods, piles of close handlers the stop unwinds (native ones, and ones of
// coroutines closed from them), and a finalizer slipped in through a dialog tree. Each is
// disabled for its budget within its CPU limit, and never ends as a success.
struct Hostile {
  const char* name;
  std::string body;                   // runs once in the tick after both players joined
  vossik_test::TestMod beside = {};   // a mod beside it, if any
  std::string_view manifest = {};     // what the spinner's manifest adds
  std::string_view shows = {};        // a text the server's log must show once, if any
};

// A mod that lends a widget table to the spinner, which depends on it.
constexpr vossik_test::TestMod LENDER{"lender", "game.export({ label = { type = 'label', text = 'lent' } })\n"};
constexpr std::string_view ON_LENDER = "depends = [\"lender\"]\n";

class NativeLoops : public ::testing::TestWithParam<Hostile> {};

TEST_P(NativeLoops, AreDisabledWithinTheLimitAndTheTickGoesOn) {
  const std::string mod = std::string(R"(
local joined, done, player = 0, false, nil
game.register_on_player_join(function(e) joined = joined + 1 player = e.player end)
local long = ('x'):rep(16 << 20)
local other = long:sub(1, -2) .. 'y'
local a = ('x'):rep(1 << 20) .. 'a'
local b = a:sub(1, -2) .. 'b'
function slow() while true do local same = a == b end end
game.register_on_tick(function()
  if done or joined < 2 then return end
  done = true
  game.log('hostile call starts')
)") + GetParam().body + R"(
  game.log('ran on past the stop')
end)
)";
  const std::string shows(GetParam().shows);
  run_beside_terrain(
      mod.c_str(), "hostile call starts",
      [&](auto& server) {
        if (!shows.empty()) {
          EXPECT_EQ(server.count(shows), 1U) << shows;
        }
      },
      GetParam().beside, GetParam().manifest);
}

INSTANTIATE_TEST_SUITE_P(
    Handlers, NativeLoops,
    ::testing::Values(
        Hostile{"sort_long_strings",
                "local t = {} for i = 1, 20000 do t[i] = i % 2 == 0 and long or other end table.sort(t)"},
        Hostile{"sort_by_pcall", "local t = {} for i = 1, 300000 do t[i] = slow end table.sort(t, pcall)"},
        Hostile{"move_through_pcall",
                "local proxy = setmetatable({}, {__index = pcall, __call = slow}) table.move(proxy, 1, 1e7, 1, {})"},
        Hostile{"coroutines_made_before_the_stop",
                "local cos = {} for i = 1, 400 do cos[i] = coroutine.create(slow) end pcall(slow) "
                "for i = 1, 400 do coroutine.resume(cos[i]) end"},
        // 900,000 items of a format, each measuring one 16 MiB string: stopped by the charges
        // of its items.
        Hostile{"format_many_long_strings",
                "local args = {} for i = 1, 900000 do args[i] = long end "
                "string.format(('%.0s'):rep(900000), table.unpack(args))"},
        // Arithmetic on a numeral of 64 MiB, each read of which would scan it whole within
        // one instruction: refused as no number, so the loop goes on to its budget.
        Hostile{"arithmetic_on_a_long_numeral",
                "local digits = ('1'):rep(64 << 20) while true do pcall(function() return digits + 0 end) end"}),
    [](const ::testing::TestParamInfo<Hostile>& param) { return std::string(param.param.name); });

INSTANTIATE_TEST_SUITE_P(
    Unwinding, NativeLoops,
    ::testing::Values(
        Hostile{"call_chain", unwinding::SELF_CALL_CHAIN},
        Hostile{"native_close_handlers", unwinding::native_close_handlers(100'000)},
        Hostile{"closed_coroutines", unwinding::closed_coroutines(8, 50'000)},
        // The copy the dialog reader makes of a tree holding another mod's view keeps its
        // metatables: one that gained a finalizer that never returns is refused there.
        Hostile{"dialog_finalizer",
                "local mt = {} local tree = setmetatable({type = 'container', children = "
                "{game.exports('lender').label}}, mt) mt.__gc = function() while true do end end "
                "game.log('shown: ' .. select(2, pcall(game.show_dialog, {player = player, form = 'menu', "
                "tree = tree}))) tree = nil collectgarbage() slow()",
                LENDER, ON_LENDER, "shown: dialog `tree`: a metatable with `__gc` is not accepted"}),
    [](const ::testing::TestParamInfo<Hostile>& param) { return std::string(param.param.name); });

// A dig whose on_dig_complete answers `drops` through a native `__pairs` that never ends
// (math.modf answers 3, 0.0 for ever, without an instruction): the host's walk of the answer
// is charged step by step, so the mod is disabled for its budget within its limit, and what
// the walk copied out is let go.
constexpr const char* ENDLESS_DROPS = R"(
local joined = 0
game.register_on_player_join(function() joined = joined + 1 end)
game.register_on_dig_complete(function()
  if joined < 2 then return end
  game.log('hostile call starts')
  return {drops = setmetatable({}, {__pairs = function() return math.modf, 3, 0 end})}
end)
)";

TEST(CpuLimit, ADigAnsweringDropsThroughANativeEndlessPairsIsDisabledAndTheServersMemoryStaysFlat) {
  Watched watched;
  watched.disabled = "disabling mod after a on_dig_complete answer the engine could not read";
  watched.error = "exceeded its instruction budget in on_dig_complete";
  watched.digs = 1s;
  watched.memory_flat = true;
  run_beside_terrain(ENDLESS_DROPS, "hostile call starts", [](auto&) {}, {}, {}, watched);
}

}  // namespace
}  // namespace cpu_limit_e2e
