// Lists split into messages that each fit a frame.
#include "core/proto/split.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "core/proto/server.hpp"

namespace vossik_core::proto {
namespace {

// Builds an item whose encoded size grows with `name_bytes`, since the nametag is that many 'n'
// characters; the test cases steer sizes only through this length.
EntityDef named(std::uint64_t id, std::size_t name_bytes) {
  EntityDef d;
  d.entity = id;
  d.nametag = std::string(name_bytes, 'n');
  return d;
}

// With limit 200, fixed 1 and a one-byte count the room is 198, so items of 51 bytes fit three a
// list (153) but not four (204), and 50 such items need 17 lists.
TEST(SplitWithin, EveryListFitsItsFrameAndTheOrderIsKept) {
  struct Case {
    const char* name;
    std::size_t count;
    std::size_t name_bytes;
    std::size_t limit;
    std::size_t lists;
  } cases[] = {
      {"an empty list sends nothing", 0, 10, MAX_MESSAGE, 0},
      {"a short list goes whole", 100, 10, MAX_MESSAGE, 1},
      {"a list of twice the frame goes in three", 20'000, 100, MAX_MESSAGE, 3},
      {"a small limit splits often: three items of 51 bytes a list", 50, 10, 200, 17},
  };
  for (const Case& c : cases) {
    std::vector<EntityDef> defs;
    for (std::size_t i = 0; i < c.count; ++i) defs.push_back(named(i, c.name_bytes));
    // `fixed` is 1, the variant index byte, and `most` is 0, so every item is measured; the refuse
    // callback fails the case because no item here is too large.
    const auto lists = split_within(
        std::move(defs), 1, [&](const EntityDef&, std::size_t) { ADD_FAILURE() << c.name << ": nothing is too large"; },
        0, c.limit);
    EXPECT_EQ(lists.size(), c.lists) << c.name;
    std::uint64_t next = 0;
    for (const auto& list : lists) {
      EXPECT_FALSE(list.empty()) << c.name;
      // Each list is checked as the real `EntitiesAdded` message is encoded, not only by the
      // splitter's own arithmetic.
      EXPECT_LE(encoded_size(server::EntitiesAdded{list}), c.limit) << c.name;
      // `next` runs across all lists, so an item dropped, repeated or reordered breaks the
      // sequence of ids.
      for (const auto& d : list) EXPECT_EQ(d.entity, next++) << c.name;
    }
    EXPECT_EQ(next, c.count) << c.name << ": every item goes out once";
  }
}

// With `limit` = 2 + 10 × item, the room is limit − 2 = 10 × item, and `used` reaches exactly the
// room (the test is `>`), so one list; at limit − 1 the tenth item overflows into a second list.
TEST(SplitWithin, AListOfExactlyTheLimitGoesWholeAndOneByteMoreSplits) {
  // Ten alike items of a one-byte id and an eight-byte name.
  const auto make = [](std::size_t n) {
    std::vector<EntityDef> v;
    for (std::size_t i = 0; i < n; ++i) v.push_back(named(1, 8));
    return v;
  };
  const std::size_t item = item_size(named(1, 8));
  // One byte of variant index and one of count, then the items.
  const std::size_t limit = 2 + 10 * item;
  const auto none = [](const EntityDef&, std::size_t) { ADD_FAILURE(); };
  EXPECT_EQ(split_within(make(10), 1, none, 0, limit).size(), 1U);
  EXPECT_EQ(split_within(make(10), 1, none, 0, limit - 1).size(), 2U);
  EXPECT_EQ(encoded_size(server::EntitiesAdded{make(10)}), limit);
}

TEST(SplitWithin, AnItemTooLargeAloneIsRefusedAndTheRestStillGoes) {
  // The middle item's name alone is `MAX_MESSAGE` bytes, so it cannot fit even in a list of its
  // own; the calls use the default `most` 0 and limit `MAX_MESSAGE`.
  std::vector<EntityDef> defs{named(1, 10), named(2, MAX_MESSAGE), named(3, 10)};
  std::vector<std::uint64_t> refused;
  std::size_t bytes = 0;
  const auto lists = split_within(std::move(defs), 1, [&](const EntityDef& d, std::size_t b) {
    refused.push_back(d.entity);
    bytes = b;
  });
  EXPECT_EQ(refused, std::vector<std::uint64_t>{2});
  // The size handed to refuse includes the fixed byte and a one-item count, so it exceeds the
  // limit.
  EXPECT_GT(bytes, MAX_MESSAGE);
  ASSERT_EQ(lists.size(), 1U);
  ASSERT_EQ(lists[0].size(), 2U);
  EXPECT_EQ(lists[0][1].entity, 3U);
}

TEST(SplitWithin, ABoundedItemSizeSkipsMeasuringOnlyWhileTheWholeListFits) {
  const auto none = [](const std::uint64_t&, std::size_t) { ADD_FAILURE(); };
  std::vector<std::uint64_t> ids(200'000, ~std::uint64_t{0});  // 10 bytes each
  // 200,000 items of at most 10 bytes fail the whole-list test `count <= room / most`, so each
  // item is measured and cut where the room runs out.
  const auto lists = split_within(std::move(ids), 1, none, 10);
  ASSERT_EQ(lists.size(), 2U);
  for (const auto& l : lists) EXPECT_LE(encoded_size(server::EntitiesRemoved{l}), MAX_MESSAGE);
  // Here the count of 1000 is judged against `room / 10`, so the list is answered whole without
  // measuring.
  EXPECT_EQ(split_within(std::vector<std::uint64_t>(1000, 5), 1, none, 10).size(), 1U);
}

}  // namespace
}  // namespace vossik_core::proto
