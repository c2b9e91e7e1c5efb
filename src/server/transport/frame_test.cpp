/*
 * Tests the length-prefixed framing over an in-memory stream. Each frame is a four-byte big-endian
 * length followed by the payload. write refuses a message over MAX_FRAME before sending any byte,
 * and read checks the declared length against a limit before it reads any payload. Each test
 * builds a MemoryStream, drives one coroutine to completion with run, and often swaps the written
 * bytes into the input to read them back. Further cases cover decoding client messages, end of
 * stream and write failures reported as Io errors, and Batch producing the same bytes for an
 * already-encoded message as for the whole message.
 */
#include "server/transport/frame.hpp"

#include "core/session.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <gtest/gtest.h>

#include <optional>

namespace vossik_server::transport::frame {
namespace {

// An in-memory stream: hands out its input a few bytes at a time and records what is
// written and how much was read.
struct MemoryStream {
  std::vector<std::uint8_t> input;
  // Upper bound on each read_some. With the default of 3, a 4-byte prefix takes two reads (3, then
  // 1), and payloads arrive split across many calls.
  std::size_t chunk = 3;
  // How far read_some got into input, so a test can prove nothing past the length prefix was read.
  std::size_t consumed = 0;
  std::vector<std::uint8_t> output;
  // When set, every write_all fails with this code and appends nothing.
  std::optional<std::error_code> fail_writes;

  asio::awaitable<std::expected<std::size_t, std::error_code>> read_some(std::span<std::uint8_t> out) {
    // Once input runs out, n is 0; the tests rely on read reporting that as end of stream.
    const std::size_t n = std::min({chunk, out.size(), input.size() - consumed});
    std::copy_n(input.begin() + static_cast<std::ptrdiff_t>(consumed), n, out.begin());
    consumed += n;
    co_return n;
  }
  asio::awaitable<std::expected<void, std::error_code>> write_all(std::span<const std::uint8_t> in) {
    if (fail_writes) co_return std::unexpected(*fail_writes);
    output.insert(output.end(), in.begin(), in.end());
    co_return std::expected<void, std::error_code>{};
  }
};

template <class T>
T run(asio::awaitable<T> task) {
  // Runs one coroutine on a private io_context until it finishes. The lambda captures task and out
  // by reference, which stays valid because io.run() returns only after the coroutine is done.
  asio::io_context io;
  std::optional<T> out;
  asio::co_spawn(
      io, [&]() -> asio::awaitable<void> { out.emplace(co_await std::move(task)); }, asio::detached);
  io.run();
  return std::move(*out);
}

std::vector<std::uint8_t> pattern(std::size_t n) {
  std::vector<std::uint8_t> v(n);
  // i * 7 alone repeats every 256 bytes. The i / 251 term shifts it every 251 bytes, so a chunk
  // read back at the wrong offset would not match.
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>(i * 7 + i / 251);
  return v;
}

TEST(Frame, LengthPrefixIsBigEndian) {
  // 256 is 0x00000100, so only the third byte is set. 0x00100001 decodes to 1048577, one past
  // MAX_FRAME.
  EXPECT_EQ(encode_length(256), (std::array<std::uint8_t, 4>{0, 0, 1, 0}));
  const std::array<std::uint8_t, 4> b{0x00, 0x10, 0x00, 0x01};
  EXPECT_EQ(decode_length(b), 1'048'577u);
}

TEST(Frame, WritesAndReadsBackFramesAtTheLimits) {
  // One byte, a length that needs the second-lowest prefix byte, and the largest allowed payload.
  for (std::size_t size : {std::size_t{1}, std::size_t{256}, MAX_FRAME}) {
    MemoryStream s;
    const auto payload = pattern(size);
    ASSERT_TRUE(run(write(s, payload)).has_value());
    ASSERT_EQ(s.output.size(), size + 4);
    s.input = s.output;
    // 4093 does not divide the frame, so reads end at uneven offsets inside the payload.
    s.chunk = 4093;
    auto back = run(read(s));
    ASSERT_TRUE(back.has_value()) << back.error().message();
    EXPECT_EQ(*back, payload);
  }
}

TEST(Frame, WriteRefusesAMessageOverTheLimitAndWritesNothing) {
  MemoryStream s;
  // One byte over the limit; the check comes before any write, so output stays empty.
  auto r = run(write(s, pattern(MAX_FRAME + 1)));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), FrameError::Kind::Protocol);
  EXPECT_EQ(r.error().message(), "message is 1048577 bytes, over the 1048576-byte limit");
  EXPECT_TRUE(s.output.empty());
}

