#include "core/persist/codec.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "core/compact_fields.hpp"
#include "core/persist/migrate.hpp"
#include "core/zstd.hpp"

namespace vossik_core::persist::codec {

using chunk::ChunkParts;

std::string CodecError::message() const {
  switch (kind) {
    case Kind::Truncated:
      return fmt::format("chunk blob is {} bytes, shorter than the {}-byte header", len, HEADER_BYTES);
    case Kind::FutureVersion:
      return fmt::format(
          "chunk blob claims format version {}, but this build understands at most {} \u2014 the "
          "world was written by a newer engine",
          found, FORMAT_VERSION);
    case Kind::MissingDictionary:
      return fmt::format("chunk blob references dictionary {}, which is not stored in this world", id);
    case Kind::Decompress: return "could not decompress chunk blob";
    case Kind::Compress: return "could not compress chunk blob";
    case Kind::Payload: return "chunk blob payload is malformed";
    case Kind::Materials: return "could not translate material ids";
    case Kind::Invalid: return "chunk blob decoded but failed validation";
    case Kind::Migration: return fmt::format("could not migrate chunk blob from format version {}", from);
  }
  return "chunk blob error";
}

namespace payload {

void write(compact::Writer& w, const ChunkParts& parts) {
  w.len(parts.palette.size());
  for (const auto& e : parts.palette) {
    e.content.encode(w);
    w.u32(e.count);
  }
  w.u8(parts.bits_per_entry);
  w.len(parts.words.size());
  for (std::uint64_t word : parts.words) w.u64(word);
  w.len(parts.mixed.size());
  for (const auto& row : parts.mixed) {
    for (auto id : row) w.u16(id);
  }
  w.len(parts.mixed_free.size());
  for (auto s : parts.mixed_free) w.u16(s);
}

namespace {
// A little-endian base-128 varint, as the compact encoding writes every unsigned integer.
inline std::uint8_t* put_varint(std::uint8_t* p, std::uint64_t v) {
  while (v >= 0x80) {
    *p++ = static_cast<std::uint8_t>(v | 0x80);
    v >>= 7;
  }
  *p++ = static_cast<std::uint8_t>(v);
  return p;
}
}  // namespace

std::vector<std::uint8_t> encode(const ChunkParts& parts) {
  // Widest forms: a length 10 bytes, a palette entry 1 + 3 + 5 + 5, a word 10, a cell 3.
  std::vector<std::uint8_t> out(1 + 4 * 10 + parts.palette.size() * 14 + parts.words.size() * 10 +
                                parts.mixed.size() * 27 * 3 + parts.mixed_free.size() * 3);
  std::uint8_t* p = out.data();
  p = put_varint(p, parts.palette.size());
  for (const auto& e : parts.palette) {
    p = put_varint(p, e.content.index());
    if (const auto* w = std::get_if<block::Whole>(&e.content)) {
      p = put_varint(p, w->material);
    } else if (const auto* q = std::get_if<block::Partial>(&e.content)) {
      p = put_varint(p, q->material);
      p = put_varint(p, q->mask);
    } else {
      p = put_varint(p, std::get<block::MixedSlot>(e.content).slot);
    }
    p = put_varint(p, e.count);
  }
  *p++ = parts.bits_per_entry;
  p = put_varint(p, parts.words.size());
  for (std::uint64_t word : parts.words) p = put_varint(p, word);
  p = put_varint(p, parts.mixed.size());
  for (const auto& row : parts.mixed) {
    for (auto id : row) p = put_varint(p, id);
  }
  p = put_varint(p, parts.mixed_free.size());
  for (auto slot : parts.mixed_free) p = put_varint(p, slot);
  out.resize(static_cast<std::size_t>(p - out.data()));
  return out;
}

namespace {
std::uint64_t le64(std::uint64_t x) {
  if constexpr (std::endian::native == std::endian::big) return std::byteswap(x);
  return x;
}

// The 7-bit groups of eight varint bytes (continuation bits included, they are dropped),
// packed into 56 bits, first byte lowest: each step moves the high half of every pair of
// groups down onto the low half.
struct PackGroups {
  std::uint64_t operator()(std::uint64_t x) const {
    x &= 0x7f7f7f7f7f7f7f7full;
    x -= (x & 0x7f007f007f007f00ull) >> 1;  // hi·256 - hi·128 leaves hi·128
    std::uint64_t t = x & 0x3fff00003fff0000ull;
    x = (x ^ t) | (t >> 2);
    return (x & 0xffffffffull) | ((x >> 32) << 28);
  }
};

#if defined(__x86_64__)
// The same in one instruction, where the processor has it.
struct PextGroups {
  [[gnu::target("bmi2")]] std::uint64_t operator()(std::uint64_t x) const {
    return _pext_u64(x, 0x7f7f7f7f7f7f7f7full);
  }
};
#endif

// Reads out.size() u64 varints from the front of `in` as compact::Reader::u64 does. Returns
// the bytes they took, or 0 when the input ends early or holds a malformed varint.
template <class Pack>
inline std::size_t read_words_with(std::span<const std::uint8_t> in, std::span<std::uint64_t> out, Pack pack) {
  const std::uint8_t* p = in.data();
  const std::uint8_t* const end = p + in.size();
  std::size_t k = 0;
  if (in.size() >= 10) {
    // Eight bytes at once while ten are left.
    const std::uint8_t* const last_ten = end - 10;
    for (; k < out.size() && p <= last_ten; ++k) {
      std::uint64_t x;
      std::memcpy(&x, p, 8);
      x = le64(x);
      const std::uint64_t stops = ~x & 0x8080808080808080ull;
      std::uint64_t v;
      if (stops == 0) [[likely]] {
        // Nine or ten bytes, as most words of a mixed index are: the first eight give 56 bits.
        v = pack(x);
        const std::uint8_t b8 = p[8];
        if ((b8 & 0x80) == 0) [[likely]] {
          v |= static_cast<std::uint64_t>(b8) << 56;
          p += 9;
        } else {
          const std::uint8_t b9 = p[9];
          if (b9 > 1) return 0;
          v |= (static_cast<std::uint64_t>(b8 & 0x7F) << 56) | (static_cast<std::uint64_t>(b9) << 63);
          p += 10;
        }
      } else {
        // Up to eight bytes: keep those up to the first without the continuation bit, then
        // pack their 7-bit groups together.
        v = pack(x & (stops ^ (stops - 1)));
        p += static_cast<unsigned>(std::countr_zero(stops)) / 8 + 1;
      }
      out[k] = v;
    }
  }
  // Near the end: one byte at a time.
  for (; k < out.size(); ++k) {
    std::uint64_t v = 0;
    unsigned shift = 0;
    for (unsigned i = 0;; ++i, shift += 7) {
      if (p == end) return 0;
      const std::uint8_t byte = *p++;
      if (i == 9 && byte > 1) return 0;
      v |= static_cast<std::uint64_t>(byte & 0x7F) << shift;
      if ((byte & 0x80) == 0) break;
      if (i == 9) return 0;
    }
    out[k] = v;
  }
  return static_cast<std::size_t>(p - in.data());
}

std::size_t read_words_portably(std::span<const std::uint8_t> in, std::span<std::uint64_t> out) {
  return read_words_with(in, out, PackGroups{});
}

#if defined(__x86_64__)
// Flattened, so that the loop and the packing are compiled for the processor that has pext.
[[gnu::target("bmi2"), gnu::flatten]] std::size_t read_words_pext(std::span<const std::uint8_t> in,
                                                                  std::span<std::uint64_t> out) {
  return read_words_with(in, out, PextGroups{});
}

// Whether to pack with pext: where the processor has it and does it in one step (the AMD
// processors of family 17h take a slow path for it).
bool use_pext() {
  __builtin_cpu_init();
  return __builtin_cpu_supports("bmi2") && !__builtin_cpu_is("amdfam17h");
}

#define VOSSIK_WORD_VECTORS "avx512f,avx512bw,avx512vl,avx512vbmi,avx512vbmi2,bmi2"

// Words per pass of the vector reading: the offsets of their last bytes (at most ten bytes
// a word) then fit 16 bits.
constexpr std::size_t VECTOR_PASS = 1024;

// Reads out.size() words, a multiple of 8 and at most VECTOR_PASS, as read_words_with does,
// without a branch or a dependent load per word:
//  - first the offset of every word's last byte (a byte without the continuation bit) is
//    listed, 64 input bytes at a time: their stop bits select byte offsets from a row of
//    0 to 63 (compress), which are widened and stored at the end of the list;
//  - then eight words at a time: the 128 bytes from the first word's first byte hold all
//    eight (each takes at most ten); every word's first eight bytes are gathered into its
//    quadword by one permutation, bytes past its last zeroed, and their 7-bit groups packed
//    together in three steps (16, 32, 64 bits); its ninth and tenth bytes, where it has
//    them, give bits 56 to 63 the same way.
// A word longer than ten bytes, a tenth byte above 1 or input ending before the last word
// makes the whole reading answer 0.
[[gnu::target(VOSSIK_WORD_VECTORS)]] std::size_t read_word_groups(std::span<const std::uint8_t> in,
                                                                  std::span<std::uint64_t> out) {
  // Every lane: the zero-masking forms, whose unmasked forms leave GCC 12 warning about the
  // undefined value they merge into.
  constexpr __mmask64 ALL = ~__mmask64{0};
  const std::size_t n = out.size();
  const std::uint8_t* const bytes = in.data();
  // ends[i] is the offset of word i's last byte; ends[-1] is one before the first byte. A
  // pass of 64 input bytes stores 64 offsets whatever it found, so there is room for that.
  std::uint16_t ends_store[1 + VECTOR_PASS + 64];
  std::uint16_t* const ends = ends_store + 1;
  ends_store[0] = 0xFFFF;

  alignas(64) static constexpr std::uint8_t ROW[64] = {0,  1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14, 15,
                                                       16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31,
                                                       32, 33, 34, 35, 36, 37, 38, 39, 40, 41, 42, 43, 44, 45, 46, 47,
                                                       48, 49, 50, 51, 52, 53, 54, 55, 56, 57, 58, 59, 60, 61, 62, 63};
  const __m512i row = _mm512_load_si512(ROW);
  const __m512i high_bits = _mm512_set1_epi8(static_cast<char>(0x80));
  // Ten bytes a word at most: the last word ends within 10·n bytes or the input is refused.
  const std::size_t scan = std::min(in.size(), 10 * n);
  std::size_t found = 0;
  for (std::size_t at = 0; found < n; at += 64) {
    if (at >= scan) return 0;
    const std::size_t left = scan - at;
    const __mmask64 valid = left >= 64 ? ALL : (__mmask64{1} << left) - 1;
    const __m512i chunk = _mm512_maskz_loadu_epi8(valid, bytes + at);
    const __mmask64 stops = _mm512_mask_testn_epi8_mask(valid, chunk, high_bits);
    const __m512i offsets = _mm512_maskz_compress_epi8(stops, row);
    const __m512i base = _mm512_set1_epi16(static_cast<short>(at));
    const __m512i first_half = _mm512_cvtepu8_epi16(_mm512_maskz_extracti64x4_epi64(0xFF, offsets, 0));
    const __m512i second_half = _mm512_cvtepu8_epi16(_mm512_maskz_extracti64x4_epi64(0xFF, offsets, 1));
    _mm512_storeu_si512(ends + found, _mm512_add_epi16(first_half, base));
    _mm512_storeu_si512(ends + found + 32, _mm512_add_epi16(second_half, base));
    found += static_cast<std::size_t>(std::popcount(stops));
  }

  // Byte permutations of the sixteen offsets loaded from ends[k - 1] on: every byte of
  // quadword q gets the low byte of ends[k - 1 + q] (the byte before word q of the group),
  // or of ends[k + q] (its last byte).
  alignas(64) static constexpr std::uint8_t PICK[2][64] = {
      {0,  0,  0,  0,  0,  0,  0,  0,  2,  2,  2,  2,  2,  2,  2,  2,  4,  4,  4,  4,  4,  4,
       4,  4,  6,  6,  6,  6,  6,  6,  6,  6,  8,  8,  8,  8,  8,  8,  8,  8,  10, 10, 10, 10,
       10, 10, 10, 10, 12, 12, 12, 12, 12, 12, 12, 12, 14, 14, 14, 14, 14, 14, 14, 14},
      {2,  2,  2,  2,  2,  2,  2,  2,  4,  4,  4,  4,  4,  4,  4,  4,  6,  6,  6,  6,  6,  6,
       6,  6,  8,  8,  8,  8,  8,  8,  8,  8,  10, 10, 10, 10, 10, 10, 10, 10, 12, 12, 12, 12,
       12, 12, 12, 12, 14, 14, 14, 14, 14, 14, 14, 14, 16, 16, 16, 16, 16, 16, 16, 16}};
  const __m512i pick_before = _mm512_load_si512(PICK[0]);
  const __m512i pick_last = _mm512_load_si512(PICK[1]);
  const __m512i byte_in_word = _mm512_set1_epi64(0x0706050403020100ll);
  const __m512i eight = _mm512_set1_epi8(8);
  const __m512i groups = _mm512_set1_epi8(0x7F);
  // The 7-bit groups packed by multiplying and adding neighbours: bytes into 14 bits, those
  // into 28 bits, and the two halves of each quadword joined by a shift.
  const __m512i by_group = _mm512_set1_epi16(static_cast<short>(0x8001));  // bytes · 1 and · 128
  const __m512i by_pair = _mm512_set1_epi32(0x40000001);                   // 16 bits · 1 and · 2^14
  const __m512i low28 = _mm512_set1_epi64(0x0FFFFFFF);
  const __m512i tenth_past_bit = _mm512_set1_epi64(0xFE00);
  const __m128i ten = _mm_set1_epi16(10);
  constexpr int SELECT = 0xE4;  // (a & c) | (b & ~c): bits of a where c is set, else of b
  __mmask8 bad = 0;
  for (std::size_t k = 0; k < n; k += 8) {
    const auto start = static_cast<std::uint16_t>(ends[k - 1] + 1);
    const __m128i before = _mm_loadu_si128(reinterpret_cast<const __m128i*>(ends + k - 1));
    const __m128i last = _mm_loadu_si128(reinterpret_cast<const __m128i*>(ends + k));
    bad |= _mm_cmpgt_epu16_mask(_mm_sub_epi16(last, before), ten);
    __m512i lo, hi;
    if (in.size() - start >= 128) [[likely]] {
      lo = _mm512_loadu_si512(bytes + start);
      hi = _mm512_loadu_si512(bytes + start + 64);
    } else {
      // Near the end of the input: the bytes past it read as zero.
      const std::size_t left = in.size() - start;
      const __mmask64 valid_lo = left >= 64 ? ALL : (__mmask64{1} << left) - 1;
      const __mmask64 valid_hi = left <= 64 ? 0 : (__mmask64{1} << (left - 64)) - 1;
      lo = _mm512_maskz_loadu_epi8(valid_lo, bytes + start);
      hi = _mm512_maskz_loadu_epi8(valid_hi, bytes + start + 64);
    }
    // Offsets from `start` in bytes: when every word of the group is at most ten bytes,
    // they are below 128 and the low bytes of the offsets give them.
    const __m512i offsets = _mm512_maskz_loadu_epi16(0xFFFF, ends + k - 1);
    const __m512i at = _mm512_add_epi8(_mm512_maskz_permutexvar_epi8(ALL, pick_before, offsets),
                                       _mm512_add_epi8(byte_in_word, _mm512_set1_epi8(static_cast<char>(1 - start))));
    const __m512i last_at = _mm512_sub_epi8(_mm512_maskz_permutexvar_epi8(ALL, pick_last, offsets),
                                            _mm512_set1_epi8(static_cast<char>(start)));
    const __m512i at8 = _mm512_add_epi8(at, eight);
    const __m512i low = _mm512_maskz_permutex2var_epi8(_mm512_cmple_epu8_mask(at, last_at), lo, at, hi);
    // Only bytes 0 and 1 of each quadword: the ninth and tenth bytes.
    const __mmask64 top_bytes = _mm512_cmple_epu8_mask(at8, last_at) & 0x0303030303030303ull;
    const __m512i top = _mm512_maskz_permutex2var_epi8(top_bytes, lo, at8, hi);
    bad |= _mm512_test_epi64_mask(top, tenth_past_bit);
    __m512i v = _mm512_madd_epi16(_mm512_maddubs_epi16(by_group, _mm512_and_si512(low, groups)), by_pair);
    v = _mm512_ternarylogic_epi64(v, _mm512_maskz_srli_epi64(0xFF, v, 4), low28, SELECT);
    const __m512i t = _mm512_maddubs_epi16(by_group, _mm512_and_si512(top, groups));
    v = _mm512_or_si512(v, _mm512_maskz_slli_epi64(0xFF, t, 56));
    _mm512_storeu_si512(out.data() + k, v);
  }
  if (bad != 0) return 0;
  return std::size_t{ends[n - 1]} + 1;
}

[[gnu::target(VOSSIK_WORD_VECTORS)]] std::size_t read_words_vector(std::span<const std::uint8_t> in,
                                                                   std::span<std::uint64_t> out) {
  std::size_t used = 0;
  std::size_t k = 0;
  while (out.size() - k >= 8) {
    const std::size_t n = std::min(VECTOR_PASS, (out.size() - k) & ~std::size_t{7});
    const std::size_t took = read_word_groups(in.subspan(used), out.subspan(k, n));
    if (took == 0) return 0;
    used += took;
    k += n;
  }
  if (k < out.size()) {
    const std::size_t took = read_words_pext(in.subspan(used), out.subspan(k));
    if (took == 0) return 0;
    used += took;
  }
  return used;
}

#undef VOSSIK_WORD_VECTORS

// Whether the processor has what read_word_groups needs; checked once.
bool use_word_vectors() {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
         __builtin_cpu_supports("avx512vl") && __builtin_cpu_supports("avx512vbmi") &&
         __builtin_cpu_supports("avx512vbmi2") && __builtin_cpu_supports("bmi2");
}

enum class WordReading : std::uint8_t { Portable, Pext, Vectors };

WordReading best_word_reading() {
  if (use_word_vectors()) return WordReading::Vectors;
  if (use_pext()) return WordReading::Pext;
  return WordReading::Portable;
}
#endif

std::size_t read_words(std::span<const std::uint8_t> in, std::span<std::uint64_t> out) {
#if defined(__x86_64__)
  static const WordReading best = best_word_reading();
  if (best == WordReading::Vectors) return read_words_vector(in, out);
  if (best == WordReading::Pext) return read_words_pext(in, out);
#endif
  return read_words_portably(in, out);
}
}  // namespace

std::size_t detail::read_words(std::span<const std::uint8_t> in, std::span<std::uint64_t> out, WordReader reader) {
#if defined(__x86_64__)
  switch (reader) {
    case WordReader::Portable: break;
    case WordReader::Pext:
      if (use_pext()) return read_words_pext(in, out);
      break;
    case WordReader::Vectors:
      if (use_word_vectors()) return read_words_vector(in, out);
      break;
    case WordReader::Chosen: return payload::read_words(in, out);
  }
  return read_words_portably(in, out);
#else
  return reader == WordReader::Chosen ? payload::read_words(in, out) : read_words_portably(in, out);
#endif
}

namespace {

// What a valid chunk can hold: one palette entry and about one mixed row per block. Counts
// are checked and reservations capped before anything is sized by them, so that a payload
// cannot make the reader hold much more than the payload itself.
constexpr std::size_t RESERVE_CAP = chunk::CHUNK_VOLUME;

compact::DecodeError out_of_range(std::uint64_t value, ErrorPtr why = nullptr) {
  compact::DecodeError e(compact::DecodeError::Kind::OutOfRange, value);
  e.set_cause(std::move(why));
  return e;
}

// The bytes a reader has not read yet, without moving it.
std::span<const std::uint8_t> remaining_bytes(const compact::Reader& r) {
  compact::Reader probe = r;
  auto rest = probe.raw(probe.remaining());
  return rest ? *rest : std::span<const std::uint8_t>{};
}

// One varint from `p`, as compact::Reader reads it: the same reader the compact records use.
using compact::fields_detail::plain_varint;

// Reads the 27 u16 varints of a mixed row from the front of `in` as compact::Reader::u16
// does. Returns the bytes they took, or 0 when the input ends early or holds a malformed
// varint.
std::size_t read_cells(std::span<const std::uint8_t> in, block::Cells& row) {
  const std::uint8_t* p = in.data();
  const std::uint8_t* const end = p + in.size();
  if (in.size() >= 32) {
    // Most rows hold only ids below 128, one byte each: 27 bytes with no continuation bit
    // are the row as it stands.
    std::uint64_t x[4];
    std::memcpy(x, p, sizeof x);
    const std::uint64_t tail = le64(x[3]) & 0x00FFFFFFull;
    if (((x[0] | x[1] | x[2] | tail) & 0x8080808080808080ull) == 0) {
#if defined(__x86_64__)
      // Widened sixteen bytes at a time: the first 24 ids in three stores, the last three
      // one by one.
      const __m128i zero = _mm_setzero_si128();
      const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
      const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16));
      auto* const ids = reinterpret_cast<__m128i*>(row.data());
      _mm_storeu_si128(ids, _mm_unpacklo_epi8(a, zero));
      _mm_storeu_si128(ids + 1, _mm_unpackhi_epi8(a, zero));
      _mm_storeu_si128(ids + 2, _mm_unpacklo_epi8(b, zero));
      for (std::size_t i = 24; i < row.size(); ++i) row[i] = p[i];
#else
      for (std::size_t i = 0; i < row.size(); ++i) row[i] = p[i];
#endif
      return row.size();
    }
  }
  for (auto& id : row) {
    if (end - p >= 3) {
      const std::uint8_t b0 = p[0];
      if (b0 < 0x80) {
        id = b0;
        p += 1;
        continue;
      }
      const std::uint8_t b1 = p[1];
      if (b1 < 0x80) {
        id = static_cast<std::uint16_t>((b0 & 0x7F) | (b1 << 7));
        p += 2;
        continue;
      }
      const std::uint8_t b2 = p[2];
      if (b2 > 0x03) return 0;
      id = static_cast<std::uint16_t>((b0 & 0x7F) | ((b1 & 0x7F) << 7) | (b2 << 14));
      p += 3;
      continue;
    }
    // Near the end: one byte at a time.
    std::uint32_t v = 0;
    for (unsigned i = 0;; ++i) {
      if (p == end) return 0;
      const std::uint8_t byte = *p++;
      if (i == 2 && byte > 0x03) return 0;
      v |= static_cast<std::uint32_t>(byte & 0x7F) << (7 * i);
      if ((byte & 0x80) == 0) break;
    }
    id = static_cast<std::uint16_t>(v);
  }
  return static_cast<std::size_t>(p - in.data());
}

}  // namespace

