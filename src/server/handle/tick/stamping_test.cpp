/*
 * Tests that pump_stamps turns a queued stamp into block edits and that apply_edits puts those
 * blocks in the world. A second test checks that a pump which can queue nothing logs nothing and
 * leaves the stamp waiting. The fixture gives the stamps a name table holding only stone, so the
 * row's blocks resolve to it. It sets the log filter to debug so the pump's debug line can be
 * counted, and sets it back to info after each test.
 */
#include <gtest/gtest.h>

#include <optional>
#include <variant>

#include "core/log.hpp"
#include "server/handle/tick/test_support.hpp"

namespace vossik_server::handle {
namespace {

using testing::LogCapture;
using vossik_core::coords::BlockPos;
using vossik_core::coords::ChunkPos;
using vossik_core::detgen::buffer::StampBlock;

// Sets the low 27 bits, one per cell, so every block of the row is stamped whole.
constexpr std::uint32_t FULL_MASK = (1U << 27) - 1;

class Stamping : public testing::SimFixture {
 protected:
  void SetUp() override {
    SimFixture::SetUp();
    set_up_env();
    // Stamps that know the stone this world registers.
    env->stamps = std::make_shared<plans::Stamps>(
        std::make_shared<const plans::Names>(plans::Names::ByName{{"m:stone", testing::STONE}}));
    vossik_core::log::set_filter("debug");
  }
  void TearDown() override { vossik_core::log::set_filter("info"); }
  // A schematic of `n` whole stone blocks along x from the origin.
  void enqueue_row(std::int32_t n) {
    plans::Schematic row;
    for (std::int32_t i = 0; i < n; ++i) row.push_back(StampBlock{i, 0, 0, testing::STONE, FULL_MASK});
    ASSERT_TRUE(env->stamps->enqueue("overworld", BlockPos{0, 0, 0}, std::move(row)));
  }
  bool stone_at(BlockPos b) {
    const auto* chunk = world().resident("overworld", b.chunk());
    if (chunk == nullptr) return false;
    const auto view = chunk->get_block(b);
    const auto* whole = view ? std::get_if<vossik_core::block::Whole>(&*view) : nullptr;
    return whole != nullptr && whole->material == testing::STONE;
  }
};

TEST_F(Stamping, APumpThatSpentNothingSaysNothingThoughStampsWait) {
  enqueue_row(3);
  // The edit queue is full: the stamp waits for a later tick.
  transport::endpoint::BlockWrite filler;
  filler.material = testing::STONE;
  filler.position = {0, 200, 0};
  // Queues seeds far from the row until the queue stops answering Queued, so the pump finds no
  // room.
  while (shared->queue_seed("overworld", filler) == plans::QueueAnswer::Queued) {
  }
  LogCapture logs;
  pump_stamps(*env, world());
  EXPECT_EQ(logs.count("stamping a plan"), 0U);
  EXPECT_EQ(env->stamps->waiting(), 1U);
}

TEST_F(Stamping, TheBlocksAStampQueuedAreInTheWorldWhenTheEditsPhaseEnds) {
  enqueue_row(3);
  LogCapture logs;
  pump_stamps(*env, world());
  EXPECT_EQ(logs.count("DEBUG vossik_server::handle: stamping a plan blocks=3 waiting=0"), 1U);
  apply_edits(*env, world());
  for (std::int32_t x = 0; x < 3; ++x) EXPECT_TRUE(stone_at({x, 0, 0})) << x;
  EXPECT_TRUE(shared->drain_seeds().empty()) << "nothing left for a later tick";
  // Only the edits phase gets a label; pump_stamps records none of its own.
  EXPECT_EQ(labels(), std::vector<std::string_view>{phase::EDITS});
}

}  // namespace
}  // namespace vossik_server::handle
