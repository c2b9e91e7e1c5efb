/*
 * Tests Presentation's per-player outbound state: HUD value sets, particle bursts and badges. HUD
 * sets are compared with the last set sent, per player and mod, and each take returns the changed
 * sets ordered by mod id, with values ordered by key. Bursts queue in arrival order up to 256.
 * Badges keep one per entity, for at most 64 entities, and come out by entity id. Each take
 * empties what it returned.
 */
#include "server/transport/endpoint/shared.hpp"

#include <gtest/gtest.h>

#include <cmath>

namespace vossik_server::transport::endpoint {
namespace {

using vossik_core::identity::PlayerUuid;

// Test players differ only in their first byte.
PlayerUuid presentation_player(std::uint8_t n) {
  PlayerUuid p;
  p.bytes[0] = n;
  return p;
}

TEST(SharedHud, SetsAreSentOnlyWhenTheyDifferFromWhatWasSent) {
  const HudValueMap a{{"hp", 10.0}, {"name", std::string("ada")}};
  const HudValueMap b{{"hp", 9.0}};
  const HudValueMap zero{{"x", 0.0}};
  const HudValueMap minus_zero{{"x", -0.0}};
  struct Row {
    const char* why;
    std::vector<std::vector<HudValueMap>> turns;  // sets per turn
    std::vector<std::size_t> messages;            // messages taken after each turn
  };
  // Each row runs on a fresh Presentation, and each turn ends with one unsent_hud_values call.
  const Row rows[] = {
      {"A, B, A before a turn sends A once", {{a, b, a}}, {1}},
      {"the same set after it was sent sends nothing", {{a}, {a}}, {1, 0}},
      {"0.0 then -0.0 is no change", {{zero}, {minus_zero}}, {1, 0}},
      {"a first empty set is sent", {{HudValueMap{}}}, {1}},
      {"clearing later is sent", {{a}, {HudValueMap{}}}, {1, 1}},
  };
  for (const Row& r : rows) {
    Presentation hud;
    const PlayerUuid p = presentation_player(1);
    for (std::size_t t = 0; t < r.turns.size(); ++t) {
      for (const auto& set : r.turns[t]) hud.set_hud_values(p, "m", set);
      const auto got = hud.unsent_hud_values(p);
      EXPECT_EQ(got.size(), r.messages[t]) << r.why << ", turn " << t;
      // Checked only where `a` was the last set of the first turn. Its two values come out by key,
      // so "hp" precedes "name".
      if (!got.empty() && t == 0 && r.turns[t].back() == a) {
        ASSERT_EQ(got[0].values.size(), 2U) << r.why;
        EXPECT_EQ(got[0].values[0].first, "hp") << r.why;
      }
    }
  }
  // NaN never compares equal to itself, so an identical NaN set after a send still counts as a
  // change.
  Presentation nan;
  nan.set_hud_values(presentation_player(1), "m", {{"x", std::nan("")}});
  nan.unsent_hud_values(presentation_player(1));
  nan.set_hud_values(presentation_player(1), "m", {{"x", std::nan("")}});
  EXPECT_EQ(nan.unsent_hud_values(presentation_player(1)).size(), 1U) << "a NaN equals nothing";
}

TEST(SharedHud, ModsInByteOrderOfTheirIds) {
  Presentation hud;
  const PlayerUuid p = presentation_player(2);
  hud.set_hud_values(p, "mod_b", {{"z", true}, {"a", 1.0}});
  hud.set_hud_values(p, "mod", {{"k", false}});
  const auto got = hud.unsent_hud_values(p);
  ASSERT_EQ(got.size(), 2U);
  // "mod" is a byte prefix of "mod_b", so it sorts first. Within mod_b, key "a" precedes "z".
  EXPECT_EQ(got[0].mod_id, "mod") << "a prefix first";
  EXPECT_EQ(got[1].mod_id, "mod_b");
  EXPECT_EQ(got[1].values[0].first, "a");
  // A player with nothing set gets no messages.
  EXPECT_TRUE(hud.unsent_hud_values(presentation_player(3)).empty());
}

TEST(SharedBursts, TheQueueHoldsAtMost256) {
  Presentation out;
  const PlayerUuid p = presentation_player(1);
  vossik_core::particle::Burst burst;
  for (int i = 0; i < 256; ++i) {
    burst.count = static_cast<std::uint16_t>(i);
    ASSERT_TRUE(out.queue_particles(p, burst));
  }
  EXPECT_FALSE(out.queue_particles(p, burst));
  const auto taken = out.take_particles(p);
  ASSERT_EQ(taken.size(), 256U);
  EXPECT_EQ(taken[0].count, 0);
  EXPECT_EQ(taken[255].count, 255);
  EXPECT_TRUE(out.take_particles(p).empty());
  EXPECT_TRUE(out.queue_particles(p, burst));
}

TEST(SharedBadges, OneWaitsPerEntityAtMost64Entities) {
  Presentation out;
  const PlayerUuid p = presentation_player(1);
  vossik_core::particle::Badge badge;
  // Entities are queued from 64 down to 1, so the ascending order of the take comes from the
  // queue, not from arrival. Entity 7 lands at index 6.
  for (std::uint64_t e = 64; e > 0; --e) {
    badge.entity = e;
    badge.count = 1;
    ASSERT_TRUE(out.queue_badge(p, badge));
  }
  badge.entity = 65;
  EXPECT_FALSE(out.queue_badge(p, badge)) << "a 65th entity";
  badge.entity = 7;
  badge.count = 9;
  // A replacement for a waiting entity is accepted even with all 64 slots taken.
  EXPECT_TRUE(out.queue_badge(p, badge)) << "a later badge for a waiting entity replaces it";
  const auto taken = out.take_badges(p);
  ASSERT_EQ(taken.size(), 64U);
  EXPECT_EQ(taken[0].entity, 1U) << "by entity id";
  EXPECT_EQ(taken[6].count, 9) << "the later one wins";
  EXPECT_TRUE(out.take_badges(p).empty());
}

}  // namespace
}  // namespace vossik_server::transport::endpoint
