#include "core/ent/replicate.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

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
      {"radius_along_x", {8, 0, 0}, true},      {"one_further_along_x", {9, 0, 0}, false},
      {"radius_along_minus_z", {0, 0, -8}, true}, {"corner_outside_circle", {6, 0, 6}, false},
      {"inside_circle", {5, 0, 6}, true},       {"vertical_radius_up", {0, 3, 0}, true},
      {"vertical_radius_down", {0, -3, 0}, true}, {"one_above_vertical", {0, 4, 0}, false},
      {"far_edge_of_the_i32_range", {std::numeric_limits<std::int32_t>::min(), 0, 0}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Entities store;
    const EntityId id = store.spawn(at(c.chunk));
    Tracker t;
    const Update u = t.update(store, {0, 0, 0}, 8, 3, std::nullopt, ALL);
    EXPECT_EQ(spawned(u), c.seen ? std::vector<EntityId>{id} : std::vector<EntityId>{});
  }
  // Differences past 32 bits do not wrap into view.
  Entities store;
  store.spawn(at({std::numeric_limits<std::int32_t>::max(), 0, 0}));
  Tracker t;
  EXPECT_TRUE(t.update(store, {std::numeric_limits<std::int32_t>::min(), 0, 0}, 255, 255, std::nullopt, ALL).empty());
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
              {"nan", std::nanf(""), 0},
              {"infinite", std::numeric_limits<float>::infinity(), 0}};
  for (const auto& c : yaws) EXPECT_EQ(yaw_byte(c.yaw), c.byte) << c.name;
  const struct {
    const char* name;
    float pitch;
    std::int8_t byte;
  } pitches[] = {{"three_radians", 3, 127},   {"straight_down", -PI / 2, -127}, {"level", 0, 0},
                 {"nan", std::nanf(""), 0}, {"minus_infinity", -std::numeric_limits<float>::infinity(), -127}};
  for (const auto& c : pitches) EXPECT_EQ(pitch_byte(c.pitch), c.byte) << c.name;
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

}  // namespace
}  // namespace vossik_core::ent::replicate
