// g++ 12 may destroy a temporary twice when its full-expression holds co_await: nothing
// with a destructor is built inside a co_await expression here.
//
// A player digs a block out of the ground beside the spawn through the running server, and
// lays what the dig paid back into the hole: both changes reach the client as block changes
// made by the player. A player who lays a slab and then aims the single-cell brush at one of
// its cells hears that something is already there, and the mods' place handlers are not asked.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>
#include <variant>

#include "support/modded_server.hpp"

namespace dig_place_e2e {
namespace {

using namespace vossik_test;
using namespace vossik_test::e2e;

// The id the only registered block gets.
constexpr std::uint16_t STONE = 2;

// The block beside the spawn's, under the player's feet level.
constexpr BlockPos HOLE{1, 0, 0};

struct Seen {
  bool dug = false;     // air written into the hole by the player
  bool placed = false;  // stone written back by the player
  std::string failure;
};

asio::awaitable<Seen> dig_and_place(GameClient& client) {
  Seen seen;
  auto entering = client.enter("alice");
  if (const auto joined = co_await std::move(entering); joined.empty()) {
    seen.failure = "no join";
    co_return seen;
  }
  // The ground mod registers one block, which takes the first id after air and the reserved one.
  const std::uint16_t stone = STONE;
  const SubNodePos cell = HOLE.cell_at(13);
  proto::client::StartDig dig;
  dig.target = cell;
  if (!(co_await client.send(dig))) co_return seen;
  // Up to 400 messages while the dig crumbles the block.
  for (int i = 0; i < 400 && !seen.dug; ++i) {
    const auto changed = co_await client.next_of<proto::server::BlockChanged>();
    if (!changed) co_return seen;
    if (changed->by != client.uuid()) continue;
    const BlockPos at = std::visit(
        [](const auto& e) -> BlockPos {
          if constexpr (std::is_same_v<std::decay_t<decltype(e)>, proto::edit::Cell>) {
            return e.pos.block();
          } else {
            return e.pos;
          }
        },
        changed->edit);
    seen.dug = at == HOLE;
  }
  if (!seen.dug) co_return seen;
  proto::client::Place place;
  place.target = cell;
  place.material = stone;
  if (!(co_await client.send(place))) co_return seen;
  for (int i = 0; i < 400 && !seen.placed; ++i) {
    const auto changed = co_await client.next_of<proto::server::BlockChanged>();
    if (!changed) co_return seen;
    if (changed->by != client.uuid()) continue;
    if (const auto* whole = std::get_if<proto::edit::Block>(&changed->edit)) {
      seen.placed = whole->pos == HOLE && whole->material == stone;
    }
  }
  co_return seen;
}

TEST(DigAndPlace, APlayerDigsABlockAndLaysItsDropBack) {
  TempDir dir;
  RunningServer run(config_with_mods(dir, {{"ground", GROUND_MOD}}));
  auto& [server, addr, clients] = run;
  ASSERT_FALSE(addr.empty()) << joined(server.lines());

  auto alice = clients.client(addr, 1);
  ASSERT_TRUE(alice);
  const auto seen = clients.run(dig_and_place(*alice));
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->failure, "");
  EXPECT_TRUE(seen->dug);
  EXPECT_TRUE(seen->placed) << joined(server.lines());
  EXPECT_EQ(errors(server), 0U) << joined(server.lines());

