// g++ 12 may destroy a temporary twice when its full-expression holds co_await: nothing
// with a destructor is built inside a co_await expression here.
//
// The example game killed at random moments: a player digs the ground beside the spawn,
// lays what it dug back, uses its compass, leaves and comes back, while the console asks for
// saves at random; the server is killed with SIGKILL at a random moment and started again on
// the same world. At every join, after every restart and after every return within a run, the
// units of every material in the two chunks the player works in plus its inventory are those
// the fresh world started with (grass and the dirt it drops counted as one), and the player
// holds exactly the one compass the join handler gives once and marks as given.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <signal.h>

#include <gtest/gtest.h>

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <algorithm>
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
#include <tuple>
#include <type_traits>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "core/persist/codec.hpp"
#include "support/client_chunks.hpp"
#include "support/seat.hpp"
#include "support/server_run.hpp"

namespace {
// Its own namespace: the end-to-end files compile in batches, and their helpers share names.
namespace crash_saves {

using namespace vossik_test::e2e;
using vossik_test::hang_up;
using vossik_test::Seat;

using Key = std::tuple<std::int32_t, std::int32_t, std::int32_t>;
using Counts = std::map<std::string, std::int64_t>;

// Where the player works: ground blocks beside the spawn, at height 0 and just under it, all
// in chunks (0, 0, 0) and (0, -1, 0) and within reach of a player standing on the spawn.
const std::vector<BlockPos> SPOTS = {{2, 0, 0},  {2, 0, 1},  {1, 0, 2},  {2, 0, 2},  {0, 0, 2},
                                     {2, -1, 0}, {2, -1, 1}, {1, -1, 2}, {2, -1, 2}, {0, -1, 2}};
const std::vector<Key> REGION = {{0, 0, 0}, {0, -1, 0}};
constexpr const char* TOKEN = "crash-saves-console-token";

// What one connection has been told.
struct View {
  bool welcomed = false;
  bool joined = false;
  std::map<std::string, std::uint16_t> ids;
  std::map<Key, vossik_core::chunk::Chunk> chunks;  // the region, with the block changes since
  std::vector<std::optional<proto::StackDef>> main;
  std::optional<proto::StackDef> held;
  std::uint64_t tick = 0;  // the tick of the player's last state

