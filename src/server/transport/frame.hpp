// Frames: both directions of a connection's stream are a sequence of frames, each a 4-byte
// big-endian payload length (1 to MAX_FRAME) followed by that many payload bytes holding
// one message: a server message written whole with `write`, a client message read and
// decoded with `read_client_message`.
#pragma once

#include "core/error.hpp"
#include "core/proto/client.hpp"
#include "core/proto/error.hpp"
#include "core/proto/server.hpp"

#include <asio/awaitable.hpp>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

namespace vossik_server::transport::frame {

inline constexpr std::size_t MAX_FRAME = vossik_core::proto::MAX_MESSAGE;

class FrameError : public vossik_core::ErrorWithSource {
 public:
  enum class Kind { Protocol, Io, TooLarge, Empty };

  // A message-level error; its text is the message error's own text.
  static FrameError protocol(vossik_core::proto::ProtocolError error);
  // The stream failed; `end_of_stream` when the peer finished its stream cleanly
  // before the frame was complete.
  static FrameError io(std::error_code ec, bool end_of_stream = false);
  // A declared length over `limit`, the largest the reader accepted.
  static FrameError too_large(std::size_t declared, std::size_t limit = MAX_FRAME);
  static FrameError empty();

  [[nodiscard]] Kind kind() const { return kind_; }
  [[nodiscard]] std::size_t length() const { return length_; }
  // The largest length the reader accepted (TooLarge).
  [[nodiscard]] std::size_t limit() const { return limit_; }
  [[nodiscard]] bool end_of_stream() const { return end_of_stream_; }
  // The message-level error of a Protocol frame error, else nullptr.
  [[nodiscard]] const vossik_core::proto::ProtocolError* protocol_error() const {
    return protocol_ ? &*protocol_ : nullptr;
  }
  [[nodiscard]] std::string message() const override;

 private:
  FrameError(Kind kind, std::size_t length) : kind_(kind), length_(length) {}
  Kind kind_;
  std::size_t length_ = 0;
  std::size_t limit_ = MAX_FRAME;
  std::optional<vossik_core::proto::ProtocolError> protocol_;
  bool end_of_stream_ = false;
};

std::array<std::uint8_t, 4> encode_length(std::uint32_t length);
std::uint32_t decode_length(std::span<const std::uint8_t, 4> bytes);
// The payload length a declared length allows, or Empty / TooLarge over `limit`.
std::expected<std::size_t, FrameError> check_length(std::uint32_t declared, std::size_t limit = MAX_FRAME);

// What writing a frame needs of a stream: writing all of a buffer.
template <class S>
concept FrameSink = requires(S& s, std::span<const std::uint8_t> out) {
  { s.write_all(out) } -> std::same_as<asio::awaitable<std::expected<void, std::error_code>>>;
};

// A sink that can also take a buffer over instead of copying it.
template <class S>
concept OwningFrameSink = FrameSink<S> && requires(S& s, std::vector<std::uint8_t> owned) {
  { s.write_owned(std::move(owned)) } -> std::same_as<asio::awaitable<std::expected<void, std::error_code>>>;
};

// A stream that can take several buffers over and hand them to the transport at once.
template <class S>
concept BufferStream = FrameSink<S> && requires(S& s, std::vector<std::vector<std::uint8_t>> buffers) {
  { s.write_buffers(std::move(buffers)) } -> std::same_as<asio::awaitable<std::expected<void, std::error_code>>>;
};

// What a frame needs of a stream: reading some bytes (0 = the peer finished its stream)
// and writing all of a buffer.
template <class S>
concept FrameStream = FrameSink<S> && requires(S& s, std::span<std::uint8_t> in) {
  { s.read_some(in) } -> std::same_as<asio::awaitable<std::expected<std::size_t, std::error_code>>>;
};

namespace detail {
template <FrameStream S>
asio::awaitable<std::expected<void, FrameError>> read_exact(S& stream, std::span<std::uint8_t> out) {
  std::size_t got = 0;
  while (got < out.size()) {
    auto n = co_await stream.read_some(out.subspan(got));
    if (!n) co_return std::unexpected(FrameError::io(n.error()));
    if (*n == 0) {
      co_return std::unexpected(FrameError::io(std::make_error_code(std::errc::connection_aborted), true));
    }
    got += *n;
  }
  co_return std::expected<void, FrameError>{};
}
}  // namespace detail

// Writes one frame holding `payload`: the length prefix, then the payload. A payload over
// MAX_FRAME is refused before anything is written. Neither flushes nor finishes the stream.
template <FrameSink S>
asio::awaitable<std::expected<void, FrameError>> write(S& stream, std::span<const std::uint8_t> payload) {
  if (payload.size() > MAX_FRAME) {
    co_return std::unexpected(FrameError::protocol(vossik_core::proto::ProtocolError::too_large(payload.size())));
  }
  if (payload.empty()) co_return std::unexpected(FrameError::empty());
  const auto prefix = encode_length(static_cast<std::uint32_t>(payload.size()));
  if (auto r = co_await stream.write_all(prefix); !r) co_return std::unexpected(FrameError::io(r.error()));
  if (auto r = co_await stream.write_all(payload); !r) co_return std::unexpected(FrameError::io(r.error()));
  co_return std::expected<void, FrameError>{};
}

// One server message as one frame in one buffer: room for the length prefix, the message
// encoded after it, then the prefix filled in; refused when the encoding is over MAX_FRAME.
std::expected<std::vector<std::uint8_t>, FrameError> encode(const vossik_core::proto::ServerMessage& message);

// Writes one server message as one frame, the prefix and payload from the one buffer of
// `encode` (handed over, where the stream can take it); refused before anything is written
// when the encoding is over MAX_FRAME.
template <FrameSink S>
asio::awaitable<std::expected<void, FrameError>> write(S& stream, const vossik_core::proto::ServerMessage& message) {
  auto frame = encode(message);
  if (!frame) co_return std::unexpected(std::move(frame.error()));
  if constexpr (OwningFrameSink<S>) {
    auto writing = stream.write_owned(std::move(*frame));
    if (auto r = co_await std::move(writing); !r) co_return std::unexpected(FrameError::io(r.error()));
  } else {
    if (auto r = co_await stream.write_all(*frame); !r) co_return std::unexpected(FrameError::io(r.error()));
  }
  co_return std::expected<void, FrameError>{};
}

// Frames gathered to be written together: writing to a batch only keeps the bytes, in
// order, and `flush` hands everything kept so far to a stream in one write where the stream
// can take several buffers at once (else one write each). Nothing reaches the stream before
// `flush`, so a batch holds at most what one turn of its owner puts in it.
class Batch {
 public:
  using Written = std::expected<void, std::error_code>;

