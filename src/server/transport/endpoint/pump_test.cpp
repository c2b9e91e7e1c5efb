// asio allocates and frees coroutine frames through its own operator new/delete pair; g++
// 12 cannot see that they match once the frames are inlined here.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "server/transport/endpoint/pump.hpp"

#include "server/transport/endpoint/memory_link.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <gtest/gtest.h>

#include <iterator>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace vossik_server::transport::endpoint {
namespace {

namespace proto = vossik_core::proto;
using vossik_core::coords::ChunkPos;

// A window at the origin, the request queue the tick would serve, and the client's end.
struct PumpRig {
  void pass(std::uint32_t allowance) {
    bool done = false;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          memory::Stream send(link);
          frame::Batch batch;
          EXPECT_TRUE(pump_chunks(streamer, pending, requests, allowance, batch, holds).has_value());
          if (holds) {
            EXPECT_TRUE(deliver_light(streamer, mail.take_light(holds->player()), batch).has_value());
          }
          auto r = co_await batch.flush(send);
          EXPECT_TRUE(r.has_value());
          done = true;
        },
        asio::detached);
    io.restart();
    io.run();
    ASSERT_TRUE(done);
  }
  // The requests queued since the last call: full chunks and summaries.
  std::vector<ChunkRequest> asked() {
    std::vector<ChunkRequest> out;
    for (;;) {
      auto batch = requests.take_chunk_requests();
      if (batch.empty()) return out;
      for (auto& r : batch) out.push_back(std::move(r));
    }
  }
  std::vector<std::string> written() {
    std::vector<std::string> out;
    for (const auto& m : link->take()) {
      std::string name(proto::name_of(m));
      if (const auto* c = std::get_if<proto::server::BlockChanged>(&m)) {
        name += " " + std::to_string(std::get<proto::edit::Block>(c->edit).material);
      }
      if (const auto* l = std::get_if<proto::server::ChunkLight>(&m)) name += " " + std::to_string(l->light.at(0));
      out.push_back(name);
    }
    return out;
  }
  static proto::ServerMessage change(std::uint16_t material, const ChunkPos& c) {
    return proto::server::BlockChanged{proto::edit::Block{c.origin(), material}, std::nullopt};
  }

  asio::io_context io;
  std::shared_ptr<memory::Link> link = std::make_shared<memory::Link>();
  ChunkRequests requests;
  stream::Streamer streamer{"overworld", ChunkPos{0, 0, 0}, 2, 1};
  std::deque<PendingChunk> pending;
  LightMail mail;
  LightHolds* holds = nullptr;
};

std::vector<ChunkRequest> full_only(std::vector<ChunkRequest> in) {
  std::erase_if(in, [](const ChunkRequest& r) { return r.level.has_value(); });
  return in;
}

TEST(PumpChunks, FluidThenChunkThenTheHeldChangesInArrivalOrder) {
  PumpRig rig;
  rig.pass(1);
  auto asked = full_only(rig.asked());
  ASSERT_EQ(asked.size(), 1u);
  const ChunkPos p = asked[0].position;
  EXPECT_TRUE(rig.streamer.is_in_flight(p));
  for (const std::uint16_t m : {std::uint16_t{7}, std::uint16_t{8}, std::uint16_t{9}})
    rig.streamer.hold_edit(p, PumpRig::change(m, p));
  Served served;
  served.bytes = {1, 2, 3};
  served.fluid = std::vector<std::uint8_t>{4};
  asked[0].reply.send(std::move(served));
  rig.pass(0);
  EXPECT_EQ(rig.written(),
            (std::vector<std::string>{"ChunkFluid", "Chunk", "BlockChanged 7", "BlockChanged 8", "BlockChanged 9"}));
  EXPECT_TRUE(rig.streamer.sent.contains(p));
  EXPECT_FALSE(rig.streamer.is_in_flight(p));
  EXPECT_FALSE(rig.streamer.held.contains(p));
}

