// Known answers come from known_answers.py beside this file.
#include "core/detgen/noise.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "core/detgen/rng.hpp"

namespace vossik_core::detgen::noise {
namespace {

// Comparing raw bit patterns makes a result match to the last bit, and it tells -0.0 from +0.0,
// which float == would treat as equal.
std::uint32_t bits(float f) { return std::bit_cast<std::uint32_t>(f); }
// Lets each table hold its inputs as exact 32-bit patterns, so rounding of a decimal literal
// cannot shift a coordinate.
float from_bits(std::uint32_t b) { return std::bit_cast<float>(b); }
// NaN never compares equal to itself, so the tests that use it check results with std::isnan
// rather than by equality.
constexpr float NaN = std::numeric_limits<float>::quiet_NaN();
constexpr float inf = std::numeric_limits<float>::infinity();

// The options of the known-answer fills: three octaves with odd lacunarity and gain.
const FractalOptions ODD{3, 0.37f, 2.3f, 0.45f};

// Each row serves both dimensions: simplex_2d reads only x and y, while simplex_3d also reads z.
// One row therefore pins two answers for the same seed and point.
TEST(Simplex, KnownAnswers) {
  struct Case {
    std::uint64_t seed;
    std::uint32_t x, y, z, two, three;
  };
  const Case cases[] = {
      {0x0000000000000000ULL, 0x00000000u, 0x00000000u, 0x00000000u, 0x00000000u, 0x00000000u},
      {0x0000000000000001ULL, 0x3F000000u, 0x3E800000u, 0x3E000000u, 0x3DBD255Eu, 0x3ED97B18u},
      // negative coordinates
      {0x000000000000002AULL, 0xC0700000u, 0x40200000u, 0xBE99999Au, 0x3E21B000u, 0x3F03D539u},
      // (1, 1, 1) is a lattice point in 3-D
      {0x0000000000000007ULL, 0x3F800000u, 0x3F800000u, 0x3F800000u, 0xBF12EE90u, 0x00000000u},
      {0x0000000000000007ULL, 0xBF800000u, 0x00000000u, 0x40000000u, 0x3E33328Cu, 0x3DDCEF49u},
      // equal offsets: the ties of the corner orderings
      {0x0000000000000063ULL, 0x3F333333u, 0x3F333333u, 0x3F333333u, 0xBE8A60C4u, 0x00000000u},
      {0x0000000000000063ULL, 0x3E800000u, 0x3E800000u, 0x00000000u, 0x3DC8F436u, 0xBECFEE9Eu},
      {0xFFFFFFFFFFFFFFFFULL, 0x42F6E979u, 0xC44540C5u, 0x43ACD6C9u, 0xBD735D3Au, 0x3E205358u},
      {0x0123456789ABCDEFULL, 0xBA83126Fu, 0x3A03126Fu, 0xB58637BDu, 0x3B8A3CA1u, 0xBB082D13u},
      // at and past the input limit: the two rows agree because x and y are clamped
      {0x0000000000000005ULL, 0x4A800000u, 0xCA800000u, 0x3FC00000u, 0x00000000u, 0xBE354EDFu},
      {0x0000000000000005ULL, 0x4A989680u, 0xCE6E6B28u, 0x3FC00000u, 0x00000000u, 0xBE354EDFu},
      {0x0000000000000005ULL, 0xF149F2CAu, 0x72177617u, 0x501502F9u, 0x00000000u, 0x3ECFFECEu},
      {0x0000000000000003ULL, 0x447A2000u, 0xC4FA0800u, 0x457A0200u, 0xBEBD31CAu, 0xBE65184Bu},
      {0x000000000000000DULL, 0x4A800000u, 0x402CCCCDu, 0xBECCCCCDu, 0xBE8A72CCu, 0x3E9C9D0Cu},
      {0x000000000000000DULL, 0x4B095440u, 0x402CCCCDu, 0xBECCCCCDu, 0xBE8A72CCu, 0x3E9C9D0Cu},
      {0x000000000000000BULL, 0x3EAAAAABu, 0x3F2AAAABu, 0x00000000u, 0x3ED0F6CAu, 0x3D68EAC0u},
  };
  // The failure message prints the seed and the decoded coordinates, so a failing row can be found
  // without its index.
  for (const auto& c : cases) {
    const float x = from_bits(c.x);
    const float y = from_bits(c.y);
    const float z = from_bits(c.z);
    EXPECT_EQ(bits(simplex_2d(c.seed, x, y)), c.two) << c.seed << " " << x << " " << y;
    EXPECT_EQ(bits(simplex_3d(c.seed, x, y, z)), c.three) << c.seed << " " << x << " " << y << " " << z;
  }
}

// Only the five listed seeds are checked, from zero to all ones. The rule under test is that the
// value at the origin does not depend on the seed.
TEST(Simplex, OriginIsZeroForEverySeed) {
  for (std::uint64_t seed : {0ULL, 1ULL, 42ULL, 0xDEADBEEFULL, ~0ULL}) {
    EXPECT_EQ(simplex_2d(seed, 0.0f, 0.0f), 0.0f) << seed;
    EXPECT_EQ(simplex_3d(seed, 0.0f, 0.0f, 0.0f), 0.0f) << seed;
  }
}

// The reference value is taken exactly at -INPUT_LIMIT. Every x farther out, including -inf, must
// give identical bits, so coordinates beyond the limit act as if clamped to it.
TEST(Simplex, StopsChangingPastTheInputLimit) {
  const float before = simplex_3d(9, -INPUT_LIMIT, 0.3f, 0.6f);
  for (float x : {-4194305.0f, -1e7f, -1e20f, -inf}) {
    EXPECT_EQ(bits(simplex_3d(9, x, 0.3f, 0.6f)), bits(before)) << x;
  }
  // The same rule on the positive side of the y axis in 2-D, up to +inf.
  const float before2 = simplex_2d(9, 0.3f, INPUT_LIMIT);
  for (float y : {4194305.0f, 1e9f, inf}) EXPECT_EQ(bits(simplex_2d(9, 0.3f, y)), bits(before2)) << y;
}

// A NaN in any single coordinate must reach the output rather than be clamped to a finite value.
TEST(Simplex, NanCoordinateGivesNan) {
  EXPECT_TRUE(std::isnan(simplex_2d(1, NaN, 0.5f)));
  EXPECT_TRUE(std::isnan(simplex_3d(1, 0.5f, 0.25f, NaN)));
}

// Fills a 3-by-2 grid in 2-D and a 3-by-2-by-2 grid in 3-D with the ODD options, and pins every
// sample's bits. The 3-D answers are then reused to check the SSE2 kernel.
TEST(NoiseFill, KnownAnswers) {
  const std::uint32_t want_2d[] = {0xBD0B0403u, 0xBE31C024u, 0xBE5DC3DCu, 0x3E63D78Au, 0x3E882003u, 0x3DD537CEu};
  std::vector<float> out2(6);
  ASSERT_TRUE(fill_2d(17, Grid2{3, 2, -1.5f, 2.25f, 0.75f, 1.25f}, ODD, out2).has_value());
  for (std::size_t i = 0; i < out2.size(); ++i) EXPECT_EQ(bits(out2[i]), want_2d[i]) << i;

  const Grid3 grid{3, 2, 2, -2.5f, 0.5f, 7.25f, 0.6f};
  const std::uint32_t want_3d[] = {0x3E5A0DA6u, 0x3E9B1F8Du, 0x3ED3C0D2u, 0x3D88D900u, 0x3EF2F456u, 0x3F0E0612u,
                                   0x3EB09280u, 0xBC8F722Eu, 0x3D9468ADu, 0x3CBB9E79u, 0xBE812349u, 0xBE934965u};
  const std::uint32_t want_stretched[] = {0xBE8A0DA4u, 0xBEF8B7EDu, 0xBEDFF61Au, 0xBDE9BE4Fu, 0xBE8784ACu, 0xBED2AD75u,
                                          0xBE83399Eu, 0xBEEE2CD1u, 0xBEB6462Du, 0xBE96CB3Cu, 0xBEE161BBu, 0xBE97B916u};
  std::vector<float> out3(12);
  ASSERT_TRUE(fill_3d(23, grid, ODD, out3).has_value());
  for (std::size_t i = 0; i < out3.size(); ++i) EXPECT_EQ(bits(out3[i]), want_3d[i]) << i;
  // The SSE2 kernel is called directly through detail and must reproduce the same twelve bit
  // patterns.
  ASSERT_TRUE(detail::fill_3d_sse2(23, grid, ODD, out3));
  for (std::size_t i = 0; i < out3.size(); ++i) EXPECT_EQ(bits(out3[i]), want_3d[i]) << "sse2 " << i;
  // Going by the reference in VectorLanesMatchTheScalarPath, this stretched fill samples each
  // point at px / 2, py / 0.5 and pz / 3.
  ASSERT_TRUE(fill_3d_stretched(23, grid, ODD, Stretch{2.0f, 0.5f, 3.0f}, out3).has_value());
  for (std::size_t i = 0; i < out3.size(); ++i) EXPECT_EQ(bits(out3[i]), want_stretched[i]) << i;
}

TEST(NoiseFill, WrongLengthWritesNothing) {
  const Grid3 grid{16, 16, 16, 0.0f, 0.0f, 0.0f, 1.0f};
  std::vector<float> out(4095, 7.0f);
  const auto result = fill_3d(1, grid, ODD, out);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().held, 4095u);
  EXPECT_EQ(result.error().needed, 4096u);
  EXPECT_EQ(result.error().message(), "buffer holds 4095 samples but the region needs 4096");
  for (float v : out) ASSERT_EQ(v, 7.0f);
  // The stretched path applies the same length check, here with a default Stretch.
  EXPECT_FALSE(fill_3d_stretched(1, grid, ODD, Stretch{}, out).has_value());
  std::vector<float> row(5, 7.0f);
  // A 2-by-2 grid needs 4 samples and this buffer holds 5. A longer buffer is rejected too: the
  // length must match exactly, not merely suffice.
  EXPECT_FALSE(fill_2d(1, Grid2{2, 2, 0, 0, 1, 1}, ODD, row).has_value());
  for (float v : row) ASSERT_EQ(v, 7.0f);

