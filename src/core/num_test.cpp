/*
 * Table tests checking that the number helpers match Rust's semantics: saturating float-to-integer
 * casts, floor and Euclidean division, and NaN-ignoring min and max.
 */
#include "core/num.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace vossik_core::num {
namespace {

TEST(SaturatingCast, MatchesRustAs) {
  constexpr float inf = std::numeric_limits<float>::infinity();
  constexpr float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    float in;
    std::int32_t i32;
    std::uint8_t u8;
  };
  // 256.0 stays 256 as i32 but saturates to 255 as u8; -1.9 truncates to -1, or saturates to 0 as
  // u8.
  const Case cases[] = {
      {0.0f, 0, 0},
      {-0.0f, 0, 0},
      {1.9f, 1, 1},
      {-1.9f, -1, 0},
      {nan, 0, 0},
      {inf, 2147483647, 255},
      {-inf, -2147483647 - 1, 0},
      {3e9f, 2147483647, 255},
      {-3e9f, -2147483647 - 1, 0},
      {255.9f, 255, 255},
      {256.0f, 256, 255},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(saturating_cast<std::int32_t>(c.in), c.i32) << c.in;
    EXPECT_EQ(saturating_cast<std::uint8_t>(c.in), c.u8) << c.in;
  }
  // 9.3e18 is just above the i64 maximum of about 9.22e18. Likewise 1.9e19 exceeds the u64 maximum
  // of about 1.84e19.
  EXPECT_EQ(saturating_cast<std::int64_t>(9.3e18), std::numeric_limits<std::int64_t>::max());
  EXPECT_EQ(saturating_cast<std::uint64_t>(1.9e19), std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(saturating_cast<std::int64_t>(-9.3e18), std::numeric_limits<std::int64_t>::min());
}

TEST(FloorDivision, RoundsTowardNegativeInfinity) {
  struct Case {
    int n, d, div, rem;
  };
  // With a positive divisor, floor and Euclidean division agree, so one div column serves both.
  const Case cases[] = {
      {7, 3, 2, 1},  {-7, 3, -3, 2},  {-1, 16, -1, 15}, {-16, 16, -1, 0},  {-17, 16, -2, 15},
      {0, 48, 0, 0}, {47, 48, 0, 47}, {-48, 48, -1, 0}, {-49, 48, -2, 47},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(div_floor(c.n, c.d), c.div) << c.n << "/" << c.d;
    EXPECT_EQ(rem_euclid(c.n, c.d), c.rem) << c.n << "%" << c.d;
    EXPECT_EQ(div_euclid(c.n, c.d), c.div) << c.n << "/" << c.d;
  }
  // With a negative divisor they differ: -7 = -3 * 3 + 2, while 7 / -3 floors to -3.
  EXPECT_EQ(rem_euclid(-7, -3), 2);
  EXPECT_EQ(div_euclid(-7, -3), 3);
  EXPECT_EQ(div_floor(7, -3), -3);
}

TEST(FloatMinMax, IgnoreNaN) {
  constexpr float nan = std::numeric_limits<float>::quiet_NaN();
  EXPECT_EQ(fmin(nan, 2.0f), 2.0f);
  EXPECT_EQ(fmax(2.0f, nan), 2.0f);
}

}  // namespace
}  // namespace vossik_core::num