namespace {

// The plain readings the direct ones hand over to, for an entry, a word or a row they cannot
// take, so that damaged input gets the compact reader's own error. Valid payloads rarely
// need them: they are kept out of the way of the direct readings.
[[gnu::cold, gnu::noinline]] compact::Result<void> read_entries_plainly(compact::Reader& r,
                                                                        std::vector<ChunkParts::Entry>& out,
                                                                        std::size_t from, std::size_t n) {
  for (std::size_t i = from; i < n; ++i) {
    auto content = block::BlockContent::decode(r);
    if (!content) return std::unexpected(content.error());
    auto count = r.u32();
    if (!count) return std::unexpected(count.error());
    out.push_back({*content, *count});
  }
  return {};
}

[[gnu::cold, gnu::noinline]] compact::Result<void> read_words_plainly(compact::Reader& r,
                                                                      std::span<std::uint64_t> out) {
  for (auto& word : out) {
    auto w = r.u64();
    if (!w) return std::unexpected(w.error());
    word = *w;
  }
  return {};
}

[[gnu::cold, gnu::noinline]] compact::Result<void> read_row_plainly(compact::Reader& r, block::Cells& row) {
  for (auto& id : row) {
    auto v = r.u16();
    if (!v) return std::unexpected(v.error());
    id = *v;
  }
  return {};
}

// The index words, `count` of them at width `bits`. The index of a chunk's blocks is exactly
// 64 words per bit of width, and other counts are refused before anything is sized by them.
// An index wider than 16 bits is refused when the chunk is rebuilt from its parts, after the
// rest of the payload has been read: its words are read past without being kept.
compact::Result<void> read_index(compact::Reader& r, std::uint8_t bits, std::size_t count,
                                 std::vector<std::uint64_t>& words) {
  if (bits > bitpack::MAX_BITS_PER_ENTRY) {
    for (std::size_t i = 0; i < count; ++i) {
      if (auto w = r.u64(); !w) return std::unexpected(w.error());
    }
    return {};
  }
  const std::size_t want = std::size_t{64} * bits;
  if (count != want) {
    return std::unexpected(out_of_range(count, share_error(bitpack::BitArrayError::wrong_word_count(want, count))));
  }
  // The words are most of the payload: read them straight from the bytes. Input the plain
  // reading would refuse goes to it, for its exact error.
  words.resize(count);
  const std::size_t used = read_words(remaining_bytes(r), words);
  if (used != 0 || words.empty()) {
    if (auto skip = r.raw(used); !skip) return std::unexpected(skip.error());
  } else if (auto plain = read_words_plainly(r, words); !plain) {
    return std::unexpected(plain.error());
  }
  return {};
}

}  // namespace

