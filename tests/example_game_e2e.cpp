// g++ 12 may destroy a temporary twice when its full-expression holds co_await: nothing
// with a destructor is built inside a co_await expression here.
//
// The bundled example as a newcomer meets it, through the real server on the example
// configuration and mods: a new player joins standing on the ground at the spawn, walks a
// few blocks, digs a grass block of the terrain (its drop, dirt, reaches the inventory), lays
// the dirt back, asks /where and /time and uses the compass it was given on joining; a second
// player sees the first player's two block changes.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <signal.h>

#include <gtest/gtest.h>

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <algorithm>
#include <atomic>
#include <array>
#include <cmath>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <type_traits>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "core/persist/codec.hpp"
#include "core/phys.hpp"
#include "support/server_run.hpp"

namespace {

using namespace vossik_test::e2e;

using Key = std::tuple<std::int32_t, std::int32_t, std::int32_t>;

// What one client has been told so far.
struct View {
  bool welcomed = false;
  bool joined = false;                              // the first "player:main" contents after Welcome arrived
  std::map<std::string, std::uint16_t> ids;         // material id text -> material number
  std::map<Key, vossik_core::chunk::Chunk> chunks;  // as sent, before any block change
  std::optional<proto::server::PlayerState> state;
  std::vector<std::optional<proto::StackDef>> main;
  std::vector<proto::server::Chat> chats;
  std::vector<proto::server::BlockChanged> changes;
};

void note(View& view, proto::ServerMessage message) {
  if (const auto* materials = std::get_if<proto::server::Materials>(&message)) {
    for (const auto& m : materials->materials) view.ids[m.id] = m.material;
  } else if (std::holds_alternative<proto::server::Welcome>(message)) {
    view.welcomed = true;
  } else if (const auto* chunk = std::get_if<proto::server::Chunk>(&message)) {
    // A fresh world numbers its materials as the run does.
    std::uint16_t most = 0;
    for (const auto& [id, number] : view.ids) most = std::max(most, number);
    const auto map = vossik_core::persist::MaterialMap::identity(std::size_t{most} + 1);
    auto decoded = vossik_core::persist::codec::decode_chunk(chunk->blob, chunk->pos, map, {});
    if (decoded) view.chunks.insert_or_assign(Key{chunk->pos.x, chunk->pos.y, chunk->pos.z}, std::move(*decoded));
  } else if (const auto* state = std::get_if<proto::server::PlayerState>(&message)) {
    view.state = *state;
  } else if (auto* contents = std::get_if<proto::server::ViewContents>(&message)) {
    if (contents->view == "player:main") {
      view.main = std::move(contents->slots);
      view.joined = view.joined || view.welcomed;
    }
  } else if (auto* chat = std::get_if<proto::server::Chat>(&message)) {
    view.chats.push_back(std::move(*chat));
  } else if (auto* changed = std::get_if<proto::server::BlockChanged>(&message)) {
    view.changes.push_back(std::move(*changed));
  }
}

// Reads messages into `view` until `done` holds; false when the stream ends first or
// `most` messages did not do it.
asio::awaitable<bool> pump(GameClient& client, View& view, std::function<bool(const View&)> done, int most = 100000) {
  for (int i = 0; i < most; ++i) {
    if (done(view)) co_return true;
    auto reading = client.next();
    auto message = co_await std::move(reading);
    if (!message) co_return false;
    note(view, std::move(*message));
  }
  co_return done(view);
}

asio::awaitable<bool> log_in_and_join(GameClient& client, std::string name, View& view) {
  auto opening = client.open();
  if (!(co_await std::move(opening))) co_return false;
  auto logging_in = client.login(std::move(name));
  if (!(co_await std::move(logging_in))) co_return false;
  const proto::ClientMessage join = proto::client::JoinWorld{};
  auto sending = client.send(join);
  if (!(co_await std::move(sending))) co_return false;
  auto pumping = pump(client, view, [](const View& v) { return v.joined; });
  co_return co_await std::move(pumping);
}

std::uint32_t units_of(const View& view, std::uint16_t material) {
  std::uint32_t units = 0;
  for (const auto& slot : view.main) {
    if (slot && slot->material == material && slot->cells.empty()) units += slot->units;
  }
  return units;
}

std::uint16_t id_of(const View& view, const std::string& id) {
  const auto it = view.ids.find(id);
  return it == view.ids.end() ? 0 : it->second;
}

// The material of a world cell as the chunks the client was sent hold it (before any block
// change); none while its chunk has not arrived.
std::optional<vossik_core::material::MaterialId> cell_of(const View& view, SubNodePos cell) {
  const ChunkPos pos = cell.chunk();
  const auto chunk = view.chunks.find(Key{pos.x, pos.y, pos.z});
  if (chunk == view.chunks.end()) return std::nullopt;
  return chunk->second.get_subnode(cell);
}

// The body's feet in world cells.
std::array<double, 3> feet_of(const proto::server::PlayerState& state) {
  return {48.0 * state.origin.x + state.position[0], 48.0 * state.origin.y + state.position[1],
          48.0 * state.origin.z + state.position[2]};
}

std::int32_t cell_floor(double v) { return static_cast<std::int32_t>(std::floor(v)); }

// Whether the body stands on ground: no cell its box covers holds anything, and a cell just
// under its feet does. Answers what is wrong, or "" when nothing is.
std::string standing(const View& view, const proto::server::PlayerState& state) {
  const auto feet = feet_of(state);
  const double half = vossik_core::phys::PLAYER_SHAPE.width / 2;
  const double height = vossik_core::phys::PLAYER_SHAPE.height;
  const std::int32_t x0 = cell_floor(feet[0] - half), x1 = cell_floor(std::nextafter(feet[0] + half, -1e9));
  const std::int32_t z0 = cell_floor(feet[2] - half), z1 = cell_floor(std::nextafter(feet[2] + half, -1e9));
  const std::int32_t y0 = cell_floor(feet[1]), y1 = cell_floor(std::nextafter(feet[1] + height, -1e9));
  bool ground = false;
  for (std::int32_t x = x0; x <= x1; ++x) {
    for (std::int32_t z = z0; z <= z1; ++z) {
      for (std::int32_t y = y0; y <= y1; ++y) {
        const auto m = cell_of(view, SubNodePos{x, y, z});
        if (!m) return fmt::format("the chunk of cell ({}, {}, {}) never arrived", x, y, z);
        if (*m != 0) return fmt::format("the body is inside material {} at cell ({}, {}, {})", *m, x, y, z);
      }
      const auto under = cell_of(view, SubNodePos{x, cell_floor(feet[1] - 0.01), z});
      ground = ground || (under && *under != 0);
    }
  }
  return ground ? "" : "nothing under the body's feet";
}

bool on_ground(const View& view) { return view.state && view.state->flags[1] != 0; }

// Where the two players meet: both run on the clients' one thread. `step` is read from the
// test's thread too, to name a step that never ended.
struct Meeting {
  bool second_in = false;
  std::atomic<const char*> step{"join"};
};

struct Played {
  std::string failure;              // the first step that did not happen
  std::string at_join, after_walk;  // what `standing` found
  double walked = 0;                // blocks along x
  BlockPos hole;
  std::optional<vossik_core::material::MaterialId> dug;  // what the hole held first
  std::uint16_t grass = 0;
  std::uint32_t compass = 0, drop = 0, left = 0;  // units: the compass given, the dirt dug, after placing
  bool placed = false;
  std::string where, expected_where, time, used;
};

// The first player's whole visit.
asio::awaitable<Played> play(GameClient& client, Meeting& meeting) {
  Played played;
  View view;
  auto joining = log_in_and_join(client, "alice", view);
  if (!(co_await std::move(joining))) {
    played.failure = "join";
    co_return played;
  }
  // Standing on the spawn, with the chunks around the body and the compass of the join handler.
  meeting.step = "settle at the spawn";
  const auto settled = [](const View& v) {
    return v.state && !v.ids.empty() && units_of(v, id_of(v, "compass:compass")) > 0 &&
           standing(v, *v.state).find("never arrived") == std::string::npos;
  };
  auto settling = pump(client, view, settled);
  if (!(co_await std::move(settling))) {
    played.failure = "settle at the spawn";
    co_return played;
  }
  played.compass = units_of(view, id_of(view, "compass:compass"));
  played.at_join = standing(view, *view.state);
  if (!played.at_join.empty()) co_return played;
  const double start_x = feet_of(*view.state)[0];
  meeting.step = "walk";

  // Eighteen ticks of walking towards +x, then standing still. Frames are numbered by the
  // tick they are for, a little ahead of the tick the last state came from; the server drops
  // a frame that comes too late, so a walk cut short by a slow reader is walked again.
  for (int attempt = 0; attempt < 5 && played.walked < 3.0; ++attempt) {
    const std::uint64_t from = view.state->seq + 10;
    for (std::uint64_t seq = from; seq < from + 40; ++seq) {
      const float walk = seq < from + 18 ? 1.0F : 0.0F;
      const proto::ClientMessage input = proto::client::PlayerInput{seq, {walk, 0.0F, 0.0F}, {0.0F, 0.0F}, 0};
      auto sending = client.send(input);
      if (!(co_await std::move(sending))) co_return played;
    }
    const auto stopped = [from](const View& v) {
      return v.state && v.state->seq >= from + 45 && on_ground(v) && std::fabs(v.state->velocity[0]) < 1e-3F;
    };
    auto walking = pump(client, view, stopped);
    if (!(co_await std::move(walking))) {
      played.failure = "walk";
      co_return played;
    }
    played.walked = (feet_of(*view.state)[0] - start_x) / 3.0;
  }
  if (played.walked < 3.0) co_return played;
  played.after_walk = standing(view, *view.state);

  // The second player is in before anything changes.
  meeting.step = "wait for the second player";
  auto executor = co_await asio::this_coro::executor;
  asio::steady_timer timer(executor);
  for (int i = 0; i < 1200 && !meeting.second_in; ++i) {
    timer.expires_after(50ms);
    auto waiting = timer.async_wait(asio::use_awaitable);
    co_await std::move(waiting);
  }

  // Dig the ground block two blocks to the side of the one under the feet.
  const auto feet = feet_of(*view.state);
  const BlockPos under{vossik_core::coords::floor_div(cell_floor(feet[0]), 3), 0,
                       vossik_core::coords::floor_div(cell_floor(feet[2]), 3)};
  played.hole = BlockPos{under.x, 0, under.z + 2};
  const SubNodePos target = played.hole.cell_at(13);
  played.dug = cell_of(view, target);
  played.grass = id_of(view, "terrain:grass");
  played.expected_where = fmt::format("you are at x {}, y {}, z {}", under.x, cell_floor(feet[1] / 3.0), under.z);
  const std::uint16_t dirt = id_of(view, "terrain:dirt");
  meeting.step = "dig";
  proto::client::StartDig dig;
  dig.target = target;
  const proto::ClientMessage dig_message = dig;
  auto digging = client.send(dig_message);
  if (!(co_await std::move(digging))) co_return played;
  auto paying = pump(client, view, [dirt](const View& v) { return units_of(v, dirt) >= 27; });
  if (!(co_await std::move(paying))) {
    played.failure = "dig";
    co_return played;
  }
  played.drop = units_of(view, dirt);

  // Lay the dirt back into the hole.
  meeting.step = "place";
  proto::client::Place place;
  place.target = target;
  place.material = dirt;
  const proto::ClientMessage place_message = place;
  auto placing = client.send(place_message);
  if (!(co_await std::move(placing))) co_return played;
  const BlockPos hole = played.hole;
  const vossik_core::identity::PlayerUuid me = client.uuid();
  const auto laid = [hole, dirt, me](const View& v) {
    for (const auto& c : v.changes) {
      const auto* whole = std::get_if<proto::edit::Block>(&c.edit);
      if (c.by == me && whole != nullptr && whole->pos == hole && whole->material == dirt) return true;
    }
    return false;
  };
  auto laying = pump(client, view, laid);
  if (!(co_await std::move(laying))) {
    played.failure = "place";
    co_return played;
  }
  played.placed = true;
  auto emptied = pump(
      client, view, [dirt](const View& v) { return units_of(v, dirt) == 0; }, 2000);
  (void)co_await std::move(emptied);
  played.left = units_of(view, dirt);

  // The chat commands and the compass answer the speaker alone, as server notices.
  const auto answer = [](const View& v, std::string_view starts, std::size_t nth) -> std::optional<std::string> {
    std::size_t seen = 0;
    for (const auto& c : v.chats) {
      if (!c.from && c.text.starts_with(starts) && ++seen == nth) return c.text;
    }
    return std::nullopt;
  };
  meeting.step = "chat commands and the compass";
  const std::vector<std::pair<std::string, std::string*>> commands = {{"/where", &played.where},
                                                                      {"/time", &played.time}};
  for (const auto& [line, into] : commands) {
    const proto::ClientMessage chat = proto::client::Chat{line};
    auto saying = client.send(chat);
    if (!(co_await std::move(saying))) co_return played;
    const std::string starts = line == "/where" ? "you are at" : "it is ";
    auto hearing = pump(client, view, [&answer, starts](const View& v) { return answer(v, starts, 1).has_value(); });
    if (!(co_await std::move(hearing))) {
      played.failure = line;
      co_return played;
    }
    *into = *answer(view, starts, 1);
  }
  const proto::ClientMessage use = proto::client::Use{std::nullopt};
  auto using_it = client.send(use);
  if (!(co_await std::move(using_it))) co_return played;
  auto heard = pump(client, view, [&answer](const View& v) { return answer(v, "you are at", 2).has_value(); });
  if (!(co_await std::move(heard))) {
    played.failure = "use the compass";
    co_return played;
  }
  played.used = *answer(view, "you are at", 2);
  meeting.step = "done";
  co_return played;
}

struct Watched {
  bool joined = false;
  std::vector<proto::server::BlockChanged> changes;  // the first player's
};

// The second player joins and watches until the first lays a whole block of dirt.
asio::awaitable<Watched> watch(GameClient& client, vossik_core::identity::PlayerUuid first, Meeting& meeting) {
  Watched watched;
  View view;
  auto joining = log_in_and_join(client, "bob", view);
  watched.joined = co_await std::move(joining);
  meeting.second_in = true;
  if (!watched.joined) co_return watched;
  const auto laid = [first](const View& v) {
    const auto dirt = v.ids.find("terrain:dirt");
    for (const auto& c : v.changes) {
      const auto* whole = std::get_if<proto::edit::Block>(&c.edit);
      if (c.by == first && whole != nullptr && dirt != v.ids.end() && whole->material == dirt->second) return true;
    }
    return false;
  };
  auto pumping = pump(client, view, laid);
  (void)co_await std::move(pumping);
  for (const auto& c : view.changes) {
    if (c.by == first) watched.changes.push_back(c);
  }
  co_return watched;
}

BlockPos block_of(const proto::Edit& edit) {
  return std::visit(
      [](const auto& e) -> BlockPos {
        if constexpr (std::is_same_v<std::decay_t<decltype(e)>, proto::edit::Cell>) {
          return e.pos.block();
        } else {
          return e.pos;
        }
      },
      edit);
}

TEST(ExampleGame, ANewcomerWalksDigsBuildsAndAsksWhileASecondPlayerWatches) {
  TempDir dir("vossik-example-game-e2e");
  // The example itself, its mods read where they lie; a small view keeps generation short.
  const auto config = vossik_test::example_config(dir, true, "view_distance = 2\nvertical_view_distance = 2\n");
  auto server = vossik_test::run_server(config);
  const auto listening = server.wait_for("server listening");
  ASSERT_TRUE(listening) << vossik_test::joined(server.lines());
  ASSERT_TRUE(server.wait_for("server running"));
  const std::string addr = vossik_test::field_of(*listening, "local_addr");

  Clients clients;
  auto alice = clients.client(addr, 1);
  auto bob = clients.client(addr, 2);
  ASSERT_TRUE(alice && bob);
  Meeting meeting;
  auto watching = clients.start(watch(*bob, alice->uuid(), meeting));
  const auto played = clients.run(play(*alice, meeting), 180s);
  const bool watched_in_time = played && played->placed && watching.wait_for(60s) == std::future_status::ready;
  server.signal(SIGTERM);
  EXPECT_EQ(server.wait_exit(), 0);
  ASSERT_EQ(watching.wait_for(60s), std::future_status::ready);
  const Watched watched = watching.get();
  const std::string log = vossik_test::joined(server.lines());

  ASSERT_TRUE(played) << "the first player's visit stopped at: " << meeting.step.load() << "\n" << log;
  EXPECT_EQ(played->failure, "") << log;
  EXPECT_GT(played->compass, 0U) << "the join handler gives a compass";
  EXPECT_EQ(played->at_join, "") << "a new player stands on the ground at the spawn";
  EXPECT_GE(played->walked, 3.0) << "the body walked a few blocks over the spawn green";
  EXPECT_EQ(played->after_walk, "");
  ASSERT_TRUE(played->dug) << "the hole's chunk arrived";
  EXPECT_EQ(*played->dug, played->grass) << "the hole held the green's grass";
  EXPECT_EQ(played->drop, 27U) << "a whole grass block pays one block of dirt";
  EXPECT_TRUE(played->placed);
  EXPECT_EQ(played->left, 0U) << "the placement took the dirt";
  EXPECT_EQ(played->where, played->expected_where);
  EXPECT_TRUE(played->time.starts_with("it is ")) << played->time;
  EXPECT_EQ(played->used, played->expected_where) << "the compass answers where its holder stands";

  EXPECT_TRUE(watched_in_time);
  EXPECT_TRUE(watched.joined);
  bool saw_dig = false, saw_place = false;
  for (const auto& c : watched.changes) {
    if (block_of(c.edit) != played->hole) continue;
    const auto* whole = std::get_if<proto::edit::Block>(&c.edit);
    if (whole != nullptr && whole->material != 0) {
      saw_place = true;
    } else {
      saw_dig = true;
    }
  }
  EXPECT_TRUE(saw_dig) << "the second player sees the hole dug";
  EXPECT_TRUE(saw_place) << "the second player sees the dirt laid back";
  EXPECT_EQ(server.count("disabling mod"), 0U) << log;
  EXPECT_EQ(vossik_test::errors(server), 0U) << log;
}

}  // namespace
