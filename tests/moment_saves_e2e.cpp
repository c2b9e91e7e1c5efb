// g++ 12 may destroy a temporary twice when its full-expression holds co_await: nothing
// with a destructor is built inside a co_await expression here.
//
// Every save holds one moment of the game, also where a mod and a container take part. A mod
// ("ledger") writes one block of its own and counts it in its storage in the same handler,
// every tick; it keeps a container of 54 dirt that it opens for the player at every join, and
// the player moves stacks between it and its own view at random. The server is stopped at
// random moments, by SIGKILL or by SIGTERM, and started again on the same world. After every
// start the mod finds exactly as many of its blocks as its storage counts, and the player
// finds the 54 dirt exactly once, between the container and its own inventory. A second mod
// ("rooms") destroys and makes again an instance every few ticks while it writes into it;
// after every start the instance holds only what was written since its last making. A third
// mod ("builder") stamps two plans of 2,048 blocks in turn over one box, each taking several
// ticks, and counts the stamps it queued in its storage in the same handler; after every start
// the box ends holding the whole plan its count names.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <signal.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "support/modded_server.hpp"
#include "support/seat.hpp"

namespace {
// Its own namespace: the end-to-end files compile in batches, and their helpers share names.
namespace moment_saves {

using namespace vossik_test::e2e;
using vossik_test::hang_up;
using vossik_test::Seat;

constexpr const char* CHEST = "ledger:chest";
constexpr std::uint32_t DIRT_UNITS = 54;

// The ledger's blocks fill chunk (0, 1, 0) one by one; a write of air at the anchor, in the
// same chunk, brings the chunk in for the check without touching a counted block.
constexpr std::string_view LEDGER_MOD = R"(game.register_block{id = 'mark', hardness = 1}
local CHEST = 'ledger:chest'
local ANCHOR = {x = 15, y = 31, z = 15}
local mark
local n

local function spot(k) return {x = k % 16, y = 16 + k // 256, z = (k // 16) % 16} end

local function ensure_chest()
  if game.make_container(CHEST, 9) then
    game.container_give(CHEST, {material = 'terrain:dirt', units = 54})
  end
end

game.register_on_tick(function()
  mark = mark or game.get_block_id('ledger:mark')
  ensure_chest()
  if n == nil then
    local stored = math.tointeger(game.storage.get('n') or 0)
    local bad = 0
    for k = 0, stored do
      local b = game.get_block(spot(k))
      if b == nil then
        game.set_block(ANCHOR, 'engine:air')
        return
      end
      if (b.material == mark) ~= (k < stored) then bad = bad + 1 end
    end
    n = stored
    game.log('ledger n=' .. n .. ' bad=' .. bad)
  end
  if n < 4000 then
    game.set_block(spot(n), 'ledger:mark')
    n = n + 1
    game.storage.set('n', n)
  end
end)

game.register_on_player_join(function(e)
  ensure_chest()
  game.open_container(CHEST, e.player)
  game.show_dialog{player = e.player, form = 'ledger:chest', tree = {type = 'container', children = {
    {type = 'item_grid', view = CHEST, count = 9},
    {type = 'item_grid', view = 'player:main', count = 9}}}}
end)
)";

// The rooms mod makes an instance, writes one counted block into it every tick, and every 24
// blocks writes one more (counted nowhere) and destroys it in the same handler; it makes the
// instance again under the same id as soon as the world lets it. After every start it brings
// the live instance's chunk in and checks that it holds exactly the blocks written since its
// last making.
constexpr std::string_view ROOMS_MOD = R"(game.register_block{id = 'brick', hardness = 1}
game.register_domain{id = 'room', instanced = true}
local ANCHOR = {x = 15, y = 31, z = 15}
local brick
local id
local w
local checked = false

local function spot(k) return {x = k % 16, y = 16, z = k // 16, domain = id} end

game.register_on_tick(function()
  brick = brick or game.get_block_id('rooms:brick')
  if w == nil then
    w = math.tointeger(game.storage.get('w') or 0)
    if game.storage.get('live') == true then id = game.create_domain('rooms:room', 'r') end
  end
  if not checked then
    if id then
      local bad = 0
      for k = 0, 63 do
        local b = game.get_block(spot(k))
        if b == nil then
          game.set_block({x = ANCHOR.x, y = ANCHOR.y, z = ANCHOR.z, domain = id}, 'engine:air')
          return
        end
        if (b.material == brick) ~= (k < w) then bad = bad + 1 end
      end
      game.log('rooms w=' .. w .. ' bad=' .. bad)
    else
      game.log('rooms w=0 bad=0 (no instance)')
    end
    checked = true
  end
  if not id then
    id = game.create_domain('rooms:room', 'r')
    if not id then return end
    w = 0
    game.storage.set('w', 0)
    game.storage.set('live', true)
  end
  game.set_block(spot(w), 'rooms:brick')
  if w < 24 then
    w = w + 1
    game.storage.set('w', w)
    return
  end
  if game.destroy_domain(id) then
    id = nil
    game.storage.set('live', false)
  end
end)
)";

// The builder fills two source boxes of 16 x 8 x 16 blocks, one of each of its materials, and
// captures them as plans "a" and "b"; it notes that in storage in the handler that captures.
// From then on it stamps them in turn over one box, queueing the next as soon as the last block
// of the one before is in, and counts the stamps in storage in the same handler. After every
// start it waits for the box to hold the whole plan of its last counted stamp (which the stamp
// left waiting at the save finishes) and logs how many blocks differ, and how many ticks it
// waited, once the box is whole or 400 ticks have passed.
constexpr std::string_view BUILDER_MOD = R"(game.register_block{id = 'a', hardness = 1}
game.register_block{id = 'b', hardness = 1}
local BOX = {x = 16, y = 16, z = 16}
local ANCHOR = {x = 31, y = 31, z = 31}
local SOURCE = {a = {x = 16, y = 16, z = 0}, b = {x = 16, y = 32, z = 0}}
local ids = {}
local k
local filled = 0
local waited = 0
local checked = false

local function plan_of(j) if j % 2 == 1 then return 'a' end return 'b' end
local function at(base, i) return {x = base.x + i % 16, y = base.y + (i // 16) % 8, z = base.z + i // 128} end

-- How many blocks of the box differ from plan `name`, or nil while its chunk is out.
local function differing(name)
  local bad = 0
  for i = 0, 2047 do
    local b = game.get_block(at(BOX, i))
    if b == nil then
      game.set_block(ANCHOR, 'engine:air')
      return nil
    end
    if b.material ~= ids[name] then bad = bad + 1 end
  end
  return bad
end

game.register_on_tick(function()
  ids.a = ids.a or game.get_block_id('builder:a')
  ids.b = ids.b or game.get_block_id('builder:b')
  if game.storage.get('ready') ~= true then
    if filled < 4096 then
      for i = filled, math.min(filled + 255, 4095) do
        local name = i < 2048 and 'a' or 'b'
        game.set_block(at(SOURCE[name], i % 2048), 'builder:' .. name)
      end
      filled = filled + 256
      return
    end
    local a = game.plans.capture('a', SOURCE.a, at(SOURCE.a, 2047))
    local b = game.plans.capture('b', SOURCE.b, at(SOURCE.b, 2047))
    if a == nil or b == nil or a.blocks ~= 2048 or b.blocks ~= 2048 then
      filled = 0
      return
    end
    game.storage.set('ready', true)
    game.storage.set('k', 0)
  end
  if k == nil then k = math.tointeger(game.storage.get('k') or 0) end
  if not checked then
    if k == 0 then
      game.log('builder k=0 bad=0 waited=0')
      checked = true
    else
      local bad = differing(plan_of(k))
      if bad == nil then return end
      if bad > 0 and waited < 400 then
        waited = waited + 1
        return
      end
      game.log('builder k=' .. k .. ' bad=' .. bad .. ' waited=' .. waited)
      checked = true
    end
  end
  if k > 0 then
    local last = game.get_block(at(BOX, 2047))
    if last == nil then
      game.set_block(ANCHOR, 'engine:air')
      return
    end
    if last.material ~= ids[plan_of(k)] then return end
  end
  if game.plans.stamp(plan_of(k + 1), BOX) then
    k = k + 1
    game.storage.set('k', k)
  end
end)
)";

// What the player's connection has been told of the two views.
struct Views {
  std::map<std::string, std::uint16_t> ids;
  std::map<std::string, std::vector<std::optional<proto::StackDef>>> slots;
  std::optional<proto::StackDef> held;
  bool dialog = false;

  [[nodiscard]] bool settled() const { return dialog && slots.contains(CHEST) && slots.contains("player:main"); }
  [[nodiscard]] std::uint32_t dirt() const {
    const auto it = ids.find("terrain:dirt");
    if (it == ids.end()) return 0;
    std::uint32_t n = 0;
    for (const auto& [view, stacks] : slots) {
      for (const auto& s : stacks) n += s && s->material == it->second ? s->units : 0;
    }
    return n + (held && held->material == it->second ? held->units : 0);
  }
};

void note(Views& views, proto::ServerMessage message) {
  if (const auto* materials = std::get_if<proto::server::Materials>(&message)) {
    for (const auto& m : materials->materials) views.ids[m.id] = m.material;
  } else if (auto* contents = std::get_if<proto::server::ViewContents>(&message)) {
    views.slots[contents->view] = std::move(contents->slots);
    views.held = std::move(contents->held);
  } else if (const auto* shown = std::get_if<proto::server::ShowDialog>(&message)) {
    views.dialog = views.dialog || shown->form == CHEST;
  }
}

asio::awaitable<bool> pump(GameClient& client, Views& views, std::function<bool(const Views&)> done,
                           std::chrono::milliseconds within) {
  const auto until = std::chrono::steady_clock::now() + within;
  while (!done(views) && std::chrono::steady_clock::now() < until) {
    auto reading = client.next();
    auto message = co_await std::move(reading);
    if (!message) co_return false;
    note(views, std::move(*message));
  }
  co_return true;
}

struct Findings {
  std::vector<std::string> problems;
  int joins = 0;
  int clicks = 0;
};

// Joins, retrying while the server still holds the last connection, and counts the dirt.
asio::awaitable<bool> join(Clients& clients, const std::string& addr, Seat& seat, Views& views, Findings& found,
                           const std::string& when) {
  auto logging_in = vossik_test::log_in(clients, addr, seat, 9, "keeper");
  if (!(co_await std::move(logging_in))) co_return false;
  views = Views{};
  const proto::ClientMessage join_world = proto::client::JoinWorld{};
  auto joining = seat.client->send(join_world);
  if (!(co_await std::move(joining))) co_return false;
  auto settling = pump(
      *seat.client, views, [](const Views& v) { return v.settled(); }, 20s);
  if (!(co_await std::move(settling))) co_return false;
  if (!views.settled()) {
    found.problems.push_back(when + ": the container was not opened for the player");
    co_return false;
  }
  ++found.joins;
  if (views.dirt() != DIRT_UNITS) {
    found.problems.push_back(
        fmt::format("{}: the player finds {} units of dirt, the container was given {}", when, views.dirt(), DIRT_UNITS));
  }
  co_return true;
}

// One run: join, then click slots of the two views at random until the connection ends.
asio::awaitable<void> play(Clients& clients, std::string addr, Seat& seat, Findings& found, std::uint32_t seed,
                           std::string when, std::atomic<bool>& joined) {
  std::mt19937 rng(seed);
  Views views;
  auto joining = join(clients, addr, seat, views, found, when);
  if (!(co_await std::move(joining))) co_return;
  joined = true;
  for (;;) {
    proto::dialog_event::Clicked click;
    click.view = std::uniform_int_distribution<int>(0, 1)(rng) == 0 ? CHEST : "player:main";
    click.index = static_cast<std::uint16_t>(std::uniform_int_distribution<int>(0, 8)(rng));
    click.click = std::uniform_int_distribution<int>(0, 1)(rng) == 0 ? proto::SlotClick::Left : proto::SlotClick::Right;
    // The message outlives the send, which keeps a reference to it.
    const proto::ClientMessage message = proto::client::DialogEvent{CHEST, click};
    auto clicking = seat.client->send(message);
    if (!(co_await std::move(clicking))) co_return;
    ++found.clicks;
    auto waiting = pump(
        *seat.client, views, [](const Views&) { return false; }, 60ms);
    if (!(co_await std::move(waiting))) co_return;
  }
}

// Runs `rounds` starts of the server on one world, each stopped by `stop` after a random
// while; the last one always by SIGTERM.
void run_rounds(int rounds, int stop, std::uint32_t seed) {
  std::mt19937 rng(seed);
  SCOPED_TRACE(fmt::format("generator seed {:#x}", seed));
  TempDir dir("vossik-moment-saves-e2e");
  const auto config = vossik_test::config_with_mods(dir, {{"ledger", LEDGER_MOD}, {"rooms", ROOMS_MOD}, {"builder", BUILDER_MOD}},
                                                    vossik_test::Terrain::copied,
                                                    "view_distance = 1\nvertical_view_distance = 1\n");
  Clients clients;
  Findings found;
  int ledger_checks = 0;
  int resumed = 0;  // starts whose box was still being stamped
  for (int round = 0; round <= rounds; ++round) {
    SCOPED_TRACE(fmt::format("round {}", round));
    const bool last = round == rounds;
    vossik_test::ServerProcess server = vossik_test::run_server(config);
    const auto listening = server.wait_for("server listening", 60s);
    ASSERT_TRUE(listening && server.wait_for("server running", 60s)) << joined(server.lines());
    const std::string addr = field_of(*listening, "local_addr");
    const auto check = server.wait_for("ledger n=", 60s);
    ASSERT_TRUE(check) << joined(server.lines());
    EXPECT_NE(check->find(" bad=0"), std::string::npos)
        << "the stored count and the blocks disagree: " << *check << "\n"
        << joined(server.lines());
    ++ledger_checks;
    const auto rooms = server.wait_for("rooms w=", 60s);
    ASSERT_TRUE(rooms) << joined(server.lines());
    EXPECT_NE(rooms->find(" bad=0"), std::string::npos)
        << "the instance holds other blocks than those written since its last making: " << *rooms << "\n"
        << joined(server.lines());
    const auto built = server.wait_for("builder k=", 60s);
    ASSERT_TRUE(built) << joined(server.lines());
    EXPECT_NE(built->find(" bad=0 "), std::string::npos)
        << "the box does not hold the whole plan the stored count names: " << *built << "\n"
        << joined(server.lines());
    if (built->find(" waited=0") == std::string::npos) ++resumed;

    Seat seat;
    std::atomic<bool> in{false};
    const std::string when = round == 0 ? "the first run" : fmt::format("after stop {}", round);
    auto playing = clients.start(play(clients, addr, seat, found, static_cast<std::uint32_t>(rng()), when, in));
    ASSERT_TRUE(wait_until([&] { return in.load(); }, 30s)) << "the player did not get in\n" << joined(server.lines());
    std::this_thread::sleep_for(std::chrono::milliseconds(std::uniform_int_distribution<int>(0, 2500)(rng)));
    if (last || stop == SIGTERM) {
      const auto asked = std::chrono::steady_clock::now();
      server.signal(SIGTERM);
      EXPECT_EQ(server.wait_exit(), 0) << joined(server.lines());
      EXPECT_LT(std::chrono::steady_clock::now() - asked, 10s);
    } else {
      ASSERT_EQ(::kill(server.pid(), SIGKILL), 0);
      EXPECT_EQ(server.wait_exit(), -1);
    }
    ASSERT_TRUE(clients.run(hang_up(seat)));
    ASSERT_EQ(playing.wait_for(60s), std::future_status::ready);
    ASSERT_TRUE(found.problems.empty()) << found.problems.front() << "\n" << joined(server.lines());
  }
  EXPECT_EQ(ledger_checks, rounds + 1);
  EXPECT_GT(found.clicks, 0);
  // A save falls inside a stamp most of the time: a stamp takes 8 of the stamping's ticks or
  // more, and a save comes every 40.
  if (stop == SIGKILL) {
    EXPECT_GT(resumed, 0) << "no start found a stamp still going on";
  }
  std::printf("moment saves: %d stops by signal %d; joins %d, clicks %d, stamps resumed at %d starts\n", rounds,
              stop, found.joins, found.clicks, resumed);
}

TEST(MomentSaves, KillsAtRandomMomentsKeepEveryHandlersWritesAndTheContainerWhole) {
  run_rounds(20, SIGKILL, 0x6d0e7);
}

TEST(MomentSaves, CleanStopsKeepEveryHandlersWritesAndTheContainerWhole) { run_rounds(5, SIGTERM, 0x5e7e2); }

}  // namespace moment_saves
}  // namespace
