// The entity store: id handout and reuse, stale ids, retirement, and the scans.
#include "core/ent/store.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace vossik_core::ent {

// Reaches the slot generations, which only billions of despawns would reach otherwise.
struct EntitiesTestAccess {
  // Writes a slot's generation directly so a test can put a live slot at the last generation; the
  // slot must already exist, since slots_ is indexed unchecked.
  static void set_generation(Entities& s, std::uint32_t slot, std::uint32_t generation) {
    s.slots_[slot].generation = generation;
  }
};

namespace {

// Builds a record at a chunk and an offset in cells; only the transform and the source are set,
// and the rest keep Entity's defaults.
Entity at(coords::ChunkPos chunk, std::array<float, 3> local, std::string source = "m") {
  Entity e;
  e.transform.chunk = chunk;
  e.transform.local = local;
  e.source = std::move(source);
  return e;
}

// A record at the origin of chunk {0,0,0}, told apart from the others only by its source.
Entity named(std::string source) { return at({}, {0, 0, 0}, std::move(source)); }

// The slot sits in the low 32 bits and the generation in the high ones: of(1, 1) is 2^32 + 1, so
// ordering by value puts every generation-1 id after every generation-0 id.
TEST(EntityId, IsASlotAndAGenerationOrderedAsANumber) {
  const EntityId id = EntityId::of(1, 1);
  EXPECT_EQ(id.value, 4294967297u);
  EXPECT_EQ(id.slot(), 1u);
  EXPECT_EQ(id.generation(), 1u);
  EXPECT_LT(EntityId::of(7, 0), EntityId::of(0, 1));  // generation first
  EXPECT_EQ(fmt::format("{}", id), "EntityId(4294967297)");
}

// A braced id such as {1} is slot 1 at generation 0, which is what a first spawn hands out. The
// respawn into slot 1 gets generation 1, so the old {1} keeps failing while the new id resolves.
TEST(Entities, DespawnedIdsStopResolvingAndTheirSlotComesBackWithTheNextGeneration) {
  Entities s;
  const auto ids = s.spawn_all({named("a"), named("b"), named("c")});
  EXPECT_EQ(ids, (std::vector<EntityId>{{0}, {1}, {2}}));
  auto gone = s.despawn({1});
  ASSERT_TRUE(gone);
  EXPECT_EQ(gone->source, "b");
  EXPECT_EQ(s.get({1}), nullptr);
  const EntityId again = s.spawn(named("d"));
  EXPECT_EQ(again.value, 4294967297u);
  EXPECT_EQ(s.get({1}), nullptr);
  ASSERT_NE(s.get(again), nullptr);
  EXPECT_EQ(s.get(again)->source, "d");
  s.get_mut(again)->source = "e";
  EXPECT_EQ(s.get(again)->source, "e");
  EXPECT_EQ(s.get({99}), nullptr);
  EXPECT_EQ(s.get(EntityId::of(0, 1)), nullptr);  // never issued
  EXPECT_EQ(s.live(), 3u);
  EXPECT_EQ(s.ids(), (std::vector<EntityId>{{0}, again, {2}}));
}

// Slot 3 is freed before slot 1, yet slot 1 is reused first. The third spawn finds no free slot
// and grows the store to slot 4 at generation 0. The repeated despawn answers none and leaves live
// at 2.
TEST(Entities, TheLowestFreedSlotIsReusedFirstAndADoubleDespawnCountsOnce) {
  Entities s;
  s.spawn_all({named("0"), named("1"), named("2"), named("3")});
  ASSERT_TRUE(s.despawn({3}));
  ASSERT_TRUE(s.despawn({1}));
  EXPECT_FALSE(s.despawn({1}));
  EXPECT_EQ(s.live(), 2u);
  EXPECT_EQ(s.free_slots().size(), 2u);
  EXPECT_EQ(s.spawn(named("x")), EntityId::of(1, 1));
  EXPECT_EQ(s.spawn(named("y")), EntityId::of(3, 1));
  EXPECT_EQ(s.spawn(named("z")), EntityId::of(4, 0));
  EXPECT_EQ(s.live(), 5u);
}

// Despawning at the u32 maximum neither lists the slot as free nor wraps its generation to 0. The
// next spawn therefore grows to slot 1, and the retired id stays dead.
TEST(Entities, ASlotEmptiedAtTheLastGenerationIsRetired) {
  Entities s;
  s.spawn(named("old"));
  constexpr std::uint32_t last = std::numeric_limits<std::uint32_t>::max();
  EntitiesTestAccess::set_generation(s, 0, last);
  const EntityId id = EntityId::of(0, last);
  ASSERT_TRUE(s.despawn(id));
  EXPECT_TRUE(s.free_slots().empty());
  EXPECT_EQ(s.slots()[0].generation, last);
  EXPECT_EQ(s.spawn(named("new")), EntityId::of(1, 0));
  EXPECT_FALSE(s.despawn(id));
  EXPECT_EQ(s.live(), 1u);
}

// Slots 1 and 3 and the reused slot 0 all lie exactly 3 cells away (squared distance 9), so they
// sort by id value, which puts the reused id, 2^32, last. A radius of 0 still finds the centre,
// and a NaN radius finds nothing.
TEST(Entities, WithinAnswersTheSphereNearestFirstWithTiesById) {
  Entities s;
  s.spawn(at({0, 0, 0}, {10, 0, 0}));         // slot 0, freed below
  s.spawn(at({0, 0, 0}, {0, 0, 3}));          // 1: distance 3
  s.spawn(at({0, 0, 0}, {0, 0, 0}));          // 2: at the centre
  s.spawn(at({-1, 0, 0}, {45, 0, 0}));        // 3: 3 cells west, across the chunk border
  s.spawn(at({0, 0, 0}, {0, 3.0001f, 0}));    // 4: just outside radius 3
  s.spawn(at({INT32_MIN, 0, 0}, {0, 0, 0}));  // 5: far away, chunk difference wraps
  s.despawn({0});
  const EntityId reused = s.spawn(at({0, 0, 0}, {3, 0, 0}));  // slot 0 again: distance 3, id 2^32
  const auto found = s.within({0, 0, 0}, {0, 0, 0}, 3);
  const std::vector<std::pair<EntityId, float>> want{{{2}, 0}, {{1}, 9}, {{3}, 9}, {reused, 9}};
  EXPECT_EQ(found, want);
  const auto centre = s.within({0, 0, 0}, {0, 0, 0}, 0);
  EXPECT_EQ(centre, (std::vector<std::pair<EntityId, float>>{{{2}, 0}}));
  EXPECT_TRUE(s.within({0, 0, 0}, {0, 0, 0}, std::numeric_limits<float>::quiet_NaN()).empty());
}

// The map is ordered by chunk, and within chunk {1,0,0} the late spawn in slot 0 comes before slot
// 2.
TEST(Entities, ByChunkListsIdsInSlotOrder) {
  Entities s;
  s.spawn(at({1, 0, 0}, {}));   // 0
  s.spawn(at({0, 0, 0}, {}));   // 1
  s.spawn(at({1, 0, 0}, {}));   // 2
  s.spawn(at({-1, 5, 0}, {}));  // 3
  s.despawn({0});
  const EntityId late = s.spawn(at({1, 0, 0}, {}));  // into slot 0
  const auto map = s.by_chunk();
  const std::map<coords::ChunkPos, std::vector<EntityId>> want{
      {{-1, 5, 0}, {{3}}}, {{0, 0, 0}, {{1}}}, {{1, 0, 0}, {late, {2}}}};
  EXPECT_EQ(map, want);
}

}  // namespace
}  // namespace vossik_core::ent
