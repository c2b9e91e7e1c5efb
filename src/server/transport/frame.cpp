/*
 * Implements frame errors and their messages, the 4-byte big-endian length prefix, and encoding a
 * server message into one buffer. Also implements the declared-length check that read applies
 * before allocating a payload.
 */
#include "server/transport/frame.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <memory>

namespace vossik_server::transport::frame {

FrameError FrameError::protocol(vossik_core::proto::ProtocolError error) {
  FrameError e{Kind::Protocol, error.length()};
  e.protocol_ = std::move(error);
  return e;
}

// For Io errors the detail goes into the cause, not message(). A clean end of stream gets its own
// text, because the error code it is built with is not the real failure.
FrameError FrameError::io(std::error_code ec, bool end_of_stream) {
  FrameError e{Kind::Io, 0};
  e.end_of_stream_ = end_of_stream;
  e.set_cause(std::make_shared<const vossik_core::MessageError>(
      end_of_stream ? std::string("the peer finished its stream") : ec.message()));
  return e;
}

FrameError FrameError::too_large(std::size_t declared, std::size_t limit) {
  FrameError e{Kind::TooLarge, declared};
  e.limit_ = limit;
  return e;
}

FrameError FrameError::empty() { return {Kind::Empty, 0}; }

std::string FrameError::message() const {
  switch (kind_) {
    case Kind::Protocol: return protocol_ ? protocol_->message() : std::string{};
    case Kind::Io: return "connection stream failed";
    case Kind::TooLarge: return fmt::format("peer declared a {}-byte message, over the {}-byte limit", length_, limit_);
    case Kind::Empty: return "peer declared an empty message";
  }
  return {};
}

// Big-endian byte order: 258 encodes to {0, 0, 1, 2}.
std::array<std::uint8_t, 4> encode_length(std::uint32_t length) {
  return {static_cast<std::uint8_t>(length >> 24), static_cast<std::uint8_t>(length >> 16),
          static_cast<std::uint8_t>(length >> 8), static_cast<std::uint8_t>(length)};
}

std::uint32_t decode_length(std::span<const std::uint8_t, 4> b) {
  return (std::uint32_t{b[0]} << 24) | (std::uint32_t{b[1]} << 16) | (std::uint32_t{b[2]} << 8) | std::uint32_t{b[3]};
}

std::expected<std::vector<std::uint8_t>, FrameError> encode(const vossik_core::proto::ServerMessage& message) {
  // Encoding after 4 reserved bytes lets the prefix be written in place, with no second copy of
  // the payload.
  auto frame = vossik_core::proto::encode_server_message_after(message, 4);
  const std::size_t length = frame.size() - 4;
  // The check comes before the cast, so a length over the limit can never be truncated into a
  // wrong 32-bit prefix.
  if (length > MAX_FRAME) {
    return std::unexpected(FrameError::protocol(vossik_core::proto::ProtocolError::too_large(length)));
  }
  const auto prefix = encode_length(static_cast<std::uint32_t>(length));
  std::copy(prefix.begin(), prefix.end(), frame.begin());
  return frame;
}

std::expected<std::size_t, FrameError> check_length(std::uint32_t declared, std::size_t limit) {
  // The caller's limit can only tighten MAX_FRAME, never raise it. A declared length of 0 is
  // reported as Empty before any size check.
  limit = std::min(limit, MAX_FRAME);
  if (declared == 0) return std::unexpected(FrameError::empty());
  if (declared > limit) return std::unexpected(FrameError::too_large(declared, limit));
  return static_cast<std::size_t>(declared);
}

}  // namespace vossik_server::transport::frame
