// Sight frames: which points make a ray, and the frame they are put in.
#include "core/sight.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace vossik_core::sight {
namespace {

// The diagonal case takes 1e-9 off one axis so rounding cannot push the squared distance past
// 4096. 64.01 blocks squares to about 4097.3 and is refused.
TEST(SightFrame, PointsUpToSixtyFourBlocksApartMakeAFrame) {
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    const char* name;
    std::array<double, 3> from, to;
    bool answers;
  } cases[] = {
      {"64 blocks apart", {0, 0, 0}, {64, 0, 0}, true},
      {"64 blocks apart on a diagonal", {1, 2, 3}, {1 + 64 / std::sqrt(2.0), 2, 3 + 64 / std::sqrt(2.0) - 1e-9}, true},
      {"64.01 blocks apart", {0, 0, 0}, {0, 64.01, 0}, false},
      {"a NaN", {0, NAN, 0}, {0, 0, 0}, false},
      {"an infinity", {0, 0, 0}, {inf, 0, 0}, false},
      {"the same point", {5, 5, 5}, {5, 5, 5}, true},
  };
  for (const Case& c : cases) EXPECT_EQ(frame(c.from, c.to).has_value(), c.answers) << c.name;
}

// Chunks are 16 blocks and cells are a third of a block. z = 20 lies in chunk 1 with corner 16, so
// its cell is (20 - 16) * 3 = 12. x = 1e6 + 0.25 lies in chunk 62500, which leaves 0.75 blocks, or
// 0.75 cells after scaling.
TEST(SightFrame, IsInCellsFromTheCornerOfTheFirstPointsChunk) {
  struct Case {
    const char* name;
    std::array<double, 3> from, to;
    SightFrame want;
  } cases[] = {
      {"inside chunk 0", {1, 2, 3}, {2, 2, 3}, {{0, 0, 0}, {3, 6, 9}, {6, 6, 9}}},
      {"half a block below 0 is chunk -1", {-0.5, 0, 20}, {0.5, 0, 20}, {{-1, 0, 1}, {46.5f, 0, 12}, {49.5f, 0, 12}}},
      {"far out, the frame keeps small numbers",
       {1e6 + 0.25, 0, 0},
       {1e6 + 1.25, 0, 0},
       {{62500, 0, 0}, {0.75f, 0, 0}, {3.75f, 0, 0}}},
  };
  for (const Case& c : cases) EXPECT_EQ(frame(c.from, c.to), c.want) << c.name;
}

// 1e300 lies far beyond the f32 maximum, so it takes the infinity branch rather than the
// near-maximum rounding.
TEST(SightFrame, DoublesBeyondTheFloatRangeBecomeInfinities) {
  EXPECT_EQ(to_f32(1e300), std::numeric_limits<float>::infinity());
  EXPECT_EQ(to_f32(-1e300), -std::numeric_limits<float>::infinity());
  EXPECT_EQ(to_f32(0.5), 0.5f);
  EXPECT_TRUE(std::isnan(to_f32(NAN)));
}

}  // namespace
}  // namespace vossik_core::sight
