/*
 * Tests the version 3 player record against the translating map: a worked example that
 * round-trips, refusal of unknown versions and short or oversized input, the older version 1 and 2
 * layouts, how stored views are laid over a template inventory, and counting of stacks that have
 * no counterpart id. Each test decodes over the fixture's fresh player inventory unless it builds
 * its own template, and most tests encode first and then decode the result.
 */
#include "core/persist/playerdata.hpp"

#include <gtest/gtest.h>

#include "core/persist/records_test_support.hpp"

namespace vossik_core::persist::playerdata {
namespace {

using inventory::Stack;
using inventory::slots::Slots;
using inventory::slots::View;
using inventory::slots::ViewDef;
using testing::Bytes;
using testing::cat;
using testing::str;

// The worked example: one view "player:main" of two slots, 27 units of world material 5 in
// the first, nothing held.
const Bytes EXAMPLE{0x03, 0x01, 0x0B, 0x70, 0x6C, 0x61, 0x79, 0x65, 0x72, 0x3A, 0x6D, 0x61,
                    0x69, 0x6E, 0x02, 0x01, 0x05, 0x1B, 0x00, 0x00, 0x00, 0x00, 0x00};

// Sets only material and units, so the other stack fields keep their defaults; decoded stacks
// compare equal only if decode leaves those fields at their defaults too.
Stack stack_of(std::uint16_t material, std::uint32_t units) {
  Stack s;
  s.material = material;
  s.units = units;
  return s;
}

// Drops the leading version byte, because decode takes the version as its own argument. The blob
// must not be empty, since subspan(1) needs at least one byte.
std::span<const std::uint8_t> record_of(const Bytes& blob) { return std::span(blob).subspan(1); }

class PlayerData : public ::testing::Test {
 protected:
  // Runtime 2 and 3 have world ids, runtime 4 has none, and world 9 has no runtime id; the tests
  // below rely on these four cases.
  MaterialMap map = testing::translating_map();
  // The template every decode is laid over unless a test builds its own; the first test shows it
  // has one main view of 28 slots and nothing held.
  Slots fresh = Slots::for_player_sized(std::nullopt, {});
};

TEST_F(PlayerData, TheWorkedExampleDecodesOverAFreshInventoryAndEncodesBack) {
  // The stored main view has two slots but the result keeps the template's 28, so a stored view
  // shorter than the template does not shrink it.
  auto d = decode(EXAMPLE[0], record_of(EXAMPLE), fresh, map);
  ASSERT_TRUE(d) << d.error().message();
  EXPECT_EQ(d->dropped, 0u);
  ASSERT_EQ(d->slots.views.size(), 1u);
  const View& main = d->slots.views[0];
  ASSERT_EQ(main.slots.size(), 28u);
  EXPECT_EQ(main.slots[0], stack_of(2, 27));
  for (std::size_t i = 1; i < 28; ++i) EXPECT_FALSE(main.slots[i]) << i;
  EXPECT_FALSE(d->slots.held);

  // Re-encoding writes all 28 slots of the decoded view, so these bytes are longer than EXAMPLE:
  // one filled slot, 27 empty slots, then the held marker.
  auto e = encode(d->slots, map);
  EXPECT_EQ(e.dropped, 0u);
  Bytes expected = cat({{0x01}, str("player:main"), {0x1C, 0x01, 0x05, 0x1B, 0x00, 0x00, 0x00}});
  expected.insert(expected.end(), 27, 0x00);  // 27 empty slots
  expected.push_back(0x00);                   // nothing held
  EXPECT_EQ(e.bytes, expected);

  // The example's own two-slot view encodes to exactly its 22 record bytes.
  Slots two;
  two.views.push_back(View{"player:main", {stack_of(2, 27), std::nullopt}});
  // Encoding a two-slot view gives EXAMPLE without its first byte, which shows that encode never
  // writes the version byte itself.
  EXPECT_EQ(encode(two, map).bytes, Bytes(EXAMPLE.begin() + 1, EXAMPLE.end()));
}

TEST_F(PlayerData, RefusesUnknownVersionsAndRecordsThatDoNotDecode) {
  Bytes empty;
  // The record is empty, yet the error is UnsupportedVersion, not Undecodable: the version is
  // checked before any record byte is read.
  auto v4 = decode(4, empty, fresh, map);
  ASSERT_FALSE(v4);
  EXPECT_EQ(v4.error().kind, PlayerDataError::Kind::UnsupportedVersion);
  EXPECT_EQ(v4.error().message(), "player data is version 4; this build writes 3");
  // Version 0 is refused even when the record is a valid version 3 record.
  EXPECT_FALSE(decode(0, record_of(EXAMPLE), fresh, map));

  // An empty record under a supported version does not decode to an empty inventory, because the
  // view count must be present.
  auto only_version = decode(3, empty, fresh, map);
  ASSERT_FALSE(only_version);
  EXPECT_EQ(only_version.error().kind, PlayerDataError::Kind::Undecodable);
  EXPECT_EQ(only_version.error().message(), "player data version 3 did not decode");
}

TEST_F(PlayerData, EveryCutShortRecordFailsAndTrailingBytesAreIgnored) {
  Slots rich = fresh;
  inventory::Cells cells{};
  cells[0] = 2;
  cells[1] = 3;
  rich.views[0].slots[3] = Stack::of_cells(cells, 2);
  rich.views[0].slots[3]->detail = "label";
  rich.held = stack_of(3, 5);
  auto bytes = encode(rich, map).bytes;
  // Covers every proper prefix from 0 bytes up to one short of the whole record, so a cut inside
  // any field (a name, the cells, the detail or the held stack) must fail.
  for (std::size_t n = 0; n < bytes.size(); ++n) {
    auto d = decode(3, std::span(bytes).first(n), fresh, map);
    ASSERT_FALSE(d) << "prefix of " << n << " bytes";
    EXPECT_EQ(d.error().kind, PlayerDataError::Kind::Undecodable);
  }
  // One extra byte after a complete record still decodes, so decode does not require the whole
  // span to be consumed.
  bytes.push_back(0xFF);
  auto d = decode(3, bytes, fresh, map);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->slots, rich);
}

// Each case declares a count or length far larger than the bytes that follow it. Decode must
// report Undecodable instead of sizing a container from that count; the test can only observe the
// failure.
TEST_F(PlayerData, DeclaredCountsBeyondTheBytesLeftAreRefusedBeforeAnyReservation) {
  const Bytes cases[] = {
      {0xFF, 0xFF, 0xFF, 0xFF, 0x0F},                           // views
      cat({{0x01}, str("v"), {0xFF, 0xFF, 0xFF, 0xFF, 0x0F}}),  // slots
      cat({{0x01},
           str("v"),
           {0x01, 0x01, 0x05, 0x1B, 0x00, 0x00, 0x01,  // cells
            0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F}}),
      {0x01, 0xFF, 0xFF, 0xFF, 0xFF, 0x0F},  // a name
  };
  for (const auto& c : cases) {
    auto d = decode(3, c, fresh, map);
    ASSERT_FALSE(d) << ::testing::PrintToString(c);
    EXPECT_EQ(d.error().kind, PlayerDataError::Kind::Undecodable);
  }
}

TEST_F(PlayerData, OlderVersionsReadTheirOwnStackLayouts) {
  // Version 1: material, units, shape. Version 2 adds the detail.
  Bytes v1 = cat({{0x01}, str("player:main"), {0x01, 0x01, 0x05, 0x0D, 0x01, 0xFF, 0x1F}, {0x00}});
  auto d1 = decode(1, v1, fresh, map);
  ASSERT_TRUE(d1) << d1.error().message();
  Stack want = stack_of(2, 13);
  // Version 1 carries the shape, so the expected stack sets it, while the detail stays at its
  // default.
  want.shape = 0xFFF;
  EXPECT_EQ(d1->slots.views[0].slots[0], want);
  // The same bytes are too short for the later layouts.
  EXPECT_FALSE(decode(2, v1, fresh, map));
  EXPECT_FALSE(decode(3, v1, fresh, map));

  Bytes v2 = cat({{0x01}, str("player:main"), {0x01, 0x01, 0x05, 0x0D, 0x00, 0x01}, str("d"), {0x00}});
  auto d2 = decode(2, v2, fresh, map);
  ASSERT_TRUE(d2) << d2.error().message();
  Stack with_detail = stack_of(2, 13);
  with_detail.detail = "d";
  EXPECT_EQ(d2->slots.views[0].slots[0], with_detail);

  // Saved again, an upgraded record is a version 3 record.
  auto again = decode(3, encode(d2->slots, map).bytes, fresh, map);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->slots, d2->slots);
}

