// Known answers come from sky_known_answers.py beside this file, an independent Python
// transcription of the stream and the draw.
#include "core/sky.hpp"

#include <gtest/gtest.h>

#include <cmath>

namespace vossik_core::sky {
namespace {

TEST(SkyWorldPosition, MatchesTheIndependentTranscription) {
  struct Row {
    std::uint64_t seed;
    std::int64_t x, y, z;
  };
  const Row rows[] = {
      {0x0000000000000000ULL, 65768361091613LL, -27943909168243LL, -222905576229095LL},
      {0x0000000000000001ULL, -58542132377624LL, 46653151512146LL, 310136258602142LL},
      {0x000000000000002AULL, 270014762878417LL, -64355432987213LL, -387370467185974LL},
      {0x0123456789ABCDEFULL, -269488096237182LL, -2762794494628LL, 115438520908355LL},
      {0xFFFFFFFFFFFFFFFFULL, -94446778297424LL, -126142203807830LL, 426678895950317LL},  // a second attempt
  };
  for (const Row& r : rows) {
    EXPECT_EQ(world_position(r.seed), (UniversalPos{r.x, r.y, r.z})) << r.seed;
    EXPECT_EQ(world_position(r.seed), world_position(r.seed));
  }
}

TEST(SkyWorldPosition, TheOriginIsReplaced) {
  EXPECT_EQ(world_position_from({0, 0, 0}), (UniversalPos{250'000'000'000'000, 0, 0}));
  EXPECT_EQ(world_position_from({0, 0, 1}), (UniversalPos{0, 0, 1}));
}

TEST(SkySamplePosition, LandsInsideTheBall) {
  detgen::rng::StreamRng stream(9, 0, 0, 0, "test:ball");
  for (int i = 0; i < 200; ++i) {
    const UniversalPos p = sample_position(stream, 1000);
    const double d = std::sqrt(static_cast<double>(p.x * p.x + p.y * p.y + p.z * p.z));
    EXPECT_LE(d, 1000.0);
  }
}

}  // namespace
}  // namespace vossik_core::sky
