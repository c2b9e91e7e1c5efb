#include <gtest/gtest.h>

#include <limits>
#include <map>
#include <vector>

#include "core/detgen/buffer.hpp"
#include "core/test_support/densities.hpp"
#include "core/detgen/rng.hpp"
#include "core/num.hpp"

namespace vossik_core::detgen::buffer {
namespace {

// The programs' ops and values.
using namespace density;

constexpr MaterialId STONE = 2, LOG = 5, LEAF = 6, BARK = 7;
constexpr std::uint64_t SEED = 0x1234'5678'9ABC'DEF0ull;
constexpr float NaN = std::numeric_limits<float>::quiet_NaN();

using test_support::compiled;

// Ground at and below world height h (samples are taken at y + 0.5).
std::vector<Op> ground_to(float h) { return {Const{h + 1.0f}, Axis{1}, Sub{}}; }
// A slab one block thick at world height h.
std::vector<Op> slab_at(float h) { return {Axis{1}, Const{h}, Sub{}, Const{h + 1.0f}, Axis{1}, Sub{}, Min{}}; }
std::vector<Op> either(std::vector<Op> a, const std::vector<Op>& b) {
  a.insert(a.end(), b.begin(), b.end());
  a.push_back(Max{});
  return a;
}

// A column of whole blocks dy = 0..height at the root.
Schematic pole(std::int32_t height, MaterialId m = LOG) {
  std::vector<StampBlock> blocks;
  for (std::int32_t dy = 0; dy <= height; ++dy) blocks.push_back({0, dy, 0, m, FULL_MASK});
  return Schematic(std::move(blocks));
}

struct Recorder final : meter::Meter {
  std::uint64_t evaluations = 0;
  std::uint64_t units = 0;
  void work(std::uint64_t u) override { units = u > ~units ? ~0ull : units + u; }
  void evaluation(const Density&, std::uint64_t) override { ++evaluations; }
  void hold(std::size_t) override {}
};

// The world heights in column (x, z) of a buffer holding `m`.
std::vector<std::int32_t> heights_of(const ChunkBuffer& b, std::uint32_t x, std::uint32_t z, MaterialId m) {
  std::vector<std::int32_t> out;
  for (std::uint32_t y = 0; y < 16; ++y) {
    if (b.block_cells(x, y, z)[13] == m) out.push_back(b.pos().y * 16 + static_cast<std::int32_t>(y));
  }
  return out;
}

TEST(Scatter, NothingToDoAnswersZeroAndEvaluatesNothing) {
  const Density depth = compiled(ground_to(3.0f));
  const Schematic tree = pole(2);
  const Schematic* one[] = {&tree};
  struct Case {
    const char* why;
    std::span<const Schematic* const> list;
    std::uint32_t cell;
    float chance;
  };
  const Case cases[] = {
      {"no schematic", {}, 4, 1.0f},
      {"cell 0", one, 0, 1.0f},
      {"chance 0", one, 4, 0.0f},
      {"NaN chance", one, 4, NaN},
  };
  for (const Case& c : cases) {
    ChunkBuffer b({0, 0, 0}, material::AIR);
    Recorder meter;
    const auto placed = b.scatter(SEED, ScatterSpec{&depth, c.list, nullptr, 0, c.cell, c.chance, 1}, meter);
    ASSERT_TRUE(placed) << c.why;
    EXPECT_EQ(*placed, 0u) << c.why;
    EXPECT_EQ(meter.evaluations, 0u) << c.why;
    EXPECT_TRUE(std::all_of(b.ids().begin(), b.ids().end(), [](MaterialId m) { return m == 0; })) << c.why;
  }
}

TEST(Scatter, RootsOnFlatGroundFollowSink) {
  // Flat ground whose highest block is at y = 63 (chunk y = 3 holds 48..63, chunk 4 the root at 64).
  const Density depth = compiled(ground_to(63.0f));
  const Schematic root = pole(0);
  const Schematic* list[] = {&root};
  for (const auto& [sink, y] : {std::pair{1, 63}, std::pair{0, 64}, std::pair{-2, 66}}) {
    ChunkBuffer b({0, y >> 4, 0}, material::AIR);
    const auto placed = b.scatter(SEED, ScatterSpec{&depth, list, nullptr, 0, 1, 1.0f, sink});
    ASSERT_TRUE(placed);
    // cell 1, chance 1: a root in every column.
    EXPECT_EQ(*placed, 256u) << sink;
    for (std::uint32_t x : {0u, 7u, 15u}) EXPECT_EQ(heights_of(b, x, 9, LOG), std::vector<std::int32_t>{y}) << sink;
  }
}

TEST(Scatter, ClearanceStandAndTheCutAtTheSampledColumn) {
  // A pole 10 high (H = 10): a surface with another at most H + 1 = 11 above it is skipped.
  const Schematic tree = pole(10);
  const Schematic* list[] = {&tree};
  const auto run = [](std::int32_t from, std::int32_t to) {
    std::vector<std::int32_t> out;
    for (std::int32_t h = from; h <= to; ++h) out.push_back(h);
    return out;
  };
  struct Case {
    const char* why;
    std::vector<Op> depth;
    std::vector<Op> stand;  // empty: none
    std::int32_t chunk_y;
    std::vector<std::int32_t> logs;  // heights of column (8, 8) of the chunk holding a pole
  };
  const Case cases[] = {
      {"two surfaces 5 apart: the lower is skipped", either(ground_to(20.0f), slab_at(25.0f)), {}, 1, run(25, 31)},
      {"two surfaces 20 apart: the lower stands", either(ground_to(20.0f), slab_at(40.0f)), {}, 1, run(20, 30)},
      {"... and the upper stands in its own chunk", either(ground_to(20.0f), slab_at(40.0f)), {}, 2, run(40, 47)},
      {"without stand both surfaces of a window stand",
       either(ground_to(25.0f), slab_at(40.0f)),
       {},
       2,
       [&] {
         auto both = run(32, 35);
         for (std::int32_t h = 40; h <= 47; ++h) both.push_back(h);
         return both;
       }()},
      {"stand refuses the top surface but not a lower one",
       either(ground_to(25.0f), slab_at(40.0f)),
       {Const{30.0f}, Axis{1}, Sub{}},
       2,
       run(32, 35)},
      {"a NaN stand counts as positive", ground_to(20.0f), {Const{0.0f}, Const{0.0f}, density::Div{}}, 1, run(20, 30)},
  };
  for (const Case& c : cases) {
    const Density depth = compiled(c.depth);
    const Density stand = c.stand.empty() ? compiled({Const{1.0f}}) : compiled(c.stand);
    ChunkBuffer b({0, c.chunk_y, 0}, material::AIR);
    ASSERT_TRUE(b.scatter(SEED, ScatterSpec{&depth, list, c.stand.empty() ? nullptr : &stand, 0, 1, 1.0f, 1})) << c.why;
    EXPECT_EQ(heights_of(b, 8, 8, LOG), c.logs) << c.why;
  }
  // The cut at the sampled column. Chunk 0's window tops at height 15; a second surface at
  // 15 + H + 1 = 26 lies beyond its sampled column, so chunk 0 places a pole at 15 and writes its
  // lowest block, while chunk 1 sees both, skips 15 and places at 26: the pole at 15 is written
  // in part only.
  const Density depth = compiled(either(ground_to(15.0f), slab_at(26.0f)));
  ChunkBuffer low({0, 0, 0}, material::AIR);
  ChunkBuffer high({0, 1, 0}, material::AIR);
  const ScatterSpec spec{&depth, list, nullptr, 0, 16, 1.0f, 1};
  const auto low_placed = low.scatter(SEED, spec);
  const auto high_placed = high.scatter(SEED, spec);
  ASSERT_TRUE(low_placed && high_placed);
  EXPECT_EQ(*low_placed, 1u);
  EXPECT_EQ(*high_placed, 1u);
  auto r = rng::StreamRng::from_hash(SEED, 0, 0, 0, 0x4A94C51B5F6A6081ull);
  (void)r.next_unit();
  const auto ox = static_cast<std::uint32_t>(r.below(16));
  const auto oz = static_cast<std::uint32_t>(r.below(16));
  EXPECT_EQ(heights_of(low, ox, oz, LOG), std::vector<std::int32_t>{15});
  EXPECT_EQ(heights_of(high, ox, oz, LOG), (std::vector<std::int32_t>{26, 27, 28, 29, 30, 31}));
}

TEST(Scatter, WholeMasksReplaceAndPartialMasksMerge) {
  const Density depth = compiled(ground_to(3.0f));
  // Root in the surface block (sink 1): a whole block replaces the stone there, a partial
  // mask above merges into a block holding one stone cell.
  const Schematic s({{0, 0, 0, BARK, FULL_MASK}, {0, 1, 0, LEAF, 0b11}, {0, 2, 0, LEAF, 0}});
  const Schematic* list[] = {&s};
  ChunkBuffer b({0, 0, 0}, material::AIR);
  b.fill_density(depth, SEED, STONE).value();
  b.set_cell(3 * 6 + 2, 3 * 4, 3 * 6, STONE);  // block (6, 4, 6), cell 2
  b.merge_cells(6, 3, 6, 9, 1u);               // the surface block holds a cell of another material
  const auto placed = b.scatter(SEED, ScatterSpec{&depth, list, nullptr, 0, 1, 1.0f, 1});
  ASSERT_TRUE(placed);
  EXPECT_EQ(*placed, 256u);
  block::Cells whole{};
  whole.fill(BARK);
  EXPECT_EQ(b.block_cells(6, 3, 6), whole);
  block::Cells merged{};
  merged[0] = LEAF;
  merged[1] = LEAF;
  merged[2] = STONE;
  EXPECT_EQ(b.block_cells(6, 4, 6), merged);
  EXPECT_EQ(b.block_cells(6, 5, 6), block::Cells{});
}

TEST(Scatter, SaltSeparatesPassesAndTheLaterSquareWinsOverlaps) {
  const Density depth = compiled(ground_to(3.0f));
  const Schematic a = pole(1, LOG);
  const Schematic b = pole(1, LEAF);
  const Schematic* list[] = {&a, &b};
  const auto pass = [&](std::uint64_t salt) {
    ChunkBuffer buf({0, 0, 0}, material::AIR);
    (void)buf.scatter(SEED, ScatterSpec{&depth, list, nullptr, salt, 2, 0.5f, 1}).value();
    return std::vector<MaterialId>(buf.ids().begin(), buf.ids().end());
  };
  EXPECT_EQ(pass(1), pass(1));
  EXPECT_NE(pass(1), pass(2));
  // Two wide slabs (reach 3) in neighbouring squares overlap; the square later in k-then-i order
  // writes last.
  std::vector<StampBlock> wide;
  for (std::int32_t d = -3; d <= 3; ++d) wide.push_back({d, 0, 0, LOG, FULL_MASK});
  const Schematic w1(wide);
  for (auto& block : wide) block.material = LEAF;
  const Schematic w2(wide);
  const Schematic* two[] = {&w1, &w2};
  ChunkBuffer buf({0, 0, 0}, material::AIR);
  (void)buf.scatter(SEED, ScatterSpec{&depth, two, nullptr, 0, 1, 1.0f, 1}).value();
  // Every column gets a slab; each block's winner is the slab rooted at x + 3 (the last square
  // in i order over it), unless that root lies past the chunk's reach.
  for (std::int32_t x = 0; x < 13; ++x) {
    auto r = rng::StreamRng::from_hash(SEED, x + 3, 0, 5, 0x4A94C51B5F6A6081ull);
    (void)r.next_unit();
    (void)r.below(1);
    (void)r.below(1);
    const MaterialId winner = r.below(2) == 0 ? LOG : LEAF;
    EXPECT_EQ(buf.block_cells(static_cast<std::uint32_t>(x), 3, 5)[13], winner) << x;
  }
}

// One surface per column: height 20 + a gentle slope and bumps from 2-D noise.
Density rolling_terrain() {
  noise::FractalOptions options;
  options.octaves = 2;
  options.frequency = 0.07f;
  return compiled(
      {Const{21.0f}, Axis{0}, Const{0.1f}, Mul{}, Add{}, density::Noise2{6.0f, options, 99}, Add{}, Axis{1}, Sub{}});
}

TEST(Scatter, NeighbouringChunksWriteExactlyTheWholeStructuresOfOneGrid) {
  const Density depth = rolling_terrain();
  // A tree with a partial-mask crown: trunk dy 0..6, crown ±2 around dy 6..8.
  std::vector<StampBlock> blocks;
  for (std::int32_t dy = 0; dy <= 6; ++dy) blocks.push_back({0, dy, 0, LOG, FULL_MASK});
  for (std::int32_t dy = 6; dy <= 8; ++dy) {
    for (std::int32_t dz = -2; dz <= 2; ++dz) {
      for (std::int32_t dx = -2; dx <= 2; ++dx) {
        if (dx == 0 && dz == 0 && dy < 7) continue;
        blocks.push_back({dx, dy, dz, LEAF, (dx + dz) % 2 == 0 ? FULL_MASK : 0b000010111u});
      }
    }
  }
  const Schematic tree(std::move(blocks));
  const Schematic bush = pole(1, BARK);
  const Schematic* list[] = {&tree, &tree, &bush};
  const ScatterSpec spec{&depth, list, nullptr, 42, 5, 0.6f, 1};

  // The grid: chunks x -1..1, y 1..2, z -1..1, as cells; first the terrain of each chunk.
  constexpr std::int32_t X0 = -16, Y0 = 16, Z0 = -16, NX = 48, NY = 32, NZ = 48;
  std::vector<MaterialId> grid(static_cast<std::size_t>(NX * 3) * (NY * 3) * (NZ * 3));
  const auto cell = [&](std::int64_t x, std::int64_t y, std::int64_t z) -> MaterialId& {
    return grid[static_cast<std::size_t>((x - 3 * X0) + 3 * NX * ((y - 3 * Y0) + 3 * NY * (z - 3 * Z0)))];
  };
  std::vector<ChunkBuffer> chunks;
  for (std::int32_t cz = -1; cz <= 1; ++cz) {
    for (std::int32_t cy = 1; cy <= 2; ++cy) {
      for (std::int32_t cx = -1; cx <= 1; ++cx) {
        ChunkBuffer b({cx, cy, cz}, material::AIR);
        b.fill_density(depth, SEED, STONE).value();
        for (std::uint32_t i = 0; i < BLOCKS; ++i) {
          const block::Cells c = b.block_cells(i & 15, (i >> 4) & 15, i >> 8);
          for (std::uint8_t k = 0; k < 27; ++k) {
            cell(3 * (16 * cx + static_cast<std::int32_t>(i & 15)) + k % 3,
                 3 * (16 * cy + static_cast<std::int32_t>((i >> 4) & 15)) + (k / 3) % 3,
                 3 * (16 * cz + static_cast<std::int32_t>(i >> 8)) + k / 9) = c[k];
          }
        }
        chunks.push_back(std::move(b));
      }
    }
  }
  // Every square that may reach the grid, in k-then-i order, writes its whole structure at the
  // column's one surface.
  const auto surface_of = [&](std::int32_t x, std::int32_t z) {
    std::vector<float> column(200);
    density::Scratch scratch;
    depth
        .evaluate_with(
            SEED,
            noise::Grid3{1, 200, 1, static_cast<float>(x) + 0.5f, -50.0f + 0.5f, static_cast<float>(z) + 0.5f, 1.0f},
            column, scratch)
        .value();
    for (std::int32_t j = 198; j >= 0; --j) {
      if (column[static_cast<std::size_t>(j)] > 0.0f && column[static_cast<std::size_t>(j) + 1] <= 0.0f) return j - 50;
    }
    return -1000;
  };
  std::uint64_t writes = 0;
  for (std::int32_t k = num::div_floor(Z0 - 2, 5); k <= num::div_floor(Z0 + NZ + 2, 5); ++k) {
    for (std::int32_t i = num::div_floor(X0 - 2, 5); i <= num::div_floor(X0 + NX + 2, 5); ++i) {
      auto r = rng::StreamRng::from_hash(SEED ^ 42, i, 0, k, 0x4A94C51B5F6A6081ull);
      const float u = r.next_unit();
      const auto ox = static_cast<std::int32_t>(r.below(5));
      const auto oz = static_cast<std::int32_t>(r.below(5));
      const Schematic& s = *list[r.below(3)];
      if (!(0.6f > u)) continue;
      const std::int32_t x = 5 * i + ox, z = 5 * k + oz;
      const std::int32_t root_y = surface_of(x, z);
      for (const StampBlock& b : s.blocks()) {
        const std::int32_t bx = x + b.dx, by = root_y + b.dy, bz = z + b.dz;
        if (bx < X0 || bx >= X0 + NX || by < Y0 || by >= Y0 + NY || bz < Z0 || bz >= Z0 + NZ) continue;
        ++writes;
        for (std::int64_t c = 0; c < 27; ++c) {
          if (((b.mask >> c) & 1u) != 0) cell(3 * bx + c % 3, 3 * by + (c / 3) % 3, 3 * bz + c / 9) = b.material;
        }
      }
    }
  }
  ASSERT_GT(writes, 100u);
  for (ChunkBuffer& b : chunks) {
    ASSERT_TRUE(b.scatter(SEED, spec));
    const ChunkPos p = b.pos();
    for (std::uint32_t i = 0; i < BLOCKS; ++i) {
      const block::Cells c = b.block_cells(i & 15, (i >> 4) & 15, i >> 8);
      for (std::uint8_t k = 0; k < 27; ++k) {
        ASSERT_EQ(c[k], cell(3 * (16 * p.x + static_cast<std::int32_t>(i & 15)) + k % 3,
                             3 * (16 * p.y + static_cast<std::int32_t>((i >> 4) & 15)) + (k / 3) % 3,
                             3 * (16 * p.z + static_cast<std::int32_t>(i >> 8)) + k / 9))
            << p.x << "," << p.y << "," << p.z << " block " << i << " cell " << int{k};
      }
    }
  }
}

TEST(Scatter, FarOffsetsAreChargedUpFrontOrWrapToNothing) {
  const Density depth = compiled(ground_to(3.0f));
  constexpr std::int32_t MIN = std::numeric_limits<std::int32_t>::min();
  constexpr std::int32_t MAX = std::numeric_limits<std::int32_t>::max();
  struct Case {
    const char* why;
    std::vector<StampBlock> blocks;
    std::uint64_t at_least;  // units reported before any square is visited
  };
  const Case cases[] = {
      {"reach 2^30 sideways: 2^62 squares of side 1", {{1 << 30, 0, 1 << 30, LOG, FULL_MASK}}, 1ull << 62},
      {"dx -2^31 reaches 2^31 - 1: squares by the far edge wrap into the chunk", {{MIN, 0, 0, LOG, FULL_MASK}}, 0},
      {"dy 2^31 - 1: the window wraps", {{0, MAX, 0, LOG, FULL_MASK}}, 0},
      {"dy -2^31: the window wraps", {{0, MIN, 0, LOG, FULL_MASK}}, 0},
  };
  for (const Case& c : cases) {
    const Schematic s(c.blocks);
    const Schematic* list[] = {&s};
    ChunkBuffer b({0, 0, 0}, material::AIR);
    struct Stop final : meter::Meter {
      std::uint64_t first = 0;
      bool seen = false;
      void work(std::uint64_t u) override {
        if (!seen) first = u;
        seen = true;
        if (u > 100'000'000) throw std::runtime_error("over");
      }
      void evaluation(const Density&, std::uint64_t) override {}
      void hold(std::size_t bytes) override {
        if (bytes > 1'000'000'000) throw std::runtime_error("too much");
      }
    } meter;
    try {
      (void)b.scatter(SEED, ScatterSpec{&depth, list, nullptr, 0, 1, 1.0f, 1}, meter);
    } catch (const std::runtime_error&) {
    }
    EXPECT_GE(meter.first, c.at_least) << c.why;
  }
}

}  // namespace
}  // namespace vossik_core::detgen::buffer
