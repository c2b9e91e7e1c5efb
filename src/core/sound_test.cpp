// The clamps of sound and loop requests.
#include "core/sound.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace vossik_core::sound {
namespace {

// Float infinity, used for the gain and, converted, for a double coordinate.
constexpr float INF = std::numeric_limits<float>::infinity();

// Each case runs through both sanitisers with the same inputs, so the sound and loop clamps must
// agree. The entity must pass through untouched. The case with x at 1e12 shows that a large finite
// coordinate is kept.
TEST(SoundSanitise, GainRadiusAndPositionOfASoundAndALoop) {
  struct Case {
    const char* why;
    float radius, gain;
    std::array<double, 3> pos;
    float want_radius, want_gain;
    std::array<double, 3> want_pos;
  };
  const Case cases[] = {
      {"a NaN radius is 16", std::nanf(""), 1, {0, 0, 0}, 16, 1, {0, 0, 0}},
      {"radius 10000 is 512", 10000, 1, {0, 0, 0}, 512, 1, {0, 0, 0}},
      {"radius -1 is 0", -1, 1, {0, 0, 0}, 0, 1, {0, 0, 0}},
      {"an infinite gain is 1", 16, INF, {0, 0, 0}, 16, 1, {0, 0, 0}},
      {"gain 9 is 8", 16, 9, {0, 0, 0}, 16, 8, {0, 0, 0}},
      {"gain -3 is 0", 16, -3, {0, 0, 0}, 16, 0, {0, 0, 0}},
      {"x NaN, y 5, z 1 plays at (0, 5, 1)", 16, 1, {std::nan(""), 5, 1}, 16, 1, {0, 5, 1}},
      {"an infinite z is 0, no other bound", 16, 1, {1e12, 0, -INFINITY}, 16, 1, {1e12, 0, 0}},
  };
  for (const auto& c : cases) {
    PlayRequest play{"m:s", c.pos[0], c.pos[1], c.pos[2], c.radius, c.gain, ent::EntityId{5}, std::nullopt};
    const PlayRequest p = sanitise(play);
    EXPECT_EQ(p.radius, c.want_radius) << c.why;
    EXPECT_EQ(p.gain, c.want_gain) << c.why;
    EXPECT_EQ((std::array<double, 3>{p.x, p.y, p.z}), c.want_pos) << c.why;
    EXPECT_EQ(p.entity, ent::EntityId{5}) << c.why;

    LoopRequest loop{"m:l", "m:s", c.pos[0], c.pos[1], c.pos[2], c.radius, c.gain, true, std::nullopt, 0};
    const LoopRequest l = sanitise_loop(loop);
    EXPECT_EQ(l.radius, c.want_radius) << c.why;
    EXPECT_EQ(l.gain, c.want_gain) << c.why;
    EXPECT_EQ((std::array<double, 3>{l.x, l.y, l.z}), c.want_pos) << c.why;
  }
}

// A fade of up to 1200 is kept as given, 1200 included; 5000 becomes exactly MAX_FADE_TICKS.
TEST(SoundSanitise, ALoopFadesAtMost1200Ticks) {
  for (const auto& [in, out] : {std::pair{0u, 0u}, {1200u, 1200u}, {5000u, 1200u}}) {
    LoopRequest loop;
    loop.fade_ticks = in;
    EXPECT_EQ(sanitise_loop(loop).fade_ticks, out) << in;
  }
}

}  // namespace
}  // namespace vossik_core::sound
