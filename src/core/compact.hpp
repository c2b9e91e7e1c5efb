// The compact binary encoding of every wire message and stored record: fields in order
// without names; u8 and bool as one byte; wider unsigned integers as little-endian base-128
// varints (u16 at most 3 bytes, u32 at most 5, u64 at most 10, the last byte bounded so the
// value fits); signed integers zig-zag mapped, then as varints; floats as 4 or 8
// little-endian bytes; strings, byte strings, sequences and maps led by a varint length;
// fixed arrays without a length; an option as a 0 or 1 byte then the value; an enum as the
// varint index of its variant then its fields.
#pragma once

#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"

namespace vossik_core::compact {

struct DecodeError final : ErrorWithSource {
  enum class Kind {
    UnexpectedEnd,    // the input ended inside a value
    MalformedVarint,  // too many bytes, or a last byte beyond the type's range
    BadOptionTag,     // an option tag other than 0 or 1
    BadBool,          // a bool byte other than 0 or 1
    UnknownVariant,   // an enum variant index the type does not have
    InvalidUtf8,      // a string that is not valid UTF-8
    TooLong,          // a declared length beyond the bytes that are left or beyond a limit
    TrailingBytes,    // bytes left after a value that must fill its input
    OutOfRange,       // a count or value beyond what its field can hold (the cause may say why)
  };
  Kind kind;
  std::uint64_t value = 0;  // the offending tag, byte or variant index where there is one

  DecodeError(Kind k, std::uint64_t v = 0) : kind(k), value(v) {}
  [[nodiscard]] std::string message() const override;
};

template <class T>
using Result = std::expected<T, DecodeError>;

class Writer {
 public:
  Writer() = default;
  explicit Writer(std::vector<std::uint8_t> into) : buf_(std::move(into)) {}

  void u8(std::uint8_t v) { buf_.push_back(v); }
  void boolean(bool v) { buf_.push_back(v ? 1 : 0); }
  void u16(std::uint16_t v) { varint(v); }
  void u32(std::uint32_t v) { varint(v); }
  void u64(std::uint64_t v) { varint(v); }
  void i8(std::int8_t v) { buf_.push_back(static_cast<std::uint8_t>(v)); }
  void i16(std::int16_t v) { varint(zigzag(v)); }
  void i32(std::int32_t v) { varint(zigzag(v)); }
  void i64(std::int64_t v) { varint(zigzag(v)); }
  void f32(float v) { little_endian(std::bit_cast<std::uint32_t>(v)); }
  void f64(double v) { little_endian(std::bit_cast<std::uint64_t>(v)); }
  // A length of a string, byte string, sequence or map.
  void len(std::size_t n) { varint(static_cast<std::uint64_t>(n)); }
  // The variant index of an enum.
  void variant(std::uint32_t index) { varint(index); }
  // An option's tag; the value follows when `present`.
  void option(bool present) { buf_.push_back(present ? 1 : 0); }
  void str(std::string_view s);
  void bytes(std::span<const std::uint8_t> b);
  // Bytes written as they are, without a length (fixed arrays of u8).
  void raw(std::span<const std::uint8_t> b) { buf_.insert(buf_.end(), b.begin(), b.end()); }

  [[nodiscard]] const std::vector<std::uint8_t>& data() const& { return buf_; }
  [[nodiscard]] std::vector<std::uint8_t> take() && { return std::move(buf_); }
  [[nodiscard]] std::size_t size() const { return buf_.size(); }

 private:
  template <class U>
  void little_endian(U bits) {
    std::array<std::uint8_t, sizeof(U)> b{};
    for (std::size_t i = 0; i < sizeof(U); ++i) b[i] = static_cast<std::uint8_t>(bits >> (8 * i));
    buf_.insert(buf_.end(), b.begin(), b.end());
  }
  static std::uint64_t zigzag(std::int64_t v) {
    return (static_cast<std::uint64_t>(v) << 1) ^ static_cast<std::uint64_t>(v >> 63);
  }
  void varint(std::uint64_t v) {
    while (v >= 0x80) {
      buf_.push_back(static_cast<std::uint8_t>(v | 0x80));
      v >>= 7;
    }
    buf_.push_back(static_cast<std::uint8_t>(v));
  }

