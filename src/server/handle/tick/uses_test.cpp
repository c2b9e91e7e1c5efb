#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <string>
#include <vector>

#include "server/handle/tick/acting_test_support.hpp"
#include "server/handle/tick/test_support.hpp"
#include "server/world/source.hpp"

namespace vossik_server::handle {
namespace {

using namespace testing;
namespace endpoint = transport::endpoint;
namespace vm = vossik_core::script::vm;

constexpr std::string_view NOTHING_SELECTED = "nothing selected to build with";
constexpr std::string_view NOT_BUILDABLE = "that is not something you can build with";

// Entity uses are taken silently when the target is a player's body; block uses are
// recorded and taken with words at stone.
const std::map<std::string, std::string> USERS = {
    {"rec",
     "game.register_on_use_entity(function(e)\n"
     "  game.log('entity use ' .. tostring(e.owner ~= nil))\n"
     "  if e.owner ~= nil then return '' end\n"
     "end)\n"
     "game.register_on_use(function(e)\n"
     "  game.log('block use ' .. tostring(e.material))\n"
     "  if e.material == 2 then return 'a fine stone' end\n"
     "end, {anywhere = true})\n"}};

class UsesTest : public ActingFixture {
 protected:
  const PlayerUuid p = player_id(1);
  const PlayerUuid q = player_id(2);

  void use(std::optional<SubNodePos> cell) { ASSERT_TRUE(shared->queue_use(p, cell)); }
  void tick() { run_placing(*env, world()); }
  [[nodiscard]] std::vector<std::string> told() { return notices(p); }
  // A second player five cells in front of the first, who looks along +z, in the entity store.
  void stand_in_front() {
    join(q, {1.5F, 0.0F, 6.5F});
    sync_joins_and_leaves(*env, world());
  }
};

TEST_F(UsesTest, WithoutModsTheHandIsAnswered) {
  struct Case {
    const char* name;
    std::optional<Stack> hand;
    std::optional<SubNodePos> cell;
    std::vector<std::string> notices;
  };
  const SubNodePos stone{1, 1, 9};
  const SubNodePos air{1, 8, 9};
  const Case cases[] = {
      {"air, empty hand", std::nullopt, air, {std::string(NOTHING_SELECTED)}},
      {"air, something to place", stack(DIRT, 27), air, {}},
      {"stone, empty hand", std::nullopt, stone, {std::string(NOTHING_SELECTED)}},
      {"stone, an item", stack(STICK, 27), stone, {std::string(NOT_BUILDABLE)}},
      {"stone, something to place", stack(DIRT, 27), stone, {}},
      {"nothing, an item", stack(STICK, 27), std::nullopt, {std::string(NOT_BUILDABLE)}},
      {"out of reach", stack(DIRT, 27), SubNodePos{1, 1, 30}, {"that is too far away"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    start();
    join(p);
    put(stone.block(), world::edit::Cell{stone, STONE});
    if (c.hand) give(p, *c.hand);
    stand_in_front();  // no mod takes the entity use: it falls through to the block
    LogCapture log;
    use(c.cell);
    tick();
    EXPECT_EQ(told(), c.notices);
    EXPECT_EQ(log.count("ERROR"), 0U);
    env.reset();
  }
}

TEST_F(UsesTest, AnEntityUseTakenSilentlyIsNotOfferedToTheBlock) {
  start(USERS);
  join(p);
  stand_in_front();
  LogCapture log;
  // Beyond the block's reach: the entity is asked all the same.
  use(SubNodePos{1, 1, 60});
  tick();
  EXPECT_TRUE(told().empty());
  EXPECT_EQ(log.count("entity use true"), 1U);
  EXPECT_EQ(log.count("block use"), 0U);
}

TEST_F(UsesTest, BlockUsesReachTheModsWithTheCellsMaterial) {
  start(USERS);
  join(p);
  const SubNodePos stone{1, 1, 9};
  const SubNodePos dirt{4, 1, 9};
  put(stone.block(), world::edit::Cell{stone, STONE});
  put(dirt.block(), world::edit::Cell{dirt, DIRT});
  LogCapture log;
  for (const auto& cell : {std::optional<SubNodePos>(stone), std::optional<SubNodePos>(dirt),
                           std::optional<SubNodePos>(SubNodePos{1, 8, 9}), std::optional<SubNodePos>()}) {
    use(cell);
  }
  tick();
  // Stone is taken with words; dirt is not taken (the empty hand's notice); air asks no mod
  // (the same notice); nothing is not taken either.
  EXPECT_EQ(told(), (std::vector<std::string>{"a fine stone", std::string(NOTHING_SELECTED),
                                               std::string(NOTHING_SELECTED), std::string(NOTHING_SELECTED)}));
  EXPECT_EQ(log.count("block use 2"), 1U);
  EXPECT_EQ(log.count("block use 3"), 1U);
  EXPECT_EQ(log.count("block use nil"), 1U);
  EXPECT_EQ(log.count("block use"), 3U);
}

TEST_F(UsesTest, TheHooksWithoutAHostAnswerTheDefault) {
  world::Generator none;
  EXPECT_TRUE(none.dig("on_dig_start", "vossik.dig_starters", vm::DigEvent{}).proceed);
  EXPECT_TRUE(none.place(vm::PlaceEvent{}).proceed);
  EXPECT_TRUE(none.use_entity(vm::UseEntityEvent{}).proceed);
  const auto used = none.use_block(vm::UseEvent{});
  EXPECT_TRUE(used.proceed);
  EXPECT_FALSE(used.reason);
  EXPECT_TRUE(used.failures.empty());
}

TEST_F(UsesTest, EveryPhaseRunsToItsEndWithoutMods) {
  start();
  join(p);
  give(p, stack(DIRT, 54));  // half placed, half still in hand for the use
  const BlockPos block{2, 0, 1};
  fill(block, STONE);
  LogCapture log;
  shared->set_dig(p, endpoint::DigStart{block.cell_at(0)});
  ASSERT_TRUE(shared->queue_placement({std::nullopt, {}, p, BlockPos{3, 1, 3}.cell_at(0), DIRT, 0, {}}));
  use(block.cell_at(0));
  run_tick(*env, 0);
  const auto l = labels();
  EXPECT_NE(std::find(l.begin(), l.end(), phase::DIGGING), l.end());
  EXPECT_NE(std::find(l.begin(), l.end(), phase::PLACING), l.end());
  EXPECT_EQ(mask_of({3, 1, 3}, DIRT), ALL);
  EXPECT_LT(std::popcount(mask_of(block, STONE)), 27);
  EXPECT_EQ(told(), std::vector<std::string>{});
  EXPECT_EQ(log.count("ERROR"), 0U);
}

}  // namespace
}  // namespace vossik_server::handle
