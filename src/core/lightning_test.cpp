// The clamps of a lightning request and the engine's seed.
#include "core/lightning.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace vossik_core::lightning {
namespace {

constexpr double INF = std::numeric_limits<double>::infinity();

// Builds a request whose numbers are all already in range, so sanitising it changes only what a
// case alters.
LightningRequest bolt(std::array<double, 3> from, std::array<double, 3> to) {
  LightningRequest r;
  r.domain = "overworld";
  r.bolt.from = from;
  r.bolt.to = to;
  r.bolt.colour = DEFAULT_COLOUR;
  r.bolt.width = 0.4F;
  r.bolt.branches = 3;
  r.bolt.ticks = 8;
  return r;
}

TEST(LightningSanitise, TheBoltStaysInTheWorldAndAtMost4096BlocksLong) {
  struct Case {
    const char* why;
    std::array<double, 3> from, to;
    std::array<double, 3> want_from, want_to;
  };
  // to lies along x from from, so the length is just the x difference: 10000 and 5000 are cut to
  // 4096, and exactly 4096 is left alone.
  const Case cases[] = {
      {"10000 blocks away is pulled to 4096", {0, 64, 0}, {10000, 64, 0}, {0, 64, 0}, {4096, 64, 0}},
      {"5000 blocks away too", {0, 64, 0}, {5000, 64, 0}, {0, 64, 0}, {4096, 64, 0}},
      {"exactly 4096 is left alone", {0, 64, 0}, {4096, 64, 0}, {0, 64, 0}, {4096, 64, 0}},
      {"a NaN to.x takes from.x", {7, 200, 0}, {std::nan(""), 64, 0}, {7, 200, 0}, {7, 64, 0}},
      {"an infinite from.y is 0", {0, INF, 0}, {0, 64, 0}, {0, 0, 0}, {0, 64, 0}},
      {"from.x 100000 is 64096, and a NaN to.x takes the clamped value",
       {100000, 0, 0},
       {std::nan(""), 0, 0},
       {64096, 0, 0},
       {64096, 0, 0}},
      {"to beyond the world is clamped before the length is measured",
       {64000, 0, 0},
       {1e9, 0, 0},
       {64000, 0, 0},
       {64096, 0, 0}},
  };
  for (const auto& c : cases) {
    const LightningRequest got = sanitise_lightning(bolt(c.from, c.to));
    EXPECT_EQ(got.bolt.from, c.want_from) << c.why;
    EXPECT_EQ(got.bolt.to, c.want_to) << c.why;
  }
}

TEST(LightningSanitise, LookAndReachClampWithTheirDefaults) {
  struct Case {
    const char* why;
    void (*change)(LightningRequest&);
    void (*expect)(LightningRequest&);
  };
  // Cases with an empty expect lambda want the baseline back, because the defaults for a
  // non-finite width, radius or colour equal the baseline's 0.4, 256 and DEFAULT_COLOUR.
  const Case cases[] = {
      {"ticks 0 is 1", [](LightningRequest& r) { r.bolt.ticks = 0; }, [](LightningRequest& r) { r.bolt.ticks = 1; }},
      {"ticks 500 is 200", [](LightningRequest& r) { r.bolt.ticks = 500; },
       [](LightningRequest& r) { r.bolt.ticks = 200; }},
      {"branches 20 is 8", [](LightningRequest& r) { r.bolt.branches = 20; },
       [](LightningRequest& r) { r.bolt.branches = 8; }},
      {"width 20 is 8", [](LightningRequest& r) { r.bolt.width = 20; }, [](LightningRequest& r) { r.bolt.width = 8; }},
      {"a NaN width is 0.4", [](LightningRequest& r) { r.bolt.width = std::nanf(""); }, [](LightningRequest&) {}},
      {"non-finite channels take their own defaults",
       [](LightningRequest& r) {
         r.bolt.colour = {std::nanf(""), -INFINITY, INFINITY};
       },
       [](LightningRequest&) {}},
      {"a channel of 3 is 2", [](LightningRequest& r) { r.bolt.colour[1] = 3; },
       [](LightningRequest& r) { r.bolt.colour[1] = 2; }},
      {"a NaN radius is 256", [](LightningRequest& r) { r.radius = std::nanf(""); }, [](LightningRequest&) {}},
      {"radius 5000 is 1024", [](LightningRequest& r) { r.radius = 5000; },
       [](LightningRequest& r) { r.radius = 1024; }},
      {"seed, domain and player pass",
       [](LightningRequest& r) {
         r.bolt.seed = 7;
         r.domain = "d";
         r.player = identity::PlayerUuid{{1}};
       },
       [](LightningRequest& r) {
         r.bolt.seed = 7;
         r.domain = "d";
         r.player = identity::PlayerUuid{{1}};
       }},
  };
  for (const auto& c : cases) {
    // given and want start from the same baseline. change alters the input, and expect writes the
    // result the case wants.
    LightningRequest given = bolt({0, 200, 0}, {0, 64, 0});
    c.change(given);
    LightningRequest want = bolt({0, 200, 0}, {0, 64, 0});
    c.expect(want);
    const LightningRequest got = sanitise_lightning(given);
    EXPECT_EQ(got.bolt, want.bolt) << c.why;
    EXPECT_EQ(got.radius, want.radius) << c.why;
    EXPECT_EQ(got.domain, want.domain) << c.why;
    EXPECT_EQ(got.player, want.player) << c.why;
  }
}

// The pinned outputs catch any change to the mixing, to where the counter enters, or to the
// coordinate order.
TEST(LightningSeed, TheEngineSeedMixesTheCounterAndTheCoordinates) {
  const std::array<double, 6> points{0, 200, 0, 0, 64, 0};
  EXPECT_EQ(engine_seed(0, points), 0xDAD55B0283133C2DULL);
  EXPECT_EQ(engine_seed(1, points), 0xF6A4D044EE24DE76ULL);
  // -0.0 compares equal to 0.0 as a double but has a different bit pattern, so the seed must
  // differ.
  EXPECT_NE(engine_seed(0, {0, 200, 0, 0, 64, -0.0}), engine_seed(0, points)) << "-0 has its own bit pattern";
}

}  // namespace
}  // namespace vossik_core::lightning
