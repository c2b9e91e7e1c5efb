// A player on a slow link beside a normal one, under a load a mod makes, for the end-to-end
// test and the benchmark alike: the example terrain mod and one load mod on a scratch world,
// one player whose client reads 1 MB a second through a 1 MiB stream window (a home link's
// pace) and one that reads as fast as loopback goes. Both send an input every 50 ms; the
// normal player says a chat line every 500 ms, which both hear. The run lasts a given time
// from the normal player's join and both windows' filling; then the server gets SIGTERM.
// Nothing here uses the test framework. VOSSIK_SLOW_LINK_LOG, when set, is the server's
// RUST_LOG (to see its debug lines).
//
// The loads, each started by the first join:
// - mobs: 8,192 collider mobs spawned round the spawn within a second (500 a tick), above the
//   hills, so that they fall onto them and jostle;
// - view: every player's main view filled to its bound of 2,048 slots, one stack per slot
//   with its own 250-byte detail, then one unit given into it every LOAD_EVERY-th tick (every
//   tick in a release build), so that the whole view (some 550 KB) changes each time;
// - dialogs: a dialog of about 1 MB (1,000 labels of 1,000 bytes) shown to every player every
//   LOAD_EVERY-th tick, in turn as three forms.
// Under every load a second mod holds both players where they joined, so that their windows
// are the same and stay so: the spawn lies half a block from a corner of four chunk columns,
// and a push of the mobs (or of the other player) would otherwise carry a body into the next
// column and give it a larger window than the other's.
#pragma once

#include "core/proto/server.hpp"
#include "support/crowd.hpp"
#include "support/example_config.hpp"
#include "support/server_process.hpp"

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <variant>
#include <vector>

namespace vossik_test::slow_link {

using namespace std::chrono_literals;
using crowd::Clock;

inline constexpr std::uint64_t READ_RATE = 1'000'000;
inline constexpr std::uint64_t SLOW_WINDOW = 1024 * 1024;
// Wire indices of the bulk each load sends.
inline constexpr std::uint8_t ENTITIES_ADDED_INDEX = 22;
inline constexpr std::uint8_t SHOW_DIALOG_INDEX = 28;
inline constexpr std::uint8_t VIEW_CONTENTS_INDEX = 31;

// The options of the slow player's client.
inline ClientOptions client_options() {
  ClientOptions options;
  options.read_rate = READ_RATE;
  options.stream_window = SLOW_WINDOW;
  return options;
}

// Where the server listens, from its "server listening" line.
inline asio::ip::udp::endpoint endpoint_of(const std::string& listening) {
  const auto addr = field_of(listening, "local_addr");
  const auto colon = addr.rfind(':');
  return {asio::ip::make_address(addr.substr(0, colon)),
          static_cast<unsigned short>(std::stoi(addr.substr(colon + 1)))};
}

// Mob churn for a load mod: `churn_mobs()` spawns 20 mobs with 1.5 KB names round the spawn and
// despawns the oldest past 600 (about what a slow link carries); `end_churn()` despawns the rest.
// Put before the mod's own text.
inline constexpr std::string_view CHURN = R"(
local churn, first, last, next_mob = {}, 1, 0, 0
local churn_name = 'mob ' .. string.rep('n', 1500)
local function churn_mobs()
  for i = 1, 20 do
    next_mob = next_mob + 1
    local id = game.spawn_entity{pos = {x = next_mob % 48 - 24 + 0.5, y = 75, z = next_mob // 48 % 48 - 24 + 0.5},
                                 nametag = churn_name}
    if id then
      last = last + 1
      churn[last] = id
    end
  end
  while last - first + 1 > 600 do
    game.despawn_entity(churn[first])
    churn[first] = nil
    first = first + 1
  end
end
local function end_churn()
  for i = first, last do game.despawn_entity(churn[i]) end
end
)";

// Gifts for a load mod: `give_gift(player, gift, tick)` gives the player one stone whose detail
// names the gift and the server tick it is given in ("gift 3 in tick 1234"), from `tick`, the
// mod's count of its own on_tick calls. The simulation runs every mod's tick handlers once in
// each tick it runs, from its first, tick 0, and numbers only the ticks it runs (a dropped tick
// takes no number): in tick n that count is n + 1. Put before the mod's own text.
inline constexpr std::string_view GIFT = R"(
local function give_gift(player, gift, tick)
  game.give(player, {material = 'terrain:stone', units = 1, shape = 1,
                     detail = 'gift ' .. gift .. ' in tick ' .. (tick - 1)})
end
)";

