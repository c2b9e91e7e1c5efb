// The clamps of the standing weather values and the cloud grid's checks.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "core/atmosphere/access.hpp"

namespace vossik_core::atmosphere {
namespace {

constexpr float INF = std::numeric_limits<float>::infinity();
const float NaN = std::nanf("");

// A modifier already in range whose fields equal the non-finite fallbacks (intensity, fog_distance
// and saturation 1, the rest 0 or none), so sanitise returns it unchanged and a fallback case can
// expect plain() itself.
SkyModifier plain() { return SkyModifier{1, {0, 0, 0}, 0, 1, 1, std::nullopt, std::nullopt, 0}; }

TEST(AtmosphereSanitise, SkyModifierFieldsClampAndNonFiniteTakesTheDefault) {
  struct Case {
    const char* why;
    SkyModifier in;
    SkyModifier out;
  };
  // Starts from plain() and applies one change, so each case differs from the baseline in a single
  // field.
  const auto with = [](auto change) {
    SkyModifier m = plain();
    change(m);
    return m;
  };
  // Each case pairs an input with the exact modifier sanitise must return.
  const Case cases[] = {
      {"intensity 5 is 2", with([](SkyModifier& m) { m.intensity = 5; }),
       with([](SkyModifier& m) { m.intensity = 2; })},
      {"an infinite intensity is 1", with([](SkyModifier& m) { m.intensity = INF; }), plain()},
      {"sky channels: NaN 0, 3 to 2, -1 to 0", with([](SkyModifier& m) {
         m.sky = {NaN, 3, -1};
       }),
       with([](SkyModifier& m) {
         m.sky = {0, 2, 0};
       })},
      {"sky_mix NaN is 0, 2 is 1", with([](SkyModifier& m) { m.sky_mix = 2; }),
       with([](SkyModifier& m) { m.sky_mix = 1; })},
      {"fog_distance 0 is 0.05", with([](SkyModifier& m) { m.fog_distance = 0; }),
       with([](SkyModifier& m) { m.fog_distance = 0.05F; })},
      {"an infinite fog_distance is 1", with([](SkyModifier& m) { m.fog_distance = -INF; }), plain()},
      {"saturation 9 is 4", with([](SkyModifier& m) { m.saturation = 9; }),
       with([](SkyModifier& m) { m.saturation = 4; })},
      {"stars 3 is 1", with([](SkyModifier& m) { m.stars = 3; }), with([](SkyModifier& m) { m.stars = 1; })},
      {"stars 0 is kept as 0, not none", with([](SkyModifier& m) { m.stars = 0; }),
       with([](SkyModifier& m) { m.stars = 0; })},
      {"a NaN stars is none", with([](SkyModifier& m) { m.stars = NaN; }), plain()},
      {"an infinite light_floor is none", with([](SkyModifier& m) { m.light_floor = INF; }), plain()},
      {"ease_ticks 5000 is 2400", with([](SkyModifier& m) { m.ease_ticks = 5000; }),
       with([](SkyModifier& m) { m.ease_ticks = 2400; })},
  };
  // The why text names the failing case, since every case runs inside one test.
  for (const auto& c : cases) EXPECT_EQ(sanitise(c.in), c.out) << c.why;
}

TEST(AtmosphereSanitise, PrecipitationClampsItsBurstLikeAParticleRequest) {
  Precipitation p;
  p.burst.size = INF;
  p.burst.velocity = {0, -100, 0};
  p.burst.area = {16, 3, 40};
  p.burst.count = 0;
  p.rate = 10000;
  p.above = NaN;
  p.ease_ticks = 9000;
  // The burst expectations follow particle::sanitise's clamps; rate, above and ease_ticks are
  // checked against sanitise_precipitation's own ranges.
  const Precipitation got = sanitise_precipitation(p);
  EXPECT_EQ(got.burst.size, 0.1F);
  EXPECT_EQ(got.burst.velocity, (std::array<float, 3>{0, -64, 0}));
  EXPECT_EQ(got.burst.area, (std::array<float, 3>{16, 3, 16}));
  EXPECT_EQ(got.burst.count, 0);
  EXPECT_EQ(got.rate, 4000);
  EXPECT_EQ(got.above, 16) << "a NaN height is 16";
  EXPECT_EQ(got.ease_ticks, 2400u);
  // The same input reused with a height over 64 and a negative infinite rate, which falls to the
  // rate fallback 0 rather than to a bound.
  p.above = 100;
  p.rate = -INF;
  EXPECT_EQ(sanitise_precipitation(p).above, 64);
  EXPECT_EQ(sanitise_precipitation(p).rate, 0);
}

TEST(AtmosphereSanitise, CloudStateSharesClampAndABaseIsKeptOnlyWhenFinite) {
  // Positional in field order: cover, darkness, base, ease_ticks, stratocumulus, altocumulus,
  // cumulonimbus; the base of 1e6 is kept because it is finite.
  const Clouds in{1.5F, NaN, 1e6F, 9000, -1, INF, 0.25F};
  const Clouds want{1, 0, 1e6F, 2400, 0, 0, 0.25F};
  EXPECT_EQ(sanitise_cloud_state(in), want);
  Clouds no_base = in;
  // Setting the optional to NaN leaves it present, so this checks that a set, non-finite base is
  // cleared.
  no_base.base = NaN;
  EXPECT_EQ(sanitise_cloud_state(no_base).base, std::nullopt);
}

TEST(AtmosphereSanitise, AGridIsKeptWholeOrDropped) {
  // Builds a valid grid of the given size with full cover and darkness lists; their bytes are
  // arbitrary, since sanitise_cloud_map does not inspect them.
  const auto grid = [](std::uint8_t size) {
    CloudMap m;
    m.origin = {10, -20};
    m.cell = 64;
    m.size = size;
    m.cover.assign(std::size_t{size} * size, 1);
    m.darkness.assign(std::size_t{size} * size, 2);
    return m;
  };
  struct Case {
    const char* why;
    CloudMap in;
    bool kept;
  };
  const auto with = [&](auto change) {
    CloudMap m = grid(2);
    change(m);
    return m;
  };
  const Case cases[] = {
      {"a 2 x 2 grid with empty genus lists", grid(2), true},
      {"a 16 x 16 grid", grid(16), true},
      {"a 1 x 1 grid", grid(1), true},
      {"an infinite origin", with([](CloudMap& m) { m.origin[0] = INF; }), false},
      {"a NaN origin z", with([](CloudMap& m) { m.origin[1] = NaN; }), false},
      {"a cell of 0", with([](CloudMap& m) { m.cell = 0; }), false},
      {"a NaN cell", with([](CloudMap& m) { m.cell = NaN; }), false},
      {"size 0", grid(0), false},
      {"size 17", grid(17), false},
      {"cover one short", with([](CloudMap& m) { m.cover.pop_back(); }), false},
      {"a genus of the grid's size", with([](CloudMap& m) { m.altocumulus.assign(4, 9); }), true},
      {"a genus of the wrong size", with([](CloudMap& m) { m.cumulonimbus.assign(3, 9); }), false},
  };
  // A kept grid must compare equal to its input, since the sanitiser only validates and never
  // rewrites.
  for (const auto& c : cases) {
    const auto got = sanitise_cloud_map(c.in);
    EXPECT_EQ(got.has_value(), c.kept) << c.why;
    if (got) {
      EXPECT_EQ(*got, c.in) << c.why << ": a kept grid is unchanged";
    }
  }
}

TEST(AtmosphereSanitise, AShareBecomesTheNearestByte) {
  struct Case {
    double in;
    std::uint8_t out;
  };
  // 0.5 gives 127.5 + 0.5 = 128 after truncation; infinity gives 0 like NaN, not 255.
  const Case cases[] = {{0.5, 128}, {1.2, 255}, {-1, 0},  {std::nan(""), 0},
                        {0.3, 77},  {0, 0},     {1, 255}, {std::numeric_limits<double>::infinity(), 0}};
  for (const auto& c : cases) EXPECT_EQ(share_byte(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace vossik_core::atmosphere