  // A count whose product wraps 64 bits never matches a slice.
  const Grid3 huge{1ULL << 32, 1ULL << 32, 1, 0.0f, 0.0f, 0.0f, 1.0f};
  std::vector<float> none;
  // 2^32 times 2^32 is 2^64, which wraps to 0 and would match the empty slice. The needed count
  // instead saturates at UINT64_MAX, so the fill fails.
  const auto wrapped = fill_3d(1, huge, ODD, none);
  ASSERT_FALSE(wrapped.has_value());
  EXPECT_EQ(wrapped.error().needed, std::numeric_limits<std::uint64_t>::max());

  // An empty grid with an empty slice succeeds.
  EXPECT_TRUE(fill_3d(1, Grid3{0, 16, 16, 0, 0, 0, 1}, ODD, none).has_value());
  // Zero rows along y empty the region just as zero columns along x do.
  EXPECT_TRUE(fill_2d(1, Grid2{4, 0, 0, 0, 1, 1}, ODD, none).has_value());
}

// A fixed 5-by-3-by-2 grid (30 samples) lets callers vary only the options and the seed.
// EXPECT_TRUE is used because ASSERT cannot appear in a function that returns a value.
std::vector<float> fill3(const FractalOptions& options, std::uint64_t seed = 5) {
  const Grid3 grid{5, 3, 2, -3.3f, 1.7f, 0.9f, 0.45f};
  std::vector<float> out(30);
  EXPECT_TRUE(fill_3d(seed, grid, options, out).has_value());
  return out;
}

// Converts to bit patterns so that whole vectors compare bitwise, NaN and signed zero included.
std::vector<std::uint32_t> bits_of(const std::vector<float>& v) {
  std::vector<std::uint32_t> out;
  for (float f : v) out.push_back(bits(f));
  return out;
}

// Zero octaves behave like one. Counts above 16, checked at 17 and at UINT32_MAX, behave like 16.
// Fifteen octaves differ from sixteen, so the cap sits exactly at 16.
TEST(NoiseFill, OctaveCountRule) {
  EXPECT_EQ(bits_of(fill3({0, 0.3f, 2.1f, 0.6f})), bits_of(fill3({1, 0.3f, 2.1f, 0.6f})));
  const auto sixteen = bits_of(fill3({16, 0.3f, 2.1f, 0.6f}));
  EXPECT_EQ(bits_of(fill3({17, 0.3f, 2.1f, 0.6f})), sixteen);
  EXPECT_EQ(bits_of(fill3({4294967295u, 0.3f, 2.1f, 0.6f})), sixteen);
  EXPECT_NE(bits_of(fill3({15, 0.3f, 2.1f, 0.6f})), sixteen);
}

// With a gain of zero, every octave after the first adds nothing. Five octaves at gain 0 therefore
// equal one octave, whatever gain that single-octave call names.
TEST(NoiseFill, GainZeroKeepsTheFirstOctave) {
  EXPECT_EQ(bits_of(fill3({5, 0.3f, 2.1f, 0.0f})), bits_of(fill3({1, 0.3f, 2.1f, 0.5f})));
}

// Under gain -1, four octaves weigh 1, -1, 1 and -1, for a total weight of zero. Normalizing by
// that total leaves every sample non-finite.
TEST(NoiseFill, NegativeGainWithEvenOctavesDividesByZero) {
  for (float v : fill3({4, 0.3f, 2.1f, -1.0f})) EXPECT_FALSE(std::isfinite(v)) << v;
}

// Every lane of the vector kernels gives the scalar path's bits, over rows that are not a
// multiple of the lane count, awkward origins and coordinates past the limit.
TEST(NoiseFill, VectorLanesMatchTheScalarPath) {
  // A named stream makes the random setups identical on every run.
  rng::StreamRng r(3, 0, 0, 0, "noise:lanes");
  // Maps next_unit's range [0, 1) onto [-1, 1).
  auto unit = [&] { return r.next_unit() * 2.0f - 1.0f; };
  struct Setup {
    Grid3 grid;
    FractalOptions options;
    Stretch stretch;
  };
  // The fixed setups cover signed zero origins, a 17-wide row, and origins near the limit with
  // step 100, so later samples pass it. They also cover a NaN origin, and magnitudes up to 1e30
  // with -2^31 as an origin.
  std::vector<Setup> setups = {
      {{13, 3, 2, -0.0f, 0.0f, -0.0f, 0.25f}, {4, 1.0f, 2.0f, 0.5f}, {1, 1, 1}},
      {{17, 2, 3, -1000.3f, 55.5f, 4.25f, 1.0f}, {3, 0.013f, 2.7f, 0.41f}, {2, 0.5f, 3}},
      {{9, 1, 1, 4194000.0f, -4194000.0f, 0.5f, 100.0f}, {2, 1.0f, 3.0f, -0.7f}, {1, 1, 1}},
      {{8, 2, 2, NaN, 0.5f, 0.25f, 1.0f}, {1, 1.0f, 2.0f, 0.5f}, {1, 1, 1}},
      {{7, 7, 1, -2147483648.0f, 1e30f, -1e30f, 1e29f}, {3, 1.0f, 2.0f, 0.5f}, {1, 1, 1}},
  };
  // Six random setups, with octave counts 1 through 6 and random origins, steps, options and
  // stretches.
  for (int i = 0; i < 6; ++i) {
    setups.push_back({{11, 3, 3, unit() * 500.0f, unit() * 500.0f, unit() * 500.0f, 0.7f + unit()},
                      {static_cast<std::uint32_t>(1 + i), 0.05f + unit() * 0.04f, 2.0f + unit(), 0.5f + unit() * 0.4f},
                      {1.5f + unit(), 1.0f, 0.75f}});
  }
  for (std::size_t s = 0; s < setups.size(); ++s) {
    const auto& [grid, options, stretch] = setups[s];
    // Each setup gets its own seed, 0x1234567 times its position plus one.
    const std::uint64_t seed = 0x1234567ULL * (s + 1);
    const std::size_t n = grid.nx * grid.ny * grid.nz;
    std::vector<float> fast(n), sse(n), stretched(n);
    ASSERT_TRUE(fill_3d(seed, grid, options, fast).has_value());
    ASSERT_TRUE(detail::fill_3d_sse2(seed, grid, options, sse));
    ASSERT_TRUE(fill_3d_stretched(seed, grid, options, stretch, stretched).has_value());
    std::size_t at = 0;
    // Loops run z outermost and x innermost, matching a buffer laid out x-fastest, so at equals a
    // + nx * (b + ny * c).
    for (std::uint64_t c = 0; c < grid.nz; ++c) {
      for (std::uint64_t b = 0; b < grid.ny; ++b) {
        for (std::uint64_t a = 0; a < grid.nx; ++a, ++at) {
          // The reference rebuilds each point as index times step plus origin, in float. A
          // different order of operations could round differently and change the bits.
          const float px = static_cast<float>(a) * grid.step + grid.origin_x;
          const float py = static_cast<float>(b) * grid.step + grid.origin_y;
          const float pz = static_cast<float>(c) * grid.step + grid.origin_z;
          const float want = detail::fractal_3d_scalar(seed, options, px, py, pz);
          const float want_stretched =
              detail::fractal_3d_scalar(seed, options, px / stretch.x, py / stretch.y, pz / stretch.z);
          // NaN payloads may differ between paths, so only the NaN-ness of both fills is checked
          // there.
          if (std::isnan(want)) {
            EXPECT_TRUE(std::isnan(fast[at]) && std::isnan(sse[at])) << s << " at " << at;
          } else {
            EXPECT_EQ(bits(fast[at]), bits(want)) << s << " at " << at;
            EXPECT_EQ(bits(sse[at]), bits(want)) << s << " at " << at;
          }
          // Stretched samples whose reference is NaN are left unchecked.
          if (!std::isnan(want_stretched)) {
            EXPECT_EQ(bits(stretched[at]), bits(want_stretched)) << s << " at " << at;
          }
        }
      }
    }
  }
}

// multiply_add must round the product before the addition. Squaring a rounds to exactly 1 + 2^-11,
// which c cancels to 0. A fused operation keeps the 2^-24 term instead.
TEST(NoiseFill, KernelTranslationUnitNeverFusesMultiplyAdd) {
  // (1 + 2^-12)^2 = 1 + 2^-11 + 2^-24: rounded alone it loses the 2^-24, fused it keeps it.
  const float a = 1.0f + 0x1p-12f;
  const float c = -(1.0f + 0x1p-11f);
  EXPECT_EQ(bits(detail::multiply_add(a, a, c)), 0u);
  // The control case: std::fma keeps the tail, which proves these inputs tell fused from unfused.
  EXPECT_NE(std::fma(a, a, c), 0.0f);
}

// The bound is formed in 32-bit floats in its own order, so it can miss a sample by rounding
// (a few units in the last place); density bounds widen it by far more than that.
float slack(float v) { return 1e-6f + std::fabs(v) * 1e-5f; }

// Runs 200 random boxes. Every fourth box is up to 1.5 wide and the rest up to 0.6. Forty random
// points in each box must fall within the bound, give or take slack.
TEST(NoiseBounds, BoxesHoldTheirSamples) {
  rng::StreamRng r(11, 0, 0, 0, "noise:bounds");
  auto unit = [&] { return r.next_unit(); };
  for (int trial = 0; trial < 200; ++trial) {
    const std::uint64_t seed = r.next_u64();
    const float x = (unit() - 0.5f) * 200.0f;
    const float y = (unit() - 0.5f) * 200.0f;
    const float z = (unit() - 0.5f) * 200.0f;
    const float size = unit() * (trial % 4 == 0 ? 1.5f : 0.6f);
    // The x interval is given high end first, and the samples still come from [x, x + size], so
    // the bound accepts endpoints in either order.
    const auto box = simplex_3d_bounds(seed, {x + size, x}, {y, y + size}, {z, z + size});
    ASSERT_TRUE(box.has_value()) << trial;
    EXPECT_LE(box->first, box->second);
    for (int s = 0; s < 40; ++s) {
      const float v = simplex_3d(seed, x + unit() * size, y + unit() * size, z + unit() * size);
      ASSERT_GE(v, box->first - slack(box->first)) << trial;
      ASSERT_LE(v, box->second + slack(box->second)) << trial;
    }
    // A single point.
    const auto point = simplex_3d_bounds(seed, {x, x}, {y, y}, {z, z});
    ASSERT_TRUE(point.has_value());
    const float v = simplex_3d(seed, x, y, z);
    EXPECT_GE(v, point->first - slack(point->first));
    EXPECT_LE(v, point->second + slack(point->second));
    // A box shrunk to one point must give a bound narrower than 1e-4.
    EXPECT_LT(point->second - point->first, 1e-4f);
  }
}

TEST(NoiseBounds, LargeBoxFallsBack) {
  // A 10-unit cube gets no direct bound from simplex_3d_bounds. For that same cube,
  // fractal_3d_bounds returns the pinned fallback pair.
  EXPECT_FALSE(simplex_3d_bounds(1, {0.0f, 10.0f}, {0.0f, 10.0f}, {0.0f, 10.0f}).has_value());
  const auto wide = fractal_3d_bounds(1, {1, 1.0f, 2.0f, 0.5f}, {0.0f, 10.0f}, {0.0f, 10.0f}, {0.0f, 10.0f});
  EXPECT_EQ(bits(wide.first), 0xC0720419u);
  EXPECT_EQ(bits(wide.second), 0x40720419u);
  // The second octave of a small box still gets its own bound.
  const auto two = fractal_3d_bounds(1, {2, 1.0f, 2.0f, 0.5f}, {0.0f, 0.1f}, {0.0f, 0.1f}, {0.0f, 0.1f});
  // If the small box had fallen back, the lower end would be at or below -FALLBACK_BOUND.
  EXPECT_GT(two.first, -FALLBACK_BOUND);
}

// Under a negative gain every sample still lies inside the fractal bound; a zero total weight
// cannot be bounded.
TEST(NoiseBounds, FractalBoundsHoldUnderEveryGain) {
  rng::StreamRng r(12, 0, 0, 0, "noise:fractal");
  auto unit = [&] { return r.next_unit(); };
  const float gains[] = {0.5f, 0.0f, -0.5f, -1.5f, 1.7f};
  // None of these gain and octave pairs sums to a zero total weight: gain -1.5 over two octaves
  // gives 1 - 1.5 = -0.5.
  for (float gain : gains) {
    for (std::uint32_t octaves : {1u, 2u, 3u, 5u}) {
      const FractalOptions options{octaves, 0.08f, 2.1f, gain};
      const Grid3 grid{4, 4, 4, (unit() - 0.5f) * 300.0f, (unit() - 0.5f) * 300.0f, (unit() - 0.5f) * 300.0f, 0.5f};
      std::vector<float> out(64);
      ASSERT_TRUE(fill_3d(77, grid, options, out).has_value());
      // The last sample along a 4-wide axis lies at origin + 3 * step, so the box spans exactly
      // the grid.
      const float hi = 3.0f * grid.step;
      const auto [low, high] =
          fractal_3d_bounds(77, options, {grid.origin_x, grid.origin_x + hi}, {grid.origin_y, grid.origin_y + hi},
                            {grid.origin_z, grid.origin_z + hi});
      for (float v : out) {
        EXPECT_GE(v, low - slack(low)) << gain << " " << octaves;
        EXPECT_LE(v, high + slack(high)) << gain << " " << octaves;
      }
    }
  }
  // Gain -1 over two octaves gives weights 1 and -1, which cancel. The bound then widens to the
  // whole real line.
  const auto zero = fractal_3d_bounds(1, {2, 1.0f, 2.0f, -1.0f}, {0, 1}, {0, 1}, {0, 1});
  EXPECT_EQ(zero.first, -inf);
  EXPECT_EQ(zero.second, inf);
}

}  // namespace
}  // namespace vossik_core::detgen::noise
