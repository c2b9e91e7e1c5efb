/*
 * Builds the readable text of each protocol error from the values its factory stored: the
 * TooLarge, TrailingBytes and FieldTooLong kinds format their sizes in, and Invalid returns the
 * caller's own text.
 */
#include "core/proto/error.hpp"

#include <fmt/format.h>

namespace vossik_core::proto {

std::string ProtocolError::message() const {
  switch (kind_) {
    case Kind::TooLarge: return fmt::format("message is {} bytes, over the {}-byte limit", length_, limit_);
    case Kind::Empty: return "message is empty";
    case Kind::Malformed: return "malformed message";
    case Kind::TrailingBytes: return fmt::format("message decoded with {} trailing bytes", length_);
    case Kind::Invalid: return text_;
    case Kind::FieldTooLong: return fmt::format("{} is {} bytes, over the {}-byte limit", field_, length_, limit_);
    case Kind::Encode: return "could not encode message";
  }
  // Reached only when kind_ holds a value outside the enum's named kinds; the result is then an
  // empty text.
  return {};
}

}  // namespace vossik_core::proto
