// zstd compression as the world stores and sends it: one frame at level 3, and bounded
// decompression that refuses output beyond a caller's limit instead of allocating it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

#include "core/error.hpp"

namespace vossik_core::zstd {

// The compression level of every chunk blob, summary, map, plan and content slice.
inline constexpr int LEVEL = 3;

struct ZstdError final : ErrorWithSource {
  enum class Kind {
    Compress,    // the compressor failed (`detail` holds zstd's reason)
    Dictionary,  // a dictionary could not be loaded
    Corrupt,     // the input is not zstd data (`detail` holds zstd's reason)
    Truncated,   // the input ended inside a frame
    OverLimit,   // the output would pass `limit` bytes
  };
  Kind kind;
  std::string detail;
  std::size_t limit = 0;

  ZstdError(Kind k, std::string d = {}, std::size_t l = 0) : kind(k), detail(std::move(d)), limit(l) {}
  [[nodiscard]] std::string message() const override;
};

template <class T>
using Result = std::expected<T, ZstdError>;

// One zstd frame of `input` at `level`, with `dictionary` when it is not empty. An empty
// input gives a frame of no content.
[[nodiscard]] Result<std::vector<std::uint8_t>> compress(std::span<const std::uint8_t> input, int level = LEVEL,
                                                         std::span<const std::uint8_t> dictionary = {});

// As `compress`, appending the frame to `out` (which keeps what it held before).
[[nodiscard]] Result<void> compress_append(std::vector<std::uint8_t>& out, std::span<const std::uint8_t> input,
                                           int level = LEVEL, std::span<const std::uint8_t> dictionary = {});

// The content of the zstd frames in `input` (one or more, back to back), refused as
// `OverLimit` when it would be longer than `limit` bytes, as `Truncated` when the input
// ends inside a frame and as `Corrupt` when a frame declares more content than its blocks
// can hold. An empty input gives an empty result. The frame and block headers are read
// first, and nothing is allocated beyond what they can produce, nor beyond `limit`.
[[nodiscard]] Result<std::vector<std::uint8_t>> decompress(std::span<const std::uint8_t> input, std::size_t limit,
                                                           std::span<const std::uint8_t> dictionary = {});

// As `decompress`, into `buffer`, which is grown when it is too small for the content
// and never shrunk, so that one buffer can serve many calls. Returns the content's length:
// the content is the first that many bytes of `buffer`.
[[nodiscard]] Result<std::size_t> decompress_into(std::vector<std::uint8_t>& buffer,
                                                  std::span<const std::uint8_t> input, std::size_t limit,
                                                  std::span<const std::uint8_t> dictionary = {});

}  // namespace vossik_core::zstd
