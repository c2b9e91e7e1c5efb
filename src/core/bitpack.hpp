// A fixed-length array of small unsigned integers, each `bits_per_entry` bits wide (0 to 16),
// packed end to end into 64-bit words.
//
// The words form one bit stream: word k holds stream bits 64k..64k+63, least significant bit
// first. Entry i occupies stream bits i·width .. i·width+width-1, so an entry may straddle two
// words (its low bits at the top of word k, its high bits at the bottom of word k+1). The
// words are stored and sent exactly as they are, so this layout is a storage format. Bits not
// covered by any entry are zero. Width 0 means every entry is 0 and there are no words.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

#include "core/error.hpp"

namespace vossik_core::bitpack {

inline constexpr std::uint8_t MAX_BITS_PER_ENTRY = 16;

struct BitArrayError final : ErrorWithSource {
  enum class Kind {
    TooWide,         // a width above 16 bits
    WrongWordCount,  // a word count other than ceil(len · width / 64)
  };
  Kind kind;
  std::uint8_t bits = 0;     // TooWide
  std::size_t expected = 0;  // WrongWordCount
  std::size_t found = 0;     // WrongWordCount

  static BitArrayError too_wide(std::uint8_t b) {
    BitArrayError e(Kind::TooWide);
    e.bits = b;
    return e;
  }
  static BitArrayError wrong_word_count(std::size_t want, std::size_t got) {
    BitArrayError e(Kind::WrongWordCount);
    e.expected = want;
    e.found = got;
    return e;
  }
  [[nodiscard]] std::string message() const override;

 private:
  explicit BitArrayError(Kind k) : kind(k) {}
};

namespace detail {
[[noreturn]] void index_out_of_bounds(std::size_t index, std::size_t len);
[[noreturn]] void value_too_wide(std::uint32_t value, std::uint8_t bits);
[[noreturn]] void width_too_large(std::uint8_t bits);
}  // namespace detail

class BitArray {
 public:
  // Zero entries, width 0, no words.
  BitArray() = default;
  // `len` zero entries of `bits_per_entry` bits. Stops the program for a width above 16.
  BitArray(std::uint8_t bits_per_entry, std::size_t len);

  // Adopts stored words after checking the width and the word count. Bits beyond the last
  // entry are not inspected.
  static std::expected<BitArray, BitArrayError> from_parts(std::uint8_t bits_per_entry, std::size_t len,
                                                           std::vector<std::uint64_t> words);

  // The number of words ceil(len · width / 64).
  static constexpr std::size_t word_count(std::uint8_t bits_per_entry, std::size_t len) {
    return (len * bits_per_entry + 63) / 64;
  }

  // Entry `index`. Stops the program when the index is out of bounds.
  [[nodiscard]] std::uint32_t get(std::size_t index) const {
    if (index >= len_) [[unlikely]]
      detail::index_out_of_bounds(index, len_);
    if (bits_ == 0) return 0;
    const std::size_t p = index * bits_;
    const std::size_t k = p >> 6;
    const unsigned s = static_cast<unsigned>(p & 63);
    std::uint64_t v = words_[k] >> s;
    if (s + bits_ > 64) v |= words_[k + 1] << (64 - s);
    return static_cast<std::uint32_t>(v & mask());
  }

  // Stores `value` at `index`. Stops the program when the index is out of bounds or the
  // value does not fit the width.
  void set(std::size_t index, std::uint32_t value) {
    if (index >= len_) [[unlikely]]
      detail::index_out_of_bounds(index, len_);
    if (value > mask()) [[unlikely]]
      detail::value_too_wide(value, bits_);
    if (bits_ == 0) return;
    const std::size_t p = index * bits_;
    const std::size_t k = p >> 6;
    const unsigned s = static_cast<unsigned>(p & 63);
    const std::uint64_t m = mask();
    words_[k] = (words_[k] & ~(m << s)) | (static_cast<std::uint64_t>(value) << s);
    if (s + bits_ > 64) {
      words_[k + 1] = (words_[k + 1] & ~(m >> (64 - s))) | (static_cast<std::uint64_t>(value) >> (64 - s));
    }
  }

  // Adds one to `counts[v]` for every entry v, in one pass over the words. Entries whose
  // value is not below `counts.size()` are not counted; the return is how many there were.
  std::size_t count_into(std::span<std::uint32_t> counts) const;

  // A copy at another width, with the same entries. Stops the program for a width above 16
  // or for an entry that does not fit the new width.
  [[nodiscard]] BitArray resized(std::uint8_t bits_per_entry) const;

  [[nodiscard]] std::uint8_t bits_per_entry() const { return bits_; }
  [[nodiscard]] std::size_t len() const { return len_; }
  [[nodiscard]] std::span<const std::uint64_t> words() const { return words_; }
  // Heap bytes held by the words.
  [[nodiscard]] std::size_t heap_bytes() const { return words_.capacity() * sizeof(std::uint64_t); }

  friend bool operator==(const BitArray&, const BitArray&) = default;

 private:
  [[nodiscard]] std::uint64_t mask() const { return mask_; }

  std::vector<std::uint64_t> words_;
  std::uint32_t len_ = 0;
  std::uint16_t mask_ = 0;  // 2^bits - 1
  std::uint8_t bits_ = 0;
};

// The number of bits needed to write `n`: 0 for 0, 1 for 1, 2 for 2 and 3, ...
constexpr std::uint8_t bit_length(std::uint32_t n) {
  std::uint8_t b = 0;
  while (n != 0) {
    ++b;
    n >>= 1;
  }
  return b;
}

namespace detail {
// BitArray::count_into, with `portable` picking the count every processor has over the one
// the processor may have vector instructions for, so that tests can compare the two.
std::size_t count_into(const BitArray& a, std::span<std::uint32_t> counts, bool portable);
}  // namespace detail

}  // namespace vossik_core::bitpack