namespace proto = vossik_core::proto;

// A server message whose encoding is `size` bytes: index, key and a 3-byte length take 5.
proto::ServerMessage message_of_size(std::size_t size) {
  // For size MAX_FRAME the blob carries MAX_FRAME - 5 bytes, so the encoding is exactly the limit.
  return proto::server::KeyedBlob{0, std::vector<std::uint8_t>(size - 5, 0x5A)};
}

TEST(Frame, WritesAServerMessageOfExactlyTheLimit) {
  MemoryStream s;
  ASSERT_TRUE(run(write(s, message_of_size(MAX_FRAME))).has_value());
  ASSERT_EQ(s.output.size(), MAX_FRAME + 4);
  // The prefix 0x00100000 is exactly MAX_FRAME, followed by the first two bytes of the message
  // encoding.
  EXPECT_EQ((std::vector<std::uint8_t>(s.output.begin(), s.output.begin() + 6)),
            (std::vector<std::uint8_t>{0x00, 0x10, 0x00, 0x00, 0x08, 0x00}));
}

TEST(Frame, RefusesAServerMessageOverTheLimitAndWritesNothing) {
  MemoryStream s;
  auto r = run(write(s, message_of_size(MAX_FRAME + 1)));
  ASSERT_FALSE(r.has_value());
  ASSERT_NE(r.error().protocol_error(), nullptr);
  // A too-large server message carries a ProtocolError naming its encoded size, not only a frame
  // error.
  EXPECT_EQ(*r.error().protocol_error(), proto::ProtocolError::too_large(1'048'577));
  EXPECT_EQ(r.error().message(), "message is 1048577 bytes, over the 1048576-byte limit");
  EXPECT_TRUE(s.output.empty());
}

TEST(Frame, ReadsClientMessagesAndRefusesPayloadsThatAreNotOne) {
  auto frame_of = [](std::vector<std::uint8_t> payload) {
    // Prepends the big-endian length so the payload arrives as one well-formed frame.
    auto prefix = encode_length(static_cast<std::uint32_t>(payload.size()));
    payload.insert(payload.begin(), prefix.begin(), prefix.end());
    return payload;
  };
  {
    MemoryStream s;
    s.input = frame_of(proto::encode_client_message(proto::client::Chat{"hello"}));
    auto m = run(read_client_message(s));
    ASSERT_TRUE(m.has_value()) << m.error().message();
    EXPECT_EQ(std::get<proto::client::Chat>(*m).text, "hello");
  }
  struct Case {
    std::vector<std::uint8_t> payload;
    proto::ProtocolError error;
  };
  // The first payload decodes with two bytes left over, and a lone 0x16 is not decodable. Both
  // come back as Protocol errors whose text is the ProtocolError's own.
  const Case cases[] = {
      {{0x06, 0x01, 'a', 0x00, 0x00}, proto::ProtocolError::trailing_bytes(2)},
      {{0x16}, proto::ProtocolError::malformed()},
  };
  for (const auto& c : cases) {
    MemoryStream s;
    s.input = frame_of(c.payload);
    auto m = run(read_client_message(s));
    ASSERT_FALSE(m.has_value());
    EXPECT_EQ(m.error().kind(), FrameError::Kind::Protocol);
    ASSERT_NE(m.error().protocol_error(), nullptr);
    EXPECT_EQ(*m.error().protocol_error(), c.error);
    EXPECT_EQ(m.error().message(), c.error.message());
  }
  MemoryStream empty;
  // A zero length prefix is refused as Empty before any decoding.
  empty.input = {0, 0, 0, 0};
  EXPECT_EQ(run(read_client_message(empty)).error().kind(), FrameError::Kind::Empty);
}

