/*
 * Checks the paced stamp queue against a real InputQueues edit queue, reading what it queued back
 * as text. `show` formats a write as domain:kind:material@x,y,z/mask in hex, and a merge as
 * domain:merge:material@x,y,z/mask. Each test builds a fresh registry naming stone 2, dirt 3 and
 * slab 7, and an edit queue given the slab with mask 0x1ff. PacingTable runs each row on its own
 * Stamps and queue with debug logging on, so skip messages are captured. The other tests cover the
 * schematic size bound, a whole material's refused part, and a full seeds queue that delays a
 * stamp without losing writes.
 */
#include "server/plans/stamps.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/test_support/log_capture.hpp"
#include "server/transport/endpoint/input_queues.hpp"

namespace vossik_server::plans {
namespace {

using transport::endpoint::BlockWrite;
using transport::endpoint::InputQueues;
using transport::endpoint::QueuedSeed;
using vossik_core::coords::BlockPos;
using vossik_core::detgen::buffer::StampBlock;
using vossik_core::plan::FULL_MASK;
using vossik_core::plan::Plan;
using vossik_core::test_support::LogCapture;
namespace seed = transport::endpoint::seed;

constexpr MaterialId STAMPS_STONE = 2;
constexpr MaterialId STAMPS_DIRT = 3;
constexpr MaterialId SLAB = 7;  // whole: always its lower layer
constexpr std::uint32_t SLAB_MASK = 0b111'111'111;
// Bits 0, 3 and 6: one column of cells of the block, not the slab's mask, so the edit queue
// refuses it.
constexpr std::uint32_t LOW_LAYER_SIDE = 0b001'001'001;

std::shared_ptr<const Names> names() {
  return std::make_shared<const Names>(
      Names::ByName{{"m:stone", STAMPS_STONE}, {"m:dirt", STAMPS_DIRT}, {"m:slab", SLAB}});
}

// The slab is paired with SLAB_MASK, the pairing the refusal tests rely on.
InputQueues edit_queue() { return InputQueues({}, {{SLAB, SLAB_MASK}}); }

// A plan of `n` whole blocks in a row along x.
Plan row_of(std::size_t n, std::string_view name = "m:stone") {
  Plan plan;
  // One block per x step. plan.set is checked through EXPECT_TRUE, so a failing set marks the test
  // without stopping it.
  plan.size = {static_cast<std::uint16_t>(n), 1, 1};
  for (std::size_t i = 0; i < n; ++i) EXPECT_TRUE(plan.set({static_cast<std::uint16_t>(i), 0, 0}, name, FULL_MASK));
  return plan;
}

// A schematic of `n` whole stone blocks in a row along x.
Schematic schematic_row(std::size_t n) {
  Schematic s;
  for (std::size_t i = 0; i < n; ++i)
    s.push_back(StampBlock{static_cast<std::int32_t>(i), 0, 0, STAMPS_STONE, FULL_MASK});
  return s;
}

std::string show(const QueuedSeed& q) {
  if (const auto* w = std::get_if<seed::Write>(&q.seed)) {
    return fmt::format("{}:{}:{}@{},{},{}/{:x}", q.domain, w->write.kind, w->write.material, w->write.position[0],
                       w->write.position[1], w->write.position[2], w->write.mask);
  }
  const auto& m = std::get<seed::Merge>(q.seed);
  return fmt::format("{}:merge:{}@{},{},{}/{:x}", q.domain, m.material, m.position.x, m.position.y, m.position.z,
                     m.mask);
}

std::string shown(const std::vector<QueuedSeed>& seeds) {
  std::vector<std::string> out;
  for (const auto& s : seeds) out.push_back(show(s));
  return fmt::format("{}", fmt::join(out, " "));
}

// A schematic stamp holds at most MAX_STAMP_BLOCKS blocks, so that every waiting stamp a save
// stores is one a start reads back; one more is refused with its charge given back.
TEST(Stamps, ASchematicPastTheStampBoundIsRefused) {
  Stamps stamps(names());
  int charged = 0;
  // Each call counts up and returns a Charge whose release counts down, so charged back at 0 shows
  // the refused stamp's charge was let go.
  const auto charge = [&charged] {
    ++charged;
    return vossik_core::plan::Charge([&charged] { --charged; });
  };
  // One block past the bound is refused before anything is queued; at the bound itself the stamp
  // is taken.
  EXPECT_FALSE(stamps.enqueue("overworld", BlockPos{0, 0, 0}, schematic_row(vossik_core::plan::MAX_STAMP_BLOCKS + 1),
                              charge()));
  EXPECT_EQ(charged, 0);
  EXPECT_EQ(stamps.waiting(), 0u);
  EXPECT_TRUE(
      stamps.enqueue("overworld", BlockPos{0, 0, 0}, schematic_row(vossik_core::plan::MAX_STAMP_BLOCKS), charge()));
  EXPECT_EQ(stamps.waiting(), 1u);
}

// Each row fills a fresh queue and pumps tick by tick; it answers what it saw as one line.
TEST(Stamps, PacingTable) {
  struct Case {
    const char* why;
    std::function<std::string(Stamps&, InputQueues&, LogCapture&)> run;
    std::string expected;
  };
  const Case cases[] = {
      {"a ninth stamp is refused until the pump finishes one",
       [](Stamps& s, InputQueues& q, LogCapture&) {
         std::string answers;
         for (int i = 0; i < 9; ++i) answers += s.enqueue("d", {0, 0, 0}, row_of(1)) ? "T" : "F";
         const auto spent = s.pump(q);
         const auto waiting = s.waiting();
         return fmt::format("{} {} {} {}", answers, spent, waiting, s.enqueue("d", {0, 0, 0}, row_of(1)));
       },
       "TTTTTTTTF 8 0 true"},
      {"300 whole blocks go as 256 and then 44, the stamp done on the second tick",
       [](Stamps& s, InputQueues& q, LogCapture& log) {
         s.enqueue("d", {10, 0, 0}, row_of(300));
         const auto first = s.pump(q);
         const auto after_first = log.count("a stamp is fully queued");
         const auto second = s.pump(q);
         const auto seeds = q.drain_seeds();
         const auto done = log.count("a stamp is fully queued domain=d blocks=300");
         return fmt::format("{} {} {} {} | {} {} | {}", first, after_first, second, done, seeds.size(),
                            show(seeds.back()), s.pump(q));
       },
       "256 0 44 1 | 300 d:0:2@309,0,0/0 | 0"},
      {"a 26-cell merge after 240 units waits for the next tick and nothing else goes",
       [](Stamps& s, InputQueues& q, LogCapture&) {
         Schematic blocks = schematic_row(240);
         blocks.push_back(StampBlock{0, 1, 0, STAMPS_STONE, FULL_MASK & ~1u});
         blocks.push_back(StampBlock{0, 2, 0, STAMPS_STONE, FULL_MASK});
         s.enqueue("d", {0, 0, 0}, blocks);
         s.enqueue("d", {0, 9, 0}, schematic_row(1));
         const auto first = s.pump(q);
         const auto waited = q.drain_seeds().size();
         const auto second = s.pump(q);
         return fmt::format("{} {} {} | {}", first, waited, second, shown(q.drain_seeds()));
       },
       "240 240 28 | d:merge:2@0,1,0/7fffffe d:0:2@0,2,0/0 d:0:2@0,9,0/0"},
      {"a block of two materials: a partial write of the first, then one cell write per cell",
       [](Stamps& s, InputQueues& q, LogCapture&) {
         Plan plan;
         plan.size = {1, 1, 1};
         EXPECT_TRUE(plan.set({0, 0, 0}, "m:stone", 0b11));
         EXPECT_TRUE(plan.set({0, 0, 0}, "m:dirt", (1u << 4) | (1u << 26)));
         s.enqueue("d", {1, -1, 0}, plan);
         const auto spent = s.pump(q);
         return fmt::format("{} | {}", spent, shown(q.drain_seeds()));
       },
       "3 | d:2:2@1,-1,0/3 d:1:3@4,-2,0/0 d:1:3@5,-1,2/0"},
      {"entries naming a material nothing registered are skipped, each logged",
       [](Stamps& s, InputQueues& q, LogCapture& log) {
         Plan plan;
         plan.size = {4, 1, 1};
         EXPECT_TRUE(plan.set({0, 0, 0}, "m:gone", FULL_MASK));
         EXPECT_TRUE(plan.set({1, 0, 0}, "m:stone", FULL_MASK));
         EXPECT_TRUE(plan.set({2, 0, 0}, "m:gone", 1));
         s.enqueue("d", {0, 0, 0}, plan);
         const auto spent = s.pump(q);
         const auto waiting = s.waiting();
         const auto logged = log.count("a stamped plan names a material nothing registered material=m:gone");
         return fmt::format("{} {} {} | {}", spent, waiting, logged, shown(q.drain_seeds()));
       },
       "1 0 2 | d:0:2@1,0,0/0"},
      {"a schematic: empty masks, unknown ids and whole fragments are skipped; air empties cells",
       [](Stamps& s, InputQueues& q, LogCapture& log) {
         s.enqueue("d", {0, 0, 0},
                   Schematic{{0, 0, 0, STAMPS_STONE, 0},
                             {1, 0, 0, 99, FULL_MASK},
                             {2, 0, 0, SLAB, 1},
                             {3, 0, 0, 0, 0b101},
                             {4, 0, 0, 0, FULL_MASK},
                             {5, 0, 0, SLAB, FULL_MASK}});
         const auto spent = s.pump(q);
         return fmt::format(
             "{} {} {} | {}", spent, log.count("a stamped schematic names a material nothing registered material=99"),
             log.count("a stamped schematic names part of a whole material; a whole material is written "
                       "as its own shape, with a full mask (Sub-Node Contract §7.5) material=7 x=2 y=0 z=0"),
             shown(q.drain_seeds()));
       },
       "4 1 1 | d:1:0@9,0,0/0 d:1:0@11,0,0/0 d:0:0@4,0,0/0 d:2:7@5,0,0/1ff"},
      {"an entry whose target passes the coordinate range is done without a write",
       [](Stamps& s, InputQueues& q, LogCapture&) {
         // 2147483646 + 2 passes int32, so the third plan block is skipped. The schematic's offset
         // 1000 passes too, while its offset 1 lands at 2147483001. Three units, both stamps done.
         s.enqueue("d", {2147483646, 0, 0}, row_of(3));
         s.enqueue("d", {2147483000, 0, 0},
                   Schematic{{1000, 0, 0, STAMPS_STONE, FULL_MASK}, {1, 0, 0, STAMPS_STONE, FULL_MASK}});
         const auto spent = s.pump(q);
         const auto waiting = s.waiting();
         return fmt::format("{} {} | {}", spent, waiting, shown(q.drain_seeds()));
       },
       "3 0 | d:0:2@2147483646,0,0/0 d:0:2@2147483647,0,0/0 d:0:2@2147483001,0,0/0"},
  };
  // Debug level lets the skip messages through to LogCapture; the filter is set back to info after
  // the rows.
  vossik_core::log::set_filter("debug");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    LogCapture log;
    // A fresh Stamps and edit queue per row, so no row sees another's stamps or writes.
    Stamps stamps(names());
    InputQueues queue = edit_queue();
    EXPECT_EQ(c.run(stamps, queue, log), c.expected);
  }
  vossik_core::log::set_filter("info");
}

// A plan entry the edit queue refuses outright (part of a whole material) would never go in:
// it is skipped with a WARN, its stamp completes, and the stamp behind it is written.
TEST(Stamps, ARefusedEntryIsSkippedAndTheQueueMovesOn) {
  LogCapture log;
  Stamps stamps(names());
  InputQueues queue = edit_queue();
  Plan plan;
  plan.size = {3, 1, 1};
  ASSERT_TRUE(plan.set({0, 0, 0}, "m:stone", FULL_MASK));
  ASSERT_TRUE(plan.set({1, 0, 0}, "m:slab", LOW_LAYER_SIDE));  // not the slab's shape
  ASSERT_TRUE(plan.set({2, 0, 0}, "m:slab", SLAB_MASK));
  // Stone goes whole. The slab column is offered as kind 2 and refused. 0x1ff is not FULL_MASK, so
  // the next entry also goes as kind 2 and is taken. Then the dirt stamp's two blocks: 4 units.
  ASSERT_TRUE(stamps.enqueue("d", {0, 5, 0}, plan));
  ASSERT_TRUE(stamps.enqueue("d", {0, 9, 0}, row_of(2, "m:dirt")));
  EXPECT_EQ(stamps.pump(queue), 4u);
  EXPECT_EQ(stamps.waiting(), 0u);
  EXPECT_EQ(shown(queue.drain_seeds()), "d:0:2@0,5,0/0 d:2:7@2,5,0/1ff d:0:3@0,9,0/0 d:0:3@1,9,0/0");
  // Exactly one warning, naming the refused block's material and its position at origin y 5.
  const auto warned = log.with("a stamped plan entry was refused by the edit queue; skipped");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_NE(warned[0].find("WARN vossik_server::plans"), std::string::npos) << warned[0];
  EXPECT_NE(warned[0].find("domain=d material=m:slab x=1 y=5 z=0"), std::string::npos) << warned[0];
}

// With the seeds queue full a stamp waits without losing an entry or splitting a block, and
// finishes once the queue drains; its charge is given back only then.
TEST(Stamps, AFullQueueDelaysAStampAndLosesNothing) {
  Stamps stamps(names());
  InputQueues queue = edit_queue();
  std::size_t room = 0;
  while (queue.queue_seed("other", BlockWrite{0, STAMPS_STONE, {0, 0, 0}, 0}) == QueueAnswer::Queued) ++room;
  // Room for 20 writes: a two-material block (1 + 26 writes) cannot go whole.
  static_cast<void>(queue.drain_seeds());
  // Refills all but 20 slots, using the room counted above.
  for (std::size_t i = 0; i + 20 < room; ++i) ASSERT_EQ(queue.queue_seed("other", BlockWrite{}), QueueAnswer::Queued);
  Plan plan = row_of(10);
  // The size grows after row_of filled row y 0, so block (0,1,0) takes stone in cell 0 and dirt in
  // the other 26.
  plan.size = {10, 2, 1};
  ASSERT_TRUE(plan.set({0, 1, 0}, "m:stone", 1));
  ASSERT_TRUE(plan.set({0, 1, 0}, "m:dirt", FULL_MASK & ~1u));
  int released = 0;
  ASSERT_TRUE(stamps.enqueue("d", {0, 0, 0}, plan, vossik_core::plan::Charge([&] { ++released; })));

  std::vector<std::string> written;
  // Tick one: 10 whole blocks, 1 partial and 9 of the 26 dirt cells fit the 20 slots. The tenth
  // cell is answered Full, so progress stays on the dirt entry.
  std::uint64_t spent = stamps.pump(queue);
  EXPECT_EQ(spent, 20u);  // 10 whole blocks, the partial write, then 9 cell writes refused as full
  EXPECT_EQ(stamps.waiting(), 1u);
  for (const auto& s : queue.drain_seeds()) {
    if (s.domain == "d") written.push_back(show(s));
  }
  EXPECT_EQ(written.size(), 20u);
  // The cell writes already queued are offered again with the rest of their entry.
  for (int tick = 0; tick < 3 && stamps.waiting() > 0; ++tick) {
    spent += stamps.pump(queue);
    for (const auto& s : queue.drain_seeds()) written.push_back(show(s));
  }
  EXPECT_EQ(stamps.waiting(), 0u);
  EXPECT_EQ(released, 1);
  // The 11 first writes, the 9 cells queued on the first tick, and all 26 cells offered again on
  // the retry.
  EXPECT_EQ(written.size(), 11u + 26u + 9u);
  // Index 10 is the stone partial, written before any dirt cell.
  EXPECT_EQ(written[10], "d:2:2@0,1,0/1");
  // Bit 26 of block (0,1,0) is cell (2, 3 + 2, 2) = (2,5,2), the dirt entry's last cell.
  EXPECT_EQ(written.back(), "d:1:3@2,5,2/0");
}

}  // namespace
}  // namespace vossik_server::plans
