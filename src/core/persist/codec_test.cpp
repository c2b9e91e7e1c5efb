#include "core/persist/codec.hpp"

#include <gtest/gtest.h>

#include "core/persist/migrate.hpp"
#include "core/test_support/alloc_meter.hpp"
#include "core/zstd.hpp"

namespace vossik_core::persist::codec {
namespace {

using block::Mixed;
using block::Partial;
using block::Whole;
using chunk::Chunk;
using chunk::ChunkParts;
using Bytes = std::vector<std::uint8_t>;

constexpr coords::ChunkPos POS{3, -4, 5};
constexpr material::MaterialId STONE = 2, DIRT = 3, GLASS = 4;

Bytes frame(const Bytes& payload) { return *zstd::compress(payload); }

Bytes blob_of(std::uint8_t version, const Bytes& payload) {
  Bytes b{version, 0};
  Bytes f = frame(payload);
  b.insert(b.end(), f.begin(), f.end());
  return b;
}

Bytes payload_of(const ChunkParts& parts, bool with_free = true) {
  compact::Writer w;
  payload::write(w, parts);
  Bytes out = std::move(w).take();
  if (!with_free) out.resize(out.size() - 1 - parts.mixed_free.size());  // free list entries are 1 byte here
  return out;
}

// A chunk with whole, partial and mixed blocks, a free palette entry and a freed mixed row.
Chunk varied() {
  Chunk c = Chunk::uniform(POS, STONE);
  for (std::uint32_t x = 0; x < 16; ++x) c.set_block_local(x, 15, 0, Whole{DIRT});
  c.set_block_local(1, 1, 1, Partial{GLASS, 0x1FF});
  block::Cells a{};
  a[0] = STONE, a[1] = DIRT, a[26] = GLASS;
  block::Cells b = a;
  b[13] = DIRT;
  c.set_block_local(2, 2, 2, Mixed{a});
  c.set_block_local(3, 3, 3, Mixed{b});
  c.set_block_local(4, 4, 4, Whole{GLASS});
  c.set_block_local(2, 2, 2, Whole{STONE});  // frees row a and its entry
  return c;
}

const MaterialMap IDENTITY = MaterialMap::identity(5);

TEST(ChunkBlob, RoundTripsEveryPart) {
  Chunk c = varied();
  ASSERT_FALSE(c.mixed().free_slots().empty());
  auto blob = encode_chunk(c, IDENTITY, nullptr);
  ASSERT_TRUE(blob) << display_chain(blob.error());
  EXPECT_EQ((*blob)[0], 1);
  EXPECT_EQ((*blob)[1], 0);
  auto back = decode_chunk(*blob, POS, IDENTITY, {});
  ASSERT_TRUE(back) << display_chain(back.error());
  EXPECT_EQ(back->pos(), POS);
  EXPECT_EQ(back->to_parts(), c.to_parts());
}

TEST(ChunkBlob, TranslatesBetweenRuntimeAndWorldIds) {
  // Runtime stone 2 is world 7, dirt 3 is world 2, glass 4 is world 3.
  MaterialMap map({0, 1, 7, 2, 3}, {{0, 0}, {1, 1}, {7, 2}, {2, 3}, {3, 4}}, {});
  Chunk c = varied();
  auto blob = encode_chunk(c, map, nullptr);
  ASSERT_TRUE(blob);
  // What is stored names world ids.
  auto stored = decode_chunk(*blob, POS, MaterialMap::identity(8), {});
  ASSERT_TRUE(stored);
  EXPECT_EQ(std::get<Whole>(stored->get_block_local(0, 0, 0)).material, 7);
  EXPECT_EQ(std::get<Whole>(stored->get_block_local(0, 15, 0)).material, 2);
  EXPECT_EQ(std::get<Partial>(stored->get_block_local(1, 1, 1)).material, 3);
  EXPECT_EQ(stored->get_block_local(3, 3, 3).cells()[13], 2);
  // And it comes back as it was.
  auto back = decode_chunk(*blob, POS, map, {});
  ASSERT_TRUE(back);
  EXPECT_EQ(back->to_parts(), c.to_parts());

  // A runtime id the map does not cover cannot be stored.
  MaterialMap short_map({0, 1, 7, 2}, {{0, 0}, {1, 1}, {7, 2}, {2, 3}}, {});
  auto refused = encode_chunk(c, short_map, nullptr);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, CodecError::Kind::Materials);
  EXPECT_EQ(display_chain(refused.error()),
            "could not translate material ids\n  caused by: runtime material id 4 was never "
            "reconciled against this world");
}

TEST(ChunkBlob, AUniformChunkHasTheSmallestPayload) {
  auto blob = encode_chunk(Chunk::uniform(POS, STONE), IDENTITY, nullptr);
  ASSERT_TRUE(blob);
  ASSERT_GE(blob->size(), 2u);
  EXPECT_EQ((*blob)[0], 1);
  EXPECT_EQ((*blob)[1], 0);
  auto payload = zstd::decompress(std::span(*blob).subspan(2), MAX_PAYLOAD);
  // One entry (Whole stone, count 4096), width 0, no words, no rows, no free slots.
  EXPECT_EQ(*payload, (Bytes{1, 0, STONE, 0x80, 0x20, 0, 0, 0, 0}));
}

TEST(ChunkBlob, HeaderAndFrameErrors) {
  struct Case {
    const char* name;
    Bytes blob;
    CodecError::Kind kind;
    std::string chain_start;
  };
  Bytes big(MAX_PAYLOAD + 1, 0);
  const Case cases[] = {
      {"empty", {}, CodecError::Kind::Truncated, "chunk blob is 0 bytes, shorter than the 2-byte header"},
      {"one byte", {1}, CodecError::Kind::Truncated, "chunk blob is 1 bytes, shorter than the 2-byte header"},
      {"future",
       {2, 9, 9, 9},
       CodecError::Kind::FutureVersion,
       "chunk blob claims format version 2, but this build understands at most 1 \u2014 the world "
       "was written by a newer engine"},
      {"dictionary",
       {1, 7, 0},
       CodecError::Kind::MissingDictionary,
       "chunk blob references dictionary 7, which is not stored in this world"},
      {"not zstd",
       {1, 0, 1, 2, 3, 4, 5},
       CodecError::Kind::Decompress,
       "could not decompress chunk blob\n  caused by: "},
      {"over 4 MiB", blob_of(1, big), CodecError::Kind::Decompress,
       "could not decompress chunk blob\n  caused by: zstd content is larger"},
      {"no frame",
       {1, 0},
       CodecError::Kind::Payload,
       "chunk blob payload is malformed\n  caused by: unexpected end of input"},
      {"bad variant", blob_of(1, {1, 3, 0, 1}), CodecError::Kind::Payload,
       "chunk blob payload is malformed\n  caused by: unknown variant 3"},
      {"u16 too wide", blob_of(1, {1, 0, 0x80, 0x80, 0x04, 1}), CodecError::Kind::Payload,
       "chunk blob payload is malformed\n  caused by: malformed varint"},
  };
  for (const Case& c : cases) {
    auto r = decode_chunk(c.blob, POS, IDENTITY, {});
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().kind, c.kind) << c.name;
    EXPECT_TRUE(display_chain(r.error()).starts_with(c.chain_start)) << c.name << ": " << display_chain(r.error());
  }
}

