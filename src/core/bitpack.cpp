#include "core/bitpack.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <utility>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "core/fatal.hpp"

namespace vossik_core::bitpack {

std::string BitArrayError::message() const {
  switch (kind) {
    case Kind::TooWide: return fmt::format("entry width {} exceeds the maximum of 16 bits", bits);
    case Kind::WrongWordCount: return fmt::format("expected {} packed words, found {}", expected, found);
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

std::expected<BitArray, BitArrayError> BitArray::from_parts(std::uint8_t bits_per_entry, std::size_t len,
                                                            std::vector<std::uint64_t> words) {
  if (bits_per_entry > MAX_BITS_PER_ENTRY) return std::unexpected(BitArrayError::too_wide(bits_per_entry));
  const std::size_t want = word_count(bits_per_entry, len);
  if (words.size() != want) return std::unexpected(BitArrayError::wrong_word_count(want, words.size()));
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
std::size_t count_bytes(const std::uint64_t* words, std::size_t full, std::uint32_t* counts, std::size_t n) {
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
std::size_t count_fixed(const std::uint64_t* words, std::size_t len, std::uint32_t* counts, std::size_t n) {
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
std::size_t count_dispatch(std::uint8_t bits, const std::uint64_t* words, std::size_t len, std::uint32_t* counts,
                           std::size_t n, std::integer_sequence<unsigned, Ws...>) {
  std::size_t over = 0;
  // Width 0 is handled by the caller; the sequence runs 0..16 and W = 0 is skipped.
  (void)((bits == Ws && Ws != 0 ? (over = count_fixed<(Ws == 0 ? 1 : Ws)>(words, len, counts, n), true) : false) ||
         ...);
  return over;
}

std::size_t count_portably(std::uint8_t bits, const std::uint64_t* words, std::size_t len, std::uint32_t* counts,
                           std::size_t n) {
  return count_dispatch(bits, words, len, counts, n, std::make_integer_sequence<unsigned, MAX_BITS_PER_ENTRY + 1>{});
}

#if defined(__x86_64__)
// The widest entries the vector count takes: up to 64 values, eight to a byte of flags.
constexpr unsigned VECTOR_WIDTH = 6;

// For each width 1 to 6, how count_vectors spreads a run of 64 entries: the stream byte each
// byte of the run takes (the `width` bytes of each group of 8 entries into one quadword), and
// the bit in its quadword where each entry starts. And for each group of eight values, the
// flag byte of every entry: bit v % 8 for the values v of the group, 0 for the others.
struct VectorTables {
  alignas(64) std::uint8_t index[VECTOR_WIDTH][64];
  alignas(64) std::uint8_t shift[VECTOR_WIDTH][64];
  alignas(64) std::uint8_t flag[8][64];
};
constexpr VectorTables vector_tables() {
  VectorTables t{};
  for (unsigned w = 1; w <= VECTOR_WIDTH; ++w) {
    for (unsigned i = 0; i < 64; ++i) {
      const unsigned group = i / 8, k = i % 8;
      t.index[w - 1][i] = static_cast<std::uint8_t>(std::min(group * w + k, 63u));
      t.shift[w - 1][i] = static_cast<std::uint8_t>(k * w);
    }
  }
  for (unsigned g = 0; g < 8; ++g) {
    for (unsigned e = 0; e < 64; ++e) t.flag[g][e] = static_cast<std::uint8_t>(e / 8 == g ? 1u << (e % 8) : 0u);
  }
  return t;
}
constexpr VectorTables TABLES = vector_tables();

// Entries of width 1 to 6 counted 64 at a time, where the processor has AVX-512 with the
// byte permutation and multishift (VBMI), the affine byte transform (GFNI) and the byte
// population count (BITALG). For each run of 64 entries (8 · width bytes of the stream, 8
// entries in every `width` bytes):
//  - the run is spread out to one byte per entry: the bytes of each group of 8 entries are
//    moved into a quadword, and each entry's bits are shifted down into its own byte;
//  - for each group of eight values (G groups cover the values below `n`), each entry
//    becomes a flag byte, bit v % 8 set when its value v is in the group;
//  - the 8 × 8 bits of each quadword of flags are transposed (one affine transform), so that
//    byte j of a quadword holds the entries of that quadword with value 8g + j, and a byte
//    population count gives how many there are.
// Those counts (at most 8 per byte per run) are summed in bytes over at most 31 runs, then
// in 16-bit lanes over up to 64 runs, then folded to one count per value. The entries past
// the last whole run are counted one by one. Returns the entries at or beyond `n`, as
// count_fixed does.
template <unsigned G>
[[gnu::target("avx512f,avx512bw,avx512vbmi,gfni,avx512bitalg")]] std::size_t count_vectors(
    unsigned w, const std::uint64_t* words, std::size_t len, std::uint32_t* counts, std::size_t n) {
  const __m512i spread = _mm512_load_si512(TABLES.index[w - 1]);
  const __m512i shift = _mm512_load_si512(TABLES.shift[w - 1]);
  const __m512i entry_mask = _mm512_set1_epi8(static_cast<char>((1u << w) - 1));
  // Byte j of each quadword 1 << j: the transform then takes bit j of every flag byte of the
  // quadword into byte j (in reverse order, which the count does not see).
  const __m512i transpose = _mm512_set1_epi64(static_cast<long long>(0x8040201008040201ull));
  const __mmask64 run_bytes = (__mmask64{1} << (8 * w)) - 1;
  // Every byte: the zero-masking forms, whose unmasked forms leave GCC 12 warning about the
  // undefined value they merge into.
  constexpr __mmask64 ALL = ~__mmask64{0};
  __m512i flag[G];
#pragma GCC unroll 8
  for (unsigned g = 0; g < G; ++g) flag[g] = _mm512_load_si512(TABLES.flag[g]);
  const auto* const stream = reinterpret_cast<const std::uint8_t*>(words);

  const std::size_t runs = len / 64;
  std::uint64_t tally[G * 8] = {};
  for (std::size_t first = 0; first < runs;) {
    __m512i wide[G][2];
#pragma GCC unroll 8
    for (unsigned g = 0; g < G; ++g) wide[g][0] = wide[g][1] = _mm512_setzero_si512();
    // Up to 64 runs: a 16-bit lane then holds at most 64 · 8 per quadword position.
    const std::size_t block_end = std::min(runs, first + 64);
    while (first < block_end) {
      const std::size_t part_end = std::min(block_end, first + 31);  // bytes hold 31 · 8
      __m512i sum[G];
#pragma GCC unroll 8
      for (unsigned g = 0; g < G; ++g) sum[g] = _mm512_setzero_si512();
      if (w == 4) {
        // Two runs at once: the 64 bytes of two runs are 128 entries, the low nibbles of the
        // bytes and the high ones, each already one entry a byte (in another order than the
        // spreading gives, which the count does not see).
        const __m512i nibble = _mm512_set1_epi8(0x0F);
        for (; first + 2 <= part_end; first += 2) {
          const __m512i bytes = _mm512_loadu_si512(stream + first * 32);
          const __m512i low = _mm512_and_si512(bytes, nibble);
          const __m512i high = _mm512_and_si512(_mm512_srli_epi16(bytes, 4), nibble);
#pragma GCC unroll 8
          for (unsigned g = 0; g < G; ++g) {
            const __m512i by_low =
                _mm512_gf2p8affine_epi64_epi8(transpose, _mm512_maskz_permutexvar_epi8(ALL, low, flag[g]), 0);
            const __m512i by_high =
                _mm512_gf2p8affine_epi64_epi8(transpose, _mm512_maskz_permutexvar_epi8(ALL, high, flag[g]), 0);
            sum[g] = _mm512_add_epi8(sum[g], _mm512_add_epi8(_mm512_popcnt_epi8(by_low), _mm512_popcnt_epi8(by_high)));
          }
        }
      }
      for (; first < part_end; ++first) {
        const __m512i bytes = _mm512_maskz_loadu_epi8(run_bytes, stream + first * 8 * w);
        const __m512i grouped = _mm512_maskz_permutexvar_epi8(ALL, spread, bytes);
        const __m512i entries = _mm512_and_si512(_mm512_maskz_multishift_epi64_epi8(ALL, shift, grouped), entry_mask);
#pragma GCC unroll 8
        for (unsigned g = 0; g < G; ++g) {
          const __m512i flags = _mm512_maskz_permutexvar_epi8(ALL, entries, flag[g]);
          const __m512i by_value = _mm512_gf2p8affine_epi64_epi8(transpose, flags, 0);
          sum[g] = _mm512_add_epi8(sum[g], _mm512_popcnt_epi8(by_value));
        }
      }
#pragma GCC unroll 8
      for (unsigned g = 0; g < G; ++g) {
        wide[g][0] =
            _mm512_add_epi16(wide[g][0], _mm512_cvtepu8_epi16(_mm512_maskz_extracti64x4_epi64(0xFF, sum[g], 0)));
        wide[g][1] =
            _mm512_add_epi16(wide[g][1], _mm512_cvtepu8_epi16(_mm512_maskz_extracti64x4_epi64(0xFF, sum[g], 1)));
      }
    }
    for (unsigned g = 0; g < G; ++g) {
      // Lane 8q + j of the two halves is the count of value 8g + j in quadword q: fold the
      // quadwords together.
      const __m512i both = _mm512_add_epi16(wide[g][0], wide[g][1]);
      const __m256i half = _mm256_add_epi16(_mm512_maskz_extracti64x4_epi64(0xFF, both, 0),
                                            _mm512_maskz_extracti64x4_epi64(0xFF, both, 1));
      const __m128i folded = _mm_add_epi16(_mm256_castsi256_si128(half), _mm256_extracti128_si256(half, 1));
      alignas(16) std::uint16_t lanes[8];
      _mm_store_si128(reinterpret_cast<__m128i*>(lanes), folded);
      for (unsigned j = 0; j < 8; ++j) tally[8 * g + j] += lanes[j];
    }
  }
  for (std::size_t i = runs * 64; i < len; ++i) {
    const std::size_t bit = i * w;
    std::uint64_t e = words[bit / 64] >> (bit % 64);
    if (bit % 64 + w > 64) e |= words[bit / 64 + 1] << (64 - bit % 64);
    e &= (std::uint64_t{1} << w) - 1;
    if (e < G * 8) ++tally[e];
  }
  // The groups cover every value below n; values at or beyond it are not counted.
  std::size_t counted = 0;
  for (std::size_t v = 0; v < std::min<std::size_t>(n, G * 8); ++v) {
    counts[v] += static_cast<std::uint32_t>(tally[v]);
    counted += tally[v];
  }
  return len - counted;
}

// Whether the processor has what count_vectors needs; checked once.
bool has_vector_count() {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
         __builtin_cpu_supports("avx512vbmi") && __builtin_cpu_supports("gfni") &&
         __builtin_cpu_supports("avx512bitalg");
}

std::size_t count_vectors_for(unsigned w, const std::uint64_t* words, std::size_t len, std::uint32_t* counts,
                              std::size_t n) {
  // Groups of eight values up to the smaller of n and the values the width can hold.
  const std::size_t values = std::min<std::size_t>(n, std::size_t{1} << w);
  switch ((values + 7) / 8) {
    case 0:
    case 1: return count_vectors<1>(w, words, len, counts, n);
    case 2: return count_vectors<2>(w, words, len, counts, n);
    case 3: return count_vectors<3>(w, words, len, counts, n);
    case 4: return count_vectors<4>(w, words, len, counts, n);
    case 5: return count_vectors<5>(w, words, len, counts, n);
    case 6: return count_vectors<6>(w, words, len, counts, n);
    case 7: return count_vectors<7>(w, words, len, counts, n);
    default: return count_vectors<8>(w, words, len, counts, n);
  }
}
#endif

std::size_t count_any(std::uint8_t bits, const std::uint64_t* words, std::size_t len, std::uint32_t* counts,
                      std::size_t n, bool portable) {
  if (bits == 0) {
    // Every entry is 0.
    if (n == 0) return len;
    counts[0] += static_cast<std::uint32_t>(len);
    return 0;
  }
#if defined(__x86_64__)
  static const bool vector = has_vector_count();
  if (!portable && vector && bits <= VECTOR_WIDTH) return count_vectors_for(bits, words, len, counts, n);
#endif
  (void)portable;
  return count_portably(bits, words, len, counts, n);
}

}  // namespace

std::size_t BitArray::count_into(std::span<std::uint32_t> counts) const {
  return count_any(bits_, words_.data(), len_, counts.data(), counts.size(), false);
}

std::size_t detail::count_into(const BitArray& a, std::span<std::uint32_t> counts, bool portable) {
  return count_any(a.bits_per_entry(), a.words().data(), a.len(), counts.data(), counts.size(), portable);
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
