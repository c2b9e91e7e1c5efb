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
  return "decode error";
}

void Writer::f32(float v) {
  auto bits = std::bit_cast<std::uint32_t>(v);
  for (int i = 0; i < 4; ++i) buf_.push_back(static_cast<std::uint8_t>(bits >> (8 * i)));
}

void Writer::f64(double v) {
  auto bits = std::bit_cast<std::uint64_t>(v);
  for (int i = 0; i < 8; ++i) buf_.push_back(static_cast<std::uint8_t>(bits >> (8 * i)));
}

void Writer::str(std::string_view s) {
  len(s.size());
  buf_.insert(buf_.end(), s.begin(), s.end());
}

void Writer::bytes(std::span<const std::uint8_t> b) {
  len(b.size());
  buf_.insert(buf_.end(), b.begin(), b.end());
}

Result<std::uint64_t> Reader::varint(unsigned max_bytes, std::uint8_t last_byte_max) {
  std::uint64_t out = 0;
  for (unsigned i = 0; i < max_bytes; ++i) {
    if (pos_ >= in_.size()) return std::unexpected(DecodeError{DecodeError::Kind::UnexpectedEnd});
    std::uint8_t byte = in_[pos_++];
    if (i + 1 == max_bytes && byte > last_byte_max) {
      return std::unexpected(DecodeError{DecodeError::Kind::MalformedVarint});
    }
    out |= static_cast<std::uint64_t>(byte & 0x7F) << (7 * i);
    if ((byte & 0x80) == 0) return out;
  }
  return std::unexpected(DecodeError{DecodeError::Kind::MalformedVarint});
}

Result<std::uint8_t> Reader::u8() {
  if (pos_ >= in_.size()) return std::unexpected(DecodeError{DecodeError::Kind::UnexpectedEnd});
  return in_[pos_++];
}

Result<bool> Reader::boolean() {
  auto b = VOSSIK_TRY(u8());
  if (b > 1) return std::unexpected(DecodeError{DecodeError::Kind::BadBool, b});
  return b == 1;
}

Result<std::uint16_t> Reader::u16() {
  auto v = VOSSIK_TRY(varint(3, 0x03));
  return static_cast<std::uint16_t>(v);
}

Result<std::uint32_t> Reader::u32() {
  auto v = VOSSIK_TRY(varint(5, 0x0F));
  return static_cast<std::uint32_t>(v);
}

Result<std::uint64_t> Reader::u64() { return varint(10, 0x01); }

Result<std::int8_t> Reader::i8() {
  auto b = VOSSIK_TRY(u8());
  return static_cast<std::int8_t>(b);
}

namespace {
constexpr std::int64_t unzigzag(std::uint64_t v) {
  return static_cast<std::int64_t>(v >> 1) ^ -static_cast<std::int64_t>(v & 1);
}
}  // namespace

Result<std::int16_t> Reader::i16() {
  auto v = VOSSIK_TRY(u16());
  return static_cast<std::int16_t>(unzigzag(v));
}

Result<std::int32_t> Reader::i32() {
  auto v = VOSSIK_TRY(u32());
  return static_cast<std::int32_t>(unzigzag(v));
}

Result<std::int64_t> Reader::i64() {
  auto v = VOSSIK_TRY(u64());
  return unzigzag(v);
}

Result<float> Reader::f32() {
  auto s = VOSSIK_TRY(raw(4));
  std::uint32_t bits = 0;
  for (int i = 0; i < 4; ++i) bits |= static_cast<std::uint32_t>(s[static_cast<std::size_t>(i)]) << (8 * i);
  return std::bit_cast<float>(bits);
}

Result<double> Reader::f64() {
  auto s = VOSSIK_TRY(raw(8));
  std::uint64_t bits = 0;
  for (int i = 0; i < 8; ++i) bits |= static_cast<std::uint64_t>(s[static_cast<std::size_t>(i)]) << (8 * i);
  return std::bit_cast<double>(bits);
}

Result<std::size_t> Reader::len(std::size_t min_element_size) {
  auto n = VOSSIK_TRY(u64());
  if (min_element_size > 0 && n > remaining() / min_element_size) {
    return std::unexpected(DecodeError{DecodeError::Kind::TooLong, n});
  }
  if (n > static_cast<std::uint64_t>(SIZE_MAX)) return std::unexpected(DecodeError{DecodeError::Kind::TooLong, n});
  return static_cast<std::size_t>(n);
}

Result<std::uint32_t> Reader::variant(std::uint32_t count) {
  auto v = VOSSIK_TRY(u32());
  if (v >= count) return std::unexpected(DecodeError{DecodeError::Kind::UnknownVariant, v});
  return v;
}

Result<bool> Reader::option() {
  auto b = VOSSIK_TRY(u8());
  if (b > 1) return std::unexpected(DecodeError{DecodeError::Kind::BadOptionTag, b});
  return b == 1;
}

Result<std::span<const std::uint8_t>> Reader::raw(std::size_t n) {
  if (n > remaining()) return std::unexpected(DecodeError{DecodeError::Kind::UnexpectedEnd});
  auto s = in_.subspan(pos_, n);
  pos_ += n;
  return s;
}

Result<std::string> Reader::str() {
  auto n = VOSSIK_TRY(len(1));
  auto s = VOSSIK_TRY(raw(n));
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
  if (!at_end()) return std::unexpected(DecodeError{DecodeError::Kind::TrailingBytes, remaining()});
  return {};
}

}  // namespace vossik_core::compact
