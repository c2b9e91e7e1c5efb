// The packed index words of a chunk payload are read straight from the bytes; these cases
// check that reading against the compact reader's own, for every varint length and for
// malformed and cut-short input. The palette and the mixed rows are read the same way, and
// whole random payloads, sound and damaged, are checked against a plain reading.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "core/bitpack.hpp"
#include "core/chunk_test_support.hpp"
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

std::vector<std::uint8_t> codec_words_payload_of(const chunk::ChunkParts& parts) {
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
  const auto bytes = codec_words_payload_of(parts);
  compact::Reader r(bytes);
  auto back = payload::read_five(r);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(back->words, words);
  EXPECT_TRUE(r.at_end());
}

TEST(PayloadWords, MalformedOrCutShortWordsAreRefused) {
  const auto parts = parts_with_words(std::vector<std::uint64_t>(WORDS, ~std::uint64_t{0}));
  const auto bytes = codec_words_payload_of(parts);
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

namespace vossik_core::persist::codec {
namespace {

// The cells of mixed rows are read straight from the bytes as well; they must read like
// the compact reader's u16, near the end of the input too.
// Every word reader (the portable one, the one packing with pext, the one reading eight words
// at a time, and the one chosen for this processor) against the compact reader over streams
// sound, padded, malformed, cut short and random: the same words, the same bytes taken,
// failure where it fails. Long streams cross the vector reading's passes of 1,024 words
// and leave a tail it hands to the scalar reading; their damage lands in every part.
constexpr std::pair<payload::detail::WordReader, const char*> READERS[] = {
    {payload::detail::WordReader::Portable, "portable"},
    {payload::detail::WordReader::Pext, "pext"},
    {payload::detail::WordReader::Vectors, "vectors"},
    {payload::detail::WordReader::Chosen, "chosen"},
};

TEST(PayloadWords, EveryWordReaderAgreesWithTheCompactReader) {
  std::mt19937_64 rng(11);
  const auto varints = [](std::initializer_list<std::uint64_t> values) {
    compact::Writer w;
    for (std::uint64_t v : values) w.u64(v);
    return w.data();
  };
  struct Case {
    std::string name;
    std::vector<std::uint8_t> input;
  };
  std::vector<Case> cases;
  {
    compact::Writer w;
    for (unsigned bits = 0; bits <= 64; ++bits) {
      const std::uint64_t top = bits == 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << bits) - 1;
      w.u64(top);
      w.u64(top / 3);
    }
    cases.push_back({"every length", w.data()});
  }
  // Zero groups after the value are accepted: 5 in ten bytes, 0 in two.
  cases.push_back({"padded", {0x85, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x00, 0x80, 0x00, 7}});
  {
    auto b = varints({~std::uint64_t{0}, 1, ~std::uint64_t{0}});
    b[9] = 0x02;
    cases.push_back({"tenth byte beyond the last bit", b});
  }
  {
    std::vector<std::uint8_t> b(11, 0x80);
    b.push_back(0);
    cases.push_back({"eleven bytes", b});
  }
  for (std::size_t cut = 1; cut < 30; cut += 3) {
    auto b = varints({~std::uint64_t{0}, std::uint64_t{1} << 62, 300});
    b.resize(b.size() - std::min(cut, b.size()));
    cases.push_back({fmt::format("cut {} bytes short", cut), b});
  }
  for (int i = 0; i < 300; ++i) {
    std::vector<std::uint8_t> b(rng() % 120);
    // Mostly continuation bits, so that long varints come up often.
    for (auto& byte : b) byte = static_cast<std::uint8_t>(rng() % 8 == 0 ? rng() & 0x7F : rng() | 0x80);
    cases.push_back({fmt::format("random {}", i), b});
  }
  {
    // Words of every length in a random order, then the same stream damaged at places
    // spread over it: a continuation bit cleared or set, a tenth byte beyond the last bit,
    // an eleventh byte, the input cut inside a word.
    compact::Writer w;
    std::vector<std::size_t> starts;
    for (int i = 0; i < 2100; ++i) {
      starts.push_back(w.data().size());
      const unsigned bits = static_cast<unsigned>(rng() % 65);
      w.u64(bits == 0 ? 0 : rng() >> (64 - bits));
    }
    const std::vector<std::uint8_t> sound = w.data();
    cases.push_back({"2,100 words of every length", sound});
    for (std::size_t word : {std::size_t{0}, std::size_t{7}, std::size_t{8}, std::size_t{500}, std::size_t{1023},
                             std::size_t{1024}, std::size_t{1029}, std::size_t{2049}}) {
      const std::size_t at = starts[word];
      auto flipped = sound;
      flipped[at] ^= 0x80;
      cases.push_back({fmt::format("continuation bit of word {} flipped", word), flipped});
      auto ten = sound;
      std::fill(ten.begin() + static_cast<std::ptrdiff_t>(at), ten.begin() + static_cast<std::ptrdiff_t>(at + 9), 0xFF);
      ten.insert(ten.begin() + static_cast<std::ptrdiff_t>(at + 9), 0x02);
      cases.push_back({fmt::format("word {} with a tenth byte of 2", word), ten});
      auto eleven = sound;
      eleven.insert(eleven.begin() + static_cast<std::ptrdiff_t>(at), 10, 0x80);
      cases.push_back({fmt::format("word {} with eleven bytes", word), eleven});
      cases.push_back({fmt::format("cut inside word {}", word),
                       std::vector<std::uint8_t>(sound.begin(), sound.begin() + static_cast<std::ptrdiff_t>(at + 1))});
    }
  }
  // A run of one-byte words fills every offset of a 64-byte stretch; ten-byte ones take
  // the most room eight words can.
  cases.push_back({"one-byte words", std::vector<std::uint8_t>(2100, 0x05)});
  {
    compact::Writer w;
    for (int i = 0; i < 1100; ++i) w.u64(~std::uint64_t{0} - static_cast<std::uint64_t>(i));
    cases.push_back({"ten-byte words", w.data()});
  }
  for (const Case& c : cases) {
    for (std::size_t count : {std::size_t{1}, std::size_t{3}, std::size_t{8}, std::size_t{12}, std::size_t{130},
                              std::size_t{256}, std::size_t{1030}, std::size_t{2050}}) {
      std::vector<std::uint64_t> want;
      compact::Reader r(c.input);
      std::size_t want_used = 0;
      for (std::size_t i = 0; i < count; ++i) {
        auto v = r.u64();
        if (!v) break;
        want.push_back(*v);
      }
      if (want.size() == count) want_used = c.input.size() - r.remaining();
      for (const auto& [reader, reader_name] : READERS) {
        std::vector<std::uint64_t> got(count);
        const std::size_t used = payload::detail::read_words(c.input, got, reader);
        ASSERT_EQ(used, want_used) << c.name << ", " << count << " words, " << reader_name;
        if (used != 0) {
          EXPECT_EQ(got, want) << c.name << ", " << count << " words, " << reader_name;
        }
      }
    }
  }
}

TEST(PayloadRows, CellsOfEveryVarintLengthReadBackAndBadOnesAreRefused) {
  chunk::ChunkParts parts;
  parts.palette.push_back({block::Whole{1}, 4096});
  const std::uint16_t values[] = {0, 1, 127, 128, 16383, 16384, 65535};
  for (std::size_t r = 0; r < 3; ++r) {
    block::Cells row{};
    for (std::size_t i = 0; i < row.size(); ++i) row[i] = values[(i + r) % std::size(values)];
    parts.mixed.push_back(row);
  }
  parts.mixed.back().back() = 65535;
  compact::Writer w;
  payload::write(w, parts);
  const std::vector<std::uint8_t> bytes = w.data();
  {
    compact::Reader r(bytes);
    auto back = payload::read_five(r);
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(back->mixed, parts.mixed);
    EXPECT_TRUE(r.at_end());
  }
  // The rows end one byte before the free list's count; the last cell is 65535 in three
  // bytes (0xFF 0xFF 0x03).
  const std::size_t last_cell = bytes.size() - 1 - 3;
  ASSERT_EQ(bytes[last_cell + 2], 0x03);
  struct Case {
    const char* name;
    std::vector<std::uint8_t> input;
    compact::DecodeError::Kind want;
  };
  std::vector<Case> cases;
  {
    auto b = bytes;
    b[last_cell + 2] = 0x04;  // a third byte beyond 16 bits
    cases.push_back({"17 bits in the last cell", b, compact::DecodeError::Kind::MalformedVarint});
  }
  {
    auto b = bytes;
    // The same in the first row, where the cells are read three bytes at a time.
    const std::uint8_t widest[] = {0xFF, 0xFF, 0x03};
    const auto first = std::search(b.begin(), b.end(), std::begin(widest), std::end(widest));
    ASSERT_LT(first - b.begin(), static_cast<long>(last_cell) - 27 * 2);
    first[2] = 0x83;
    cases.push_back({"a continued third byte", b, compact::DecodeError::Kind::MalformedVarint});
  }
  {
    auto b = bytes;
    b.resize(last_cell + 2);  // cut inside the last cell
    cases.push_back({"cut short", b, compact::DecodeError::Kind::UnexpectedEnd});
  }
  for (const auto& c : cases) {
    compact::Reader r(c.input);
    auto got = payload::read_five(r);
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error().kind, c.want) << c.name;
  }
}

// A row of one-byte ids is taken whole; one id of two bytes anywhere in it, the last cell
// included, sends the row to the reading cell by cell.
TEST(PayloadRows, OneWideCellAnywhereInARowReadsBack) {
  chunk::ChunkParts parts;
  parts.palette.push_back({block::Whole{1}, 4096});
  for (std::size_t wide = 0; wide <= 27; ++wide) {
    block::Cells row{};
    for (std::size_t i = 0; i < row.size(); ++i) row[i] = static_cast<std::uint16_t>(1 + (i + wide) % 127);
    if (wide < row.size()) row[wide] = static_cast<std::uint16_t>(128 + wide);
    parts.mixed.push_back(row);
  }
  compact::Writer w;
  payload::write(w, parts);
  compact::Reader r(w.data());
  auto back = payload::read_five(r);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(back->mixed, parts.mixed);
  EXPECT_TRUE(r.at_end());
}

}  // namespace
}  // namespace vossik_core::persist::codec

