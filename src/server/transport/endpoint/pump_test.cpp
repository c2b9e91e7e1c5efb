// asio allocates and frees coroutine frames through its own operator new/delete pair; g++
// 12 cannot see that they match once the frames are inlined here.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "server/transport/endpoint/pump.hpp"

#include "server/transport/endpoint/memory_link.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <gtest/gtest.h>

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
  for (const std::uint16_t m : {std::uint16_t{7}, std::uint16_t{8}, std::uint16_t{9}}) rig.streamer.hold_edit(p, PumpRig::change(m, p));
  Served served;
  served.bytes = {1, 2, 3};
  served.fluid = std::vector<std::uint8_t>{4};
  asked[0].reply.send(std::move(served));
  rig.pass(0);
  EXPECT_EQ(rig.written(), (std::vector<std::string>{"ChunkFluid", "Chunk", "BlockChanged 7", "BlockChanged 8",
                                                     "BlockChanged 9"}));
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
  for (const auto& c : {Case{"empty answer", false, false, false, {}},
                        Case{"request dropped", false, true, false, {}},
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

}  // namespace
}  // namespace vossik_server::transport::endpoint