  [[nodiscard]] std::uint16_t id(const std::string& name) const {
    const auto it = ids.find(name);
    return it == ids.end() ? 0 : it->second;
  }
  [[nodiscard]] bool settled() const { return chunks.size() == REGION.size() && id("compass:compass") != 0; }
  [[nodiscard]] std::uint32_t units(std::uint16_t material) const {
    std::uint32_t n = 0;
    for (const auto& s : main) n += s && s->material == material ? s->units : 0;
    return n + (held && held->material == material ? held->units : 0);
  }
  [[nodiscard]] std::optional<BlockPos> solid_spot(std::mt19937& rng) const;
  [[nodiscard]] std::optional<BlockPos> empty_spot(std::mt19937& rng) const;
  [[nodiscard]] std::uint32_t filled(BlockPos b) const {
    const auto c = chunks.find(Key{b.x >> 4, b.y >> 4, b.z >> 4});
    if (c == chunks.end()) return 27;
    return c->second
        .get_block_local(static_cast<std::uint32_t>(b.x & 15), static_cast<std::uint32_t>(b.y & 15),
                         static_cast<std::uint32_t>(b.z & 15))
        .filled_cells();
  }
};

std::optional<BlockPos> View::solid_spot(std::mt19937& rng) const {
  std::vector<BlockPos> found;
  for (const BlockPos& b : SPOTS) {
    // A block under the ground is dug only once the one above it is gone.
    if (filled(b) > 0 && (b.y == 0 || filled(BlockPos{b.x, 0, b.z}) == 0)) found.push_back(b);
  }
  if (found.empty()) return std::nullopt;
  return found[std::uniform_int_distribution<std::size_t>(0, found.size() - 1)(rng)];
}

std::optional<BlockPos> View::empty_spot(std::mt19937& rng) const {
  std::vector<BlockPos> found;
  for (const BlockPos& b : SPOTS) {
    if (filled(b) == 0) found.push_back(b);
  }
  if (found.empty()) return std::nullopt;
  return found[std::uniform_int_distribution<std::size_t>(0, found.size() - 1)(rng)];
}

void apply(View& view, const proto::Edit& edit) {
  const ChunkPos c = vossik_test::chunk_of(edit);
  if (const auto it = view.chunks.find(Key{c.x, c.y, c.z}); it != view.chunks.end()) {
    vossik_test::apply_edit(it->second, edit);
  }
}

void note(View& view, proto::ServerMessage message) {
  if (const auto* materials = std::get_if<proto::server::Materials>(&message)) {
    for (const auto& m : materials->materials) view.ids[m.id] = m.material;
  } else if (std::holds_alternative<proto::server::Welcome>(message)) {
    view.welcomed = true;
  } else if (const auto* chunk = std::get_if<proto::server::Chunk>(&message)) {
    const Key key{chunk->pos.x, chunk->pos.y, chunk->pos.z};
    if (std::ranges::find(REGION, key) == REGION.end()) return;
    // The world numbers its materials as the first run did, for every run.
    std::uint16_t most = 0;
    for (const auto& [id, number] : view.ids) most = std::max(most, number);
    const auto map = vossik_core::persist::MaterialMap::identity(std::size_t{most} + 1);
    auto decoded = vossik_core::persist::codec::decode_chunk(chunk->blob, chunk->pos, map, {});
    if (decoded) view.chunks.insert_or_assign(key, std::move(*decoded));
  } else if (const auto* changed = std::get_if<proto::server::BlockChanged>(&message)) {
    apply(view, changed->edit);
  } else if (auto* contents = std::get_if<proto::server::ViewContents>(&message)) {
    if (contents->view == "player:main") {
      view.main = std::move(contents->slots);
      view.held = std::move(contents->held);
      view.joined = view.joined || view.welcomed;
    }
  } else if (const auto* state = std::get_if<proto::server::PlayerState>(&message)) {
    view.tick = state->seq;
  }
}

// Units per material over the region and the inventory, by material name; grass counts as the
// dirt it drops. The compass is counted apart.
Counts count(const View& view) {
  std::map<std::uint16_t, std::string> names;
  for (const auto& [name, id] : view.ids) names[id] = name == "terrain:grass" ? "terrain:dirt" : name;
  const auto name_of = [&](std::uint16_t id) {
    const auto it = names.find(id);
    return it == names.end() ? fmt::format("#{}", id) : it->second;
  };
  Counts counts;
  for (const auto& [key, chunk] : view.chunks) {
    for (std::uint32_t x = 0; x < 16; ++x) {
      for (std::uint32_t y = 0; y < 16; ++y) {
        for (std::uint32_t z = 0; z < 16; ++z) {
          const auto block = chunk.get_block_local(x, y, z);
          for (std::uint8_t i = 0; i < 27; ++i) {
            if (const auto m = block.cell(i); m != 0) ++counts[name_of(m)];
          }
        }
      }
    }
  }
  const auto add = [&](const std::optional<proto::StackDef>& s) {
    if (s) counts[name_of(s->material)] += s->units;
  };
  for (const auto& s : view.main) add(s);
  add(view.held);
  return counts;
}

std::string describe(const Counts& counts) {
  std::string out;
  for (const auto& [name, n] : counts) out += fmt::format("{}={} ", name, n);
  return out;
}

// Reads messages into `view` until `done` holds or `within` passes (the server sends its
// player a state every tick, so the clock is looked at often); false when the stream ended.
asio::awaitable<bool> pump(GameClient& client, View& view, std::function<bool(const View&)> done,
                           std::chrono::milliseconds within) {
  const auto until = std::chrono::steady_clock::now() + within;
  while (!done(view) && std::chrono::steady_clock::now() < until) {
    auto reading = client.next();
    auto message = co_await std::move(reading);
    if (!message) co_return false;
    note(view, std::move(*message));
  }
  co_return true;
}

asio::awaitable<bool> send(GameClient& client, proto::ClientMessage message) {
  auto sending = client.send(message);
  co_return co_await std::move(sending);
}

// What the player's runs found; read by the test thread once the run's coroutine ended.
struct Findings {
  std::optional<Counts> start;  // the fresh world's units, from the very first join
  std::uint32_t compass = 0;    // the units of the one compass given
  std::vector<std::string> problems;
  int joins = 0, digs = 0, places = 0, uses = 0, leaves = 0;
};

// Joins (retrying while the server still holds the last connection) and checks the counts.
// The counts are taken once the region and the compass have arrived, and the server's states
// of a few more ticks after them: whatever those ticks sent came before their states.
asio::awaitable<bool> join(Clients& clients, const std::string& addr, Seat& seat, View& view, Findings& found,
                           std::string when) {
  auto logging_in = vossik_test::log_in(clients, addr, seat, 7, "miner");
  if (!(co_await std::move(logging_in))) co_return false;
  view = View{};
  auto joining = send(*seat.client, proto::client::JoinWorld{});
  if (!(co_await std::move(joining))) co_return false;
  const auto settled = [](const View& v) { return v.joined && v.settled() && v.units(v.id("compass:compass")) > 0; };
  // The minute only guards against a hang: the join is done when its content has arrived.
  auto settling = pump(*seat.client, view, settled, 60s);
  if (!(co_await std::move(settling))) co_return false;
  if (!settled(view)) {
    found.problems.push_back(fmt::format("{}: the region and the compass did not arrive within a minute", when));
    co_return false;
  }
  // A second compass, if the join handler wrongly gives one, comes within a few ticks.
  const std::uint64_t settled_at = view.tick;
  auto lingering = pump(
      *seat.client, view, [settled_at](const View& v) { return v.tick >= settled_at + 6; }, 60s);
  if (!(co_await std::move(lingering))) co_return false;
  ++found.joins;
  const Counts now = count(view);
  const std::uint32_t compass = view.units(view.id("compass:compass"));
  if (!found.start) {
    found.start = now;
    found.compass = compass;
    if (compass == 0) found.problems.push_back("the first join gave no compass");
    co_return true;
  }
  if (now != *found.start) {
    found.problems.push_back(fmt::format("{}: the units are {}where the world started with {}", when, describe(now),
                                         describe(*found.start)));
  }
  if (compass != found.compass) {
    found.problems.push_back(
        fmt::format("{}: the player holds {} units of compass, the one given is {}", when, compass, found.compass));
  }
  co_return true;
}

// One run of the server: join, then random acts until the connection ends.
asio::awaitable<void> play(Clients& clients, std::string addr, Seat& seat, Findings& found, std::uint32_t seed,
                           std::string when, std::atomic<bool>& joined) {
  std::mt19937 rng(seed);
  View view;
  auto joining = join(clients, addr, seat, view, found, when);
  if (!(co_await std::move(joining))) co_return;
  joined = true;
  const std::uint16_t compass = view.id("compass:compass");
  for (;;) {
    const int act = std::uniform_int_distribution<int>(0, 9)(rng);
    if (act < 4) {
      const auto spot = view.solid_spot(rng);
      if (!spot) continue;
      auto digging = send(*seat.client, proto::client::StartDig{spot->cell_at(13)});
      if (!(co_await std::move(digging))) co_return;
      ++found.digs;
      const BlockPos b = *spot;
      auto waiting = pump(
          *seat.client, view, [b](const View& v) { return v.filled(b) == 0; }, 2500ms);
      if (!(co_await std::move(waiting))) co_return;
    } else if (act < 7) {
      const auto spot = view.empty_spot(rng);
      std::uint16_t material = 0;
      for (const auto& s : view.main) {
        if (s && s->cells.empty() && s->units >= 27 && s->material != compass) material = s->material;
      }
      if (!spot || material == 0) continue;
      proto::client::Place place;
      place.target = spot->cell_at(13);
      place.material = material;
      auto placing = send(*seat.client, place);
      if (!(co_await std::move(placing))) co_return;
      ++found.places;
      const BlockPos b = *spot;
      auto waiting = pump(
          *seat.client, view, [b](const View& v) { return v.filled(b) > 0; }, 500ms);
      if (!(co_await std::move(waiting))) co_return;
    } else if (act < 8) {
      auto using_it = send(*seat.client, proto::client::Use{std::nullopt});
      if (!(co_await std::move(using_it))) co_return;
      ++found.uses;
      auto waiting = pump(
          *seat.client, view, [](const View&) { return false; }, 100ms);
      if (!(co_await std::move(waiting))) co_return;
    } else {
      auto leaving = send(*seat.client, proto::client::Disconnect{});
      if (!(co_await std::move(leaving))) co_return;
      seat.client->quic().close(0, "bye");
      ++found.leaves;
      auto back = join(clients, addr, seat, view, found, when + ", back after a leave");
      if (!(co_await std::move(back))) co_return;
    }
  }
}

struct Server {
  std::unique_ptr<vossik_test::ServerProcess> process;
  std::string addr;
};

Server start(const std::filesystem::path& config) {
  Server s;
  s.process = std::make_unique<vossik_test::ServerProcess>(vossik_test::server_bin(),
                                                           std::vector<std::string>{"--config", config.string()},
                                                           std::vector<std::string>{"VOSSIK_GEN_THREADS=1"});
  const auto listening = s.process->wait_for("server listening", 60s);
  if (listening && s.process->wait_for("server running", 60s)) s.addr = vossik_test::field_of(*listening, "local_addr");
  return s;
}

TEST(CrashSaves, KillsAtRandomMomentsNeitherDuplicateNorLoseItems) {
  constexpr int ROUNDS = 20;
  constexpr std::uint32_t SEED = 0x5a7e5;
  std::mt19937 rng(SEED);
  auto pick = [&](int from, int to) { return std::uniform_int_distribution<int>(from, to)(rng); };
  SCOPED_TRACE(fmt::format("generator seed {:#x}", SEED));

  TempDir dir("vossik-crash-saves-e2e");
  const std::uint16_t console_port = vossik_test::free_tcp_port();
  const auto config = vossik_test::example_config(
      dir, true,
      fmt::format(
          "view_distance = 1\nvertical_view_distance = 1\n[rcon]\nbind_addr = \"127.0.0.1:{}\"\ntoken = \"{}\"\n",
          console_port, TOKEN));
  Clients clients;
  Findings found;
  const auto started = std::chrono::steady_clock::now();
  int saves = 0;
  std::chrono::milliseconds longest_join{0};  // reported, not bounded

  for (int round = 0; round <= ROUNDS; ++round) {
    const bool last = round == ROUNDS;
    SCOPED_TRACE(fmt::format("round {}", round));
    Server server = start(config);
    ASSERT_FALSE(server.addr.empty()) << vossik_test::joined(server.process->lines());
    Seat seat;
    std::atomic<bool> joined{false};
    const std::string when = round == 0 ? "the first run" : fmt::format("after kill {}", round);
    auto playing =
        clients.start(play(clients, server.addr, seat, found, static_cast<std::uint32_t>(rng()), when, joined));
    // Two minutes only guard against a hang: the player is in once its join has settled.
    const auto ended = [&] { return playing.wait_for(0s) == std::future_status::ready; };
    const auto joining_since = std::chrono::steady_clock::now();
    vossik_test::wait_until([&] { return joined || ended(); }, 120s, 25ms);
    longest_join = std::max(longest_join, std::chrono::duration_cast<std::chrono::milliseconds>(
                                              std::chrono::steady_clock::now() - joining_since));
    ASSERT_TRUE(joined) << "the player did not get in\n"
                        << (ended() && !found.problems.empty() ? found.problems.front() + "\n" : std::string())
                        << vossik_test::joined(server.process->lines());

    if (last) {
      server.process->signal(SIGTERM);
      EXPECT_EQ(server.process->wait_exit(), 0) << vossik_test::joined(server.process->lines());
    } else {
      // Acts for a while, the console asking for saves now and then, then the kill.
      vossik_test::Console console(console_port);
      ASSERT_TRUE(console.connected());
      console.send(fmt::format("auth {}", TOKEN));
      static_cast<void>(console.reply());
      const auto kill_at = std::chrono::steady_clock::now() + std::chrono::milliseconds(pick(0, 2000));
      while (std::chrono::steady_clock::now() < kill_at) {
        std::this_thread::sleep_for(std::chrono::milliseconds(pick(20, 400)));
        if (pick(0, 2) == 0 && std::chrono::steady_clock::now() < kill_at) {
          console.send("save");
          static_cast<void>(console.reply());
          ++saves;
        }
      }
      ASSERT_EQ(::kill(server.process->pid(), SIGKILL), 0);
      EXPECT_EQ(server.process->wait_exit(), -1);
    }
    ASSERT_TRUE(clients.run(hang_up(seat)));
    ASSERT_EQ(playing.wait_for(60s), std::future_status::ready);
    ASSERT_TRUE(found.problems.empty()) << found.problems.front() << "\n"
                                        << vossik_test::joined(server.process->lines());
  }

  EXPECT_GT(found.digs, 0);
  EXPECT_GT(found.places, 0);
  EXPECT_GT(found.leaves, 0);
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
  std::printf(
      "crash saves: %d kills in %lld ms; joins %d, digs %d, places %d, uses %d, leaves %d, console saves %d; "
      "longest first join of a run %lld ms\n",
      ROUNDS, static_cast<long long>(took.count()), found.joins, found.digs, found.places, found.uses, found.leaves,
      saves, static_cast<long long>(longest_join.count()));
}

}  // namespace crash_saves
}  // namespace
