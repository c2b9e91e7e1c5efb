// asio allocates and frees coroutine frames through its own operator new/delete pair; g++
// 12 cannot see that they match once the frames are inlined here.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "server/transport/endpoint/reader.hpp"

#include "server/transport/endpoint/memory_link.hpp"

#include <asio/io_context.hpp>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace vossik_server::transport::endpoint {
namespace {

namespace proto = vossik_core::proto;

// Runs every handler that is ready, without waiting for anything.
void settle(asio::io_context& io) {
  io.restart();
  while (io.poll() > 0) {
  }
}

proto::ClientMessage chat(std::string text) { return proto::client::Chat{std::move(text)}; }

// A chat message whose frame payload is exactly `size` bytes.
proto::ClientMessage chat_of_size(std::size_t size) {
  std::size_t text = size;
  for (;;) {
    auto m = chat(std::string(text, 'a'));
    const std::size_t got = proto::encode_client_message(m).size();
    if (got == size) return m;
    text -= got - size;
  }
}

std::array<std::uint8_t, 4> length(std::uint32_t n) { return frame::encode_length(n); }

// A reader over an in-memory link; the test plays the client and the connection task.
struct ReaderRig {
  // In the world (both gates open), logged in only, or neither.
  enum class Stage { Hello, LoggedIn, InWorld };
  explicit ReaderRig(Stage stage = Stage::InWorld) {
    auto [tx, rx] = sync::oneshot<bool>();
    gate.emplace(std::move(tx));
    auto [join_tx, join_rx] = sync::oneshot<bool>();
    join_gate.emplace(std::move(join_tx));
    if (stage != Stage::Hello) open_gate();
    if (stage == Stage::InWorld) open_join_gate();
    guard.emplace(spawn_reader(io.get_executor(), memory::Stream(link), queue, std::move(rx), std::move(join_rx)));
  }
  explicit ReaderRig(bool logged_in) : ReaderRig(logged_in ? Stage::InWorld : Stage::Hello) {}
  void open_gate() {
    gate->send(true);
    gate.reset();
  }
  void open_join_gate() {
    join_gate->send(true);
    join_gate.reset();
  }
  // Every item queued so far.
  std::vector<Inbound> items() {
    settle(io);
    std::vector<Inbound> out;
    while (auto item = queue->try_pop()) out.push_back(std::move(*item));
    settle(io);
    return out;
  }

