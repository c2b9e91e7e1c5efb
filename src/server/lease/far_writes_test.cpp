#include "server/lease/far_writes.hpp"

#include <gtest/gtest.h>

#include <memory>

#include "core/script/lua_vm/charges.hpp"
#include "server/world/test_support.hpp"

namespace vossik_server::lease {
namespace {

namespace charges = vossik_core::script::lua_vm::charges;
using world::testing::StoneSource;

constexpr std::uint64_t LOOKUP = charges::STORED_CHUNK_LOOKUP;
constexpr std::uint64_t PRODUCTION = charges::CHUNK_PRODUCTION;

// A world lent into a slot: chunk (0,0,0) resident, (1,0,0) stored but not resident.
class FarWritesTest : public world::testing::WorldFixture {
 protected:
  void SetUp() override {
    WorldFixture::SetUp();
    ASSERT_TRUE(world->chunk("overworld", {1, 0, 0}, source));
    world->save_dirty_within(std::chrono::seconds(10));
    ASSERT_TRUE(world->unload("overworld", {1, 0, 0}));
    ASSERT_TRUE(world->chunk("overworld", {0, 0, 0}, source));
    world->sparse_domains().insert("void");
    slot->world.emplace(std::move(*world));
  }
  StoneSource source;
  std::shared_ptr<WorldSlot> slot = std::make_shared<WorldSlot>();
  FarWrites far{slot};
};

// Each chunk costs what the tick will do for it, once until the queue settles: nothing in
// memory, a look-up for a stored row, and the production for a chunk neither holds.
TEST_F(FarWritesTest, AWritePaysForWhatItsChunkWillCostTheTick) {
  struct Case {
    const char* why;
    const char* domain;
    ChunkPos chunk;
    std::uint64_t cost;
  };
  const Case cases[] = {
      {"resident", "overworld", {0, 0, 0}, 0},
      {"stored, not resident: the look-up", "overworld", {1, 0, 0}, LOOKUP},
      {"the stored chunk again rides along", "overworld", {1, 0, 0}, 0},
      {"neither: the first write pays the production", "overworld", {9, 0, 0}, LOOKUP + PRODUCTION},
      {"the same chunk again rides along", "overworld", {9, 0, 0}, 0},
      {"the same position in another domain is another chunk", "moon", {9, 0, 0}, LOOKUP + PRODUCTION},
      {"a domain without voxels produces nothing", "void", {9, 0, 0}, 0},
  };
  for (const Case& c : cases) EXPECT_EQ(far.charge(c.domain, c.chunk), c.cost) << c.why;
  EXPECT_EQ(far.paid(), 3U);
  far.settled();
  EXPECT_EQ(far.paid(), 0U);
  EXPECT_EQ(far.charge("overworld", {9, 0, 0}), LOOKUP + PRODUCTION) << "once settled, a chunk is paid afresh";
  std::size_t finds = 0;
  for (const auto& call : slot->world->calls().take()) finds += call.label == "find chunk" ? 1 : 0;
  EXPECT_EQ(finds, 4U) << "every chunk not in memory and not paid is looked up, and timed";
}

// Without a lent world nothing can be looked up: a chunk not paid for pays its production.
TEST_F(FarWritesTest, WithNoWorldLentAWritePaysForItsChunk) {
  std::optional<world::World> away = std::move(slot->world);
  slot->world.reset();
  EXPECT_EQ(far.charge("overworld", {0, 0, 0}), PRODUCTION);
  EXPECT_EQ(far.charge("overworld", {0, 0, 0}), 0U);
  slot->world = std::move(away);
  EXPECT_EQ(far.charge("overworld", {0, 0, 0}), 0U);
}

// The record of paid chunks is bounded; past it, it starts afresh.
TEST_F(FarWritesTest, ThePaidRecordIsBounded) {
  for (std::int32_t i = 0; i < static_cast<std::int32_t>(FarWrites::MAX_PAID); ++i) {
    ASSERT_EQ(far.charge("overworld", {100 + i, 0, 0}), LOOKUP + PRODUCTION);
  }
  EXPECT_EQ(far.paid(), FarWrites::MAX_PAID);
  EXPECT_EQ(far.charge("overworld", {-5, 0, 0}), LOOKUP + PRODUCTION);
  EXPECT_EQ(far.paid(), 1U);
}

}  // namespace
}  // namespace vossik_server::lease
