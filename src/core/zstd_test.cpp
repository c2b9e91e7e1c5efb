#include "core/zstd.hpp"

#include <gtest/gtest.h>
#include <zstd.h>

#include <numeric>

namespace vossik_core::zstd {
namespace {

std::vector<std::uint8_t> sample(std::size_t n) {
  std::vector<std::uint8_t> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>((i * 7) ^ (i >> 5));
  return v;
}

TEST(Zstd, RoundTripsAtEverySize) {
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
  EXPECT_TRUE(decompress(*frame, 4096));
  auto over = decompress(*frame, 4095);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().kind, ZstdError::Kind::OverLimit);
  EXPECT_EQ(over.error().message(), "zstd content is larger than the limit of 4095 bytes");
}

TEST(Zstd, OverLimitIsFoundWhenTheFrameDoesNotDeclareItsSize) {
  // A streamed frame carries no content size, so the limit must hold while decoding.
  auto data = sample(200000);
  std::vector<std::uint8_t> frame(ZSTD_compressBound(data.size()));
  ZSTD_CStream* cs = ZSTD_createCStream();
  ZSTD_initCStream(cs, 3);
  ZSTD_outBuffer out{frame.data(), frame.size(), 0};
  ZSTD_inBuffer in{data.data(), data.size(), 0};
  ZSTD_compressStream(cs, &out, &in);
  while (ZSTD_endStream(cs, &out) != 0) {
  }
  ZSTD_freeCStream(cs);
  frame.resize(out.pos);
  ASSERT_EQ(ZSTD_getFrameContentSize(frame.data(), frame.size()), ZSTD_CONTENTSIZE_UNKNOWN);

  auto ok = decompress(frame, data.size());
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, data);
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
  for (std::size_t cut : {std::size_t{4}, frame->size() / 2, frame->size() - 1}) {
    std::vector<std::uint8_t> part(frame->begin(), frame->begin() + static_cast<long>(cut));
    auto r = decompress(part, 1 << 20);
    ASSERT_FALSE(r) << cut;
    EXPECT_EQ(r.error().kind, ZstdError::Kind::Truncated) << cut;
  }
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
  auto out = decompress(both, 800);
  ASSERT_TRUE(out);
  EXPECT_EQ(out->size(), 800u);
}

TEST(Zstd, DictionaryRoundTripNeedsTheSameDictionary) {
  std::vector<std::uint8_t> dict = sample(2048);
  auto data = sample(3000);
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
  ASSERT_TRUE(compress_append(out, data));
  EXPECT_EQ(out[0], 7);
  EXPECT_EQ(out[1], 8);
  auto back = decompress(std::span(out).subspan(2), data.size());
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, data);
}

}  // namespace
}  // namespace vossik_core::zstd