  std::vector<std::uint8_t> buf_;
};

class Reader {
 public:
  explicit Reader(std::span<const std::uint8_t> input) : in_(input) {}

  Result<std::uint8_t> u8() {
    if (pos_ >= in_.size()) return std::unexpected(DecodeError{DecodeError::Kind::UnexpectedEnd});
    return in_[pos_++];
  }
  Result<bool> boolean() {
    auto b = u8();
    if (!b) return std::unexpected(b.error());
    if (*b > 1) return std::unexpected(DecodeError{DecodeError::Kind::BadBool, *b});
    return *b == 1;
  }
  Result<std::uint16_t> u16() { return narrow<std::uint16_t>(varint(3, 0x03)); }
  Result<std::uint32_t> u32() { return narrow<std::uint32_t>(varint(5, 0x0F)); }
  Result<std::uint64_t> u64() { return varint(10, 0x01); }
  Result<std::int8_t> i8() {
    auto b = u8();
    if (!b) return std::unexpected(b.error());
    return static_cast<std::int8_t>(*b);
  }
  Result<std::int16_t> i16() { return unzigzag<std::int16_t>(u16()); }
  Result<std::int32_t> i32() { return unzigzag<std::int32_t>(u32()); }
  Result<std::int64_t> i64() { return unzigzag<std::int64_t>(u64()); }
  Result<float> f32() {
    auto bits = little_endian<std::uint32_t>();
    if (!bits) return std::unexpected(bits.error());
    return std::bit_cast<float>(*bits);
  }
  Result<double> f64() {
    auto bits = little_endian<std::uint64_t>();
    if (!bits) return std::unexpected(bits.error());
    return std::bit_cast<double>(*bits);
  }
  // A length for elements of at least `min_element_size` bytes each: refused as TooLong
  // when that many elements cannot fit in the bytes that are left, so a caller may reserve
  // the count. Elements that may take no bytes pass 0 and must not reserve from it.
  Result<std::size_t> len(std::size_t min_element_size = 1) {
    // A well-formed length that fits is answered here; anything else takes the checked path
    // from the same place, for its error.
    const std::size_t start = pos_;
    if (std::uint64_t n = 0; plain_varint(10, 0x01, n)) {
      if (min_element_size == 0 || n <= remaining() / min_element_size) return static_cast<std::size_t>(n);
      pos_ = start;
    }
    return len_slow(min_element_size);
  }
  // A variant index, refused as UnknownVariant when it is not below `count`.
  Result<std::uint32_t> variant(std::uint32_t count) {
    if (pos_ < in_.size() && in_[pos_] < 0x80 && in_[pos_] < count) return in_[pos_++];
    return variant_slow(count);
  }
  // An option tag: true when a value follows.
  Result<bool> option() {
    if (pos_ < in_.size() && in_[pos_] <= 1) return in_[pos_++] == 1;
    return option_slow();
  }
  Result<std::string> str();
  // The UTF-8 text of the next `n` bytes, for a string whose length the caller read and checked.
  Result<std::string> text(std::size_t n);
  Result<std::vector<std::uint8_t>> bytes();
  // `n` bytes without a length.
  Result<std::span<const std::uint8_t>> raw(std::size_t n) {
    if (n > remaining()) return std::unexpected(DecodeError{DecodeError::Kind::UnexpectedEnd});
    auto s = in_.subspan(pos_, n);
    pos_ += n;
    return s;
  }
  template <std::size_t N>
  Result<std::array<std::uint8_t, N>> array() {
    auto s = raw(N);
    if (!s) return std::unexpected(s.error());
    std::array<std::uint8_t, N> out{};
    std::memcpy(out.data(), s->data(), N);
    return out;
  }

