/*
 * Tests capture against a world fixture. Each table row prepares its own domain, gives two corners
 * and checks the resulting Plan or error. Other tests go through the Shared access object while
 * the fixture's world is lent and then returned, and check the Names lookup rule.
 */
#include "server/plans/capture.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "core/block.hpp"
#include "core/test_support/log_capture.hpp"
#include "server/plans/shared.hpp"
#include "server/world/test_support.hpp"

namespace vossik_server::plans {
namespace {

using vossik_core::coords::BlockPos;
using vossik_core::coords::ChunkPos;
using vossik_core::plan::CaptureError;
using vossik_core::plan::FULL_MASK;
using vossik_core::plan::Plan;
using vossik_core::plan::PlanCell;
namespace capture_error = vossik_core::plan::capture_error;
namespace block = vossik_core::block;
using world::testing::DIRT;
using world::testing::STONE;

// An id the test's Names does not list, so it is recorded as "engine:unknown".
constexpr MaterialId NAMELESS = 9;

class Capture : public world::testing::WorldFixture {
 public:
  void SetUp() override {
    WorldFixture::SetUp();
    // Only stone and dirt have names here.
    names = std::make_shared<const Names>(Names::ByName{{"m:stone", STONE}, {"m:dirt", DIRT}});
  }
  // Stone chunks from (0, 0, 0) to (x - 1, y - 1, z - 1) in `domain`.
  void resident(int x, int y, int z) {
    for (int cz = 0; cz < z; ++cz) {
      for (int cy = 0; cy < y; ++cy) {
        // The call loads each chunk of the x by y by z block of chunks starting at chunk (0, 0, 0)
        // into the current domain.
        for (int cx = 0; cx < x; ++cx) ASSERT_TRUE(world->chunk(domain, ChunkPos{cx, cy, cz}, source));
      }
    }
  }
  void put(BlockPos b, const block::BlockValue& value) {
    // A failed ASSERT here returns only from this helper, so the calling row goes on.
    auto chunk = world->chunk(domain, ChunkPos{b.x >> 4, b.y >> 4, b.z >> 4}, source);
    ASSERT_TRUE(chunk);
    chunk->get().set_block_local(static_cast<std::uint32_t>(b.x & 15), static_cast<std::uint32_t>(b.y & 15),
                                 static_cast<std::uint32_t>(b.z & 15), value);
  }
  // Air everywhere in the box.
  void clear(BlockPos lo, BlockPos hi) {
    for (int z = lo.z; z <= hi.z; ++z) {
      for (int y = lo.y; y <= hi.y; ++y) {
        for (int x = lo.x; x <= hi.x; ++x) put({x, y, z}, block::Whole{vossik_core::material::AIR});
      }
    }
  }

