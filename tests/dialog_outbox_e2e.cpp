// g++ 12 may destroy a temporary twice when its full-expression holds co_await: nothing
// with a destructor is built inside a co_await expression here.
//
// A client that stops reading while a mod shows it large dialogs, through the real server.
// Dialogs of 900 dropdowns of 256 empty options take some 240 KB on the wire, and thirty times
// that as a tree: the mod shows them, one a tick, until the server refuses one.
// What waits for the client is held as the bytes the server counts, so the server's own resident
// memory (its anonymous pages: the code's pages come and go with the machine's need of memory)
// grows by at most a quarter more than what the refusal says the bounds hold, plus a fixed
// margin (MARGIN_MIB, below). When the client reads again, it gets every dialog the mod
// showed, each once, in the order shown.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "support/modded_server.hpp"
#include "support/tick_watch.hpp"

namespace {

using namespace vossik_test::e2e;

// What the server may hold beside what the bounds count, measured as its resident memory:
// - one show's working memory, the tree read from the mod (some 8 MiB here), freed at the end of
//   the show but kept by the allocator where the dialogs' bytes sit above it in the heap;
// - the frames of dialogs that left the outbox and wait in the connection's buffers (about the
//   client's 4 MiB window and the connection's 1 MiB of unacknowledged data);
// - in the sanitizer build, the shadow of what is held (an eighth of it) and the quarantine of
//   freed memory (16 MiB here), which the warm-up's four shows fill before the first figure.
// The release build grows some 9 MiB past the count, the sanitizer build some 5.
constexpr double MARGIN_MIB = 24.0;

constexpr std::string_view OUTBOX = R"(
game.register_action{ id = 'warm', description = 'Shows a large dialog, four times over' }
game.register_action{ id = 'cool', description = 'Closes it' }
game.register_action{ id = 'fill', description = 'Shows large dialogs, one a tick, until one is refused' }
local options = {}
for i = 1, 256 do options[i] = '' end
local rows = {}
for i = 1, 900 do rows[i] = { type = 'dropdown', options = options } end
local tree = { type = 'container', direction = 'column', children = rows }
local filling, shown = nil, 0
game.register_on_action(function(e)
  if not e.pressed then return end
  if e.id == 'outbox:warm' then
    local warm = true
    for i = 1, 4 do warm = game.show_dialog{ player = e.player, form = 'warm', tree = tree } and warm end
    game.log('warm: ' .. tostring(warm))
  elseif e.id == 'outbox:cool' then
    game.log('cool: ' .. tostring(game.close_dialog{ player = e.player, form = 'warm' }))
  elseif e.id == 'outbox:fill' then
    filling = e.player
  end
end)
game.register_on_tick(function()
  if filling == nil then return end
  local ok, why = game.show_dialog{ player = filling, form = 'd' .. (shown + 1), tree = tree }
  if ok then
    shown = shown + 1
    return
  end
  game.log('refused after ' .. shown .. ' dialogs: ' .. tostring(why))
  filling = nil
end)
)";

asio::awaitable<bool> press(GameClient& client, std::string action) {
  const proto::ClientMessage message{proto::client::Action{std::move(action), true}};
  co_return co_await client.send(message);
}

// Joins, has the warm-up dialog shown, reads it, has it closed and reads the close.
asio::awaitable<bool> join_and_warm(GameClient& client) {
  const auto joined = co_await client.enter("alice");
  if (joined.empty()) co_return false;
  if (!(co_await press(client, "outbox:warm"))) co_return false;
  const auto shown = co_await client.next_of<proto::server::ShowDialog>();
  if (!shown || shown->form != "outbox:warm") co_return false;
  if (!(co_await press(client, "outbox:cool"))) co_return false;
  const auto closed = co_await client.next_of<proto::server::CloseDialog>();
  co_return closed && closed->form == "outbox:warm";
}

// The forms of the dialog messages the client reads until it was shown `count` dialogs, each
// as "show <form>", "update <form>" or "close <form>", in order.
asio::awaitable<std::vector<std::string>> read_dialogs(GameClient& client, std::size_t count) {
  std::vector<std::string> seen;
  std::size_t shows = 0;
  while (shows < count) {
    auto message = co_await client.next();
    if (!message) co_return seen;
    if (const auto* show = std::get_if<proto::server::ShowDialog>(&*message)) {
      seen.push_back("show " + show->form);
      ++shows;
    } else if (const auto* update = std::get_if<proto::server::UpdateDialog>(&*message)) {
      seen.push_back("update " + update->form);
    } else if (const auto* close = std::get_if<proto::server::CloseDialog>(&*message)) {
      seen.push_back("close " + close->form);
    }
  }
  co_return seen;
}

