/*
 * Tests for the compact binary format: Writer encodes varints, zigzag signed integers, fixed-width
 * little-endian floats, and length-prefixed strings and byte strings, and Reader decodes them,
 * reporting failures as DecodeError kinds with messages. Each test writes or hand-builds bytes,
 * reads them back, and checks the value, the error kind or message, and the reader's position.
 * Records declared with VOSSIK_COMPACT_FIELDS are encoded by put and decoded by get. The record
 * tests check that refusals carry the checked reader's errors and that reading stops at the
 * record's end. The last test checks that encode_all_to_vector_after yields the Writer's bytes
 * behind a zeroed head.
 */
#include "core/compact.hpp"
#include "core/compact_fields.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <random>

namespace vossik_core::compact {
namespace {

using Bytes = std::vector<std::uint8_t>;
using Kind = DecodeError::Kind;

// Each value is checked both ways: the Writer must produce exactly these bytes, and a Reader must
// consume all of them. For 300, the low seven bits 0x2C get the continuation bit and become 0xAC,
// and 300 >> 7 = 2 becomes the last byte 0x02.
TEST(CompactVarint, EncodesLittleEndianBase128) {
  struct Case {
    std::uint64_t value;
    Bytes bytes;
  };
  const Case cases[] = {
      {0, {0x00}},
      {127, {0x7F}},
      {128, {0x80, 0x01}},
      {300, {0xAC, 0x02}},
      {65535, {0xFF, 0xFF, 0x03}},
      {0xFFFFFFFFull, {0xFF, 0xFF, 0xFF, 0xFF, 0x0F}},
      {std::numeric_limits<std::uint64_t>::max(), {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01}},
  };
  for (const auto& c : cases) {
    Writer w;
    w.u64(c.value);
    EXPECT_EQ(w.data(), c.bytes) << c.value;
    Reader r(c.bytes);
    EXPECT_EQ(r.u64().value(), c.value);
    EXPECT_TRUE(r.at_end());
  }
}

// Each width caps the bits its last byte may carry. A u16 takes 7 + 7 + 2 bits, so a third byte
// above 0x03 is refused. A u32 allows at most 0x0F in its fifth byte, and a u64 at most 0x01 in
// its tenth. Running out of input mid-varint is UnexpectedEnd, not MalformedVarint.
TEST(CompactVarint, PerWidthLimits) {
  struct Case {
    const char* name;
    Bytes bytes;
    int width;  // 16, 32 or 64
    bool ok;
    Kind kind;
  };
  // A case's kind is compared only when ok is false, so the accepted cases' kinds are never
  // checked.
  const Case cases[] = {
      {"u16 max", {0xFF, 0xFF, 0x03}, 16, true, Kind::MalformedVarint},
      {"u16 third byte 4", {0xFF, 0xFF, 0x04}, 16, false, Kind::MalformedVarint},
      {"u16 four bytes", {0x80, 0x80, 0x80, 0x00}, 16, false, Kind::MalformedVarint},
      {"u32 fifth byte 15", {0xFF, 0xFF, 0xFF, 0xFF, 0x0F}, 32, true, Kind::MalformedVarint},
      {"u32 fifth byte 16", {0xFF, 0xFF, 0xFF, 0xFF, 0x10}, 32, false, Kind::MalformedVarint},
      {"u32 six bytes", {0x80, 0x80, 0x80, 0x80, 0x80, 0x00}, 32, false, Kind::MalformedVarint},
      {"u64 tenth byte 2",
       {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x02},
       64,
       false,
       Kind::MalformedVarint},
      {"u64 eleven bytes",
       {0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x00},
       64,
       false,
       Kind::MalformedVarint},
      {"empty", {}, 32, false, Kind::UnexpectedEnd},
      {"ends in continuation", {0x80}, 32, false, Kind::UnexpectedEnd},
      {"non-canonical zero accepted", {0x80, 0x00}, 16, true, Kind::MalformedVarint},
      {"u16 two bytes", {0xAC, 0x02}, 16, true, Kind::MalformedVarint},
      {"u32 ends after four", {0xFF, 0xFF, 0xFF, 0xFF}, 32, false, Kind::UnexpectedEnd},
      {"u64 nine bytes", {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F}, 64, true, Kind::MalformedVarint},
      {"u64 max", {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01}, 64, true, Kind::MalformedVarint},
  };
  for (const auto& c : cases) {
    // The plain reader, and the record field reader (which reads well-formed varints on a
    // path of its own), must agree on the value, the error and where they stop.
    Reader r(c.bytes);
    Reader fields(c.bytes);
    bool ok = false;
    Kind kind = Kind::UnexpectedEnd;
    std::uint64_t value = 0;
    // Records the plain reader's outcome in ok, value and kind. The field reader must then match
    // it: the same success, the same value after widening to u64, the same error kind on failure
    // and the same position on success.
    auto check = [&](const auto& got, auto field) {
      ok = got.has_value();
      if (ok) value = *got;
      if (!ok) kind = got.error().kind;
      EXPECT_EQ(field.has_value(), ok) << c.name;
      if (field && ok) {
        EXPECT_EQ(static_cast<std::uint64_t>(*field), value) << c.name;
      }
      if (!field && !ok) {
        EXPECT_EQ(field.error().kind, kind) << c.name;
      }
      if (ok) {
        EXPECT_EQ(fields.position(), r.position()) << c.name;
      }
    };
    // Only the read for the case's width runs, and both readers start at the beginning of the same
    // bytes.
    if (c.width == 16) check(r.u16(), get<std::uint16_t>(fields));
    if (c.width == 32) check(r.u32(), get<std::uint32_t>(fields));
    if (c.width == 64) check(r.u64(), get<std::uint64_t>(fields));
    EXPECT_EQ(ok, c.ok) << c.name;
    if (!c.ok) {
      EXPECT_EQ(kind, c.kind) << c.name;
    }
  }
}

// Zigzag keeps small magnitudes short, and the checks below pin -1 to 0x01 and 1 to 0x02. Every
// value listed fits in int32, so the i32 cast keeps it unchanged.
TEST(CompactSigned, ZigZagRoundTrips) {
  const std::int64_t values[] = {
      0, -1, 1, -2, 63, -64, 64, std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max()};
  for (auto v : values) {
    Writer w;
    w.i32(static_cast<std::int32_t>(v));
    w.i64(v);
    Reader r(w.data());
    EXPECT_EQ(r.i32().value(), v);
    EXPECT_EQ(r.i64().value(), v);
  }
  // One Writer accumulates both values, so the second check still sees the first byte in front.
  Writer w;
  w.i32(-1);
  EXPECT_EQ(w.data(), Bytes{0x01});
  w.i32(1);
  EXPECT_EQ(w.data(), (Bytes{0x01, 0x02}));
  // The int64 minimum is round-tripped on its own because it cannot pass through the i32 cast in
  // the loop above.
  Writer m;
  m.i64(std::numeric_limits<std::int64_t>::min());
  Reader r(m.data());
  EXPECT_EQ(r.i64().value(), std::numeric_limits<std::int64_t>::min());
}

// Floats are compared by bit pattern rather than with ==. That way NaN, which never equals itself,
// and -0.0, which equals 0.0, are still checked exactly.
TEST(CompactFloat, BitsSurvive) {
  const float floats[] = {0.0f,
                          -0.0f,
                          1.5f,
                          std::numeric_limits<float>::quiet_NaN(),
                          std::numeric_limits<float>::infinity(),
                          std::numeric_limits<float>::denorm_min()};
  for (float f : floats) {
    Writer w;
    w.f32(f);
    w.f64(static_cast<double>(f));
    // f32 and f64 are fixed width, 4 and 8 bytes, whatever the value.
    ASSERT_EQ(w.size(), 12u);
    Reader r(w.data());
    EXPECT_EQ(std::bit_cast<std::uint32_t>(r.f32().value()), std::bit_cast<std::uint32_t>(f));
    EXPECT_EQ(std::bit_cast<std::uint64_t>(r.f64().value()), std::bit_cast<std::uint64_t>(static_cast<double>(f)));
  }
  // 1.0f has the bit pattern 0x3F800000, written least significant byte first.
  Writer w;
  w.f32(1.0f);
  EXPECT_EQ(w.data(), (Bytes{0x00, 0x00, 0x80, 0x3F}));
}

// A bool and an option tag accept only 0 and 1. variant(n) accepts tags below n, so with n = 3,
// tag 2 passes and tag 3 is refused.
TEST(CompactScalars, BoolOptionVariantRefusals) {
  EXPECT_EQ(Reader(Bytes{2}).boolean().error().kind, Kind::BadBool);
  EXPECT_EQ(Reader(Bytes{2}).option().error().kind, Kind::BadOptionTag);
  EXPECT_EQ(Reader(Bytes{3}).variant(3).error().kind, Kind::UnknownVariant);
  EXPECT_EQ(Reader(Bytes{2}).variant(3).value(), 2u);
  EXPECT_TRUE(Reader(Bytes{1}).boolean().value());
  EXPECT_FALSE(Reader(Bytes{0}).option().value());
}

// Strings and byte strings carry a varint byte length first. finish succeeds because both were
// read to the end.
TEST(CompactStrings, Utf8AndLengths) {
  Writer w;
  w.str("héllo");
  w.bytes(Bytes{1, 2, 3});
  Reader r(w.data());
  EXPECT_EQ(r.str().value(), "héllo");
  EXPECT_EQ(r.bytes().value(), (Bytes{1, 2, 3}));
  EXPECT_TRUE(r.finish().has_value());

  struct Case {
    const char* name;
    Bytes bytes;
    Kind kind;
  };
  // The first byte or bytes of each case are the declared length. A length the input cannot hold
  // is TooLong, including the ten-byte u64 maximum. A length that fits, but covers bytes that are
  // not valid UTF-8 (such as a cut-off three-byte sequence), is InvalidUtf8.
  const Case cases[] = {
      {"lone continuation", {1, 0x80}, Kind::InvalidUtf8},
      {"overlong slash", {2, 0xC0, 0xAF}, Kind::InvalidUtf8},
      {"surrogate", {3, 0xED, 0xA0, 0x80}, Kind::InvalidUtf8},
      {"beyond U+10FFFF", {4, 0xF4, 0x90, 0x80, 0x80}, Kind::InvalidUtf8},
      {"truncated sequence", {2, 0xE2, 0x82}, Kind::InvalidUtf8},
      {"length beyond input", {5, 'a', 'b'}, Kind::TooLong},
      {"huge length", {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01}, Kind::TooLong},
  };
  for (const auto& c : cases) {
    auto got = Reader(c.bytes).str();
    ASSERT_FALSE(got.has_value()) << c.name;
    EXPECT_EQ(got.error().kind, c.kind) << c.name;
  }
}

// len(size) reads a count and refuses it when count times size exceeds the bytes that remain. 0xE8
// 0x07 decodes to 0x68 + 7 * 128 = 1000 with 8 bytes left, so size 1 fails. In the second input, 8
// elements of size 1 fit exactly, but size 2 would need 16 bytes.
TEST(CompactLen, NeverPromisesMoreThanTheInputHolds) {
  // A sequence of 1000 u32 elements cannot be in 10 bytes.
  Bytes input = {0xE8, 0x07, 0, 0, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(Reader(input).len(1).error().kind, Kind::TooLong);
  EXPECT_EQ(Reader(input).len(0).value(), 1000u);  // zero-sized elements: count only
  Bytes eight = {8, 0, 0, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(Reader(eight).len(1).value(), 8u);
  EXPECT_EQ(Reader(eight).len(2).error().kind, Kind::TooLong);
}

TEST(CompactReader, FinishRefusesTrailingBytes) {
  Bytes input = {1, 2};
  Reader r(input);
  ASSERT_TRUE(r.u8().has_value());
  EXPECT_EQ(r.finish().error().kind, Kind::TrailingBytes);
  // The message counts the single unread byte.
  EXPECT_EQ(r.finish().error().message(), "1 trailing bytes");
}

// The fixed seed makes all 2000 rounds repeat the same inputs. Each round feeds up to 23 random
// bytes to a random mix of reads, discards their results, and passes as long as nothing crashes.
TEST(CompactReader, RandomGarbageNeverCrashes) {
  std::mt19937_64 rng(7);
  for (int round = 0; round < 2000; ++round) {
    Bytes input(rng() % 24);
    for (auto& b : input) b = static_cast<std::uint8_t>(rng());
    Reader r(input);
    for (int step = 0; step < 16 && !r.at_end(); ++step) {
      switch (rng() % 6) {
        case 0: (void)r.str(); break;
        case 1: (void)r.bytes(); break;
        case 2: (void)r.u64(); break;
        case 3: (void)r.f64(); break;
        case 4: (void)r.len(4); break;
        default: (void)r.array<3>(); break;
      }
    }
  }
}

// A fixed-size record: read first without a Result, then again on the checked path when
// that read stops, so a refusal carries the checked reader's error.
struct Bounded {
  std::uint8_t a = 0;
  std::uint16_t b = 0;
  std::optional<std::int32_t> c;
  bool d = false;
  std::array<float, 2> e{};
  // The order in this list is the wire order: the test bytes below hold a, b, c, d and e in that
  // sequence.
  VOSSIK_COMPACT_FIELDS(Bounded, a, b, c, d, e);
};

TEST(CompactBoundedRecord, RefusesAsTheCheckedReaderAndStopsPastItself) {
  struct Case {
    const char* why;
    Bytes bytes;
    std::string error;  // empty: read, leaving the last byte
  };
  // a=7, b=300, c present -2, d true, e two zero floats, then one byte after the record.
  const Bytes good = {7, 0xAC, 0x02, 1, 3, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0xEE};
  // Copies the good record with one byte replaced, so each failure comes after fields that read
  // correctly.
  auto with = [&good](std::size_t at, std::uint8_t byte) {
    Bytes b = good;
    b[at] = byte;
    return b;
  };
  // The good bytes are 15 long. Index 3 is the option tag and index 5 is the bool. Cutting at 10
  // bytes keeps the first float and drops the second. The last case reads b = 1 and a present tag,
  // then an i32 varint six bytes long.
  const Case cases[] = {
      {"well formed, with a byte after it", good, ""},
      {"well formed, ending the input", Bytes(good.begin(), good.end() - 1), ""},
      {"a two-byte u16 at the input's end", {7, 0xAC}, "unexpected end of input"},
      {"a u16 whose third byte is past its range", {7, 0xFF, 0xFF, 0x04}, "malformed varint"},
      {"option tag 2", with(3, 2), "bad option tag 2"},
      {"bool 2 after a good option", with(5, 2), "bad bool 2"},
      {"a float cut short", Bytes(good.begin(), good.begin() + 10), "unexpected end of input"},
      {"an i32 of six bytes", {7, 1, 1, 0x80, 0x80, 0x80, 0x80, 0x80, 0x01}, "malformed varint"},
  };
  for (const auto& c : cases) {
    Reader r(c.bytes);
    // On success the reader must stop just before the trailing 0xEE, at index 14.
    auto v = get<Bounded>(r);
    if (c.error.empty()) {
      ASSERT_TRUE(v.has_value()) << c.why << ": " << v.error().message();
      EXPECT_EQ(*v, (Bounded{7, 300, -2, true, {0, 0}})) << c.why;
      EXPECT_EQ(r.position(), good.size() - 1) << c.why;
    } else {
      ASSERT_FALSE(v.has_value()) << c.why;
      EXPECT_EQ(v.error().message(), c.error) << c.why;
    }
  }
}

// A record holding a byte string between fixed-size fields: read in one pass without a
// Result as well, the byte string copied straight from the input.
struct WithBlob {
  std::int32_t a = 0;
  Bytes blob;
  std::array<std::uint8_t, 3> tint{};
  std::optional<Bounded> tail;
  VOSSIK_COMPACT_FIELDS(WithBlob, a, blob, tint, tail);
};

// Encodes a record with put and returns the Writer's bytes.
Bytes written(const WithBlob& v) {
  Writer w;
  put(w, v);
  return w.data();
}

TEST(CompactBlobRecord, RefusesAsTheCheckedReaderAndStopsPastItself) {
  const WithBlob small{-3, {1, 2, 3, 4, 5}, {9, 8, 7}, Bounded{7, 300, -2, true, {0, 0}}};
  WithBlob large = small;
  // 300 blob bytes need a two-byte length, 0xAC 0x02, and the empty tail encodes as its tag alone.
  large.blob.assign(300, 0x5A);
  large.tail.reset();
  // a, the blob's length and 5 bytes, the tint, the tail's tag and its 14 bytes, then one
  // byte after the record.
  Bytes good = written(small);
  // The extra 0xEE checks that decoding stops at the record's end rather than consuming what
  // follows.
  good.push_back(0xEE);
  Bytes good_large = written(large);
  good_large.push_back(0xEE);
  // In the small encoding, a = -3 zigzags to the single byte 5. The blob length sits at index 1
  // and its bytes at 2 to 6. The tint takes 7 to 9, the tail's option tag sits at 10, and the
  // Bounded record spans 11 to 24, so index 16 is its bool.
  auto with = [&good](std::size_t at, std::uint8_t byte) {
    Bytes b = good;
    b[at] = byte;
    return b;
  };
  struct Case {
    const char* why;
    Bytes bytes;
    std::optional<WithBlob> expected;  // none: refused with `error`
    std::string error;
  };
  // A blob length beyond the remaining input is reported as a declared length. A shortage in a
  // fixed-size field after the blob is reported as an unexpected end.
  const Case cases[] = {
      {"well formed, with a byte after it", good, small, ""},
      {"well formed, ending the input", Bytes(good.begin(), good.end() - 1), small, ""},
      {"a blob with a two-byte length and no tail", good_large, large, ""},
      {"a blob length past the input", with(1, 0x7F), std::nullopt, "declared length 127 exceeds the input"},
      {"the input ending inside the blob", Bytes(good.begin(), good.begin() + 4), std::nullopt,
       "declared length 5 exceeds the input"},
      {"the input ending inside the length", {5, 0x80}, std::nullopt, "unexpected end of input"},
      {"a length of eleven bytes",
       {5, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00},
       std::nullopt,
       "malformed varint"},
      {"the tint cut short after the blob", Bytes(good.begin(), good.begin() + 9), std::nullopt,
       "unexpected end of input"},
      {"option tag 2 after the blob", with(10, 2), std::nullopt, "bad option tag 2"},
      {"bool 2 in the tail", with(16, 2), std::nullopt, "bad bool 2"},
  };
  for (const auto& c : cases) {
    Reader r(c.bytes);
    auto v = get<WithBlob>(r);
    if (c.expected) {
      ASSERT_TRUE(v.has_value()) << c.why << ": " << v.error().message();
      EXPECT_EQ(*v, *c.expected) << c.why;
      // The expected position is the record's own encoded size, which leaves out the trailing
      // 0xEE.
      EXPECT_EQ(r.position(), written(*c.expected).size()) << c.why;
    } else {
      ASSERT_FALSE(v.has_value()) << c.why;
      EXPECT_EQ(v.error().message(), c.error) << c.why;
    }
  }
}

// Encoded in one pass into a vector (staged around a long byte string, or straight into
// zeroed room when too much else comes with it): the same bytes as the Writer, after `head`
// zero bytes.
struct Wide {
  Bytes first;
  std::string text;
  Bytes second;
  std::vector<std::int32_t> list;
  std::optional<Bounded> tail;
  VOSSIK_COMPACT_FIELDS(Wide, first, text, second, list, tail);
};

TEST(CompactEncodeToVector, WritesTheWritersBytesAfterTheHead) {
  const Bytes blob(3072, 0xA5);
  const Bytes short_blob(100, 0x3C);
  const Bounded tail{255, 65535, std::numeric_limits<std::int32_t>::min(), true, {1.5F, -0.0F}};
  struct Case {
    const char* why;
    Wide value;
  };
  // The cases vary where the long blobs sit and how much else comes with them. The 250 and 251
  // text-byte cases differ by one byte, so a size cutoff between them would show up as a mismatch
  // with the Writer. Each -(1 << 30) zigzags to 2^31 - 1, a five-byte varint, so the 80-element
  // list adds 400 bytes.
  const Case cases[] = {
      {"nothing but lengths and a tag", Wide{}},
      {"small fields only", Wide{short_blob, "abc", {1, 2}, {-1, 1 << 30}, tail}},
      {"a long blob first, small fields around it", Wide{blob, "abc", {}, {7}, tail}},
      {"a long blob after a short one", Wide{short_blob, "", blob, {}, tail}},
      {"a long blob and 250 more text bytes", Wide{blob, std::string(250, 'x'), {}, {}, std::nullopt}},
      {"a long blob and 251 more text bytes", Wide{blob, std::string(251, 'x'), {}, {}, std::nullopt}},
      {"a long blob and 300 more text bytes", Wide{blob, std::string(300, 'x'), {}, {5}, tail}},
      {"two long blobs", Wide{blob, "", blob, {}, tail}},
      {"a long blob and many wide numbers", Wide{blob, "", {}, std::vector<std::int32_t>(80, -(1 << 30)), tail}},
  };
  for (const auto& c : cases) {
    Writer w;
    put(w, c.value);
    // Heads of 0 and 4 check that the leading zero bytes stay in place and that the encoding
    // starts right after them.
    for (const std::size_t head : {0, 4}) {
      Bytes expected(head, 0);
      expected.insert(expected.end(), w.data().begin(), w.data().end());
      EXPECT_EQ(encode_all_to_vector_after(head, c.value), expected) << c.why << ", head " << head;
    }
    // Decoding the Writer's bytes must give back the same value, so the encoding is also checked
    // as a round trip.
    Reader r(w.data());
    auto back = get<Wide>(r);
    ASSERT_TRUE(back.has_value()) << c.why;
    EXPECT_EQ(*back, c.value) << c.why;
  }
}

}  // namespace
}  // namespace vossik_core::compact
