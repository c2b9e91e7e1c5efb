/*
 * Tests the container record against a small hand-made example and against round trips through
 * encode. The fixture supplies the translating material map and the example without its leading
 * version byte, which tests pass to decode as a separate argument. The cases cover decoding to
 * different slot counts, version and truncation errors, the version 1 layout, and drop counting on
 * both decode and encode.
 */
#include "core/persist/containers.hpp"

#include <gtest/gtest.h>

#include "core/persist/records_test_support.hpp"

namespace vossik_core::persist::containers {
namespace {

using inventory::Stack;
using inventory::slots::View;
using testing::Bytes;
using testing::cat;
using testing::str;

// The worked example: three slots, 54 units of world material 7 in the middle one.
const Bytes EXAMPLE{0x02, 0x03, 0x00, 0x01, 0x07, 0x36, 0x00, 0x00, 0x00, 0x00};

// Sets only material and units, leaving shape, cells and detail empty, so equality checks compare
// just those two fields.
Stack stack_of(std::uint16_t material, std::uint32_t units) {
  Stack s;
  s.material = material;
  s.units = units;
  return s;
}

class Containers : public ::testing::Test {
 protected:
  MaterialMap map = testing::translating_map();
  std::span<const std::uint8_t> record = std::span(EXAMPLE).subspan(1);
};

TEST_F(Containers, TheWorkedExampleDecodesToAnySlotCountAndEncodesBack) {
  auto three = decode(EXAMPLE[0], record, "chest", 3, map);
  ASSERT_TRUE(three) << three.error().message();
  EXPECT_EQ(three->dropped, 0u);
  EXPECT_EQ(three->view, (View{"chest", {std::nullopt, stack_of(3, 54), std::nullopt}}));
  // Re-encoding the decoded view must reproduce the record exactly, so nothing is lost in the
  // round trip.
  EXPECT_EQ(encode(three->view, map).bytes, Bytes(record.begin(), record.end()));

  // The same record decoded into 256 slots fills only slot 1, since decode starts from an
  // all-empty view and places stacks by index.
  auto wide = decode(2, record, "chest", DEFAULT_SLOTS, map);
  ASSERT_TRUE(wide);
  ASSERT_EQ(wide->view.slots.size(), 256u);
  EXPECT_EQ(wide->view.slots[1], stack_of(3, 54));
  EXPECT_EQ(std::count(wide->view.slots.begin(), wide->view.slots.end(), std::nullopt), 255);
}

TEST_F(Containers, RefusesUnknownVersionsAndRecordsThatDoNotDecode) {
  auto v3 = decode(3, record, "c", 3, map);
  ASSERT_FALSE(v3);
  EXPECT_EQ(v3.error().kind, ContainerError::Kind::UnsupportedVersion);
  EXPECT_EQ(v3.error().message(), "container data is version 3; this build writes 2");
  EXPECT_FALSE(decode(0, record, "c", 3, map));

  auto empty = decode(2, {}, "c", 3, map);
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().kind, ContainerError::Kind::Undecodable);
  EXPECT_EQ(empty.error().message(), "container data version 2 did not decode");

  // Every proper prefix of the record must fail, so a truncated record is never taken for a
  // shorter valid one.
  for (std::size_t n = 0; n < record.size(); ++n) {
    EXPECT_FALSE(decode(2, record.first(n), "c", 3, map)) << n;
  }
  const Bytes garbage[] = {{0xFF, 0xFF, 0xFF, 0xFF, 0x0F}, {0x01, 0x02}, {0x01, 0x01, 0x80, 0x80, 0x80}};
  for (const auto& g : garbage) EXPECT_FALSE(decode(2, g, "c", 3, map));
  // Bytes after the record are ignored.
  Bytes longer(record.begin(), record.end());
  longer.push_back(0x42);
  EXPECT_TRUE(decode(2, longer, "c", 3, map));
}

TEST_F(Containers, Version1StacksHaveADetailAndNoCells) {
  Bytes v1 = cat({{0x01, 0x01, 0x07, 0x36, 0x00, 0x01}, str("x")});
  auto d = decode(1, v1, "c", 1, map);
  ASSERT_TRUE(d) << d.error().message();
  Stack want = stack_of(3, 54);
  want.detail = "x";
  EXPECT_EQ(d->view.slots[0], want);
  EXPECT_FALSE(decode(2, v1, "c", 1, map));  // version 2 expects a cells tag after it
}

TEST_F(Containers, StacksBeyondTheSlotCountOrWithoutACounterpartAreCounted) {
  View stored = View::empty("c", 30);
  for (std::size_t i = 0; i < 30; i += 2) stored.slots[i] = stack_of(2, static_cast<std::uint32_t>(i + 1));
  auto bytes = encode(stored, map).bytes;

  auto d = decode(2, bytes, "c", 27, map);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->view.slots.size(), 27u);
  for (std::size_t i = 0; i < 27; ++i) EXPECT_EQ(d->view.slots[i], stored.slots[i]) << i;
  EXPECT_EQ(d->dropped, 1u);  // slot 28 holds a stack; 27 and 29 are empty

  // With zero slots, each of the 15 stored stacks (the even indices below 30) falls past the count
  // and is dropped, yet decode still succeeds.
  auto none = decode(2, bytes, "c", 0, map);
  ASSERT_TRUE(none);
  EXPECT_EQ(none->dropped, 15u);

  // The record's one stack cannot be thawed, so it is counted and slot 0 stays empty while decode
  // still succeeds.
  Bytes unknown{0x02, 0x01, 0x09, 0x01, 0x00, 0x00, 0x00, 0x00};
  auto u = decode(2, unknown, "c", 2, map);
  ASSERT_TRUE(u);
  EXPECT_EQ(u->dropped, 1u);
  EXPECT_FALSE(u->view.slots[0]);
}

TEST_F(Containers, EncodingWritesEverySlotAndLeavesOutStacksItCannotName) {
  // An all-empty view still writes something for each slot, so five empty slots give a non-empty
  // record with nothing dropped.
  auto empty = encode(View::empty("c", 5), map);
  EXPECT_EQ(empty.bytes, (Bytes{0x05, 0, 0, 0, 0, 0}));
  EXPECT_EQ(empty.dropped, 0u);

  // The first stack's material has no world id in the translating map, so encode leaves it out and
  // counts it; the second is written.
  auto e = encode(View{"c", {stack_of(4, 1), stack_of(2, 1)}}, map);
  EXPECT_EQ(e.dropped, 1u);
  EXPECT_EQ(e.bytes, (Bytes{0x02, 0x00, 0x01, 0x05, 0x01, 0x00, 0x00, 0x00}));
}

}  // namespace
}  // namespace vossik_core::persist::containers