TEST(DialogOutbox, AClientThatStopsReadingCostsTheServerWhatTheBoundsCountAndGetsEveryDialogOnce) {
  TempDir dir("vossik-dialog-outbox-e2e");
  const auto config = vossik_test::config_with_mods(dir, {{"outbox", OUTBOX}}, vossik_test::Terrain::left_out,
                                                    "view_distance = 1\nvertical_view_distance = 1\n");
  std::vector<std::string> env;
#if defined(__SANITIZE_ADDRESS__)
  // Freed memory waits in the sanitizer's quarantine (256 MB by default) before it is reused,
  // which each show's freed working memory would fill; a small one lets it be reused at once.
  const char* asan = std::getenv("ASAN_OPTIONS");
  env.push_back(std::string("ASAN_OPTIONS=") + (asan != nullptr ? std::string(asan) + ":" : "") +
                "quarantine_size_mb=16");
#endif
  vossik_test::RunningServer run(config, env);
  auto& [server, addr, clients] = run;
  ASSERT_FALSE(addr.empty()) << vossik_test::joined(server.lines());
  ASSERT_TRUE(server.wait_for("server running"));

  auto client = clients.client(addr, 1);
  ASSERT_TRUE(client);
  const auto warmed = clients.run(join_and_warm(*client));
  ASSERT_TRUE(warmed && *warmed) << vossik_test::joined(server.lines());
  ASSERT_TRUE(server.wait_for("cool: true", 30s)) << vossik_test::joined(server.lines());
  // The view of one chunk around the player is sent and the world settles.
  std::this_thread::sleep_for(2s);
  const double before = vossik_test::tick_watch::anonymous_resident_mib(server.pid());
  const double before_all = vossik_test::tick_watch::resident_mib(server.pid());

  // The client reads nothing from now on.
  const auto pressed = clients.run(press(*client, "outbox:fill"));
  ASSERT_TRUE(pressed && *pressed);
  const auto refused = server.wait_for("refused after", 300s);
  ASSERT_TRUE(refused) << vossik_test::joined(server.lines());
  // The connection has written what the client's window takes, and waits.
  std::this_thread::sleep_for(2s);
  const double after = vossik_test::tick_watch::anonymous_resident_mib(server.pid());
  const double after_all = vossik_test::tick_watch::resident_mib(server.pid());

  std::smatch found;
  ASSERT_TRUE(std::regex_search(*refused, found, std::regex("refused after (\\d+) dialogs: .* holds? (\\d+) bytes")))
      << *refused;
  const auto shown = static_cast<std::size_t>(std::stoul(found[1].str()));
  const double counted_mib = static_cast<double>(std::stoull(found[2].str())) / (1024.0 * 1024.0);
  const double grown = after - before;
  std::printf(
      "dialog outbox: %zu dialogs shown before the refusal, which counts %.2f MiB held; its own resident memory %.1f "
      "MiB before, %.1f MiB after: grew %.1f MiB (bound %.1f MiB); all its resident pages %.1f MiB before, %.1f MiB "
      "after\n%s\n",
      shown, counted_mib, before, after, grown, 1.25 * counted_mib + MARGIN_MIB, before_all, after_all,
      refused->c_str());
  EXPECT_GE(shown, 6U) << "the dialogs filled what the bounds allow";
  EXPECT_GE(counted_mib, 6.0);
  EXPECT_LE(grown, 1.25 * counted_mib + MARGIN_MIB) << "what waits for the client weighs what the bounds count";

  // Reading again, the client is shown every dialog once, in the order shown.
  const auto seen = clients.run(read_dialogs(*client, shown), 300s);
  ASSERT_TRUE(seen) << vossik_test::joined(server.lines());
  std::vector<std::string> expected;
  for (std::size_t i = 1; i <= shown; ++i) expected.push_back("show outbox:d" + std::to_string(i));
  EXPECT_EQ(*seen, expected);
  EXPECT_EQ(vossik_test::errors(server), 0U) << vossik_test::joined(server.lines());
}

}  // namespace
