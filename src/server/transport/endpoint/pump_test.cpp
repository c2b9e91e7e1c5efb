// asio allocates and frees coroutine frames through its own operator new/delete pair; g++
// 12 cannot see that they match once the frames are inlined here.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "server/transport/endpoint/pump.hpp"

#include "server/transport/endpoint/memory_link.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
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

  PumpRig() = default;
  explicit PumpRig(stream::Streamer window) : streamer(std::move(window)) {}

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

// One chunk of a world that holds one block value and one light value per chunk, a client's
// copy of it kept from what the pump and the window write, and the moves of a client whose
// view comes and goes while that chunk's answer is still to come. Block changes reach the
// window as the connection task hands them over: held back while the chunk is in flight,
// written at once otherwise (the client drops one for a chunk it does not hold).
class WorldAndCopy {
 public:
  enum class Step { Pass, Block5, Block6, Light5, Light6, Shrink, Grow, Away, Back, Answer };
  static constexpr ChunkPos P{0, 2, 0};  // in the full view, beyond the small view's reach
  static constexpr std::uint32_t ALLOWANCE = 100;

  WorldAndCopy() { rig_.holds = &holds_; }

  void run(Step step) {
    switch (step) {
      case Step::Pass: pass(false); break;
      case Step::Block5: change_block(5); break;
      case Step::Block6: change_block(6); break;
      case Step::Light5: change_light(5); break;
      case Step::Light6: change_light(6); break;
      case Step::Shrink: forget(rig_.streamer.resize(1, 1)); break;
      case Step::Grow: forget(rig_.streamer.resize(2, 2)); break;
      case Step::Away: forget(rig_.streamer.recentre(ChunkPos{100, 0, 0})); break;
      case Step::Back: forget(rig_.streamer.recentre(ChunkPos{0, 0, 0})); break;
      case Step::Answer:
        ASSERT_FALSE(waiting_.empty()) << "no request for the chunk is open";
        answer(waiting_.front());
        waiting_.pop_front();
        break;
    }
  }
  // Answers everything, now and on every later pass, until eight passes in a row ask for
  // nothing and nothing is pending. False when that never comes.
  bool settle() {
    for (std::size_t quiet = 0, passes = 0; passes < 5000; ++passes) {
      const bool asked = pass(true);
      quiet = asked || !rig_.pending.empty() ? 0 : quiet + 1;
      if (quiet == 8) return true;
    }
    return false;
  }
  // Where the copy reads otherwise than the world, as text; empty when nowhere.
  [[nodiscard]] std::string differences() const {
    std::string out;
    if (!copy_.contains(P)) out += "the chunk is not held; ";
    for (const auto& [pos, held] : copy_) {
      const auto [block, light] = world(pos);
      if (held.block != block) out += fmt::format("block of {}: {} against {}; ", pos, held.block, block);
      if (held.light != light) out += fmt::format("light of {}: {} against {}; ", pos, held.light, light);
    }
    return out;
  }

 private:
  struct Held {
    int block = -1;
    int light = -1;
  };

  [[nodiscard]] std::pair<int, int> world(const ChunkPos& pos) const {
    return pos == P ? std::pair{block_, light_} : std::pair{0, 0};
  }
  // One pass; the requests for other chunks are answered at once, the full ones for P wait
  // unless `all`. Answers whether anything was asked.
  bool pass(bool all) {
    rig_.pass(ALLOWANCE);
    take_written();
    auto asked = rig_.asked();
    if (all) {
      for (auto& r : waiting_) answer(r);
      waiting_.clear();
    }
    for (auto& r : asked) {
      if (r.position == P && !r.level && !all) {
        waiting_.push_back(std::move(r));
      } else {
        answer(r);
      }
    }
    return !asked.empty();
  }
  void answer(ChunkRequest& r) {
    const auto [block, light] = world(r.position);
    Served served;
    served.bytes = {static_cast<std::uint8_t>(block)};
    if (!r.level) served.light = std::vector<std::uint8_t>{static_cast<std::uint8_t>(light)};
    r.reply.send(std::move(served));
  }
  void change_block(std::uint8_t m) {
    block_ = m;
    auto message = PumpRig::change(m, P);
    stream::Streamer& s = rig_.streamer;
    if (s.summary_level(P)) s.summaries.erase(P);
    s.unseal(P);
    if (s.is_in_flight(P)) {
      s.hold_edit(P, std::move(message));
    } else {
      take_written();
      take(message);
    }
  }
  void change_light(std::uint8_t v) {
    light_ = v;
    (void)rig_.mail.post_light("overworld", P, [v] { return std::vector<std::uint8_t>{v}; });
  }
  void forget(const std::vector<ChunkPos>& gone) {
    take_written();
    for (const auto& pos : gone) take(proto::server::ForgetChunk{pos});
  }
  void take_written() {
    for (const auto& m : rig_.link->take()) take(m);
  }
  void take(const proto::ServerMessage& m) {
    if (const auto* chunk = std::get_if<proto::server::Chunk>(&m)) {
      copy_[chunk->pos] = Held{chunk->blob.at(0), -1};
    } else if (const auto* light = std::get_if<proto::server::ChunkLight>(&m)) {
      if (auto it = copy_.find(light->pos); it != copy_.end()) it->second.light = light->light.at(0);
    } else if (const auto* changed = std::get_if<proto::server::BlockChanged>(&m)) {
      const auto& block = std::get<proto::edit::Block>(changed->edit);
      if (auto it = copy_.find(block.pos.chunk()); it != copy_.end()) it->second.block = block.material;
    } else if (const auto* forget = std::get_if<proto::server::ForgetChunk>(&m)) {
      copy_.erase(forget->pos);
    } else if (const auto* summary = std::get_if<proto::server::Summary>(&m)) {
      copy_.erase(summary->pos);  // held as a summary from now on, not in full
    }
  }