  std::shared_ptr<const Names> names;
  std::string domain = "overworld";
};

TEST_F(Capture, Table) {
  struct Case {
    const char* why;
    std::function<void(Capture&)> arrange;
    BlockPos corner;
    BlockPos other;
    std::function<void(const std::expected<Plan, CaptureError>&)> check;
  };
  // Cell 0 is air, cells 3 and 20 are stone and the rest are dirt. Dirt is therefore met first,
  // and its mask is the full mask without bits 0, 3 and 20.
  block::Mixed stone_and_dirt;
  stone_and_dirt.cells.fill(DIRT);
  stone_and_dirt.cells[0] = vossik_core::material::AIR;
  stone_and_dirt.cells[3] = STONE;  // the first dirt cell (1) comes before the first stone cell
  stone_and_dirt.cells[20] = STONE;
  // Each row arranges its domain, captures between its corners and checks the result.
  const Case cases[] = {
      {"corners (0, 8, 0) and (7, 12, 7) give 8 x 5 x 8",
       [](Capture& f) { f.resident(1, 1, 1); },
       {0, 8, 0},
       {7, 12, 7},
       [](const auto& plan) {
         ASSERT_TRUE(plan);
         EXPECT_EQ(plan->size, (std::array<std::uint16_t, 3>{8, 5, 8}));
         EXPECT_EQ(plan->names, std::vector<std::string>{"m:stone"});
         // 8 x 5 x 8 is 320 whole stone blocks, one entry each, and the last index is 319.
         EXPECT_EQ(plan->cells.size(), 320u);
         EXPECT_EQ(plan->cells.back(), (PlanCell{319, 0, FULL_MASK}));
       }},
      {"the same corners in the other order",
       [](Capture& f) { f.resident(1, 1, 1); },
       {7, 12, 7},
       {0, 8, 0},
       [](const auto& plan) {
         ASSERT_TRUE(plan);
         EXPECT_EQ(plan->size, (std::array<std::uint16_t, 3>{8, 5, 8}));
         EXPECT_EQ(plan->cells.size(), 320u);
       }},
      {"an extent of 64 is accepted",
       [](Capture& f) { f.resident(4, 1, 1); },
       {0, 0, 0},
       {63, 0, 0},
       [](const auto& plan) {
         ASSERT_TRUE(plan);
         EXPECT_EQ(plan->cells.size(), 64u);
       }},
      {"65 fails on the first such axis, x before y",
       [](Capture&) {},
       {0, 0, 0},
       {64, 64, 0},
       [](const auto& plan) {
         // Both x and y span 65, and x is reported because it is checked first.
         EXPECT_EQ(plan.error(), CaptureError(capture_error::TooBig{"x", 65}));
       }},
      {"65 fails on y before z",
       [](Capture&) {},
       {0, 0, 100},
       {-63, 64, 0},
       [](const auto& plan) {
         // x spans 64 and is accepted; y spans 65 and is reported even though z spans 101.
         EXPECT_EQ(plan.error(), CaptureError(capture_error::TooBig{"y", 65}));
       }},
      {"a box of air gives an empty plan",
       [](Capture& f) {
         f.resident(1, 1, 1);
         f.clear({1, 1, 1}, {3, 2, 2});
       },
       {1, 1, 1},
       {3, 2, 2},
       [](const auto& plan) {
         ASSERT_TRUE(plan);
         EXPECT_EQ(plan->size, (std::array<std::uint16_t, 3>{3, 2, 2}));
         // No names are recorded, because a name is added only with an entry.
         EXPECT_TRUE(plan->names.empty());
         EXPECT_TRUE(plan->cells.empty());
       }},
      {"a mixed block gives one entry per material in the order of its first cell",
       [&](Capture& f) {
         f.resident(1, 1, 1);
         f.put({5, 5, 5}, stone_and_dirt);
         f.put({6, 5, 5}, block::Partial{STONE, 0b1010});
         f.put({7, 5, 5}, block::Whole{NAMELESS});
       },
       {5, 5, 5},
       {7, 5, 5},
       [](const auto& plan) {
         ASSERT_TRUE(plan);
         // Names follow first use: dirt from the mixed block's first cell, then stone, then the
         // unnamed id.
         EXPECT_EQ(plan->names, (std::vector<std::string>{"m:dirt", "m:stone", "engine:unknown"}));
         EXPECT_EQ(plan->cells, (std::vector<PlanCell>{{0, 0, FULL_MASK & ~0b1001u & ~(1u << 20)},
                                                       {0, 1, 0b1000 | (1u << 20)},
                                                       {1, 1, 0b1010},
                                                       {2, 2, FULL_MASK}}));
       }},
      {"the 65,537th entry fails, a mixed block counting once per material",
       [&](Capture& f) {
         // Sixteen chunks give a 64 x 64 x 16 box of 65,536 whole blocks. The mixed block adds a
         // second entry, which makes the 65,537th.
         f.resident(4, 4, 1);
         f.put({10, 10, 10}, stone_and_dirt);
       },
       {0, 0, 0},
       {63, 63, 15},
       [](const auto& plan) { EXPECT_EQ(plan.error(), CaptureError(capture_error::TooManyBlocks{})); }},
      {"a block in a chunk that is not resident fails with that block",
       [](Capture& f) { f.resident(1, 1, 1); },
       {14, 3, 3},
       {17, 3, 3},
       [](const auto& plan) {
         // Only chunk 0 is resident, so the walk fails at x = 16, the first block of the next
         // chunk.
         EXPECT_EQ(plan.error(), CaptureError(capture_error::NotLoaded{{16, 3, 3}}));
       }},
  };
  int row = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    // A fresh domain per row keeps one row's arrangements out of the next.
    domain = "row" + std::to_string(row++);  // a world of its own for each row
    c.arrange(*this);
    c.check(capture(*world, *names, domain, c.corner, c.other));
  }
  // A domain with no resident chunks fails at the lower corner.
  EXPECT_EQ(capture(*world, *names, "moon", {3, 2, 1}, {0, 0, 0}).error(),
            CaptureError(capture_error::NotLoaded{{0, 0, 0}}));
}

// Through the access object: nothing without a lent world; with one, a captured plan saved
// and loaded comes back equal, names included, and is listed and forgotten per mod.
TEST_F(Capture, AccessCapturesSavesAndLoadsWhileLent) {
  resident(1, 1, 1);
  // The 3 x 3 x 3 box tallies 26 whole stone blocks of 27 cells each and the partial block's three
  // dirt cells.
  put({1, 1, 1}, block::Partial{DIRT, 0b111});
  auto loan = std::make_shared<WorldLoan>();
  auto stamps = std::make_shared<Stamps>(names);
  Shared access(loan, names, stamps);
  const BlockPos lo{0, 0, 0};
  const BlockPos hi{2, 2, 2};

  // Before a world is lent, every world call answers as a failure.
  EXPECT_EQ(access.capture("overworld", lo, hi).error(), CaptureError(capture_error::NoWorld{}));
  EXPECT_FALSE(access.save("m", "p", Plan{}));
  EXPECT_FALSE(access.load("m", "p"));
  EXPECT_TRUE(access.names("m").empty());
  EXPECT_FALSE(access.forget("m", "p"));

  // The fixture's world is moved into the loan, which lends it to the access object.
  loan->world.emplace(std::move(*world));
  const auto plan = access.capture("overworld", lo, hi);
  ASSERT_TRUE(plan);
  EXPECT_EQ(plan->tally(), (std::map<std::string, std::uint64_t>{{"m:dirt", 3}, {"m:stone", 26 * 27}}));
  EXPECT_TRUE(access.save("m", "p", *plan));
  EXPECT_TRUE(access.save("m", "a", Plan{}));
  EXPECT_TRUE(access.save("other", "q", *plan));
  EXPECT_EQ(access.load("m", "p"), *plan);
  // The names come back with "a" before "p" even though "a" was saved later.
  EXPECT_EQ(access.names("m"), (std::vector<std::string>{"a", "p"}));
  // Plans are kept per mod, so "other" has no "p".
  EXPECT_FALSE(access.load("other", "p"));
  EXPECT_TRUE(access.forget("m", "p"));
  EXPECT_FALSE(access.forget("m", "p"));
  EXPECT_EQ(access.names("m"), std::vector<std::string>{"a"});

  // Stamping needs no lent world; without a domains object every domain is accepted, and the plan
  // waits in the stamp queue.
  EXPECT_TRUE(access.stamp("overworld", {0, 0, 0}, *plan, {}));
  EXPECT_EQ(stamps->waiting(), 1u);
  *world = std::move(*loan->world);
  loan->world.reset();
}

TEST(Names, TheLaterNameWinsAnIdTwoNamesShare) {
  const Names names(Names::ByName{{"m:b", 4}, {"m:a", 4}, {"m:c", 1}});
  ASSERT_NE(names.name_of(4), nullptr);
  // "m:b" comes after "m:a" in name order, so it names id 4.
  EXPECT_EQ(*names.name_of(4), "m:b");
  EXPECT_EQ(names.name_of(2), nullptr);
  EXPECT_EQ(names.name_of(400), nullptr);
  // The name-to-id map keeps both names that share id 4.
  EXPECT_EQ(names.id_of("m:a"), 4);
  EXPECT_EQ(names.id_of("m:z"), std::nullopt);
}

}  // namespace
}  // namespace vossik_server::plans
