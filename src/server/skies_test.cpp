#include "server/skies.hpp"

#include <gtest/gtest.h>

namespace vossik_server::skies {
namespace {

SkyWire wire(float time, float fog) {
  SkyWire w;
  vossik_core::proto::SkyFrame f;
  f.time = time;
  w.frames.push_back(f);
  w.cave_fog = {fog, fog, fog};
  return w;
}

TEST(SkyBookWire, ExactThenTemplateThenDefault) {
  SkyBook book;
  book.domains.emplace("dungeon", wire(0.1F, 0.1F));
  struct Row {
    const char* why;
    const char* domain;
    bool with_default;
    std::optional<float> fog;
  };
  const Row rows[] = {
      {"the exact id", "dungeon", false, 0.1F},
      {"an instance falls back to its template", "dungeon/k1", false, 0.1F},
      {"only the text before the first slash", "dungeon/a/b", false, 0.1F},
      {"the default sky", "overworld", true, 0.9F},
      {"nothing at all", "overworld", false, std::nullopt},
      {"a longer id is not its prefix", "dungeons", false, std::nullopt},
  };
  for (const Row& r : rows) {
    SkyBook b = book;
    if (r.with_default) b.default_sky = wire(0.5F, 0.9F);
    const SkyWire* got = b.wire_for(r.domain);
    ASSERT_EQ(got != nullptr, r.fog.has_value()) << r.why;
    if (got) {
      EXPECT_EQ(got->cave_fog[0], *r.fog) << r.why;
    }
  }
}

TEST(SkyBookTable, OverrideThenTableThenNothing) {
  SkyBook book;
  book.day_length = 24000;
  book.domains.emplace("dungeon", wire(0.25F, 0.2F));
  const vossik_core::sky::UniversalPos at{1, -2, 3};

  const auto table = book.table_for_with("dungeon/x", at, nullptr);
  EXPECT_EQ(table.day_length, 24000U);
  ASSERT_EQ(table.frames.size(), 1U);
  EXPECT_EQ(table.frames[0].time, 0.25F);
  EXPECT_EQ(table.universal_position, at);
  EXPECT_EQ(table.cave_fog[0], 0.2F);

  vossik_core::domain::DomainSky over;
  over.keyframes.resize(1);
  over.keyframes[0].time = 0.75F;
  over.keyframes[0].stars = 0.5F;
  over.cave_fog = {0.3F, 0.3F, 0.3F};
  const auto overridden = book.table_for_with("dungeon", at, &over);
  EXPECT_EQ(overridden.day_length, 24000U) << "the day length stays the book's";
  ASSERT_EQ(overridden.frames.size(), 1U);
  EXPECT_EQ(overridden.frames[0].time, 0.75F);
  EXPECT_EQ(overridden.frames[0].stars, 0.5F);
  EXPECT_EQ(overridden.cave_fog[0], 0.3F);

  const auto bare = book.table_for_with("elsewhere", at, nullptr);
  EXPECT_EQ(bare.day_length, 0U);
  EXPECT_TRUE(bare.frames.empty());
  EXPECT_EQ(bare.cave_fog, (vossik_core::proto::Vec3{0.05F, 0.05F, 0.06F}));
}

}  // namespace
}  // namespace vossik_server::skies