// Writes into `mods` the example terrain mod and a load mod `load` with a sound file
// `step.wav`, whose init.lua sets RUN_TICKS and then holds CHURN, GIFT and `init`.
inline void write_churn_mods(const std::filesystem::path& mods, int run_ticks, std::string_view init) {
  std::filesystem::create_directories(mods / "load");
  std::filesystem::copy(example_mods() / "terrain", mods / "terrain", std::filesystem::copy_options::recursive);
  std::filesystem::copy_file(example_mods() / "compass" / "sounds" / "chime.wav", mods / "load" / "step.wav");
  std::ofstream(mods / "load" / "mod.toml") << "id = \"load\"\nname = \"load\"\nversion = \"1.0.0\"\n";
  std::ofstream(mods / "load" / "init.lua") << "RUN_TICKS = " << run_ticks << "\n" << CHURN << GIFT << init;
}

// When each gift (a stack whose detail starts with "gift ") first reached a client, read from
// its inventory and view messages, and where it came on the server's own clock.
//
// That clock is the `seq` of the PlayerState the server sends an in-world client with every
// outbound turn: the last tick in which the simulation took the player's input, which it does
// in every tick it runs, whether an input came or not, before the mods' turn of that tick. One
// stream carries it all in order, and a turn writes the player's state before what its outbox
// gives (the inventory among it): an item that came after a state of seq S left the server once
// it had run tick S, and an item given in tick n (its detail says which) never comes after a
// state older than n. S - n is then how many ticks the server ran between giving the item and
// sending it; a loaded machine slows those ticks with everything else, so the figure holds the
// server's own delay. (The welcome's tick comes once, at the join; entity deltas carry theirs
// only while something moves; the time of day is a fraction of the day in a float, once a second.)
//
// Not locked: its owner locks.
struct Gifts {
  std::map<std::string, Clock::time_point> at;
  // Each gift's tick of giving, and the newest state's seq when it came (none: no state yet).
  std::map<std::string, std::pair<std::uint64_t, std::optional<std::uint64_t>>> ticks;
  std::optional<std::uint64_t> state;  // the seq of the newest PlayerState read

  void read(const vossik_core::proto::ServerMessage& message) {
    namespace s = vossik_core::proto::server;
    const auto note = [&](const std::optional<vossik_core::proto::StackDef>& stack) {
      if (!stack || !stack->detail || !stack->detail->starts_with("gift ")) return;
      if (!at.try_emplace(*stack->detail, Clock::now()).second) return;
      const std::string_view in_tick = " in tick ";
      const auto where = stack->detail->find(in_tick);
      const std::uint64_t given =
          where == std::string::npos ? 0 : std::strtoull(stack->detail->c_str() + where + in_tick.size(), nullptr, 10);
      ticks.try_emplace(*stack->detail, given, state);
    };
    if (const auto* player = std::get_if<s::PlayerState>(&message)) {
      state = std::max(state.value_or(0), player->seq);
    } else if (const auto* view = std::get_if<s::ViewContents>(&message)) {
      for (const auto& slot : view->slots) note(slot);
    } else if (const auto* inventory = std::get_if<s::Inventory>(&message)) {
      for (const auto& stack : inventory->stacks) note(stack);
    }
  }
};

