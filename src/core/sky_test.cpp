// Known answers come from sky_known_answers.py beside this file, an independent Python
// transcription of the stream and the draw.
#include "core/sky.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <limits>

namespace vossik_core::sky {
namespace {

// Each seed must give the position written in its row, and a second call with the same seed must
// give the same position, so world_position keeps no state between calls.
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

// An all-zero triple is replaced by a fixed point on the x axis. A triple only one unit off zero
// passes through unchanged, so the replacement applies to the exact origin alone.
TEST(SkyWorldPosition, TheOriginIsReplaced) {
  EXPECT_EQ(world_position_from({0, 0, 0}), (UniversalPos{250'000'000'000'000, 0, 0}));
  EXPECT_EQ(world_position_from({0, 0, 1}), (UniversalPos{0, 0, 1}));
}

// All 200 draws come from one stream built from constant arguments, so the run repeats. Every
// point drawn for radius 1000 must lie within distance 1000 of the origin.
TEST(SkySamplePosition, LandsInsideTheBall) {
  detgen::rng::StreamRng stream(9, 0, 0, 0, "test:ball");
  for (int i = 0; i < 200; ++i) {
    const UniversalPos p = sample_position(stream, 1000);
    const double d = std::sqrt(static_cast<double>(p.x * p.x + p.y * p.y + p.z * p.z));
    EXPECT_LE(d, 1000.0);
  }
}

// Turns a 32-bit pattern into the float with exactly those bits, so expected values are written
// with no decimal rounding.
float bits(std::uint32_t b) { return std::bit_cast<float>(b); }

// FNV-1a 64 over each record as x, y, z (little-endian i64), id, magnitude bits and warmth
// bits (little-endian u32), the oracle's digest of a whole catalogue.
std::uint64_t digest(const std::vector<StarRecord>& stars) {
  // The state starts at the FNV-1a 64 offset basis. Each byte is XORed in and then multiplied by
  // the FNV prime, wrapping modulo 2^64 as unsigned arithmetic does.
  std::uint64_t h = 0xCBF29CE484222325ULL;
  // Feeds the low `bytes` bytes of v, least significant first, so the order is little-endian
  // whatever the host's byte order; an id of 16 fed as 4 bytes gives 0x10, 0, 0, 0.
  const auto eat = [&](std::uint64_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) {
      h = (h ^ ((v >> (8 * i)) & 0xFF)) * 0x100000001B3ULL;
    }
  };
  for (const StarRecord& s : stars) {
    // A negative coordinate converts to its two's-complement bit pattern, so its 8 bytes are those
    // of a little-endian i64.
    eat(static_cast<std::uint64_t>(s.position.x), 8);
    eat(static_cast<std::uint64_t>(s.position.y), 8);
    eat(static_cast<std::uint64_t>(s.position.z), 8);
    eat(s.id, 4);
    // Floats are hashed by their bits, so any change in them, even from 0 to -0, changes the
    // digest.
    eat(std::bit_cast<std::uint32_t>(s.magnitude), 4);
    eat(std::bit_cast<std::uint32_t>(s.warmth), 4);
  }
  return h;
}

// For each seed the digest covers every record, and the first, second and last records are written
// out in full so that a digest mismatch can be traced to a field. Floats are compared as bit
// patterns, so a change in the last bit fails.
TEST(SkyStarCatalog, MatchesTheIndependentTranscriptionBitForBit) {
  struct Known {
    std::int64_t x, y, z;
    std::uint32_t id, magnitude, warmth;
  };
  struct Row {
    std::uint64_t seed;
    std::uint64_t digest;
    Known first, second, last;
  };
  const Row rows[] = {
      {0x0000000000000000ULL,
       0xE7F4F3173C09D0BEULL,
       {491636753082275LL, -172286748886108LL, -812506914138794LL, 16u, 0x3EA24A95u, 0x3E33F6C4u},
       {-513360857963562LL, 268782138824462LL, 186141848564147LL, 17u, 0x3CD64243u, 0x3D5E5DC0u},
       {-344807267189025LL, 274052739143371LL, 438633799552917LL, 2063u, 0x3E4856A1u, 0x3F7ADCACu}},
      {0x0123456789ABCDEFULL,
       0xE9FC36E61F460406ULL,
       {-737663865089416LL, 185517907142639LL, -188183784484863LL, 16u, 0x3F4C8B66u, 0x3F7D6679u},
       {-192924976348876LL, 586774468421936LL, -311923027038574LL, 17u, 0x3C6F3EC4u, 0x3D8366B0u},
       {-502116084098815LL, 622565031051635LL, -563183546066284LL, 2063u, 0x329B7542u, 0x3E1B99A8u}},
  };
  for (const Row& r : rows) {
    const std::vector<StarRecord> stars = star_catalog(r.seed);
    ASSERT_EQ(stars.size(), STAR_COUNT);
    EXPECT_EQ(digest(stars), r.digest) << r.seed;
    // Index 2047 is the last record, since a catalogue holds 2048 as the next test asserts.
    const std::pair<std::size_t, Known> known[] = {{0, r.first}, {1, r.second}, {2047, r.last}};
    for (const auto& [index, k] : known) {
      const StarRecord& s = stars[index];
      EXPECT_EQ(s.position, (UniversalPos{k.x, k.y, k.z})) << r.seed << " star " << index;
      EXPECT_EQ(s.id, k.id);
      EXPECT_EQ(std::bit_cast<std::uint32_t>(s.magnitude), k.magnitude) << r.seed << " star " << index;
      EXPECT_EQ(std::bit_cast<std::uint32_t>(s.warmth), k.warmth) << r.seed << " star " << index;
    }
  }
}

// For seed 77 the ids run from 16 upward in catalogue order, magnitude and warmth lie in [0, 1),
// and every star is within 1e15 of the origin. The same seed must rebuild an equal catalogue and
// the next seed a different one.
TEST(SkyStarCatalog, IdsRangesAndBall) {
  const std::vector<StarRecord> stars = star_catalog(77);
  ASSERT_EQ(stars.size(), 2048U);
  for (std::size_t i = 0; i < stars.size(); ++i) {
    const StarRecord& s = stars[i];
    EXPECT_EQ(s.id, i + 16);
    EXPECT_TRUE(s.magnitude >= 0.0F && s.magnitude < 1.0F) << i;
    EXPECT_TRUE(s.warmth >= 0.0F && s.warmth < 1.0F) << i;
    // The squares are taken in long double because a coordinate near 10^15 squares to near 10^30,
    // far past the int64 range.
    const long double x = s.position.x, y = s.position.y, z = s.position.z;
    EXPECT_LE(std::sqrt(x * x + y * y + z * z), 1e15L) << i;
  }
  EXPECT_EQ(star_catalog(77), stars);
  EXPECT_NE(star_catalog(78), stars);
}

// Cosine and sine are compared bit for bit. The rows show that times a whole day apart give the
// same turn, that a negative time wraps into the day, and that a NaN or infinite time gives zero
// bits for both.
TEST(SkyTurn, MatchesTheIndependentTranscription) {
  struct Row {
    float time;
    std::uint32_t cosine, sine;
  };
  const Row rows[] = {
      {0.25F, 0x3F800000u, 0x00000000u},   // unturned
      {0.5F, 0x80000000u, 0x3F800000u},    // a quarter turn
      {1.25F, 0x3F800000u, 0x00000000u},   // a day later
      {-0.75F, 0x3F800000u, 0x00000000u},  // a negative time wraps up
      {0.0F, 0x00000000u, 0xBF800000u},
      {0.3F, 0x3F737840u, 0x3E9E375Eu},
      {-1.0F, 0x00000000u, 0xBF800000u},  // a remainder of -0
      {std::numeric_limits<float>::quiet_NaN(), 0x00000000u, 0x00000000u},
      {std::numeric_limits<float>::infinity(), 0x00000000u, 0x00000000u},
  };
  for (const Row& r : rows) {
    const auto [c, s] = turn(r.time);
    EXPECT_EQ(std::bit_cast<std::uint32_t>(c), r.cosine) << r.time;
    EXPECT_EQ(std::bit_cast<std::uint32_t>(s), r.sine) << r.time;
  }
}

// The origin is asserted first, so that a change in world_position fails here and not as a wrong
// sighting. A zero, infinite or NaN gaze finds nothing; every other row names the star found and
// its exact alignment.
TEST(SkyStarInView, TheCatalogueFromTheWorldPositionMatchesTheTranscription) {
  const std::vector<StarRecord> stars = star_catalog(0);
  const UniversalPos origin = world_position(0);
  ASSERT_EQ(origin, (UniversalPos{65768361091613LL, -27943909168243LL, -222905576229095LL}));
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  struct Row {
    const char* why;
    std::array<float, 3> gaze;
    float time;
    std::optional<StarSighting> found;
  };
  const Row rows[] = {
      {"a zero gaze", {0, 0, 0}, 0.25F, std::nullopt},
      {"an infinite component", {inf, 0, 0}, 0.25F, std::nullopt},
      {"a NaN component", {0, nan, 1}, 0.25F, std::nullopt},
      {"straight at star 21 on an unturned sky",
       {bits(0x3CCBD692u), bits(0x3D2779CCu), bits(0x3F7FB4E3u)},
       0.25F,
       StarSighting{21, bits(0x3F800000u)}},
      {"a long gaze early in the day", {1, 2, 3}, 0.1F, StarSighting{1997, bits(0x3F7FCD45u)}},
      {"late in the day", {-0.5F, 0.25F, 1}, 0.8F, StarSighting{2047, bits(0x3F7FFA34u)}},
      {"up at midnight", {0, 1, 0}, 0.0F, StarSighting{669, bits(0x3F7FECA6u)}},
      {"a time past one day", {3, -4, 0.5F}, 1.75F, StarSighting{1358, bits(0x3F7FE022u)}},
  };
  for (const Row& r : rows) {
    const auto got = star_in_view(stars, origin, r.gaze, r.time);
    ASSERT_EQ(got.has_value(), r.found.has_value()) << r.why;
    if (got) {
      EXPECT_EQ(got->id, r.found->id) << r.why;
      // The alignment is compared as bits, and the message prints the value found so that a near
      // miss can be read.
      EXPECT_EQ(std::bit_cast<std::uint32_t>(got->alignment), std::bit_cast<std::uint32_t>(r.found->alignment))
          << r.why << ": " << got->alignment;
    }
  }
}

// Hand-built catalogues isolate the rules. A star at the observer's own position is skipped, stars
// on one ray tie and the earlier in catalogue order wins, and the length of the gaze does not
// matter. Every sighting has an alignment of exactly 1.
TEST(SkyStarInView, TiesTheOriginAndWrappingDifferences) {
  const auto star = [](std::int64_t x, std::int64_t y, std::int64_t z, std::uint32_t id) {
    return StarRecord{{x, y, z}, id, 0, 0};
  };
  // A star at the observer's own position, two on one ray, one straight up the z axis.
  const std::vector<StarRecord> small = {star(0, 0, 0, 16), star(10, 0, 0, 17), star(30, 0, 0, 18), star(0, 0, 5, 19)};
  // Here star 18 comes before 17, so the same tie goes to 18.
  const std::vector<StarRecord> swapped = {small[0], small[2], small[1], small[3]};
  const std::vector<StarRecord> only_here = {small[0]};
  // Seen from x = -2, the difference max - (-2) wraps to min + 1, a negative x. A gaze along -x
  // therefore finds this star.
  const std::vector<StarRecord> far = {star(std::numeric_limits<std::int64_t>::max(), 0, 0, 16)};
  struct Row {
    const char* why;
    const std::vector<StarRecord>* stars;
    UniversalPos origin;
    std::array<float, 3> gaze;
    float time;
    std::optional<std::uint32_t> id;
  };
  const Row rows[] = {
      {"up at midnight is turned onto the ray; the earlier of the tie", &small, {}, {0, 1, 0}, 0.0F, 17},
      {"any gaze length; the earlier of the tie", &small, {}, {2, 0, 0}, 0.25F, 17},
      {"the tie in the other catalogue order", &swapped, {}, {1, 0, 0}, 0.25F, 18},
      {"along z the turn changes nothing", &small, {}, {0, 0, 1}, 0.25F, 19},
      {"a star at the origin is never considered", &only_here, {}, {1, 0, 0}, 0.25F, std::nullopt},
      {"the difference wraps past the i64 range", &far, {-2, 0, 0}, {-1, 0, 0}, 0.25F, 16},
  };
  for (const Row& r : rows) {
    const auto got = star_in_view(*r.stars, r.origin, r.gaze, r.time);
    ASSERT_EQ(got.has_value(), r.id.has_value()) << r.why;
    if (got) {
      EXPECT_EQ(got->id, *r.id) << r.why;
      EXPECT_EQ(got->alignment, 1.0F) << r.why;
    }
  }
}

}  // namespace
}  // namespace vossik_core::sky
