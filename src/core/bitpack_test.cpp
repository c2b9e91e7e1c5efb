#include "core/bitpack.hpp"

#include <gtest/gtest.h>

#include <random>
#include <vector>

namespace vossik_core::bitpack {
namespace {

TEST(BitArray, WidthZeroHoldsNoWords) {
  BitArray a(0, 4096);
  EXPECT_TRUE(a.words().empty());
  EXPECT_EQ(a.len(), 4096u);
  for (std::size_t i : {0u, 1u, 4095u}) EXPECT_EQ(a.get(i), 0u);
  a.set(17, 0);
  EXPECT_TRUE(a.words().empty());
  EXPECT_EQ(a.get(17), 0u);
}

TEST(BitArray, WordCountPerWidth) {
  for (std::uint8_t w = 0; w <= 16; ++w) {
    EXPECT_EQ(BitArray(w, 4096).words().size(), 64u * w);
  }
  EXPECT_EQ(BitArray(3, 22).words().size(), 2u);  // 66 bits
  EXPECT_EQ(BitArray(5, 1).words().size(), 1u);
}

TEST(BitArray, StraddlingEntrySplitsAcrossTwoWords) {
  BitArray a(5, 4096);
  a.set(11, 7);
  a.set(13, 21);
  a.set(12, 31);  // stream bits 60..64
  EXPECT_EQ(a.get(11), 7u);
  EXPECT_EQ(a.get(12), 31u);
  EXPECT_EQ(a.get(13), 21u);
  // Low four bits at the top of word 0, the top bit at the bottom of word 1.
  EXPECT_EQ(a.words()[0] >> 60, 0xFu);
  EXPECT_EQ(a.words()[1] & 1u, 1u);
  // Entry 13 starts right after it, at bit 1 of word 1.
  EXPECT_EQ((a.words()[1] >> 1) & 31u, 21u);
  a.set(12, 0);
  EXPECT_EQ(a.words()[0] >> 55, 7u);  // entry 11 untouched at bits 55..59
  EXPECT_EQ(a.words()[1], 21u << 1);
  EXPECT_EQ(a.get(11), 7u);
  EXPECT_EQ(a.get(13), 21u);
}

TEST(BitArray, Width16HasFourEntriesPerWord) {
  BitArray a(16, 4096);
  a.set(0, 0x1111);
  a.set(1, 0x2222);
  a.set(2, 0x3333);
  a.set(3, 0xFFFF);
  a.set(4, 0xABCD);
  EXPECT_EQ(a.words()[0], 0xFFFF333322221111ull);
  EXPECT_EQ(a.words()[1], 0xABCDull);
}

TEST(BitArray, RandomWritesAgreeWithPlainArrayAtEveryWidth) {
  std::mt19937 rng(3);
  for (std::uint8_t w = 1; w <= 16; ++w) {
    SCOPED_TRACE(static_cast<int>(w));
    BitArray a(w, 4096);
    std::vector<std::uint32_t> model(4096, 0);
    const std::uint32_t max = (1u << w) - 1;
    for (int n = 0; n < 20000; ++n) {
      const std::size_t i = rng() % 4096;
      const auto v = static_cast<std::uint32_t>(rng()) & max;
      a.set(i, v);
      model[i] = v;
    }
    for (std::size_t i = 0; i < 4096; ++i) ASSERT_EQ(a.get(i), model[i]) << i;
    // Growing and shrinking back keep every entry.
    const BitArray wide = a.resized(16);
    const BitArray back = wide.resized(w);
    EXPECT_EQ(back, a);
  }
}

// count_into against counting entry by entry with get(), at every width, for lengths that
// end inside a word, with runs (whole words of one value) and scattered values, and with
// tallies shorter than the widest value so that some entries are reported as not counted.
// Both counts are checked: the one every processor has, and the one count_into takes (which
// may use vector instructions where the processor has them).
TEST(BitArray, CountIntoAgreesWithGetAtEveryWidth) {
  std::mt19937 rng(7);
  for (std::uint8_t w = 0; w <= MAX_BITS_PER_ENTRY; ++w) {
    const std::uint32_t top = (1u << w) - 1;
    std::vector<std::size_t> lens{0, 1, 67, 4096};
    // Widths 4 and 8 count bytes in 16-bit tallies up to 8,191 words; longer arrays take the
    // general way.
    if (w == 4 || w == 8) lens.push_back(std::size_t{8192} * (64 / w) + 3);
    // The vector count sums runs of 64 entries in bytes 31 runs at a time and in wider lanes
    // 64 runs at a time: more than two of those blocks, and a tail that is not a whole run.
    if (w >= 1 && w <= 8) lens.push_back(2 * 4096 + 64 * 3 + 5);
    for (std::size_t len : lens) {
      BitArray a(w, len);
      for (std::size_t i = 0; i < len; ++i) {
        // The first half in runs of one value, the rest scattered.
        const std::uint32_t v = i < len / 2 ? static_cast<std::uint32_t>(i / 100) : static_cast<std::uint32_t>(rng());
        a.set(i, v & top);
      }
      for (std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{3}, std::size_t{13}, std::size_t{top} + 1,
                               std::size_t{top} + 9}) {
        std::vector<std::uint32_t> want(size, 5);  // counts add to what is there
        std::size_t want_over = 0;
        for (std::size_t i = 0; i < len; ++i) {
          const std::uint32_t v = a.get(i);
          if (v < size) {
            ++want[v];
          } else {
            ++want_over;
          }
        }
        for (bool portable : {true, false}) {
          std::vector<std::uint32_t> got(size, 5);
          const std::size_t over = portable ? detail::count_into(a, got, true) : a.count_into(got);
          EXPECT_EQ(over, want_over) << "width " << int{w} << " len " << len << " size " << size << " portable "
                                     << portable;
          EXPECT_EQ(got, want) << "width " << int{w} << " len " << len << " size " << size << " portable " << portable;
        }
      }
    }
  }
}

TEST(BitArray, ResizedKeepsEntries) {
  BitArray a(2, 4096);
  for (std::size_t i = 0; i < 4096; ++i) a.set(i, static_cast<std::uint32_t>(i % 4));
  const BitArray b = a.resized(3);
  EXPECT_EQ(b.bits_per_entry(), 3);
  EXPECT_EQ(b.words().size(), 192u);
  for (std::size_t i = 0; i < 4096; ++i) ASSERT_EQ(b.get(i), i % 4);

  const BitArray zeros(4, 4096);
  const BitArray none = zeros.resized(0);
  EXPECT_EQ(none.bits_per_entry(), 0);
  EXPECT_EQ(none.len(), 4096u);
  EXPECT_TRUE(none.words().empty());
  EXPECT_EQ(none.get(4095), 0u);
}

TEST(BitArray, FromPartsChecksWidthThenWordCount) {
  struct Case {
    std::uint8_t bits;
    std::size_t words;
    const char* message;  // nullptr: accepted
  };
  const Case cases[] = {
      {3, 191, "expected 192 packed words, found 191"},
      {3, 193, "expected 192 packed words, found 193"},
      {0, 1, "expected 0 packed words, found 1"},
      {17, 0, "entry width 17 exceeds the maximum of 16 bits"},
      {17, 1088, "entry width 17 exceeds the maximum of 16 bits"},
      {255, 5, "entry width 255 exceeds the maximum of 16 bits"},
      {3, 192, nullptr},
      {0, 0, nullptr},
      {16, 1024, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message ? c.message : "ok");
    auto r = BitArray::from_parts(c.bits, 4096, std::vector<std::uint64_t>(c.words, 0));
    if (c.message == nullptr) {
      ASSERT_TRUE(r.has_value());
      EXPECT_EQ(r->bits_per_entry(), c.bits);
      continue;
    }
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), c.message);
  }
  auto too_wide = BitArray::from_parts(17, 4096, {});
  EXPECT_EQ(too_wide.error().kind, BitArrayError::Kind::TooWide);
  EXPECT_EQ(too_wide.error().bits, 17);
  auto wrong = BitArray::from_parts(3, 4096, std::vector<std::uint64_t>(191));
  EXPECT_EQ(wrong.error().kind, BitArrayError::Kind::WrongWordCount);
  EXPECT_EQ(wrong.error().expected, 192u);
  EXPECT_EQ(wrong.error().found, 191u);
}

