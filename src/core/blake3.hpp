// BLAKE3 in its default (unkeyed) hashing mode, portable C++ without platform intrinsics.
// `Hasher` takes input in pieces of any size; `hash` is the one-shot form. Output of any
// length is available through `Hasher::finalize_xof`; the usual digest is 32 bytes.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace vossik_core::blake3 {

inline constexpr std::size_t OUT_LEN = 32;
inline constexpr std::size_t BLOCK_LEN = 64;
inline constexpr std::size_t CHUNK_LEN = 1024;

using Hash = std::array<std::uint8_t, OUT_LEN>;

class Hasher {
 public:
  Hasher();

  // Appends bytes to the input.
  Hasher& update(std::span<const std::uint8_t> input);
  Hasher& update(std::string_view input);

  // The 32-byte hash of everything given so far. The hasher is left unchanged, so more
  // input may follow.
  [[nodiscard]] Hash finalize() const;
  // Fills `out` with the extended output of everything given so far (its first 32 bytes
  // are `finalize()`).
  void finalize_xof(std::span<std::uint8_t> out) const;

  // Forgets all input.
  void reset();

 private:
  struct Output;

  // The chunk being filled.
  std::array<std::uint32_t, 8> chunk_cv_{};
  std::uint64_t chunk_counter_ = 0;
  std::array<std::uint8_t, BLOCK_LEN> buf_{};
  std::size_t buf_len_ = 0;
  std::size_t blocks_compressed_ = 0;

  // Chaining values of completed subtrees, one per set bit of the completed chunk count.
  // 54 levels cover the largest input a 64-bit counter can describe.
  std::array<std::array<std::uint32_t, 8>, 54> cv_stack_{};
  std::size_t cv_stack_len_ = 0;

  [[nodiscard]] std::size_t chunk_len() const { return BLOCK_LEN * blocks_compressed_ + buf_len_; }
  void chunk_update(const std::uint8_t* data, std::size_t len);
  [[nodiscard]] Output chunk_output() const;
  void push_chunk_cv(std::array<std::uint32_t, 8> cv, std::uint64_t total_chunks);
  void start_chunk(std::uint64_t counter);
  [[nodiscard]] Output root_output() const;
};

// The 32-byte hash of `input`.
[[nodiscard]] Hash hash(std::span<const std::uint8_t> input);
[[nodiscard]] Hash hash(std::string_view input);

// Lower-case hexadecimal, as b3sum prints a hash.
[[nodiscard]] std::string to_hex(std::span<const std::uint8_t> bytes);

}  // namespace vossik_core::blake3
