/*
 * Tests the sky book. The first test covers the lookup order: exact id, template before the first
 * slash, default sky, or nothing. The second covers how `table_for_with` picks an override, a
 * table or neither, and what day length and fog each gives. The last two cover how
 * `from_registered` takes the world's day length and keeps each sky's frames, start time and fog.
 */
#include "server/skies.hpp"

#include <gtest/gtest.h>

namespace vossik_server::skies {
namespace {

// One frame at `time` and a uniform fog, so the fog's first component tells which wire a lookup
// found.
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
  // Rows sharing "overworld" differ only in whether a default is present; "dungeons" checks that
  // the exact id does not match by prefix.
  const Row rows[] = {
      {"the exact id", "dungeon", false, 0.1F},
      {"an instance falls back to its template", "dungeon/k1", false, 0.1F},
      {"only the text before the first slash", "dungeon/a/b", false, 0.1F},
      {"the default sky", "overworld", true, 0.9F},
      {"nothing at all", "overworld", false, std::nullopt},
      {"a longer id is not its prefix", "dungeons", false, std::nullopt},
  };
  for (const Row& r : rows) {
    // Each row works on a copy, so the default added for one row does not leak into the next.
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

  // "dungeon/x" has no table of its own and takes the template's, with the book's day length and
  // the given position.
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

  // No table and no default: the bare message with day length 0 and the default fog, {0.05, 0.05,
  // 0.06}.
  const auto bare = book.table_for_with("elsewhere", at, nullptr);
  EXPECT_EQ(bare.day_length, 0U);
  EXPECT_TRUE(bare.frames.empty());
  EXPECT_EQ(bare.cave_fog, (vossik_core::proto::Vec3{0.05F, 0.05F, 0.06F}));
}

// Every sky from this helper has start time 0.5 and fog {0.1, 0.2, 0.3}; skies differ by domain,
// day length and the time of their one keyframe.
vossik_core::script::vm::Sky sky(std::optional<std::string> domain, std::uint32_t day_length, float time) {
  vossik_core::script::vm::Sky s;
  s.mod_id = "m";
  s.domain = std::move(domain);
  s.day_length_ticks = day_length;
  s.start_time = 0.5F;
  s.cave_fog = {0.1F, 0.2F, 0.3F};
  s.keyframes.resize(1);
  s.keyframes[0].time = time;
  return s;
}

TEST(SkyBookFromRegistered, OneClockForTheWorld) {
  const vossik_core::sky::UniversalPos at{7, 8, 9};
  struct Row {
    const char* why;
    std::vector<vossik_core::script::vm::Sky> skies;  // in the reader's order
    std::uint32_t day_length;
    const char* domain;          // a domain whose table is asked for
    std::optional<float> frame;  // the time of its one frame, none for no frames
  };
  // In the two-domain rows, "a" comes first, so its 50 ticks become the world day; "c" has no
  // table and there is no default.
  const Row rows[] = {
      {"no sky at all", {}, 0, "overworld", std::nullopt},
      {"the default sky's day, though a domain sky sorts first",
       {sky(std::nullopt, 24000, 0.1F), sky("dungeon", 100, 0.2F)},
       24000,
       "dungeon/k",
       0.2F},
      {"a domain without its own sky takes the default",
       {sky(std::nullopt, 24000, 0.1F), sky("dungeon", 100, 0.2F)},
       24000,
       "overworld",
       0.1F},
      {"no default: the first domain's day", {sky("a", 50, 0.3F), sky("b", 100, 0.4F)}, 50, "b", 0.4F},
      {"no default, a third domain has nothing", {sky("a", 50, 0.3F), sky("b", 100, 0.4F)}, 50, "c", std::nullopt},
  };
  for (const Row& r : rows) {
    const SkyBook book = SkyBook::from_registered(r.skies);
    EXPECT_EQ(book.day_length, r.day_length) << r.why;
    // The book holds a sky exactly when at least one was registered.
    EXPECT_EQ(book.holds_a_sky(), !r.skies.empty()) << r.why;
    const auto table = book.table_for_with(r.domain, at, nullptr);
    if (r.frame) {
      EXPECT_EQ(table.day_length, r.day_length) << r.why;
      ASSERT_EQ(table.frames.size(), 1U) << r.why;
      EXPECT_EQ(table.frames[0].time, *r.frame) << r.why;
      EXPECT_EQ(table.cave_fog, (vossik_core::proto::Vec3{0.1F, 0.2F, 0.3F})) << r.why;
    } else {
      EXPECT_EQ(table.day_length, 0U) << r.why;
      EXPECT_TRUE(table.frames.empty()) << r.why;
      EXPECT_EQ(table.cave_fog, (vossik_core::proto::Vec3{0.05F, 0.05F, 0.06F})) << r.why;
    }
  }
}

TEST(SkyBookFromRegistered, WiresKeepFramesStartAndFog) {
  auto s = sky("dungeon", 100, 0.25F);
  // The copied second keyframe is then changed, so the test can see that frames keep their order
  // and their own fields.
  s.keyframes.push_back(s.keyframes[0]);
  s.keyframes[1].time = 0.75F;
  s.keyframes[1].gamma = 2;
  const SkyBook book = SkyBook::from_registered({s});
  // The only sky has a domain, so no default sky is filed.
  ASSERT_FALSE(book.default_sky);
  const SkyWire* wire = book.wire_for("dungeon");
  ASSERT_NE(wire, nullptr);
  ASSERT_EQ(wire->frames.size(), 2U);
  EXPECT_EQ(wire->frames[1].time, 0.75F);
  EXPECT_EQ(wire->frames[1].gamma, 2.0F);
  EXPECT_EQ(wire->start_time, 0.5F);
  EXPECT_EQ(wire->cave_fog, (std::array<float, 3>{0.1F, 0.2F, 0.3F}));
}

}  // namespace
}  // namespace vossik_server::skies
