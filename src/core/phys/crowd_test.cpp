// The crowd push between bodies.
#include "core/phys/crowd.hpp"

#include <gtest/gtest.h>

#include <span>
#include <vector>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>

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
      {"across a chunk border", body({0, 0, 0}, 47.5f, 3, 10), body({1, 0, 0}, 0.5f, 3, 10),
       0.05f * (1.62f - 1) / 1.62f},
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

// Every pair tried, a before b, a outer: the pushes the grid must give to the bit.
std::vector<std::array<float, 3>> every_pair(std::span<const Occupant> occupants) {
  const auto cells = [](std::int32_t a, std::int32_t b) {
    return 48.0f *
           static_cast<float>(static_cast<std::int32_t>(static_cast<std::uint32_t>(b) - static_cast<std::uint32_t>(a)));
  };
  std::vector<std::array<float, 3>> pushes(occupants.size(), {0, 0, 0});
  for (std::size_t i = 0; i < occupants.size(); ++i) {
    const Occupant& a = occupants[i];
    for (std::size_t j = i + 1; j < occupants.size(); ++j) {
      const Occupant& b = occupants[j];
      if (!a.pushable && !b.pushable) continue;
      const float m = 0.9f * (a.width + b.width) / 2;
      const float dx = cells(a.chunk.x, b.chunk.x) + b.offset[0] - a.offset[0];
      const float dz = cells(a.chunk.z, b.chunk.z) + b.offset[2] - a.offset[2];
      float d = std::sqrt(dx * dx + dz * dz);
      float ux = 1, uz = 0;
      if (d <= 1.0f / 8388608.0f) {
        d = 0;
      } else {
        ux = dx / d;
        uz = dz / d;
      }
      if (!(d < m)) continue;
      const float ya = cells(0, a.chunk.y) + a.offset[1];
      const float yb = cells(0, b.chunk.y) + b.offset[1];
      if (!(ya + a.height > yb && yb + b.height > ya)) continue;
      const float push = std::fmin(PAIR_PUSH, PAIR_PUSH * (m - d) / m);
      if (a.pushable) {
        pushes[i][0] -= push * ux;
        pushes[i][2] -= push * uz;
      }
      if (b.pushable) {
        pushes[j][0] += push * ux;
        pushes[j][2] += push * uz;
      }
    }
  }
  for (auto& p : pushes) {
    const float len = std::sqrt(p[0] * p[0] + p[2] * p[2]);
    if (len > MAX_PUSH) {
      p[0] = p[0] / len * MAX_PUSH;
      p[2] = p[2] / len * MAX_PUSH;
    }
  }
  return pushes;
}

// Bit for bit, so that a push summed in another order (a different float) fails.
void expect_same_bits(std::span<const Occupant> crowd, const std::string& name) {
  const auto want = every_pair(crowd);
  const auto got = separate(crowd);
  ASSERT_EQ(got.size(), want.size()) << name;
  std::size_t pushed = 0;
  for (std::size_t i = 0; i < want.size(); ++i) {
    for (std::size_t k = 0; k < 3; ++k) {
      ASSERT_EQ(std::bit_cast<std::uint32_t>(got[i][k]), std::bit_cast<std::uint32_t>(want[i][k]))
          << name << ": occupant " << i << " axis " << k << " got " << got[i][k] << " want " << want[i][k];
    }
    if (want[i][0] != 0 || want[i][2] != 0) ++pushed;
  }
  // A crowd that pushes nobody would show nothing.
  EXPECT_GT(pushed, 0U) << name;
}

