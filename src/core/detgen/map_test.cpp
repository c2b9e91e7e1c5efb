// Known answers come from known_answers.py beside this file.
#include "core/detgen/map.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <numeric>
#include <vector>

namespace vossik_core::detgen::map {
namespace {

// Comparing bit patterns makes tests exact, down to the sign of zero.
std::uint32_t bits(float f) { return std::bit_cast<std::uint32_t>(f); }
float from_bits(std::uint32_t b) { return std::bit_cast<float>(b); }
constexpr float NaN = std::numeric_limits<float>::quiet_NaN();
constexpr float inf = std::numeric_limits<float>::infinity();

Map uniform(std::uint32_t side, std::uint32_t scale, float value) {
  return Map{side, scale, 0, 0, std::vector<float>(std::size_t{side} * side, value), 0};
}

// Side 256, scale 16, origin (0, 0), every sample different.
Map ramp() {
  Map m = uniform(256, 16, 0.0f);
  // Every value i * 0.25 up to 16383.75 is exact in float, so samples can be compared with plain
  // equality.
  for (std::size_t i = 0; i < m.samples.size(); ++i) m.samples[i] = static_cast<float>(i) * 0.25f;
  return m;
}

// Side 5, scale 3, origin (-4, 7), irregular samples.
Map fixture() {
  // The inputs are given as bit patterns so each float is fixed exactly. Index is row * 5 +
  // column.
  const std::uint32_t s[] = {0x00000000u, 0x3EBD70A4u, 0x3F3D70A4u, 0x3F8E147Bu, 0x3FBD70A4u, 0xBFA66666u, 0xBF51EB84u,
                             0xBEAE1479u, 0xBE428F58u, 0x3E947AE4u, 0xC0266666u, 0xC000A3D7u, 0xBFDFFFFFu, 0xBFBEB851u,
                             0xBF666664u, 0xC079999Au, 0xC061EB86u, 0xC04A3D71u, 0xC0328F5Cu, 0xC01AE148u, 0xC0A66666u,
                             0xC0970A3Du, 0xC087AE14u, 0xC082E147u, 0xC0670A3Du};
  // Sample (i, j) stands on world (-4 + 3i, 7 + 3j), so the region spans x -4..8 and z 7..19.
  Map m{5, 3, -4, 7, {}, 0};
  for (std::uint32_t b : s) m.samples.push_back(from_bits(b));
  return m;
}

TEST(MapOps, SampleKnownAnswers) {
  const Map m = fixture();
  struct Case {
    std::int32_t x, z;
    std::uint32_t want;
  };
  // (-4, 7) lands exactly on sample 0. (11, 19) and (30, 30) are at or past both far edges and
  // give the last sample. (-5, 6) is before both near edges and gives sample 0. (2, -50) clamps z
  // to row 0 and lands on column 2. (-100, 8) clamps only x and interpolates in z.
  const Case cases[] = {
      {-4, 7, 0x00000000u},  {-3, 7, 0x3DFC9630u},  {0, 9, 0xBE8D159Cu},   {5, 12, 0xBF8740D9u}, {-100, 8, 0xBEDDDDDEu},
      {30, 30, 0xC0670A3Du}, {2, -50, 0x3F3D70A4u}, {11, 19, 0xC0670A3Du}, {-5, 6, 0x00000000u},
  };
  for (const auto& c : cases) EXPECT_EQ(bits(m.sample(c.x, c.z)), c.want) << c.x << ", " << c.z;
}

TEST(MapOps, SampleEdges) {
  const Map m = ramp();
  const auto& s = m.samples;
  // With scale 16, (32, 48) lands exactly on column 2, row 3, and both fractions are zero.
  EXPECT_EQ(m.sample(32, 48), s[3 * 256 + 2]);
  // Halfway between two samples, tx is 0.5. The expected value uses the same expression shape as
  // sample, so the bits match.
  EXPECT_EQ(bits(m.sample(8, 0)), bits((0.5f * (s[1] - s[0])) + s[0]));
  EXPECT_EQ(m.sample(-1, 0), s[0]);
  EXPECT_EQ(m.sample(-1000, 0), s[0]);
  EXPECT_EQ(m.sample(100000, 0), s[255]);
  // x far past the east edge clamps to column 255 and z far before the north edge clamps to row 0,
  // which is index 255.
  EXPECT_EQ(m.sample(std::numeric_limits<std::int32_t>::max(), std::numeric_limits<std::int32_t>::min()), s[255]);

  const Map one = uniform(1, 7, 2.5f);
  // With side 1 every index clamps to 0, so any position reads the single sample.
  for (std::int32_t v : {-100000, -1, 0, 3, 7, 100000}) EXPECT_EQ(one.sample(v, -v), 2.5f) << v;
}

TEST(MapOps, HeightmapKnownAnswers) {
  Map m = fixture();
  // Scaling by 7.3 spreads the heights over several integers, which makes rounding down visible.
  for (float& s : m.samples) s = s * 7.3f;
  const Heights h = m.heightmap(0, 0);
  EXPECT_EQ(h[0], 3);
  EXPECT_EQ(h[1], 4);
  EXPECT_EQ(h[17], 4);
  EXPECT_EQ(h[100], 7);
  EXPECT_EQ(h[200], -4);
  EXPECT_EQ(h[255], -14);
  EXPECT_EQ(std::accumulate(h.begin(), h.end(), 0), 384);
  // Chunk x -16..-1 lies mostly west of the origin -4. Those columns clamp to map column 0.
  const Heights west = fixture().heightmap(-1, 0);
  EXPECT_EQ(west[0], 0);
  EXPECT_EQ(west[15], 0);
  EXPECT_EQ(west[240], -4);
  EXPECT_EQ(std::accumulate(west.begin(), west.end(), 0), -312);
}

TEST(MapOps, HeightmapRoundsDown) {
  // Negatives round toward minus infinity, NaN reads as 0, and values beyond int32 saturate at its
  // limits.
  const std::pair<float, std::int32_t> cases[] = {{12.999f, 12}, {-0.25f, -1},        {NaN, 0},
                                                  {-3.0f, -3},   {1e20f, 2147483647}, {-1e20f, -2147483647 - 1}};
  for (const auto& [value, want] : cases) {
    // A uniform map reads its value everywhere, so all 256 heights must equal the expected one.
    for (std::int32_t h : uniform(4, 8, value).heightmap(-3, 5)) ASSERT_EQ(h, want) << value;
  }
}

TEST(MapOps, BlurKnownAnswers) {
  Map m = fixture();
  ASSERT_TRUE(m.blur(2).has_value());
  const std::uint32_t want[] = {0xBF0816EFu, 0xBE9E83E3u, 0xB9D1ACCDu, 0x3E9E1B0Au, 0x3F07E284u,
                                0xBFA7E282u, 0xBF8B7803u, 0xBF47C84Au, 0xBEF14120u, 0xBE7F2E43u,
                                0xC015A858u, 0xC0077318u, 0xBFE6C226u, 0xBFBE9E1Au, 0xBFA2339Bu,
                                0xC0575F70u, 0xC0492A2Fu, 0xC034D013u, 0xC02075F7u, 0xC01240B7u,
                                0xC084A57Au, 0xC07B15B3u, 0xC066BB98u, 0xC052617Du, 0xC0442C3Cu};
  for (std::size_t i = 0; i < 25; ++i) EXPECT_EQ(bits(m.samples[i]), want[i]) << i;
  EXPECT_EQ(m.version, 1u);
}

TEST(MapOps, BlurRadiusRules) {
  // Rows of [0, 3, 6]: the horizontal pass gives [1, 3, 5], the vertical pass keeps it.
  Map row{3, 1, 0, 0, {0, 3, 6, 0, 3, 6, 0, 3, 6}, 4};
  ASSERT_TRUE(row.blur(1).has_value());
  EXPECT_EQ(row.samples, (std::vector<float>{1, 3, 5, 1, 3, 5, 1, 3, 5}));
  EXPECT_EQ(row.version, 5u);

  Map m = fixture();
  const Map before = m;
  // Radius 0 changes neither the samples nor the version.
  ASSERT_TRUE(m.blur(0).has_value());
  EXPECT_EQ(m.samples, before.samples);
  EXPECT_EQ(m.version, 0u);

  // A radius equal to the side is rejected and leaves the map untouched.
  const auto wide = m.blur(5);
  ASSERT_FALSE(wide.has_value());
  EXPECT_EQ(wide.error().message(), "a blur radius of 5 is wider than a map 5 samples across");
  EXPECT_EQ(m.samples, before.samples);
  EXPECT_EQ(m.version, 0u);

  // side - 1 is the widest radius accepted.
  EXPECT_TRUE(m.blur(4).has_value());
  EXPECT_EQ(m.version, 1u);

  // A map of side 1 admits no positive radius.
  Map one = uniform(1, 1, 2.0f);
  const auto single = one.blur(1);
  ASSERT_FALSE(single.has_value());
  EXPECT_EQ(single.error().radius, 1u);
  EXPECT_EQ(single.error().side, 1u);
}

TEST(MapOps, NoiseKnownAnswers) {
  // The prior samples of 9 and version 3 show that noise replaces every sample and raises the
  // version by one.
  Map m{4, 5, -10, 20, std::vector<float>(16, 9.0f), 3};
  m.noise(31, {3, 0.021f, 2.2f, 0.55f}, 7.5f);
  const std::uint32_t want[] = {0x3FBC0981u, 0x3FF0C56Bu, 0x3FDC3426u, 0x3F245CEDu, 0x3F19CB20u, 0x3FA2F60Fu,
                                0x3F8AE75Cu, 0x3F9961ADu, 0xBD8C6FFCu, 0x3FFC2097u, 0x3FAD3E86u, 0x3EFE850Cu,
                                0x3FA4DA7Fu, 0x400BA369u, 0x40074160u, 0x3FB5B55Fu};
  for (std::size_t i = 0; i < 16; ++i) EXPECT_EQ(bits(m.samples[i]), want[i]) << i;
  EXPECT_EQ(m.version, 4u);

  m.noise(31, {3, 0.021f, 2.2f, 0.55f}, 0.0f);
  // A negative noise value times zero gives -0.0, which compares equal to 0.0f. The sign is not
  // checked here.
  for (float s : m.samples) EXPECT_EQ(s, 0.0f);
  EXPECT_EQ(m.version, 5u);
}

TEST(MapOps, CombineOperations) {
  struct Case {
    const char* why;
    CombineOp op;
    float a, b, want;
  };
  const Case cases[] = {
      {"add", CombineOp::Add, 1.5f, 2.25f, 3.75f},
      {"mul", CombineOp::Mul, 1.5f, -2.0f, -3.0f},
      {"min keeps the smaller", CombineOp::Min, 1.0f, 2.0f, 1.0f},
      {"min of NaN and 1", CombineOp::Min, NaN, 1.0f, 1.0f},
      {"min of 1 and NaN", CombineOp::Min, 1.0f, NaN, 1.0f},
      {"min of two NaN", CombineOp::Min, NaN, NaN, NaN},
      {"min of equals takes the other", CombineOp::Min, 0.0f, -0.0f, -0.0f},
      {"max keeps the larger", CombineOp::Max, 1.0f, 2.0f, 2.0f},
      {"max of NaN and 1", CombineOp::Max, NaN, 1.0f, 1.0f},
      {"max of 1 and NaN", CombineOp::Max, 1.0f, NaN, 1.0f},
      {"max of equals takes the other", CombineOp::Max, -0.0f, 0.0f, 0.0f},
  };
  for (const auto& c : cases) {
    Map a = uniform(2, 1, c.a);
    const Map b = uniform(2, 1, c.b);
    // Sample 3 is the last of the 2 x 2 map, so the check reaches the end of the loop.
    ASSERT_TRUE(a.combine(b, c.op).has_value()) << c.why;
    if (std::isnan(c.want)) {
      // NaN is checked with isnan, because its bit pattern is not fixed by these cases.
      EXPECT_TRUE(std::isnan(a.samples[3])) << c.why;
    } else {
      EXPECT_EQ(bits(a.samples[3]), bits(c.want)) << c.why;
    }
    EXPECT_EQ(a.version, 1u) << c.why;
    // combine only reads other, so b keeps its value.
    EXPECT_EQ(bits(b.samples[0]), bits(c.b)) << c.why;
  }
}

TEST(MapOps, CombineNeedsEqualSides) {
  Map a = uniform(64, 4, 1.0f);
  // A side mismatch fails before the version or any sample changes.
  const auto mismatch = a.combine(uniform(32, 4, 2.0f), CombineOp::Add);
  ASSERT_FALSE(mismatch.has_value());
  EXPECT_EQ(mismatch.error().message(), "maps must match to combine: 64 x 64 against 32 x 32");
  EXPECT_EQ(a.version, 0u);
  EXPECT_EQ(a.samples[0], 1.0f);
  // Geometry other than the side is not compared.
  ASSERT_TRUE(a.combine(uniform(64, 16, 2.0f), CombineOp::Add).has_value());
  EXPECT_EQ(a.samples[4095], 3.0f);
}

TEST(MapOps, RangeOver) {
  const Map m = ramp();
  // Inside one cell: its four corner samples and no more.
  auto [low, high] = m.range_over(33, 40, 50, 60);
  EXPECT_EQ(low, m.samples[3 * 256 + 2]);
  EXPECT_EQ(high, m.samples[4 * 256 + 3]);
  // Corners in either order give the same.
  EXPECT_EQ(m.range_over(40, 33, 60, 50), std::make_pair(low, high));
  // More than 4096 samples: the whole map.
  std::tie(low, high) = m.range_over(0, 16 * 100, 0, 16 * 100);
  EXPECT_EQ(low, 0.0f);
  EXPECT_EQ(high, m.samples.back());
  // Outside the region: the nearest edge sample only.
  std::tie(low, high) = m.range_over(-500, -400, -10, -1);
  EXPECT_EQ(low, m.samples[0]);
  EXPECT_EQ(high, m.samples[0]);

  Map holes = uniform(4, 1, 2.0f);
  holes.samples[5] = NaN;
  holes.samples[6] = -1.0f;
  // The NaN is skipped, and -1 at index 6 is the low.
  EXPECT_EQ(holes.range_over(0, 3, 0, 3), std::make_pair(-1.0f, 2.0f));
  const Map nan = uniform(4, 1, NaN);
  // With every sample NaN, nothing is taken and the pair stays (+inf, -inf).
  EXPECT_EQ(nan.range_over(0, 3, 0, 3), std::make_pair(inf, -inf));
  // A wrapped coordinate difference can make the range empty.
  Map shifted = uniform(4, 1, 2.0f);
  shifted.origin_x = 1;
  // INT32_MIN minus origin 1 wraps to INT32_MAX, so the low column clamps to 3 while the high
  // column is 0, and the range is empty.
  EXPECT_EQ(shifted.range_over(std::numeric_limits<std::int32_t>::min(), 0, 0, 1), std::make_pair(inf, -inf));
}

TEST(MapOps, ErrorTexts) {
  EXPECT_EQ(MapError::side_out_of_range(1025).message(), "a map may be 1 to 1024 samples a side, not 1025");
  EXPECT_EQ(MapError(MapError::Kind::ScaleBelowOne).message(), "a map's scale must be at least one block a sample");
}

}  // namespace
}  // namespace vossik_core::detgen::map
