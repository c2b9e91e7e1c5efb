// The crowd push between bodies.
#include "core/phys/crowd.hpp"

#include <gtest/gtest.h>

#include <cmath>

namespace vossik_core::phys::crowd {
namespace {

Occupant body(coords::ChunkPos c, float x, float y, float z, bool pushable = true) {
  return {c, {x, y, z}, 5.4f, 1.8f, pushable};
}

float length(const std::array<float, 3>& p) { return std::sqrt(p[0] * p[0] + p[2] * p[2]); }

TEST(Crowd, BodiesAtOnePointArePushedApartAlongX) {
  const Occupant two[] = {body({}, 10, 3, 10), body({}, 10, 3, 10)};
  const auto p = separate(two);
  EXPECT_EQ(p[0], (std::array<float, 3>{-0.05f, 0, 0}));
  EXPECT_EQ(p[1], (std::array<float, 3>{0.05f, 0, 0}));
}

TEST(Crowd, PairsAcrossChunksCloseInTheirHeights) {
  struct Case {
    const char* name;
    Occupant a, b;
    float push_b;  // along +x
  } cases[] = {
      {"across a chunk border", body({0, 0, 0}, 47.5f, 3, 10), body({1, 0, 0}, 0.5f, 3, 10), 0.05f * (1.62f - 1) / 1.62f},
      {"just out of reach", body({}, 10, 3, 10), body({}, 11.62f, 3, 10), 0},
      {"far apart vertically at one point", body({}, 10, 3, 10), body({0, 1, 0}, 10, 3, 10), 0},
      {"heights only touching", body({}, 10, 3, 10), body({}, 10, 8.4f, 10), 0},
      {"neither pushable", body({}, 10, 3, 10, false), body({}, 10, 3, 10, false), 0},
      {"chunks far apart wrap without overflow", body({INT32_MIN, 0, 0}, 1, 3, 1), body({INT32_MAX, 0, 0}, 1, 3, 1), 0},
  };
  for (const Case& c : cases) {
    const Occupant pair[] = {c.a, c.b};
    const auto p = separate(pair);
    EXPECT_NEAR(p[1][0], c.push_b, 1e-6) << c.name;
    EXPECT_EQ(p[1][1], 0) << c.name;
  }
}

TEST(Crowd, OnlyThePushableMovesAndNoBodyMovesMoreThanTheCap) {
  const Occupant pair[] = {body({}, 10, 3, 10, false), body({}, 10.5f, 3, 10)};
  const auto p = separate(pair);
  EXPECT_EQ(p[0], (std::array<float, 3>{0, 0, 0}));
  EXPECT_GT(p[1][0], 0);
  // One body in a ring of twelve fixed neighbours, all pushing from one side.
  std::vector<Occupant> crowd{body({}, 10, 3, 10)};
  for (int i = 0; i < 12; ++i) crowd.push_back(body({}, 10.2f + 0.01f * static_cast<float>(i), 3, 10, false));
  const auto q = separate(crowd);
  EXPECT_FLOAT_EQ(length(q[0]), 0.12f);
  EXPECT_LT(q[0][0], 0);
}

}  // namespace
}  // namespace vossik_core::phys::crowd