  PumpRig rig_{stream::Streamer{"overworld", ChunkPos{0, 0, 0}, 2, 2}};
  LightHolds holds_{rig_.mail, vossik_core::identity::PlayerUuid{{9}}};
  std::deque<ChunkRequest> waiting_;  // full requests for P not yet answered, oldest first
  int block_ = 0;
  int light_ = 0;
  std::map<ChunkPos, Held> copy_;
};

// However the view comes and goes while a chunk's answer is on its way, the client ends with
// the chunk as the world holds it: what was held back for an answer the window let go never
// follows a later copy of the chunk, which already shows the changes made meanwhile.
TEST(PumpChunks, TheClientsCopyEndsAsTheWorldHoldsItHoweverTheViewMovedWhileTheChunkWasOnItsWay) {
  using S = WorldAndCopy::Step;
  struct Case {
    const char* name;
    std::vector<S> steps;
  };
  const std::vector<Case> cases{
      {"no move", {S::Pass, S::Block5, S::Pass, S::Block6, S::Answer}},
      {"an edit held before a shrink, the answer pending, the view regrown",
       {S::Pass, S::Block5, S::Shrink, S::Pass, S::Block6, S::Grow, S::Pass, S::Answer}},
      {"the same, regrown before the next turn",
       {S::Pass, S::Block5, S::Shrink, S::Block6, S::Grow, S::Pass, S::Answer}},
      {"a shrink with the answer arriving while small",
       {S::Pass, S::Block5, S::Shrink, S::Pass, S::Block6, S::Answer, S::Pass, S::Grow}},
      {"a shrink and regrowth with no edit held before the shrink",
       {S::Pass, S::Shrink, S::Pass, S::Block5, S::Grow, S::Pass, S::Block6, S::Answer}},
      {"away and back with the answer arriving while away",
       {S::Pass, S::Block5, S::Away, S::Pass, S::Block6, S::Answer, S::Pass, S::Back}},
      {"away and back with the answer arriving after the return",
       {S::Pass, S::Block5, S::Away, S::Pass, S::Block6, S::Back, S::Pass, S::Answer}},
      {"light held before a shrink, the answer pending, the view regrown",
       {S::Pass, S::Light5, S::Pass, S::Shrink, S::Pass, S::Light6, S::Grow, S::Pass, S::Answer}},
  };
  for (const auto& c : cases) {
    WorldAndCopy rig;
    for (const S step : c.steps) {
      rig.run(step);
      if (::testing::Test::HasFatalFailure()) return;
    }
    ASSERT_TRUE(rig.settle()) << c.name;
    EXPECT_EQ(rig.differences(), "") << c.name;
  }
}

std::size_t full_in_flight(const std::deque<PendingChunk>& pending) {
  std::size_t n = 0;
  for (const auto& entry : pending) n += entry.level ? 0 : 1;
  return n;
}

// A window that lets its chunks go and takes them back again, over and over, while the terrain
// for them is still being made (nothing is answered): each chunk is asked for once, the first
// request still standing for it, so that neither the tick nor the pump holds more requests for
// the window than the chunks it waits for, however often its client changes its view.
TEST(PumpChunks, AChunkLetGoAndTakenBackWhileItsAnswerIsOnItsWayIsAskedForOnce) {
  struct Case {
    const char* name;
    bool resize;  // shrink and regrow the view (else: away and back)
  };
  for (const auto& c : {Case{"the view shrinks and grows again", true}, Case{"the window moves away and back", false}}) {
    PumpRig rig{stream::Streamer{"overworld", ChunkPos{0, 0, 0}, 2, 2}};
    if (c.resize) {
      // The client holds what the small view keeps: the chunks asked for lie beyond it.
      const stream::Streamer small{"overworld", ChunkPos{0, 0, 0}, 1, 1};
      for (const auto& p : rig.streamer.next_needed(100'000)) {
        if (!small.beyond_reach(p)) rig.streamer.sent.insert(p);
      }
    }
    std::vector<ChunkRequest> waiting;
    std::map<ChunkPos, std::size_t> asked;
    const auto pass = [&] {
      rig.pass(11);
      for (auto& r : full_only(rig.asked())) {
        ++asked[r.position];
        waiting.push_back(std::move(r));
      }
      (void)rig.written();
    };
    pass();
    ASSERT_FALSE(waiting.empty()) << c.name;
    for (int cycle = 0; cycle < 20; ++cycle) {
      (void)(c.resize ? rig.streamer.resize(1, 1) : rig.streamer.recentre(ChunkPos{100, 0, 0}));
      pass();
      (void)(c.resize ? rig.streamer.resize(2, 2) : rig.streamer.recentre(ChunkPos{0, 0, 0}));
      pass();
    }
    std::size_t again = 0;
    for (const auto& [pos, n] : asked) again += n - 1;
    EXPECT_EQ(again, 0u) << c.name << ": " << waiting.size() << " requests for " << asked.size() << " chunks";
    EXPECT_EQ(full_in_flight(rig.pending), asked.size()) << c.name;
  }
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
