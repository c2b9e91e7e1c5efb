/*
 * Holds the compact Reader's checked slow paths and the Writer's length-led strings. The Reader's
 * inline readers in the header try a one-byte or well-formed fast path first and fall back here,
 * so these functions re-read from the same position and say exactly why the input was refused.
 * Each failure is a DecodeError whose `value` carries the offending tag, index, length or leftover
 * count.
 */
#include "core/compact.hpp"

#include <fmt/format.h>

#include <bit>

#include "core/text.hpp"

namespace vossik_core::compact {

std::string DecodeError::message() const {
  switch (kind) {
    case Kind::UnexpectedEnd: return "unexpected end of input";
    case Kind::MalformedVarint: return "malformed varint";
    case Kind::BadOptionTag: return fmt::format("bad option tag {}", value);
    case Kind::BadBool: return fmt::format("bad bool {}", value);
    case Kind::UnknownVariant: return fmt::format("unknown variant {}", value);
    case Kind::InvalidUtf8: return "invalid UTF-8";
    case Kind::TooLong: return fmt::format("declared length {} exceeds the input", value);
    case Kind::TrailingBytes: return fmt::format("{} trailing bytes", value);
    case Kind::OutOfRange: return fmt::format("value {} is out of range", value);
  }
  // Reached only for a Kind value outside the listed enumerators.
  return "decode error";
}

void Writer::str(std::string_view s) {
  len(s.size());
  buf_.insert(buf_.end(), s.begin(), s.end());
}

void Writer::bytes(std::span<const std::uint8_t> b) {
  len(b.size());
  buf_.insert(buf_.end(), b.begin(), b.end());
}

// Little-endian base-128: bytes 0xAC 0x02 give 0x2C | (0x02 << 7) = 300.
Result<std::uint64_t> Reader::varint_slow(unsigned max_bytes, std::uint8_t last_byte_max) {
  std::uint64_t out = 0;
  for (unsigned i = 0; i < max_bytes; ++i) {
    if (pos_ >= in_.size()) return std::unexpected(DecodeError{DecodeError::Kind::UnexpectedEnd});
    std::uint8_t byte = in_[pos_++];
    // The last allowed byte must also fit the type. For a u16 (3 bytes, bound 0x03) the third byte
    // carries only bits 14 and 15, and any bound below 0x80 also rules out a continuation bit
    // there.
    if (i + 1 == max_bytes && byte > last_byte_max) {
      return std::unexpected(DecodeError{DecodeError::Kind::MalformedVarint});
    }
    out |= static_cast<std::uint64_t>(byte & 0x7F) << (7 * i);
    if ((byte & 0x80) == 0) return out;
  }
  return std::unexpected(DecodeError{DecodeError::Kind::MalformedVarint});
}

Result<std::size_t> Reader::len_slow(std::size_t min_element_size) {
  auto n = VOSSIK_TRY(u64());
  // Dividing the bytes left, rather than multiplying n, cannot overflow: with 10 bytes left and
  // 4-byte elements, at most 2 elements pass.
  if (min_element_size > 0 && n > remaining() / min_element_size) {
    return std::unexpected(DecodeError{DecodeError::Kind::TooLong, n});
  }
  // Guards a size_t narrower than 64 bits.
  if (n > static_cast<std::uint64_t>(SIZE_MAX)) return std::unexpected(DecodeError{DecodeError::Kind::TooLong, n});
  return static_cast<std::size_t>(n);
}

Result<std::uint32_t> Reader::variant_slow(std::uint32_t count) {
  // Read as a u32 first, so an overlong index fails as a malformed varint rather than as an
  // unknown variant.
  auto v = VOSSIK_TRY(u32());
  if (v >= count) return std::unexpected(DecodeError{DecodeError::Kind::UnknownVariant, v});
  return v;
}

Result<bool> Reader::option_slow() {
  auto b = VOSSIK_TRY(u8());
  if (b > 1) return std::unexpected(DecodeError{DecodeError::Kind::BadOptionTag, b});
  return b == 1;
}

Result<std::string> Reader::str() {
  // len(1) has already checked n against the bytes left, so raw(n) in text() cannot run out.
  auto n = VOSSIK_TRY(len(1));
  return text(n);
}

Result<std::string> Reader::text(std::size_t n) {
  auto s = VOSSIK_TRY(raw(n));
  // The position has already moved past the bytes, so a refused string still leaves the reader
  // after it.
  std::string out(reinterpret_cast<const char*>(s.data()), s.size());
  if (!text::is_valid_utf8(out)) return std::unexpected(DecodeError{DecodeError::Kind::InvalidUtf8});
  return out;
}

Result<std::vector<std::uint8_t>> Reader::bytes() {
  auto n = VOSSIK_TRY(len(1));
  auto s = VOSSIK_TRY(raw(n));
  return std::vector<std::uint8_t>(s.begin(), s.end());
}

Result<void> Reader::finish() const {
  // Reports how many bytes were left unread.
  if (!at_end()) return std::unexpected(DecodeError{DecodeError::Kind::TrailingBytes, remaining()});
  return {};
}

}  // namespace vossik_core::compact
