// What went wrong with one message of the game protocol, in either direction: the size
// limit every message shares, a payload that is not one message, and a message whose fields
// break their limits. Each kind shows one fixed text; a connection that ends over one of them
// sends that text to the client.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace vossik_core::proto {

// The largest message, in bytes, either side may send (1 MiB); the limit is inclusive.
inline constexpr std::size_t MAX_MESSAGE = 1'048'576;

class ProtocolError final : public ErrorWithSource {
 public:
  enum class Kind { TooLarge, Empty, Malformed, TrailingBytes, Invalid, FieldTooLong, Encode };

  static ProtocolError too_large(std::size_t length) { return {Kind::TooLarge, {}, {}, length, MAX_MESSAGE}; }
  static ProtocolError empty() { return {Kind::Empty, {}, {}, 0, 0}; }
  static ProtocolError malformed() { return {Kind::Malformed, {}, {}, 0, 0}; }
  static ProtocolError trailing_bytes(std::size_t count) { return {Kind::TrailingBytes, {}, {}, count, 0}; }
  static ProtocolError invalid(std::string text) { return {Kind::Invalid, std::move(text), {}, 0, 0}; }
  // `field` is a fixed name; its text must outlive the error.
  static ProtocolError field_too_long(std::string_view field, std::size_t length, std::size_t limit) {
    return {Kind::FieldTooLong, {}, field, length, limit};
  }
  static ProtocolError encode(std::uint8_t code) { return {Kind::Encode, {}, {}, code, 0}; }

  [[nodiscard]] Kind kind() const { return kind_; }
  // The message length (TooLarge, FieldTooLong), the bytes left (TrailingBytes) or the
  // encoder's code (Encode).
  [[nodiscard]] std::size_t length() const { return length_; }
  [[nodiscard]] std::size_t limit() const { return limit_; }
  [[nodiscard]] std::string_view field() const { return field_; }
  [[nodiscard]] const std::string& text() const { return text_; }
  [[nodiscard]] std::string message() const override;

  friend bool operator==(const ProtocolError& a, const ProtocolError& b) {
    return a.kind_ == b.kind_ && a.text_ == b.text_ && a.field_ == b.field_ && a.length_ == b.length_ &&
           a.limit_ == b.limit_;
  }

 private:
  ProtocolError(Kind kind, std::string text, std::string_view field, std::size_t length, std::size_t limit)
      : kind_(kind), text_(std::move(text)), field_(field), length_(length), limit_(limit) {}
  Kind kind_;
  std::string text_;
  std::string_view field_;
  std::size_t length_;
  std::size_t limit_;
};

}  // namespace vossik_core::proto