TEST_F(PlayerData, StoredViewsAreLaidOverTheTemplate) {
  // The template adds a registered view "m:belt" of 5 slots and sets items, grain and a held
  // stack, so the test can show which parts survive the overlay.
  Slots templ = Slots::for_player_sized(std::nullopt, {ViewDef{"m:belt", 5}});
  templ.items = {3};
  templ.grain = 9;
  templ.held = stack_of(3, 1);
  // Index 27 is the last slot of the 28-slot main view.
  templ.views[0].slots[30 - 3] = stack_of(3, 99);  // replaced by an empty stored slot

  Slots stored;
  // Forty stored slots, longer than the template's 28, so the main view grows to 40 and its slot
  // 27 takes the stored empty slot.
  stored.views.push_back(View::empty("player:main", 40));
  stored.views[0].slots[39] = stack_of(2, 1);
  // Ten stored slots against a registered size of 5: positions 5 to 9 have no place. Only the
  // stacks at 6 and 9 count as dropped; the empty positions 5, 7 and 8 do not.
  stored.views.push_back(View::empty("m:belt", 10));
  stored.views[1].slots[4] = stack_of(2, 4);
  stored.views[1].slots[6] = stack_of(2, 6);
  stored.views[1].slots[9] = stack_of(2, 9);
  // The template has no view by this name, so the whole view is appended as stored.
  stored.views.push_back(View{"m:gone", {stack_of(3, 1), std::nullopt}});
  auto bytes = encode(stored, map).bytes;

  auto d = decode(3, bytes, templ, map);
  ASSERT_TRUE(d);
  ASSERT_EQ(d->slots.views.size(), 3u);
  EXPECT_EQ(d->slots.views[0].slots.size(), 40u);  // the main view grows to the stored length
  EXPECT_EQ(d->slots.views[0].slots[39], stack_of(2, 1));
  EXPECT_FALSE(d->slots.views[0].slots[27]);
  EXPECT_EQ(d->slots.views[1].slots.size(), 5u);  // a registered view keeps its size
  EXPECT_EQ(d->slots.views[1].slots[4], stack_of(2, 4));
  EXPECT_EQ(d->dropped, 2u);                      // the stacks of slots 6 and 9, not the empty positions
  EXPECT_EQ(d->slots.views[2], stored.views[2]);  // unknown to the template: appended whole
  EXPECT_FALSE(d->slots.held);                    // the stored held stack replaces the template's
  EXPECT_EQ(d->slots.items, templ.items);
  EXPECT_EQ(d->slots.grain, 9u);
}

