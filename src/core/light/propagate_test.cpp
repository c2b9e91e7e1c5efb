/*
 * Tests the light flood code against Fake, an in-memory world in which a block missing from the
 * map counts as not resident. Each test builds a small world, places light or emission, runs
 * seed_emission, flood or remove, and reads back 16-bit light values that hold four 4-bit
 * channels; the tests treat 0x0F00 as red 15 and 0xF000 as sun 15. The first test checks reach
 * against a one-channel-at-a-time rule for every source value. Later tests compare an incremental
 * lamp removal with relighting from scratch and check that queue order never changes the result.
 * The last ones cover the order Region walks blocks in and the Ring queue.
 */
#include "core/light/propagate.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

namespace vossik_core::light::propagate {
namespace {

// A world of blocks kept in a map: a block that is not in it is not resident.
struct Cell {
  // Six bits, one per face, where bit i is the face toward neighbour(p, i), as the face and border
  // tests below rely on; 63 is open on every side and 0 is closed on every side.
  std::uint8_t faces = 63;
  // The rule in the first test reads this as the loss on entering this block; 0 and 1 both mean
  // the ordinary one-level step.
  std::uint8_t falloff = 0;
  std::uint16_t emission = 0;
  // Current light, four 4-bit channels packed together.
  std::uint16_t light = 0;
  bool keeps_light = true;  // false: writes are dropped
};

// Implements the neighbourhood over the map: reading a missing block gives 0 light, 0 falloff, 0
// emission and no faces, and set_light ignores missing blocks and blocks whose keeps_light is
// false.
class Fake {
 public:
  // Air everywhere in the box from (0, 0, 0) to `size` - 1.
  explicit Fake(int sx, int sy, int sz) {
    for (int x = 0; x < sx; ++x)
      for (int y = 0; y < sy; ++y)
        for (int z = 0; z < sz; ++z) cells[{x, y, z}] = Cell{};
  }
  std::uint16_t light(BlockPos p) const {
    auto it = cells.find(p);
    return it == cells.end() ? 0 : it->second.light;
  }
  // nullopt is what tells a not-resident block apart from a resident block closed on every side
  // (faces 0).
  std::optional<std::uint8_t> faces(BlockPos p) const {
    auto it = cells.find(p);
    if (it == cells.end()) return std::nullopt;
    return it->second.faces;
  }
  std::uint8_t falloff(BlockPos p) const {
    auto it = cells.find(p);
    return it == cells.end() ? 0 : it->second.falloff;
  }
  std::uint16_t emission(BlockPos p) const {
    auto it = cells.find(p);
    return it == cells.end() ? 0 : it->second.emission;
  }
  void set_light(BlockPos p, std::uint16_t v) {
    auto it = cells.find(p);
    if (it != cells.end() && it->second.keeps_light) it->second.light = v;
  }
  // Throws std::out_of_range for a missing block, so setup only calls it on blocks inside the box.
  Cell& at(BlockPos p) { return cells.at(p); }
  std::unordered_map<BlockPos, Cell> cells;
};
// Fails the build if Fake stops satisfying the concept the propagate functions take.
static_assert(Neighbourhood<Fake>);

std::uint8_t red(std::uint16_t v) { return channel(v, RED); }
std::uint8_t sun(std::uint16_t v) { return channel(v, SUN); }

// `reach` works on the four channels at once; it must give what the rule gives one channel at
// a time, for every source, with currents below, equal to and above it, in every direction,
// with no falloff, the one-level loss, and losses up to past every channel.
TEST(LightPropagate, ReachGivesWhatEachChannelAloneGives) {
  // The reference rule: each 4-bit channel arrives as source minus loss, floored at 0, and keeps
  // the larger of that and the current channel. Example with current 0 and falloff 3 on source
  // 0x0FA5: channels 5, 10, 15 and 0 become 2, 7, 12 and 0, giving 0x0C72.
  auto one_at_a_time = [](std::uint16_t current, std::uint16_t source, std::size_t dir, std::uint8_t falloff) {
    const unsigned loss = falloff > 1 ? falloff : 1u;
    unsigned out = 0;
    for (unsigned shift = 0; shift < 16; shift += 4) {
      const unsigned s = (source >> shift) & 15u;
      unsigned arrives = s > loss ? s - loss : 0u;
      // Sun at a full 15 moving in direction DOWN into a block with falloff 0 loses nothing.
      // Falloff 1 already dims it, as the dimmed shaft shows.
      if (shift == 12 && s == 15 && dir == DOWN && falloff == 0) arrives = 15;
      out |= std::max(arrives, (current >> shift) & 15u) << shift;
    }
    return static_cast<std::uint16_t>(out);
  };
  // A fixed seed keeps the random currents the same on every run.
  std::mt19937 rng(7);
  std::size_t wrong = 0;
  std::string first;
  // All 65536 sources times 5 currents, 6 directions and 7 falloffs: 13,762,560 comparisons.
  for (std::uint32_t source = 0; source < 0x10000; ++source) {
    // 0 shows the arrival alone, the source itself is the equal case, 0xFFFF can never be raised,
    // and the two random values land above and below per channel.
    const std::uint16_t currents[] = {0, static_cast<std::uint16_t>(source), 0xFFFF, static_cast<std::uint16_t>(rng()),
                                      static_cast<std::uint16_t>(rng())};
    for (const std::uint16_t current : currents) {
      for (std::size_t dir = 0; dir < 6; ++dir) {
        // 0 and 1 are the ordinary step, 2 and 9 are partial losses, and 15, 16 and 255 wipe out
        // every channel.
        for (const std::uint8_t falloff : std::initializer_list<std::uint8_t>{0, 1, 2, 9, 15, 16, 255}) {
          const std::uint16_t got = reach(current, static_cast<std::uint16_t>(source), dir, falloff);
          const std::uint16_t want = one_at_a_time(current, static_cast<std::uint16_t>(source), dir, falloff);
          // Counts every mismatch but formats only the first, so the failure message stays short.
          if (got != want && wrong++ == 0) {
            first = fmt::format("reach({:04x}, {:04x}, {}, {}) = {:04x}, want {:04x}", current, source, dir, falloff,
                                got, want);
          }
        }
      }
    }
  }
  EXPECT_EQ(wrong, 0u) << first;
}

// The lamp is closed on every face, yet seed_emission still lights it and its six neighbours;
// flood then carries on from whatever seeding queued.
TEST(LightPropagate, OpaqueLampSeedsItselfAndNeighboursThenFloodsOneLevelPerStep) {
  Fake nb(31, 31, 31);
  const BlockPos lamp{15, 15, 15};
  nb.at(lamp) = Cell{.faces = 0, .emission = 0x0F00};
  FloodQueue q;
  seed_emission(nb, lamp, q);
  EXPECT_EQ(nb.light(lamp), 0x0F00);
  for (std::size_t i = 0; i < 6; ++i) EXPECT_EQ(nb.light(neighbour(lamp, i)), 0x0E00) << i;
  EXPECT_EQ(nb.light({15, 13, 15}), 0);  // seeding alone goes one step
  flood(nb, q);
  struct Row {
    BlockPos pos;
    std::uint8_t red;
  };
  // Red here is 15 minus the block's Manhattan distance from the lamp, floored at 0. For example,
  // (13, 14, 15) is 2 + 1 = 3 away and gets 12, and (10, 10, 10) is 5 + 5 + 5 = 15 away and gets
  // 0.
  const Row rows[] = {
      {{15, 14, 15}, 14}, {{15, 13, 15}, 13}, {{13, 14, 15}, 12},  // two steps around a corner count
      {{15, 15, 5}, 5},   {{15, 15, 1}, 1},   {{15, 15, 0}, 0},    // 15 steps away: nothing
      {{10, 10, 10}, 0},                                           // 15 steps by the shortest path
      {{11, 10, 10}, 1},
  };
  for (const Row& r : rows) EXPECT_EQ(red(nb.light(r.pos)), r.red) << r.pos.x << "," << r.pos.y << "," << r.pos.z;
}

TEST(LightPropagate, FalloffOfTheBlockEnteredReplacesTheOneLevelStep) {
  Fake nb(3, 3, 3);
  // The channels F, A, 5 and 0 differ, so each one is checked for the same loss.
  nb.at({1, 1, 1}) = Cell{.faces = 0, .emission = 0x0FA5};
  nb.at({2, 1, 1}).falloff = 3;
  nb.at({0, 1, 1}).falloff = 1;
  FloodQueue q;
  seed_emission(nb, {1, 1, 1}, q);
  EXPECT_EQ(nb.light({2, 1, 1}), 0x0C72);  // 3 off every channel, blue floored at 2
  EXPECT_EQ(nb.light({0, 1, 1}), 0x0E94);  // falloff 1 is the ordinary step
  // A neighbour with falloff 0 gets the same as one with falloff 1: F, A and 5 become E, 9 and 4.
  EXPECT_EQ(nb.light({1, 2, 1}), 0x0E94);
}

// A one-block shaft, closed on its sides, 40 blocks deep; sun 15 at the top.
struct Shaft {
  Fake nb{1, 40, 1};
  Shaft() {
    for (int y = 0; y < 40; ++y) nb.at({0, y, 0}).faces = 0b001100;  // only -y and +y open
    nb.at({0, 39, 0}).light = 0xF000;
  }
  // Floods from the top block only. Its sun was written straight into light, so no seeding step is
  // needed.
  void run() {
    FloodQueue q;
    q.push_back({0, 39, 0});
    flood(nb, q);
  }
};

TEST(LightPropagate, SunFallsStraightDownUntilAFalloff) {
  Shaft plain;
  plain.run();
  // With falloff 0 everywhere, sun 15 falls all 39 blocks without losing a level.
  for (int y = 0; y < 40; ++y) EXPECT_EQ(plain.nb.light({0, y, 0}), 0xF000) << y;

  Shaft dimmed;
  // Falloff 1 at y 30 costs the sun one level there. Once below 15 it loses one per block, so y 17
  // gets 14 - 13 = 1 and y 16 gets 0, while blocks above y 30 keep 15.
  dimmed.nb.at({0, 30, 0}).falloff = 1;
  dimmed.run();
  EXPECT_EQ(sun(dimmed.nb.light({0, 31, 0})), 15);
  EXPECT_EQ(sun(dimmed.nb.light({0, 30, 0})), 14);
  EXPECT_EQ(sun(dimmed.nb.light({0, 29, 0})), 13);
  EXPECT_EQ(sun(dimmed.nb.light({0, 28, 0})), 12);
  EXPECT_EQ(sun(dimmed.nb.light({0, 17, 0})), 1);
  EXPECT_EQ(sun(dimmed.nb.light({0, 16, 0})), 0);
}

// With the column under the sky block closed, sun reaches (1, 9, 0) sideways at 14. It then loses
// one per block going down and ends at 14 - 9 = 5 at y 0, since only a full 15 falls freely.
TEST(LightPropagate, SunTurnedSidewaysNeverFallsFreelyAgain) {
  Fake nb(2, 10, 1);
  nb.at({0, 9, 0}).light = 0xF000;
  nb.at({0, 8, 0}).faces = 0;  // the column under the sky block is closed
  for (int y = 0; y < 8; ++y) nb.at({0, y, 0}).faces = 0;
  FloodQueue q;
  q.push_back({0, 9, 0});
  flood(nb, q);
  EXPECT_EQ(sun(nb.light({1, 9, 0})), 14);
  EXPECT_EQ(sun(nb.light({1, 8, 0})), 13);
  EXPECT_EQ(sun(nb.light({1, 7, 0})), 12);
  EXPECT_EQ(sun(nb.light({1, 0, 0})), 5);
}

TEST(LightPropagate, ClosedFacesMissingChunksAndDroppedWritesStopLight) {
  struct Case {
    const char* why;
    void (*setup)(Fake&);
    BlockPos probe;
    std::uint16_t expected;
  };
  // A lit block at (1, 0, 0) in a row of five; the probe lies beyond the changed block.
  const Case cases[] = {
      {"entered face closed",
       [](Fake& f) {
         // Bit 0 is the -x face, the one toward the lit block, so light cannot enter (2, 0, 0).
         f.at({2, 0, 0}).faces = 63 & ~1;
       },
       {2, 0, 0},
       0},
      {"own face closed spreads nothing that way",
       [](Fake& f) {
         // Bit 1 is the lit block's own +x face.
         f.at({1, 0, 0}).faces = 63 & ~2;
       },
       {2, 0, 0},
       0},
      {"own face closed still spreads the other way",
       [](Fake& f) {
         f.at({1, 0, 0}).faces = 63 & ~2;
       },
       {0, 0, 0},
       0x0E00},
      {"not resident",
       [](Fake& f) {
         // Erasing a block splits the row, so (3, 0, 0) beyond it gets nothing.
         f.cells.erase({2, 0, 0});
       },
       {3, 0, 0},
       0},
      {"write dropped",
       [](Fake& f) {
         // The test expects light not to pass on through a block whose write was dropped, so (3,
         // 0, 0) stays dark.
         f.at({2, 0, 0}).keeps_light = false;
       },
       {3, 0, 0},
       0},
      {"open row", [](Fake&) {}, {3, 0, 0}, 0x0D00},
  };
  // Each case starts from a fresh row of five with red 15 at (1, 0, 0). In the open row the probe
  // two steps away gets 0x0D00.
  for (const Case& c : cases) {
    Fake nb(5, 1, 1);
    nb.at({1, 0, 0}).light = 0x0F00;
    c.setup(nb);
    FloodQueue q;
    q.push_back({1, 0, 0});
    flood(nb, q);
    EXPECT_EQ(nb.light(c.probe), c.expected) << c.why;
  }
}

TEST(LightPropagate, RemovalAtLevelOneClearsNothingAndBordersEveryLitOpenNeighbour) {
  Fake nb(3, 3, 3);
  const BlockPos mid{1, 1, 1};
  // All six neighbours of the middle hold red 1 before a red removal at level 1.
  for (std::size_t i = 0; i < 6; ++i) nb.at(neighbour(mid, i)).light = 0x0100;
  nb.at({1, 2, 1}).faces = 63 & ~4;  // closed toward the middle
  nb.at({1, 1, 2}).light = 0x0010;   // lit, but not in red
  FloodQueue border;
  // The test expects a removal at level 1 to clear no neighbour and only queue them as border.
  remove(nb, mid, RED, 1, border);
  for (std::size_t i = 0; i < 6; ++i) {
    // Index 3 is the +y neighbour, closed toward the middle, and index 5 is the +z one, reset to
    // another channel. Neither should land in the border.
    if (i == 3 || i == 5) continue;
    EXPECT_EQ(nb.light(neighbour(mid, i)), 0x0100);
  }
  std::vector<BlockPos> got;
  for (std::size_t i = 0; i < border.size(); ++i) got.push_back(border[i]);
  // Border order follows neighbour index: 0 (-x), 1 (+x), 2 (-y) and 4 (-z).
  EXPECT_EQ(got, (std::vector<BlockPos>{{0, 1, 1}, {2, 1, 1}, {1, 0, 1}, {1, 1, 0}}));
}

// Lamps in a 20-long corridor: light everything, then take one lamp away the way the light
// world does it and compare with lighting the final corridor afresh.
struct Corridor {
  Fake nb{20, 1, 1};
  // faces defaults to 0 here, so a lamp is opaque unless a case passes 63.
  void lamp(int x, std::uint16_t e, std::uint8_t faces = 0) { nb.at({x, 0, 0}) = Cell{.faces = faces, .emission = e}; }
  void light_all() {
    FloodQueue q;
    // Seeds every block, emitting or not, then floods once from everything queued.
    for (int x = 0; x < 20; ++x) seed_emission(nb, {x, 0, 0}, q);
    flood(nb, q);
  }
  // Mirrors an incremental update. The old light is read before the cell becomes air, and each lit
  // channel is removed from its old level. Then the -x and +x neighbours (indices 0 and 1) join
  // the border and are flooded, so the other lamps can refill the gap.
  void unlamp(int x) {
    const std::uint16_t old = nb.light({x, 0, 0});
    nb.at({x, 0, 0}) = Cell{};
    FloodQueue border;
    for (std::size_t c = 0; c < 4; ++c) {
      if (channel(old, c) > 0) remove(nb, {x, 0, 0}, c, channel(old, c), border);
    }
    for (std::size_t i = 0; i < 2; ++i) border.push_back(neighbour({x, 0, 0}, i));
    flood(nb, border);
  }
  std::vector<std::uint16_t> row() const {
    std::vector<std::uint16_t> out;
    for (int x = 0; x < 20; ++x) out.push_back(nb.light({x, 0, 0}));
    return out;
  }
};

TEST(LightPropagate, RemovingALampRefillsFromTheOthers) {
  struct Case {
    const char* why;
    void (*setup)(Corridor&);
    int removed;
  };
  const Case cases[] = {
      {"a brighter second lamp",
       [](Corridor& c) {
         c.lamp(3, 0x0900);
         c.lamp(10, 0x0F00);
       },
       3},
      {"two equal opaque lamps two apart",
       [](Corridor& c) {
         // The block between the two lamps keeps the light of the lamp that stays.
         c.lamp(5, 0x0F00);
         c.lamp(7, 0x0F00);
       },
       5},
      {"a see-through lamp on the path",
       [](Corridor& c) {
         c.lamp(5, 0x0F00);
         // faces 63 makes the dim lamp see-through, so light from lamp 5 passes it before the
         // removal.
         c.lamp(9, 0x0500, 63);
       },
       5},
      {"colours kept apart",
       [](Corridor& c) {
         // Removing a lamp lit in two channels must clear both while the channels of lamps 8 and
         // 11 are left.
         c.lamp(5, 0x0F0F);
         c.lamp(8, 0x00F0, 63);
         c.lamp(11, 0x0F00);
       },
       5},
  };
  for (const Case& c : cases) {
    Corridor incremental;
    c.setup(incremental);
    incremental.light_all();
    incremental.unlamp(c.removed);

    Corridor fresh;
    c.setup(fresh);
    // The fresh corridor never had the lamp, so the two rows must match exactly.
    fresh.nb.at({c.removed, 0, 0}) = Cell{};
    fresh.light_all();
    EXPECT_EQ(incremental.row(), fresh.row()) << c.why;
  }
}

TEST(LightPropagate, RemovingTopSunClearsTheWholeColumn) {
  Shaft s;
  s.run();
  // The top's own light is cleared by hand before sun 15 is removed from it. With no other light
  // left, the test expects every block below to be cleared and the border to stay empty.
  s.nb.at({0, 39, 0}).light = 0;
  FloodQueue border;
  remove(s.nb, {0, 39, 0}, SUN, 15, border);
  for (int y = 0; y < 39; ++y) EXPECT_EQ(s.nb.light({0, y, 0}), 0) << y;
  EXPECT_TRUE(border.empty());
}

TEST(LightPropagate, RegionWalksYThenZThenX) {
  // Both corners are inclusive, giving 2 × 2 × 2 = 8 blocks, walked with x changing fastest, then
  // z, then y.
  const Region r{{0, 5, -1}, {1, 6, 0}};
  std::vector<BlockPos> got(r.blocks().begin(), r.blocks().end());
  const std::vector<BlockPos> want = {{0, 5, -1}, {1, 5, -1}, {0, 5, 0}, {1, 5, 0},
                                      {0, 6, -1}, {1, 6, -1}, {0, 6, 0}, {1, 6, 0}};
  EXPECT_EQ(got, want);
  // A max below the min on any one axis gives an empty walk.
  for (const Region empty :
       {Region{{0, 0, 0}, {-1, 5, 5}}, Region{{0, 0, 0}, {5, -1, 5}}, Region{{0, 0, 0}, {5, 5, -1}}}) {
    EXPECT_EQ(empty.blocks().begin(), empty.blocks().end());
  }
  const Region one{{7, 7, 7}, {7, 7, 7}};
  EXPECT_EQ(std::distance(one.blocks().begin(), one.blocks().end()), 1);
}

TEST(LightPropagate, FloodGivesTheSameLightWhateverTheQueueOrder) {
  std::mt19937 rng(7);
  for (int round = 0; round < 20; ++round) {
    Fake base(12, 12, 12);
    std::vector<BlockPos> seeds;
    for (auto& [pos, cell] : base.cells) {
      // About 15% of blocks become fully closed and 10% get random faces. One in ten gets a
      // falloff from 0 to 4, and one in forty gets a random light and a place among the seeds.
      const auto r = rng() % 100;
      if (r < 15)
        cell.faces = 0;
      else if (r < 25)
        cell.faces = static_cast<std::uint8_t>(rng() % 64);
      if (rng() % 10 == 0) cell.falloff = static_cast<std::uint8_t>(rng() % 5);
      if (rng() % 40 == 0) {
        cell.light = static_cast<std::uint16_t>(rng() & 0xFFFF);
        seeds.push_back(pos);
      }
    }
    // Sorting gives every shuffle the same starting order, whatever order the map iterates in.
    std::sort(seeds.begin(), seeds.end());
    std::vector<std::vector<std::uint16_t>> results;
    for (int order = 0; order < 3; ++order) {
      // Copies the whole map, so each queue order starts from the same world.
      Fake nb = base;
      std::shuffle(seeds.begin(), seeds.end(), rng);
      FloodQueue q;
      for (const BlockPos s : seeds) q.push_back(s);
      flood(nb, q);
      std::vector<std::uint16_t> all;
      for (int x = 0; x < 12; ++x)
        for (int y = 0; y < 12; ++y)
          for (int z = 0; z < 12; ++z) all.push_back(nb.light({x, y, z}));
      results.push_back(std::move(all));
    }
    EXPECT_EQ(results[0], results[1]) << round;
    EXPECT_EQ(results[0], results[2]) << round;
  }
}

TEST(LightPropagate, RingKeepsOrderAcrossGrowthAndWraparound) {
  Ring<int> r;
  int next_in = 0;
  int next_out = 0;
  for (int round = 0; round < 50; ++round) {
    // Round r pushes r values and pops r / 2, so the ring keeps growing (625 values left after 50
    // rounds) while the pops move its start around. ASSERT stops at the first value that comes out
    // of order.
    for (int i = 0; i < round; ++i) r.push_back(next_in++);
    for (int i = 0; i < round / 2; ++i) ASSERT_EQ(r.pop_front(), next_out++);
  }
  // Only multiples of 3 may remain after retain; their order is not checked here.
  r.retain([](int v) { return v % 3 == 0; });
  while (!r.empty()) {
    const int v = r.pop_front();
    EXPECT_EQ(v % 3, 0);
  }
}

}  // namespace
}  // namespace vossik_core::light::propagate
