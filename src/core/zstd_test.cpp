/*
 * Tests the zstd wrappers against the zstd library itself: round trips at several sizes,
 * byte-for-byte agreement with the library's own level-3 frame, the inclusive output limit whether
 * or not a frame declares its size, truncated and foreign input, back-to-back frames,
 * dictionaries, appending, and buffer reuse. Hand-built frames from `frame_declaring`,
 * `block_header` and `with_block` check that a frame's declared size must match what its blocks
 * can yield. Every input comes from `sample`, so each run sees the same bytes.
 */
#include "core/zstd.hpp"

#include <gtest/gtest.h>
#include <zstd.h>

#include <array>
#include <numeric>
#include <optional>

namespace vossik_core::zstd {
namespace {

// Deterministic bytes that are not all alike. For example, i = 40 gives (280 ^ 1) = 281, which is
// stored as 25.
std::vector<std::uint8_t> sample(std::size_t n) {
  std::vector<std::uint8_t> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>((i * 7) ^ (i >> 5));
  return v;
}

TEST(Zstd, RoundTripsAtEverySize) {
  // Zero checks the empty frame, and 300000 needs more than one block. Each limit equals the size,
  // so the inclusive limit is also exercised.
  for (std::size_t n : {std::size_t{0}, std::size_t{1}, std::size_t{1000}, std::size_t{300000}}) {
    auto data = sample(n);
    auto frame = compress(data);
    ASSERT_TRUE(frame) << frame.error().message();
    auto back = decompress(*frame, n);
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(*back, data) << n;
  }
}

TEST(Zstd, WritesOneStandardFrameAtLevelThree) {
  auto data = sample(5000);
  auto frame = compress(data);
  ASSERT_TRUE(frame);
  // The library's one-shot level-3 frame is the reference, so `compress` must write exactly one
  // plain frame with nothing added.
  std::vector<std::uint8_t> expected(ZSTD_compressBound(data.size()));
  expected.resize(ZSTD_compress(expected.data(), expected.size(), data.data(), data.size(), 3));
  EXPECT_EQ(*frame, expected);
  // Any zstd reader can read it.
  std::vector<std::uint8_t> plain(data.size());
  EXPECT_EQ(ZSTD_decompress(plain.data(), plain.size(), frame->data(), frame->size()), data.size());
}

TEST(Zstd, EmptyInputIsAnEmptyPayload) {
  auto back = decompress({}, 10);
  ASSERT_TRUE(back);
  EXPECT_TRUE(back->empty());
}

TEST(Zstd, ContentExactlyAtTheLimitPassesAndOneByteMoreIsRefused) {
  auto data = sample(4096);
  auto frame = compress(data);
  ASSERT_TRUE(frame);
  // The limit is inclusive: 4096 bytes of content pass a limit of 4096, and 4095 refuses them.
  EXPECT_TRUE(decompress(*frame, 4096));
  auto over = decompress(*frame, 4095);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().kind, ZstdError::Kind::OverLimit);
  // The message carries the limit it was refused against.
  EXPECT_EQ(over.error().message(), "zstd content is larger than the limit of 4095 bytes");
}

TEST(Zstd, OverLimitIsFoundWhenTheFrameDoesNotDeclareItsSize) {
  // A streamed frame carries no content size, so the limit must hold while decoding.
  auto data = sample(200000);
  std::vector<std::uint8_t> frame(ZSTD_compressBound(data.size()));
  // A stream started without a pledged size writes a header with no content size, so only the
  // decoding itself can enforce the limit.
  ZSTD_CStream* cs = ZSTD_createCStream();
  ZSTD_initCStream(cs, 3);
  ZSTD_outBuffer out{frame.data(), frame.size(), 0};
  ZSTD_inBuffer in{data.data(), data.size(), 0};
  ZSTD_compressStream(cs, &out, &in);
  // `ZSTD_endStream` returns how much is still left to flush. The frame is complete once it
  // returns 0, and `out` is sized to the bound, so there is always room.
  while (ZSTD_endStream(cs, &out) != 0) {
  }
  ZSTD_freeCStream(cs);
  frame.resize(out.pos);
  ASSERT_EQ(ZSTD_getFrameContentSize(frame.data(), frame.size()), ZSTD_CONTENTSIZE_UNKNOWN);

  auto ok = decompress(frame, data.size());
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, data);
  // Half the real content, so the decoder must stop partway through instead of trusting a header.
  auto over = decompress(frame, 100000);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().kind, ZstdError::Kind::OverLimit);
}

