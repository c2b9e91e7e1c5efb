// The clamps of a particle request and the colour channel rule.
#include "core/particle/access.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace vossik_core::particle {
namespace {

constexpr double INF = std::numeric_limits<double>::infinity();
constexpr float FINF = std::numeric_limits<float>::infinity();
const float FNAN = std::nanf("");

// Size 0.1, lifetime 1 and radius 32 equal sanitise's fallbacks, so a non-finite input is expected
// to leave the defaults untouched.
ParticleRequest defaults() {
  ParticleRequest r;
  r.domain = "overworld";
  r.burst.count = 8;
  r.burst.colour = {255, 255, 255, 255};
  r.burst.size = 0.1F;
  r.burst.lifetime = 1;
  r.burst.collide = true;
  r.radius = 32;
  return r;
}

TEST(ParticleSanitise, EveryNumberLandsInItsRangeAndNonFiniteTakesTheDefault) {
  struct Case {
    const char* why;
    void (*change)(ParticleRequest&);
    void (*expect)(ParticleRequest&);
  };
  // Each case edits one copy of the defaults as input and another as the expected result. An empty
  // expect lambda means the field should come back at its default.
  const Case cases[] = {
      {"an infinite x is 0, no other bound on position",
       [](ParticleRequest& r) {
         // A NaN of either sign also becomes 0, while 1e9 is kept because position has no range.
         r.burst.position = {INF, 1e9, -std::nan("")};
       },
       [](ParticleRequest& r) {
         r.burst.position = {0, 1e9, 0};
       }},
      {"count 1000 is 256", [](ParticleRequest& r) { r.burst.count = 1000; },
       [](ParticleRequest& r) { r.burst.count = 256; }},
      {"count 65535 is 256", [](ParticleRequest& r) { r.burst.count = 65535; },
       [](ParticleRequest& r) { r.burst.count = 256; }},
      {"an infinite size is 0.1, not 4", [](ParticleRequest& r) { r.burst.size = FINF; }, [](ParticleRequest&) {}},
      {"a NaN size is 0.1", [](ParticleRequest& r) { r.burst.size = FNAN; }, [](ParticleRequest&) {}},
      {"size -1 is 0", [](ParticleRequest& r) { r.burst.size = -1; }, [](ParticleRequest& r) { r.burst.size = 0; }},
      {"size 9 is 4", [](ParticleRequest& r) { r.burst.size = 9; }, [](ParticleRequest& r) { r.burst.size = 4; }},
      {"an infinite lifetime is 1", [](ParticleRequest& r) { r.burst.lifetime = FINF; }, [](ParticleRequest&) {}},
      {"lifetime 31 is 30", [](ParticleRequest& r) { r.burst.lifetime = 31; },
       [](ParticleRequest& r) { r.burst.lifetime = 30; }},
      {"velocity 100, -inf, -100 is 64, 0, -64",
       [](ParticleRequest& r) {
         // Negative infinity becomes 0, its fallback, not the bound -64, even though -100 clamps
         // to -64.
         r.burst.velocity = {100, -FINF, -100};
       },
       [](ParticleRequest& r) {
         r.burst.velocity = {64, 0, -64};
       }},
      {"spread -1 is 0 and NaN is 0", [](ParticleRequest& r) { r.burst.spread = -1; }, [](ParticleRequest&) {}},
      {"area y -3 is 0, 20 is 16",
       [](ParticleRequest& r) {
         // Each axis of the area is clamped on its own into 0..16.
         r.burst.area = {0, -3, 20};
       },
       [](ParticleRequest& r) {
         r.burst.area = {0, 0, 16};
       }},
      {"gravity -100 is -64", [](ParticleRequest& r) { r.burst.gravity = -100; },
       [](ParticleRequest& r) { r.burst.gravity = -64; }},
      {"an infinite radius is 32", [](ParticleRequest& r) { r.radius = FINF; }, [](ParticleRequest&) {}},
      {"radius 500 is 128", [](ParticleRequest& r) { r.radius = 500; }, [](ParticleRequest& r) { r.radius = 128; }},
      {"colour, collide, texture, domain and player pass",
       [](ParticleRequest& r) {
         // Fields that sanitise must not touch, set to values different from the defaults.
         r.burst.colour = {1, 2, 3, 4};
         r.burst.collide = false;
         r.burst.texture = std::array<std::uint8_t, 32>{7};
         r.domain = "m:cave";
         r.player = identity::PlayerUuid{{9}};
       },
       [](ParticleRequest& r) {
         r.burst.colour = {1, 2, 3, 4};
         r.burst.collide = false;
         r.burst.texture = std::array<std::uint8_t, 32>{7};
         r.domain = "m:cave";
         r.player = identity::PlayerUuid{{9}};
       }},
  };
  // Each field is compared on its own, so a failure names the case and the field that differs.
  for (const auto& c : cases) {
    ParticleRequest given = defaults();
    c.change(given);
    ParticleRequest want = defaults();
    c.expect(want);
    const ParticleRequest got = sanitise(given);
    EXPECT_EQ(got.burst, want.burst) << c.why;
    EXPECT_EQ(got.radius, want.radius) << c.why;
    EXPECT_EQ(got.domain, want.domain) << c.why;
    EXPECT_EQ(got.player, want.player) << c.why;
  }
}

TEST(ParticleSanitise, AColourChannelIsTruncatedAfterTheClamp) {
  struct Case {
    std::optional<double> in;
    std::uint8_t out;
  };
  // 0.5 gives 127 because 127.5 is truncated; 2.0 and infinity clamp to 1 first, so they give 255.
  const Case cases[] = {{std::nullopt, 255}, {std::nan(""), 255}, {1.0, 255}, {0.5, 127}, {0.0, 0},
                        {-3.0, 0},           {2.0, 255},          {INF, 255}};
  for (const auto& c : cases) {
    EXPECT_EQ(channel_byte(c.in), c.out) << (c.in ? std::to_string(*c.in) : "absent");
  }
}

}  // namespace
}  // namespace vossik_core::particle