// The most ticks of the server's own clock between an item's giving and its sending to the normal
// client. A gift given in tick n goes out with the first turn after that tick's mods; the normal
// client takes what it is sent at once, and its outbox may hold the item a few turns behind the
// churn's bulk. 40 ticks are two seconds of the server's own time: a server that holds items
// back for seconds goes past them, and a loaded machine does not, since it slows the ticks that
// are counted as much as the sending.
inline constexpr std::int64_t ITEM_TICKS = 40;

// How late, on the server's clock (see `Gifts`), the gifts came to a client.
struct GiftTicks {
  std::size_t timed = 0;   // gifts that came after some state
  std::int64_t most = 0;   // ticks from the giving to the newest state before the gift
  std::int64_t least = 0;  // the same, the smallest: below 0 the clock is misread
};

inline GiftTicks gift_ticks(const Gifts& gifts) {
  GiftTicks out;
  for (const auto& [gift, ticks] : gifts.ticks) {
    if (!ticks.second) continue;
    const auto late = static_cast<std::int64_t>(*ticks.second) - static_cast<std::int64_t>(ticks.first);
    out.most = out.timed == 0 ? late : std::max(out.most, late);
    out.least = out.timed == 0 ? late : std::min(out.least, late);
    ++out.timed;
  }
  return out;
}

// How many gifts a load mod gave each player, from the line it logs when its load is over
// ("... over after N gifts ..."); 0 when the line says none.
inline std::size_t gifts_given(const std::string& over) {
  const std::string_view after = "over after ";
  const auto at = over.find(after);
  if (at == std::string::npos) return 0;
  return static_cast<std::size_t>(std::strtoull(over.c_str() + at + after.size(), nullptr, 10));
}

// Waits until a client holds `count` gifts: those given last may still be on their way when the
// mod reports them given. `told` has a `mutex` and the client's `gifts`. The guard only ends a
// wait that would never end; whether they all came is the answer.
template <class Told>
bool wait_for_gifts(Told& told, std::size_t count, std::chrono::seconds guard = 60s) {
  return wait_until(
      [&] {
        std::lock_guard lock(told.mutex);
        return told.gifts.at.size() >= count;
      },
      guard);
}

// How far the slow client's gifts came behind the normal client's.
struct GiftLag {
  double slowest = 0;       // seconds
  std::size_t missing = 0;  // gifts the normal client got and the slow one never did
};

inline GiftLag gift_lag(const Gifts& slow, const Gifts& normal) {
  GiftLag lag;
  for (const auto& [gift, at] : normal.at) {
    const auto it = slow.at.find(gift);
    if (it == slow.at.end()) {
      ++lag.missing;
      continue;
    }
    lag.slowest = std::max(lag.slowest, std::chrono::duration<double>(it->second - at).count());
  }
  return lag;
}

struct Load {
  std::string_view name;
  std::string_view init;        // the load mod's init.lua
  std::uint8_t bulk_index = 0;  // the message the load sends the players
};

inline constexpr std::string_view MOBS = R"(
local started, spawned = false, 0
game.register_on_player_join(function() started = true end)
game.register_on_tick(function()
  if not started then return end
  for i = 1, 500 do
    if spawned >= 8192 then return end
    local n = spawned
    local id = game.spawn_entity{
      pos = {x = n % 64 - 32 + 0.5, y = 70 + n % 7, z = n // 64 % 64 - 32 + 0.5},
      collider = {width = 1.8, height = 2.7},
      nametag = 'mob ' .. n,
    }
    if id == nil then return end
    spawned = spawned + 1
  end
end)
)";

// How many ticks apart the view and dialog loads change what they show, once the view is full.
// A release build takes every tick. A sanitizer build builds and encodes each 1 MB dialog and
// 550 KB view several times slower, for both players, and on a busy machine its server then
// spends the tick on them rather than on what is measured; every fourth tick (5 MB and 2.75 MB
// a second) still swamps a 1 MB/s link.
#if defined(__SANITIZE_ADDRESS__)
inline constexpr int LOAD_EVERY = 4;
#else
inline constexpr int LOAD_EVERY = 1;
#endif