TEST(BitArray, FromPartsAdoptsWordsAsTheyAre) {
  std::vector<std::uint64_t> words(64 * 7);
  std::mt19937_64 rng(5);
  for (auto& w : words) w = rng();
  auto a = BitArray::from_parts(7, 4096, words);
  ASSERT_TRUE(a.has_value());
  EXPECT_TRUE(std::equal(words.begin(), words.end(), a->words().begin(), a->words().end()));
  for (std::size_t i = 0; i < 4096; ++i) ASSERT_LT(a->get(i), 128u);
}

using BitArrayDeathTest = ::testing::Test;

TEST_F(BitArrayDeathTest, PreconditionsStopTheProgram) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  BitArray a(3, 4096);
  EXPECT_DEATH((void)a.get(4096), "index 4096 out of bounds \\(4096\\)");
  EXPECT_DEATH(a.set(5000, 1), "index 5000 out of bounds \\(4096\\)");
  EXPECT_DEATH(a.set(0, 8), "value 8 does not fit in 3 bits");
  EXPECT_DEATH(BitArray(0, 4096).set(0, 1), "value 1 does not fit in 0 bits");
  EXPECT_DEATH((void)a.resized(17), "bits_per_entry 17 exceeds 16");
  EXPECT_DEATH(BitArray(20, 4096), "bits_per_entry 20 exceeds 16");
}

}  // namespace
}  // namespace vossik_core::bitpack