compact::Result<ChunkParts> read_four(compact::Reader& r) {
  ChunkParts parts;
  // An entry takes at least three bytes: variant, material or slot, count.
  auto n = r.len(3);
  if (!n) return std::unexpected(n.error());
  if (*n > chunk::CHUNK_VOLUME) {
    chunk::CorruptChunk why(chunk::CorruptChunk::Kind::PaletteTooLarge);
    why.len = *n;
    return std::unexpected(out_of_range(*n, share_error(why)));
  }
  parts.palette.reserve(*n);
  {
    // Straight from the bytes as well; an entry the plain reading would refuse goes to it.
    const std::span<const std::uint8_t> rest = remaining_bytes(r);
    const std::uint8_t* p = rest.data();
    const std::uint8_t* const end = p + rest.size();
    std::size_t i = 0;
    for (; i < *n; ++i) {
      const std::uint8_t* q = p;
      std::uint64_t tag = 0, material = 0, mask = 0, count = 0;
      if (!plain_varint(q, end, 5, 0x0F, tag) || tag > 2 || !plain_varint(q, end, 3, 0x03, material) ||
          (tag == 1 && !plain_varint(q, end, 5, 0x0F, mask)) || !plain_varint(q, end, 5, 0x0F, count)) {
        break;
      }
      const auto m = static_cast<std::uint16_t>(material);
      const block::BlockContent content = tag == 0 ? block::BlockContent(block::Whole{m})
                                          : tag == 1
                                              ? block::BlockContent(block::Partial{m, static_cast<std::uint32_t>(mask)})
                                              : block::BlockContent(block::MixedSlot{m});
      parts.palette.push_back({content, static_cast<std::uint32_t>(count)});
      p = q;
    }
    if (auto skip = r.raw(static_cast<std::size_t>(p - rest.data())); !skip) {
      return std::unexpected(skip.error());
    }
    if (i < *n) [[unlikely]] {
      if (auto plain = read_entries_plainly(r, parts.palette, i, *n); !plain) {
        return std::unexpected(plain.error());
      }
    }
  }
  auto bits = r.u8();
  if (!bits) return std::unexpected(bits.error());
  parts.bits_per_entry = *bits;
  auto words = r.len(1);
  if (!words) return std::unexpected(words.error());
  if (auto index = read_index(r, *bits, *words, parts.words); !index) return std::unexpected(index.error());
  auto rows = r.len(27);
  if (!rows) return std::unexpected(rows.error());
  if (*rows > chunk::MixedTable::MAX_ROWS) {
    chunk::CorruptChunk why(chunk::CorruptChunk::Kind::MixedTableTooLarge);
    why.len = *rows;
    return std::unexpected(out_of_range(*rows, share_error(why)));
  }
  parts.mixed.reserve(std::min(*rows, RESERVE_CAP));
  // The cells are read straight from the bytes too; a row the plain reading would refuse
  // goes to it, for its exact error.
  std::span<const std::uint8_t> rest = remaining_bytes(r);
  std::size_t used = 0;
  for (std::size_t i = 0; i < *rows; ++i) {
    if (i == parts.mixed.capacity()) {
      // Rows past what the first reservation holds were there to read: room for all of
      // them at once (the count is within what the bytes left can hold), so that the table
      // is not doubled step by step with the old and the new rows held together.
      parts.mixed.reserve(*rows);
    }
    block::Cells& row = parts.mixed.emplace_back();
    if (const std::size_t took = read_cells(rest.subspan(used), row); took != 0) {
      used += took;
      continue;
    }
    if (auto skip = r.raw(used); !skip) return std::unexpected(skip.error());
    if (auto plain = read_row_plainly(r, row); !plain) return std::unexpected(plain.error());
    rest = remaining_bytes(r);
    used = 0;
  }
  if (auto skip = r.raw(used); !skip) return std::unexpected(skip.error());
  return parts;
}