TEST(Frame, DeclaredLengthsOutsideTheRangeAreRefusedBeforeThePayload) {
  struct Case {
    std::array<std::uint8_t, 4> prefix;
    std::size_t limit;
    FrameError::Kind kind;
    const char* text;
  };
  // 0xFFFFFFFF would be a 4 GiB allocation: under the address sanitizer an attempt aborts.
  const std::size_t before_login = vossik_core::session::PRE_LOGIN_FRAME_LIMIT;
  // Every prefix is refused from its four bytes alone. With a limit of MAX_FRAME * 2 the text
  // still names the 1048576-byte limit, so the limit read applies is capped at MAX_FRAME. The
  // texts show PRE_LOGIN_FRAME_LIMIT as 4096.
  const Case cases[] = {
      {{0, 0, 0, 0}, MAX_FRAME, FrameError::Kind::Empty, "peer declared an empty message"},
      {{0x00, 0x10, 0x00, 0x01},
       MAX_FRAME,
       FrameError::Kind::TooLarge,
       "peer declared a 1048577-byte message, over the 1048576-byte limit"},
      {{0xFF, 0xFF, 0xFF, 0xFF},
       MAX_FRAME,
       FrameError::Kind::TooLarge,
       "peer declared a 4294967295-byte message, over the 1048576-byte limit"},
      {{0x00, 0x00, 0x10, 0x01},
       before_login,
       FrameError::Kind::TooLarge,
       "peer declared a 4097-byte message, over the 4096-byte limit"},
      {{0x00, 0x10, 0x00, 0x00},
       before_login,
       FrameError::Kind::TooLarge,
       "peer declared a 1048576-byte message, over the 4096-byte limit"},
      {{0, 0, 0, 0}, before_login, FrameError::Kind::Empty, "peer declared an empty message"},
      {{0x00, 0x10, 0x00, 0x01},
       MAX_FRAME * 2,
       FrameError::Kind::TooLarge,
       "peer declared a 1048577-byte message, over the 1048576-byte limit"},
  };
  for (const auto& c : cases) {
    MemoryStream s;
    s.input.assign(c.prefix.begin(), c.prefix.end());
    s.input.resize(64, 0xAB);  // payload bytes that must stay unread
    auto r = run(read(s, c.limit));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), c.kind);
    EXPECT_EQ(r.error().message(), c.text);
    // With chunk 3, the prefix takes a 3-byte read and then a 1-byte read. Exactly 4 consumed
    // shows read asked only for the missing prefix byte and never touched the payload.
    EXPECT_EQ(s.consumed, 4u);
  }
}

TEST(Frame, AFrameOfExactlyTheLimitIsRead) {
  MemoryStream s;
  // A payload of exactly the pre-login limit, so read must accept a length equal to its limit.
  ASSERT_TRUE(run(write(s, pattern(vossik_core::session::PRE_LOGIN_FRAME_LIMIT))).has_value());
  s.input = s.output;
  s.chunk = 1000;
  auto r = run(read(s, vossik_core::session::PRE_LOGIN_FRAME_LIMIT));
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(r->size(), vossik_core::session::PRE_LOGIN_FRAME_LIMIT);
}

