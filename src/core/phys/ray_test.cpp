// The cell ray: which cell it stops at, through which face, and where its reach ends.
#include "core/phys/ray.hpp"

#include <gtest/gtest.h>

#include "core/phys/test_world.hpp"

namespace vossik_core::phys::ray {
namespace {

using namespace phys::testing;
using Cell = std::array<std::int32_t, 3>;

TEST(Ray, StopsAtTheFirstBlockingCellWithTheFaceItEntered) {
  TestWorld w;
  // One air chunk holds cells 0 to 47 on each axis, so cell 48 on x lies in a chunk that is not
  // resident.
  w.air({0, 0, 0}, {0, 0, 0});
  w.cells({1, 0, 0}, {1, 0, 0}, STONE);  // east of the corner cell
  w.cells({0, 0, 1}, {0, 0, 1}, STONE);  // north of it
  w.cells({6, 5, 5}, {6, 5, 5}, STONE);
  w.cells({5, 2, 5}, {5, 2, 5}, GRASS);  // a tuft stops sight
  // Traces: from 0.5 along (1,0,1) the x and z boundaries come at the same distance and the tie
  // goes to z, so cell 0,0,1 is hit through its -z face although 1,0,0 is stone too. From x 3.5
  // heading +x the ray enters cells 4, 5 and 6 at 0.5, 1.5 and 2.5, so a reach of 2.5 hits cell 6
  // and 2.49 does not.
  struct Case {
    const char* name;
    std::array<float, 3> o, d;
    float max;
    std::optional<RayHit> hit;
  } cases[] = {
      {"a corner crossed exactly steps along z first",
       {0.5f, 0.5f, 0.5f},
       {1, 0, 1},
       10,
       RayHit{2, Cell{0, 0, 1}, Cell{0, 0, -1}}},
      {"entered at exactly the maximum is hit",
       {3.5f, 5.5f, 5.5f},
       {1, 0, 0},
       2.5f,
       RayHit{0, Cell{6, 5, 5}, Cell{-1, 0, 0}}},
      {"entered just past the maximum is not", {3.5f, 5.5f, 5.5f}, {1, 0, 0}, 2.49f, std::nullopt},
      {"the direction need not be a unit",
       {3.5f, 5.5f, 5.5f},
       {7, 0, 0},
       2.5f,
       RayHit{0, Cell{6, 5, 5}, Cell{-1, 0, 0}}},
      {"downward onto a tuft, entering its top",
       {5.5f, 9.5f, 5.5f},
       {0, -1, 0},
       20,
       RayHit{1, Cell{5, 2, 5}, Cell{0, 1, 0}}},
      {"an eye inside a solid cell hits it on the dominant axis",
       {1.5f, 0.5f, 0.5f},
       {0.2f, -1, 0.5f},
       5,
       RayHit{1, Cell{1, 0, 0}, Cell{0, 1, 0}}},
      {"dominance ties go to x", {1.5f, 0.5f, 0.5f}, {-1, 1, 1}, 5, RayHit{0, Cell{1, 0, 0}, Cell{1, 0, 0}}},
      {"a zero direction sees nothing", {3.5f, 5.5f, 5.5f}, {0, 0, 0}, 10, std::nullopt},
      {"a non-finite origin sees nothing", {NAN, 5.5f, 5.5f}, {1, 0, 0}, 10, std::nullopt},
      {"a NaN reach sees nothing", {3.5f, 5.5f, 5.5f}, {1, 0, 0}, NAN, std::nullopt},
      {"a chunk that is not resident blocks",
       {44.5f, 20.5f, 20.5f},
       {1, 0, 0},
       10,
       RayHit{0, Cell{48, 20, 20}, Cell{-1, 0, 0}}},
  };
  // The sight view blocks at GRASS, though the body view's passable list holds it; the ray from x
  // 44.5 stops at 48, the first cell of the missing chunk.
  const auto view = w.sight();
  for (const Case& c : cases) EXPECT_EQ(cast(view, c.o, c.d, c.max), c.hit) << c.name;
}

TEST(Ray, EnterBoxGivesTheEntryDistanceAndZeroFromInside) {
  // The box spans x 2 to 3. An eye at x 0 heading +x enters it at 2. From x 4 both slab distances
  // are negative, so far drops below near, which starts at 0.
  const std::array<float, 3> lo{2, 0, 0}, hi{3, 1, 1};
  struct Case {
    const char* name;
    std::array<float, 3> eye, d;
    std::optional<float> t;
  } cases[] = {
      {"straight at the face", {0, 0.5f, 0.5f}, {1, 0, 0}, 2.0f},
      {"from inside", {2.5f, 0.5f, 0.5f}, {1, 0, 0}, 0.0f},
      {"parallel outside the span misses", {0, 1.5f, 0.5f}, {1, 0, 0}, std::nullopt},
      {"parallel on the span's edge counts", {0, 1.0f, 0.5f}, {1, 0, 0}, 2.0f},
      {"behind the eye misses", {4, 0.5f, 0.5f}, {1, 0, 0}, std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(enter_box(c.eye, c.d, lo, hi), c.t) << c.name;
}

}  // namespace
}  // namespace vossik_core::phys::ray