compact::Result<ChunkParts> read_five(compact::Reader& r) {
  auto parts = read_four(r);
  if (!parts) return parts;
  auto n = r.len(1);
  if (!n) return std::unexpected(n.error());
  // A free list names each row at most once.
  if (*n > chunk::MixedTable::MAX_ROWS) return std::unexpected(out_of_range(*n));
  parts->mixed_free.reserve(std::min(*n, RESERVE_CAP));
  for (std::size_t i = 0; i < *n; ++i) {
    auto s = r.u16();
    if (!s) return std::unexpected(s.error());
    parts->mixed_free.push_back(*s);
  }
  return parts;
}

}  // namespace payload

namespace {

// The decompression buffer a thread keeps between chunks: far more than a chunk's payload
// usually takes.
constexpr std::size_t KEPT_BUFFER = 256 * 1024;

// The material id of a Whole or Partial palette entry; null for entries without one.
template <class Entry>
std::uint16_t* material_of(Entry& e) {
  if (auto* w = std::get_if<block::Whole>(&e.content)) return &w->material;
  if (auto* p = std::get_if<block::Partial>(&e.content)) return &p->material;
  return nullptr;
}

// Runs `tr` (an id to its counterpart, or none) over every material id of the parts: Whole
// and Partial palette entries in palette order (free ones included), then every cell of
// every row (freed rows included). Returns the first id without a counterpart, if any.
template <class Translate>
std::optional<std::uint16_t> translate(ChunkParts& parts, Translate tr) {
  for (auto& e : parts.palette) {
    std::uint16_t* m = material_of(e);
    if (m == nullptr) continue;
    const std::optional<std::uint16_t> id = tr(*m);
    if (!id) return *m;
    *m = *id;
  }
  for (auto& row : parts.mixed) {
    for (auto& cell : row) {
      const std::optional<std::uint16_t> id = tr(cell);
      if (!id) return cell;
      cell = *id;
    }
  }
  return std::nullopt;
}

// The world ids of decoded parts to runtime ids, as `translate` with `map.to_runtime` does:
// the rows, most of the ids, a row at a time without a branch per cell.
std::optional<std::uint16_t> translate_to_runtime(ChunkParts& parts, const MaterialMap& map) {
  for (auto& e : parts.palette) {
    std::uint16_t* m = material_of(e);
    if (m == nullptr) continue;
    const std::optional<std::uint16_t> id = map.to_runtime(*m);
    if (!id) return *m;
    *m = *id;
  }
  for (auto& row : parts.mixed) {
    // Into the row itself: its ids are written one by one, and a copy made afterwards would
    // read them back in wider pieces than they were written, which stalls the processor.
    const block::Cells world = row;
    if (!map.to_runtime_all(world, row)) [[unlikely]] {
      for (std::uint16_t cell : world) {
        if (!map.to_runtime(cell)) return cell;
      }
    }
  }
  return std::nullopt;
}

}  // namespace

