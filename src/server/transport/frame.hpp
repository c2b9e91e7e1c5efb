// Frames: both directions of a connection's stream are a sequence of frames, each a 4-byte
// big-endian payload length (1 to MAX_FRAME) followed by that many payload bytes holding
// one message. Message decoding happens above this layer; frames carry the payload bytes.
#pragma once

#include "core/error.hpp"

#include <asio/awaitable.hpp>

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <system_error>
#include <vector>

namespace vossik_server::transport::frame {

inline constexpr std::size_t MAX_FRAME = 1'048'576;

class FrameError : public vossik_core::ErrorWithSource {
 public:
  enum class Kind { Protocol, Io, TooLarge, Empty };

  // A message-level error; its text is the message error's own text.
  static FrameError protocol(std::string text);
  // An outgoing message over the limit (nothing was written).
  static FrameError message_too_large(std::size_t length);
  // The stream failed; `end_of_stream` when the peer finished its stream cleanly
  // before the frame was complete.
  static FrameError io(std::error_code ec, bool end_of_stream = false);
  static FrameError too_large(std::size_t declared);
  static FrameError empty();

  [[nodiscard]] Kind kind() const { return kind_; }
  [[nodiscard]] std::size_t length() const { return length_; }
  [[nodiscard]] bool end_of_stream() const { return end_of_stream_; }
  [[nodiscard]] std::string message() const override;

 private:
  FrameError(Kind kind, std::size_t length, std::string text)
      : kind_(kind), length_(length), text_(std::move(text)) {}
  Kind kind_;
  std::size_t length_ = 0;
  std::string text_;
  bool end_of_stream_ = false;
};

std::array<std::uint8_t, 4> encode_length(std::uint32_t length);
std::uint32_t decode_length(std::span<const std::uint8_t, 4> bytes);
// The payload length a declared length allows, or Empty / TooLarge.
std::expected<std::size_t, FrameError> check_length(std::uint32_t declared);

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
  if (payload.size() > MAX_FRAME) co_return std::unexpected(FrameError::message_too_large(payload.size()));
  if (payload.empty()) co_return std::unexpected(FrameError::empty());
  const auto prefix = encode_length(static_cast<std::uint32_t>(payload.size()));
  if (auto r = co_await stream.write_all(prefix); !r) co_return std::unexpected(FrameError::io(r.error()));
  if (auto r = co_await stream.write_all(payload); !r) co_return std::unexpected(FrameError::io(r.error()));
  co_return std::expected<void, FrameError>{};
}

// Reads one frame and returns its payload. The declared length is checked before the
// payload buffer is allocated or any payload byte is read.
template <FrameStream S>
asio::awaitable<std::expected<std::vector<std::uint8_t>, FrameError>> read(S& stream) {
  std::array<std::uint8_t, 4> prefix{};
  if (auto r = co_await detail::read_exact(stream, prefix); !r) co_return std::unexpected(std::move(r.error()));
  auto length = check_length(decode_length(prefix));
  if (!length) co_return std::unexpected(std::move(length.error()));
  std::vector<std::uint8_t> payload(*length);
  if (auto r = co_await detail::read_exact(stream, payload); !r) co_return std::unexpected(std::move(r.error()));
  co_return payload;
}

}  // namespace vossik_server::transport::frame