TEST(Zstd, ADeclaredSizeBeyondTheLimitIsRefused) {
  // The frame declares 100 bytes; the limit is 10.
  auto data = sample(100);
  auto frame = compress(data);
  ASSERT_TRUE(frame);
  auto over = decompress(*frame, 10);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().kind, ZstdError::Kind::OverLimit);
}

TEST(Zstd, TruncatedAndGarbageInputAreErrors) {
  auto frame = compress(sample(10000));
  ASSERT_TRUE(frame);
  // Every cut ends inside the frame, whether early, in the middle or one byte short, and each must
  // be reported as `Truncated`, never as `Corrupt`.
  for (std::size_t cut : {std::size_t{4}, frame->size() / 2, frame->size() - 1}) {
    std::vector<std::uint8_t> part(frame->begin(), frame->begin() + static_cast<long>(cut));
    auto r = decompress(part, 1 << 20);
    ASSERT_FALSE(r) << cut;
    EXPECT_EQ(r.error().kind, ZstdError::Kind::Truncated) << cut;
  }
  // Bytes that do not begin a frame are reported as `Corrupt`.
  std::vector<std::uint8_t> garbage{1, 2, 3, 4, 5, 6, 7, 8};
  auto r = decompress(garbage, 1 << 20);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ZstdError::Kind::Corrupt);
  // A failed call leaves the thread's decompressor usable.
  auto again = decompress(*frame, 1 << 20);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->size(), 10000u);
}

TEST(Zstd, FramesBackToBackDecodeAsOnePayload) {
  auto a = compress(sample(300));
  auto b = compress(sample(500));
  ASSERT_TRUE(a && b);
  std::vector<std::uint8_t> both = *a;
  both.insert(both.end(), b->begin(), b->end());
  // A limit of 800 is exactly 300 + 500, so the limit covers the joined content of all the frames,
  // not each frame alone.
  auto out = decompress(both, 800);
  ASSERT_TRUE(out);
  EXPECT_EQ(out->size(), 800u);
}

TEST(Zstd, DictionaryRoundTripNeedsTheSameDictionary) {
  std::vector<std::uint8_t> dict = sample(2048);
  auto data = sample(3000);
  // Only the same dictionary on both sides is exercised here.
  auto frame = compress(data, LEVEL, dict);
  ASSERT_TRUE(frame);
  auto back = decompress(*frame, 1 << 20, dict);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, data);
}

}  // namespace
}  // namespace vossik_core::zstd

namespace vossik_core::zstd {
namespace {

TEST(Zstd, CompressAppendKeepsWhatTheBufferHeld) {
  std::vector<std::uint8_t> out{7, 8};
  auto data = sample(2000);
  // The frame is appended after the two bytes already held, so decoding starts at offset 2.
  ASSERT_TRUE(compress_append(out, data));
  EXPECT_EQ(out[0], 7);
  EXPECT_EQ(out[1], 8);
  auto back = decompress(std::span(out).subspan(2), data.size());
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, data);
}

}  // namespace
}  // namespace vossik_core::zstd

