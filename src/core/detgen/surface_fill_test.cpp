#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <map>
#include <vector>

#include "core/detgen/buffer.hpp"
#include "core/detgen/rng.hpp"
#include "core/test_support/densities.hpp"

namespace vossik_core::detgen::buffer {
namespace {

// The programs' ops and values.
using namespace density;
using noise::Grid3;

constexpr MaterialId SURFACE_FILL_STONE = 2, DIRT = 3, GRASS = 4, SAND = 9, WATER = 11, FLOWER = 12;
constexpr float QUIET_NAN = std::numeric_limits<float>::quiet_NaN();
constexpr float INF = std::numeric_limits<float>::infinity();
constexpr float THIRD = std::bit_cast<float>(std::uint32_t{0x3EAAAAAB});
constexpr std::uint64_t SURFACE_FILL_SEED = 77;

using test_support::at;
using test_support::compiled;
using test_support::plane;

// A meter that records what a kernel reported.
struct SurfaceFillRecorder final : meter::Meter {
  std::vector<std::pair<const Density*, std::uint64_t>> evaluations;
  std::uint64_t units = 0;
  std::size_t bytes = 0;
  void work(std::uint64_t u) override { units += u; }
  void evaluation(const Density& d, std::uint64_t samples) override { evaluations.emplace_back(&d, samples); }
  void hold(std::size_t b) override { bytes += b; }
  [[nodiscard]] std::size_t of(const Density& d) const {
    std::size_t n = 0;
    for (const auto& [which, samples] : evaluations) n += which == &d ? 1 : 0;
    return n;
  }
};

TEST(BlockCode, RoundsHalfUpSaturatesAndTakesNaNAsZero) {
  const std::pair<float, std::int32_t> cases[] = {
      {0.5f, 1},
      {0.49f, 0},
      {-0.5f, 0},
      {-0.51f, -1},
      {QUIET_NAN, 0},
      {2.0f, 2},
      {-2.0f, -2},
      {3e9f, std::numeric_limits<std::int32_t>::max()},
      {-3e9f, std::numeric_limits<std::int32_t>::min()},
      {INF, std::numeric_limits<std::int32_t>::max()},
      {-INF, std::numeric_limits<std::int32_t>::min()},
  };
  for (const auto& [v, code] : cases) EXPECT_EQ(block_code(v), code) << v;
}

// ---- fill_layers ---------------------------------------------------------------------------

// Ground below world y = 8 (depth 8 - y, so depth grows downward), in chunk (0, 0, 0).
const Density& ground() {
  static const Density d = plane(8.0f, 0.0f, -1.0f, 0.0f);
  return d;
}

MaterialId block_at(const ChunkBuffer& b, std::uint32_t x, std::uint32_t y, std::uint32_t z) {
  return b.block_cells(x, y, z)[13];
}

TEST(FillLayers, GatesSkipEvaluationAndWriting) {
  const Density code_one = compiled({Const{1.0f}});
  const Density code_ramp = plane(0.0f, 0.5f, 0.0f, 0.0f);  // codes 0..8 over the lattice
  const Density code_even = plane(0.0f, 2.0f, 0.0f, 0.0f);  // even codes only, -2..32
  const Density empty = compiled({Const{-1.0f}});
  const Density deep = compiled({Const{60.0f}});  // bounds carry a small margin
  struct Case {
    const char* why;
    const Density& depth;
    const Density& code;
    std::vector<Layer> layers;
    std::size_t code_evaluations;
    std::size_t depth_evaluations;
    bool writes;
  };
  const Case cases[] = {
      {"depth never positive", empty, code_one, {{-1, 0.0f, 10.0f, DIRT}}, 0, 0, false},
      {"depth wholly at or past the deepest `to`", deep, code_one, {{-1, 0.0f, 50.0f, DIRT}}, 0, 0, false},
      {"no layer's code inside the code bound", ground(), code_one, {{5, 0.0f, 10.0f, DIRT}}, 0, 0, false},
      {"a code inside the bound but no sample's", ground(), code_even, {{3, 0.0f, 9.0f, DIRT}}, 1, 0, false},
      {"no code inside the bound", ground(), code_ramp, {{-7, 0.0f, 9.0f, DIRT}, {100, 0.0f, 9.0f, SAND}}, 0, 0, false},
      {"a layer of code -1 passes the gate", ground(), code_one, {{-1, 0.0f, 3.0f, DIRT}}, 1, 1, true},
      {"a matching code evaluates both", ground(), code_one, {{1, 0.0f, 3.0f, DIRT}}, 1, 1, true},
  };
  for (const Case& c : cases) {
    ChunkBuffer b({0, 0, 0}, SURFACE_FILL_STONE);
    b.fill_density(ground(), SURFACE_FILL_SEED, SURFACE_FILL_STONE).value();
    const std::vector<MaterialId> before(b.ids().begin(), b.ids().end());
    SurfaceFillRecorder meter;
    ASSERT_TRUE(b.fill_layers(c.depth, c.code, SURFACE_FILL_SEED, c.layers, meter)) << c.why;
    EXPECT_EQ(meter.of(c.code), c.code_evaluations) << c.why;
    EXPECT_EQ(meter.of(c.depth), c.depth_evaluations) << c.why;
    EXPECT_EQ(std::vector<MaterialId>(b.ids().begin(), b.ids().end()) != before, c.writes) << c.why;
  }
  // The ramp's codes (0 to 9) do reach a layer of code 3 between the two gates: the code field is
  // evaluated, the depth field too.
  ChunkBuffer b({0, 0, 0}, SURFACE_FILL_STONE);
  SurfaceFillRecorder meter;
  ASSERT_TRUE(b.fill_layers(ground(), code_ramp, SURFACE_FILL_SEED, std::vector<Layer>{{3, 0.0f, 9.0f, DIRT}}, meter));
  EXPECT_EQ(meter.of(code_ramp), 1u);
  EXPECT_EQ(meter.of(ground()), 1u);
}

TEST(FillLayers, LayerMatchingRules) {
  const Density code_zero = compiled({Const{0.0f}});
  struct Case {
    const char* why;
    std::vector<Layer> layers;
    std::uint32_t y;  // a block well inside the ground (depth 8 - y, uncrossed)
    MaterialId expected;
  };
  const Case cases[] = {
      {"earlier of two matches wins", {{0, 0.0f, 10.0f, DIRT}, {0, 0.0f, 10.0f, SAND}}, 3, DIRT},
      {"code -1 first shadows a later layer", {{-1, 0.0f, 10.0f, SAND}, {0, 0.0f, 10.0f, DIRT}}, 3, SAND},
      {"another code never matches", {{4, 0.0f, 10.0f, DIRT}}, 3, SURFACE_FILL_STONE},
      {"from above to matches nothing", {{0, 6.0f, 2.0f, DIRT}}, 3, SURFACE_FILL_STONE},
      {"NaN from matches nothing", {{0, QUIET_NAN, 10.0f, DIRT}}, 3, SURFACE_FILL_STONE},
      {"NaN to matches nothing", {{0, 0.0f, QUIET_NAN, DIRT}, {0, 0.0f, 2.0f, SAND}}, 3, SURFACE_FILL_STONE},
      {"to of infinity reaches every depth", {{0, 4.0f, INF, DIRT}}, 1, DIRT},
      {"to is exclusive", {{0, 0.0f, 5.0f, DIRT}}, 3, SURFACE_FILL_STONE},
      {"from is inclusive", {{0, 5.0f, 6.0f, DIRT}}, 3, DIRT},
  };
  for (const Case& c : cases) {
    ChunkBuffer b({0, 0, 0}, material::AIR);
    b.fill_density(ground(), SURFACE_FILL_SEED, SURFACE_FILL_STONE).value();
    ASSERT_TRUE(b.fill_layers(ground(), code_zero, SURFACE_FILL_SEED, c.layers)) << c.why;
    EXPECT_EQ(block_at(b, 5, c.y, 5), c.expected) << c.why;
  }
}

TEST(FillLayers, CrossedBlocksPaintOnlyClaimedCellsAndOverwriteWholeBlocksElsewhere) {
  const Density code_zero = compiled({Const{0.0f}});
  // Depth 8.5 - y: block y = 8 has corner depth 0.5 and is crossed (its upper face is open).
  const Density half = plane(8.5f, 0.0f, -1.0f, 0.0f);
  ChunkBuffer b({0, 0, 0}, material::AIR);
  b.set_block(5, 2, 5, material::AIR);  // a hole an earlier fill left: a whole block is overwritten
  b.fill_density(half, SURFACE_FILL_SEED, SURFACE_FILL_STONE).value();
  b.set_block(5, 3, 5, material::AIR);
  ASSERT_FALSE(b.is_expanded());
  // A band the crossed blocks' cells never reach (cell depths there are below 0.5): nothing is
  // claimed in them, so the buffer is not expanded.
  ASSERT_TRUE(b.fill_layers(half, code_zero, SURFACE_FILL_SEED, std::vector<Layer>{{0, 2.0f, INF, DIRT}}));
  EXPECT_FALSE(b.is_expanded());
  EXPECT_EQ(block_at(b, 5, 3, 5), DIRT);  // air before, not crossed, depth 5.5: painted whole
  EXPECT_EQ(block_at(b, 5, 8, 5), SURFACE_FILL_STONE);
  // A band from 0: the crossed row is painted cell by cell, only where the cell depth is above 0.
  ASSERT_TRUE(b.fill_layers(half, code_zero, SURFACE_FILL_SEED, std::vector<Layer>{{0, 0.0f, 1.0f, GRASS}}));
  ASSERT_TRUE(b.is_expanded());
  const block::Cells cells = b.block_cells(5, 8, 5);
  for (std::uint8_t i = 0; i < 27; ++i) {
    const std::uint32_t sy = (i / 3) % 3;
    // Cell depths at 1/6, 1/2, 5/6 of the block: 0.33, -0.0, -0.33.
    EXPECT_EQ(cells[i], sy == 0 ? GRASS : SURFACE_FILL_STONE) << int{i};
  }
  // A block whose own depth is exactly 0 (y = 8 under depth 8 - y) is never painted.
  ChunkBuffer c({0, 0, 0}, material::AIR);
  ASSERT_TRUE(c.fill_layers(ground(), code_zero, SURFACE_FILL_SEED, std::vector<Layer>{{0, -1.0f, INF, DIRT}}));
  EXPECT_EQ(block_at(c, 5, 8, 5), material::AIR);
  EXPECT_EQ(block_at(c, 5, 7, 5), DIRT);
}

TEST(FillLayers, ReadsTheLatticeADetailFillOfTheSameProgramKept) {
  const Density code_zero = compiled({Const{0.0f}});
  const Density same_ops = plane(8.5f, 0.0f, -1.0f, 0.0f);
  const Density terrain = plane(8.5f, 0.0f, -1.0f, 0.0f);
  const std::vector<Layer> layers = {{0, 0.0f, 1.0f, GRASS}, {-1, 1.0f, INF, DIRT}};
  // A copy of a program is the same program; a second compilation of equal operations is not.
  const Density copy = terrain;
  EXPECT_EQ(copy.id(), terrain.id());
  EXPECT_NE(same_ops.id(), terrain.id());
  struct Case {
    const char* why;
    const Density& depth;
    std::uint64_t seed;
    std::size_t depth_evaluations;
  };
  const Case cases[] = {
      {"the program the detail fill evaluated", terrain, SURFACE_FILL_SEED, 0},
      {"a copy of it", copy, SURFACE_FILL_SEED, 0},
      {"equal operations compiled apart", same_ops, SURFACE_FILL_SEED, 1},
      {"another seed", terrain, SURFACE_FILL_SEED + 1, 1},
  };
  for (const Case& c : cases) {
    ChunkBuffer kept({0, 0, 0}, material::AIR);
    kept.fill_density_detail(terrain, SURFACE_FILL_SEED, SURFACE_FILL_STONE, true).value();
    kept.fill_all(material::AIR);  // the lattice depends on the position only: still kept
    kept.fill_density_detail(terrain, SURFACE_FILL_SEED, SURFACE_FILL_STONE, true).value();
    SurfaceFillRecorder meter;
    ASSERT_TRUE(kept.fill_layers(c.depth, code_zero, c.seed, layers, meter)) << c.why;
    EXPECT_EQ(meter.of(c.depth), c.depth_evaluations) << c.why;
    EXPECT_EQ(meter.of(code_zero), 1u) << c.why;
    // The same fills where nothing is kept: equal operations compiled apart, evaluated afresh.
    ChunkBuffer expected({0, 0, 0}, material::AIR);
    expected.fill_density_detail(terrain, SURFACE_FILL_SEED, SURFACE_FILL_STONE, true).value();
    const Density apart = plane(8.5f, 0.0f, -1.0f, 0.0f);
    ASSERT_TRUE(expected.fill_layers(apart, code_zero, c.seed, layers)) << c.why;
    EXPECT_TRUE(std::equal(kept.ids().begin(), kept.ids().end(), expected.ids().begin(), expected.ids().end()))
        << c.why;
  }
}

// Random programs: a plane with a slope and some noise, so surfaces and code patches are bumpy.
Density random_field(rng::StreamRng& r, float scale) {
  const auto unit = [&] { return r.next_unit() * 2.0f - 1.0f; };
  noise::FractalOptions options;
  options.octaves = 1 + static_cast<std::uint32_t>(r.below(2));
  options.frequency = 0.05f + r.next_unit() * 0.2f;
  return compiled({Const{unit() * scale}, Axis{0}, Const{unit() * 0.3f}, Mul{}, Add{}, Axis{1},
                   Const{-0.5f - r.next_unit()}, Mul{}, Add{},
                   Noise{scale * (0.5f + r.next_unit()), {}, options, r.next_u64()}, Add{}});
}

TEST(FillLayers, EqualsAPerBlockReferenceOverRandomProgramsCodesAndChunks) {
  rng::StreamRng r(5, 0, 0, 0, "fill_layers");
  for (int round = 0; round < 6; ++round) {
    const ChunkPos pos{static_cast<std::int32_t>(r.below(5)) - 2, static_cast<std::int32_t>(r.below(3)) - 1,
                       static_cast<std::int32_t>(r.below(5)) - 2};
    const Density depth = random_field(r, 6.0f);
    const Density code = random_field(r, 2.0f);
    std::vector<Layer> layers;
    for (int i = 0, n = 1 + static_cast<int>(r.below(4)); i < n; ++i) {
      const float from = r.next_unit() * 4.0f - 1.0f;
      layers.push_back({static_cast<std::int32_t>(r.below(5)) - 2, from, from + r.next_unit() * 6.0f,
                        static_cast<MaterialId>(20 + i)});
    }
    ChunkBuffer b(pos, material::AIR);
    b.fill_density_detail(depth, SURFACE_FILL_SEED, SURFACE_FILL_STONE, true).value();
    // The reference, block by block from point samples, over a copy of the cells.
    std::vector<block::Cells> expected(BLOCKS);
    for (std::uint32_t i = 0; i < BLOCKS; ++i) expected[i] = b.block_cells(i & 15, (i >> 4) & 15, i >> 8);
    const auto o = pos.origin();
    const auto sample = [&](const Density& d, std::int32_t x, std::int32_t y, std::int32_t z) {
      return at(d, SURFACE_FILL_SEED, static_cast<float>(o.x + x), static_cast<float>(o.y + y),
                static_cast<float>(o.z + z));
    };
    const auto first = [&](std::int32_t c, float t) -> const Layer* {
      for (const Layer& l : layers) {
        if ((l.code == -1 || l.code == c) && l.from <= t && t < l.to) return &l;
      }
      return nullptr;
    };
    for (std::int32_t z = 0; z < 16; ++z) {
      for (std::int32_t y = 0; y < 16; ++y) {
        for (std::int32_t x = 0; x < 16; ++x) {
          const float d = sample(depth, x, y, z);
          const std::int32_t c = block_code(sample(code, x, y, z));
          bool crossed = false;
          for (const auto& [dx, dy, dz] : {std::array{-1, 0, 0}, std::array{1, 0, 0}, std::array{0, -1, 0},
                                           std::array{0, 1, 0}, std::array{0, 0, -1}, std::array{0, 0, 1}}) {
            crossed = crossed || (sample(depth, x + dx, y + dy, z + dz) > 0.0f) != (d > 0.0f) ||
                      block_code(sample(code, x + dx, y + dy, z + dz)) != c;
          }
          block::Cells& out = expected[static_cast<std::size_t>(x + 16 * y + 256 * z)];
          if (!crossed) {
            const Layer* l = d > 0.0f ? first(c, d) : nullptr;
            if (l != nullptr) out.fill(l->material);
            continue;
          }
          std::array<float, 8> corners{};
          for (std::int32_t k = 0; k < 8; ++k)
            corners[static_cast<std::size_t>(k)] = sample(depth, x + (k & 1), y + ((k >> 1) & 1), z + ((k >> 2) & 1));
          const auto cell_depths = trilinear_cells(corners);
          for (std::size_t i = 0; i < 27; ++i) {
            const Layer* l = cell_depths[i] > 0.0f ? first(c, cell_depths[i]) : nullptr;
            if (l != nullptr) out[i] = l->material;
          }
        }
      }
    }
    ASSERT_TRUE(b.fill_layers(depth, code, SURFACE_FILL_SEED, layers));
    for (std::uint32_t i = 0; i < BLOCKS; ++i) {
      ASSERT_EQ(b.block_cells(i & 15, (i >> 4) & 15, i >> 8), expected[i]) << "round " << round << " block " << i;
    }
  }
}

// ---- fill_cover ----------------------------------------------------------------------------

// Column (5, 5) of a block-form buffer: ground up to and including cell row `top` (of the
// chunk's 48), air above, other columns stone to the ceiling so the chunk is not uniform.
ChunkBuffer column_with_ground_to(std::uint32_t top) {
  ChunkBuffer b({0, 0, 0}, material::AIR);
  for (std::uint32_t c = 0; c <= top; ++c) {
    for (std::uint32_t i = 0; i < 9; ++i) b.set_cell(15 + i % 3, c, 15 + i / 3, SURFACE_FILL_STONE);
  }
  b.set_block(0, 0, 0, SURFACE_FILL_STONE);
  return b;
}

// The cell rows of cell column (sx, sz) of block column (5, 5) holding `m`.
std::vector<std::uint32_t> rows_of(const ChunkBuffer& b, MaterialId m, std::uint32_t sx = 1, std::uint32_t sz = 1) {
  std::vector<std::uint32_t> rows;
  for (std::uint32_t c = 0; c < 48; ++c) {
    if (b.ids()[15 + sx + 48 * c + 2304 * (15 + sz)] == m) rows.push_back(c);
  }
  return rows;
}

TEST(FillCover, RunsClimbFromTheStartAndCarryIntoTheBlocksAbove) {
  struct Case {
    const char* why;
    std::uint32_t ground_top;  // the top ground cell row; the start is the row above
    std::uint32_t cells;
    std::vector<std::uint32_t> covered;
  };
  const Case cases[] = {
      {"cells 2 from row 0 of a block", 17, 2, {18, 19}},
      {"cells 2 from row 1 of a block", 18, 2, {19, 20}},
      {"cells 2 from the top row: one cell", 19, 2, {20}},
      {"cells 6 from row 1 spans three blocks", 18, 6, {19, 20, 21, 22, 23, 24}},
      {"cells 9 from row 2 spans four blocks", 19, 9, {20, 21, 22, 23, 24, 25, 26, 27, 28}},
      {"cells 0 is one cell", 18, 0, {19}},
      {"cells 12 is nine", 19, 12, {20, 21, 22, 23, 24, 25, 26, 27, 28}},
      {"a tall run stops at the ceiling", 43, 9, {44, 45, 46, 47}},
      {"ground up to the ceiling leaves no start", 47, 9, {}},
  };
  for (const Case& c : cases) {
    ChunkBuffer b = column_with_ground_to(c.ground_top);
    ASSERT_TRUE(b.fill_cover(GRASS, c.cells, nullptr, SURFACE_FILL_SEED, {})) << c.why;
    EXPECT_EQ(rows_of(b, GRASS), c.covered) << c.why;
  }
  // An open block on the chunk's floor stands over the chunk below, which is never ground here.
  ChunkBuffer b({0, 0, 0}, SURFACE_FILL_STONE);
  b.set_block(9, 0, 9, material::AIR);
  ASSERT_TRUE(b.fill_cover(GRASS, 1, nullptr, SURFACE_FILL_SEED, {}));
  EXPECT_EQ(b.block_cells(9, 0, 9), block::Cells{});
  // The run stands on the block's top: row 0 of the block above, for all nine cell columns.
  ChunkBuffer d({0, 0, 0}, material::AIR);
  d.set_block(9, 9, 9, SURFACE_FILL_STONE);
  d.set_block(9, 8, 9, SURFACE_FILL_STONE);
  ASSERT_TRUE(d.fill_cover(GRASS, 1, nullptr, SURFACE_FILL_SEED, {}));
  for (std::uint8_t i = 0; i < 27; ++i) EXPECT_EQ(d.block_cells(9, 10, 9)[i], (i / 3) % 3 == 0 ? GRASS : 0);
}

TEST(FillCover, StopsAtOccupiedCellsAndRespectsPassableAndUniformChunks) {
  // A run stops at the first occupied cell, a carried run too; the cell it stopped at is ground
  // that starts a run of its own.
  ChunkBuffer b = column_with_ground_to(19);
  b.set_cell(16, 23, 16, SAND);
  ASSERT_TRUE(b.fill_cover(GRASS, 9, nullptr, SURFACE_FILL_SEED, {}));
  EXPECT_EQ(rows_of(b, GRASS), (std::vector<std::uint32_t>{20, 21, 22, 24, 25, 26, 27, 28, 29, 30, 31, 32}));

  // Passable materials are neither ground nor empty: nothing stands on them or over them.
  ChunkBuffer p = column_with_ground_to(19);
  for (std::uint32_t i = 0; i < 9; ++i) p.set_cell(15 + i % 3, 19, 15 + i / 3, WATER);
  ASSERT_TRUE(p.fill_cover(GRASS, 3, nullptr, SURFACE_FILL_SEED, std::vector<MaterialId>{WATER}));
  EXPECT_EQ(rows_of(p, GRASS), std::vector<std::uint32_t>{});
  // Ground, air, ground, air in one block's cell column: only the lower surface is covered.
  ChunkBuffer two({0, 0, 0}, material::AIR);
  two.set_block(0, 0, 0, SURFACE_FILL_STONE);
  two.set_cell(16, 17, 16, SURFACE_FILL_STONE);  // block 5 row 2 ground
  two.set_cell(16, 19, 16, SURFACE_FILL_STONE);  // block 6 row 1 ground; row 0 air over ground, row 2 air
  ASSERT_TRUE(two.fill_cover(GRASS, 1, nullptr, SURFACE_FILL_SEED, {}));
  EXPECT_EQ(rows_of(two, GRASS), std::vector<std::uint32_t>{18});

  // A chunk of one material, air or stone, receives nothing and stays in block form.
  for (const MaterialId m : {material::AIR, SURFACE_FILL_STONE}) {
    ChunkBuffer u({0, 0, 0}, m);
    SurfaceFillRecorder meter;
    ASSERT_TRUE(u.fill_cover(GRASS, 3, nullptr, SURFACE_FILL_SEED, {}, meter));
    EXPECT_FALSE(u.is_expanded());
    EXPECT_EQ(meter.units, 0u);
    EXPECT_TRUE(std::all_of(u.ids().begin(), u.ids().end(), [&](MaterialId id) { return id == m; }));
  }
}

TEST(FillCover, TakeGatesEachStartAndIsEvaluatedOnlyWhereAStartIs) {
  // A sample at or below 0 at the start cell refuses that run; NaN lets it stand.
  struct Case {
    const char* why;
    Density take;
    bool covered;
  };
  const Case cases[] = {
      {"positive take", compiled({Const{1.0f}}), true},
      {"zero take refuses", compiled({Const{0.0f}}), false},
      {"negative take refuses", compiled({Const{-1.0f}}), false},
      {"NaN take lets the run stand", compiled({Const{0.0f}, Const{0.0f}, density::Div{}}), true},
  };
  for (const Case& c : cases) {
    ChunkBuffer b = column_with_ground_to(18);
    SurfaceFillRecorder meter;
    ASSERT_TRUE(b.fill_cover(GRASS, 2, &c.take, SURFACE_FILL_SEED, {}, meter)) << c.why;
    EXPECT_EQ(rows_of(b, GRASS).size(), c.covered ? 2u : 0u) << c.why;
    // Evaluated in the blocks holding a start: the column's surface block, and the stone block
    // at (0, 0, 0)'s top face in block (0, 1, 0).
    EXPECT_EQ(meter.of(c.take), 2u) << c.why;
  }
}

TEST(FillCover, EqualsAPerCellColumnReferenceOverRandomTerrain) {
  rng::StreamRng r(9, 0, 0, 0, "fill_cover");
  for (int round = 0; round < 6; ++round) {
    const ChunkPos pos{static_cast<std::int32_t>(r.below(5)) - 2, static_cast<std::int32_t>(r.below(2)) - 1,
                       static_cast<std::int32_t>(r.below(5)) - 2};
    const Density depth = random_field(r, 12.0f);
    ChunkBuffer b(pos, material::AIR);
    b.fill_density_detail(depth, SURFACE_FILL_SEED, SURFACE_FILL_STONE, round % 2 == 0).value();
    // Some passable cells and floating bits so runs stop and surfaces repeat.
    for (int i = 0; i < 300; ++i) {
      b.set_cell(static_cast<std::uint32_t>(r.below(48)), static_cast<std::uint32_t>(r.below(48)),
                 static_cast<std::uint32_t>(r.below(48)), i % 3 == 0 ? WATER : (i % 3 == 1 ? SAND : material::AIR));
    }
    const std::uint32_t cells = static_cast<std::uint32_t>(r.below(11));
    const Density take = random_field(r, 1.0f);
    const bool with_take = round >= 2;
    const std::vector<MaterialId> passable{WATER};

    std::vector<MaterialId> expected(b.ids().begin(), b.ids().end());
    const auto o = pos.origin();
    const std::uint32_t run = cells == 0 ? 1 : std::min(cells, 9u);
    const auto ground = [&](MaterialId m) { return m != 0 && m != WATER; };
    for (std::uint32_t cz = 0; cz < 48; ++cz) {
      for (std::uint32_t cx = 0; cx < 48; ++cx) {
        const auto orig = [&](std::uint32_t cy) { return b.ids()[cx + 48 * cy + 2304 * cz]; };
        for (std::uint32_t by = 0; by < 16; ++by) {
          // The block's start: its lowest empty cell over ground (none over the chunk's floor).
          std::optional<std::uint32_t> start;
          for (std::uint32_t cy = 3 * by; cy < 3 * by + 3 && !start; ++cy) {
            if (orig(cy) == 0 && cy > 0 && ground(orig(cy - 1))) start = cy;
          }
          if (!start) continue;
          if (with_take) {
            const float v =
                at(take, SURFACE_FILL_SEED,
                   static_cast<float>(cx % 3) * THIRD + static_cast<float>(o.x + static_cast<std::int32_t>(cx / 3)),
                   static_cast<float>(*start % 3) * THIRD + static_cast<float>(o.y + static_cast<std::int32_t>(by)),
                   static_cast<float>(cz % 3) * THIRD + static_cast<float>(o.z + static_cast<std::int32_t>(cz / 3)));
            if (v <= 0.0f) continue;
          }
          const std::uint32_t limit = run >= 4 ? run : std::min(run, 3 * by + 3 - *start);
          for (std::uint32_t k = 0, cy = *start; k < limit && cy < 48; ++k, ++cy) {
            MaterialId& cell = expected[cx + 48 * cy + 2304 * cz];
            if (cell != 0) break;
            cell = FLOWER;
          }
        }
      }
    }
    ASSERT_TRUE(b.fill_cover(FLOWER, cells, with_take ? &take : nullptr, SURFACE_FILL_SEED, passable));
    ASSERT_TRUE(b.is_expanded());
    EXPECT_TRUE(std::equal(expected.begin(), expected.end(), b.ids().begin())) << "round " << round;
  }
}

}  // namespace
}  // namespace vossik_core::detgen::buffer
