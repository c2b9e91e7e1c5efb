// Patches: each field's check and clamp, and what counts as taken.
#include "core/ent/access.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <limits>

namespace vossik_core::ent::access {
namespace {

constexpr float NaN = std::numeric_limits<float>::quiet_NaN();
constexpr float INF = std::numeric_limits<float>::infinity();

// A baseline with health 10 of 20, speed 1 and a non-default tint, so clamps and untouched fields
// are visible.
Entity mob() {
  Entity e;
  e.transform = component::Transform::from_world(1, 2, 3);
  e.transform.yaw = 0.5f;
  e.transform.pitch = -0.25f;
  e.velocity = {0.1f, 0.2f, 0.3f};
  e.speed = 1;
  e.health = component::Health{10, 20};
  e.tint = {10, 20, 30};
  e.source = "m";
  return e;
}

TEST(Patch, EachFieldIsCheckedAndClampedOnItsOwn) {
  struct Case {
    const char* name;
    Patch patch;
    bool took;
    std::function<void(Entity&)> change;  // what the patch does to mob()
    Entity start = mob();
  } cases[] = {
      {"empty", {}, false, [](Entity&) {}},
      {"health clamps to max", {.health = 50}, true, [](Entity& e) { e.health->current = 20; }},
      {"health needs health",
       {.health = 50},
       false,
       [](Entity&) {},
       [] {
         // No health component, so a health patch has nothing to write and is not taken.
         Entity e = mob();
         e.health.reset();
         return e;
       }()},
      {"speed clamps to 16", {.speed = 100.0f}, true, [](Entity& e) { e.speed = 16; }},
      {"speed 0 roots", {.speed = 0.0f}, true, [](Entity& e) { e.speed = 0; }},
      {"subnormal speed", {.speed = 1e-45f}, true, [](Entity& e) { e.speed = 1e-45f; }},
      {"negative speed ignored", {.speed = -1.0f}, false, [](Entity&) {}},
      {"NaN speed ignored", {.speed = NaN}, false, [](Entity&) {}},
      {"infinite speed ignored", {.speed = INF}, false, [](Entity&) {}},
      {"equal yaw counts", {.yaw = 0.5f}, true, [](Entity&) {}},
      {"infinite pitch ignored", {.pitch = -INF}, false, [](Entity&) {}},
      {"velocity",
       {.velocity = std::array<float, 3>{1, 2, 3}},
       true,
       [](Entity& e) {
         e.velocity = {1, 2, 3};
       }},
      {"velocity with NaN ignored", {.velocity = std::array<float, 3>{1, NaN, 3}}, false, [](Entity&) {}},
      {"teleport keeps the look",
       {.pos = std::array<double, 3>{-0.5, 64, 31.5}},
       true,
       [](Entity& e) {
         // Trace for -0.5, 64, 31.5: -0.5/16 lies below 0, giving chunk -1 and (-0.5+16)*3 = 46.5
         // cells. 64/16 gives chunk 4 and 0 cells. 31.5/16 gives chunk 1 and (31.5-16)*3 = 46.5.
         e.transform.chunk = {-1, 4, 1};
         e.transform.local = {46.5f, 0, 46.5f};
       }},
      {"NaN position skipped alone",
       {.pos = std::array<double, 3>{1, std::nan(""), 1}, .anim = 3},
       true,
       [](Entity& e) { e.anim = 3; }},
      {"flash leaves the tint",
       {.flash = Flash{{1, 2, 3}, 6}},
       true,
       [](Entity& e) {
         // Both the total and remaining ticks start at 6, and the tint is left as it was.
         e.flash = component::TintFlash{6, 6, {1, 2, 3}};
       }},
      {"flash 0 clears",
       {.flash = Flash{{1, 2, 3}, 0}},
       true,
       [](Entity& e) { e.flash.reset(); },
       [] {
         // This start already carries a flash, so clearing it is visible.
         Entity e = mob();
         e.flash = component::TintFlash{9, 4, {7, 7, 7}};
         return e;
       }()},
      {"tint",
       {.tint = std::array<std::uint8_t, 3>{255, 255, 255}},
       true,
       [](Entity& e) {
         e.tint = {255, 255, 255};
       }},
      {"drive",
       {.drive = phys::Intent{{1, 0}, phys::Gait::Sprint, true, false}},
       true,
       [](Entity& e) {
         e.drive = {{1, 0}, phys::Gait::Sprint, true, false};
       }},
      {"drive with an infinite walk ignored",
       {.drive = phys::Intent{{INF, 0}, phys::Gait::Walk, true, true}},
       false,
       [](Entity&) {}},
      {"data replaced",
       {.data = std::vector<std::uint8_t>{1, 2}},
       true,
       [](Entity& e) {
         e.data = std::vector<std::uint8_t>{1, 2};
       }},
  };
  // One copy of the start is patched and another gets the expected change by hand. Comparing whole
  // entities catches any field a patch touched that it should not have.
  for (Case& c : cases) {
    Entity e = c.start;
    Entity want = c.start;
    c.change(want);
    // The taken flag is checked separately, since a patch can be taken without changing anything,
    // as in `equal yaw counts`.
    EXPECT_EQ(c.patch.apply(e), c.took) << c.name;
    EXPECT_EQ(e, want) << c.name;
  }
}

TEST(Patch, NeverTouchesWhatItDoesNotName) {
  Entity e = mob();
  // `mob()` leaves these fields empty, so they are filled here to make the unchanged check
  // meaningful.
  e.collider = phys::Shape{1.8f, 5.4f};
  e.model = "m:cow";
  e.nametag = component::Nametag::text("Daisy");
  const Entity before = e;
  Patch p;
  p.speed = 2;
  p.anim = 1;
  ASSERT_TRUE(p.apply(e));
  EXPECT_EQ(e.collider, before.collider);
  EXPECT_EQ(e.model, before.model);
  EXPECT_EQ(e.nametag, before.nametag);
  EXPECT_EQ(e.transform, before.transform);
  EXPECT_EQ(e.health, before.health);
}

}  // namespace
}  // namespace vossik_core::ent::access