namespace vossik_core::persist::codec {
namespace {

// Palette entries are read straight from the bytes too: every content kind with its widest
// varints reads back, and an entry the fast reading cannot take gets the compact reader's
// own error.
TEST(PayloadPalette, EntriesReadBackAndBadOnesGetTheReadersError) {
  chunk::ChunkParts parts;
  parts.palette = {{block::Whole{0}, 4096},
                   {block::Whole{65535}, 0},
                   {block::Partial{65535, 0x7FFFFFE}, 0xFFFFFFFF},
                   {block::Partial{3, 1}, 0},
                   {block::MixedSlot{65535}, 128}};
  parts.bits_per_entry = 3;
  parts.words.assign(192, 0);
  compact::Writer w;
  payload::write(w, parts);
  const std::vector<std::uint8_t> bytes = w.data();
  {
    compact::Reader r(bytes);
    auto back = payload::read_five(r);
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(back->palette, parts.palette);
  }
  // Entry 0 is bytes 1 to 4 (tag, material, count in two bytes).
  ASSERT_EQ(bytes[1], 0);
  struct Case {
    const char* name;
    std::size_t at;
    std::vector<std::uint8_t> put;
    compact::DecodeError::Kind want;
  };
  const Case cases[] = {
      {"variant 3", 1, {3}, compact::DecodeError::Kind::UnknownVariant},
      {"a variant in a sixth byte", 1, {0x80, 0x80, 0x80, 0x80, 0x80}, compact::DecodeError::Kind::MalformedVarint},
      {"a material of 17 bits", 2, {0x80, 0x80, 0x04}, compact::DecodeError::Kind::MalformedVarint},
  };
  for (const Case& c : cases) {
    std::vector<std::uint8_t> b(bytes.begin(), bytes.begin() + static_cast<long>(c.at));
    b.insert(b.end(), c.put.begin(), c.put.end());
    b.insert(b.end(), bytes.begin() + static_cast<long>(c.at + 1), bytes.end());
    compact::Reader r(b);
    auto got = payload::read_five(r);
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error().kind, c.want) << c.name;
  }
  // Cut inside the last entry's count: the entries take 4, 5, 13, 4 and 6 bytes after the
  // palette's length, the last of them ending with 128 in two bytes.
  ASSERT_EQ(bytes[1 + 4 + 5 + 13 + 4 + 4], 0x80);
  std::vector<std::uint8_t> cut(bytes.begin(), bytes.begin() + 1 + 4 + 5 + 13 + 4 + 5);
  compact::Reader r(cut);
  auto got = payload::read_five(r);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind, compact::DecodeError::Kind::UnexpectedEnd);
}

}  // namespace
}  // namespace vossik_core::persist::codec