TEST(Crowd, TheGridGivesEveryPairWalksPushesToTheBit) {
  constexpr float inf = std::numeric_limits<float>::infinity();
  constexpr float nan = std::numeric_limits<float>::quiet_NaN();
  std::mt19937 rng(11);
  std::uniform_real_distribution<float> unit(0, 1);
  const auto scatter = [&](std::size_t n, float spread, int chunks, auto&& shape) {
    std::vector<Occupant> crowd;
    for (std::size_t i = 0; i < n; ++i) {
      Occupant o;
      o.chunk = {static_cast<std::int32_t>(unit(rng) * static_cast<float>(chunks)),
                 static_cast<std::int32_t>(unit(rng) * 2.0f),
                 static_cast<std::int32_t>(unit(rng) * static_cast<float>(chunks))};
      o.offset = {unit(rng) * spread, unit(rng) * 48.0f, unit(rng) * spread};
      o.pushable = i % 5 != 0;
      shape(o, i);
      crowd.push_back(o);
    }
    return crowd;
  };
  const auto mob = [](Occupant& o, std::size_t) {
    o.width = 1.8f;
    o.height = 2.7f;
  };
  struct Case {
    std::string name;
    std::vector<Occupant> crowd;
  };
  std::vector<Case> cases;
  cases.push_back({"a dense crowd of mobs in one chunk", scatter(600, 12, 1, mob)});
  cases.push_back({"mobs spread over chunk borders", scatter(900, 48, 3, mob)});
  cases.push_back({"many at one point", std::vector<Occupant>(50, body({}, 10, 3, 10))});
  {
    // Far more touching pairs than bodies, among a spread crowd: the pairs are no longer all
    // kept, and the pushes must come out the same.
    auto crowd = scatter(400, 48, 4, mob);
    crowd.insert(crowd.begin() + 150, 250, body({1, 0, 1}, 20, 3, 20));
    cases.push_back({"a heap of bodies at one point inside a spread crowd", std::move(crowd)});
  }
  cases.push_back(
      {"mixed sizes, from tiny to a hundred cells wide and tall", scatter(500, 48, 2, [&](Occupant& o, std::size_t i) {
         o.width = i % 7 == 0 ? 100.0f * unit(rng) : 3.0f * unit(rng);
         o.height = i % 11 == 0 ? 200.0f * unit(rng) : 6.0f * unit(rng);
       })});
  cases.push_back({"negative and zero sizes among ordinary ones", scatter(300, 16, 1, [&](Occupant& o, std::size_t i) {
                     o.width = i % 3 == 0 ? -2.0f : i % 3 == 1 ? 0.0f : 4.0f;
                     o.height = i % 4 == 0 ? -1.0f : 5.0f;
                   })});
  {
    // Offsets out of their chunk's range, as an entity stopped at the world's edge keeps them.
    auto crowd = scatter(300, 8, 1, mob);
    for (std::size_t i = 0; i < crowd.size(); i += 3) crowd[i].offset[0] += i % 2 == 0 ? 48.0f : -60.0f;
    cases.push_back({"offsets past the chunk's edge", std::move(crowd)});
  }
  {
    // Chunks at both ends of the 32-bit range are neighbours, as the pair test's wrap has them.
    std::vector<Occupant> crowd;
    for (int i = 0; i < 40; ++i) {
      const bool low = i % 2 == 0;
      crowd.push_back(body({low ? INT32_MIN : INT32_MAX, 0, low ? INT32_MIN : INT32_MAX},
                           low ? 0.2f + 0.05f * static_cast<float>(i) : 47.0f + 0.02f * static_cast<float>(i), 3,
                           low ? 0.5f : 47.6f));
    }
    cases.push_back({"across the wrap of the chunk range", std::move(crowd)});
  }
  {
    // Far up and down: the feet are read as floats of 48 × chunk, rounded as the pair test
    // rounds them.
    std::vector<Occupant> crowd;
    for (int i = 0; i < 60; ++i) {
      crowd.push_back(body({0, 40'000'000 + (i % 3), 0}, 10.0f + 0.1f * static_cast<float>(i), 47.0f * unit(rng), 10));
      crowd.push_back(body({0, -3 + i % 7, 0}, 10.0f + 0.1f * static_cast<float>(i), 48.0f * unit(rng), 10));
    }
    cases.push_back({"columns far up and near the ground", std::move(crowd)});
  }
  {
    auto crowd = scatter(200, 12, 1, mob);
    crowd[3].width = inf;          // touches every body whose height overlaps
    crowd[17].height = inf;        // overlaps every height above its feet
    crowd[40].offset[0] = 1.0e9f;  // far out of its chunk
    crowd[41].offset[0] = 1.0e9f;  // ... beside another such
    crowd[41].chunk = crowd[40].chunk;
    crowd[60].offset[2] = nan;  // never touches
    crowd[61].width = nan;
    crowd[62].height = nan;
    crowd[63].offset[1] = inf;
    crowd[64].width = 1.0e30f;  // wider than any grid level
    cases.push_back({"infinite, NaN and enormous numbers among a crowd", std::move(crowd)});
  }
  for (const Case& c : cases) expect_same_bits(c.crowd, c.name);
}

}  // namespace
}  // namespace vossik_core::phys::crowd