TEST_F(PlayerData, StacksWithoutACounterpartAreLeftOutAndCounted) {
  // Stored: world material 9 has no runtime id, in a slot and held.
  Bytes unknown = cat({{0x01},
                       str("player:main"),
                       {0x02, 0x01, 0x09, 0x01, 0x00, 0x00, 0x00, 0x01, 0x05, 0x02, 0x00, 0x00, 0x00},
                       {0x01, 0x09, 0x01, 0x00, 0x00, 0x00}});
  // World material 9 has no runtime id, so the stack in slot 0 and the held stack are both left
  // out (2 dropped), while world 5 in slot 1 comes back as runtime 2.
  auto d = decode(3, unknown, fresh, map);
  ASSERT_TRUE(d) << d.error().message();
  EXPECT_EQ(d->dropped, 2u);
  EXPECT_FALSE(d->slots.views[0].slots[0]);
  EXPECT_EQ(d->slots.views[0].slots[1], stack_of(2, 2));
  EXPECT_FALSE(d->slots.held);

  // Runtime: material 4 has no world id, nor does a cell of material 4.
  Slots s = fresh;
  s.views[0].slots[0] = stack_of(4, 27);
  inventory::Cells cells{};
  cells[0] = 2;
  cells[5] = 4;
  // Cell 5 holds material 4, which has no world id, so the whole stack is left out, not just that
  // cell.
  s.views[0].slots[1] = Stack::of_cells(cells, 2);
  s.views[0].slots[2] = stack_of(3, 1);
  s.held = stack_of(4, 1);
  auto e = encode(s, map);
  // Slot 0, slot 1 (because of its cell) and the held stack: 3 dropped. Decoding the result shows
  // those three empty and slot 2 kept.
  EXPECT_EQ(e.dropped, 3u);
  auto back = decode(3, e.bytes, fresh, map);
  ASSERT_TRUE(back);
  EXPECT_FALSE(back->slots.views[0].slots[0]);
  EXPECT_FALSE(back->slots.views[0].slots[1]);
  EXPECT_EQ(back->slots.views[0].slots[2], stack_of(3, 1));
  EXPECT_FALSE(back->slots.held);
}

}  // namespace
}  // namespace vossik_core::persist::playerdata
