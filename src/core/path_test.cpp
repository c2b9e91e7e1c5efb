// Block paths: the walkability rules, the budgeted search and steering, checked against a
// plain transcription of the rules on small random terrains.
#include "core/path.hpp"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <set>

#include "core/phys/test_world.hpp"

namespace vossik_core::path {
namespace {

using phys::testing::Chunks;
using phys::testing::GRASS;
using phys::testing::STONE;
using phys::testing::TestWorld;

// Blocks as world block coordinates, for the fixtures below.
void put(TestWorld& w, BlockPos b, const block::BlockValue& v) {
  // The chunk that b.chunk() names is looked up with at(), so it must be one the fixture made; the
  // low four bits of each coordinate pick the block inside it.
  w.chunks.at(b.chunk()).set_block_local(static_cast<std::uint32_t>(b.x & 15), static_cast<std::uint32_t>(b.y & 15),
                                         static_cast<std::uint32_t>(b.z & 15), v);
}
// Inclusive on every axis: fill(w, b, b, v) sets the single block b, and nothing is set when lo
// exceeds hi on any axis.
void fill(TestWorld& w, BlockPos lo, BlockPos hi, const block::BlockValue& v) {
  for (int x = lo.x; x <= hi.x; ++x)
    for (int y = lo.y; y <= hi.y; ++y)
      for (int z = lo.z; z <= hi.z; ++z) put(w, {x, y, z}, v);
}

// Chunks x 0..1, z 0..1 over y -1..0: stone below y = 0, air from y = 0 up.
TestWorld flat() {
  TestWorld w;
  w.air({0, -1, 0}, {1, 0, 1});
  // The whole bottom chunk row is stone, so every column has ground up to y = -1 and bodies stand
  // at y = 0; nothing below y = -16 is resident.
  fill(w, {0, -16, 0}, {31, -1, 31}, block::Whole{STONE});
  return w;
}

// A fresh Terrain per call, so no remembered answer carries from one case into the next; the
// defaults are those of PathOptions.
PathAnswer search(const TestWorld& w, BlockPos from, BlockPos to, std::uint32_t budget = 2000, std::int32_t height = 2,
                  std::int32_t step_up = 1, std::int32_t max_drop = 3) {
  Terrain<Chunks> t(Chunks(&w.chunks), w.passable, height);
  return search_counted(t, from, to, budget, step_up, max_drop);
}

TEST(PathTerrain, AFloorIsClearByItsBottomNineCells) {
  TestWorld w = flat();
  // A stone Partial is clear only when its mask shares no bit with FLOOR_MASK: the floor slab is
  // FLOOR_MASK itself, bit 20 is one of the nine floor cells, and 0x1FF covers cells 0 to 8, among
  // them floor cells 0, 1 and 2.
  const std::uint32_t top_layer = 0x70381C0, bottom_layer = 0x1C0E07;
  block::Mixed tuft_floor{};
  block::Mixed stone_floor{};
  // Every floor cell of tuft_floor is GRASS, which the whole-GRASS case shows is passable;
  // stone_floor puts stone in floor cell 10, and one such cell closes the floor.
  for (int i : {0, 1, 2, 9, 10, 11, 18, 19, 20}) tuft_floor.cells[static_cast<std::size_t>(i)] = GRASS;
  stone_floor.cells[10] = STONE;
  struct Case {
    const char* name;
    block::BlockValue v;
    bool clear;
  } cases[] = {
      {"air", block::Whole{material::AIR}, true},
      {"stone", block::Whole{STONE}, false},
      {"a whole passable block", block::Whole{GRASS}, true},
      {"a slab on the ceiling", block::Partial{STONE, top_layer}, true},
      {"a slab on the floor", block::Partial{STONE, bottom_layer}, false},
      {"a single floor cell", block::Partial{STONE, 1u << 20}, false},
      {"a wall along one side stands on the floor too", block::Partial{STONE, 0x1FF}, false},
      {"a mixed floor of tufts", tuft_floor, true},
      {"a mixed block with one stone floor cell", stone_floor, false},
  };
  for (const Case& c : cases) {
    put(w, {3, 3, 3}, c.v);
    EXPECT_EQ(floor_is_clear(Chunks(&w.chunks), w.passable, {3, 3, 3}), c.clear) << c.name;
  }
  // x = 40 lies in chunk x 2, which flat() never made, and a block of a chunk that is not resident
  // is never clear.
  EXPECT_FALSE(floor_is_clear(Chunks(&w.chunks), w.passable, {40, 3, 3})) << "not resident";
  EXPECT_FALSE(floor_is_clear(Chunks(nullptr), w.passable, {3, 3, 3})) << "no resident space";
}

TEST(PathTerrain, StandingNeedsHeadroomAndAFloor) {
  TestWorld w = flat();
  put(w, {5, 1, 5}, block::Whole{STONE});  // a low ceiling over (5, 0, 5)
  struct Case {
    const char* name;
    BlockPos b;
    std::int32_t height;
    bool stands;
  } cases[] = {
      {"on the ground", {2, 0, 2}, 2, true},
      {"under a ceiling two blocks tall", {5, 0, 5}, 2, false},
      {"under a ceiling one block tall", {5, 0, 5}, 1, true},
      {"a height below 1 counts as 1", {5, 0, 5}, -4, true},
      {"in mid-air", {2, 3, 2}, 2, false},
      {"inside the ground", {2, -1, 2}, 2, false},
      {"on the block above a ceiling", {5, 2, 5}, 2, true},
      {"the floor's chunk is not resident", {2, -16, 2}, 2, false},
  };
  for (const Case& c : cases) {
    // Terrain raises any height below 1 to 1, so -4 asks the same as 1: only (5, 0, 5) itself must
    // be clear, and the ceiling at y = 1 is not in the way.
    Terrain<Chunks> t(Chunks(&w.chunks), w.passable, c.height);
    EXPECT_EQ(t.standable(c.b), c.stands) << c.name;
    // The second call is answered from the remembered STANDABLE bits, without a new probe, and
    // must agree with the first.
    EXPECT_EQ(t.standable(c.b), c.stands) << c.name << ", remembered";
  }
}

TEST(PathSearch, AnswersOnTheEdgesOfTheRules) {
  TestWorld w = flat();
  // From (9, 0, 3) the level move into this stone fails, so the +1 climb to (10, 1, 3) is taken at
  // cost 2, the block above the head, (9, 2, 3), being air.
  put(w, {10, 0, 3}, block::Whole{STONE});  // a step up at x = 10
  fill(w, {12, 0, 8}, {12, 0, 8}, block::Whole{STONE});
  put(w, {11, 2, 8}, block::Whole{STONE});  // over the head of one standing at x = 11
  struct Case {
    const char* name;
    BlockPos from, to;
    std::uint32_t budget;
    std::expected<Route, PathError> route;
    std::uint32_t expansions;
  } cases[] = {
      {"five blocks along +x on level ground",
       {0, 0, 0},
       {5, 0, 0},
       2000,
       Route{{0, 0, 0}, {1, 0, 0}, {2, 0, 0}, {3, 0, 0}, {4, 0, 0}, {5, 0, 0}},
       5},
      {"the goal popped as the budget runs out still answers",
       {0, 0, 0},
       {5, 0, 0},
       5,
       Route{{0, 0, 0}, {1, 0, 0}, {2, 0, 0}, {3, 0, 0}, {4, 0, 0}, {5, 0, 0}},
       5},
      {"one expansion fewer is out of budget", {0, 0, 0}, {5, 0, 0}, 4, std::unexpected(PathError::Budget), 4},
      {"the same block, even in mid-air", {7, 9, 7}, {7, 9, 7}, 2000, Route{{7, 9, 7}}, 0},
      {"a goal in mid-air, at once", {0, 0, 0}, {7, 9, 7}, 2000, std::unexpected(PathError::Unreachable), 0},
      {"a step climbed with a clear head", {9, 0, 3}, {10, 1, 3}, 2000, Route{{9, 0, 3}, {10, 1, 3}}, 1},
  };
  // Traced: each pop short of the goal is one expansion, so the start and x = 1..4 make five; with
  // budget 5 the goal is popped when expansions is already 5 and the goal test answers first,
  // while with budget 4 the pop of x = 4 finds the budget spent.
  for (const Case& c : cases) {
    const PathAnswer a = search(w, c.from, c.to, c.budget);
    EXPECT_EQ(a.route, c.route) << c.name;
    EXPECT_EQ(a.expansions, c.expansions) << c.name;
  }
  // Under the blocked head the step is not climbed from here; the route goes round to a
  // side where the head is clear.
  const PathAnswer around = search(w, {11, 0, 8}, {12, 1, 8});
  // Moving +x from (11, 0, 8), the level block is stone and the +1 climb is refused for the
  // blocked head, so the route steps to z = 7 or z = 9, across to x = 12, and climbs from there:
  // four blocks.
  ASSERT_TRUE(around.route.has_value());
  EXPECT_EQ(around.route->size(), 4u);
}

TEST(PathSearch, ClimbsAreTriedLevelFirstThenUpThenDownAndBounded) {
  // Level first, then up and down alternating by size while each side lasts: with step_up 2 and
  // max_drop 1 the downs end after -1 and only +2 follows.
  EXPECT_EQ(climbs(1, 3), (std::vector<std::int32_t>{0, 1, -1, -2, -3}));
  EXPECT_EQ(climbs(2, 1), (std::vector<std::int32_t>{0, 1, -1, 2}));
  EXPECT_EQ(climbs(-5, -5), (std::vector<std::int32_t>{0}));
  // Both bounds are cut to MAX_CLIMB, so the list is 0 plus 16 ups and 16 downs.
  EXPECT_EQ(climbs(INT32_MAX, INT32_MAX).size(), 2u * MAX_CLIMB + 1) << "options past any reach cost no more";
}

TEST(PathSearch, RetraceStopsAtABlockWithoutAPredecessor) {
  std::unordered_map<BlockPos, BlockPos> came{{{2, 0, 0}, {1, 0, 0}}, {{1, 0, 0}, {0, 0, 0}}};
  EXPECT_EQ(retrace(came, {0, 0, 0}, {2, 0, 0}), (Route{{0, 0, 0}, {1, 0, 0}, {2, 0, 0}}));
  // The chain from the goal ends at (0, 0, 0), which has no predecessor, so the route starts there
  // although the start asked for was (9, 9, 9).
  EXPECT_EQ(retrace(came, {9, 9, 9}, {2, 0, 0}), (Route{{0, 0, 0}, {1, 0, 0}, {2, 0, 0}}));
}

// The search as the rules state it: no caches, ordered maps, every answer read again.
struct Plain {
  const TestWorld& w;
  std::int32_t height;
  bool clear(BlockPos b) const { return floor_is_clear(Chunks(&w.chunks), w.passable, b); }
  // The random test passes heights of 1 to 3, where this matches Terrain::standable, but every
  // call reads the chunks again.
  bool stands(BlockPos b) const {
    if (!in_range(b.x) || !in_range(b.y) || !in_range(b.z)) return false;
    for (std::int32_t k = 0; k < height; ++k)
      if (!clear({b.x, b.y + k, b.z})) return false;
    return !clear({b.x, b.y - 1, b.z});
  }
  PathAnswer run(BlockPos start, BlockPos goal, std::uint32_t budget, std::int32_t up, std::int32_t drop) const {
    if (start == goal) return {Route{start}};
    if (!stands(goal)) return {std::unexpected(PathError::Unreachable)};
    // The same order as climbs() gives while both bounds stay within MAX_CLIMB, as the random
    // test's 0 to 3 do.
    std::vector<std::int32_t> dys{0};
    for (std::int32_t k = 1; k <= std::max(up, drop); ++k) {
      if (k <= up) dys.push_back(k);
      if (k <= drop) dys.push_back(-k);
    }
    using Key = std::tuple<std::uint32_t, std::uint32_t, std::int32_t, std::int32_t, std::int32_t>;
    // The tuple orders as Open's comparison does, (f, g, x, y, z), so the set's first element is
    // the block the heap would pop.
    std::set<Key> open;
    std::map<BlockPos, std::uint32_t> best;
    std::map<BlockPos, BlockPos> came;
    auto h = [&](BlockPos p) { return static_cast<std::uint32_t>(std::abs(p.x - goal.x) + std::abs(p.z - goal.z)); };
    open.insert({h(start), 0, start.x, start.y, start.z});
    best[start] = 0;
    std::uint32_t n = 0;
    while (!open.empty()) {
      const auto [f, g, x, y, z] = *open.begin();
      open.erase(open.begin());
      const BlockPos p{x, y, z};
      if (p == goal) {
        Route r{goal};
        while (r.back() != start) r.push_back(came.at(r.back()));
        return {Route(r.rbegin(), r.rend()), n};
      }
      // A block found again at lower cost keeps its old entry in the set; that stale entry is
      // skipped here, as search_counted skips it.
      if (best.at(p) < g) continue;
      // Checked after the goal and stale tests, in search_counted's order, so expansion counts
      // match exactly.
      if (n == budget) return {std::unexpected(PathError::Budget), n};
      std::vector<std::pair<BlockPos, std::uint32_t>> next;
      for (auto [dx, dz] : {std::pair{1, 0}, {-1, 0}, {0, 1}, {0, -1}}) {
        for (std::int32_t dy : dys) {
          const BlockPos c{x + dx, y + dy, z + dz};
          if (stands(c) && (dy < 1 || clear({x, y + height, z}))) {
            next.emplace_back(c, static_cast<std::uint32_t>(std::abs(dy) + 1));
            // Only the first acceptable climb in each direction is kept, so one block yields at
            // most four neighbours.
            break;
          }
        }
      }
      ++n;
      for (const auto& [c, cost] : next) {
        const std::uint32_t t = g + cost;
        auto it = best.find(c);
        // An equal cost keeps the first predecessor, as search_counted's `<= t` test does, so both
        // retrace the same route.
        if (it != best.end() && it->second <= t) continue;
        best[c] = t;
        came[c] = p;
        open.insert({t + h(c), t, c.x, c.y, c.z});
      }
    }
    return {std::unexpected(PathError::Unreachable), n};
  }
};

TEST(PathSearch, MatchesThePlainRulesOnRandomTerrainAndEveryRouteIsWalkable) {
  std::mt19937 rng(4242);
  for (int round = 0; round < 60; ++round) {
    SCOPED_TRACE(::testing::Message() << "round " << round);
    TestWorld w;
    w.air({0, -1, 0}, {1, 0, 1});
    std::uniform_int_distribution<int> ground(-4, 4), coin(0, 9);
    for (int x = 0; x < 32; ++x)
      for (int z = 0; z < 32; ++z) {
        const int top = ground(rng);
        // Surfaces run from -4 to 4, so the terrain stays within the resident chunk rows y = -1
        // and 0.
        fill(w, {x, -16, z}, {x, top - 1, z}, block::Whole{STONE});
        const int roll = coin(rng);
        // GRASS is passable, so a body stands inside it; the stone floor slab is not, so bodies
        // stand at top + 1 over it.
        if (roll == 0) put(w, {x, top, z}, block::Whole{GRASS});
        if (roll == 1) put(w, {x, top + 2, z}, block::Whole{STONE});            // an overhang
        if (roll == 2) put(w, {x, top, z}, block::Partial{STONE, FLOOR_MASK});  // a slab to stand over
      }
    std::uniform_int_distribution<int> coord(0, 31), row(-4, 5), small(0, 3), height(1, 3);
    const std::int32_t h = height(rng), up = small(rng), drop = small(rng);
    // Start rows may lie inside the ground or in the air: the search never asks whether the start
    // can be stood on, only the goal.
    const BlockPos from{coord(rng), row(rng), coord(rng)}, to{coord(rng), row(rng), coord(rng)};
    const std::uint32_t budget = std::uniform_int_distribution<std::uint32_t>(1, 1500)(rng);
    const PathAnswer got = search(w, from, to, budget, h, up, drop);
    const PathAnswer want = Plain{w, h}.run(from, to, budget, up, drop);
    ASSERT_EQ(got.route, want.route);
    ASSERT_EQ(got.expansions, want.expansions);
    if (!got.route || got.route->size() < 2) continue;
    const Plain rules{w, h};
    const Route& r = *got.route;
    EXPECT_EQ(r.front(), from);
    EXPECT_EQ(r.back(), to);
    for (std::size_t i = 1; i < r.size(); ++i) {
      const int dx = std::abs(r[i].x - r[i - 1].x), dz = std::abs(r[i].z - r[i - 1].z);
      const int dy = r[i].y - r[i - 1].y;
      EXPECT_EQ(dx + dz, 1) << "one block horizontally";
      EXPECT_LE(dy, up);
      EXPECT_GE(dy, -drop);
      // The start is left out, since the row range above lets it be unstandable.
      EXPECT_TRUE(rules.stands(r[i])) << "stands on every block after the start";
    }
  }
}

TEST(Steer, WalksTowardTheGoalAndJumpsOnlyAFullBlockWithRoomAbove) {
  TestWorld w = flat();
  put(w, {5, 0, 2}, block::Partial{STONE, FLOOR_MASK});  // a one-cell lip
  // From x 4.7 the probe point is x 5.2, z 6.5, cell column (0, 1); this block's top cell gives
  // top = 3, a rise of 3 cells, rows 1 and 2 above are clear and the block itself is not, so jump
  // is set.
  put(w, {5, 0, 6}, block::Whole{STONE});                // a full block with room above
  put(w, {5, 0, 9}, block::Whole{STONE});                // a full block under a low ceiling
  // The stone at y = 2 fails the headroom check at k = 2 for a body two tall, so no jump though
  // the rise is 3.
  put(w, {5, 2, 9}, block::Whole{STONE});
  put(w, {5, 0, 12}, block::Whole{GRASS});  // a tuft is walked through
  struct Case {
    const char* name;
    std::array<double, 3> from, to;
    SteerAnswer want;
  } cases[] = {
      {"within 0.6 blocks has arrived", {2.5, 0, 2.5}, {3.0, 7, 2.8}, {{0, 0}, false, true}},
      {"open ground walks on", {1.5, 0, 1.5}, {1.5, 0, 11.5}, {{0, 1}, false, false}},
      {"a one-cell lip is stepped, not jumped", {4.7, 0, 2.5}, {9.5, 0, 2.5}, {{1, 0}, false, false}},
      {"a full block with room above is jumped", {4.7, 0, 6.5}, {9.5, 0, 6.5}, {{1, 0}, true, false}},
      {"a full block under a low ceiling is not", {4.7, 0, 9.5}, {9.5, 0, 9.5}, {{1, 0}, false, false}},
      {"a tuft is no obstacle", {4.7, 0, 12.5}, {9.5, 0, 12.5}, {{1, 0}, false, false}},
  };
  // Arrival measures only x and z: the first case is 0.25 + 0.09 = 0.34, below 0.36, though y
  // differs by 7.
  for (const Case& c : cases) {
    EXPECT_EQ(steer_over(Chunks(&w.chunks), true, w.passable, c.from, c.to, 2), c.want) << c.name;
  }
  // With has_space false the answer returns before any chunk is read, so only the walk is set.
  EXPECT_FALSE(steer_over(Chunks(nullptr), false, w.passable, {4.7, 0, 6.5}, {9.5, 0, 6.5}, 2).jump)
      << "no resident space, no jump";
}

}  // namespace
}  // namespace vossik_core::path