inline constexpr std::string_view VIEW = R"(
local players, tick = {}, 0
local pad = string.rep('x', 246)
local function stack(i)
  return {material = 'terrain:stone', units = 1, shape = 1, detail = string.format('%04d', i) .. pad}
end
game.register_on_player_join(function(e) players[e.player] = 0 end)
game.register_on_tick(function()
  tick = tick + 1
  for player, filled in pairs(players) do
    if filled < 2048 then
      for i = filled + 1, math.min(filled + 64, 2048) do game.give(player, stack(i)) end
      players[player] = math.min(filled + 64, 2048)
    elseif tick % EVERY == 0 then
      game.give(player, stack(tick // EVERY % 2048 + 1))
    end
  end
end)
)";

inline constexpr std::string_view DIALOGS = R"(
local players, tick = {}, 0
local labels = {}
for i = 1, 1000 do
  labels[i] = {type = 'label', text = string.rep(string.char(97 + i % 26), 1000)}
end
local tree = {type = 'container', direction = 'column', children = labels}
game.register_on_player_join(function(e) players[e.player] = true end)
game.register_on_tick(function()
  tick = tick + 1
  if tick % EVERY ~= 0 then return end
  for player in pairs(players) do
    game.show_dialog{player = player, form = 'big' .. tick // EVERY % 3, tree = tree}
  end
end)
)";

// Puts every player, each tick, back where the join put it: the middle of the spawn block's
// floor. It runs in the mods phase, before the chunks are served, and one tick's pushes move a
// body a small part of the half block to the next chunk column.
inline constexpr std::string_view STAND = R"(
local players = {}
game.register_on_player_join(function(e) players[e.player] = true end)
game.register_on_player_leave(function(e) players[e.player] = nil end)
game.register_on_tick(function()
  for player in pairs(players) do game.move_player(player, {x = 0.5, y = 1, z = 0.5}) end
end)
)";

// The chunks a player's PlayerStates put its body in; written on its client thread.
struct Stood {
  std::mutex mutex;
  std::set<vossik_core::coords::ChunkPos> in;

  void read(std::span<const std::uint8_t> frame) {
    if (frame.empty() || frame[0] != crowd::PLAYER_STATE_INDEX) return;
    const auto message = vossik_core::proto::decode_server_message(frame);
    if (!message) return;
    if (const auto* state = std::get_if<vossik_core::proto::server::PlayerState>(&*message)) {
      std::lock_guard lock(mutex);
      in.insert(state->origin);
    }
  }
  std::set<vossik_core::coords::ChunkPos> chunks() {
    std::lock_guard lock(mutex);
    return in;
  }
};

inline const std::vector<Load>& loads() {
  static const std::vector<Load> all{{"mobs", MOBS, ENTITIES_ADDED_INDEX},
                                     {"view", VIEW, VIEW_CONTENTS_INDEX},
                                     {"dialogs", DIALOGS, SHOW_DIALOG_INDEX}};
  return all;
}

// What one player saw over the run.
struct PlayerFigures {
  bool joined = false;
  bool ended = false;            // its connection ended during the run
  double longest_state_gap = 0;  // seconds, from the join to the end of the run
  double longest_gap_at = 0;     // where that gap began, in seconds after the start
  double states_per_second = 0;  // over the run
  std::size_t chats_heard = 0;
  double slowest_chat = 0;  // seconds from a line's sending to its arrival
  std::uint64_t full_chunks = 0;
  double last_chunk = 0;        // seconds after the join
  std::uint64_t bulk = 0;       // messages of the load's kind
  double bytes_per_second = 0;  // what it read, from its join to the end of the run
};