  // The common one-byte varint (below 0x80, valid for every width) without a Result:
  // true with the byte when the next byte is one, else false with nothing read.
  bool small_varint(std::uint8_t& out) {
    if (pos_ < in_.size() && in_[pos_] < 0x80) {
      out = in_[pos_++];
      return true;
    }
    return false;
  }

  // A well-formed varint of at most `max_bytes` bytes, the last at most `last_byte_max`,
  // without a Result: true with its value, else false with nothing read (the Result
  // readers then give the error).
  bool plain_varint(unsigned max_bytes, std::uint8_t last_byte_max, std::uint64_t& out) {
    if (pos_ < in_.size() && in_[pos_] < 0x80) {
      out = in_[pos_++];
      return true;
    }
    const std::size_t left = in_.size() - pos_;
    const std::uint8_t* p = in_.data() + pos_;
    std::uint64_t v = 0;
    for (unsigned i = 0; i < max_bytes && i < left; ++i) {
      const std::uint8_t byte = p[i];
      if (i + 1 == max_bytes && byte > last_byte_max) return false;
      v |= static_cast<std::uint64_t>(byte & 0x7F) << (7 * i);
      if ((byte & 0x80) == 0) {
        pos_ += i + 1;
        out = v;
        return true;
      }
    }
    return false;
  }

  [[nodiscard]] std::size_t remaining() const { return in_.size() - pos_; }
  [[nodiscard]] std::size_t position() const { return pos_; }
  // The next byte and the end of the input, for readers that walk the bytes themselves and
  // then move past what they took with skip_to.
  [[nodiscard]] const std::uint8_t* cursor() const { return in_.data() + pos_; }
  [[nodiscard]] const std::uint8_t* end() const { return in_.data() + in_.size(); }
  void skip_to(const std::uint8_t* p) { pos_ = static_cast<std::size_t>(p - in_.data()); }
  [[nodiscard]] bool at_end() const { return pos_ == in_.size(); }
  // Refuses bytes left after a value that must fill its input.
  Result<void> finish() const;

 private:
  // A varint of at most `max_bytes` whose last byte is at most `last_byte_max`. A single
  // byte below 0x80 fits every type, so it is read here; longer ones take the slow path.
  Result<std::uint64_t> varint(unsigned max_bytes, std::uint8_t last_byte_max) {
    if (pos_ < in_.size() && in_[pos_] < 0x80) return in_[pos_++];
    return varint_slow(max_bytes, last_byte_max);
  }
  Result<std::uint64_t> varint_slow(unsigned max_bytes, std::uint8_t last_byte_max);
  Result<std::size_t> len_slow(std::size_t min_element_size);
  Result<std::uint32_t> variant_slow(std::uint32_t count);
  Result<bool> option_slow();
  template <class U>
  static Result<U> narrow(Result<std::uint64_t> v) {
    if (!v) return std::unexpected(v.error());
    return static_cast<U>(*v);
  }
  template <class S, class U>
  static Result<S> unzigzag(Result<U> v) {
    if (!v) return std::unexpected(v.error());
    const auto u = static_cast<std::uint64_t>(*v);
    return static_cast<S>(static_cast<std::int64_t>(u >> 1) ^ -static_cast<std::int64_t>(u & 1));
  }
  template <class U>
  Result<U> little_endian() {
    if (sizeof(U) > remaining()) return std::unexpected(DecodeError{DecodeError::Kind::UnexpectedEnd});
    U bits = 0;
    for (std::size_t i = 0; i < sizeof(U); ++i) bits |= static_cast<U>(static_cast<U>(in_[pos_ + i]) << (8 * i));
    pos_ += sizeof(U);
    return bits;
  }

  std::span<const std::uint8_t> in_;
  std::size_t pos_ = 0;
};

}  // namespace vossik_core::compact