TEST(ChunkBlob, TheDirectPayloadWriterMatchesTheCompactEncoding) {
  ChunkParts parts = varied().to_parts();
  parts.palette.push_back({Partial{65535, 0x7FFFFFE}, 0xFFFFFFFF});  // the widest varints
  parts.words.push_back(~std::uint64_t{0});
  parts.mixed_free.push_back(65535);
  compact::Writer w;
  payload::write(w, parts);
  EXPECT_EQ(payload::encode(parts), w.data());
  EXPECT_EQ(payload::encode(Chunk::uniform(POS, 0).to_parts()), payload_of(Chunk::uniform(POS, 0).to_parts()));
}

TEST(ChunkBlob, ExtraBytesAfterThePayloadAreIgnored) {
  Chunk c = varied();
  Bytes payload = payload_of(c.to_parts());
  payload.insert(payload.end(), {9, 9, 9});
  auto r = decode_chunk(blob_of(1, payload), POS, IDENTITY, {});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->to_parts(), c.to_parts());
}

TEST(ChunkBlob, UnknownWorldIdsFailEvenInFreeEntriesAndFreedRows) {
  ChunkParts base = Chunk::uniform(POS, STONE).to_parts();
  ChunkParts free_entry = base;
  free_entry.palette.push_back({Whole{99}, 0});
  ChunkParts freed_row = base;
  block::Cells row{};
  row[4] = 98;
  freed_row.mixed.push_back(row);
  freed_row.mixed_free.push_back(0);
  // Rows are translated a row at a time: the id named is still the first in palette, row
  // and cell order, whether it lies beyond the table or in a gap of it.
  ChunkParts later_rows = freed_row;
  block::Cells good{};
  good[0] = STONE;
  block::Cells two_bad{};
  two_bad[3] = 97;
  two_bad[20] = 96;
  later_rows.mixed = {good, good, two_bad};
  later_rows.mixed_free = {2};
  const MaterialMap gaps({0, 1, 2, 3, 4}, {{0, 0}, {1, 1}, {2, 2}, {3, 3}, {9, 4}}, {});
  for (const auto& [parts, id] : {std::pair{free_entry, 99}, std::pair{freed_row, 98}, std::pair{later_rows, 97}}) {
    auto r = decode_chunk(blob_of(1, payload_of(parts)), POS, IDENTITY, {});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, CodecError::Kind::Materials);
    EXPECT_EQ(display_chain(r.error()),
              fmt::format("could not translate material ids\n  caused by: world material id {} "
                          "is not in this world's id table",
                          id));
  }
  ChunkParts in_gap = later_rows;
  in_gap.mixed[2] = good;
  in_gap.mixed[2][7] = 6;
  in_gap.palette[0].content = Whole{9};
  auto r = decode_chunk(blob_of(1, payload_of(in_gap)), POS, gaps, {});
  ASSERT_FALSE(r);
  EXPECT_EQ(display_chain(r.error()),
            "could not translate material ids\n  caused by: world material id 6 "
            "is not in this world's id table");
}

