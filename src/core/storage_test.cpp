/*
 * Checks the value encoding byte for byte with round trips, the error kind for each damaged input,
 * equality of numbers as floats, and quota refusal at the ends of the 64-bit range.
 */
#include "core/storage.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <optional>

namespace vossik_core::storage {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Text writes index 0, a length and the bytes; a number writes its 8 bytes little-endian. Each
// round trip must give back an equal value and consume every byte.
TEST(StorageValue, EncodesAsItsVariantIndexThenThePayload) {
  struct Case {
    Value value;
    Bytes bytes;
  } cases[] = {
      {Value::text("abc"), {0x00, 0x03, 0x61, 0x62, 0x63}},
      {Value::text(""), {0x00, 0x00}},
      {Value::number(1.5), {0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xF8, 0x3F}},
      {Value::boolean(true), {0x02, 0x01}},
      {Value::boolean(false), {0x02, 0x00}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.value.encoded(), c.bytes);
    compact::Reader r(c.bytes);
    auto back = Value::decode(r);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, c.value);
    EXPECT_TRUE(r.at_end());
  }
}

// Each damaged input fails with its own kind: an index past 2, a number one byte short, a missing
// or out-of-range bool byte, a length past the bytes left, non-UTF-8 text, or a bad varint. A
// value followed by a stray byte decodes and leaves that byte unread.
TEST(StorageValue, RefusesDamagedBytesAndIgnoresTrailingOnes) {
  struct Case {
    Bytes bytes;
    compact::DecodeError::Kind kind;
  } refused[] = {
      {{}, compact::DecodeError::Kind::UnexpectedEnd},
      {{0x03}, compact::DecodeError::Kind::UnknownVariant},
      {{0x01, 0, 0, 0, 0, 0, 0, 0}, compact::DecodeError::Kind::UnexpectedEnd},
      {{0x02}, compact::DecodeError::Kind::UnexpectedEnd},
      {{0x02, 0x02}, compact::DecodeError::Kind::BadBool},
      {{0x00, 0x05, 'a'}, compact::DecodeError::Kind::TooLong},
      {{0x00, 0x01, 0xFF}, compact::DecodeError::Kind::InvalidUtf8},
      {{0x80, 0x80, 0x80, 0x80, 0x10}, compact::DecodeError::Kind::MalformedVarint},
  };
  for (const auto& c : refused) {
    compact::Reader r(c.bytes);
    auto v = Value::decode(r);
    ASSERT_FALSE(v) << testing::PrintToString(c.bytes);
    EXPECT_EQ(v.error().kind, c.kind) << testing::PrintToString(c.bytes);
  }
  Bytes trailing{0x02, 0x01, 0xFF};
  compact::Reader r(trailing);
  EXPECT_EQ(*Value::decode(r), Value::boolean(true));
}

// Defaulted equality compares the variants, so double's == applies: 0 equals -0, NaN never equals
// itself, and a number never equals a boolean.
TEST(StorageValue, NumbersCompareAsFloats) {
  EXPECT_EQ(Value::number(0.5), Value::number(0.5));
  EXPECT_EQ(Value::number(0.0), Value::number(-0.0));
  EXPECT_NE(Value::number(std::nan("")), Value::number(std::nan("")));
  EXPECT_NE(Value::number(1.0), Value::boolean(true));
  EXPECT_NE(Value::text("a"), Value::text("b"));
}

// The quota's arithmetic at the ends of its range: counts near the largest integer neither
// wrap into a pass nor into a refusal of what shrinks.
TEST(StorageQuota, RefusalOfHoldsAtTheEndsOfTheRange) {
  constexpr std::uint64_t top = std::numeric_limits<std::uint64_t>::max();
  struct Case {
    const char* why;
    std::uint64_t held, before, after, quota;
    std::optional<QuotaRefusal> refusal;
  } cases[] = {
      {"growth to the quota exactly", 900, 100, 200, 1'000, std::nullopt},
      {"growth a byte past it", 900, 100, 201, 1'000, QuotaRefusal{800, 201}},
      {"a key alone past the quota", 0, 0, 1'001, 1'000, QuotaRefusal{0, 1'001}},
      {"a held count past the quota may shrink", 5'000, 300, 299, 1'000, std::nullopt},
      {"and may rewrite as long", 5'000, 300, 300, 1'000, std::nullopt},
      {"but not grow", 5'000, 300, 301, 1'000, QuotaRefusal{4'700, 301}},
      {"a count near the top does not wrap into a pass", top - 10, 0, 20, top, QuotaRefusal{top - 10, 20}},
      {"a key near the top does not wrap into a pass", 20, 0, top - 10, top, QuotaRefusal{20, top - 10}},
      {"the top itself fits a quota of the top", top - 20, 0, 20, top, std::nullopt},
      {"a before larger than held does not underflow", 10, 50, 60, 1'000, std::nullopt},
      {"nor when past the quota", 10, 50, 2'000, 1'000, QuotaRefusal{0, 2'000}},
  };
  // Worked case: held 900, before 100, after 201 gives others 800. 201 fits the quota of 1000, but
  // 800 > 1000 - 201, so the refusal is {800, 201}. With before 50 and held 10, others is 10 - 10
  // = 0.
  for (const auto& c : cases) EXPECT_EQ(refusal_of(c.held, c.before, c.after, c.quota), c.refusal) << c.why;
}

}  // namespace
}  // namespace vossik_core::storage