struct Figures {
  PlayerFigures slow;         // from its own join, the first
  PlayerFigures slow_beside;  // over the run only, to set beside the normal player's
  PlayerFigures normal;
  // The slow player's window filled, as far as the normal player's, within 30 s after the run.
  bool slow_filled = false;
  // The chunks each player's body stood in, by its PlayerStates up to then.
  std::set<vossik_core::coords::ChunkPos> slow_stood;
  std::set<vossik_core::coords::ChunkPos> normal_stood;
  double windows_seconds = 0;  // from the normal player's join to the start of the run
  std::optional<int> exit_code;
  double close_seconds = 0;  // from SIGTERM to "world flushed and closed"
  double stop_seconds = 0;   // from SIGTERM to the exit
  std::size_t errors = 0;    // ERROR lines of the server
  std::size_t waits = 0;     // writes that waited for a client (logged at DEBUG)
  std::vector<std::string> lines;
};

inline PlayerFigures figures_of(const crowd::Seen& seen, std::uint8_t bulk_index, Clock::time_point from,
                                Clock::time_point to) {
  PlayerFigures f;
  f.joined = seen.joined;
  f.ended = seen.ended;
  const auto ticks = [](Clock::time_point t) { return t.time_since_epoch().count(); };
  const auto seconds = [](std::int64_t d) { return std::chrono::duration<double>(Clock::duration(d)).count(); };
  std::int64_t last = ticks(from);
  std::size_t in_run = 0;
  for (const auto at : seen.states()) {
    if (at < ticks(from) || at > ticks(to)) continue;
    if (seconds(at - last) > f.longest_state_gap) {
      f.longest_state_gap = seconds(at - last);
      f.longest_gap_at = seconds(last - ticks(from));
    }
    last = at;
    ++in_run;
  }
  f.longest_state_gap = std::max(f.longest_state_gap, seconds(ticks(to) - last));
  f.states_per_second = static_cast<double>(in_run) / std::chrono::duration<double>(to - from).count();
  const auto delays = seen.delays();
  f.chats_heard = delays.size();
  for (const auto d : delays) f.slowest_chat = std::max(f.slowest_chat, seconds(d));
  f.full_chunks = seen.full_chunks;
  if (seen.last_full_at != 0) f.last_chunk = seconds(seen.last_full_at - seen.joined_at);
  f.bulk = seen.by_index[bulk_index];
  if (seen.joined) {
    f.bytes_per_second =
        static_cast<double>(seen.bytes.load()) / std::chrono::duration<double>(to - crowd::at(seen.joined_at)).count();
  }
  return f;
}

// Joined, and no chunk in full for `quiet`: its window has come (summaries of the chunks beyond
// it may go on coming).
inline bool window_came(const crowd::Seen& seen, Clock::duration quiet) {
  const auto last = seen.last_full_at.load();
  return seen.joined && last != 0 && Clock::now() - crowd::at(last) >= quiet;
}

// What one player saw, on one line.
inline std::string summary(std::string_view load, std::string_view who, const PlayerFigures& p) {
  char line[400];
  std::snprintf(
      line, sizeof line,
      "%.*s %.*s: PlayerState %.1f/s, longest gap %.2f s (from %.1f s); %zu chat lines, slowest %.2f s; %llu chunks, the "
      "last %.1f s after the join; %llu load messages; read %.2f MB/s%s\n",
      static_cast<int>(load.size()), load.data(), static_cast<int>(who.size()), who.data(), p.states_per_second,
      p.longest_state_gap, p.longest_gap_at, p.chats_heard, p.slowest_chat,
      static_cast<unsigned long long>(p.full_chunks), p.last_chunk, static_cast<unsigned long long>(p.bulk),
      p.bytes_per_second / 1e6, p.ended ? "; its connection ended" : "");
  return line;
}

