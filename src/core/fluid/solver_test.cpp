#include "core/fluid/solver.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <map>
#include <random>

namespace vossik_core::fluid::solver {
namespace {

// A small world: blocks inside the resident box are air unless given an occupancy; outside it
// nothing is resident.
struct Box {
  BlockPos lo{-64, -64, -64};
  BlockPos hi{63, 63, 63};
  std::map<BlockPos, Fluid> states;
  std::map<BlockPos, std::uint32_t> occupied;
  std::map<BlockPos, std::uint32_t> absorbs;
  std::set<BlockPos> washable;
  std::vector<BlockPos> reads;  // every fluid() read, in order
  bool log_reads = false;

  bool resident(BlockPos p) const {
    return p.x >= lo.x && p.x <= hi.x && p.y >= lo.y && p.y <= hi.y && p.z >= lo.z && p.z <= hi.z;
  }
  std::uint32_t absorbency(BlockPos p, FluidId) const {
    auto it = absorbs.find(p);
    return it == absorbs.end() ? 0 : it->second;
  }
  bool washes_away(BlockPos p) const { return washable.contains(p); }
  Fluid fluid(BlockPos p) {
    if (log_reads) reads.push_back(p);
    auto it = states.find(p);
    return it == states.end() ? Fluid{0} : it->second;
  }
  std::optional<std::uint32_t> occupancy(BlockPos p) const {
    if (!resident(p)) return std::nullopt;
    auto it = occupied.find(p);
    return it == occupied.end() ? 0u : it->second;
  }
  void set_fluid(BlockPos p, Fluid s) {
    if (s == 0) {
      states.erase(p);
    } else {
      states[p] = s;
    }
  }
  // A stone floor under y = 0 over x, z in [-r, r].
  void floor(std::int32_t r) {
    for (std::int32_t x = -r; x <= r; ++x)
      for (std::int32_t z = -r; z <= r; ++z) occupied[{x, -1, z}] = 27;
  }
  std::uint64_t total(FluidId id) const {
    std::uint64_t sum = 0;
    for (const auto& [p, s] : states)
      if (state_id(s) == id) sum += state_volume(s);
    return sum;
  }
};
static_assert(Neighbourhood<Box>);

const Tunings WATER = Tunings::uniform(Tuning{});

std::vector<BlockPos> rotation_of(BlockPos p) {
  auto r = detail::rotated(p);
  return {r.begin(), r.end()};
}

TEST(FluidSolverWake, TouchWakesSevenDistinctBlocks) {
  const std::int32_t MAX = std::numeric_limits<std::int32_t>::max();
  const std::int32_t MIN = std::numeric_limits<std::int32_t>::min();
  for (const BlockPos p : {BlockPos{0, 0, 0}, BlockPos{MAX, MAX, MAX}, BlockPos{MIN, MIN, MIN}}) {
    Solver s;
    s.touch(p);
    EXPECT_EQ(s.active().size(), 7u);
    EXPECT_TRUE(s.active().contains(p));
    EXPECT_TRUE(s.active().contains(p.offset(0, 1, 0)));
  }
  Solver s;
  s.touch({0, 0, 0});
  s.touch({1, 0, 0});  // shares two blocks with the first
  EXPECT_EQ(s.active().size(), 12u);
}

TEST(FluidSolverWake, QueuedSetGivesItsBlocksInOrder) {
  const std::int32_t MAX = std::numeric_limits<std::int32_t>::max();
  const std::int32_t MIN = std::numeric_limits<std::int32_t>::min();
  std::mt19937 rng(3);
  BlockSet scattered;
  for (int i = 0; i < 300; ++i) {
    scattered.append({static_cast<std::int32_t>(rng() % 3) - 1, static_cast<std::int32_t>(rng() % 3) - 1,
                      static_cast<std::int32_t>(rng() % 400) - 200});
  }
  scattered.settle();
  const BlockSet cases[] = {
      {},
      {{0, 0, 0}},
      // Either side of the 64-block words along z, negative ones included.
      {{0, 0, -65}, {0, 0, -64}, {0, 0, -63}, {0, 0, -1}, {0, 0, 0}, {0, 0, 63}, {0, 0, 64}, {0, 0, 127}},
      // The same z in other rows and columns starts a new word.
      {{-1, 5, 3}, {0, -5, 3}, {0, 5, 3}, {0, 5, 4}, {1, 5, 3}},
      {{MIN, MIN, MIN}, {MIN, MIN, MIN + 1}, {MIN, MAX, MAX}, {MAX, 0, MAX - 1}, {MAX, 0, MAX}, {MAX, MAX, MAX}},
      scattered,
  };
  for (const BlockSet& set : cases) {
    Queued q(set);
    EXPECT_EQ(q.size(), set.size());
    EXPECT_EQ(q.blocks(), set);
    std::vector<BlockPos> taken;
    while (!q.done()) taken.push_back(q.take());
    EXPECT_EQ(taken, std::vector<BlockPos>(set.begin(), set.end()));
    EXPECT_EQ(q.taken(), set.size());
    EXPECT_EQ(q.blocks(), set);  // taking does not change the set
  }
}

TEST(FluidSolverWake, DeferCountsNewEntriesAndTakeDueKeepsLaterTicks) {
  Solver s;
  s.defer(5, {1, 0, 0});
  s.defer(5, {1, 0, 0});
  s.defer(3, {2, 0, 0});
  s.defer(9, {3, 0, 0});
  EXPECT_EQ(s.deferred_count(), 3u);
  auto due = s.take_due(5);
  ASSERT_EQ(due.size(), 2u);
  EXPECT_EQ(*due[0].begin(), (BlockPos{2, 0, 0}));
  EXPECT_EQ(*due[1].begin(), (BlockPos{1, 0, 0}));
  EXPECT_EQ(s.deferred().size(), 1u);
  EXPECT_EQ(s.deferred_count(), 3u);  // never lowered
}

TEST(FluidSolverRoll, HashMatchesHandComputedValues) {
  struct Case {
    BlockPos pos;
    std::uint64_t tick, seed, hash;
  };
  const std::int32_t MAX = std::numeric_limits<std::int32_t>::max();
  const std::int32_t MIN = std::numeric_limits<std::int32_t>::min();
  const Case cases[] = {
      {{0, 0, 0}, 0, 0, 0xe220a8397b1dcdafULL},
      {{1, 2, 3}, 4, 5, 0x32aad492345021acULL},
      {{-1, -70, MAX}, 123456789, 0xDEADBEEF, 0xfc56347ddb3d8372ULL},
      {{MIN, 5, -3}, 1, ~0ULL, 0xb40946ad5c1487c3ULL},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(evaporation_hash(c.pos, c.tick, c.seed), c.hash);
  }
  EXPECT_TRUE(evaporation_roll({1, 2, 3}, 4, 5, 1));
  EXPECT_FALSE(evaporation_roll({1, 2, 3}, 4, 5, 0));
  EXPECT_EQ(evaporation_roll({1, 2, 3}, 4, 5, 3), 0x32aad492345021acULL % 3 == 0);
}

TEST(FluidSolverStep, FullBlockOnFloorSpreadsInRotationOrder) {
  for (const BlockPos b : {BlockPos{0, 0, 0}, BlockPos{1, 0, 0}, BlockPos{2, 0, 1}, BlockPos{-5, 0, 2}}) {
    Box w;
    w.floor(8);
    w.states[b] = make_state(1, 27);
    Solver s;
    s.defer(0, b);  // only b is examined
    std::vector<Flow> flows;
    s.step(w, WATER, 0, 0, flows);
    EXPECT_EQ(w.fluid(b), make_state(1, 2));
    const auto order = rotation_of(b);
    const std::uint16_t expected[] = {13, 7, 3, 2};
    for (std::size_t k = 0; k < 4; ++k) EXPECT_EQ(w.fluid(order[k]), make_state(1, expected[k])) << k;
    EXPECT_EQ(flows.size(), 8u);
    EXPECT_EQ(w.total(1), 27u);
  }
}

TEST(FluidSolverStep, ThinFilmRunsWholeIntoADrainingNeighbour) {
  // Two cells first spread one cell to the first neighbour; the last cell then runs off as a film.
  struct Case {
    std::uint16_t volume, first_gets;
  };
  for (const auto& c : {Case{1, 0}, Case{2, 1}}) {
    Box w;
    w.floor(4);
    const BlockPos b{0, 0, 0};
    const BlockPos hole = rotation_of(b)[2];
    w.occupied.erase({hole.x, -1, hole.z});  // the floor under that neighbour is open
    w.states[b] = make_state(1, c.volume);
    Solver s;
    s.defer(0, b);
    std::vector<Flow> flows;
    s.step(w, WATER, 0, 0, flows);
    EXPECT_EQ(w.fluid(b), 0) << c.volume;
    EXPECT_EQ(w.fluid(hole), make_state(1, 1)) << c.volume;
    EXPECT_EQ(state_volume(w.fluid(rotation_of(b)[0])), c.first_gets);
    EXPECT_EQ(w.total(1), c.volume);
  }
  // Over a floor with no drain, a one-cell film stays.
  Box w;
  w.floor(4);
  w.states[{0, 0, 0}] = make_state(1, 1);
  Solver s;
  s.defer(0, {0, 0, 0});
  std::vector<Flow> flows;
  s.step(w, WATER, 0, 0, flows);
  EXPECT_TRUE(flows.empty());
}

TEST(FluidSolverStep, AnotherFluidBesideOrBelowIsReportedAndNotEntered) {
  struct Case {
    BlockPos other;
    bool floor;
  };
  const Case cases[] = {{{1, 0, 0}, true}, {{0, 0, -1}, true}, {{0, -1, 0}, false}};
  for (const auto& c : cases) {
    Box w;
    if (c.floor) w.floor(4);
    const BlockPos b{0, 0, 0};
    w.states[b] = make_state(1, 20);
    w.states[c.other] = make_state(2, 5);
    Solver s;
    s.defer(0, b);  // only b is examined
    std::vector<Flow> flows;
    s.step(w, WATER, 0, 0, flows);
    EXPECT_EQ(w.fluid(c.other), make_state(2, 5));
    const Blocked want{b, c.other, 20, 1, true, 2};
    EXPECT_NE(std::find(s.blocked().begin(), s.blocked().end(), want), s.blocked().end());
  }
}

TEST(FluidSolverStep, WallsAreReportedButFloorsAndOpenNeighboursAreNot) {
  Box w;
  w.floor(4);
  const BlockPos b{0, 0, 0};
  w.occupied[{1, 0, 0}] = 27;
  w.states[b] = make_state(1, 9);
  Solver s;
  s.defer(0, b);  // only b is examined
  std::vector<Flow> flows;
  s.step(w, WATER, 0, 0, flows);
  ASSERT_EQ(s.blocked().size(), 1u);
  EXPECT_EQ(s.blocked()[0], (Blocked{b, {1, 0, 0}, 9, 1, false, 0}));
  EXPECT_EQ(s.take_blocked().size(), 1u);
  EXPECT_TRUE(s.blocked().empty());
}

TEST(FluidSolverStep, OverfullBlockSqueezesExcessAndDestroysWhatFindsNoRoom) {
  struct Case {
    bool open_below;
    std::uint16_t left, below_gets;
    std::uint64_t total_after;
  };
  // 27 cells in a block now 20 occupied: 20 excess. With an open block below, the excess is
  // pushed down and the rest then falls after it. Walled in by stone, the excess is destroyed.
  const Case cases[] = {{true, 0, 27, 27}, {false, 7, 0, 7}};
  for (const auto& c : cases) {
    Box w;
    const BlockPos b{0, 0, 0};
    for (const BlockPos n : rotation_of(b)) w.occupied[n] = 27;
    if (!c.open_below) w.occupied[{0, -1, 0}] = 27;
    w.occupied[b] = 20;
    Tunings t = Tunings::uniform(Tuning{.waterlogs_at = 27});
    w.states[b] = make_state(1, 27);
    Solver s;
    s.defer(0, b);  // only b is examined
    std::vector<Flow> flows;
    s.step(w, t, 0, 0, flows);
    EXPECT_EQ(state_volume(w.fluid(b)), c.left);
    EXPECT_EQ(state_volume(w.fluid({0, -1, 0})), c.below_gets);
    EXPECT_EQ(w.total(1), c.total_after);
    if (!c.open_below) {
      ASSERT_EQ(flows.size(), 1u);
      EXPECT_EQ(flows[0], (Flow{b, make_state(1, 27), make_state(1, 7)}));
    }
  }
}

// Tunings of registered fluids "t:1", "t:2", ... with the given rates, evaporation off.
Tunings rated(std::initializer_list<std::uint8_t> rates, std::uint32_t evaporates = 0) {
  Fluids fluids;
  int n = 0;
  for (std::uint8_t r : rates) {
    Registered e;
    e.name = "t:" + std::to_string(++n);
    e.tick_rate = r;
    e.evaporates = evaporates;
    EXPECT_TRUE(fluids.register_fluid(e).has_value());
  }
  return Tunings::of(fluids);
}

TEST(FluidSolverStep, SlowFluidIsDeferredToItsNextDueTick) {
  Box w;
  w.floor(4);
  const BlockPos b{0, 0, 0};
  w.states[b] = make_state(2, 27);
  const Tunings t = rated({1, 3});
  Solver s;
  s.touch(b);
  std::vector<Flow> flows;
  s.step(w, t, 7, 0, flows);
  EXPECT_TRUE(flows.empty());
  ASSERT_TRUE(s.deferred().contains(9));
  EXPECT_TRUE(s.deferred().at(9).contains(b));
  // The six dry neighbours are not all due at 7 either: they wait for tick 9, when rate 1 and
  // rate 3 are both due.
  EXPECT_EQ(s.deferred().at(9).size(), 7u);
  EXPECT_EQ(s.deferred_count(), 7u);

  s.step(w, t, 8, 0, flows);
  EXPECT_TRUE(flows.empty());
  s.step(w, t, 9, 0, flows);
  EXPECT_EQ(w.fluid(b), make_state(2, 2));
  EXPECT_TRUE(s.deferred().empty());
}

TEST(FluidSolverStep, DryDeferralFindsTheFirstTickEveryFluidIsDue) {
  struct Case {
    std::initializer_list<std::uint8_t> rates;
    std::uint64_t tick, expect;
  };
  const Case cases[] = {
      {{2, 3}, 7, 12},
      {{4, 6}, 13, 24},
      {{255, 254}, 64769, 64770},  // the rates' common multiple lies beyond the window
      {{255, 254}, 10, 11},        // and none inside it: the next tick
  };
  for (const auto& c : cases) {
    const Tunings t = rated(c.rates);
    Box w;
    Solver s;
    s.defer(c.tick, {0, 0, 0});
    std::vector<Flow> flows;
    s.step(w, t, c.tick, 0, flows);
    ASSERT_EQ(s.deferred().size(), 1u);
    EXPECT_EQ(s.deferred().begin()->first, c.expect) << c.tick;
  }
}

TEST(FluidSolverStep, LargeQueueTakesSeveralStepsInAscendingOrder) {
  Box w;
  Solver s;
  std::mt19937 rng(7);
  std::uniform_int_distribution<std::int32_t> coord(-40, 40);
  for (int i = 0; i < 5000; ++i) s.touch({coord(rng), coord(rng), coord(rng)});
  const std::size_t woken = s.active().size();
  ASSERT_GT(woken, 5000u);
  w.log_reads = true;
  std::vector<Flow> flows;
  s.step(w, WATER, 0, 0, flows);
  // Dry blocks count as processed: the step stops at 512.
  EXPECT_EQ(w.reads.size(), MAX_PROCESSED);
  EXPECT_TRUE(std::is_sorted(w.reads.begin(), w.reads.end()));
  EXPECT_EQ(s.carried_count(), woken - MAX_PROCESSED);
  const BlockPos last = w.reads.back();
  w.reads.clear();
  s.step(w, WATER, 1, 0, flows);
  EXPECT_TRUE(std::is_sorted(w.reads.begin(), w.reads.end()));
  EXPECT_LT(last, w.reads.front());
  int steps = 2;
  while (s.carried_count() > 0) {
    s.step(w, WATER, static_cast<std::uint64_t>(steps), 0, flows);
    ++steps;
  }
  EXPECT_EQ(steps, static_cast<int>((woken + MAX_PROCESSED - 1) / MAX_PROCESSED));
  EXPECT_TRUE(flows.empty());
  EXPECT_TRUE(s.carried().empty());
}

TEST(FluidSolverStep, TakenBoundStopsAStepOfDeferredBlocks) {
  // Wet slow blocks taken on a tick they may not move count as taken but not processed.
  Box w;
  const Tunings t = rated({3});
  Solver s;
  for (std::int32_t x = 0; x < 5000; ++x) {
    w.states[{x, 0, 0}] = make_state(1, 5);
    s.defer(0, {x, 0, 0});
  }
  std::vector<Flow> flows;
  s.step(w, t, 1, 0, flows);
  EXPECT_EQ(s.carried_count(), 5000 - MAX_TAKEN);
  EXPECT_EQ(s.deferred().at(3).size(), MAX_TAKEN);
}

TEST(FluidSolverStep, EmptyStepRecordsNothing) {
  Box w;
  w.floor(2);
  w.states[{0, 0, 0}] = make_state(1, 10);
  Solver s;
  std::vector<Flow> flows;
  s.step(w, WATER, 4, 99, flows);
  EXPECT_TRUE(flows.empty());
  EXPECT_TRUE(s.blocked().empty() && s.washed().empty() && s.absorbed().empty());
  EXPECT_TRUE(s.active().empty() && s.carried().empty() && s.deferred().empty());
  EXPECT_EQ(w.fluid({0, 0, 0}), make_state(1, 10));
}

TEST(FluidSolverStep, EvaporationLosesAtMostOneCellUnderOpenAir) {
  struct Case {
    std::optional<std::uint32_t> cover;  // occupancy of the block above
    Fluid above;
    bool stays_candidate;
  };
  const Case cases[] = {{0u, 0, true}, {27u, 0, false}, {0u, make_state(2, 3), false}};
  for (const auto& c : cases) {
    Box w;
    w.floor(0);
    for (const BlockPos n : rotation_of({0, 0, 0})) w.occupied[n] = 27;
    if (c.cover) w.occupied[{0, 1, 0}] = *c.cover;
    if (c.above) {
      w.states[{0, 1, 0}] = c.above;  // another fluid, so it cannot fall in
      for (const BlockPos n : rotation_of({0, 1, 0})) w.occupied[n] = 27;
    }
    w.states[{0, 0, 0}] = make_state(1, 10);
    const Tunings t = Tunings::uniform(Tuning{.evaporates = 1});  // every roll succeeds
    Solver s;
    s.defer(0, {0, 0, 0});
    std::vector<Flow> flows;
    s.step(w, t, 0, 0, flows);
    EXPECT_EQ(state_volume(w.fluid({0, 0, 0})), c.stays_candidate ? 9 : 10);
    EXPECT_EQ(s.evaporating().contains({0, 0, 0}), c.stays_candidate);
    if (!c.stays_candidate) continue;
    // The candidate is rolled on the next step as well as examined again because its own flow
    // woke it: each of the two examinations takes its cell.
    s.step(w, t, 1, 0, flows);
    EXPECT_EQ(state_volume(w.fluid({0, 0, 0})), 7);
    // Once covered, it leaves the candidates.
    w.occupied[{0, 1, 0}] = 27;
    s.step(w, t, 2, 0, flows);
    EXPECT_EQ(state_volume(w.fluid({0, 0, 0})), 7);
    EXPECT_FALSE(s.evaporating().contains({0, 0, 0}));
  }
}

TEST(FluidSolverStep, AbsorptionAndWashingAreRecorded) {
  Box w;
  w.floor(3);
  const BlockPos b{0, 0, 0};
  w.states[b] = make_state(1, 5);
  w.absorbs[{0, -1, 0}] = 2;
  const BlockPos side = rotation_of(b)[0];
  w.occupied[side] = 27;
  w.absorbs[side] = 10;
  for (std::size_t k = 1; k < 4; ++k) w.occupied[rotation_of(b)[k]] = 27;
  Solver s;
  s.touch(b);
  std::vector<Flow> flows;
  s.step(w, WATER, 0, 0, flows);
  EXPECT_EQ(w.fluid(b), 0);
  EXPECT_EQ(s.absorbed(), (std::vector<Absorbed>{{{0, -1, 0}, 2, 1}, {side, 3, 1}}));

  Box v;
  v.floor(3);
  v.states[b] = make_state(1, 27);
  v.washable.insert(rotation_of(b)[0]);
  Solver s2;
  s2.touch(b);
  flows.clear();
  s2.step(v, WATER, 0, 0, flows);
  EXPECT_EQ(s2.washed(), std::vector<BlockPos>{rotation_of(b)[0]});
  const Tunings dry_wash = Tunings::uniform(Tuning{.washes = false});
  v.states.clear();
  v.states[b] = make_state(1, 27);
  Solver s3;
  s3.touch(b);
  s3.step(v, dry_wash, 0, 0, flows);
  EXPECT_TRUE(s3.washed().empty());
}

// A closed box walled by stone, with partial blocks inside and two fluids at random volumes.
Box random_box(std::uint32_t seed, bool sinks) {
  std::mt19937 rng(seed);
  Box w;
  w.lo = {-1, -1, -1};
  w.hi = {10, 10, 10};
  for (std::int32_t x = -1; x <= 10; ++x)
    for (std::int32_t y = -1; y <= 10; ++y)
      for (std::int32_t z = -1; z <= 10; ++z) {
        const BlockPos p{x, y, z};
        const bool wall = x < 0 || y < 0 || z < 0 || x > 9 || y > 9 || z > 9;
        if (wall) {
          w.occupied[p] = 27;
          if (sinks && rng() % 4 == 0) w.absorbs[p] = static_cast<std::uint32_t>(rng() % 3);
          continue;
        }
        const auto roll = rng() % 10;
        if (roll == 0) w.occupied[p] = 27;
        if (roll == 1) w.occupied[p] = static_cast<std::uint32_t>(rng() % 27);
        const std::uint32_t occ = w.occupancy(p).value();
        const std::uint32_t cap = occ < 14 ? 27 - occ : 0;
        if (cap > 0 && rng() % 3 == 0) {
          w.states[p] = make_state(static_cast<FluidId>(1 + rng() % 2), static_cast<std::uint16_t>(1 + rng() % cap));
        }
      }
  return w;
}

TEST(FluidSolverProperty, ClosedBoxConservesEachFluid) {
  const Tunings t = rated({1, 3});
  for (std::uint32_t seed = 1; seed <= 12; ++seed) {
    Box w = random_box(seed, false);
    const std::uint64_t one = w.total(1), two = w.total(2);
    Solver s;
    for (const auto& [p, st] : std::map<BlockPos, Fluid>(w.states)) s.touch(p);
    std::vector<Flow> flows;
    for (std::uint64_t tick = 0; tick < 60; ++tick) {
      s.step(w, t, tick, seed, flows);
      for (const auto& [p, st] : w.states) {
        ASSERT_TRUE(is_valid_state(st)) << seed;
        ASSERT_LE(state_volume(st), 27u);
      }
      ASSERT_EQ(w.total(1), one) << "seed " << seed << " tick " << tick;
      ASSERT_EQ(w.total(2), two) << "seed " << seed << " tick " << tick;
    }
    // Every flow records the state it found.
    Box again = random_box(seed, false);
    for (const Flow& f : flows) {
      ASSERT_EQ(again.fluid(f.pos), f.old_state);
      again.set_fluid(f.pos, f.new_state);
    }
    EXPECT_EQ(again.states, w.states);
  }
}

TEST(FluidSolverProperty, LossesEqualAbsorbedPlusEvaporated) {
  const Tunings t = rated({1, 3}, 5);
  for (std::uint32_t seed = 1; seed <= 8; ++seed) {
    Box w = random_box(seed, true);
    w.hi.y = 11;  // air above the box's top wall is resident, but the wall seals it: open a hole
    for (std::int32_t x = 0; x < 10; ++x) w.occupied.erase({x, 10, 0});
    const std::uint64_t before = w.total(1) + w.total(2);
    Solver s;
    for (const auto& [p, st] : std::map<BlockPos, Fluid>(w.states)) s.touch(p);
    std::vector<Flow> flows;
    std::uint64_t absorbed = 0, absorptions = 0, singles = 0, single_loss = 0;
    for (std::uint64_t tick = 0; tick < 80; ++tick) {
      const std::size_t start = flows.size();
      s.step(w, t, tick, seed, flows);
      for (const Absorbed& a : s.take_absorbed()) {
        absorbed += a.amount;
        ++absorptions;
      }
      // Transfers record a loss followed by a gain; every other flow is a lone loss: one per
      // absorption record, and one cell for each evaporation.
      for (std::size_t i = start; i < flows.size(); ++i) {
        const auto gains = [](const Flow& f) { return state_volume(f.new_state) > state_volume(f.old_state); };
        ASSERT_FALSE(gains(flows[i]));
        if (i + 1 < flows.size() && gains(flows[i + 1])) {
          ++i;
          continue;
        }
        ++singles;
        single_loss += state_volume(flows[i].old_state) - state_volume(flows[i].new_state);
      }
    }
    const std::uint64_t evaporated = singles - absorptions;
    EXPECT_GT(evaporated, 0u) << seed;
    EXPECT_EQ(single_loss, absorbed + evaporated) << seed;
    EXPECT_EQ(before, w.total(1) + w.total(2) + absorbed + evaporated) << seed;
  }
}

TEST(FluidSolverProperty, SameWorldGivesTheSameFlows) {
  const Tunings t = rated({1, 3}, 4);
  std::vector<Flow> runs[2];
  for (auto& flows : runs) {
    Box w = random_box(42, true);
    Solver s;
    for (const auto& [p, st] : std::map<BlockPos, Fluid>(w.states)) s.touch(p);
    for (std::uint64_t tick = 0; tick < 40; ++tick) s.step(w, t, tick, 42, flows);
  }
  EXPECT_FALSE(runs[0].empty());
  EXPECT_EQ(runs[0], runs[1]);
}

// Everything a step leaves behind, folded into one FNV-1a digest: the flows, the three reports,
// the woken set, every queued set with its read position, the deferred sets and the
// evaporation candidates.
struct Digest {
  std::uint64_t h = 0xcbf29ce484222325ULL;
  void add(std::uint64_t v) {
    for (int i = 0; i < 8; ++i) {
      h ^= (v >> (8 * i)) & 0xFF;
      h *= 0x100000001b3ULL;
    }
  }
  void add(BlockPos p) {
    add(static_cast<std::uint64_t>(static_cast<std::uint32_t>(p.x)));
    add(static_cast<std::uint64_t>(static_cast<std::uint32_t>(p.y)));
    add(static_cast<std::uint64_t>(static_cast<std::uint32_t>(p.z)));
  }
  template <class Set>
  void add_set(const Set& set) {
    add(set.size());
    for (const BlockPos p : set) add(p);
  }
  void add_step(Solver& s, const std::vector<Flow>& flows, std::size_t first) {
    add(flows.size() - first);
    for (std::size_t i = first; i < flows.size(); ++i) {
      add(flows[i].pos);
      add((std::uint64_t{flows[i].old_state} << 16) | flows[i].new_state);
    }
    for (const Blocked& b : s.take_blocked()) {
      add(b.from);
      add(b.into);
      add((std::uint64_t{b.volume} << 24) | (std::uint64_t{b.fluid} << 16) | (std::uint64_t{b.other} << 8) |
          b.other_fluid);
    }
    for (const BlockPos p : s.take_washed()) add(p);
    for (const Absorbed& a : s.take_absorbed()) {
      add(a.block);
      add((std::uint64_t{a.amount} << 8) | a.fluid);
    }
    add_set(s.active());
    add(s.carried_count());
    add(s.carried().size());
    for (const Queued& q : s.carried()) {
      add(q.taken());
      add_set(q.blocks());
    }
    add(s.deferred_count());
    for (const auto& [tick, set] : s.deferred()) {
      add(tick);
      add_set(set);
    }
    add_set(s.evaporating());
  }
};

// A resident box of air with scattered solid, partial, absorbing and washable blocks and three
// fluids at random volumes, some of it over capacity, open to the air above.
Box busy_box(std::uint32_t seed, BlockPos lo, BlockPos size) {
  std::mt19937 rng(seed);
  Box w;
  w.lo = lo;
  w.hi = {lo.x + (size.x - 1), lo.y + (size.y - 1), lo.z + (size.z - 1)};
  for (std::int32_t i = 0; i < size.x; ++i)
    for (std::int32_t j = 0; j < size.y; ++j)
      for (std::int32_t k = 0; k < size.z; ++k) {
        const BlockPos p{lo.x + i, lo.y + j, lo.z + k};
        const auto roll = rng() % 20;
        if (j == 0 || roll == 0) w.occupied[p] = 27;
        if (roll == 1) w.occupied[p] = static_cast<std::uint32_t>(rng() % 27);
        if (roll == 2) w.absorbs[p] = 1 + static_cast<std::uint32_t>(rng() % 3);
        if (roll == 3) w.washable.insert(p);
        if (j > 0 && j + 1 < size.y && rng() % 3 == 0) {
          w.states[p] = make_state(static_cast<FluidId>(1 + rng() % 3), static_cast<std::uint16_t>(1 + rng() % 27));
        }
      }
  return w;
}

// The solver's results, step by step, as recorded before its queues were last reworked: any
// change of order, bounds or waking shows as a different digest.
TEST(FluidSolverProperty, StepsMatchRecordedBehaviour) {
  Fluids fluids;
  const std::pair<std::uint8_t, std::uint32_t> kinds[] = {{1, 7}, {3, 0}, {2, 3}};  // rate, evaporates
  int n = 0;
  for (const auto& [rate, evaporates] : kinds) {
    Registered e;
    e.name = "t:" + std::to_string(++n);
    e.tick_rate = rate;
    e.evaporates = evaporates;
    e.washes = n != 2;
    e.waterlogs_at = n == 3 ? 20 : 14;
    ASSERT_TRUE(fluids.register_fluid(e).has_value());
  }
  const Tunings t = Tunings::of(fluids);
  const std::int32_t MAX = std::numeric_limits<std::int32_t>::max();
  const std::int32_t MIN = std::numeric_limits<std::int32_t>::min();
  struct Case {
    std::uint32_t seed;
    BlockPos lo, size;
    std::uint64_t digest;
  };
  const Case cases[] = {
      {1, {-6, -3, -5}, {12, 5, 12}, 0xd68f8aa1d4f22e4cULL},
      {2, {-20, 0, -20}, {40, 4, 40}, 0x598d78eb7e631634ULL},              // more than a step can take
      {3, {MAX - 7, MAX - 5, MAX - 7}, {8, 6, 8}, 0xeef7ac1cb6c1fc8dULL},  // neighbours wrap to the far side
      {4, {MIN, MIN, MIN}, {9, 5, 9}, 0x904a8114912e8c22ULL},
  };
  for (const Case& c : cases) {
    Box w = busy_box(c.seed, c.lo, c.size);
    Solver s;
    for (const auto& [p, st] : std::map<BlockPos, Fluid>(w.states)) s.touch(p);
    s.defer(5, c.lo);
    Digest d;
    std::vector<Flow> flows;
    for (std::uint64_t tick = 0; tick < 48; ++tick) {
      const std::size_t first = flows.size();
      s.step(w, t, tick, c.seed, flows);
      d.add_step(s, flows, first);
    }
    EXPECT_EQ(d.h, c.digest) << "seed " << c.seed << std::hex << " digest 0x" << d.h;
  }
}

}  // namespace
}  // namespace vossik_core::fluid::solver