TEST(ChunkBlob, PartsThatFailValidationAreInvalid) {
  ChunkParts parts = Chunk::uniform(POS, STONE).to_parts();
  parts.palette[0].count = 4095;
  auto r = decode_chunk(blob_of(1, payload_of(parts)), POS, IDENTITY, {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, CodecError::Kind::Invalid);
  EXPECT_EQ(r.error().message(), "chunk blob decoded but failed validation");
  EXPECT_NE(r.error().source(), nullptr);
}

TEST(ChunkBlob, FormatZeroIsMigratedWithAnEmptyFreeList) {
  // A format-0 payload has no free list; the rows it holds are all in use.
  Chunk fresh = Chunk::uniform(POS, STONE);
  block::Cells a{};
  a[0] = STONE, a[1] = DIRT;
  fresh.set_block_local(5, 5, 5, Mixed{a});
  fresh.set_block_local(6, 6, 6, Partial{DIRT, 0x3});
  ChunkParts old = fresh.to_parts();
  auto r = decode_chunk(blob_of(0, payload_of(old, false)), POS, IDENTITY, {});
  ASSERT_TRUE(r) << display_chain(r.error());
  EXPECT_EQ(r->to_parts(), old);
  EXPECT_TRUE(r->mixed().free_slots().empty());

  auto bad = decode_chunk(blob_of(0, {}), POS, IDENTITY, {});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind, CodecError::Kind::Migration);
  EXPECT_EQ(bad.error().from, 0);
  EXPECT_EQ(display_chain(bad.error()),
            "could not migrate chunk blob from format version 0\n  caused by: a blob does not "
            "decode as format version 0\n  caused by: unexpected end of input");

  auto no_step = migrate::migrate_chunk(1, {});
  ASSERT_FALSE(no_step);
  EXPECT_EQ(no_step.error().message(), "no migration step from format version 1");
}

TEST(ChunkBlob, ADictionaryNamedByTheBlobIsUsed) {
  Dictionary dict{Bytes(1024, 0x5A), 7};
  Chunk c = varied();
  auto blob = encode_chunk(c, IDENTITY, &dict);
  ASSERT_TRUE(blob);
  EXPECT_EQ((*blob)[1], 7);
  const Dictionary list[] = {Dictionary{Bytes(10, 1), 3}, dict};
  auto back = decode_chunk(*blob, POS, IDENTITY, list);
  ASSERT_TRUE(back) << display_chain(back.error());
  EXPECT_EQ(back->to_parts(), c.to_parts());
}

// A payload's counts are checked before anything is sized by them.
TEST(ChunkBlob, CountsAChunkCannotHoldAreRefusedAsPayloadErrors) {
  ChunkParts narrow = Chunk::uniform(POS, STONE).to_parts();
  narrow.bits_per_entry = 3;
  narrow.words.assign(191, 0);
  ChunkParts unpacked = narrow;
  unpacked.bits_per_entry = 0;
  unpacked.words.assign(1, 0);
  ChunkParts crowded = Chunk::uniform(POS, STONE).to_parts();
  crowded.palette.resize(4097, {Whole{STONE}, 0});
  struct Case {
    const char* name;
    ChunkParts parts;
    std::string chain;
  };
  const Case cases[] = {
      {"one word short", narrow,
       "chunk blob payload is malformed\n  caused by: value 191 is out of range\n  caused by: "
       "expected 192 packed words, found 191"},
      {"a word at width 0", unpacked,
       "chunk blob payload is malformed\n  caused by: value 1 is out of range\n  caused by: "
       "expected 0 packed words, found 1"},
      {"4097 palette entries", crowded,
       "chunk blob payload is malformed\n  caused by: value 4097 is out of range\n  caused by: "
       "chunk palette has 4097 entries, more than the 4096 blocks that could use them"},
  };
  for (const Case& c : cases) {
    auto r = decode_chunk(blob_of(1, payload_of(c.parts)), POS, IDENTITY, {});
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().kind, CodecError::Kind::Payload) << c.name;
    EXPECT_EQ(display_chain(r.error()), c.chain) << c.name;
  }
}

