/*
 * Tests Weather's per-session delivery and its sky tables. Rainbow values set between reads are
 * handed once to the default session 0. forget_clouds drops both the cloud state and the cloud
 * map. A sky table uses the world-seed position until a registry is shared, and after that the
 * registry's position and override only for the exact domain id.
 */
#include "server/transport/endpoint/shared.hpp"

#include <gtest/gtest.h>

namespace vossik_server::transport::endpoint {
namespace {

using vossik_core::atmosphere::CloudMap;
using vossik_core::atmosphere::Clouds;
using vossik_core::atmosphere::Rainbow;
using vossik_core::identity::PlayerUuid;

// Players differ only in their first byte, which is enough to give separate slots.
PlayerUuid weather_player(std::uint8_t n) {
  PlayerUuid p;
  p.bytes[0] = n;
  return p;
}

// The second field is fixed at 0, so rows differ only by intensity.
Rainbow rainbow(float intensity) { return Rainbow{intensity, 0}; }

TEST(SharedWeather, EachValueIsSentOnce) {
  const std::optional<Rainbow> none;
  struct Row {
    const char* why;
    std::vector<std::vector<std::optional<Rainbow>>> turns;
    // What each turn sends: absent for nothing, else the record (or none for a clearing).
    std::vector<std::optional<std::optional<Rainbow>>> sent;
  };
  // In the third row, 0.5 then a clearing leaves the slot cleared, so the read yields a clearing.
  // In the fourth row, each change resets the given list and the slot ends at 0.5, so 0.5 is sent
  // once. The last row expects -0.0 to compare equal to 0.0, so the second set changes nothing.
  const Row rows[] = {
      {"a clearing never set is sent once", {{none}, {none}}, {none, std::nullopt}},
      {"the same value after it was sent", {{rainbow(0.5F)}, {rainbow(0.5F)}}, {rainbow(0.5F), std::nullopt}},
      {"set then cleared before the turn", {{rainbow(0.5F), none}}, {none}},
      {"set, cleared, set again before the turn", {{rainbow(0.5F), none, rainbow(0.5F)}}, {rainbow(0.5F)}},
      {"0.0 then -0.0", {{rainbow(0.0F)}, {rainbow(-0.0F)}}, {rainbow(0.0F), std::nullopt}},
  };
  for (const Row& r : rows) {
    // A fresh Weather per row, with an empty book and seed 1, keeps slots from carrying over
    // between rows.
    Weather w({}, 1);
    const PlayerUuid p = weather_player(1);
    for (std::size_t t = 0; t < r.turns.size(); ++t) {
      for (const auto& v : r.turns[t]) w.set_rainbow(p, v);
      // No session id is passed, so every turn reads as session 0 and a value already given to it
      // is not given again.
      const auto got = w.unsent_rainbow(p);
      ASSERT_EQ(got.has_value(), r.sent[t].has_value()) << r.why << ", turn " << t;
      if (got) {
        EXPECT_EQ(got->rainbow, *r.sent[t]) << r.why << ", turn " << t;
      }
    }
  }
}

TEST(SharedWeather, ForgetCloudsForgetsTheMapToo) {
  Weather w({}, 1);
  const PlayerUuid p = weather_player(2);
  w.set_clouds(p, Clouds{});
  CloudMap map;
  map.cover = {1};
  map.darkness = {2};
  w.set_cloud_map(p, map);
  // The slots are erased, so both reads find no slot and return nothing.
  w.forget_clouds(p);
  EXPECT_FALSE(w.unsent_clouds(p));
  EXPECT_FALSE(w.unsent_cloud_map(p));
  // The re-created slot starts cleared, so the same map is stored again and sent.
  w.set_cloud_map(p, map);
  const auto sent = w.unsent_cloud_map(p);
  ASSERT_TRUE(sent);
  EXPECT_EQ(sent->map, map);
}

// A book whose only domain is "tpl", with two frames and a 1200 day length. This lets frame counts
// tell the book's table apart from an override.
skies::SkyBook book_with_template() {
  skies::SkyBook book;
  book.day_length = 1200;
  skies::SkyWire wire;
  wire.frames.resize(2);
  book.domains.emplace("tpl", wire);
  return book;
}

TEST(SharedSkyTables, WithoutTheRegistryTheWorldPositionAndNoOverride) {
  Weather w(book_with_template(), 42);
  EXPECT_FALSE(w.has_runtime_sky("overworld"));
  const auto first = w.sky_table_for("tpl");
  EXPECT_EQ(first.universal_position, vossik_core::sky::world_position(42));
  EXPECT_EQ(w.sky_table_for("tpl").universal_position, first.universal_position) << "the same every call";
  EXPECT_EQ(first.frames.size(), 2U);
  EXPECT_EQ(first.day_length, 1200U);
}

TEST(SharedSkyTables, OverridesAndPositionsMatchTheIdExactly) {
  Weather w(book_with_template(), 42);
  auto domains = std::make_shared<SharedDomains>();
  // Registers "tpl" at 7,8,9 with a one-keyframe override.
  ASSERT_TRUE(
      domains->registry.register_domain("tpl", vossik_core::domain::Spec{vossik_core::domain::UniversalPos{7, 8, 9}}));
  vossik_core::domain::DomainSky sky;
  sky.keyframes.resize(1);
  sky.cave_fog = {0.5F, 0.5F, 0.5F};
  ASSERT_TRUE(domains->registry.set_sky("tpl", sky));
  ASSERT_TRUE(w.set_domains(domains));
  EXPECT_FALSE(w.set_domains(std::make_shared<SharedDomains>())) << "the slot is filled once";

  EXPECT_TRUE(w.has_runtime_sky("tpl"));
  EXPECT_FALSE(w.has_runtime_sky("tpl/k"));
  const auto exact = w.sky_table_for("tpl");
  EXPECT_EQ(exact.frames.size(), 1U) << "the override's keyframes";
  EXPECT_EQ(exact.cave_fog[0], 0.5F);
  EXPECT_EQ(exact.universal_position, (vossik_core::sky::UniversalPos{7, 8, 9}));
  // "tpl/k" has neither an override nor a position under its exact id, so it gets the world-seed
  // position and two frames.
  const auto longer = w.sky_table_for("tpl/k");
  EXPECT_EQ(longer.frames.size(), 2U) << "no override, the book's template table";
  EXPECT_EQ(longer.universal_position, vossik_core::sky::world_position(42));
}

}  // namespace
}  // namespace vossik_server::transport::endpoint
