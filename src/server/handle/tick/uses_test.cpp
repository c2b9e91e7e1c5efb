#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <optional>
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
const std::map<std::string, std::string> USERS = {{"rec",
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

// Uses, placements and dig steps aimed where the acting player cannot reach: a player who left
// after queueing them, a target far away, a target past the world bound. None of them reads
// the world there, so none makes a chunk resident.
namespace far_acts {

using namespace testing;
namespace endpoint = transport::endpoint;

constexpr std::array<std::uint8_t, 3> TOP_FACE{0, 1, 0};
constexpr std::int32_t CELLS_PER_CHUNK = 48;

class FarActsTest : public ActingFixture {
 public:
  const PlayerUuid p = player_id(1);

  // A joined player whose feet stand `feet` cells from the origin of `chunk`.
  void join_at(ChunkPos chunk, std::array<float, 3> feet) {
    join(p, feet);
    std::lock_guard lock(shared->player_table()->mutex);
    shared->player_table()->records.at(p).chunk = chunk;
  }
  void use(SubNodePos cell) { ASSERT_TRUE(shared->queue_use(p, cell)); }
  void place_on_top(SubNodePos cell) {
    endpoint::PlacementRequest r;
    r.player = p;
    r.target = cell;
    r.material = DIRT;
    r.orientation = TOP_FACE;
    ASSERT_TRUE(shared->queue_placement(std::move(r)));
  }
  [[nodiscard]] bool resident(ChunkPos chunk) { return world().resident("overworld", chunk) != nullptr; }
  [[nodiscard]] std::size_t resident_count() {
    std::size_t n = 0;
    for (const auto& [domain, space] : world().spaces()) n += space.resident_chunks.size();
    return n;
  }
};

// The player queued a use and a placement on a top face, each at a far chunk, and left before
// the tick: both are dropped with a DEBUG line, without a notice, and neither far chunk (nor
// any other) becomes resident.
TEST_F(FarActsTest, ActsOfAPlayerWithoutABodyAreDroppedAndMakeNothingResident) {
  start();
  join(p);
  give(p, stack(DIRT, 27 * 4));
  const SubNodePos far_use{1, 3, 40 * CELLS_PER_CHUNK + 1};
  const SubNodePos far_place{60 * CELLS_PER_CHUNK + 1, 3, 1};
  use(far_use);
  place_on_top(far_place);
  shared->remove_player(p);
  const std::size_t before = resident_count();
  vossik_core::log::set_filter("debug");
  LogCapture log;
  run_placing(*env, world());
  EXPECT_FALSE(resident(far_use.chunk()));
  EXPECT_FALSE(resident(far_place.chunk()));
  EXPECT_FALSE(resident(SubNodePos{far_place.x, far_place.y - 1, far_place.z}.chunk()));
  EXPECT_EQ(resident_count(), before);
  EXPECT_EQ(log.count("dropping a queued use of a player without a body actor=" + p.short_hex()), 1U);
  EXPECT_EQ(log.count("dropping a queued placement of a player without a body actor=" + p.short_hex()), 1U);
  EXPECT_TRUE(notices(p).empty());
  EXPECT_EQ(units(p, stack(DIRT, 1)), 27U * 4U) << "nothing debited";
}

// A player in the world aims each act at a far cell, and at a cell within arm's length but
// past the world bound: each is answered like any target out of reach, and the chunk aimed at
// stays non-resident.
TEST_F(FarActsTest, FarTargetsAndTargetsPastTheWorldBoundAreTooFarAndStayUnread) {
  constexpr std::int32_t EDGE = 3749;  // the last chunk inside the bound
  struct Case {
    const char* why;
    ChunkPos body;
    std::array<float, 3> feet;
    SubNodePos target;
  };
  const Case cases[] = {
      {"a far cell", {0, 0, 0}, {1.5F, 0.0F, 1.5F}, {1, 3, 40 * CELLS_PER_CHUNK + 1}},
      {"two cells past the east bound", {EDGE, 0, 0}, {46.5F, 0.0F, 1.5F}, {(EDGE + 1) * CELLS_PER_CHUNK, 3, 1}},
      {"two cells past the top bound", {0, EDGE, 0}, {1.5F, 40.0F, 1.5F}, {1, (EDGE + 1) * CELLS_PER_CHUNK + 1, 1}},
  };
  enum class Act { Use, Place, Dig };
  for (const Case& c : cases) {
    for (const Act act : {Act::Use, Act::Place, Act::Dig}) {
      SCOPED_TRACE(std::string(c.why) + (act == Act::Use     ? ", a use"
                                         : act == Act::Place ? ", a placement"
                                                             : ", a dig"));
      start();
      join_at(c.body, c.feet);
      give(p, stack(DIRT, 27));
      switch (act) {
        case Act::Use:
          use(c.target);
          run_placing(*env, world());
          break;
        case Act::Place:
          place_on_top(c.target);
          run_placing(*env, world());
          break;
        case Act::Dig:
          shared->set_dig(p, endpoint::DigStart{c.target});
          run_digging(*env, world());
          EXPECT_TRUE(shared->digs_in_progress().empty()) << "the dig ends";
          break;
      }
      EXPECT_EQ(notices(p), std::vector<std::string>{"that is too far away"});
      EXPECT_FALSE(resident(c.target.chunk()));
      EXPECT_EQ(units(p, stack(DIRT, 1)), 27U);
      env.reset();
    }
  }
}

// A placement on the top face of the lowest cell inside the world does not settle through the
// floor: the block below the bound is neither read nor made resident, and the placement lands
// in the cell aimed at.
TEST_F(FarActsTest, NothingSettlesThroughTheFloorOfTheWorld) {
  constexpr std::int32_t FLOOR = -3750;  // the lowest chunk inside the bound
  start();
  join_at({0, FLOOR, 0}, {1.5F, 0.0F, 1.5F});
  give(p, stack(DIRT, 27));
  const SubNodePos lowest{4, FLOOR * CELLS_PER_CHUNK, 1};
  place_on_top(lowest);
  run_placing(*env, world());
  EXPECT_FALSE(resident({0, FLOOR - 1, 0}));
  EXPECT_TRUE(notices(p).empty());
  const auto* chunk = world().resident("overworld", lowest.chunk());
  ASSERT_NE(chunk, nullptr);
  EXPECT_EQ(chunk->get_subnode(lowest), std::optional<MaterialId>(DIRT));
}

}  // namespace far_acts

}  // namespace
}  // namespace vossik_server::handle
