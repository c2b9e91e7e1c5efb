/*
 * Computes unkeyed BLAKE3: input is cut into 1024-byte chunks of 64-byte blocks, each chunk is
 * compressed block by block into an eight-word chaining value, and chunk values are merged
 * pairwise into parent nodes up to one root. The Hasher keeps one open chunk (chunk_cv_, buf_,
 * blocks_compressed_, chunk_counter_) and a stack of finished subtree values. Both update and
 * chunk_update finish a full chunk or block only once more input shows it is not the last. Output
 * holds a node's final compression unapplied, so root_output can fold the stack into it and
 * root_bytes can squeeze out any number of bytes. Finalizing reads the state without changing it.
 */
#include "core/blake3.hpp"

#include "core/inlining.hpp"

#include <algorithm>
#include <bit>
#include <cstring>

namespace vossik_core::blake3 {
namespace {

using Words8 = std::array<std::uint32_t, 8>;
using Words16 = std::array<std::uint32_t, 16>;

// Starting chaining value of every chunk and parent node; its first four words also fill state
// words 8 to 11 in each compression.
constexpr Words8 IV = {0x6A09E667u, 0xBB67AE85u, 0x3C6EF372u, 0xA54FF53Au,
                       0x510E527Fu, 0x9B05688Cu, 0x1F83D9ABu, 0x5BE0CD19u};

// Domain flags ORed into state word 15: a chunk's first block gets CHUNK_START and its last
// CHUNK_END (a one-block chunk gets both), parent nodes get PARENT, and ROOT is added only while
// root_bytes produces output.
constexpr std::uint32_t CHUNK_START = 1u << 0;
constexpr std::uint32_t CHUNK_END = 1u << 1;
constexpr std::uint32_t PARENT = 1u << 2;
constexpr std::uint32_t ROOT = 1u << 3;

// The message word order of each of the seven rounds: round r uses the permutation
// [2, 6, 3, 10, 7, 0, 4, 13, 1, 11, 12, 5, 9, 14, 15, 8] applied r times.
constexpr std::array<std::array<std::uint8_t, 16>, 7> SCHEDULE = [] {
  constexpr std::array<std::uint8_t, 16> permutation = {2, 6, 3, 10, 7, 0, 4, 13, 1, 11, 12, 5, 9, 14, 15, 8};
  std::array<std::array<std::uint8_t, 16>, 7> s{};
  // Row 0 is the identity, so round 0 reads the message words in order.
  for (std::uint8_t i = 0; i < 16; ++i) s[0][i] = i;
  for (std::size_t r = 1; r < 7; ++r)
    for (std::size_t i = 0; i < 16; ++i) s[r][i] = s[r - 1][permutation[i]];
  return s;
}();

// Called only with n of 16, 12, 8 or 7, so both shift counts stay within 1..31.
inline std::uint32_t rotr(std::uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }

// Reads four bytes as a little-endian word whatever the host byte order; p needs four readable
// bytes.
inline std::uint32_t load_le32(const std::uint8_t* p) {
  if constexpr (std::endian::native == std::endian::little) {
    std::uint32_t w;
    // memcpy lets an arbitrary byte pointer be read without alignment or aliasing trouble.
    std::memcpy(&w, p, sizeof w);
    return w;
  } else {
    return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
           (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
  }
}

// Writes w low byte first on any host, the inverse of load_le32.
inline void store_le32(std::uint8_t* p, std::uint32_t w) {
  p[0] = static_cast<std::uint8_t>(w);
  p[1] = static_cast<std::uint8_t>(w >> 8);
  p[2] = static_cast<std::uint8_t>(w >> 16);
  p[3] = static_cast<std::uint8_t>(w >> 24);
}

// Mixes state words a, b, c and d with two message words by add, xor and rotate by 16, 12, 8 and
// 7; each step reads what the step before wrote, so the order is fixed.
inline void g(Words16& v, std::size_t a, std::size_t b, std::size_t c, std::size_t d, std::uint32_t x,
              std::uint32_t y) {
  v[a] = v[a] + v[b] + x;
  v[d] = rotr(v[d] ^ v[a], 16);
  v[c] = v[c] + v[d];
  v[b] = rotr(v[b] ^ v[c], 12);
  v[a] = v[a] + v[b] + y;
  v[d] = rotr(v[d] ^ v[a], 8);
  v[c] = v[c] + v[d];
  v[b] = rotr(v[b] ^ v[c], 7);
}

inline void round_fn(Words16& v, const Words16& m, const std::array<std::uint8_t, 16>& s) {
  // The first four calls mix the columns of the 4x4 state, the last four its diagonals; each call
  // takes the next two message words in the schedule row's order.
  g(v, 0, 4, 8, 12, m[s[0]], m[s[1]]);
  g(v, 1, 5, 9, 13, m[s[2]], m[s[3]]);
  g(v, 2, 6, 10, 14, m[s[4]], m[s[5]]);
  g(v, 3, 7, 11, 15, m[s[6]], m[s[7]]);
  g(v, 0, 5, 10, 15, m[s[8]], m[s[9]]);
  g(v, 1, 6, 11, 12, m[s[10]], m[s[11]]);
  g(v, 2, 7, 8, 13, m[s[12]], m[s[13]]);
  g(v, 3, 4, 9, 14, m[s[14]], m[s[15]]);
}

// The compression function's full 16-word state after the seven rounds, before the
// feed-forward.
[[VOSSIK_FLATTEN]] inline Words16 compress_rounds(const Words8& cv, const Words16& m, std::uint64_t counter,
                                                  std::uint32_t block_len, std::uint32_t flags) {
  // State layout: words 0-7 the chaining value, 8-11 the first four IV words, 12 and 13 the low
  // and high halves of the counter, 14 the count of valid block bytes, 15 the flags.
  Words16 v = {cv[0],
               cv[1],
               cv[2],
               cv[3],
               cv[4],
               cv[5],
               cv[6],
               cv[7],
               IV[0],
               IV[1],
               IV[2],
               IV[3],
               static_cast<std::uint32_t>(counter),
               static_cast<std::uint32_t>(counter >> 32),
               block_len,
               flags};
  // Seven rounds, each reading the message through its own schedule row.
  round_fn(v, m, SCHEDULE[0]);
  round_fn(v, m, SCHEDULE[1]);
  round_fn(v, m, SCHEDULE[2]);
  round_fn(v, m, SCHEDULE[3]);
  round_fn(v, m, SCHEDULE[4]);
  round_fn(v, m, SCHEDULE[5]);
  round_fn(v, m, SCHEDULE[6]);
  return v;
}

// block must point to 64 readable bytes; word i comes from bytes 4i to 4i+3.
inline Words16 load_block(const std::uint8_t* block) {
  Words16 m;
  for (std::size_t i = 0; i < 16; ++i) m[i] = load_le32(block + 4 * i);
  return m;
}

// Compresses one block into the chaining value `cv`, in place.
inline void compress_cv(Words8& cv, const Words16& m, std::uint64_t counter, std::uint32_t block_len,
                        std::uint32_t flags) {
  const Words16 v = compress_rounds(cv, m, counter, block_len, flags);
  // The new chaining value is the first half of the final state XORed with the second half.
  for (std::size_t i = 0; i < 8; ++i) cv[i] = v[i] ^ v[i + 8];
}

// The whole 64-byte output of one compression.
inline Words16 compress_xof(const Words8& cv, const Words16& m, std::uint64_t counter, std::uint32_t block_len,
                            std::uint32_t flags) {
  Words16 v = compress_rounds(cv, m, counter, block_len, flags);
  for (std::size_t i = 0; i < 8; ++i) {
    // Words 0-7 equal what compress_cv gives, which is why the first 32 output bytes are the plain
    // hash; words 8-15 are also XORed with the input chaining value.
    v[i] ^= v[i + 8];
    v[i + 8] ^= cv[i];
  }
  return v;
}

// The chaining value of one whole chunk taken straight from the input.
inline Words8 whole_chunk_cv(const std::uint8_t* chunk, std::uint64_t counter) {
  Words8 cv = IV;
  // All 16 blocks carry the chunk's counter, not a block index. Used by update only for chunks
  // known not to be the last, so it skips the buffer that chunk_update needs.
  for (std::size_t b = 0; b < CHUNK_LEN / BLOCK_LEN; ++b) {
    std::uint32_t flags = 0;
    if (b == 0) flags |= CHUNK_START;
    if (b == CHUNK_LEN / BLOCK_LEN - 1) flags |= CHUNK_END;
    compress_cv(cv, load_block(chunk + b * BLOCK_LEN), counter, static_cast<std::uint32_t>(BLOCK_LEN), flags);
  }
  return cv;
}

// Left child's value goes in words 0-7, right child's in words 8-15.
inline Words16 parent_block(const Words8& left, const Words8& right) {
  Words16 m;
  for (std::size_t i = 0; i < 8; ++i) {
    m[i] = left[i];
    m[i + 8] = right[i];
  }
  return m;
}

}  // namespace

// The last compression of a node, kept unapplied: as a chaining value it feeds a parent,
// and as the root it gives any number of output bytes.
struct Hasher::Output {
  // The value the last compression starts from: IV for parents, the chunk's running value for
  // chunks.
  Words8 input_cv;
  // Zero-padded beyond block_len when a chunk's last block is short.
  Words16 block;
  // The chunk index for chunk nodes, 0 for parents; root_bytes puts its own output block count in
  // this slot instead.
  std::uint64_t counter;
  std::uint32_t block_len;
  std::uint32_t flags;

