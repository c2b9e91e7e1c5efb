/*
 * Tests for the shape rasteriser and the schematic it builds. Small hand-worked shapes check
 * coverage, priority ties, grouping, far blocks and roughness. Random shapes are checked against
 * `reference`, a brute-force box scan that repeats the raster's arithmetic in the same order. A
 * throwing meter checks that a huge shape is stopped by its cost report rather than by visiting
 * its box. `cells_of` flattens a schematic back to cell coordinates, so raster output and
 * reference output can be compared as maps.
 */
#include "core/detgen/shapes.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>
#include <set>
#include <tuple>

#include "core/detgen/rng.hpp"

namespace vossik_core::detgen::shapes {
namespace {

using buffer::FULL_MASK;
using buffer::Schematic;
using buffer::StampBlock;
using Cell = std::tuple<std::int64_t, std::int64_t, std::int64_t>;

constexpr std::int32_t I32_MIN = std::numeric_limits<std::int32_t>::min();
constexpr std::int32_t I32_MAX = std::numeric_limits<std::int32_t>::max();

// Cell c spans [c/3, (c+1)/3) blocks, so its centre is (c + 0.5) / 3: cell 0 gives 1/6 and cell -1
// gives -1/6.
double centre(std::int64_t c) { return (static_cast<double>(c) + 0.5) / 3.0; }

// The covered cells of a schematic, each with its material.
std::map<Cell, MaterialId> cells_of(const Schematic& s) {
  std::map<Cell, MaterialId> out;
  for (const StampBlock& b : s.blocks()) {
    for (std::int64_t i = 0; i < 27; ++i) {
      if (((b.mask >> i) & 1u) == 0) continue;
      // Bit i of a block's mask is in-block cell (i % 3, (i / 3) % 3, i / 9), so bit 8 is (2, 2,
      // 0); the cell coordinate is 3 × block offset plus that in-block offset.
      out[{3 * std::int64_t{b.dx} + i % 3, 3 * std::int64_t{b.dy} + (i / 3) % 3, 3 * std::int64_t{b.dz} + i / 9}] =
          b.material;
    }
  }
  return out;
}

// A cell near the origin whose roughness step is `k`.
Cell cell_with_step(std::int32_t k, Cell after = {-1, 0, 0}) {
  // Scans x upward from one past `after` along y = z = 0 and returns the first cell with step k;
  // the default `after` starts the scan at x = 0.
  for (std::int64_t x = std::get<0>(after) + 1;; ++x) {
    if (rough_step(x, 0, 0) == k) return {x, 0, 0};
  }
}

TEST(Shapes, PathsOfOnePointAndOfRadiusZero) {
  // Two identical points: the ball of radius r0 around the point.
  const Path ball{5, 0, 0.0, {{1.0, 2.0, -1.0, 1.5}, {1.0, 2.0, -1.0, 1.5}}};
  const auto covered = cells_of(rasterise(std::vector<Shape>{ball}));
  std::size_t inside = 0;
  for (std::int64_t z = -10; z <= 5; ++z) {
    for (std::int64_t y = -2; y <= 12; ++y) {
      for (std::int64_t x = -4; x <= 8; ++x) {
        const double dx = centre(x) - 1.0, dy = centre(y) - 2.0, dz = centre(z) + 1.0;
        // The sum is grouped as (dx² + dy²) + dz², the order the raster uses, so boundary cells
        // round the same way on both sides.
        const bool in = 1.5 * 1.5 >= (dx * dx + dy * dy) + dz * dz;
        inside += in ? 1 : 0;
        EXPECT_EQ(covered.contains({x, y, z}), in) << x << " " << y << " " << z;
      }
    }
  }
  // Every cell of the box was checked above, so an equal count also means nothing is covered
  // outside the box.
  EXPECT_EQ(covered.size(), inside);
  // Radius 0 along a line through cell centres (x = z = the centre of cell 0): only the cells
  // on it, y from 0 to 2 blocks.
  const double c0 = centre(0);
  // With radius 0 only a distance of exactly 0 passes. Cells y = 0..5 have centres 1/6..11/6 on
  // the segment. Cell 6 (13/6) and cell -1 (-1/6) clamp to an end point and lie 1/6 away, so they
  // are not covered.
  const Path line{5, 0, 0.0, {{c0, 0.0, c0, 0.0}, {c0, 2.0, c0, 0.0}}};
  const auto on_line = cells_of(rasterise(std::vector<Shape>{line}));
  std::map<Cell, MaterialId> expected;
  for (std::int64_t y = 0; y <= 5; ++y) expected[{0, y, 0}] = 5;
  EXPECT_EQ(on_line, expected);
}

TEST(Shapes, EllipsoidOnABlockCentreCoversAllButTheCorners) {
  // Cell centres sit at 1/6, 1/2 and 5/6, so each axis is 0 or ±2/3 in radii. A corner cell gives
  // 3 × 4/9 = 4/3 > 1 and is left out. An edge cell gives 8/9 and is kept, so 27 − 8 = 19 cells
  // remain.
  const Ellipsoid e{7, 0, {0.5, 0.5, 0.5}, {0.5, 0.5, 0.5}, 0.0};
  const Schematic s = rasterise(std::vector<Shape>{e});
  ASSERT_EQ(s.blocks().size(), 1u);
  // The corners are the bits x + 3y + 9z with every coordinate 0 or 2.
  const std::uint32_t corners =
      (1u << 0) | (1u << 2) | (1u << 6) | (1u << 8) | (1u << 18) | (1u << 20) | (1u << 24) | (1u << 26);
  EXPECT_EQ(s.blocks()[0], (StampBlock{0, 0, 0, 7, FULL_MASK & ~corners}));
  EXPECT_EQ(std::popcount(s.blocks()[0].mask), 19);
}

TEST(Shapes, RoughnessStepsMoveTheTestNotTheBox) {
  // `at` is the exact centre of c, so c is at distance 0 from both shapes below.
  const Cell c = cell_with_step(-4);
  const auto [cx, cy, cz] = c;
  const std::array<double, 3> at{centre(cx), centre(cy), centre(cz)};
  // The other cells with step -4 near it.
  std::set<Cell> minus_four;
  for (std::int64_t z = cz - 6; z <= cz + 6; ++z) {
    for (std::int64_t y = cy - 6; y <= cy + 6; ++y) {
      for (std::int64_t x = cx - 6; x <= cx + 6; ++x) {
        if (rough_step(x, y, z) == -4 && Cell{x, y, z} != c) minus_four.insert({x, y, z});
      }
    }
  }
  ASSERT_FALSE(minus_four.empty());
  // Rough 1: factor 0 at step -4, so only a distance of exactly 0 is covered.
  const Ellipsoid e1{1, 0, at, {1.5, 1.5, 1.5}, 1.0};
  const Path p1{1, 0, 1.0, {{at[0], at[1], at[2], 1.5}, {at[0], at[1], at[2], 1.5}}};
  for (const Shape& shape : {Shape{e1}, Shape{p1}}) {
    const auto covered = cells_of(rasterise(std::vector<Shape>{shape}));
    EXPECT_TRUE(covered.contains(c));
    for (const Cell& other : minus_four) EXPECT_FALSE(covered.contains(other));
  }
  // Rough 2: factor -1. An ellipsoid never covers a step -4 cell; a path covers it as factor 1.
  const Ellipsoid e2{1, 0, at, {1.0, 1.0, 1.0}, 2.0};
  const auto by_ellipsoid = cells_of(rasterise(std::vector<Shape>{e2}));
  EXPECT_FALSE(by_ellipsoid.contains(c));
  for (const Cell& other : minus_four) EXPECT_FALSE(by_ellipsoid.contains(other));
  const Path p2{1, 0, 2.0, {{at[0], at[1], at[2], 1.0}, {at[0], at[1], at[2], 1.0}}};
  const auto by_path = cells_of(rasterise(std::vector<Shape>{p2}));
  EXPECT_TRUE(by_path.contains(c));
  for (const Cell& other : minus_four) {
    const double dx = centre(std::get<0>(other)) - at[0], dy = centre(std::get<1>(other)) - at[1],
                 dz = centre(std::get<2>(other)) - at[2];
    EXPECT_EQ(by_path.contains(other), 1.0 >= (dx * dx + dy * dy) + dz * dz);
  }
}

TEST(Shapes, PriorityTiesGoToTheLaterShape) {
  // Mask 1u is cell 0 of block (0, 0, 0), so every case competes for one cell.
  const auto one = [](MaterialId m, std::int32_t priority) { return Cells{m, {0, 0, 0}, 1u, priority}; };
  struct Case {
    const char* why;
    std::vector<Shape> shapes;
    MaterialId expected;
  };
  const Case cases[] = {
      {"equal priority: the later wins", {one(3, 1), one(4, 1)}, 4},
      {"a lower priority later loses", {one(3, 2), one(4, 1)}, 3},
      {"a higher priority later wins", {one(3, 1), one(4, 2)}, 4},
      {"air takes part like any material", {one(3, 1), one(0, 5)}, 0},
  };
  for (const Case& c : cases) {
    const Schematic s = rasterise(c.shapes);
    ASSERT_EQ(s.blocks().size(), 1u) << c.why;
    EXPECT_EQ(s.blocks()[0].material, c.expected) << c.why;
  }
  // A mask-0 `Cells` offers nothing; shapes covering no cell give an empty schematic.
  EXPECT_TRUE(rasterise(std::vector<Shape>{Cells{3, {0, 0, 0}, 0u, 0}}).blocks().empty());
  // The nearest cell centres to 1/3 are 1/6 and 1/2, which is 1/6 away on each axis. That is 1.67
  // radii, so no cell is covered.
  const double third = 1.0 / 3.0;
  EXPECT_TRUE(
      rasterise(std::vector<Shape>{Ellipsoid{3, 0, {third, third, third}, {0.1, 0.1, 0.1}, 0.0}}).blocks().empty());
  // Bits above 27 of a `Cells` mask are dropped.
  EXPECT_EQ(rasterise(std::vector<Shape>{Cells{3, {1, -2, 3}, 0xF8000001u, 0}}).blocks(),
            (std::vector<StampBlock>{{1, -2, 3, 3, 1u}}));
}

TEST(Shapes, FinishGroupsABlocksCellsByFirstAppearance) {
  Raster raster;
  raster.put(0, 0, 0, 7, 0);
  raster.put(1, 0, 0, 0, 0);
  raster.put(2, 0, 0, 7, 0);
  // floor(-1 / 3) is block -1, and cell -1 is that block's in-block x 2, bit 2.
  raster.put(-1, 0, 0, 9, 0);  // block -1, sorted first
  const Schematic s = std::move(raster).finish();
  // Material 7 is met before air in block 0, so its group (cells 0 and 2) precedes air's (cell 1).
  EXPECT_EQ(s.blocks(), (std::vector<StampBlock>{{-1, 0, 0, 9, 1u << 2}, {0, 0, 0, 7, 0b101}, {0, 0, 0, 0, 0b010}}));
  EXPECT_EQ(s.reach_x(), 1);
  // The block of a far cell is floor(c / 3) cut to 32 bits.
  Raster far;
  // Here floor(x / 3) = I32_MAX + 1 with in-block x 2, and y -1 has in-block y 2, giving bit 2 + 3
  // × 2 = 8. The block number wraps to I32_MIN when cut to 32 bits.
  far.put(3 * std::int64_t{I32_MAX} + 5, -1, 0, 2, 0);
  EXPECT_EQ(std::move(far).finish().blocks(),
            (std::vector<StampBlock>{{static_cast<std::int32_t>(std::int64_t{I32_MAX} + 1), -1, 0, 2, 1u << 8}}));
}

TEST(Schematics, ExtentsAndTurns) {
  const Schematic s({{1, -2, 3, 5, 1u | (1u << 30)}, {I32_MIN, 4, -7, 6, FULL_MASK}});
  // The block at dx I32_MIN is expected to give a reach of I32_MAX, not an overflowing magnitude.
  EXPECT_EQ(s.reach_x(), I32_MAX);
  EXPECT_EQ(s.reach_z(), 7);
  EXPECT_EQ(s.low(), -2);
  EXPECT_EQ(s.high(), 4);
  const Schematic flat({{3, 2, 1, 1, 1u}});
  // A single block at dy 2 is expected to give low 0, not 2.
  EXPECT_EQ(flat.low(), 0);
  // Turn 4: unchanged but the high mask bits; turn 5 equals turn 1.
  EXPECT_EQ(s.turned(4), (std::vector<StampBlock>{{1, -2, 3, 5, 1u}, {I32_MIN, 4, -7, 6, FULL_MASK}}));
  EXPECT_EQ(s.turned(5), s.turned(1));
  // One turn: (dx, dy, dz) -> (dz, dy, -dx); cell (0, 0, 0) -> (0, 0, 2), bit 18.
  EXPECT_EQ(s.turned(1)[0], (StampBlock{3, -2, -1, 5, 1u << 18}));
  // Two turns map (1, -2, 3) to (-1, -2, -3), and cell (0, 0, 0) to (2, 0, 2), which is bit 2 + 18
  // = 20.
  EXPECT_EQ(s.turned(2)[0], (StampBlock{-1, -2, -3, 5, 1u << 20}));
  EXPECT_EQ(s.turned(3)[0], (StampBlock{-3, -2, 1, 5, 1u << 2}));
  // Saturated negation composes turn by turn: dx -2^31 turned three times gives dz -2^31 + 1.
  EXPECT_EQ(s.turned(3)[1], (StampBlock{7, 4, I32_MIN + 1, 6, FULL_MASK}));
  // Turn 1 sends (I32_MIN, 4, -7) to (-7, 4, I32_MAX); turn 2 then gives (I32_MAX, 4, 7) and turn
  // 3 gives (7, 4, -I32_MAX).
  EXPECT_EQ(s.turned(2)[1], (StampBlock{I32_MAX, 4, 7, 6, FULL_MASK}));
}

// A plain reference: every cell of a fixed box tested against every shape in order, with the
// priority rule, then grouped as the raster groups.
std::map<Cell, MaterialId> reference(const std::vector<Shape>& shapes, std::int64_t lo, std::int64_t hi) {
  // The material and priority of the best offer so far, per cell.
  std::map<Cell, std::pair<MaterialId, std::int32_t>> best;
  const auto offer = [&](Cell c, MaterialId m, std::int32_t priority) {
    auto it = best.find(c);
    // Only a strictly higher earlier priority survives, so an equal priority offered later
    // replaces it, as in the raster.
    if (it != best.end() && it->second.second > priority) return;
    best[c] = {m, priority};
  };
  for (const Shape& shape : shapes) {
    for (std::int64_t z = lo; z <= hi; ++z) {
      for (std::int64_t y = lo; y <= hi; ++y) {
        for (std::int64_t x = lo; x <= hi; ++x) {
          const double px = centre(x), py = centre(y), pz = centre(z);
          if (const auto* e = std::get_if<Ellipsoid>(&shape)) {
            const double a = (px - e->centre[0]) / e->radii[0], b = (py - e->centre[1]) / e->radii[1],
                         c = (pz - e->centre[2]) / e->radii[2];
            const double s = (a * a + b * b) + c * c;
            const double f = ((rough_step(x, y, z) * e->rough) * 0.25) + 1.0;
            // The rough test can go negative (step -4 with rough above 1), so a rough ellipsoid
            // may cover nothing.
            if (e->rough == 0.0 ? s <= 1.0 : s <= f) offer({x, y, z}, e->material, e->priority);
          } else if (const auto* p = std::get_if<Path>(&shape)) {
            // Each segment is tested on its own. A cell inside several capsules is offered again
            // with the same material and priority, which leaves the result unchanged.
            for (std::size_t k = 1; k < p->points.size(); ++k) {
              const auto& a = p->points[k - 1];
              const auto& b = p->points[k];
              const double dx = b[0] - a[0], dy = b[1] - a[1], dz = b[2] - a[2];
              const double l2 = (dx * dx + dy * dy) + dz * dz;
              const double ox = px - a[0], oy = py - a[1], oz = pz - a[2];
              // The projection onto the segment is clamped to its ends. A zero-length segment
              // takes t = 0, so it becomes a ball around the first point.
              const double t = l2 > 0.0 ? std::clamp(((dx * ox + dy * oy) + dz * oz) / l2, 0.0, 1.0) : 0.0;
              const double ex = ox - dx * t, ey = oy - dy * t, ez = oz - dz * t;
              const double d2 = (ex * ex + ey * ey) + ez * ez;
              // The radius runs linearly from a[3] at t = 0 to b[3] at t = 1.
              double r = (b[3] - a[3]) * t + a[3];
              // The radius itself is scaled, so the test compares r², and a negative factor covers
              // like its magnitude.
              if (p->rough != 0.0) r *= ((rough_step(x, y, z) * p->rough) * 0.25) + 1.0;
              if (r * r >= d2) offer({x, y, z}, p->material, p->priority);
            }
          }
        }
      }
    }
  }
  std::map<Cell, MaterialId> out;
  for (const auto& [c, v] : best) out[c] = v.first;
  return out;
}

TEST(Shapes, RasterEqualsABruteForceReferenceForRandomShapes) {
  // A fixed seed and stream name give the same shapes on every run.
  rng::StreamRng r(3, 0, 0, 0, "shapes");
  const auto coord = [&] { return r.next_unit() * 6.0 - 3.0; };
  for (int round = 0; round < 8; ++round) {
    std::vector<Shape> shapes;
    for (int i = 0, n = 1 + static_cast<int>(r.below(4)); i < n; ++i) {
      const auto m = static_cast<MaterialId>(r.below(4));
      const auto priority = static_cast<std::int32_t>(r.below(3));
      const double rough = r.below(2) == 0 ? 0.0 : r.next_unit() * 0.8;
      if (r.next_bool()) {
        shapes.push_back(Ellipsoid{m,
                                   priority,
                                   {coord(), coord(), coord()},
                                   {0.3 + r.next_unit() * 2.0, 0.3 + r.next_unit() * 2.0, 0.3 + r.next_unit() * 2.0},
                                   rough});
      } else {
        Path p{m, priority, rough, {}};
        for (int k = 0, np = 2 + static_cast<int>(r.below(3)); k < np; ++k) {
          p.points.push_back({coord(), coord(), coord(), r.next_unit() * 1.5});
        }
        shapes.push_back(p);
      }
    }
    const Schematic s = rasterise(shapes);
    // The reference box spans cells -27..27, blocks -9 to 9, with a wide margin around shapes
    // placed near the origin.
    EXPECT_EQ(cells_of(s), reference(shapes, -27, 27)) << "round " << round;
    // At most one block per (offset, material), sorted by offset.
    for (std::size_t i = 1; i < s.blocks().size(); ++i) {
      const auto& a = s.blocks()[i - 1];
      const auto& b = s.blocks()[i];
      // Blocks must be ordered by (dx, dy, dz); equal offsets may repeat only with different
      // materials.
      EXPECT_LE(std::tie(a.dx, a.dy, a.dz), std::tie(b.dx, b.dy, b.dz));
      if (std::tie(a.dx, a.dy, a.dz) == std::tie(b.dx, b.dy, b.dz)) {
        EXPECT_NE(a.material, b.material);
      }
    }
  }
}

// A meter whose work allowance runs out, as the Lua budget does.
struct Allowance final : meter::Meter {
  std::uint64_t left;
  explicit Allowance(std::uint64_t units) : left(units) {}
  void work(std::uint64_t units) override {
    // Asking for more work than remains throws, and that throw ends the rasterisation under test.
    if (units > left) throw std::runtime_error("over");
    left -= units;
  }
  void evaluation(const density::Density&, std::uint64_t) override {}
  void hold(std::size_t) override {}
};

TEST(Shapes, HugeOrUndefinedShapesAreReportedBeforeTheirBoxIsVisited) {
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    const char* why;
    Shape shape;
    bool over;
  };
  const Case cases[] = {
      {"radius 10^6", Ellipsoid{1, 0, {0, 0, 0}, {1e6, 1e6, 1e6}, 0.0}, true},
      {"radius 1e300", Ellipsoid{1, 0, {0, 0, 0}, {1e300, 1, 1}, 0.0}, true},
      {"infinite radius", Path{1, 0, 0.0, {{0, 0, 0, inf}, {1, 1, 1, 1}}}, true},
      {"NaN radius: a box of one cell per axis at 0", Ellipsoid{1, 0, {0, 0, 0}, {nan, nan, nan}, 0.0}, false},
      {"NaN roughness", Ellipsoid{1, 0, {0, 0, 0}, {1, 1, 1}, nan}, false},
  };
  for (const Case& c : cases) {
    // A radius of 10^6 spans millions of cells per axis, so even one z layer's report exceeds this
    // allowance before any of it is visited.
    Allowance meter(1'000'000);
    bool over = false;
    try {
      (void)rasterise(std::vector<Shape>{c.shape}, meter);
    } catch (const std::runtime_error&) {
      over = true;
    }
    EXPECT_EQ(over, c.over) << c.why;
  }
}

}  // namespace
}  // namespace vossik_core::detgen::shapes