  server.signal(SIGTERM);
  EXPECT_EQ(server.wait_exit(), 0);
}

// The ground of GROUND_MOD, a slab (the bottom layer, one piece) and a chisel, which every
// joining player is given with a slab and a block of stone; the place handler logs what it hears.
constexpr const char* SLAB_MOD =
    "game.register_block{id = 'stone', hardness = 0.05}\n"
    "game.register_block{id = 'slab', whole = true, shape = {'#########', '.........', '.........'}}\n"
    "game.register_tool{id = 'hand', default = true}\n"
    "game.register_tool{id = 'chisel', brush = 'subnode'}\n"
    "local below = game.density({op = 'sub', a = {op = 'const', value = 0.5}, b = {op = 'y'}})\n"
    "local stone\n"
    "game.register_on_generate(function(buf, pos)\n"
    "  stone = stone or game.get_block_id('ground:stone')\n"
    "  buf:fill_palette(below, {{above = 0, material = stone}})\n"
    "end)\n"
    "game.register_on_player_join(function(e)\n"
    "  game.give(e.player, {material = 'ground:slab', count = 1})\n"
    "  game.give(e.player, {material = 'ground:stone', count = 1})\n"
    "  game.set_tool(e.player, 'ground:chisel')\n"
    "  game.log('kit given')\n"
    "end)\n"
    "game.register_on_place(function(e)\n"
    "  game.log(string.format('on_place heard material %d at %d %d %d', e.material, e.x, e.y, e.z))\n"
    "end)\n";
constexpr std::uint16_t SLAB = 3;
// Beside the spawn, on the ground.
constexpr BlockPos SLAB_AT{3, 1, 0};

asio::awaitable<bool> join_world(GameClient& client) {
  auto entering = client.enter("alice");
  const auto joined = co_await std::move(entering);
  co_return !joined.empty();
}

// Lays the slab on the ground's top face, then aims a single cell of stone at the slab's
// bottom layer; the notice that answers it, or a failure in brackets.
asio::awaitable<std::string> slab_then_cell(GameClient& client) {
  proto::client::Place slab;
  slab.target = SubNodePos{SLAB_AT.x * 3 + 1, SLAB_AT.y * 3, SLAB_AT.z * 3 + 1};
  slab.material = SLAB;
  slab.orientation = {0, 1, 0};  // the top face
  if (!(co_await client.send(slab))) co_return "(no send)";
  bool laid = false;
  for (int i = 0; i < 400 && !laid; ++i) {
    const auto changed = co_await client.next_of<proto::server::BlockChanged>();
    if (!changed) co_return "(no slab)";
    laid = changed->by == client.uuid();
  }
  if (!laid) co_return "(no slab)";
  proto::client::Place cell;
  cell.target = SLAB_AT.cell_at(0);
  cell.material = STONE;
  if (!(co_await client.send(cell))) co_return "(no send)";
  for (int i = 0; i < 400; ++i) {
    auto chat = co_await client.next_of<proto::server::Chat>();
    if (!chat) co_return "(no notice)";
    if (!chat->from) co_return std::move(chat->text);
  }
  co_return "(no notice)";
}

TEST(DigAndPlace, ACellAimedIntoASlabIsRefusedAsOccupiedBeforeTheHandlersAreAsked) {
  TempDir dir;
  RunningServer run(config_with_mods(dir, {{"ground", SLAB_MOD}}));
  auto& [server, addr, clients] = run;
  ASSERT_FALSE(addr.empty()) << joined(server.lines());

  auto alice = clients.client(addr, 1);
  ASSERT_TRUE(alice);
  const auto in = clients.run(join_world(*alice));
  ASSERT_TRUE(in && *in) << joined(server.lines());
  ASSERT_TRUE(server.wait_for("kit given", 60s)) << joined(server.lines());
  const auto notice = clients.run(slab_then_cell(*alice));
  ASSERT_TRUE(notice);
  EXPECT_EQ(*notice, "there is already something there") << joined(server.lines());

  // The handler's lines are counted in the whole log, read once the server has ended: a line
  // written before the notice went out may still be on its way to the test when it arrives.
  server.signal(SIGTERM);
  EXPECT_EQ(server.wait_exit(), 0);
  EXPECT_EQ(server.count("on_place heard material 3 at 3 1 0"), 1U) << "the slab was heard";
  EXPECT_EQ(server.count("on_place heard material 2"), 0U) << "the refused cell was not";
  EXPECT_EQ(errors(server), 0U) << joined(server.lines());
}

}  // namespace
}  // namespace dig_place_e2e