  // Used when this node is a child: one compression without ROOT.
  [[nodiscard]] Words8 chaining_value() const {
    Words8 cv = input_cv;
    compress_cv(cv, block, counter, block_len, flags);
    return cv;
  }

  void root_bytes(std::span<std::uint8_t> out) const {
    // Each 64-byte output block is a separate compression of the same node with ROOT and counter
    // 0, 1, 2 and so on; e.g. 131 bytes use blocks 0, 1 and 2 and keep 64, 64 and 3 bytes of them.
    // An empty span writes nothing.
    std::uint64_t block_counter = 0;
    std::size_t pos = 0;
    while (pos < out.size()) {
      const Words16 words = compress_xof(input_cv, block, block_counter, block_len, flags | ROOT);
      std::array<std::uint8_t, BLOCK_LEN> bytes;
      for (std::size_t i = 0; i < 16; ++i) store_le32(bytes.data() + 4 * i, words[i]);
      const std::size_t take = std::min(BLOCK_LEN, out.size() - pos);
      std::memcpy(out.data() + pos, bytes.data(), take);
      pos += take;
      ++block_counter;
    }
  }
};

Hasher::Hasher() { reset(); }

void Hasher::reset() {
  // buf_ keeps stale bytes, but buf_len_ set to 0 by start_chunk means they are never read.
  cv_stack_len_ = 0;
  start_chunk(0);
}

void Hasher::start_chunk(std::uint64_t counter) {
  // counter is the chunk's index in the input and goes into every compression of the chunk.
  chunk_cv_ = IV;
  chunk_counter_ = counter;
  buf_len_ = 0;
  blocks_compressed_ = 0;
}

// Callers pass at most the bytes left in the current chunk, so the chunk never takes more than 16
// blocks.
void Hasher::chunk_update(const std::uint8_t* data, std::size_t len) {
  while (len > 0) {
    // A full buffer is compressed only once more input arrives: the chunk's last block
    // needs the end flag.
    if (buf_len_ == BLOCK_LEN) {
      // Only the chunk's first block carries CHUNK_START; CHUNK_END is left to chunk_output.
      compress_cv(chunk_cv_, load_block(buf_.data()), chunk_counter_, static_cast<std::uint32_t>(BLOCK_LEN),
                  blocks_compressed_ == 0 ? CHUNK_START : 0);
      ++blocks_compressed_;
      buf_len_ = 0;
    }
    if (buf_len_ == 0) {
      // Whole blocks that are surely not the last of the input go straight from it.
      while (len > BLOCK_LEN) {
        compress_cv(chunk_cv_, load_block(data), chunk_counter_, static_cast<std::uint32_t>(BLOCK_LEN),
                    blocks_compressed_ == 0 ? CHUNK_START : 0);
        ++blocks_compressed_;
        data += BLOCK_LEN;
        len -= BLOCK_LEN;
      }
    }
    const std::size_t take = std::min(BLOCK_LEN - buf_len_, len);
    std::memcpy(buf_.data() + buf_len_, data, take);
    buf_len_ += take;
    data += take;
    len -= take;
  }
}

Hasher::Output Hasher::chunk_output() const {
  // Zero-initialised, so bytes past buf_len_ are zero padding.
  std::array<std::uint8_t, BLOCK_LEN> block{};
  std::memcpy(block.data(), buf_.data(), buf_len_);
  std::uint32_t flags = CHUNK_END;
  // A chunk whose first block is still buffered, including the empty input, needs both start and
  // end flags.
  if (blocks_compressed_ == 0) flags |= CHUNK_START;
  // block_len is the real byte count, 0 to 64, so padding zeros are not confused with input zeros.
  return Output{chunk_cv_, load_block(block.data()), chunk_counter_, static_cast<std::uint32_t>(buf_len_), flags};
}

// total_chunks counts completed chunks including this one and is at least 1, so the loop ends; the
// stack then holds one entry per set bit. E.g. from 3 to 4 chunks: stack [p01, c2] with c3 yields
// parent(c2, c3), then parent(p01, that).
void Hasher::push_chunk_cv(Words8 cv, std::uint64_t total_chunks) {
  // Every trailing zero bit of the completed chunk count closes one subtree.
  while ((total_chunks & 1) == 0) {
    --cv_stack_len_;
    Words8 parent = IV;
    // Parents start from IV with counter 0, a full 64-byte length and PARENT, the older subtree on
    // the left.
    compress_cv(parent, parent_block(cv_stack_[cv_stack_len_], cv), 0, static_cast<std::uint32_t>(BLOCK_LEN), PARENT);
    cv = parent;
    total_chunks >>= 1;
  }
  cv_stack_[cv_stack_len_++] = cv;
}

Hasher& Hasher::update(std::span<const std::uint8_t> input) {
  const std::uint8_t* data = input.data();
  std::size_t len = input.size();
  while (len > 0) {
    // A full chunk is closed only once more input arrives: the last chunk may be the root.
    if (chunk_len() == CHUNK_LEN) {
      const Words8 cv = chunk_output().chaining_value();
      // The closed chunk's index plus one is the count of completed chunks, and also the next
      // chunk's index.
      const std::uint64_t total = chunk_counter_ + 1;
      push_chunk_cv(cv, total);
      start_chunk(total);
    }
    if (chunk_len() == 0) {
      // Strict > leaves at least one byte for the open chunk, so the input's last chunk is never
      // pushed and can still be the root.
      while (len > CHUNK_LEN) {
        const std::uint64_t total = chunk_counter_ + 1;
        push_chunk_cv(whole_chunk_cv(data, chunk_counter_), total);
        start_chunk(total);
        data += CHUNK_LEN;
        len -= CHUNK_LEN;
      }
    }
    // Clipped to the chunk's free space, which chunk_update relies on. Empty input skips the loop
    // and changes nothing.
    const std::size_t take = std::min(CHUNK_LEN - chunk_len(), len);
    chunk_update(data, take);
    data += take;
    len -= take;
  }
  return *this;
}

Hasher& Hasher::update(std::string_view input) {
  // Characters are hashed as their raw bytes.
  return update(std::span(reinterpret_cast<const std::uint8_t*>(input.data()), input.size()));
}

Hasher::Output Hasher::root_output() const {
  // With an empty stack (input of at most 1024 bytes) the open chunk itself is the root.
  Output out = chunk_output();
  // Folds from the top, the newest and smallest subtree, downward, each step making the current
  // node the right child of the next entry. E.g. 3000 bytes leave stack [p01] and 952 bytes in
  // chunk 2, so the root is parent(p01, cv2).
  for (std::size_t i = cv_stack_len_; i > 0; --i) {
    const Words8 right = out.chaining_value();
    out = Output{IV, parent_block(cv_stack_[i - 1], right), 0, static_cast<std::uint32_t>(BLOCK_LEN), PARENT};
  }
  return out;
}

Hash Hasher::finalize() const {
  Hash h;
  // Hash holds 32 bytes, so only output block 0 is computed.
  root_output().root_bytes(h);
  return h;
}

void Hasher::finalize_xof(std::span<std::uint8_t> out) const { root_output().root_bytes(out); }

Hash hash(std::span<const std::uint8_t> input) {
  Hasher h;
  h.update(input);
  return h.finalize();
}

Hash hash(std::string_view input) {
  Hasher h;
  h.update(input);
  return h.finalize();
}

// Two digits per byte, high nibble first, e.g. 0xA5 becomes "a5"; an empty span gives an empty
// string.
std::string to_hex(std::span<const std::uint8_t> bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string s;
  s.reserve(bytes.size() * 2);
  for (const std::uint8_t b : bytes) {
    s.push_back(digits[b >> 4]);
    s.push_back(digits[b & 15]);
  }
  return s;
}

}  // namespace vossik_core::blake3
