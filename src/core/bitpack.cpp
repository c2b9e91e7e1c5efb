#include "core/bitpack.hpp"

#include <fmt/format.h>

#include <bit>
#include <utility>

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

namespace {

// Entry i of the packed words, for a width W known at compile time.
template <unsigned W>
std::uint64_t entry_at(const std::uint64_t* words, std::size_t i) {
  constexpr std::uint64_t M = (std::uint64_t{1} << W) - 1;
  const std::size_t p = i * W;
  const std::size_t k = p >> 6;
  const unsigned s = static_cast<unsigned>(p & 63);
  std::uint64_t v = words[k] >> s;
  if (s + W > 64) v |= words[k + 1] << (64 - s);
  return v & M;
}

// The entries of whole words of width 4 or 8, counted a byte at a time: a byte holds two
// entries of width 4, so a word costs eight increments instead of sixteen. The bytes are
// read from memory one by one, which costs one load each instead of a shift and a mask.
// One small tally per byte position keeps a run of one value from waiting on its own
// stores. A word whose entries are all equal (the same after turning it by one entry) is
// taken whole. Returns the entries at or beyond `n`. A tally counts one byte per word in
// 16 bits: callers keep `full` below 8,192 words (a chunk's index has at most 512), well
// inside what it holds. The order of the bytes within a word does not matter for counting.
template <unsigned W>
std::size_t count_bytes(const std::uint64_t* words, std::size_t full, std::uint32_t* counts,
                        std::size_t n) {
  static_assert(W == 4 || W == 8);
  constexpr std::uint64_t M = (std::uint64_t{1} << W) - 1;
  constexpr std::size_t PER = 64 / W;
  constexpr std::size_t VALUES = std::size_t{1} << W;
  constexpr std::size_t LANES = 8;
  std::uint16_t bytes[LANES][256] = {};
  std::uint32_t whole[8][VALUES] = {};
  const auto* const b = reinterpret_cast<const unsigned char*>(words);
  for (std::size_t k = 0; k < full; ++k) {
    const std::uint64_t w = words[k];
    if (w == std::rotr(w, W)) {
      whole[k & 7][w & M] += static_cast<std::uint32_t>(PER);
      continue;
    }
#pragma GCC unroll 8
    for (std::size_t j = 0; j < 8; ++j) ++bytes[j % LANES][b[8 * k + j]];
  }
  // Summed across the tallies a byte value at a time, which goes a vector at a time; below
  // 8,192 words the tallies together stay within 16 bits.
  std::uint16_t byte_counts[256];
  for (std::size_t v = 0; v < 256; ++v) {
    std::uint16_t c = bytes[0][v];
#pragma GCC unroll 8
    for (std::size_t j = 1; j < LANES; ++j) c = static_cast<std::uint16_t>(c + bytes[j][v]);
    byte_counts[v] = c;
  }
  std::uint32_t total[VALUES];
  for (std::size_t v = 0; v < VALUES; ++v) {
    std::uint32_t c = 0;
#pragma GCC unroll 8
    for (std::size_t j = 0; j < 8; ++j) c += whole[j][v];
    total[v] = c;
  }
  if constexpr (W == 8) {
    for (std::size_t v = 0; v < VALUES; ++v) total[v] += byte_counts[v];
  } else {
    // Byte b holds the entries b & 15 and b >> 4: the sums of the rows of sixteen give the
    // high entries, the sums of the columns the low ones.
    std::uint16_t columns[16] = {};
    for (std::size_t hi = 0; hi < 16; ++hi) {
      std::uint32_t c = 0;
      for (std::size_t lo = 0; lo < 16; ++lo) {
        c += byte_counts[hi * 16 + lo];
        columns[lo] = static_cast<std::uint16_t>(columns[lo] + byte_counts[hi * 16 + lo]);
      }
      total[hi] += c;
    }
    for (std::size_t lo = 0; lo < 16; ++lo) total[lo] += columns[lo];
  }
  std::size_t over = 0;
  for (std::size_t v = 0; v < VALUES; ++v) {
    if (v < n) {
      counts[v] += total[v];
    } else {
      over += total[v];
    }
  }
  return over;
}

// count_into for a width W known at compile time, so that the shifts and masks are constants.
// Incrementing one counter entry by entry would make every step wait for the store of the
// step before, and stored blocks come in long runs of one value. So up to 8 bits the entries
// go round small tallies on the stack (one per entry position in a word, up to 16, so that
// a run of one value touches each tally once per word), and a word whose entries are all
// equal is taken whole; wider entries are summed in runs of equal values held in registers.
template <unsigned W>
std::size_t count_fixed(const std::uint64_t* words, std::size_t len, std::uint32_t* counts,
                        std::size_t n) {
  constexpr std::uint64_t M = (std::uint64_t{1} << W) - 1;
  std::size_t over = 0;
  if constexpr (W == 4 || W == 8) {
    if (const std::size_t full = len / (64 / W); full < 8192) {
      over = count_bytes<W>(words, full, counts, n);
      for (std::size_t i = full * (64 / W); i < len; ++i) {
        const std::uint64_t v = entry_at<W>(words, i);
        if (v < n) {
          ++counts[v];
        } else {
          ++over;
        }
      }
      return over;
    }
  }
  if constexpr (W <= 8) {
    constexpr std::size_t VALUES = std::size_t{1} << W;
    constexpr std::size_t LANES = 64 / W < 16 ? 64 / W : 16;
    std::uint32_t lanes[LANES][VALUES] = {};
    std::size_t i = 0;
    if constexpr (64 % W == 0) {
      // No entry straddles two words; 64 / W is a multiple of LANES.
      constexpr std::size_t PER = 64 / W;
      constexpr std::uint64_t REPEAT = ~std::uint64_t{0} / M;  // 1 in the low bit of each entry
      const std::size_t full = len / PER;
      for (std::size_t k = 0; k < full; ++k) {
        std::uint64_t w = words[k];
        if (w == (w & M) * REPEAT) {
          lanes[k % LANES][w & M] += static_cast<std::uint32_t>(PER);
          continue;
        }
        for (std::size_t j = 0; j < PER; j += LANES) {
#pragma GCC unroll 16
          for (std::size_t l = 0; l < LANES; ++l) {
            ++lanes[l][w & M];
            w >>= W;
          }
        }
      }
      i = full * PER;
    } else {
      for (; i + 4 <= len; i += 4) {
        ++lanes[0][entry_at<W>(words, i)];
        ++lanes[1][entry_at<W>(words, i + 1)];
        ++lanes[2][entry_at<W>(words, i + 2)];
        ++lanes[3][entry_at<W>(words, i + 3)];
      }
    }
    for (; i < len; ++i) ++lanes[0][entry_at<W>(words, i)];
    for (std::size_t v = 0; v < VALUES; ++v) {
      std::uint32_t c = 0;
      for (std::size_t l = 0; l < LANES; ++l) c += lanes[l][v];
      if (v < n) {
        counts[v] += c;
      } else {
        over += c;
      }
    }
    return over;
  } else {
    std::uint64_t cur = 0;
    std::uint32_t run = 0;
    const auto flush = [&] {
      if (cur < n) [[likely]] {
        counts[cur] += run;
      } else {
        over += run;
      }
    };
    for (std::size_t i = 0; i < len; ++i) {
      const std::uint64_t v = entry_at<W>(words, i);
      if (v == cur) {
        ++run;
      } else {
        flush();
        cur = v;
        run = 1;
      }
    }
    flush();
    (void)M;
    return over;
  }
}

template <unsigned... Ws>
std::size_t count_dispatch(std::uint8_t bits, const std::uint64_t* words, std::size_t len,
                           std::uint32_t* counts, std::size_t n, std::integer_sequence<unsigned, Ws...>) {
  std::size_t over = 0;
  // Width 0 is handled by the caller; the sequence runs 0..16 and W = 0 is skipped.
  (void)((bits == Ws && Ws != 0 ? (over = count_fixed<(Ws == 0 ? 1 : Ws)>(words, len, counts, n), true)
                                : false) ||
         ...);
  return over;
}

}  // namespace

std::size_t BitArray::count_into(std::span<std::uint32_t> counts) const {
  if (bits_ == 0) {
    // Every entry is 0.
    if (counts.empty()) return len_;
    counts[0] += len_;
    return 0;
  }
  return count_dispatch(bits_, words_.data(), len_, counts.data(), counts.size(),
                        std::make_integer_sequence<unsigned, MAX_BITS_PER_ENTRY + 1>{});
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