std::expected<std::vector<std::uint8_t>, CodecError> encode_chunk(const chunk::Chunk& chunk, const MaterialMap& map,
                                                                  const Dictionary* dictionary) {
  ChunkParts parts = chunk.to_parts();
  if (const auto bad = translate(parts, [&](std::uint16_t rt) { return map.to_world(rt); })) {
    return std::unexpected(CodecError(CodecError::Kind::Materials, share_error(IdMapError::unmapped_runtime(*bad))));
  }

  const std::vector<std::uint8_t> bytes = payload::encode(parts);

  std::vector<std::uint8_t> blob;
  blob.push_back(FORMAT_VERSION);
  blob.push_back(dictionary != nullptr ? dictionary->id : 0);
  std::span<const std::uint8_t> dict_bytes;
  if (dictionary != nullptr) dict_bytes = dictionary->bytes;
  auto z = zstd::compress_append(blob, bytes, zstd::LEVEL, dict_bytes);
  if (!z) return std::unexpected(CodecError(CodecError::Kind::Compress, share_error(z.error())));
  return blob;
}

std::expected<chunk::Chunk, CodecError> decode_chunk(std::span<const std::uint8_t> blob, coords::ChunkPos pos,
                                                     const MaterialMap& map, std::span<const Dictionary> dictionaries) {
  if (blob.size() < HEADER_BYTES) {
    CodecError e(CodecError::Kind::Truncated);
    e.len = blob.size();
    return std::unexpected(e);
  }
  const std::uint8_t version = blob[0];
  if (version > FORMAT_VERSION) {
    CodecError e(CodecError::Kind::FutureVersion);
    e.found = version;
    return std::unexpected(e);
  }
  const std::uint8_t dict_id = blob[1];
  std::span<const std::uint8_t> dict_bytes;
  if (dict_id != 0) {
    const Dictionary* found = nullptr;
    for (const auto& d : dictionaries) {
      if (d.id == dict_id) {
        found = &d;
        break;
      }
    }
    if (found == nullptr) {
      CodecError e(CodecError::Kind::MissingDictionary);
      e.id = dict_id;
      return std::unexpected(e);
    }
    dict_bytes = found->bytes;
  }
  // One buffer per thread serves every decoding; one grown past what ordinary chunks need
  // is let go afterwards.
  thread_local std::vector<std::uint8_t> buffer;
  struct Trim {
    ~Trim() {
      if (buffer.size() > KEPT_BUFFER) std::vector<std::uint8_t>().swap(buffer);
    }
  } trim;
  auto payload_len = zstd::decompress_into(buffer, blob.subspan(HEADER_BYTES), MAX_PAYLOAD, dict_bytes);
  if (!payload_len) {
    return std::unexpected(CodecError(CodecError::Kind::Decompress, share_error(payload_len.error())));
  }
  const std::span<const std::uint8_t> payload_bytes(buffer.data(), *payload_len);

  ChunkParts parts;
  if (version == 1) {
    compact::Reader r(payload_bytes);
    auto p = payload::read_five(r);
    if (!p) return std::unexpected(CodecError(CodecError::Kind::Payload, share_error(p.error())));
    parts = std::move(*p);
  } else {
    auto p = migrate::migrate_chunk(0, payload_bytes);
    if (!p) {
      CodecError e(CodecError::Kind::Migration, share_error(p.error()));
      e.from = 0;
      return std::unexpected(e);
    }
    parts = std::move(*p);
  }

  if (const auto bad = translate_to_runtime(parts, map)) {
    return std::unexpected(CodecError(CodecError::Kind::Materials, share_error(IdMapError::unmapped_world(*bad))));
  }

  auto c = chunk::Chunk::from_parts(pos, std::move(parts));
  if (!c) return std::unexpected(CodecError(CodecError::Kind::Invalid, share_error(c.error())));
  return std::move(*c);
}

}  // namespace vossik_core::persist::codec