namespace vossik_core::persist::codec {
namespace {

// The fields read one value at a time with the compact reader, with none of the payload
// reader's shortcuts: what the payload reader must agree with.
compact::Result<chunk::ChunkParts> read_plainly(compact::Reader& r) {
  chunk::ChunkParts parts;
  auto n = r.len(3);
  if (!n) return std::unexpected(n.error());
  for (std::size_t i = 0; i < *n; ++i) {
    auto content = block::BlockContent::decode(r);
    if (!content) return std::unexpected(content.error());
    auto count = r.u32();
    if (!count) return std::unexpected(count.error());
    parts.palette.push_back({*content, *count});
  }
  auto bits = r.u8();
  if (!bits) return std::unexpected(bits.error());
  parts.bits_per_entry = *bits;
  auto words = r.len(1);
  if (!words) return std::unexpected(words.error());
  for (std::size_t i = 0; i < *words; ++i) {
    auto w = r.u64();
    if (!w) return std::unexpected(w.error());
    parts.words.push_back(*w);
  }
  auto rows = r.len(27);
  if (!rows) return std::unexpected(rows.error());
  for (std::size_t i = 0; i < *rows; ++i) {
    block::Cells& row = parts.mixed.emplace_back();
    for (auto& id : row) {
      auto v = r.u16();
      if (!v) return std::unexpected(v.error());
      id = *v;
    }
  }
  auto free = r.len(1);
  if (!free) return std::unexpected(free.error());
  for (std::size_t i = 0; i < *free; ++i) {
    auto s = r.u16();
    if (!s) return std::unexpected(s.error());
    parts.mixed_free.push_back(*s);
  }
  return parts;
}

// Chunks of every index width the writes make, with whole, partial and mixed blocks whose
// ids take one to three bytes, some entries and rows freed again.
chunk::Chunk random_chunk(std::mt19937_64& rng) {
  const auto below = [&](std::uint64_t n) { return static_cast<std::uint32_t>(rng() % n); };
  const std::uint32_t kinds = 1 + below(std::uint64_t{1} << below(10));
  const std::uint32_t top_id = below(3) == 0 ? 40000 : (below(2) == 0 ? 300 : 100);
  std::vector<block::BlockValue> contents;
  for (std::uint32_t k = 0; k < kinds; ++k) {
    const auto m = static_cast<material::MaterialId>(1 + below(top_id));
    switch (below(3)) {
      case 0: contents.push_back(block::Whole{m}); break;
      case 1: contents.push_back(block::Partial{m, 1 + below(block::FULL_MASK - 1)}); break;
      default: {
        block::Cells cells{};
        for (auto& c : cells) c = below(3) == 0 ? 0 : static_cast<material::MaterialId>(1 + below(top_id));
        contents.push_back(block::Mixed{cells});
      }
    }
  }
  chunk::Chunk c = chunk::Chunk::uniform({1, 2, 3}, material::AIR);
  const std::uint32_t writes = below(2) == 0 ? below(300) : 4096 + below(4096);
  for (std::uint32_t i = 0; i < writes; ++i) {
    const std::uint32_t b = below(4096);
    c.set_block_local(b & 15, (b >> 4) & 15, b >> 8, contents[below(kinds)]);
  }
  return c;
}

// Random payloads, then the same with a byte changed or cut short: the payload reader
// gives exactly the parts the plain reading gives, or fails where it fails with the same
// error (besides counts it refuses before reading on, as a chunk could never hold them).
// Of an index wider than 16 bits it keeps no words, as validation refuses it whatever they
// hold; everything else, and where the reading stops, is the same.
TEST(PayloadReading, RandomAndDamagedPayloadsReadLikeThePlainReading) {
  std::mt19937_64 rng(20261212);
  std::size_t compared = 0, failed = 0, too_wide = 0;
  for (int round = 0; round < 300; ++round) {
    const chunk::Chunk c = random_chunk(rng);
    const chunk::ChunkParts parts = c.to_parts();
    compact::Writer w;
    payload::write(w, parts);
    const std::vector<std::uint8_t> bytes = w.data();
    {
      compact::Reader r(bytes);
      auto back = payload::read_five(r);
      ASSERT_TRUE(back) << "round " << round << ": " << back.error().message();
      ASSERT_EQ(*back, parts) << "round " << round;
      ASSERT_TRUE(r.at_end());
    }
    for (int damage = 0; damage < 20; ++damage) {
      std::vector<std::uint8_t> input = bytes;
      const std::size_t at = rng() % input.size();
      if (damage % 4 == 3) {
        input.resize(at);
      } else {
        input[at] = static_cast<std::uint8_t>(damage % 4 == 0 ? input[at] ^ 0x80 : rng());
      }
      compact::Reader plain_reader(input), reader(input);
      auto plain = read_plainly(plain_reader);
      const auto got = payload::read_five(reader);
      if (plain && plain->bits_per_entry > bitpack::MAX_BITS_PER_ENTRY) {
        ++too_wide;
        plain->words.clear();
      }
      if (!got && got.error().kind == compact::DecodeError::Kind::OutOfRange) continue;
      ++compared;
      ASSERT_EQ(got.has_value(), plain.has_value()) << "round " << round << " damage " << damage;
      if (plain) {
        EXPECT_EQ(*got, *plain) << "round " << round << " damage " << damage;
        EXPECT_EQ(reader.remaining(), plain_reader.remaining());
      } else {
        ++failed;
        EXPECT_EQ(got.error().kind, plain.error().kind) << "round " << round << " damage " << damage;
      }
    }
  }
  // Both outcomes were seen often.
  EXPECT_GT(compared, 3000u);
  EXPECT_GT(failed, 500u);
  EXPECT_GT(compared - failed, 500u);
  EXPECT_GT(too_wide, 0u);
}

// The same chunks through the whole blob, with a world that numbers its materials apart
// from the run: every part comes back, and the rebuilt chunk keeps every promise of a
// chunk read from storage (counts, free lists, cached permeability).
TEST(PayloadReading, RandomChunksRoundTripThroughTheBlob) {
  std::vector<std::uint16_t> r2w;
  std::map<std::uint16_t, material::MaterialId> w2r;
  for (std::uint32_t rt = 0; rt <= 40000; ++rt) {
    const auto w = static_cast<std::uint16_t>(rt < 2 ? rt : 40002 - rt);
    r2w.push_back(w);
    w2r[w] = static_cast<material::MaterialId>(rt);
  }
  const MaterialMap map(r2w, w2r, {});
  std::mt19937_64 rng(7);
  for (int round = 0; round < 150; ++round) {
    const chunk::Chunk c = random_chunk(rng);
    auto blob = encode_chunk(c, map, nullptr);
    ASSERT_TRUE(blob) << blob.error().message();
    auto back = decode_chunk(*blob, c.pos(), map, {});
    ASSERT_TRUE(back) << "round " << round << ": " << display_chain(back.error());
    ASSERT_EQ(back->to_parts(), c.to_parts()) << "round " << round;
    ASSERT_EQ(chunk::testing::broken_invariant(*back, false), "") << "round " << round;
  }
}

}  // namespace
}  // namespace vossik_core::persist::codec
