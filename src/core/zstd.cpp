#include "core/zstd.hpp"

#include <zstd.h>

#include <algorithm>
#include <memory>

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
ZSTD_DCtx* thread_dctx() {
  thread_local std::unique_ptr<ZSTD_DCtx, DCtxFree> ctx{ZSTD_createDCtx()};
  return ctx.get();
}

// The output a decompression starts with when the frame does not say its size.
constexpr std::size_t DEFAULT_START = 64 * 1024;

}  // namespace

std::string ZstdError::message() const {
  switch (kind) {
    case Kind::Compress: return fmt::format("zstd compression failed: {}", detail);
    case Kind::Dictionary: return fmt::format("zstd dictionary could not be loaded: {}", detail);
    case Kind::Corrupt: return fmt::format("input is not valid zstd data: {}", detail);
    case Kind::Truncated: return "zstd input ended inside a frame";
    case Kind::OverLimit:
      return fmt::format("zstd content is larger than the limit of {} bytes", limit);
  }
  return "zstd failure";
}

Result<void> compress_append(std::vector<std::uint8_t>& out, std::span<const std::uint8_t> input,
                             int level, std::span<const std::uint8_t> dictionary) {
  ZSTD_CCtx* ctx = thread_cctx();
  if (ctx == nullptr) return std::unexpected(ZstdError(ZstdError::Kind::Compress, "out of memory"));
  const std::size_t start = out.size();
  out.resize(start + ZSTD_compressBound(input.size()));
  std::size_t n = 0;
  if (dictionary.empty()) {
    // The one-shot call sets the level itself and keeps the context's tables.
    n = ZSTD_compressCCtx(ctx, out.data() + start, out.size() - start, input.data(), input.size(), level);
  } else {
    n = ZSTD_compress_usingDict(ctx, out.data() + start, out.size() - start, input.data(),
                                input.size(), dictionary.data(), dictionary.size(), level);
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

Result<std::vector<std::uint8_t>> decompress(std::span<const std::uint8_t> input,
                                             std::size_t limit,
                                             std::span<const std::uint8_t> dictionary) {
  std::vector<std::uint8_t> out;
  if (input.empty()) return out;
  ZSTD_DCtx* ctx = thread_dctx();
  if (ctx == nullptr) return std::unexpected(ZstdError(ZstdError::Kind::Corrupt, "out of memory"));
  ZSTD_DCtx_reset(ctx, ZSTD_reset_session_and_parameters);
  if (!dictionary.empty()) {
    std::size_t rc = ZSTD_DCtx_loadDictionary(ctx, dictionary.data(), dictionary.size());
    if (ZSTD_isError(rc)) {
      return std::unexpected(ZstdError(ZstdError::Kind::Dictionary, ZSTD_getErrorName(rc)));
    }
  }

  // One frame that declares a size within the limit: decode it in one call into a buffer of
  // exactly that size. Anything else takes the streaming path, which tells truncation from
  // corruption and finds content beyond the limit however the frames are made.
  if (dictionary.empty()) {
    const unsigned long long size = ZSTD_getFrameContentSize(input.data(), input.size());
    if (size != ZSTD_CONTENTSIZE_UNKNOWN && size != ZSTD_CONTENTSIZE_ERROR && size <= limit &&
        ZSTD_findFrameCompressedSize(input.data(), input.size()) == input.size()) {
      out.resize(static_cast<std::size_t>(size));
      std::size_t n = ZSTD_decompressDCtx(ctx, out.data(), out.size(), input.data(), input.size());
      if (!ZSTD_isError(n) && n == out.size()) return out;
      out.clear();
      ZSTD_DCtx_reset(ctx, ZSTD_reset_session_and_parameters);
    }
  }

  // Start from the size the first frame declares, but never beyond limit + 1: one byte
  // past the limit is all it takes to see that the content is too large.
  const std::size_t ceiling = limit == SIZE_MAX ? limit : limit + 1;
  unsigned long long declared = ZSTD_getFrameContentSize(input.data(), input.size());
  std::size_t start = DEFAULT_START;
  if (declared != ZSTD_CONTENTSIZE_UNKNOWN && declared != ZSTD_CONTENTSIZE_ERROR) {
    start = declared >= ceiling ? ceiling : static_cast<std::size_t>(declared) + 1;
  }
  out.resize(std::min(std::max<std::size_t>(start, 1), ceiling));

  ZSTD_inBuffer in{input.data(), input.size(), 0};
  std::size_t produced = 0;
  for (;;) {
    ZSTD_outBuffer ob{out.data(), out.size(), produced};
    std::size_t ret = ZSTD_decompressStream(ctx, &ob, &in);
    if (ZSTD_isError(ret)) {
      ZSTD_DCtx_reset(ctx, ZSTD_reset_session_and_parameters);
      return std::unexpected(ZstdError(ZstdError::Kind::Corrupt, ZSTD_getErrorName(ret)));
    }
    produced = ob.pos;
    if (produced > limit) {
      ZSTD_DCtx_reset(ctx, ZSTD_reset_session_and_parameters);
      return std::unexpected(ZstdError(ZstdError::Kind::OverLimit, {}, limit));
    }
    const bool input_done = in.pos == in.size;
    if (input_done && ret == 0) break;  // every frame read and flushed
    if (ob.pos < ob.size) {
      // Room was left, so the decoder wants input; with none left the frame is cut short.
      if (input_done) {
        ZSTD_DCtx_reset(ctx, ZSTD_reset_session_and_parameters);
        return std::unexpected(ZstdError(ZstdError::Kind::Truncated));
      }
      continue;
    }
    // The output is full: grow it, at most to one byte past the limit.
    std::size_t grown = out.size() >= ceiling / 2 ? ceiling : out.size() * 2;
    out.resize(grown);
  }
  out.resize(produced);
  return out;
}

}  // namespace vossik_core::zstd
