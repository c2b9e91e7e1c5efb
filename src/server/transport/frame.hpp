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

// What a frame needs of a stream: reading some bytes (0 = the peer finished its stream)
// and writing all of a buffer.
template <class S>
concept FrameStream = requires(S& s, std::span<std::uint8_t> in, std::span<const std::uint8_t> out) {
  { s.read_some(in) } -> std::same_as<asio::awaitable<std::expected<std::size_t, std::error_code>>>;
  { s.write_all(out) } -> std::same_as<asio::awaitable<std::expected<void, std::error_code>>>;
};

namespace detail {
template <FrameStream S>
asio::awaitable<std::expected<void, FrameError>> read_exact(S& stream, std::span<std::uint8_t> out) {
  std::size_t got = 0;
  while (got < out.size()) {
    auto n = co_await stream.read_some(out.subspan(got));
    if (!n) co_return std::unexpected(FrameError::io(n.error()));
    if (*n == 0) {
      co_return std::unexpected(
          FrameError::io(std::make_error_code(std::errc::connection_aborted), true));
    }
    got += *n;
  }
  co_return std::expected<void, FrameError>{};
}
}  // namespace detail

// Writes one frame holding `payload`: the length prefix, then the payload. A payload over
// MAX_FRAME is refused before anything is written. Neither flushes nor finishes the stream.
template <FrameStream S>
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

// Writes one server message as one frame: the message encoded after room for the length
// prefix, and the prefix and payload written from that one buffer; refused before anything
// is written when the encoding is over MAX_FRAME.
template <FrameStream S>
asio::awaitable<std::expected<void, FrameError>> write(S& stream, const vossik_core::proto::ServerMessage& message) {
  auto frame = vossik_core::proto::encode_server_message_after(message, 4);
  const std::size_t length = frame.size() - 4;
  if (length > MAX_FRAME) {
    co_return std::unexpected(FrameError::protocol(vossik_core::proto::ProtocolError::too_large(length)));
  }
  const auto prefix = encode_length(static_cast<std::uint32_t>(length));
  std::copy(prefix.begin(), prefix.end(), frame.begin());
  if (auto r = co_await stream.write_all(frame); !r) co_return std::unexpected(FrameError::io(r.error()));
  co_return std::expected<void, FrameError>{};
}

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