namespace vossik_core::zstd {
namespace {

using Bytes = std::vector<std::uint8_t>;

// A frame header with a 4-byte content size (a window descriptor, no dictionary, no
// checksum), followed by the given blocks.
Bytes frame_declaring(std::uint32_t size, std::initializer_list<std::uint8_t> blocks) {
  Bytes f{0x28, 0xB5, 0x2F, 0xFD, 0x80, 0x50};
  // The size is written low byte first. For example, 5000 (0x1388) becomes 0x88, 0x13, 0, 0.
  for (int i = 0; i < 4; ++i) f.push_back(static_cast<std::uint8_t>(size >> (8 * i)));
  f.insert(f.end(), blocks);
  return f;
}

// The header of a block: last flag, type (0 raw, 1 RLE, 2 compressed, 3 reserved), size.
std::array<std::uint8_t, 3> block_header(bool last, unsigned type, std::uint32_t size) {
  // Bit 0 is the last flag, bits 1–2 the type and the size starts at bit 3, written as three
  // bytes, low byte first. For example, last, raw, size 5 gives 1 | 0 | 40 = 41, so the bytes are
  // {41, 0, 0}.
  const std::uint32_t h = (last ? 1u : 0u) | (type << 1) | (size << 3);
  return {static_cast<std::uint8_t>(h), static_cast<std::uint8_t>(h >> 8), static_cast<std::uint8_t>(h >> 16)};
}

Bytes with_block(Bytes f, bool last, unsigned type, std::uint32_t size, Bytes body) {
  const auto h = block_header(last, type, size);
  f.insert(f.end(), h.begin(), h.end());
  f.insert(f.end(), body.begin(), body.end());
  return f;
}

TEST(Zstd, TheDeclaredSizeMustFitWhatTheBlocksCanProduce) {
  struct Case {
    const char* name;
    Bytes input;
    std::optional<std::size_t> produces;  // none: refused
    ZstdError::Kind refused_as = ZstdError::Kind::Corrupt;
  };
  const Bytes head5 = frame_declaring(5, {});
  const Bytes head6 = frame_declaring(6, {});
  const Bytes head5000 = frame_declaring(5000, {});
  // Put ahead of `raw5`, so decoding must step over these bytes and still yield raw5's 5 bytes.
  const Bytes skippable{0x5A, 0x2A, 0x4D, 0x18, 2, 0, 0, 0, 9, 9};
  Bytes skip_then_frame = skippable;
  const Bytes raw5 = with_block(head5, true, 0, 5, {1, 2, 3, 4, 5});
  skip_then_frame.insert(skip_then_frame.end(), raw5.begin(), raw5.end());
  // A raw block yields its body, and an RLE block repeats its single body byte size times. A
  // declared size that differs from that sum is `Corrupt`, and input that stops before a block
  // ends is `Truncated`. The generous limit means the limit is never the reason for a refusal.
  const Case cases[] = {
      {"raw block of exactly the size", raw5, 5},
      {"raw block one byte short", with_block(head6, true, 0, 5, {1, 2, 3, 4, 5}), std::nullopt},
      {"RLE block of exactly the size", with_block(head5000, true, 1, 5000, {7}), 5000},
      {"RLE block one byte short", with_block(frame_declaring(5001, {}), true, 1, 5000, {7}), std::nullopt},
      {"raw then RLE", with_block(with_block(head6, false, 0, 1, {1}), true, 1, 5, {2}), 6},
      {"no blocks", head5000, std::nullopt, ZstdError::Kind::Truncated},
      {"a block cut short", with_block(head5, true, 0, 5, {1, 2}), std::nullopt, ZstdError::Kind::Truncated},
      {"a reserved block type", with_block(head5, true, 3, 5, {1, 2, 3, 4, 5}), std::nullopt},
      {"a compressed block can hold 128 KiB, no more",
       with_block(frame_declaring(128 * 1024 + 1, {}), true, 2, 2, {0, 0}), std::nullopt},
      {"a skippable frame first", skip_then_frame, 5},
  };
  for (const Case& c : cases) {
    auto r = decompress(c.input, 1 << 20);
    if (c.produces) {
      ASSERT_TRUE(r) << c.name << ": " << r.error().message();
      EXPECT_EQ(r->size(), *c.produces) << c.name;
    } else {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().kind, c.refused_as) << c.name << ": " << r.error().message();
    }
  }
  // The RLE content must be the body byte repeated, and a limit equal to the declared 5000 still
  // passes.
  auto rle = decompress(with_block(head5000, true, 1, 5000, {7}), 5000);
  ASSERT_TRUE(rle);
  EXPECT_EQ(*rle, Bytes(5000, 7));
}

TEST(Zstd, DecompressIntoReusesItsBuffer) {
  const auto big = sample(20000);
  const auto small = sample(300);
  Bytes buffer;
  auto n = decompress_into(buffer, *compress(big), 1 << 20);
  ASSERT_TRUE(n);
  // Only the first `*n` bytes are the content, since the buffer may be longer.
  EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + static_cast<long>(*n)), big);
  const std::uint8_t* const kept = buffer.data();
  n = decompress_into(buffer, *compress(small), 1 << 20);
  ASSERT_TRUE(n);
  EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + static_cast<long>(*n)), small);
  // The small content fits in the buffer left by the big one, so no reallocation happens and the
  // buffer is not shrunk to 300.
  EXPECT_EQ(buffer.data(), kept);
  EXPECT_GE(buffer.size(), big.size());
}

}  // namespace
}  // namespace vossik_core::zstd
