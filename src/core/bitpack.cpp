#include "core/bitpack.hpp"

#include <fmt/format.h>

#include "core/fatal.hpp"

namespace vossik_core::bitpack {

std::string BitArrayError::message() const {
  switch (kind) {
    case Kind::TooWide:
      return fmt::format("entry width {} exceeds the maximum of 16 bits", bits);
    case Kind::WrongWordCount:
      return fmt::format("expected {} packed words, found {}", expected, found);
  }
  return "bit array error";
}

namespace detail {
void index_out_of_bounds(std::size_t index, std::size_t len) {
  fatal(fmt::format("index {} out of bounds ({})", index, len));
}
void value_too_wide(std::uint32_t value, std::uint8_t bits) {
  fatal(fmt::format("value {} does not fit in {} bits", value, bits));
}
void width_too_large(std::uint8_t bits) {
  fatal(fmt::format("bits_per_entry {} exceeds {}", bits, MAX_BITS_PER_ENTRY));
}
}  // namespace detail

namespace {
std::uint32_t checked_len(std::size_t len) {
  // Entry positions are computed as len · width in a size_t; a 32-bit length keeps that far
  // from overflowing. A chunk uses 4096.
  if (len > UINT32_MAX) fatal(fmt::format("bit array length {} is too large", len));
  return static_cast<std::uint32_t>(len);
}
}  // namespace

BitArray::BitArray(std::uint8_t bits_per_entry, std::size_t len) {
  if (bits_per_entry > MAX_BITS_PER_ENTRY) detail::width_too_large(bits_per_entry);
  len_ = checked_len(len);
  bits_ = bits_per_entry;
  mask_ = static_cast<std::uint16_t>((1u << bits_per_entry) - 1);
  words_.assign(word_count(bits_per_entry, len), 0);
}

std::expected<BitArray, BitArrayError> BitArray::from_parts(std::uint8_t bits_per_entry,
                                                            std::size_t len,
                                                            std::vector<std::uint64_t> words) {
  if (bits_per_entry > MAX_BITS_PER_ENTRY)
    return std::unexpected(BitArrayError::too_wide(bits_per_entry));
  const std::size_t want = word_count(bits_per_entry, len);
  if (words.size() != want)
    return std::unexpected(BitArrayError::wrong_word_count(want, words.size()));
  BitArray out;
  out.len_ = checked_len(len);
  out.bits_ = bits_per_entry;
  out.mask_ = static_cast<std::uint16_t>((1u << bits_per_entry) - 1);
  out.words_ = std::move(words);
  return out;
}

BitArray BitArray::resized(std::uint8_t bits_per_entry) const {
  if (bits_per_entry > MAX_BITS_PER_ENTRY) detail::width_too_large(bits_per_entry);
  if (bits_per_entry == 0) {
    // Every entry reads 0; a non-zero entry cannot be kept.
    for (std::size_t i = 0; i < len_; ++i) {
      if (const auto v = get(i); v != 0) detail::value_too_wide(v, 0);
    }
    BitArray out;
    out.len_ = len_;
    return out;
  }
  BitArray out(bits_per_entry, len_);
  for (std::size_t i = 0; i < len_; ++i) out.set(i, get(i));
  return out;
}

}  // namespace vossik_core::bitpack
