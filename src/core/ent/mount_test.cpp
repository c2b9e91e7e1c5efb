/*
 * Checks that a seat on the mount's axis stays put for any yaw, and that a seat off it turns with
 * the mount.
 */
#include "core/ent/mount.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "core/detgen/trig.hpp"

namespace vossik_core::ent::mount {
namespace {

constexpr float HALF_PI = detgen::trig::HALF_PI;

TEST(SeatOffset, TurnsWithTheMountUnlessOnItsAxis) {
  EXPECT_EQ(seat_offset({0, 4.8F, 0}, 1.234F), (std::array<float, 3>{0, 4.8F, 0}));
  EXPECT_EQ(seat_offset({0, 4.8F, 0}, std::nanf("")), (std::array<float, 3>{0, 4.8F, 0}));
  // At π/2, sine 1 and cosine 0 give x = -0.9·1 + 0 = -0.9 and z = -0.9·0 - 0 ≈ 0.
  const auto turned = seat_offset({0, 4.8F, -0.9F}, HALF_PI);
  EXPECT_FLOAT_EQ(turned[0], -0.9F);
  EXPECT_EQ(turned[1], 4.8F);
  EXPECT_NEAR(turned[2], 0.0F, 1e-6F);
  // A non-finite yaw reads as sine and cosine 0.
  EXPECT_EQ(seat_offset({1, 2, 3}, std::numeric_limits<float>::infinity()), (std::array<float, 3>{0, 2, 0}));
}

}  // namespace
}  // namespace vossik_core::ent::mount