  asio::io_context io;
  std::shared_ptr<memory::Link> link = std::make_shared<memory::Link>();
  std::shared_ptr<InboundQueue> queue = std::make_shared<InboundQueue>(INBOUND_CAPACITY);
  std::optional<sync::OneShotSender<bool>> gate;
  std::optional<sync::OneShotSender<bool>> join_gate;
  std::optional<AbortOnDrop> guard;
};

std::string describe(const Inbound& item) {
  if (!item) return "error: " + item.error().message();
  if (const auto* c = std::get_if<proto::client::Chat>(&*item)) return "chat " + std::to_string(c->text.size());
  return std::string(proto::name_of(*item));
}

TEST(Reader, FramesBecomeMessagesUntilTheFirstError) {
  const std::string eof = "error: connection stream failed";
  struct Case {
    const char* name;
    std::vector<std::vector<std::uint8_t>> bytes;  // sent one after the other
    bool finish;
    std::vector<std::string> items;
    std::optional<bool> end_of_stream;  // of the final Io error
  };
  auto frame_of = [](const proto::ClientMessage& m) {
    auto payload = proto::encode_client_message(m);
    auto prefix = length(static_cast<std::uint32_t>(payload.size()));
    payload.insert(payload.begin(), prefix.begin(), prefix.end());
    return payload;
  };
  auto with_trailing = [&](const proto::ClientMessage& m) {
    auto payload = proto::encode_client_message(m);
    payload.push_back(0);
    auto prefix = length(static_cast<std::uint32_t>(payload.size()));
    payload.insert(payload.begin(), prefix.begin(), prefix.end());
    return payload;
  };
  auto at_limit = frame_of(chat_of_size(frame::MAX_FRAME));
  auto over = length(static_cast<std::uint32_t>(frame::MAX_FRAME + 1));
  auto zero = length(0);
  const Case cases[] = {
      {"the largest frame", {at_limit}, false, {"chat 1048572"}, {}},
      {"one byte more is refused unread",
       {{over.begin(), over.end()}, {1, 2, 3}},
       false,
       {"error: peer declared a 1048577-byte message, over the 1048576-byte limit"},
       {}},
      {"an empty frame", {{zero.begin(), zero.end()}}, false, {"error: peer declared an empty message"}, {}},
      {"finished after a frame", {frame_of(chat("hi"))}, true, {"chat 2", eof}, true},
      {"finished inside a length", {frame_of(chat("hi")), {0, 0}}, true, {"chat 2", eof}, true},
      {"finished inside a payload", {frame_of(chat("hi")), {0, 0, 0, 9, 6}}, true, {"chat 2", eof}, true},
      {"trailing bytes",
       {with_trailing(chat("x")), frame_of(chat("never"))},
       false,
       {"error: " + proto::ProtocolError::trailing_bytes(1).message()},
       {}},
      {"undecodable payload",
       {{0, 0, 0, 1, 0xff}},
       false,
       {"error: " + proto::ProtocolError::malformed().message()},
       {}},
  };
  for (const auto& c : cases) {
    ReaderRig rig;
    rig.link->open_stream();
    for (const auto& b : c.bytes) rig.link->send_bytes(b);
    if (c.finish) rig.link->finish_inbound();
    std::vector<std::string> got;
    const auto items = rig.items();
    for (const auto& item : items) got.push_back(describe(item));
    EXPECT_EQ(got, c.items) << c.name;
    if (c.end_of_stream) {
      ASSERT_FALSE(items.empty());
      ASSERT_FALSE(items.back().has_value()) << c.name;
      EXPECT_EQ(items.back().error().end_of_stream(), *c.end_of_stream) << c.name;
    }
    // After an error the reader has stopped: nothing more is read or queued.
    if (!items.empty() && !items.back().has_value()) {
      rig.link->send(chat("late"));
      EXPECT_TRUE(rig.items().empty()) << c.name;
    }
  }
}

TEST(Reader, HoldsTheSixtyFifthMessageWhileSixtyFourWait) {
  ReaderRig rig;
  for (int i = 0; i < 70; ++i) rig.link->send(chat(std::to_string(i)));
  settle(rig.io);
  EXPECT_EQ(rig.queue->size(), 64u);
  // The 65th is decoded and held; the 66th frame is still unread on the stream.
  const std::size_t frame_bytes = 4 + proto::encode_client_message(chat("10")).size();
  EXPECT_LT(rig.link->inbound_read, rig.link->inbound.size() - 4 * frame_bytes);
  std::vector<std::string> texts;
  for (int round = 0; round < 3; ++round) {
    for (auto& item : rig.items()) texts.push_back(std::get<proto::client::Chat>(*item).text);
  }
  ASSERT_EQ(texts.size(), 70u);
  for (int i = 0; i < 70; ++i) EXPECT_EQ(texts[static_cast<std::size_t>(i)], std::to_string(i));
}

TEST(Reader, BeforeLoginReadsTwoSmallFramesThenWaitsForTheGate) {
  {
    ReaderRig rig(false);
    rig.link->send(proto::client::Hello{1, {}, "a"});
    rig.link->send(chat("second"));
    rig.link->send(chat("third"));
    auto early = rig.items();
    ASSERT_EQ(early.size(), 2u);
    EXPECT_EQ(describe(early[1]), "chat 6");
    rig.open_gate();
    auto late = rig.items();
    ASSERT_EQ(late.size(), 1u);
    EXPECT_EQ(describe(late[0]), "chat 5");
  }
  {
    // Over the login limit before authentication; the same frame is fine after it.
    ReaderRig rig(false);
    rig.link->send(chat_of_size(4097));
    auto items = rig.items();
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(describe(items[0]), "error: peer declared a 4097-byte message, over the 4096-byte limit");
    ReaderRig after(true);
    after.link->send(chat_of_size(4097));
    EXPECT_EQ(describe(after.items().at(0)), "chat 4094");
  }
  {
    // The task ended before authenticating: the waiting reader ends with nothing sent.
    ReaderRig rig(false);
    for (int i = 0; i < 3; ++i) rig.link->send(chat("x"));
    EXPECT_EQ(rig.items().size(), 2u);
    rig.gate.reset();
    EXPECT_TRUE(rig.items().empty());
    EXPECT_EQ(rig.io.poll(), 0u);
  }
}

// Logged in but not in the world: frames read on without a count, each within the bound of
// the largest message valid then (a ContentRequest with 1,024 hashes); after a JoinWorld the
// reader waits for the join gate and then reads with the world's bound, or ends when the task
// ends instead.
TEST(Reader, UntilTheJoinFramesKeepThePreJoinBoundAndAJoinWaitsForTheGate) {
  const std::size_t bound = vossik_core::session::PRE_JOIN_FRAME_LIMIT;
  const proto::ClientMessage largest = proto::client::ContentRequest{std::vector<proto::Hash>(1024)};
  ASSERT_TRUE(proto::validate_client_message(largest).has_value());
  EXPECT_EQ(proto::encode_client_message(largest).size(), bound);
  EXPECT_EQ(bound, 32771u);
  {
    ReaderRig rig(ReaderRig::Stage::LoggedIn);
    for (int i = 0; i < 5; ++i) rig.link->send(chat("x"));
    rig.link->send(largest);
    rig.link->send(chat_of_size(bound + 1));
    auto items = rig.items();
    ASSERT_EQ(items.size(), 7u);
    ASSERT_TRUE(items[5].has_value());
    EXPECT_EQ(std::get<proto::client::ContentRequest>(*items[5]).hashes.size(), 1024u);
    EXPECT_EQ(describe(items[6]), "error: peer declared a 32772-byte message, over the 32771-byte limit");
  }
  {
    ReaderRig rig(ReaderRig::Stage::LoggedIn);
    rig.link->send(proto::client::JoinWorld{});
    rig.link->send(chat_of_size(bound + 1));
    auto joining = rig.items();
    ASSERT_EQ(joining.size(), 1u);
    EXPECT_EQ(describe(joining[0]), "JoinWorld");
    rig.open_join_gate();
    auto joined = rig.items();
    ASSERT_EQ(joined.size(), 1u);
    EXPECT_EQ(describe(joined[0]), "chat 32768");
  }
  {
    ReaderRig rig(ReaderRig::Stage::LoggedIn);
    rig.link->send(proto::client::JoinWorld{});
    rig.link->send(chat("after"));
    EXPECT_EQ(rig.items().size(), 1u);
    rig.join_gate.reset();
    EXPECT_TRUE(rig.items().empty());
    EXPECT_EQ(rig.io.poll(), 0u);
  }
}

TEST(Reader, DroppingTheGuardEndsTheReaderAtItsNextWait) {
  {
    // Waiting for data.
    ReaderRig rig;
    settle(rig.io);
    ASSERT_TRUE(rig.link->pending_read.has_value());
    rig.guard.reset();
    settle(rig.io);
    rig.link->send(chat("after"));
    settle(rig.io);
    EXPECT_EQ(rig.queue->size(), 0u);
    EXPECT_FALSE(rig.link->pending_read.has_value());
  }
  {
    // Waiting for a slot in the full channel.
    ReaderRig rig;
    for (int i = 0; i < 66; ++i) rig.link->send(chat("x"));
    settle(rig.io);
    ASSERT_EQ(rig.queue->size(), 64u);
    const auto reads = rig.link->reads_started;
    rig.guard.reset();
    settle(rig.io);
    EXPECT_EQ(rig.link->reads_started, reads);
    EXPECT_EQ(rig.queue->size(), 64u);  // what was queued stays; the held message is dropped
  }
}

}  // namespace
}  // namespace vossik_server::transport::endpoint
