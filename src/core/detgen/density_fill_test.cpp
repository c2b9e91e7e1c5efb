/*
 * Checks the density and palette fills of ChunkBuffer against a reference that asks the program
 * one point at a time through test_support::at and writes a 48³ array of cells, over random
 * terrain-like programs in block, smooth and sampled modes. A one-band palette over 0 is required
 * to write exactly what the density fill writes. Smaller cases pin down the bound shortcuts, the
 * strict > 0 rule for zero and NaN samples, crossing by face neighbours only, the fluid layer,
 * palette banding, and the order and wording of check_palette's refusals.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <vector>

#include "core/detgen/buffer.hpp"
#include "core/detgen/rng.hpp"
#include "core/test_support/densities.hpp"

namespace vossik_core::detgen::buffer {
namespace {

// The programs' ops and values.
using namespace density;
using noise::FractalOptions;
using noise::Grid3;

constexpr MaterialId DENSITY_FILL_STONE = 2, DENSITY_FILL_DIRT = 3, DENSITY_FILL_SAND = 9, GRASS = 4;
constexpr float NaN = std::numeric_limits<float>::quiet_NaN();

using test_support::at;
using test_support::compiled;
using test_support::plane;

// ---- A per-sample reference of the density fills ----------------------------------------

struct Reference {
  // Indexed with x fastest, 48 cells to a row and 2304 to a layer, which is the layout compared
  // directly with an expanded buffer's ids.
  std::vector<MaterialId> cells;  // always in cell form, 48³

  explicit Reference(MaterialId start) : cells(CELLS, start) {}
  MaterialId& cell(std::uint32_t x, std::uint32_t y, std::uint32_t z, std::uint32_t i) {
    // Cell i of block (x, y, z) sits at cell coordinates (3x + i % 3, 3y + (i / 3) % 3, 3z + i /
    // 9). For example, cell 4 of block (1, 0, 0) is at 3 + 1 + 48 = 52.
    return cells[3 * x + i % 3 + 48 * (3 * y + (i / 3) % 3) + 2304 * (3 * z + i / 9)];
  }
};

float lerp(float a, float b, float t) { return a + (b - a) * t; }

// Fills `ref` as a density fill would, asking the field point by point: mode 0 block level,
// 1 smooth, 2 sampled. Returns whether any block was crossed.
bool reference_fill(Reference& ref, const Density& d, std::uint64_t seed, ChunkPos pos, MaterialId m, int mode) {
  // Each block's sample is its lowest corner at integer world coordinates. Mode 0 never crosses.
  // In the other modes a block is crossed when any of its six face samples differs from it in
  // being > 0, the same rule the fill uses.
  const auto value = [&](std::int32_t x, std::int32_t y, std::int32_t z) {
    return at(d, seed, static_cast<float>(x), static_cast<float>(y), static_cast<float>(z));
  };
  const std::int32_t bx = 16 * pos.x, by = 16 * pos.y, bz = 16 * pos.z;
  bool any_crossed = false;
  for (std::uint32_t z = 0; z < 16; ++z) {
    for (std::uint32_t y = 0; y < 16; ++y) {
      for (std::uint32_t x = 0; x < 16; ++x) {
        const std::int32_t wx = bx + static_cast<std::int32_t>(x), wy = by + static_cast<std::int32_t>(y),
                           wz = bz + static_cast<std::int32_t>(z);
        const float s = value(wx, wy, wz);
        bool crossed = false;
        if (mode != 0) {
          for (const auto& [dx, dy, dz] : {std::array{-1, 0, 0}, std::array{1, 0, 0}, std::array{0, -1, 0},
                                           std::array{0, 1, 0}, std::array{0, 0, -1}, std::array{0, 0, 1}}) {
            crossed = crossed || ((value(wx + dx, wy + dy, wz + dz) > 0.0f) != (s > 0.0f));
          }
        }
        // An uncrossed positive block writes all 27 cells, and a non-positive one keeps the
        // reference's starting content.
        if (!crossed) {
          if (s > 0.0f) {
            for (std::uint32_t i = 0; i < 27; ++i) ref.cell(x, y, z, i) = m;
          }
          continue;
        }
        any_crossed = true;
        for (std::uint32_t i = 0; i < 27; ++i) {
          const std::uint32_t sx = i % 3, sy = (i / 3) % 3, sz = i / 9;
          float v = 0.0f;
          if (mode == 1) {
            // Smooth mode blends the block's own corner and its +1 corners in the same order as
            // trilinear_cells, at fractions 1/6, 1/2 and 5/6; the test requires results exactly
            // equal to the fill's.
            const float f[3] = {1.0f / 6.0f, 0.5f, 5.0f / 6.0f};
            float g[2];
            for (int dd = 0; dd < 2; ++dd) {
              const float e0 = lerp(value(wx, wy, wz + dd), value(wx + 1, wy, wz + dd), f[sx]);
              const float e1 = lerp(value(wx, wy + 1, wz + dd), value(wx + 1, wy + 1, wz + dd), f[sx]);
              g[dd] = lerp(e0, e1, f[sy]);
            }
            v = lerp(g[0], g[1], f[sz]);
          } else {
            const float third = 1.0f / 3.0f;
            // Sampled mode asks the program at the block corner plus a third of a block per cell
            // step, so cell 0 is the corner's own sample.
            v = at(d, seed, static_cast<float>(sx) * third + static_cast<float>(wx),
                   static_cast<float>(sy) * third + static_cast<float>(wy),
                   static_cast<float>(sz) * third + static_cast<float>(wz));
          }
          // A non-positive cell keeps what the block held, as in the fill.
          if (v > 0.0f) ref.cell(x, y, z, i) = m;
        }
      }
    }
  }
  return any_crossed;
}

// The buffer's content in cell form, whatever its form.
std::vector<MaterialId> as_cells(const ChunkBuffer& b) {
  // A block-form buffer is copied and expanded, leaving `b` in its own form, so either form can be
  // compared with the 48³ reference.
  if (b.is_expanded()) return {b.ids().begin(), b.ids().end()};
  ChunkBuffer copy = b;
  copy.expand();
  return {copy.ids().begin(), copy.ids().end()};
}

// A terrain-like program: 2-D height noise minus y plus 3-D noise, with a hole of NaN where
// x / 0 meets a column of x = 0.
Density terrain(rng::StreamRng& r) {
  const float height = 4.0f + 12.0f * r.next_unit();
  const float overhang = 1.0f + 4.0f * r.next_unit();
  const float frequency = 0.01f + 0.05f * r.next_unit();
  // Const 0 over Axis 0 is 0 / x. Wherever x ≠ 0 it is ±0, which leaves the sum on its side of 0.
  // In the column x = 0 it is 0 / 0 = NaN, which must never fill.
  return compiled({density::Noise2{height, FractalOptions{3, frequency, 2.0f, 0.5f}, r.next_u64()}, Axis{1}, Sub{},
                   density::Noise{overhang, {1, 2, 1}, FractalOptions{2, 0.08f, 2.0f, 0.5f}, r.next_u64()}, Add{},
                   Const{0.0f}, Axis{0}, density::Div{}, Add{}});
}

TEST(DensityFill, MatchesThePerSampleReferenceInEveryMode) {
  // A fixed generator state gives the same programs, seeds and chunks for the three rounds on
  // every run.
  rng::StreamRng r = rng::StreamRng::from_state({1, 2, 3, 4});
  for (int round = 0; round < 3; ++round) {
    const Density d = terrain(r);
    const std::uint64_t seed = r.next_u64();
    // Chunks around the surface, on both sides of every axis's zero.
    const ChunkPos pos{static_cast<std::int32_t>(r.below(5)) - 2, static_cast<std::int32_t>(r.below(2)) - 1,
                       static_cast<std::int32_t>(r.below(5)) - 2};
    for (int mode = 0; mode < 3; ++mode) {
      // Buffer and reference both start as dirt with one sand block at (3, 3, 3), so a fill that
      // overwrote a non-positive cell, or lost the sand, would differ.
      ChunkBuffer buffer(pos, DENSITY_FILL_DIRT);
      buffer.set_block(3, 3, 3, DENSITY_FILL_SAND);
      Reference ref(DENSITY_FILL_DIRT);
      for (std::uint32_t i = 0; i < 27; ++i) ref.cell(3, 3, 3, i) = DENSITY_FILL_SAND;
      const bool crossed = reference_fill(ref, d, seed, pos, DENSITY_FILL_STONE, mode);
      const auto done = mode == 0 ? buffer.fill_density(d, seed, DENSITY_FILL_STONE)
                                  : buffer.fill_density_detail(d, seed, DENSITY_FILL_STONE, mode == 1);
      ASSERT_TRUE(done.has_value());
      // The fill expands the buffer exactly when the reference crossed some block. Mode 0 never
      // crosses, so fill_density must keep block form.
      EXPECT_EQ(buffer.is_expanded(), crossed) << "round " << round << " mode " << mode;
      EXPECT_TRUE(as_cells(buffer) == ref.cells) << "round " << round << " mode " << mode;

      // A one-band palette above 0 writes exactly what the density fill writes.
      ChunkBuffer palette(pos, DENSITY_FILL_DIRT);
      palette.set_block(3, 3, 3, DENSITY_FILL_SAND);
      // With one band at 0, band_of returns it exactly when a sample is > 0, the density fill's
      // own rule.
      const std::vector<Band> bands{{0.0f, DENSITY_FILL_STONE}};
      ASSERT_TRUE(
          (mode == 0 ? palette.fill_palette(d, seed, bands) : palette.fill_palette_detail(d, seed, bands, mode == 1))
              .has_value());
      // Raw ids are compared, so the two buffers must also agree in form.
      EXPECT_TRUE(palette.ids().size() == buffer.ids().size() &&
                  std::equal(palette.ids().begin(), palette.ids().end(), buffer.ids().begin()))
          << "palette, round " << round << " mode " << mode;
    }
  }
}

TEST(DensityFill, WholeBoundsTakeTheShortcuts) {
  struct Case {
    const char* why;
    float c0;
    bool filled;
  };
  // A constant program: 1 must take the all-positive shortcut, and 0 and -1 the shortcut that
  // writes nothing.
  const Case cases[] = {
      {"positive everywhere: every block, back to block form", 1.0f, true},
      {"a bound whose high is exactly 0 writes nothing", 0.0f, false},
      {"negative everywhere writes nothing", -1.0f, false},
  };
  for (const Case& c : cases) {
    for (int mode = 0; mode < 3; ++mode) {
      ChunkBuffer buffer({0, 0, 0}, DENSITY_FILL_DIRT);
      buffer.set_block(1, 2, 3, DENSITY_FILL_SAND);
      // The buffer is expanded first, so the test sees fill_all return it to block form and the
      // no-op leave it expanded with its sand cell.
      buffer.expand();
      const Density d = compiled({Const{c.c0}});
      ASSERT_TRUE((mode == 0 ? buffer.fill_density(d, 0, DENSITY_FILL_STONE)
                             : buffer.fill_density_detail(d, 0, DENSITY_FILL_STONE, mode == 1))
                      .has_value());
      EXPECT_EQ(buffer.is_expanded(), !c.filled) << c.why;
      if (c.filled) {
        EXPECT_TRUE(std::all_of(buffer.ids().begin(), buffer.ids().end(), [](MaterialId m) {
          return m == DENSITY_FILL_STONE;
        })) << c.why;
      } else {
        EXPECT_EQ(buffer.ids()[cell_base(1, 2, 3)], DENSITY_FILL_SAND) << c.why;
      }
    }
  }
}

TEST(DensityFill, ASampleOfExactlyZeroDoesNotFill) {
  // x - 8 is 0 at the blocks of x = 8 and positive from x = 9.
  ChunkBuffer buffer({0, 0, 0}, material::AIR);
  ASSERT_TRUE(buffer.fill_density(plane(-8.0f, 1.0f, 0.0f, 0.0f), 0, DENSITY_FILL_STONE).has_value());
  // x − 8 at x = 8 is 0, which is not > 0, so block 8 stays air; at x = 9 it is 1.
  EXPECT_EQ(buffer.ids()[block_index(8, 0, 0)], material::AIR);
  EXPECT_EQ(buffer.ids()[block_index(9, 0, 0)], DENSITY_FILL_STONE);
}

TEST(DensityFill, OnlyFaceNeighboursMakeABlockCrossed) {
  // Positive below x + y + z = 2.5 in chunk (0, 0, 0): block (0, 0, 0)'s own corner and its
  // six face neighbours are positive, its far corner (1, 1, 1) is not.
  const Density d = plane(2.5f, -1.0f, -1.0f, -1.0f);
  for (const bool smooth : {true, false}) {
    ChunkBuffer buffer({0, 0, 0}, material::AIR);
    ASSERT_TRUE(buffer.fill_density_detail(d, 0, DENSITY_FILL_STONE, smooth).has_value());
    ASSERT_TRUE(buffer.is_expanded());  // other blocks are crossed
    // Block (0, 0, 0) has own 2.5 and faces at 1.5 or 3.5, all positive. It is therefore not
    // crossed and is filled whole, although its far corner, 2.5 − 3 = −0.5, is not positive.
    for (std::uint8_t i = 0; i < 27; ++i)
      EXPECT_EQ(buffer.ids()[cell_base(0, 0, 0) + cell_offset(i)], DENSITY_FILL_STONE);
  }
}

TEST(DensityFill, ACrossedBlockWithNoPositiveCellStillExpands) {
  // Positive only at x = 0 exactly (far below the cells' values): block (0, y, z) sees its
  // -x neighbour at -1 negative, itself 0.5 positive.
  const Density d = compiled({Const{0.5f}, Axis{0}, Const{-1e6f}, Mul{}, Add{}});
  ChunkBuffer buffer({0, 0, 0}, material::AIR);
  ASSERT_TRUE(buffer.fill_density_detail(d, 0, DENSITY_FILL_STONE, false).has_value());
  EXPECT_TRUE(buffer.is_expanded());
  // In sampled mode the lowest cell sits on the block's own corner.
  EXPECT_EQ(buffer.ids()[cell_base(0, 5, 5)], DENSITY_FILL_STONE);
  EXPECT_EQ(buffer.ids()[cell_base(0, 5, 5) + 1], material::AIR);

  // Smooth interpolates at cell centres, never at a corner: with the corner at 0.5 and its
  // +x neighbour far below zero no cell is positive, and the block's cells stay as they were.
  ChunkBuffer smooth({0, 0, 0}, DENSITY_FILL_DIRT);
  smooth.set_block(0, 5, 5, material::AIR);
  ASSERT_TRUE(smooth.fill_density_detail(d, 0, DENSITY_FILL_STONE, true).has_value());
  EXPECT_TRUE(smooth.is_expanded());
  // Every smooth cell lies part of the way toward a +x corner about a million lower, so all are
  // negative. The block, set to air inside a dirt buffer, keeps air in every cell although it is
  // written in cell form.
  for (std::uint8_t i = 0; i < 27; ++i) EXPECT_EQ(smooth.ids()[cell_base(0, 5, 5) + cell_offset(i)], material::AIR);
}

TEST(DensityFill, NanSamplesNeverFill) {
  // 0 / 0 is NaN at every sample and fails every > comparison, so no shortcut, block, cell or band
  // applies, not even a band at -1.
  const Density nan = compiled({Const{0.0f}, Const{0.0f}, density::Div{}});
  for (int mode = 0; mode < 3; ++mode) {
    ChunkBuffer buffer({0, 0, 0}, material::AIR);
    ASSERT_TRUE((mode == 0 ? buffer.fill_density(nan, 0, DENSITY_FILL_STONE)
                           : buffer.fill_density_detail(nan, 0, DENSITY_FILL_STONE, mode == 1))
                    .has_value());
    EXPECT_TRUE(std::all_of(buffer.ids().begin(), buffer.ids().end(), [](MaterialId m) { return m == material::AIR; }));
    ChunkBuffer palette({0, 0, 0}, material::AIR);
    const std::vector<Band> bands{{-1.0f, DENSITY_FILL_STONE}};
    ASSERT_TRUE(palette.fill_palette(nan, 0, bands).has_value());
    EXPECT_EQ(palette.ids()[0], material::AIR);
  }
}

TEST(DensityFill, FluidStaysWhereTerrainIsWritten) {
  ChunkBuffer buffer({0, 0, 0}, material::AIR);
  buffer.fill_fluid_below(16, 1);
  // A positive constant takes the fill_all shortcut, and the fluid state set by fill_fluid_below
  // must survive it.
  ASSERT_TRUE(buffer.fill_density(compiled({Const{1.0f}}), 0, DENSITY_FILL_STONE).has_value());
  EXPECT_EQ(buffer.fluid().get(0, 0, 0), fluid::make_state(1, 27));
}

// ---- Palettes -----------------------------------------------------------------------------

TEST(PaletteFill, BandsShortcutsAndThresholds) {
  // x / 8 + 0.5 runs from 0.5 at x = 0 to 2.375 at x = 15 in chunk (0, 0, 0).
  struct Case {
    const char* why;
    Density d;
    std::vector<Band> bands;
    std::array<MaterialId, 16> row;  // blocks x = 0..15 of row y = z = 0
  };
  const MaterialId A = DENSITY_FILL_STONE, B = GRASS, o = material::AIR;
  // For the first case, with x / 8 + 0.5: x = 4 gives 1, which is not above 1, so band 0 (A); x =
  // 5 gives 1.125 (B); x = 12 gives 2, still B; x = 13 gives 2.125, back to A. The second case
  // bounds to (0.5, 2.375), which lies wholly in A bands.
  const Case cases[] = {
      {"values in (1, 2] take the middle band; a value of 1 falls into the band below",
       compiled({Axis{0}, Const{0.125f}, Mul{}, Const{0.5f}, Add{}}),
       {{0.0f, A}, {1.0f, B}, {2.0f, A}},
       {A, A, A, A, A, B, B, B, B, B, B, B, B, A, A, A}},
      {"bands of one material from low to high take the whole-buffer shortcut",
       compiled({Axis{0}, Const{0.125f}, Mul{}, Const{0.5f}, Add{}}),
       {{0.0f, A}, {1.0f, A}},
       {A, A, A, A, A, A, A, A, A, A, A, A, A, A, A, A}},
      {"a lowest threshold at or above the field's high writes nothing",
       compiled({Const{4.0f}}),
       {{4.0f, A}},
       {o, o, o, o, o, o, o, o, o, o, o, o, o, o, o, o}},
  };
  for (const Case& c : cases) {
    ChunkBuffer buffer({0, 0, 0}, material::AIR);
    ASSERT_TRUE(buffer.fill_palette(c.d, 0, c.bands).has_value()) << c.why;
    for (std::uint32_t x = 0; x < 16; ++x)
      EXPECT_EQ(buffer.ids()[block_index(x, 0, 0)], c.row[x]) << c.why << " x " << x;
  }
}

TEST(PaletteFill, DetailGivesCellsOnlyWhereABandIsCrossed) {
  // Bands 0 and 1 over x / 8 + 0.5. Block x = 4 (own sample exactly 1, +x neighbour 1.125)
  // crosses band 1 only: its cells, interpolated between 1 and 1.125, all lie above 1 and
  // take band 1, although the block's own value falls into band 0. Block x = 3 (0.875, and
  // 1 at +x) crosses nothing and is whole band 0.
  const Density ramp = compiled({Axis{0}, Const{0.125f}, Mul{}, Const{0.5f}, Add{}});
  ChunkBuffer buffer({0, 0, 0}, material::AIR);
  const std::vector<Band> bands{{0.0f, DENSITY_FILL_STONE}, {1.0f, GRASS}};
  ASSERT_TRUE(buffer.fill_palette_detail(ramp, 0, bands, true).has_value());
  ASSERT_TRUE(buffer.is_expanded());
  for (std::uint8_t i = 0; i < 27; ++i) {
    EXPECT_EQ(buffer.ids()[cell_base(4, 0, 0) + cell_offset(i)], GRASS) << int{i};
    EXPECT_EQ(buffer.ids()[cell_base(3, 0, 0) + cell_offset(i)], DENSITY_FILL_STONE) << int{i};
  }
}

TEST(PaletteCheck, RefusalsInOrder) {
  struct Case {
    const char* why;
    std::vector<Band> bands;
    const char* message;
  };
  const std::vector<Band> seventeen(17, Band{NaN, DENSITY_FILL_STONE});
  const Case cases[] = {
      {"empty", {}, "a palette needs at least one band"},
      {"seventeen NaN bands: the count comes first", seventeen, "a palette may hold at most 16 bands, not 17"},
      {"a NaN before a shared threshold",
       {{1.0f, DENSITY_FILL_STONE}, {1.0f, DENSITY_FILL_DIRT}, {NaN, DENSITY_FILL_SAND}},
       "a palette threshold is not a number"},
      {"0 and -0 are one threshold",
       {{0.0f, DENSITY_FILL_STONE}, {-0.0f, DENSITY_FILL_DIRT}},
       "two palette bands share the threshold 0"},
      {"1.0 prints as 1, after sorting",
       {{3.0f, DENSITY_FILL_STONE}, {1.0f, DENSITY_FILL_DIRT}, {1.0f, DENSITY_FILL_SAND}},
       "two palette bands share the threshold 1"},
      {"no exponent for a small threshold",
       {{1e-5f, DENSITY_FILL_STONE}, {1e-5f, DENSITY_FILL_DIRT}},
       "two palette bands share the threshold 0.00001"},
      {"nor for a large one",
       {{1e20f, DENSITY_FILL_STONE}, {1e20f, DENSITY_FILL_DIRT}},
       "two palette bands share the threshold 100000000000000000000"},
      {"two equal infinities",
       {{std::numeric_limits<float>::infinity(), DENSITY_FILL_STONE},
        {std::numeric_limits<float>::infinity(), DENSITY_FILL_DIRT}},
       "two palette bands share the threshold inf"},
  };
  for (const Case& c : cases) {
    // Copied because check_palette sorts its argument in place.
    std::vector<Band> bands = c.bands;
    const auto checked = check_palette(bands);
    ASSERT_FALSE(checked.has_value()) << c.why;
    EXPECT_EQ(checked.error().message(), c.message) << c.why;
  }
  std::vector<Band> ok{{2.0f, DENSITY_FILL_STONE},
                       {-std::numeric_limits<float>::infinity(), DENSITY_FILL_DIRT},
                       {0.5f, DENSITY_FILL_SAND}};
  // A valid palette, including -inf, comes back sorted ascending: -inf (dirt), 0.5 (sand), 2
  // (stone).
  ASSERT_TRUE(check_palette(ok).has_value());
  EXPECT_EQ(ok[0].material, DENSITY_FILL_DIRT);
  EXPECT_EQ(ok[1].material, DENSITY_FILL_SAND);
  EXPECT_EQ(ok[2].material, DENSITY_FILL_STONE);
}

}  // namespace
}  // namespace vossik_core::detgen::buffer
