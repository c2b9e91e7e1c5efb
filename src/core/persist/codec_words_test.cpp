// The packed index words of a chunk payload are read straight from the bytes; these cases
// check that reading against the compact reader's own, for every varint length and for
// malformed and cut-short input.
#include <gtest/gtest.h>

#include <vector>

#include "core/compact.hpp"
#include "core/persist/codec.hpp"

namespace vossik_core::persist::codec {
namespace {

// Width 4: a chunk's index then takes 256 words.
constexpr std::size_t WORDS = 256;

chunk::ChunkParts parts_with_words(std::vector<std::uint64_t> words) {
  chunk::ChunkParts parts;
  parts.palette.push_back({block::Whole{1}, 4096});
  parts.bits_per_entry = 4;
  parts.words = std::move(words);
  return parts;
}

std::vector<std::uint8_t> payload_of(const chunk::ChunkParts& parts) {
  compact::Writer w;
  payload::write(w, parts);
  return w.data();
}

TEST(PayloadWords, EveryVarintLengthReadsBack) {
  // Values taking 1 to 10 bytes, at the ends of their ranges, enough of them that both the
  // eight-bytes-at-once reading and the byte-by-byte tail near the end are used.
  std::vector<std::uint64_t> words;
  for (unsigned bits = 0; bits <= 64; ++bits) {
    const std::uint64_t top = bits == 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << bits) - 1;
    words.push_back(top);
    words.push_back(top + 1);
    words.push_back(top / 3);
  }
  for (std::uint64_t i = 0; words.size() < WORDS; ++i) words.push_back(i * 0x0123456789ABCDEFull);
  const auto parts = parts_with_words(words);
  const auto bytes = payload_of(parts);
  compact::Reader r(bytes);
  auto back = payload::read_five(r);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(back->words, words);
  EXPECT_TRUE(r.at_end());
}

TEST(PayloadWords, MalformedOrCutShortWordsAreRefused) {
  const auto parts = parts_with_words(std::vector<std::uint64_t>(WORDS, ~std::uint64_t{0}));
  const auto bytes = payload_of(parts);
  // The words start after the palette (1 + 3 + 3 bytes), the width and the word count.
  const std::size_t first_word = bytes.size() - WORDS * 10 - 2;
  ASSERT_EQ(bytes[first_word], 0xFF);
  struct Case {
    const char* name;
    std::vector<std::uint8_t> input;
    compact::DecodeError::Kind want;
  };
  std::vector<Case> cases;
  {
    auto b = bytes;
    b[first_word + 9] = 0x02;  // a tenth byte beyond the one bit left
    cases.push_back({"tenth byte too large", b, compact::DecodeError::Kind::MalformedVarint});
  }
  {
    auto b = bytes;
    b[first_word + 5 * 10 + 9] = 0x81;  // an eleventh byte announced
    cases.push_back({"eleven bytes", b, compact::DecodeError::Kind::MalformedVarint});
  }
  {
    auto b = bytes;
    b.resize(first_word + 29 * 10 + 4);  // cut inside the thirtieth word
    cases.push_back({"cut short", b, compact::DecodeError::Kind::UnexpectedEnd});
  }
  for (const auto& c : cases) {
    compact::Reader r(c.input);
    auto got = payload::read_five(r);
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error().kind, c.want) << c.name;
  }
}

}  // namespace
}  // namespace vossik_core::persist::codec