TEST(PumpChunks, UnservedOrOverflowedChunksAreAskedForAgain) {
  struct Case {
    const char* name;
    bool answer;    // send a Served (else an empty answer)
    bool drop;      // drop the request unanswered
    bool overflow;  // more changes arrived than are held
    std::vector<std::string> written;
  };
  for (const auto& c : {Case{"empty answer", false, false, false, {}}, Case{"request dropped", false, true, false, {}},
                        Case{"held changes overflowed", true, false, true, {"Chunk"}}}) {
    PumpRig rig;
    rig.pass(1);
    auto asked = full_only(rig.asked());
    ASSERT_EQ(asked.size(), 1u) << c.name;
    const ChunkPos p = asked[0].position;
    if (c.overflow) {
      for (std::size_t i = 0; i <= stream::MAX_HELD; ++i) rig.streamer.hold_edit(p, PumpRig::change(1, p));
    }
    if (c.drop) {
      asked.clear();
    } else if (c.answer) {
      asked[0].reply.send(Served{{1}, std::nullopt, std::nullopt, {128, 128, 128}, false, std::nullopt});
    } else {
      asked[0].reply.send(std::nullopt);
    }
    rig.pass(0);
    EXPECT_EQ(rig.written(), c.written) << c.name;
    EXPECT_FALSE(rig.streamer.sent.contains(p)) << c.name;
    EXPECT_FALSE(rig.streamer.is_in_flight(p)) << c.name;
    EXPECT_FALSE(rig.streamer.summaries.contains(p)) << c.name;
    rig.pass(1);
    auto again = full_only(rig.asked());
    ASSERT_EQ(again.size(), 1u) << c.name;
    EXPECT_EQ(again[0].position, p) << c.name;
  }
}

