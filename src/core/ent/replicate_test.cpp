#include "core/ent/replicate.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "core/detgen/trig.hpp"
#include "core/num.hpp"

namespace vossik_core::ent::replicate {
namespace {

constexpr float PI = 3.14159265F;
const auto ALL = [](EntityId) { return true; };

Entity at(coords::ChunkPos chunk, std::array<float, 3> local = {24, 24, 24}) {
  Entity e;
  e.transform.chunk = chunk;
  e.transform.local = local;
  e.source = "m:mob";
  return e;
}

std::vector<EntityId> spawned(const Update& u) {
  std::vector<EntityId> out;
  for (const Spawn& s : u.spawns) out.push_back(s.id);
  return out;
}

TEST(Replicate, TheViewIsACylinderWithInclusiveRadii) {
  const struct {
    const char* name;
    coords::ChunkPos chunk;
    bool seen;
  } cases[] = {
      {"radius_along_x", {8, 0, 0}, true},
      {"one_further_along_x", {9, 0, 0}, false},
      {"radius_along_minus_z", {0, 0, -8}, true},
      {"corner_outside_circle", {6, 0, 6}, false},
      {"inside_circle", {5, 0, 6}, true},
      {"vertical_radius_up", {0, 3, 0}, true},
      {"vertical_radius_down", {0, -3, 0}, true},
      {"one_above_vertical", {0, 4, 0}, false},
      {"far_edge_of_the_i32_range", {std::numeric_limits<std::int32_t>::min(), 0, 0}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Entities store;
    const EntityId id = store.spawn(at(c.chunk));
    Tracker t;
    const Update u = t.update(store, {0, 0, 0}, 8, 3, std::nullopt, ALL);
    EXPECT_EQ(spawned(u), c.seen ? std::vector<EntityId>{id} : std::vector<EntityId>{});
    ColumnIndex index;
    index.build(store);
    Tracker indexed;
    EXPECT_EQ(spawned(indexed.update(store, index, {0, 0, 0}, 8, 3, std::nullopt, ALL)), spawned(u)) << "indexed";
  }
  // Differences past 32 bits do not wrap into view.
  Entities store;
  store.spawn(at({std::numeric_limits<std::int32_t>::max(), 0, 0}));
  Tracker t;
  EXPECT_TRUE(t.update(store, {std::numeric_limits<std::int32_t>::min(), 0, 0}, 255, 255, std::nullopt, ALL).empty());
  ColumnIndex index;
  index.build(store);
  EXPECT_TRUE(
      t.update(store, index, {std::numeric_limits<std::int32_t>::min(), 0, 0}, 255, 255, std::nullopt, ALL).empty());
}

// A viewer reading only the columns of its view hears exactly what a viewer walking the whole
// store hears, while entities move between chunks, leave, and new ones take their slots; for a
// crowd in one small area, for one with a group at the far edge of the coordinates, and for one
// whose group comes and goes between updates.
TEST(Replicate, AnIndexedUpdateHearsWhatAWalkOverTheStoreHears) {
  const struct {
    const char* name;
    int far_from;  // the steps from which and until which a group stays at the far edge
    int far_until;
  } cases[] = {{"a_crowd_with_a_group_at_the_far_edge", 0, 30},
               {"a_crowd_in_a_small_area", 30, 30},
               {"a_crowd_whose_far_group_comes_and_goes", 10, 20}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::mt19937 rng(7);
    const auto coord = [&rng](int span) {
      return static_cast<std::int32_t>(rng() % static_cast<unsigned>(2 * span + 1)) - span;
    };
    Entities store;
    std::vector<EntityId> ids;
    for (int i = 0; i < 400; ++i) ids.push_back(store.spawn(at({coord(12), coord(4), coord(12)})));
    const std::int32_t edge = std::numeric_limits<std::int32_t>::max();
    std::vector<EntityId> far;
    const auto far_group = [&] {
      for (int i = 0; i < 20; ++i) far.push_back(store.spawn(at({edge - coord(3) - 3, 0, edge - coord(3) - 3})));
    };
    if (c.far_from == 0) far_group();
    struct Viewer {
      coords::ChunkPos chunk;
      std::uint8_t horizontal;
      std::uint8_t vertical;
      int every = 1;           // updated on every such step only, so hands may change and change back between
      bool alternate = false;  // reads a second index on odd steps, whose hands numbers are its own
      Tracker walk;
      Tracker indexed;
    };
    std::vector<Viewer> viewers;
    viewers.push_back({{0, 0, 0}, 4, 4, 1, false, {}, {}});
    viewers.push_back({{5, -2, -7}, 3, 1, 1, false, {}, {}});
    viewers.push_back({{0, 0, 0}, 32, 16, 1, false, {}, {}});
    viewers.push_back({{edge, 0, edge}, 4, 2, 1, false, {}, {}});
    viewers.push_back({{-12, 4, 12}, 0, 0, 1, false, {}, {}});
    viewers.push_back({{0, 0, 0}, 32, 16, 3, false, {}, {}});
    viewers.push_back({{0, 0, 0}, 32, 16, 1, true, {}, {}});
    // Hands come and go and come back: the same hands again must not be news, other hands must.
    const std::optional<inventory::Stack> held[] = {
        std::nullopt, inventory::Stack{5, 27, std::nullopt, std::nullopt, std::nullopt},
        inventory::Stack{5, 27, std::nullopt, std::nullopt, std::string("worn")}};
    ColumnIndex index, other;
    std::size_t armed = 0;
    for (int step = 0; step < 30; ++step) {
      if (step != 0 && step == c.far_from) far_group();
      if (step == c.far_until) {
        for (EntityId id : far) ASSERT_TRUE(store.despawn(id));
        far.clear();
      }
      for (int k = 0; k < 30; ++k) {
        if (Entity* e = store.get_mut(ids[rng() % 60])) e->hands.main = held[rng() % 3];
      }
      for (int k = 0; k < 40; ++k) {
        const EntityId id = ids[rng() % ids.size()];
        if (Entity* e = store.get_mut(id)) {
          e->transform.chunk = {coord(12), coord(4), coord(12)};
          e->transform.local[0] = static_cast<float>(rng() % 48);
        }
      }
      for (int k = 0; k < 10; ++k) {
        const std::size_t i = rng() % ids.size();
        (void)store.despawn(ids[i]);
        ids[i] = store.spawn(at({coord(12), coord(4), coord(12)}));
      }
      index.build(store);
      other.build(store);
      for (auto& v : viewers) {
        if (step % v.every != 0) continue;
        SCOPED_TRACE(::testing::Message() << "step " << step << " viewer at " << v.chunk.x << "," << v.chunk.z
                                          << " every " << v.every << (v.alternate ? ", alternating" : ""));
        const auto own = std::optional<EntityId>(ids[static_cast<std::size_t>(step) % ids.size()]);
        const auto odd = [](EntityId id) { return id.value % 5 != 0; };
        const ColumnIndex& read = v.alternate && step % 2 == 1 ? other : index;
        const Update a = v.walk.update(store, v.chunk, v.horizontal, v.vertical, own, odd);
        const Update b = v.indexed.update(store, read, v.chunk, v.horizontal, v.vertical, own, odd);
        EXPECT_EQ(a.spawns, b.spawns);
        EXPECT_EQ(a.removed, b.removed);
        EXPECT_EQ(a.deltas, b.deltas);
        EXPECT_EQ(a.armed, b.armed);
        EXPECT_EQ(v.walk.size(), v.indexed.size());
        armed += a.armed.size();
      }
    }
    std::size_t seen = 0;
    for (const auto& v : viewers) seen += v.walk.size();
    EXPECT_GT(seen, 300u) << "the viewers see a good part of the store";
    EXPECT_GT(armed, 100u) << "hands changes were heard";
  }
}

TEST(Replicate, DeltasFollowTheTwelfthOfACellAgainstThePreviousUpdate) {
  const struct {
    const char* name;
    float step;
    int deltas;  // over 10 updates after the spawn
  } cases[] = {{"tenth_of_a_cell_per_tick", 0.1F, 10}, {"twentieth_of_a_cell_per_tick", 0.05F, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Entities store;
    const EntityId id = store.spawn(at({0, 0, 0}, {10, 10, 10}));
    Tracker t;
    ASSERT_EQ(t.update(store, {0, 0, 0}, 4, 4, std::nullopt, ALL).spawns.size(), 1U);
    int deltas = 0;
    for (int i = 0; i < 10; ++i) {
      store.get_mut(id)->transform.local[0] += c.step;
      store.get_mut(id)->velocity = {static_cast<float>(i), 0, 0};  // velocity alone is no news
      deltas += static_cast<int>(t.update(store, {0, 0, 0}, 4, 4, std::nullopt, ALL).deltas.size());
    }
    EXPECT_EQ(deltas, c.deltas);
  }
}

TEST(Replicate, YawAndPitchBytes) {
  const struct {
    const char* name;
    float yaw;
    std::uint8_t byte;
  } yaws[] = {{"minus_quarter_turn", -PI / 2, 192},
              {"full_turn", 2 * PI, 0},
              {"a_hair_below_zero", -1e-7F, 255},
              {"zero", 0, 0},
              {"minus_zero", -0.0F, 0},
              {"a_hair_below_a_turn", std::nextafter(detgen::trig::TWO_PI, 0.0F), 255},
              {"full_turn_back", -detgen::trig::TWO_PI, 0},
              {"a_hair_short_of_a_turn_back", -std::nextafter(detgen::trig::TWO_PI, 0.0F), 0},
              {"a_turn_and_a_quarter", 5 * PI / 2, 64},
              {"a_turn_and_a_quarter_back", -5 * PI / 2, 192},
              {"many_turns", 1e9F, 0},
              {"nan", std::nanf(""), 0},
              {"infinite", std::numeric_limits<float>::infinity(), 0},
              {"minus_infinite", -std::numeric_limits<float>::infinity(), 0}};
  for (const auto& c : yaws) EXPECT_EQ(yaw_byte(c.yaw), c.byte) << c.name;
  const struct {
    const char* name;
    float pitch;
    std::int8_t byte;
  } pitches[] = {{"three_radians", 3, 127},
                 {"straight_down", -PI / 2, -127},
                 {"level", 0, 0},
                 {"straight_up", detgen::trig::HALF_PI, 127},
                 {"a_hair_above_level", 1e-30F, 0},
                 {"a_hair_below_level", -1e-30F, 0},
                 {"nan", std::nanf(""), 0},
                 {"infinity", std::numeric_limits<float>::infinity(), 127},
                 {"minus_infinity", -std::numeric_limits<float>::infinity(), -127}};
  for (const auto& c : pitches) EXPECT_EQ(pitch_byte(c.pitch), c.byte) << c.name;
}

// The bytes as their definition reads: the remainder of the turn by fmod, wrapped into 0..1,
// scaled and cast saturating; pitch clamped, scaled and cast saturating. std::clamp passes a
// NaN through, as the conversion's own clamps do.
std::uint8_t yaw_byte_by_definition(float yaw) {
  float f = std::fmod(yaw / detgen::trig::TWO_PI, 1.0F);
  if (f < 0) f = f + 1.0F;
  return num::saturating_cast<std::uint8_t>(std::clamp(f * 256.0F, 0.0F, 255.0F));
}
std::int8_t pitch_byte_by_definition(float pitch) {
  const float p = std::clamp(pitch, -detgen::trig::HALF_PI, detgen::trig::HALF_PI);
  return num::saturating_cast<std::int8_t>(std::clamp(p / detgen::trig::HALF_PI * 127.0F, -128.0F, 127.0F));
}

TEST(Replicate, YawAndPitchBytesMatchTheirDefinitionForEveryKindOfFloat) {
  std::vector<float> samples;
  // A spread over every exponent and sign: one bit pattern in 65,521.
  for (std::uint64_t bits = 0; bits <= 0xFFFF'FFFFU; bits += 65'521) {
    samples.push_back(std::bit_cast<float>(static_cast<std::uint32_t>(bits)));
  }
  // Both sides of the edges where the remainder or the clamps change course.
  for (const float edge :
       {0.0F, detgen::trig::TWO_PI, -detgen::trig::TWO_PI, 2 * detgen::trig::TWO_PI, -2 * detgen::trig::TWO_PI,
        detgen::trig::HALF_PI, -detgen::trig::HALF_PI, detgen::trig::TWO_PI / 256, -detgen::trig::TWO_PI / 256}) {
    float up = edge, down = edge;
    for (int i = 0; i < 64; ++i) {
      samples.push_back(up);
      samples.push_back(down);
      up = std::nextafter(up, std::numeric_limits<float>::infinity());
      down = std::nextafter(down, -std::numeric_limits<float>::infinity());
    }
  }
  for (const float v : samples) {
    ASSERT_EQ(yaw_byte(v), yaw_byte_by_definition(v)) << "yaw " << v;
    ASSERT_EQ(pitch_byte(v), pitch_byte_by_definition(v)) << "pitch " << v;
  }
}

TEST(Replicate, AFlashEasesBackToTheTintOneDeltaPerChange) {
  Entities store;
  Entity e = at({0, 0, 0});
  e.flash = component::TintFlash{6, 6, {255, 140, 140}};
  const EntityId id = store.spawn(e);
  Tracker t;
  const Update first = t.update(store, {0, 0, 0}, 2, 2, std::nullopt, ALL);
  ASSERT_EQ(first.spawns.size(), 1U);
  EXPECT_EQ(first.spawns[0].tint, (Rgb{255, 140, 140}));

  const struct {
    std::optional<std::uint16_t> remaining;  // none: the flash has ended
    Rgb tint;
  } steps[] = {{3, {255, 198, 198}}, {std::nullopt, {255, 255, 255}}};
  for (const auto& s : steps) {
    Entity& live = *store.get_mut(id);
    if (s.remaining) {
      live.flash->remaining = *s.remaining;
    } else {
      live.flash.reset();
    }
    const Update u = t.update(store, {0, 0, 0}, 2, 2, std::nullopt, ALL);
    ASSERT_EQ(u.deltas.size(), 1U);
    EXPECT_EQ(u.deltas[0].tint, s.tint);
  }
  EXPECT_TRUE(t.update(store, {0, 0, 0}, 2, 2, std::nullopt, ALL).empty()) << "nothing changed";
}

TEST(Replicate, OwnBodyClearDespawnsAndHands) {
  Entities store;
  const EntityId own = store.spawn(at({0, 0, 0}));
  const EntityId a = store.spawn(at({1, 0, 0}));
  const EntityId b = store.spawn(at({0, 0, 1}));
  const EntityId hidden = store.spawn(at({0, 0, 0}));
  Tracker t;
  const auto visible = [&](EntityId id) { return id != hidden; };
  EXPECT_EQ(spawned(t.update(store, {0, 0, 0}, 2, 2, own, visible)), (std::vector<EntityId>{a, b}));

  // A hands change is news of its own; the place did not change.
  store.get_mut(a)->hands.main = inventory::Stack{5, 27, std::nullopt, std::nullopt, std::nullopt};
  Update u = t.update(store, {0, 0, 0}, 2, 2, own, visible);
  ASSERT_EQ(u.armed.size(), 1U);
  EXPECT_EQ(u.armed[0].id, a);
  EXPECT_EQ(u.armed[0].hands, store.get(a)->hands);
  EXPECT_TRUE(u.deltas.empty());

  // After clear everything in view spawns again and nothing is removed.
  t.clear();
  u = t.update(store, {0, 0, 0}, 2, 2, own, visible);
  EXPECT_EQ(spawned(u), (std::vector<EntityId>{a, b}));
  EXPECT_TRUE(u.removed.empty());

  // A despawn in view is removed; a new occupant of its slot spawns; removals by id.
  ASSERT_TRUE(store.despawn(b));
  ASSERT_TRUE(store.despawn(a));
  const EntityId reused = store.spawn(at({0, 0, 0}));
  ASSERT_EQ(reused.slot(), a.slot());
  u = t.update(store, {0, 0, 0}, 2, 2, own, visible);
  EXPECT_EQ(u.removed, (std::vector<EntityId>{a, b}));
  EXPECT_EQ(spawned(u), std::vector<EntityId>{reused});
  EXPECT_EQ(t.size(), 1U);

  // Leaving view and coming back: removed once, spawned again.
  store.get_mut(reused)->transform.chunk = {5, 0, 0};
  EXPECT_EQ(t.update(store, {0, 0, 0}, 2, 2, own, visible).removed, std::vector<EntityId>{reused});
  store.get_mut(reused)->transform.chunk = {0, 0, 0};
  EXPECT_EQ(spawned(t.update(store, {0, 0, 0}, 2, 2, own, visible)), std::vector<EntityId>{reused});
}

// A viewer that lost updates is sent its view afresh with a removal of everything it may still
// hold: a removal in an update it never took is told again, unless the entity is back in view;
// one it took is not, and nor is one of an entity whose spawn it never took.
TEST(Replicate, AResendSpawnsTheViewAfreshAndRemovesWhatTheViewerMayStillHold) {
  struct Case {
    const char* name;
    bool spawn_taken;    // the client took the update that spawned both
    bool removal_taken;  // the client took the update carrying the removal
    bool resend;
    bool back_in_view;  // the removed entity came back into view before the resend
    std::vector<std::string> removed;
    std::vector<std::string> spawned;
  };
  const std::vector<Case> cases = {
      {"a lost removal is told again", true, false, true, false, {"gone"}, {"stays"}},
      {"a removal taken is not", true, true, true, false, {}, {"stays"}},
      {"without a resend (the control) a quiet view says nothing", true, false, false, false, {}, {}},
      {"an entity back in view spawns, not removed", true, false, true, true, {}, {"stays", "gone"}},
      {"an entity whose spawn was never taken is not removed", false, false, true, false, {}, {"stays"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Entities store;
    const EntityId stays = store.spawn(at({0, 0, 0}));
    const EntityId gone = store.spawn(at({1, 0, 0}));
    const auto name = [&](EntityId id) { return id == stays ? std::string("stays") : std::string("gone"); };
    Tracker t;
    ASSERT_EQ(spawned(t.update(store, {0, 0, 0}, 2, 2, std::nullopt, ALL)), (std::vector<EntityId>{stays, gone}));
    t.queued(1);
    store.get_mut(gone)->transform.chunk = {9, 0, 0};
    ASSERT_EQ(t.update(store, {0, 0, 0}, 2, 2, std::nullopt, ALL).removed, std::vector<EntityId>{gone});
    t.queued(1);
    const std::uint64_t taken = c.spawn_taken ? (c.removal_taken ? 2 : 1) : 0;
    t.taken(taken);
    if (c.back_in_view) store.get_mut(gone)->transform.chunk = {0, 0, 1};
    if (c.resend) t.dropped(taken);
    const Update u = t.update(store, {0, 0, 0}, 2, 2, std::nullopt, ALL);
    std::vector<std::string> removed, spawns;
    for (const EntityId id : u.removed) removed.push_back(name(id));
    for (const EntityId id : spawned(u)) spawns.push_back(name(id));
    EXPECT_EQ(removed, c.removed);
    EXPECT_EQ(spawns, c.spawned);
    EXPECT_TRUE(u.deltas.empty());
    // The resend is one update: the next one says only what changed.
    const Update after = t.update(store, {0, 0, 0}, 2, 2, std::nullopt, ALL);
    EXPECT_TRUE(after.spawns.empty() && after.deltas.empty());
  }
}

// A client that takes nothing for a long time, while entities come into its view and leave it
// again every tick, and its outbox overflows and is sent again and again: what the tracker keeps
// stays what that client took, never every entity that came and went. The control takes every
// update at once, and ends holding what is in view.
TEST(Replicate, WhatIsKeptForAStuckClientStaysWithinWhatItHolds) {
  for (const bool stuck : {false, true}) {
    SCOPED_TRACE(stuck ? "stuck" : "taking (control)");
    Entities store;
    std::vector<EntityId> resident;
    for (int i = 0; i < 8; ++i) resident.push_back(store.spawn(at({0, 0, 0})));
    Tracker t;
    static_cast<void>(t.update(store, {0, 0, 0}, 2, 2, std::nullopt, ALL));
    t.queued(1);
    t.taken(1);
    std::uint64_t queued = 1;
    std::uint64_t waiting = 0;
    std::optional<EntityId> passing;
    std::size_t most_kept = 0;
    for (int tick = 0; tick < 1'600; ++tick) {
      // One mob comes into view and the last one is gone.
      if (passing) static_cast<void>(store.despawn(*passing));
      passing = store.spawn(at({1, 0, 0}));
      const Update u = t.update(store, {0, 0, 0}, 2, 2, std::nullopt, ALL);
      if (u.empty()) continue;
      t.queued(1);
      ++queued;
      if (!stuck) {
        t.taken(queued);
        continue;
      }
      // Past 60 waiting the outbox drops them all, and the view is sent again.
      if (++waiting > 60) {
        t.dropped(1);
        queued = 1;
        waiting = 0;
      }
      most_kept = std::max(most_kept, t.held().size());
    }
    if (stuck) {
      EXPECT_EQ(t.held(), resident) << "the stuck client holds only what it took before it stopped";
      EXPECT_LE(most_kept, resident.size());
    } else {
      EXPECT_EQ(t.held().size(), resident.size() + 1) << "the residents and the mob in view now";
    }
    EXPECT_LE(t.memory_bytes(), 64U * 1024U);
  }
}

TEST(Replicate, MemoryFollowsWhatIsInViewAndDropsBackAfterASpike) {
  Entities store;
  std::vector<EntityId> quiet;
  for (int i = 0; i < 10; ++i) quiet.push_back(store.spawn(at({0, 0, 0})));
  Tracker t;
  static_cast<void>(t.update(store, {0, 0, 0}, 2, 2, std::nullopt, ALL));
  const std::size_t before = t.memory_bytes();
  EXPECT_LE(before, 10U * 300U + 8192U) << "a few hundred bytes an entity";

  // A spike: 10,000 entities in view, and as many more out of view, which cost nothing.
  std::vector<EntityId> spike;
  for (int i = 0; i < 10'000; ++i) spike.push_back(store.spawn(at({0, 0, 1})));
  for (int i = 0; i < 10'000; ++i) spike.push_back(store.spawn(at({40, 0, 0})));
  Update u = t.update(store, {0, 0, 0}, 2, 2, std::nullopt, ALL);
  EXPECT_EQ(u.spawns.size(), 10'000U);
  EXPECT_EQ(t.size(), 10'010U);
  EXPECT_LE(t.memory_bytes(), 10'010U * 300U) << "only what is in view is held";
  EXPECT_GT(t.memory_bytes(), 10'000U * 32U);

  for (EntityId id : spike) ASSERT_TRUE(store.despawn(id));
  u = t.update(store, {0, 0, 0}, 2, 2, std::nullopt, ALL);
  EXPECT_EQ(u.removed.size(), 10'000U);
  EXPECT_TRUE(std::is_sorted(u.removed.begin(), u.removed.end()));
  EXPECT_EQ(t.size(), 10U);
  EXPECT_LE(t.memory_bytes(), before + 8192U) << "the spike's high-water mark is given back";

  // The ten that stayed were never news; one that moves still is.
  store.get_mut(quiet[3])->transform.local[0] += 1;
  u = t.update(store, {0, 0, 0}, 2, 2, std::nullopt, ALL);
  ASSERT_EQ(u.deltas.size(), 1U);
  EXPECT_EQ(u.deltas[0].entity, quiet[3].value);
  EXPECT_TRUE(u.spawns.empty() && u.removed.empty());
}

}  // namespace
}  // namespace vossik_core::ent::replicate
