/*
 * Checks both float renderings against fixed cases: signed zeros, the boundary between decimal and
 * exponent form, the float extremes, the infinities and NaN.
 */
#include "core/float_text.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace vossik_core::float_text {
namespace {

// 1e15f stays decimal with ".0" appended, while 1e16f, the excluded upper bound, switches to an
// exponent. denorm_min needs only the single digit 1.
TEST(FloatText, ShortestDigitsWithAFractionalPartOrAnExponent) {
  struct Case {
    float v;
    const char* text;
  } cases[] = {
      {0.0f, "0.0"},
      {-0.0f, "-0.0"},
      {46.5f, "46.5"},
      {-3.0f, "-3.0"},
      {0.1f, "0.1"},
      {1.8f, "1.8"},
      {1e-4f, "0.0001"},
      {1e15f, "1000000000000000.0"},
      {1e16f, "1e16"},
      {1e30f, "1e30"},
      {1.5e-7f, "1.5e-7"},
      {-2.5e-20f, "-2.5e-20"},
      {std::numeric_limits<float>::max(), "3.4028235e38"},
      {std::numeric_limits<float>::denorm_min(), "1e-45"},
      {std::numeric_limits<float>::infinity(), "inf"},
      {-std::numeric_limits<float>::infinity(), "-inf"},
      {std::numeric_limits<float>::quiet_NaN(), "NaN"},
  };
  for (const Case& c : cases) EXPECT_EQ(debug(c.v), c.text) << c.text;
}

// The largest float keeps its eight shortest digits, 34028235, and the 31 places after them are
// padded with zeros rather than written as an exponent.
TEST(FloatText, DisplayNeverUsesAnExponent) {
  struct Case {
    float v;
    const char* text;
  } cases[] = {
      {0.0f, "0"},
      {-0.0f, "-0"},
      {1.0f, "1"},
      {-3.0f, "-3"},
      {0.5f, "0.5"},
      {0.72f, "0.72"},
      {1e-5f, "0.00001"},
      {1e20f, "100000000000000000000"},
      {1.5e-7f, "0.00000015"},
      {std::numeric_limits<float>::max(), "340282350000000000000000000000000000000"},
      {std::numeric_limits<float>::infinity(), "inf"},
      {-std::numeric_limits<float>::infinity(), "-inf"},
      {std::numeric_limits<float>::quiet_NaN(), "NaN"},
  };
  for (const Case& c : cases) EXPECT_EQ(display(c.v), c.text) << c.text;
}

}  // namespace
}  // namespace vossik_core::float_text