// Runs `load` on the `server` executable for `run` from the normal player's join (and both
// windows' filling); the mods and the world go into `dir`.
inline Figures run(const std::string& server, const std::filesystem::path& dir, const Load& load,
                   Clock::duration run_for) {
  Figures out;
  const auto mods = dir / "mods";
  std::filesystem::create_directories(mods / "load");
  std::filesystem::create_directories(mods / "stand");
  std::filesystem::copy(example_mods() / "terrain", mods / "terrain", std::filesystem::copy_options::recursive);
  std::ofstream(mods / "load" / "mod.toml") << "id = \"load\"\nname = \"load\"\nversion = \"1.0.0\"\n";
  std::ofstream(mods / "load" / "init.lua") << "EVERY = " << LOAD_EVERY << "\n" << load.init;
  std::ofstream(mods / "stand" / "mod.toml") << "id = \"stand\"\nname = \"stand\"\nversion = \"1.0.0\"\n";
  std::ofstream(mods / "stand" / "init.lua") << STAND;
  const auto config = write_example_config(dir, mods).path;
  std::vector<std::string> env{"VOSSIK_GEN_THREADS=1"};
  if (const char* log = std::getenv("VOSSIK_SLOW_LINK_LOG")) env.push_back(std::string("RUST_LOG=") + log);
  ServerProcess process(server, {"--config", config.string()}, env);
  const auto listening = process.wait_for("server listening");
  if (!listening) {
    out.lines = process.lines();
    return out;
  }
  const auto endpoint = endpoint_of(*listening);
  crowd::ClientThreads threads(2);
  const auto slow_stood = std::make_shared<Stood>();
  const auto normal_stood = std::make_shared<Stood>();
  crowd::PlayerOptions reading;
  reading.on_frame = [slow_stood](std::span<const std::uint8_t> frame) { slow_stood->read(frame); };
  auto slow = crowd::start_player(threads.at(0), endpoint, 601, reading, client_options());
  const bool slow_joined = wait_until([&] { return slow.seen->joined || slow.seen->ended; }, 120s);
  crowd::PlayerOptions talking;
  talking.chat_period = 500ms;
  talking.chat_log = std::make_shared<crowd::ChatLog>();
  talking.on_frame = [normal_stood](std::span<const std::uint8_t> frame) { normal_stood->read(frame); };
  auto normal = crowd::start_player(threads.at(1), endpoint, 602, talking);
  const bool normal_joined = wait_until([&] { return normal.seen->joined || normal.seen->ended; }, 120s);
  // The run starts once both windows have come (no chunk in full for 3 s): their chunks are made
  // on one generation thread and take seconds, which go before everything else, and what the run
  // holds is the load beside the slow link, not the window's first filling.
  const auto both_joined = Clock::now();
  static_cast<void>(wait_until([&] { return window_came(*slow.seen, 3s) && window_came(*normal.seen, 3s); }, 60s));
  const auto from = Clock::now();
  out.windows_seconds = std::chrono::duration<double>(from - both_joined).count();
  if (slow_joined && normal_joined) std::this_thread::sleep_for(run_for);
  const auto to = Clock::now();
  out.slow = figures_of(*slow.seen, load.bulk_index, crowd::at(slow.seen->joined_at), to);
  out.slow_beside = figures_of(*slow.seen, load.bulk_index, from, to);
  out.normal = figures_of(*normal.seen, load.bulk_index, from, to);
  out.slow_filled = wait_until(
      [&] { return slow.seen->full_chunks * 10 >= normal.seen->full_chunks * 9 && normal.seen->full_chunks > 0; }, 30s);
  out.slow_stood = slow_stood->chunks();
  out.normal_stood = normal_stood->chunks();
  const auto stopping = Clock::now();
  process.signal(SIGTERM);
  if (process.wait_for("world flushed and closed", 60s)) {
    out.close_seconds = std::chrono::duration<double>(Clock::now() - stopping).count();
  } else {
    out.close_seconds = 1e9;
  }
  out.exit_code = process.wait_exit(60s);
  out.stop_seconds = std::chrono::duration<double>(Clock::now() - stopping).count();
  slow.seen->stop = true;
  normal.seen->stop = true;
  out.errors = process.count("ERROR");
  out.waits = process.count("a write waits for the client to take data");
  out.lines = process.lines();
  return out;
}

}  // namespace vossik_test::slow_link
