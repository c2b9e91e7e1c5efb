/*
 * Tests batching order, the total and summary bounds, handing requests back, reply delivery and
 * the allowance table. One test checks the queue against a one-list model under seeded random
 * requests, batches and hand-backs.
 */
#include "server/transport/endpoint/chunk_requests.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <random>
#include <string>
#include <vector>

namespace vossik_server::transport::endpoint {
namespace {

using vossik_core::coords::ChunkPos;

// Requests are told apart by their x coordinate.
std::vector<std::int32_t> xs(const std::vector<ChunkRequest>& requests) {
  std::vector<std::int32_t> out;
  for (const auto& r : requests) out.push_back(r.position.x);
  return out;
}

// Holds every receiver, so each queued request's channel stays open for the test's whole run.
struct Queue {
  ChunkRequests requests;
  std::vector<sync::OneShotReceiver<ChunkReply>> receivers;
  void add(std::int32_t x, std::optional<std::uint8_t> level = std::nullopt) {
    auto receiver = requests.request_chunk_at("overworld", ChunkPos{x, 0, 0}, level);
    // An ASSERT inside this void helper returns from add only, not from the calling test.
    ASSERT_TRUE(receiver);
    receivers.push_back(std::move(*receiver));
  }
  // Drains the queue batch by batch until a batch comes back empty. Because each batch takes at
  // most five summaries, the order follows batches, not pure queue order.
  std::vector<std::int32_t> remaining() {
    auto all = requests.take_chunk_requests();
    std::vector<std::int32_t> out = xs(all);
    while (!(all = requests.take_chunk_requests()).empty()) {
      for (auto x : xs(all)) out.push_back(x);
    }
    return out;
  }
};

TEST(ChunkRequests, AFullQueueRefusesUntilABatchIsTaken) {
  Queue q;
  // Fills the queue to 512 with full chunks.
  for (std::size_t i = 0; i < CHUNK_REQUEST_CAPACITY; ++i) q.add(static_cast<std::int32_t>(i));
  EXPECT_FALSE(q.requests.request_chunk_at("overworld", ChunkPos{}, std::nullopt));
  EXPECT_EQ(q.requests.queued_chunk_requests(), CHUNK_REQUEST_CAPACITY);
  // Taking one batch frees 22 places, so the next request fits again.
  EXPECT_EQ(q.requests.take_chunk_requests().size(), CHUNK_BATCH);
  EXPECT_TRUE(q.requests.request_chunk_at("overworld", ChunkPos{}, std::nullopt));
}

TEST(ChunkRequests, Batches) {
  struct Case {
    const char* name;
    std::vector<std::optional<std::uint8_t>> levels;  // request i has x = i
    std::vector<std::int32_t> batch;
    std::vector<std::int32_t> left;
  };
  // S marks a summary of level 1, and F a full chunk.
  const std::optional<std::uint8_t> S = 1;
  const std::optional<std::uint8_t> F;
  // First case: summaries 0 to 4 fill the batch's share, so chunks 8, 9 and 10 follow. Third case:
  // six summaries and chunks 6 to 30 give summaries 0 to 4 plus 17 chunks (6 to 22), which leaves
  // summary 5 in front of chunks 23 to 30.
  const std::vector<Case> cases = {
      {"8 summaries then 3 chunks: 5 summaries and the chunks, 3 summaries stay in front",
       {S, S, S, S, S, S, S, S, F, F, F},
       {0, 1, 2, 3, 4, 8, 9, 10},
       {5, 6, 7}},
      {"30 chunks: the first 22, the other 8 in order",
       std::vector<std::optional<std::uint8_t>>(30, F),
       {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21},
       {22, 23, 24, 25, 26, 27, 28, 29}},
      {"summaries passed over stay ahead of chunks the batch did not reach",
       [] {
         std::vector<std::optional<std::uint8_t>> v(6, std::optional<std::uint8_t>(2));
         v.resize(6 + 25, std::nullopt);
         return v;
       }(),
       {0, 1, 2, 3, 4, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22},
       {5, 23, 24, 25, 26, 27, 28, 29, 30}},
      {"an empty queue gives an empty batch", {}, {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Queue q;
    for (std::size_t i = 0; i < c.levels.size(); ++i) q.add(static_cast<std::int32_t>(i), c.levels[i]);
    EXPECT_EQ(xs(q.requests.take_chunk_requests()), c.batch);
    EXPECT_EQ(q.requests.queued_chunk_requests(), c.left.size());
    // What was left is served before anything queued later.
    q.add(1000);
    auto expected = c.left;
    expected.push_back(1000);
    EXPECT_EQ(q.remaining(), expected);
  }
}

TEST(ChunkRequests, RequeuedRequestsGoInFrontInOrderPastTheBound) {
  Queue q;
  for (std::int32_t x : {1, 2, 3}) q.add(x);
  // Takes all of 1, 2 and 3, leaving the queue empty.
  auto handed_back = q.requests.take_chunk_requests();
  q.add(4);
  // Request 4 is queued first, then x from 100 upward until 512 are queued.
  for (std::int32_t x = 100; q.requests.queued_chunk_requests() < CHUNK_REQUEST_CAPACITY; ++x) q.add(x);
  q.requests.requeue_chunk_requests(std::move(handed_back));
  // Handing back ignores the bound, so the queue reaches 515.
  EXPECT_EQ(q.requests.queued_chunk_requests(), CHUNK_REQUEST_CAPACITY + 3);
  auto batch = xs(q.requests.take_chunk_requests());
  // The handed-back 1, 2 and 3 come before 4, which was queued while they were out.
  EXPECT_EQ(std::vector<std::int32_t>(batch.begin(), batch.begin() + 4), (std::vector<std::int32_t>{1, 2, 3, 4}));
  // An empty hand-back must be a no-op.
  q.requests.requeue_chunk_requests({});
}

TEST(ChunkRequests, RepliesReachTheRequester) {
  ChunkRequests requests;
  auto served = requests.request_chunk_at("overworld", ChunkPos{1, 2, 3}, std::nullopt);
  auto empty = requests.request_chunk_at("nether", ChunkPos{0, 0, 0}, std::uint8_t{3});
  auto dropped = requests.request_chunk_at("overworld", ChunkPos{9, 9, 9}, std::nullopt);
  ASSERT_TRUE(served && empty && dropped);
  auto batch = requests.take_chunk_requests();
  // With only one summary among them, the batch keeps request order.
  ASSERT_EQ(batch.size(), 3u);
  EXPECT_EQ(batch[1].domain, "nether");
  EXPECT_EQ(batch[1].level, std::uint8_t{3});
  Served s;
  s.bytes = {1, 2, 3};
  s.sealed = true;
  EXPECT_TRUE(batch[0].reply.send(s));
  // An empty reply is still a sent reply, distinct from no reply at all.
  EXPECT_TRUE(batch[1].reply.send(std::nullopt));
  // Destroying the third sender without sending is what the last check relies on.
  batch.clear();  // the third request is dropped unanswered

  auto got = served->try_receive();
  ASSERT_TRUE(got && *got);
  EXPECT_EQ((*got)->bytes, (std::vector<std::uint8_t>{1, 2, 3}));
  EXPECT_TRUE((*got)->sealed);
  auto none = empty->try_receive();
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none) << "the tick had no chunk to give";
  // try_receive finds nothing once the sender is gone unanswered.
  EXPECT_FALSE(dropped->try_receive()) << "the sender is gone";
}

TEST(ChunkRequests, AllowanceShrinksWithTheWindowsFilling) {
  // 0 and 1 give 11, 2 gives 5, 3 gives 3, and 4 gives 2 by integer division. 5 and 11 are raised
  // to the minimum of 2, and 12 and above take the direct branch.
  const std::vector<std::pair<std::size_t, std::uint32_t>> cases = {{0, 11}, {1, 11}, {2, 5},  {3, 3},      {4, 2},
                                                                    {5, 2},  {11, 2}, {12, 2}, {100'000, 2}};
  for (auto [windows, allowance] : cases) EXPECT_EQ(chunk_allowance(windows), allowance) << windows << " windows";
}

// Summaries fill at most half the queue: the rest stays free for full chunks, whatever a
// crowd's horizons ask.
TEST(ChunkRequests, SummariesLeaveHalfTheQueueToFullChunks) {
  Queue q;
  // Exactly 256 summaries: the summary room, with the total at half capacity.
  for (std::size_t i = 0; i < CHUNK_REQUEST_SUMMARY_ROOM; ++i) q.add(static_cast<std::int32_t>(i), std::uint8_t{1});
  EXPECT_FALSE(q.requests.request_chunk_at("overworld", ChunkPos{-1, 0, 0}, std::uint8_t{1}));
  // Full chunks fill the other half, to 512.
  for (std::size_t i = CHUNK_REQUEST_SUMMARY_ROOM; i < CHUNK_REQUEST_CAPACITY; ++i) q.add(static_cast<std::int32_t>(i));
  EXPECT_FALSE(q.requests.request_chunk_at("overworld", ChunkPos{-1, 0, 0}, std::nullopt)) << "the queue is full";

  // A batch takes five summaries and full chunks: five summaries fit again, not six.
  auto batch = q.requests.take_chunk_requests();
  // Summaries sit in front, so the batch is summaries 0 to 4 and 17 full chunks. 251 summaries
  // remain.
  ASSERT_EQ(batch.size(), CHUNK_BATCH);
  for (int i = 0; i < 5; ++i) q.add(-10 - i, std::uint8_t{2});
  // Five more summaries bring the count back to 256, so a sixth is refused while the total has
  // room.
  EXPECT_FALSE(q.requests.request_chunk_at("overworld", ChunkPos{-1, 0, 0}, std::uint8_t{2}));

  // Summaries handed back count again, past the room: it frees only as batches take them.
  std::vector<ChunkRequest> back;
  for (auto& r : batch) {
    if (r.level) back.push_back(std::move(r));
  }
  ASSERT_EQ(back.size(), CHUNK_BATCH_SUMMARIES);
  // Handing back the five summaries raises the count to 261.
  q.requests.requeue_chunk_requests(std::move(back));
  (void)q.requests.take_chunk_requests();
  // One batch takes five, leaving 256, which is still full.
  EXPECT_FALSE(q.requests.request_chunk_at("overworld", ChunkPos{-1, 0, 0}, std::uint8_t{2}));
  (void)q.requests.take_chunk_requests();
  // A second batch leaves 251, so there is room again.
  EXPECT_TRUE(q.requests.request_chunk_at("overworld", ChunkPos{-1, 0, 0}, std::uint8_t{2}));
}

// The queue against one list walked in order, as a batch is defined: in queue order, every
// full chunk and the first five summaries, until 22 are taken. Requests come, batches are taken
// and parts of them handed back, in a seeded random order.
TEST(ChunkRequests, BatchesAreTheFirstRequestsOfOneListInQueueOrder) {
  struct Model {
    std::deque<std::pair<std::int32_t, bool>> list;  // x, whether a summary
    std::size_t summaries() const {
      return static_cast<std::size_t>(std::ranges::count_if(list, [](const auto& e) { return e.second; }));
    }
    std::vector<std::pair<std::int32_t, bool>> take() {
      std::vector<std::pair<std::int32_t, bool>> taken;
      std::size_t summaries = 0;
      // The model walks one list, skips summaries past the fifth and erases what it takes.
      for (auto it = list.begin(); it != list.end() && taken.size() < CHUNK_BATCH;) {
        if (it->second && summaries >= CHUNK_BATCH_SUMMARIES) {
          ++it;
          continue;
        }
        summaries += it->second ? 1 : 0;
        taken.push_back(*it);
        it = list.erase(it);
      }
      return taken;
    }
  };
  // The fixed seed makes every run the same sequence.
  std::mt19937 rng(7);
  Queue q;
  Model model;
  std::int32_t next = 0;
  for (int step = 0; step < 4000; ++step) {
    // Rolls 0 to 5 make a request, 6 to 8 take a batch, and 9 takes a batch and hands part of it
    // back.
    const auto roll = rng() % 10;
    if (roll < 6) {
      // Two requests in three are summaries.
      const bool summary = rng() % 3 != 0;
      const std::int32_t x = next++;
      // The model's room applies both bounds, the total and the summary room, to predict refusal.
      const bool room =
          model.list.size() < CHUNK_REQUEST_CAPACITY && (!summary || model.summaries() < CHUNK_REQUEST_SUMMARY_ROOM);
      auto receiver = q.requests.request_chunk_at("overworld", ChunkPos{x, 0, 0},
                                                  summary ? std::optional<std::uint8_t>(1) : std::nullopt);
      // The queue must refuse exactly when the model has no room. Refused requests leave both of
      // them unchanged.
      ASSERT_EQ(receiver.has_value(), room) << "step " << step;
      if (room) {
        q.receivers.push_back(std::move(*receiver));
        model.list.emplace_back(x, summary);
      }
      continue;
    }
    auto batch = q.requests.take_chunk_requests();
    auto expected = model.take();
    ASSERT_EQ(batch.size(), expected.size()) << "step " << step;
    for (std::size_t i = 0; i < batch.size(); ++i) {
      ASSERT_EQ(batch[i].position.x, expected[i].first) << "step " << step << ", item " << i;
      ASSERT_EQ(batch[i].level.has_value(), expected[i].second);
    }
    if (roll == 9 && !batch.empty()) {
      // The tail from some point goes back in front, in its own order.
      const std::size_t from = rng() % batch.size();
      std::vector<ChunkRequest> back;
      for (std::size_t i = from; i < batch.size(); ++i) back.push_back(std::move(batch[i]));
      q.requests.requeue_chunk_requests(std::move(back));
      // The model puts the same tail at its front in order, mirroring what the queue should do.
      model.list.insert(model.list.begin(), expected.begin() + static_cast<std::ptrdiff_t>(from), expected.end());
    }
    // The counts must agree after every step, including the requests handed back past the bound.
    ASSERT_EQ(q.requests.queued_chunk_requests(), model.list.size());
  }
}

}  // namespace
}  // namespace vossik_server::transport::endpoint
