// Known answers come from known_answers.py beside this file.
#include "core/detgen/trig.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>

namespace vossik_core::detgen::trig {
namespace {

// Floats are compared by bit pattern so that -0.0 and +0.0 count as different, which a plain float
// EXPECT_EQ would not do.
std::uint32_t bits(float f) { return std::bit_cast<std::uint32_t>(f); }
float from_bits(std::uint32_t b) { return std::bit_cast<float>(b); }

TEST(TrigTables, EndpointsAndSampledEntriesMatchTheLibrary) {
  EXPECT_EQ(bits(SIN_QUARTER[0]), 0u);
  EXPECT_EQ(SIN_QUARTER[256], 1.0f);
  EXPECT_EQ(bits(ATAN_UNIT[0]), 0u);
  EXPECT_EQ(bits(ATAN_UNIT[256]), 0x3F490FDBu);
  // Every entry is the double-precision value rounded to f32.
  for (int k = 0; k <= 256; ++k) {
    // Entry k sits at k·π/512, so the 256 steps of SIN_QUARTER span a quarter turn and those of
    // ATAN_UNIT span t from 0 to 1.
    EXPECT_EQ(SIN_QUARTER[static_cast<std::size_t>(k)], static_cast<float>(std::sin(k * 3.141592653589793 / 512))) << k;
    EXPECT_EQ(ATAN_UNIT[static_cast<std::size_t>(k)], static_cast<float>(std::atan(k / 256.0))) << k;
  }
  // The constants are pinned bitwise because sin reduces its input with fmod by TWO_PI and scales
  // it by HALF_PI.
  EXPECT_EQ(bits(TWO_PI), 0x40C90FDBu);
  EXPECT_EQ(bits(HALF_PI), 0x3FC90FDBu);
}

TEST(Trig, SinAndCosKnownAnswers) {
  struct Case {
    std::uint32_t x, sin, cos;
  };
  const Case cases[] = {
      {0x00000000u, 0x00000000u, 0x3F800000u},  // 0
      {0x3F800000u, 0x3F576A9Eu, 0x3F0A513Bu},  // 1.0: 0.84147060
      {0x3FC90FDBu, 0x3F800000u, 0x80000000u},  // HALF_PI: exactly 1
      {0xBFC90FDBu, 0xBF800000u, 0x00000000u},  // -HALF_PI: exactly -1
      {0x40490FDBu, 0x80000000u, 0xBF800000u},  // pi: -0.0
      {0x40C90FDBu, 0x00000000u, 0x3F800000u},  // TWO_PI
      {0xB08970E0u, 0x00000000u, 0x3F800000u},  // -1e-9 reduces to quadrant 0, entry 0
      {0x3E800000u, 0x3E7D573Bu, 0x3F780A6Bu},  // 0.25
      {0x40A00000u, 0xBF757BEEu, 0x3E913C17u},  // 5
      {0xC1200000u, 0x3F0B44D4u, 0xBF56CD31u},  // -10
      {0x47C35000u, 0x3D1DD121u, 0xBF7FCDD3u},  // 100000
      {0x4B800000u, 0xBF7A6098u, 0x3F18B5A9u},  // 2^24
      {0x7F7FFFFFu, 0x3F7CAE76u, 0x3F7CAE76u},  // largest finite
  };
  // For x = pi, u = 512, so i = 512, q = 2 and k = 0. That gives a = 0 and a sign of -1, so the
  // result is -0.0.
  for (const auto& c : cases) {
    const float x = from_bits(c.x);
    EXPECT_EQ(bits(sin(x)), c.sin) << x;
    EXPECT_EQ(bits(cos(x)), c.cos) << x;
  }
}

// sin returns +0.0 early for a non-finite input, and cos inherits this because adding HALF_PI
// keeps the value non-finite.
TEST(Trig, NonFiniteGivesZero) {
  const float inputs[] = {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(),
                          -std::numeric_limits<float>::infinity()};
  for (float x : inputs) {
    EXPECT_EQ(bits(sin(x)), 0u) << x;
    EXPECT_EQ(bits(cos(x)), 0u) << x;
  }
}

TEST(Trig, StaysCloseToTheTrueSine) {
  // This checks 40001 points from -20 to 20 against double-precision sine and cosine, within 5e-5.
  for (int i = -20000; i <= 20000; ++i) {
    const float x = static_cast<float>(i) * 0.001f;
    ASSERT_NEAR(sin(x), std::sin(static_cast<double>(x)), 5e-5) << x;
    ASSERT_NEAR(cos(x), std::cos(static_cast<double>(x)), 5e-5) << x;
  }
}

TEST(Trig, AtanUnitKnownAnswers) {
  struct Case {
    std::uint32_t t, value;
  };
  const Case cases[] = {
      {0x00000000u, 0x00000000u}, {0x3E800000u, 0x3E7ADBB0u}, {0x3F000000u, 0x3EED6338u},
      {0x3F333333u, 0x3F1C587Cu}, {0x3F800000u, 0x3F490FDBu}, {0x3EAAAAABu, 0x3EA4BC5Fu},
  };
  // For t = 1, o = 256 and idx = 256. The upper index is min(256, 255) + 1, also 256, so frac = 0
  // and the last entry is returned.
  for (const auto& c : cases) EXPECT_EQ(bits(atan_unit(from_bits(c.t))), c.value) << c.t;
}

}  // namespace
}  // namespace vossik_core::detgen::trig