TEST(Frame, EndOfStreamAndStreamErrorsAreIoErrors) {
  {
    MemoryStream s;  // the peer finished before a whole length
    // Two of the four prefix bytes, after which read_some returns 0.
    s.input = {0, 0};
    auto r = run(read(s));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), FrameError::Kind::Io);
    EXPECT_TRUE(r.error().end_of_stream());
    // The text stays generic; the end-of-stream cause is exposed through end_of_stream().
    EXPECT_EQ(r.error().message(), "connection stream failed");
  }
  {
    MemoryStream s;  // ... or in the middle of a payload
    s.input = {0, 0, 0, 10, 1, 2, 3};
    auto r = run(read(s));
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().end_of_stream());
  }
  {
    MemoryStream s;
    // A failed write is Io but not end of stream. display_chain includes a "caused by:" part, so
    // the stream's error code is kept as the cause.
    s.fail_writes = std::make_error_code(std::errc::connection_reset);
    auto r = run(write(s, pattern(5)));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), FrameError::Kind::Io);
    EXPECT_FALSE(r.error().end_of_stream());
    EXPECT_NE(vossik_core::display_chain(r.error()).find("caused by:"), std::string::npos);
  }
}

TEST(Frame, ConsecutiveFramesFollowEachOtherWithoutSeparator) {
  MemoryStream s;
  ASSERT_TRUE(run(write(s, pattern(1))).has_value());
  ASSERT_TRUE(run(write(s, pattern(300))).has_value());
  s.input = s.output;
  EXPECT_EQ(run(read(s)).value(), pattern(1));
  EXPECT_EQ(run(read(s)).value(), pattern(300));
  // The third read finds no bytes at all and reports end of stream.
  EXPECT_TRUE(run(read(s)).error().end_of_stream());
}

// A batch keeps a message encoded already, under the kind it is given, as the very frame the
// message of that kind makes: a show's bytes go out as the show, or as the update of the same
// fields. The controls are the messages kept as they are. Past one frame, nothing is kept.
TEST(Frame, ABatchKeepsAnEncodedMessageUnderTheKindItIsGiven) {
  namespace s = proto::server;
  vossik_core::ui::tree::Tree tree;
  tree.nodes.push_back({vossik_core::ui::tree::widget::Label{"hello"}, "l", {}, {}, 0, {}, {}, 1, 0});
  const proto::ServerMessage show = s::ShowDialog{"m:menu", tree, true};
  const proto::ServerMessage update = s::UpdateDialog{"m:menu", tree, true};
  const std::vector<std::uint8_t> shown = proto::encode_server_message(show);
  struct Case {
    const char* why;
    proto::ServerMessage as;
  };
  const std::vector<Case> cases = {{"kept as the show it was encoded as", show},
                                   {"kept as the update of the same fields", update}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    Batch encoded;
    // subspan(1) drops the first byte of the show's encoding, whose place the given kind takes.
    // Under the update's kind, the same field bytes must match a plain update.
    ASSERT_TRUE(
        encoded.add_encoded(static_cast<std::uint8_t>(c.as.index()), std::span<const std::uint8_t>(shown).subspan(1)));
    Batch plain;
    ASSERT_TRUE(plain.add(c.as));
    EXPECT_EQ(encoded.size(), plain.size());
    MemoryStream a, b;
    ASSERT_TRUE(run(encoded.flush(a)).has_value());
    ASSERT_TRUE(run(plain.flush(b)).has_value());
    EXPECT_EQ(a.output, b.output);
  }

  Batch batch;
  const std::vector<std::uint8_t> fields(MAX_FRAME - 1, 0x5A);
  // One kind byte plus MAX_FRAME - 1 field bytes is a frame of exactly MAX_FRAME, plus the 4-byte
  // prefix.
  EXPECT_TRUE(batch.add_encoded(28, fields)) << "a frame of exactly the limit";
  EXPECT_EQ(batch.size(), MAX_FRAME + 4);
  Batch over;
  const std::vector<std::uint8_t> more(MAX_FRAME, 0x5A);
  // MAX_FRAME field bytes plus the kind byte make MAX_FRAME + 1, so the batch refuses the message
  // and stays empty.
  const auto refused = over.add_encoded(28, more);
  ASSERT_FALSE(refused);
  ASSERT_NE(refused.error().protocol_error(), nullptr);
  EXPECT_EQ(*refused.error().protocol_error(), proto::ProtocolError::too_large(MAX_FRAME + 1));
  EXPECT_TRUE(over.empty());
}

}  // namespace
}  // namespace vossik_server::transport::frame