TEST(PumpChunks, AtMostTwoSummariesAreInFlight) {
  PumpRig rig;
  // The client holds the whole window: only summaries are left to ask.
  for (const auto& p : rig.streamer.next_needed(100'000)) rig.streamer.sent.insert(p);
  rig.pass(11);
  auto first = rig.asked();
  ASSERT_EQ(first.size(), 2u);
  for (const auto& r : first) EXPECT_TRUE(r.level.has_value());
  rig.pass(11);
  EXPECT_TRUE(rig.asked().empty());
  // One delivered, never with fluid: one more may be asked.
  first[0].reply.send(Served{{9}, std::vector<std::uint8_t>{1}, std::nullopt, {128, 128, 128}, false, std::nullopt});
  rig.pass(11);
  EXPECT_EQ(rig.written(), (std::vector<std::string>{"Summary"}));
  EXPECT_EQ(rig.streamer.summary_level(first[0].position), first[0].level);
  auto second = rig.asked();
  ASSERT_EQ(second.size(), 1u);
  EXPECT_TRUE(second[0].level.has_value());
}

// Answered at once, a window asks for each chunk of its view once and for a summary of each
// candidate of its horizon once, then goes quiet: a delivered summary is never asked again.
// At two summaries a turn, the horizon takes most of the turns.
TEST(PumpChunks, AWindowAnsweredAtOnceAsksForEachChunkAndSummaryOnceThenGoesQuiet) {
  PumpRig rig;
  const std::size_t view = stream::Streamer("overworld", ChunkPos{0, 0, 0}, 2, 1).next_needed(100'000).size();
  std::set<ChunkPos> full;
  std::set<ChunkPos> summarised;
  std::size_t asked_again = 0;
  std::size_t passes = 0;
  std::size_t quiet = 0;
  for (; passes < 5000 && quiet < 3; ++passes) {
    rig.pass(11);
    auto asked = rig.asked();
    quiet = asked.empty() ? quiet + 1 : 0;
    for (auto& r : asked) {
      if (!(r.level ? summarised : full).insert(r.position).second) ++asked_again;
      r.reply.send(Served{{1}, std::nullopt, std::nullopt, {128, 128, 128}, false, std::nullopt});
    }
    (void)rig.written();
  }
  ASSERT_EQ(quiet, 3u) << "still asking after " << passes << " passes";
  EXPECT_EQ(asked_again, 0u);
  EXPECT_EQ(full.size(), view);
  EXPECT_EQ(rig.streamer.sent.size(), view);
  EXPECT_EQ(summarised.size(), rig.streamer.horizon.size());
  EXPECT_EQ(rig.streamer.summaries.size(), rig.streamer.horizon.size());
  EXPECT_GE(passes, rig.streamer.horizon.size() / SUMMARIES_IN_FLIGHT);
}

TEST(PumpChunks, AnAnswerTheWindowNoLongerWaitsForIsDropped) {
  PumpRig rig;
  rig.pass(1);
  auto asked = full_only(rig.asked());
  ASSERT_EQ(asked.size(), 1u);
  const ChunkPos p = asked[0].position;
  rig.streamer.hold_edit(p, PumpRig::change(3, p));
  (void)rig.streamer.switch_to("nether", ChunkPos{0, 0, 0});
  asked[0].reply.send(Served{{1}, std::nullopt, std::nullopt, {128, 128, 128}, false, std::nullopt});
  rig.pass(0);
  EXPECT_TRUE(rig.written().empty());
  EXPECT_FALSE(rig.streamer.sent.contains(p));
  EXPECT_FALSE(rig.streamer.held.contains(p));
}

TEST(PumpChunks, AnAllowanceOfTwoWithTwoInFlightAsksForNoFullChunk) {
  PumpRig rig;
  rig.pass(2);
  // Kept unanswered: a request whose reply is dropped is no longer in flight.
  const auto first = full_only(rig.asked());
  ASSERT_EQ(first.size(), 2u);
  ASSERT_EQ(rig.streamer.in_flight.size(), 2u);
  EXPECT_TRUE(rig.streamer.next_needed(0).empty());
  // Summaries have a budget of their own; no full chunk is asked while the allowance is spent.
  rig.pass(2);
  EXPECT_TRUE(full_only(rig.asked()).empty());
  std::size_t full_in_flight = 0;
  for (const auto& entry : rig.pending) full_in_flight += entry.level ? 0 : 1;
  EXPECT_EQ(full_in_flight, 2u);
}

// The chunk's light comes with it; light that changes later comes through the mail, held back
// while the chunk is in flight, written at once once it is held, and never after the window
// let the chunk go.
TEST(PumpChunks, AChunksLightFollowsItWhileTheWindowHoldsIt) {
  PumpRig rig;
  const vossik_core::identity::PlayerUuid me{{9}};
  LightHolds holds(rig.mail, me);
  rig.holds = &holds;
  const auto light = [](std::uint8_t v) { return [v] { return std::vector<std::uint8_t>{v}; }; };
  rig.pass(1);
  auto asked = full_only(rig.asked());
  ASSERT_EQ(asked.size(), 1u);
  const ChunkPos p = asked[0].position;
  EXPECT_EQ(asked[0].player, me) << "the request names its player";
  EXPECT_EQ(rig.mail.light_holders("overworld", p), 1u) << "held before it was asked for";

  // Changed while in flight: held back until the chunk is out.
  EXPECT_EQ(rig.mail.post_light("overworld", p, light(5)), 1u);
  rig.pass(0);
  EXPECT_TRUE(rig.written().empty());
  Served served;
  served.bytes = {1};
  served.light = std::vector<std::uint8_t>{4};
  asked[0].reply.send(std::move(served));
  rig.pass(0);
  EXPECT_EQ(rig.written(), (std::vector<std::string>{"Chunk", "ChunkLight 4", "ChunkLight 5"}));

  // Changed twice while held: only the latest goes out, at once; a change for the asker
  // itself is not posted.
  EXPECT_EQ(rig.mail.post_light("overworld", p, light(6)), 1u);
  EXPECT_EQ(rig.mail.post_light("overworld", p, light(7)), 1u);
  EXPECT_EQ(rig.mail.post_light("overworld", p, light(8), me), 0u);
  rig.pass(0);
  EXPECT_EQ(rig.written(), (std::vector<std::string>{"ChunkLight 7"}));

  // The window moves on: light posted before the pass is dropped with the chunk's place.
  EXPECT_EQ(rig.mail.post_light("overworld", p, light(9)), 1u);
  (void)rig.streamer.recentre(ChunkPos{1000, 0, 0});
  rig.pass(0);
  for (const auto& name : rig.written()) EXPECT_EQ(name.rfind("ChunkLight", 0), std::string::npos) << name;
  EXPECT_EQ(rig.mail.light_holders("overworld", p), 0u);
  EXPECT_TRUE(rig.mail.take_light(me).chunks.empty());
  EXPECT_EQ(rig.mail.post_light("overworld", p, light(10)), 0u);
}

std::size_t full_in_flight(const std::deque<PendingChunk>& pending) {
  std::size_t n = 0;
  for (const auto& entry : pending) n += entry.level ? 0 : 1;
  return n;
}

// Many windows sharing one request queue, pumped every round in join order, and a tick that
// answers a fixed number of requests a round (at most five summaries a batch, as the queue
// gives them).
class Crowd {
 public:
  struct Window {
    explicit Window(ChunkRequests& q) : filling(q) {}
    stream::Streamer streamer{"overworld", ChunkPos{0, 0, 0}, 2, 1};
    std::deque<PendingChunk> pending;
    FillingWindow filling;
  };

  explicit Crowd(std::size_t served_a_round) : served_a_round_(served_a_round) {}

  // A window that already holds its whole view: it asks for summaries alone.
  void add_full() {
    auto& w = *windows_.emplace_back(std::make_unique<Window>(requests_));
    for (const auto& p : w.streamer.next_needed(100'000)) w.streamer.sent.insert(p);
  }
  Window& add_new() { return *windows_.emplace_back(std::make_unique<Window>(requests_)); }

  void round() {
    for (auto& w : windows_) {
      frame::Batch batch;
      ASSERT_TRUE(pump_chunks(w->streamer, w->pending, requests_, w->filling.allowance(), batch).has_value());
      w->filling.set(window_filling(w->streamer, w->pending));
    }
    std::size_t served = 0;
    while (served < served_a_round_) {
      auto batch = requests_.take_chunk_requests();
      if (batch.empty()) break;
      std::size_t i = 0;
      for (; i < batch.size() && served < served_a_round_; ++i, ++served) {
        batch[i].reply.send(Served{{1}, std::nullopt, std::nullopt, {128, 128, 128}, false, std::nullopt});
      }
      if (i < batch.size()) {
        requests_.requeue_chunk_requests(std::vector<ChunkRequest>(std::make_move_iterator(batch.begin() + i),
                                                                   std::make_move_iterator(batch.end())));
      }
    }
  }
  // Rounds until `w` holds its whole view (none: not within `most`).
  std::optional<std::size_t> rounds_to_fill(Window& w, std::size_t view, std::size_t most) {
    for (std::size_t n = 1; n <= most; ++n) {
      round();
      if (w.streamer.sent.size() == view && !w.filling.filling()) return n;
    }
    return std::nullopt;
  }
  [[nodiscard]] const ChunkRequests& requests() const { return requests_; }

 private:
  ChunkRequests requests_;
  std::vector<std::unique_ptr<Window>> windows_;
  std::size_t served_a_round_;
};

// A player joining a crowd whose views are full gets its chunks at the pace it gets beside a
// single player: the allowance is shared among the windows still filling, and the crowd's
// summaries leave room in the queue for its full chunks.
TEST(PumpChunks, ANewcomerAmongFullWindowsFillsAtTheLonePace) {
  constexpr std::size_t SERVED_A_ROUND = 44;
  const std::size_t view = stream::Streamer("overworld", ChunkPos{0, 0, 0}, 2, 1).next_needed(100'000).size();
  const auto fill_beside = [&](std::size_t full) {
    Crowd crowd(SERVED_A_ROUND);
    for (std::size_t i = 0; i < full; ++i) crowd.add_full();
    // The crowd's summaries pile up in the queue first.
    for (int i = 0; i < 30; ++i) crowd.round();
    auto& newcomer = crowd.add_new();
    return crowd.rounds_to_fill(newcomer, view, 1000);
  };
  const auto alone = fill_beside(1);
  ASSERT_TRUE(alone);
  for (const std::size_t full : {std::size_t{16}, std::size_t{64}, std::size_t{255}}) {
    const auto crowded = fill_beside(full);
    ASSERT_TRUE(crowded) << full << " full windows";
    EXPECT_LE(*crowded, *alone * 2) << full << " full windows; alone " << *alone << " rounds";
  }
}

TEST(PumpChunks, TheAllowanceIsSharedAmongTheWindowsStillFilling) {
  Crowd crowd(0);
  auto& first = crowd.add_new();
  EXPECT_EQ(first.filling.allowance(), 11u) << "counted before it is marked";
  crowd.round();
  EXPECT_TRUE(first.filling.filling());
  EXPECT_EQ(crowd.requests().filling_windows(), 1u);
  EXPECT_EQ(full_in_flight(first.pending), 11u);
  auto& second = crowd.add_new();
  EXPECT_EQ(second.filling.allowance(), 5u);
  crowd.round();
  EXPECT_EQ(crowd.requests().filling_windows(), 2u);
  EXPECT_EQ(full_in_flight(second.pending), 5u);
  // A full window asks for summaries alone and leaves the count.
  crowd.add_full();
  crowd.round();
  EXPECT_EQ(crowd.requests().filling_windows(), 2u);
  first.filling.set(false);
  EXPECT_EQ(second.filling.allowance(), 11u);
}

}  // namespace
}  // namespace vossik_server::transport::endpoint