  asio::awaitable<Written> write_all(std::span<const std::uint8_t> data) {
    if (!data.empty()) keep(std::vector<std::uint8_t>(data.begin(), data.end()));
    co_return Written{};
  }
  asio::awaitable<Written> write_owned(std::vector<std::uint8_t> data) {
    if (!data.empty()) keep(std::move(data));
    co_return Written{};
  }

  // Keeps `message` as one frame; refused, keeping nothing, as `encode` refuses it.
  std::expected<void, FrameError> add(const vossik_core::proto::ServerMessage& message) {
    auto frame = encode(message);
    if (!frame) return std::unexpected(std::move(frame.error()));
    keep(std::move(*frame));
    return {};
  }

  // Keeps as one frame a message encoded already: the variant index `index` (below 128, so one
  // byte) and then `fields`, the bytes that follow the index in its encoding, copied as they
  // are. Refused, keeping nothing, past MAX_FRAME.
  std::expected<void, FrameError> add_encoded(std::uint8_t index, std::span<const std::uint8_t> fields) {
    const std::size_t length = 1 + fields.size();
    if (length > MAX_FRAME) {
      return std::unexpected(FrameError::protocol(vossik_core::proto::ProtocolError::too_large(length)));
    }
    const auto prefix = encode_length(static_cast<std::uint32_t>(length));
    std::vector<std::uint8_t> frame;
    frame.reserve(prefix.size() + length);
    frame.insert(frame.end(), prefix.begin(), prefix.end());
    frame.push_back(index);
    frame.insert(frame.end(), fields.begin(), fields.end());
    keep(std::move(frame));
    return {};
  }

  [[nodiscard]] bool empty() const { return buffers_.empty(); }
  // Bytes kept and not yet flushed.
  [[nodiscard]] std::size_t size() const { return bytes_; }

  // Writes what is kept, in order, and empties the batch (also when the write fails).
  template <FrameSink S>
  asio::awaitable<std::expected<void, FrameError>> flush(S& stream) {
    auto buffers = std::exchange(buffers_, {});
    bytes_ = 0;
    if (buffers.empty()) co_return std::expected<void, FrameError>{};
    if constexpr (BufferStream<S>) {
      auto writing = stream.write_buffers(std::move(buffers));
      if (auto r = co_await std::move(writing); !r) co_return std::unexpected(FrameError::io(r.error()));
    } else {
      for (const auto& buffer : buffers) {
        auto writing = stream.write_all(buffer);
        if (auto r = co_await std::move(writing); !r) co_return std::unexpected(FrameError::io(r.error()));
      }
    }
    co_return std::expected<void, FrameError>{};
  }

 private:
  void keep(std::vector<std::uint8_t> data) {
    bytes_ += data.size();
    buffers_.push_back(std::move(data));
  }

  std::vector<std::vector<std::uint8_t>> buffers_;
  std::size_t bytes_ = 0;
};

// Reads one frame and returns its payload. The declared length is checked against `limit`
// (at most MAX_FRAME; smaller before login) before the payload buffer is allocated or any
// payload byte is read.
template <FrameStream S>
asio::awaitable<std::expected<std::vector<std::uint8_t>, FrameError>> read(S& stream, std::size_t limit = MAX_FRAME) {
  std::array<std::uint8_t, 4> prefix{};
  if (auto r = co_await detail::read_exact(stream, prefix); !r) co_return std::unexpected(std::move(r.error()));
  auto length = check_length(decode_length(prefix), limit);
  if (!length) co_return std::unexpected(std::move(length.error()));
  std::vector<std::uint8_t> payload(*length);
  if (auto r = co_await detail::read_exact(stream, payload); !r) co_return std::unexpected(std::move(r.error()));
  co_return payload;
}

// Reads one frame and decodes the client message it holds; a payload that is not exactly one
// message is a Protocol frame error.
template <FrameStream S>
asio::awaitable<std::expected<vossik_core::proto::ClientMessage, FrameError>> read_client_message(
    S& stream, std::size_t limit = MAX_FRAME) {
  auto payload = co_await read(stream, limit);
  if (!payload) co_return std::unexpected(std::move(payload.error()));
  auto message = vossik_core::proto::decode_client_message(*payload);
  if (!message) co_return std::unexpected(FrameError::protocol(std::move(message.error())));
  co_return std::move(*message);
}

}  // namespace vossik_server::transport::frame
