#include "core/zstd.hpp"

// For the decompressor made with our own allocation functions.
#define ZSTD_STATIC_LINKING_ONLY
#include <zstd.h>
#include <zstd_errors.h>

#include <algorithm>
#include <memory>
#include <new>

#include <fmt/format.h>

namespace vossik_core::zstd {

namespace {

struct CCtxFree {
  void operator()(ZSTD_CCtx* c) const { ZSTD_freeCCtx(c); }
};
struct DCtxFree {
  void operator()(ZSTD_DCtx* d) const { ZSTD_freeDCtx(d); }
};

// One compressor and one decompressor per thread, reset before every use, so a call costs
// no context allocation.
ZSTD_CCtx* thread_cctx() {
  thread_local std::unique_ptr<ZSTD_CCtx, CCtxFree> ctx{ZSTD_createCCtx()};
  return ctx.get();
}
// The decompressor takes its memory from operator new, so that what a decoding costs is
// counted where every other allocation is.
void* dctx_alloc(void*, std::size_t n) { return ::operator new(n, std::nothrow); }
void dctx_free(void*, void* p) { ::operator delete(p); }
ZSTD_DCtx* thread_dctx() {
  thread_local std::unique_ptr<ZSTD_DCtx, DCtxFree> ctx{
      ZSTD_createDCtx_advanced(ZSTD_customMem{dctx_alloc, dctx_free, nullptr})};
  return ctx.get();
}

// Frame layout (RFC 8878): what the headers say about how much content a frame can have.
constexpr std::uint32_t FRAME_MAGIC = 0xFD2FB528;
constexpr std::uint32_t SKIPPABLE_MAGIC = 0x184D2A50;  // the low four bits are free
constexpr std::uint32_t SKIPPABLE_MASK = 0xFFFFFFF0;
constexpr std::uint64_t MAX_BLOCK = 128 * 1024;  // the most one compressed block can produce

std::uint64_t le(const std::uint8_t* p, std::size_t n) {
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < n; ++i) v |= static_cast<std::uint64_t>(p[i]) << (8 * i);
  return v;
}

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }

struct Extent {
  std::uint64_t declared = 0;  // the content sizes the frames declare, summed
  std::uint64_t most = 0;      // the most content the frames can produce
};

// Walks the frame and block headers of `input` without decoding anything: raw and RLE
// blocks produce exactly their size, a compressed block at most 128 KiB. A frame that
// declares more content than its blocks can produce is refused here, before the decoder
// sizes anything by it.
Result<Extent> scan(std::span<const std::uint8_t> input) {
  const auto truncated = [] { return std::unexpected(ZstdError(ZstdError::Kind::Truncated)); };
  const auto corrupt = [](std::string why) {
    return std::unexpected(ZstdError(ZstdError::Kind::Corrupt, std::move(why)));
  };
  Extent total;
  std::size_t pos = 0;
  const std::size_t size = input.size();
  const std::uint8_t* const in = input.data();
  while (pos < size) {
    if (size - pos < 4) return truncated();
    const auto magic = static_cast<std::uint32_t>(le(in + pos, 4));
    if ((magic & SKIPPABLE_MASK) == SKIPPABLE_MAGIC) {
      if (size - pos < 8) return truncated();
      const std::uint64_t skip = le(in + pos + 4, 4);
      if (size - pos - 8 < skip) return truncated();
      pos += 8 + static_cast<std::size_t>(skip);
      continue;
    }
    if (magic != FRAME_MAGIC) return corrupt("Unknown frame descriptor");
    pos += 4;
    if (pos == size) return truncated();
    const std::uint8_t fhd = in[pos++];
    if ((fhd & 0x08) != 0) return corrupt("Unsupported frame parameter");
    const bool single_segment = (fhd & 0x20) != 0;
    const bool checksum = (fhd & 0x04) != 0;
    static constexpr std::size_t DICT_ID_BYTES[] = {0, 1, 2, 4};
    static constexpr std::size_t FCS_BYTES[] = {0, 2, 4, 8};
    const unsigned fcs_flag = fhd >> 6;
    const std::size_t fcs_bytes = fcs_flag == 0 && single_segment ? 1 : FCS_BYTES[fcs_flag];
    const std::size_t header = (single_segment ? 0 : 1) + DICT_ID_BYTES[fhd & 3] + fcs_bytes;
    if (size - pos < header) return truncated();
    const bool has_size = fcs_bytes != 0;
    std::uint64_t declared = le(in + pos + header - fcs_bytes, fcs_bytes);
    if (fcs_bytes == 2) declared += 256;
    pos += header;

    std::uint64_t most = 0;
    for (bool last = false; !last;) {
      if (size - pos < 3) return truncated();
      const auto block = static_cast<std::uint32_t>(le(in + pos, 3));
      pos += 3;
      last = (block & 1) != 0;
      const std::uint32_t type = (block >> 1) & 3;
      const std::uint32_t block_size = block >> 3;
      if (type == 3) return corrupt("Corrupted block detected");
      const std::size_t body = type == 1 ? 1 : block_size;  // an RLE block holds one byte
      if (size - pos < body) return truncated();
      pos += body;
      most = saturating_add(most, type == 2 ? MAX_BLOCK : block_size);
    }
    if (checksum) {
      if (size - pos < 4) return truncated();
      pos += 4;
    }
    if (has_size) {
      if (declared > most) {
        return corrupt(
            fmt::format("frame declares {} bytes of content, but its blocks hold at most {}", declared, most));
      }
      total.declared = saturating_add(total.declared, declared);
      total.most = saturating_add(total.most, declared);
    } else {
      total.most = saturating_add(total.most, most);
    }
  }
  return total;
}

}  // namespace