// An index wider than 16 bits is a payload that decodes but fails validation; the rest of the
// payload is read first, and the material ids are translated first, so their errors come
// before it.
TEST(ChunkBlob, AnIndexWiderThanSixteenBitsFailsValidation) {
  const std::string too_wide =
      "chunk blob decoded but failed validation\n  caused by: packed block indices are malformed\n  caused by: "
      "entry width {} exceeds the maximum of 16 bits";
  auto wide = [](std::uint8_t bits, std::size_t words) {
    ChunkParts parts = Chunk::uniform(POS, STONE).to_parts();
    parts.bits_per_entry = bits;
    parts.words.assign(words, 0x0123456789ABCDEF);
    return parts;
  };
  ChunkParts unknown_material = wide(17, 64 * 17);
  unknown_material.palette[0].content = Whole{99};
  Bytes cut_short = payload_of(wide(17, 64 * 17));
  cut_short.resize(cut_short.size() - 2);
  struct Case {
    const char* name;
    Bytes blob;
    CodecError::Kind kind;
    std::string chain;
  };
  const Case cases[] = {
      {"width 17 with its 1,088 words", blob_of(1, payload_of(wide(17, 64 * 17))), CodecError::Kind::Invalid,
       fmt::format(fmt::runtime(too_wide), 17)},
      {"width 17 without words", blob_of(1, payload_of(wide(17, 0))), CodecError::Kind::Invalid,
       fmt::format(fmt::runtime(too_wide), 17)},
      {"width 255 with five words", blob_of(1, payload_of(wide(255, 5))), CodecError::Kind::Invalid,
       fmt::format(fmt::runtime(too_wide), 255)},
      {"width 17 in format 0", blob_of(0, payload_of(wide(17, 64 * 17), false)), CodecError::Kind::Invalid,
       fmt::format(fmt::runtime(too_wide), 17)},
      {"width 17 and an unknown material", blob_of(1, payload_of(unknown_material)), CodecError::Kind::Materials,
       "could not translate material ids\n  caused by: world material id 99 is not in this world's id table"},
      {"width 17 and the payload cut short", blob_of(1, cut_short), CodecError::Kind::Payload,
       "chunk blob payload is malformed\n  caused by: unexpected end of input"},
  };
  for (const Case& c : cases) {
    auto r = decode_chunk(c.blob, POS, IDENTITY, {});
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().kind, c.kind) << c.name;
    EXPECT_EQ(display_chain(r.error()), c.chain) << c.name;
  }
}

