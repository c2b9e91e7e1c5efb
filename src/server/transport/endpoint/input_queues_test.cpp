/*
 * Tests InputQueues. A queue refuses once it holds INPUT_QUEUE_CAPACITY entries and accepts again
 * after a drain. An action must match a registered id exactly, and entries come out as they went
 * in. Whole-material writes are rewritten, refused or queued case by case, with exactly one
 * warning line for each refusal. The EditQueue interface tells Full from Refused. Concurrent
 * appends from eight threads, with another thread draining, arrive once and in order.
 */
#include "server/transport/endpoint/input_queues.hpp"

#include "core/log.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace vossik_server::transport::endpoint {
namespace {

using vossik_core::coords::BlockPos;

// Log lines are gathered through a plain function pointer, so the target vector is reached through
// this global. It is null outside a Captured scope, and lines are then dropped.
std::vector<std::string>* captured = nullptr;
void capture(vossik_core::log::Level, const std::string& line) {
  if (captured != nullptr) captured->push_back(line);
}

// Captured installs the sink for its lifetime. Its destructor body removes the sink before the
// lines member is destroyed, so no line is written into a dead vector.
struct Captured {
  std::vector<std::string> lines;
  Captured() {
    captured = &lines;
    vossik_core::log::set_capture(capture);
  }
  ~Captured() {
    vossik_core::log::set_capture(nullptr);
    captured = nullptr;
  }
};

// Only the first byte differs between players; ConcurrentAppendsArriveOnceInOrder uses that byte
// as the thread index.
PlayerUuid input_queues_player(std::uint8_t n) {
  PlayerUuid p;
  p.bytes[0] = n;
  return p;
}

constexpr MaterialId INPUT_QUEUES_STONE = 5;  // not whole
constexpr MaterialId SLAB = 7;                // whole, the lower layer of cells
constexpr MaterialId CRATE = 9;               // whole, a full block
// The low nine bits are set.
constexpr std::uint32_t SLAB_MASK = 0b111'111'111;

// One registered action, m:jump, and two whole materials: SLAB with a shaped mask and CRATE with
// the full-block mask.
InputQueues queues() {
  return InputQueues({vossik_core::proto::ActionDef{"m:jump", "", "m", ""}},
                     {{SLAB, SLAB_MASK}, {CRATE, FULL_BLOCK_MASK}});
}

TEST(InputQueues, AFullQueueRefusesUntilDrained) {
  auto q = queues();
  // This fills the chat queue to capacity. The next append is refused, while the separate settings
  // queue still takes an entry.
  for (std::size_t i = 0; i < INPUT_QUEUE_CAPACITY; ++i)
    ASSERT_TRUE(q.queue_chat(input_queues_player(1), std::to_string(i)));
  EXPECT_FALSE(q.queue_chat(input_queues_player(1), "one too many"));
  EXPECT_TRUE(q.queue_setting(input_queues_player(1), "s", 1)) << "each kind of request has its own queue";
  // A drain returns every entry oldest first and empties the queue, so an append succeeds again.
  auto drained = q.drain_chat();
  ASSERT_EQ(drained.size(), INPUT_QUEUE_CAPACITY);
  EXPECT_EQ(drained.front().text, "0");
  EXPECT_EQ(drained.back().text, std::to_string(INPUT_QUEUE_CAPACITY - 1));
  EXPECT_TRUE(q.queue_chat(input_queues_player(1), "again"));
  EXPECT_EQ(q.drain_chat().size(), 1u);
}

TEST(InputQueues, SettingsAreBoundedLikeTheRest) {
  auto q = queues();
  // The settings queue refuses at the same capacity as the others.
  for (std::size_t i = 0; i < INPUT_QUEUE_CAPACITY; ++i) ASSERT_TRUE(q.queue_setting(input_queues_player(1), "s", 1));
  EXPECT_FALSE(q.queue_setting(input_queues_player(1), "s", 2));
  EXPECT_EQ(q.drain_settings().size(), INPUT_QUEUE_CAPACITY);
}

TEST(InputQueues, ActionsMustBeRegistered) {
  auto q = queues();
  EXPECT_FALSE(q.queue_action(input_queues_player(1), "m:fly", true));
  // Matching is exact, so a prefix of a registered id is refused.
  EXPECT_FALSE(q.queue_action(input_queues_player(1), "m:jum", true)) << "a prefix is not the id";
  EXPECT_TRUE(q.queue_action(input_queues_player(2), "m:jump", true));
  auto drained = q.drain_actions();
  ASSERT_EQ(drained.size(), 1u);
  EXPECT_EQ(drained[0].player, input_queues_player(2));
  EXPECT_EQ(drained[0].id, "m:jump");
  EXPECT_TRUE(drained[0].pressed);
}

TEST(InputQueues, EntriesAreCarriedUnchanged) {
  auto q = queues();
  ASSERT_TRUE(q.queue_edit(input_queues_player(1), vossik_core::proto::edit::Partial{{1, 2, 3}, 4, 5}));
  ASSERT_TRUE(q.queue_use(input_queues_player(1), std::nullopt));
  ASSERT_TRUE(q.queue_use(input_queues_player(1), vossik_core::coords::SubNodePos{-1, 0, 7}));
  // PlacementRequest's fields in order are detail, cells, player, target, material, shape and
  // orientation.
  ASSERT_TRUE(q.queue_placement(PlacementRequest{"north", {1, 2}, input_queues_player(3), {4, 5, 6}, 7, 8, {1, 2, 3}}));

  // Each drain returns the entries field for field, including a use with no target.
  auto edits = q.drain_edits();
  ASSERT_EQ(edits.size(), 1u);
  auto* partial = std::get_if<vossik_core::proto::edit::Partial>(&edits[0].edit);
  ASSERT_NE(partial, nullptr);
  EXPECT_EQ(partial->mask, 5u);
  auto uses = q.drain_uses();
  ASSERT_EQ(uses.size(), 2u);
  EXPECT_FALSE(uses[0].target);
  EXPECT_EQ(uses[1].target, (vossik_core::coords::SubNodePos{-1, 0, 7}));
  auto placements = q.drain_placements();
  ASSERT_EQ(placements.size(), 1u);
  EXPECT_EQ(placements[0].detail, "north");
  EXPECT_EQ(placements[0].player, input_queues_player(3));
  EXPECT_EQ(placements[0].orientation, (std::array<std::uint8_t, 3>{1, 2, 3}));
  // A second drain finds the queue already empty.
  EXPECT_TRUE(q.drain_placements().empty());
}

TEST(InputQueues, WholeMaterialWrites) {
  constexpr std::string_view ONE_CELL = "a mod asked to write one cell of a whole material";
  constexpr std::string_view PART = "a mod asked to write part of a whole material";
  constexpr std::string_view MERGE = "a mod asked to merge a whole material into a block";
  // Each case gives the write, whether it goes through queue_merge, what should be queued (none
  // for a refusal) and the expected warning prefix (empty for no line).
  struct Case {
    const char* name;
    bool merge;
    BlockWrite write;
    std::optional<BlockWrite> queued;  // none: refused
    std::string_view warning;          // empty: no line
  };
  const std::vector<Case> cases = {
      {"kind 0 of a full-block whole material stays kind 0",
       false,
       {0, CRATE, {1, 2, 3}, 0},
       BlockWrite{0, CRATE, {1, 2, 3}, 0},
       {}},
      {"kind 0 of a shaped whole material becomes its shape",
       false,
       {0, SLAB, {1, 2, 3}, 0},
       BlockWrite{2, SLAB, {1, 2, 3}, SLAB_MASK},
       {}},
      {"kind 0 of another material is queued unchanged",
       false,
       {0, INPUT_QUEUES_STONE, {1, 2, 3}, 0},
       BlockWrite{0, INPUT_QUEUES_STONE, {1, 2, 3}, 0},
       {}},
      {"kind 1 of a whole material is refused", false, {1, SLAB, {4, 5, 6}, 0}, std::nullopt, ONE_CELL},
      {"kind 1 of a full-block whole material is refused", false, {1, CRATE, {4, 5, 6}, 0}, std::nullopt, ONE_CELL},
      {"kind 1 of another material is queued",
       false,
       {1, INPUT_QUEUES_STONE, {4, 5, 6}, 0},
       BlockWrite{1, INPUT_QUEUES_STONE, {4, 5, 6}, 0},
       {}},
      {"kind 2 with exactly the shape is accepted",
       false,
       {2, SLAB, {0, 0, 0}, SLAB_MASK},
       BlockWrite{2, SLAB, {0, 0, 0}, SLAB_MASK},
       {}},
      {"kind 2 with another mask is refused", false, {2, SLAB, {0, 0, 0}, 1}, std::nullopt, PART},
      {"kind 2 of a full-block whole material with part of it is refused",
       false,
       {2, CRATE, {0, 0, 0}, SLAB_MASK},
       std::nullopt,
       PART},
      {"kind 2 of another material with any mask is queued",
       false,
       {2, INPUT_QUEUES_STONE, {0, 0, 0}, 3},
       BlockWrite{2, INPUT_QUEUES_STONE, {0, 0, 0}, 3},
       {}},
      {"a merge of a whole material is refused", true, {0, SLAB, {1, 1, 1}, SLAB_MASK}, std::nullopt, MERGE},
      {"a merge of another material is queued even when full",
       true,
       {0, INPUT_QUEUES_STONE, {1, 1, 1}, FULL_BLOCK_MASK},
       BlockWrite{0, INPUT_QUEUES_STONE, {1, 1, 1}, FULL_BLOCK_MASK},
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a fresh queue and a fresh log capture, so the queue is never full and Full
    // cannot be the answer.
    auto q = queues();
    Captured log;
    // A merge takes its position as a BlockPos, built from the write's position.
    const BlockPos pos{c.write.position[0], c.write.position[1], c.write.position[2]};
    const plans::QueueAnswer answer =
        c.merge ? q.queue_merge("overworld", pos, c.write.material, c.write.mask) : q.queue_seed("overworld", c.write);
    // A case expects only Queued or Refused.
    EXPECT_EQ(answer, c.queued ? plans::QueueAnswer::Queued : plans::QueueAnswer::Refused);
    auto seeds = q.drain_seeds();
    if (!c.queued) {
      EXPECT_TRUE(seeds.empty());
    } else {
      ASSERT_EQ(seeds.size(), 1u);
      EXPECT_EQ(seeds[0].domain, "overworld");
      if (c.merge) {
        // A merge is queued as a Merge carrying the material, position and mask as given, even
        // FULL_BLOCK_MASK for a material that is not whole.
        EXPECT_EQ(seeds[0].seed, Seed(seed::Merge{c.queued->material, pos, c.queued->mask}));
      } else {
        EXPECT_EQ(seeds[0].seed, Seed(seed::Write{*c.queued}));
      }
    }
    if (c.warning.empty()) {
      EXPECT_TRUE(log.lines.empty());
    } else {
      ASSERT_EQ(log.lines.size(), 1u);
      const std::string& line = log.lines[0];
      EXPECT_NE(line.find("WARN"), std::string::npos) << line;
      EXPECT_NE(line.find("vossik_server::transport::endpoint"), std::string::npos) << line;
      // The logged line must hold the case's prefix followed by the shared set_block rule, and the
      // material written as material=<id>.
      EXPECT_NE(line.find(std::string(c.warning) +
                          "; a whole material is written as its own shape, with `set_block` (Sub-Node Contract §7.5)"),
                std::string::npos)
          << line;
      EXPECT_NE(line.find("material=" + std::to_string(c.write.material)), std::string::npos) << line;
    }
  }
}

TEST(InputQueues, AsEditQueue) {
  auto q = queues();
  // The queue is used through its plans::EditQueue base.
  plans::EditQueue& edits = q;
  EXPECT_TRUE(edits.is_whole(SLAB));
  EXPECT_FALSE(edits.is_whole(INPUT_QUEUES_STONE));
  // Kind 1 of a material that is not whole, and a merge of it, both go into the same seeds queue.
  EXPECT_EQ(edits.queue_seed("d", BlockWrite{1, INPUT_QUEUES_STONE, {0, 0, 0}, 0}), plans::QueueAnswer::Queued);
  EXPECT_EQ(edits.queue_merge("d", {0, 0, 0}, INPUT_QUEUES_STONE, 1), plans::QueueAnswer::Queued);
  EXPECT_EQ(q.drain_seeds().size(), 2u);
}

// A full seeds queue is told apart from a refusal: the same write is queued once it drains,
// while a refused one stays refused whatever the queue holds.
TEST(InputQueues, AFullSeedsQueueAnswersFullNotRefused) {
  auto q = queues();
  plans::EditQueue& edits = q;
  // Stone seeds are pushed until the first answer that is not Queued. Stone is not whole, so that
  // answer can only be Full.
  std::size_t queued = 0;
  while (edits.queue_seed("d", BlockWrite{0, INPUT_QUEUES_STONE, {0, 0, 0}, 0}) == plans::QueueAnswer::Queued) ++queued;
  ASSERT_GT(queued, 0u);
  EXPECT_EQ(edits.queue_seed("d", BlockWrite{0, INPUT_QUEUES_STONE, {1, 0, 0}, 0}), plans::QueueAnswer::Full);
  EXPECT_EQ(edits.queue_merge("d", {1, 0, 0}, INPUT_QUEUES_STONE, 1), plans::QueueAnswer::Full);
  // A merge of SLAB is refused by the whole-material check before the full queue is reached.
  EXPECT_EQ(edits.queue_merge("d", {1, 0, 0}, SLAB, SLAB_MASK), plans::QueueAnswer::Refused);
  // Draining frees room, and the write that was answered Full is then queued.
  EXPECT_EQ(q.drain_seeds().size(), queued);
  EXPECT_EQ(edits.queue_seed("d", BlockWrite{0, INPUT_QUEUES_STONE, {1, 0, 0}, 0}), plans::QueueAnswer::Queued);
}

// Eight threads append to every queue while another drains them all: every append that
// answered true arrives exactly once, and each thread's entries keep their order.
TEST(InputQueues, ConcurrentAppendsArriveOnceInOrder) {
  auto q = queues();
  constexpr int THREADS = 8;
  constexpr std::uint64_t PER_THREAD = 3000;
  // There are nine kinds, one per queue. Each thread appends PER_THREAD entries of every kind,
  // well past capacity in total, so appends may be refused while the drainer lags. Only the
  // appends answered true are expected to arrive.
  constexpr int KINDS = 9;
  // accepted[kind][thread]: the sequence numbers whose append answered true.
  std::vector<std::vector<std::vector<std::uint64_t>>> accepted(KINDS,
                                                                std::vector<std::vector<std::uint64_t>>(THREADS));
  std::vector<std::vector<std::vector<std::uint64_t>>> arrived(KINDS, std::vector<std::vector<std::uint64_t>>(THREADS));
  std::atomic<int> running{THREADS};

  // arrived is indexed by kind and by the player's first byte, which is the thread number.
  auto record = [&](int kind, const PlayerUuid& p, std::uint64_t seq) {
    arrived[static_cast<std::size_t>(kind)][p.bytes[0]].push_back(seq);
  };
  // Each kind carries the thread's sequence number in one field: the edit's x, the punch entity,
  // the use target's x, the setting value, the chat text, the dialog name or the placement shape.
  // Actions carry only pressed, so for them only the count is really compared.
  auto drain_all = [&] {
    for (auto& e : q.drain_edits())
      record(0, e.player, static_cast<std::uint64_t>(std::get<vossik_core::proto::edit::Block>(e.edit).pos.x));
    for (auto& e : q.drain_punches()) record(1, e.player, e.entity);
    for (auto& e : q.drain_uses()) record(2, e.player, static_cast<std::uint64_t>(e.target->x));
    for (auto& e : q.drain_actions()) record(3, e.player, e.pressed ? 1 : 0);
    for (auto& e : q.drain_settings()) record(4, e.player, e.value);
    for (auto& e : q.drain_chat()) record(5, e.player, std::stoull(e.text));
    for (auto& e : q.drain_dialog_events()) record(6, e.player, std::stoull(e.dialog));
    // A seed carries no player, so the thread goes in position[0] and the sequence number in
    // position[1].
    for (auto& e : q.drain_seeds()) {
      const auto& w = std::get<seed::Write>(e.seed).write;
      arrived[7][static_cast<std::size_t>(w.position[0])].push_back(static_cast<std::uint64_t>(w.position[1]));
    }
    for (auto& e : q.drain_placements()) record(8, e.player, e.shape);
  };
  std::vector<std::thread> threads;
  for (int t = 0; t < THREADS; ++t) {
    threads.emplace_back([&, t] {
      const PlayerUuid p = input_queues_player(static_cast<std::uint8_t>(t));
      const auto ti = static_cast<std::size_t>(t);
      for (std::uint64_t i = 0; i < PER_THREAD; ++i) {
        const auto i32 = static_cast<std::int32_t>(i);
        // ok records each append's answer in the same order as the kinds in drain_all.
        const bool ok[KINDS] = {
            q.queue_edit(p, vossik_core::proto::edit::Block{{i32, 0, 0}, 1}),
            q.queue_punch(p, i),
            q.queue_use(p, vossik_core::coords::SubNodePos{i32, 0, 0}),
            q.queue_action(p, "m:jump", true),
            q.queue_setting(p, "s", static_cast<std::uint32_t>(i)),
            q.queue_chat(p, std::to_string(i)),
            q.queue_dialog_event(p, std::to_string(i), vossik_core::proto::dialog_event::Closed{}),
            q.queue_seed("d", BlockWrite{1, INPUT_QUEUES_STONE, {t, i32, 0}, 0}) == plans::QueueAnswer::Queued,
            q.queue_placement(PlacementRequest{{}, {}, p, {}, 1, static_cast<std::uint32_t>(i), {}}),
        };
        for (int k = 0; k < KINDS; ++k) {
          // For actions the expected value is 1, matching pressed.
          if (ok[k]) accepted[static_cast<std::size_t>(k)][ti].push_back(k == 3 ? 1 : i);
        }
      }
      // running reaches zero only when every appender is done, so the drain loop stops after them.
      running.fetch_sub(1);
    });
  }
  while (running.load() > 0) drain_all();
  // After the joins, a last drain picks up whatever was appended after the loop's final pass.
  for (auto& th : threads) th.join();
  drain_all();
  for (int k = 0; k < KINDS; ++k) {
    for (int t = 0; t < THREADS; ++t) {
      SCOPED_TRACE(testing::Message() << "queue " << k << " thread " << t);
      // Equal vectors mean nothing was lost, nothing was duplicated and each thread's order was
      // kept.
      EXPECT_EQ(arrived[static_cast<std::size_t>(k)][static_cast<std::size_t>(t)],
                accepted[static_cast<std::size_t>(k)][static_cast<std::size_t>(t)]);
    }
  }
}

}  // namespace
}  // namespace vossik_server::transport::endpoint