std::string ZstdError::message() const {
  switch (kind) {
    case Kind::Compress: return fmt::format("zstd compression failed: {}", detail);
    case Kind::Dictionary: return fmt::format("zstd dictionary could not be loaded: {}", detail);
    case Kind::Corrupt: return fmt::format("input is not valid zstd data: {}", detail);
    case Kind::Truncated: return "zstd input ended inside a frame";
    case Kind::OverLimit: return fmt::format("zstd content is larger than the limit of {} bytes", limit);
  }
  return "zstd failure";
}

Result<void> compress_append(std::vector<std::uint8_t>& out, std::span<const std::uint8_t> input, int level,
                             std::span<const std::uint8_t> dictionary) {
  ZSTD_CCtx* ctx = thread_cctx();
  if (ctx == nullptr) return std::unexpected(ZstdError(ZstdError::Kind::Compress, "out of memory"));
  const std::size_t start = out.size();
  out.resize(start + ZSTD_compressBound(input.size()));
  std::size_t n = 0;
  if (dictionary.empty()) {
    // The one-shot call sets the level itself and keeps the context's tables.
    n = ZSTD_compressCCtx(ctx, out.data() + start, out.size() - start, input.data(), input.size(), level);
  } else {
    n = ZSTD_compress_usingDict(ctx, out.data() + start, out.size() - start, input.data(), input.size(),
                                dictionary.data(), dictionary.size(), level);
  }
  if (ZSTD_isError(n)) {
    out.resize(start);
    ZSTD_CCtx_reset(ctx, ZSTD_reset_session_and_parameters);
    return std::unexpected(ZstdError(ZstdError::Kind::Compress, ZSTD_getErrorName(n)));
  }
  out.resize(start + n);
  return {};
}

Result<std::vector<std::uint8_t>> compress(std::span<const std::uint8_t> input, int level,
                                           std::span<const std::uint8_t> dictionary) {
  std::vector<std::uint8_t> out;
  auto r = compress_append(out, input, level, dictionary);
  if (!r) return std::unexpected(r.error());
  return out;
}

Result<std::size_t> decompress_into(std::vector<std::uint8_t>& buffer, std::span<const std::uint8_t> input,
                                    std::size_t limit, std::span<const std::uint8_t> dictionary) {
  if (input.empty()) return std::size_t{0};
  auto extent = scan(input);
  if (!extent) return std::unexpected(extent.error());
  if (extent->declared > limit) {
    return std::unexpected(ZstdError(ZstdError::Kind::OverLimit, {}, limit));
  }
  // The frames cannot produce more than `most`: decode in one call into that much room, or
  // into `limit` bytes when they might produce more, so that a frame which does is refused
  // by running out of room.
  const std::size_t room = static_cast<std::size_t>(std::min<std::uint64_t>(extent->most, limit));
  ZSTD_DCtx* ctx = thread_dctx();
  if (ctx == nullptr) return std::unexpected(ZstdError(ZstdError::Kind::Corrupt, "out of memory"));
  if (buffer.size() < room) {
    // Grown from empty, so that the old and the new room are never held together.
    buffer.clear();
    buffer.shrink_to_fit();
    buffer.resize(room);
  }
  const std::size_t n = dictionary.empty()
                            ? ZSTD_decompressDCtx(ctx, buffer.data(), room, input.data(), input.size())
                            : ZSTD_decompress_usingDict(ctx, buffer.data(), room, input.data(), input.size(),
                                                        dictionary.data(), dictionary.size());
  if (ZSTD_isError(n)) {
    ZSTD_DCtx_reset(ctx, ZSTD_reset_session_and_parameters);
    if (ZSTD_getErrorCode(n) == ZSTD_error_dstSize_tooSmall && room < extent->most) {
      return std::unexpected(ZstdError(ZstdError::Kind::OverLimit, {}, limit));
    }
    return std::unexpected(ZstdError(ZstdError::Kind::Corrupt, ZSTD_getErrorName(n)));
  }
  return n;
}

Result<std::vector<std::uint8_t>> decompress(std::span<const std::uint8_t> input, std::size_t limit,
                                             std::span<const std::uint8_t> dictionary) {
  std::vector<std::uint8_t> out;
  auto n = decompress_into(out, input, limit, dictionary);
  if (!n) return std::unexpected(n.error());
  out.resize(*n);
  return out;
}

}  // namespace vossik_core::zstd