// What a damaged blob makes the decoder allocate: the bytes taken from operator new,
// which the zstd decoder uses too.
TEST(ChunkBlob, HostileBlobsAreRefusedWithinTheirMemoryBound) {
  // A frame that declares 4 MiB of content and ends after its header (no window beyond
  // 4 MiB, no blocks): 12 bytes with the blob header.
  const Bytes no_blocks{1, 0, 0x28, 0xB5, 0x2F, 0xFD, 0x80, 0x50, 0x00, 0x00, 0x40, 0x00};
  // The same frame with one raw block of 3 bytes: complete, but it cannot hold 4 MiB.
  Bytes one_block = no_blocks;
  one_block.insert(one_block.end(), {0x19, 0x00, 0x00, 7, 7, 7});
  // A payload of exactly 4 MiB, nearly all of it one-byte index words, compresses to a
  // blob of about 150 bytes.
  Bytes words_payload{1, 0, STONE, 0x80, 0x20, 1};
  compact::Writer count;
  const std::size_t n_words = MAX_PAYLOAD - words_payload.size() - 4;
  count.len(n_words);
  ASSERT_EQ(count.data().size(), 4u);
  words_payload.insert(words_payload.end(), count.data().begin(), count.data().end());
  words_payload.resize(MAX_PAYLOAD, 0);
  const Bytes many_words = blob_of(1, words_payload);
  EXPECT_LT(many_words.size(), 200u);
  // The same at width 17, two words fewer for the empty row and free lists after them: its
  // words are read past, and nothing is sized by their count.
  Bytes wide_payload{1, 0, STONE, 0x80, 0x20, 17};
  compact::Writer wide_count;
  wide_count.len(n_words - 2);
  wide_payload.insert(wide_payload.end(), wide_count.data().begin(), wide_count.data().end());
  wide_payload.resize(MAX_PAYLOAD, 0);
  const Bytes many_wide_words = blob_of(1, wide_payload);
  ChunkParts wide_parts = Chunk::uniform(POS, STONE).to_parts();
  wide_parts.bits_per_entry = 17;
  wide_parts.words.assign(64 * 17, 0);  // one byte each: 1,088 bytes, where kept words would take 8,704
  const Bytes wide_index = blob_of(1, payload_of(wide_parts));
  const std::string too_wide =
      "chunk blob decoded but failed validation\n  caused by: packed block indices are malformed\n  caused by: "
      "entry width 17 exceeds the maximum of 16 bits";

  struct Case {
    const char* name;
    const Bytes& blob;
    CodecError::Kind kind;
    std::string chain;
    std::size_t bound;
  };
  const Case cases[] = {
      {"declared content, no blocks", no_blocks, CodecError::Kind::Decompress,
       "could not decompress chunk blob\n  caused by: zstd input ended inside a frame", 16 * 1024},
      {"declared content beyond its blocks", one_block, CodecError::Kind::Decompress,
       "could not decompress chunk blob\n  caused by: input is not valid zstd data: frame declares "
       "4194304 bytes of content, but its blocks hold at most 3",
       16 * 1024},
      {"4 MiB of one-byte words", many_words, CodecError::Kind::Payload,
       fmt::format("chunk blob payload is malformed\n  caused by: value {} is out of range\n  "
                   "caused by: expected 64 packed words, found {}",
                   n_words, n_words),
       MAX_PAYLOAD + 16 * 1024},
      {"4 MiB of one-byte words at width 17", many_wide_words, CodecError::Kind::Invalid, too_wide,
       MAX_PAYLOAD + 16 * 1024},
      {"a full index at width 17", wide_index, CodecError::Kind::Invalid, too_wide, 6 * 1024},
  };
  // The thread's decompressor is made by the first decoding; it is not what is measured.
  ASSERT_TRUE(decode_chunk(*encode_chunk(varied(), IDENTITY, nullptr), POS, IDENTITY, {}));
  for (const Case& c : cases) {
    test_support::AllocMeter meter;
    auto r = decode_chunk(c.blob, POS, IDENTITY, {});
    const std::size_t peak = meter.peak();
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().kind, c.kind) << c.name;
    EXPECT_EQ(display_chain(r.error()), c.chain) << c.name;
    EXPECT_LE(peak, c.bound) << c.name;
    EXPECT_LE(meter.total(), c.bound) << c.name;
  }
}

// The largest mixed table stored parts may hold: 65,536 rows, every one of them freed. It
// is valid, and it is decoded holding no more than the payload, the rows themselves and a
// small constant: the table is not grown step by step with old and new rows held together.
TEST(ChunkBlob, AFullMixedTableDecodesWithinThePayloadAndItsRows) {
  ChunkParts parts = Chunk::uniform(POS, STONE).to_parts();
  constexpr std::size_t ROWS = chunk::MixedTable::MAX_ROWS;
  block::Cells cells{};
  cells.fill(DIRT);
  cells[0] = STONE;
  parts.mixed.assign(ROWS, cells);
  for (std::size_t s = 0; s < ROWS; ++s) parts.mixed_free.push_back(static_cast<std::uint16_t>(s));
  const Bytes payload = payload_of(parts);
  ASSERT_LT(payload.size(), MAX_PAYLOAD);
  const Bytes blob = blob_of(1, payload);

  // The thread's decompressor is made by the first decoding; it is not what is measured.
  ASSERT_TRUE(decode_chunk(*encode_chunk(varied(), IDENTITY, nullptr), POS, IDENTITY, {}));
  test_support::AllocMeter meter;
  auto r = decode_chunk(blob, POS, IDENTITY, {});
  const std::size_t peak = meter.peak();
  ASSERT_TRUE(r) << display_chain(r.error());
  EXPECT_EQ(r->mixed().rows().size(), ROWS);
  EXPECT_EQ(r->mixed().free_slots().size(), ROWS);
  EXPECT_LE(peak, payload.size() + ROWS * sizeof(block::Cells) + 512 * 1024);
}

}  // namespace
}  // namespace vossik_core::persist::codec
