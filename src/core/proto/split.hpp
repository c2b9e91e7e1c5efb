// Lists too long for one message: a list the server builds from the world's state (entities
// come into view, moved, left) is sent as several messages of the same kind, each within the
// frame limit, which a client reads one after the other as it would read the whole list.
//
// An item that could not go out even alone is left out and reported to the caller, who logs
// it: a message past the limit would end the player's connection.
#pragma once

#include <algorithm>
#include <cstddef>
#include <utility>
#include <vector>

#include "core/compact_fields.hpp"
#include "core/proto/error.hpp"

namespace vossik_core::proto {

// The wire size of one list item.
template <class Item>
[[nodiscard]] std::size_t item_size(const Item& item) {
  std::size_t bulk = 0;
  return compact::fields_detail::encoded_size(item, bulk);
}

// Splits `items` into lists each of which, with `fixed` bytes of message around it (the
// variant index and the other fields) and its own count, encodes within `limit`, keeping the
// order. `most` is the largest an item can encode to, when the type bounds it (0: measure each
// item); a list that fits at that size is answered whole without measuring. An item that alone
// would pass the limit is handed to `refuse(item, bytes)` and left out.
template <class Item, class Refuse>
[[nodiscard]] std::vector<std::vector<Item>> split_within(std::vector<Item> items, std::size_t fixed, Refuse&& refuse,
                                                          std::size_t most = 0, std::size_t limit = MAX_MESSAGE) {
  std::vector<std::vector<Item>> out;
  if (items.empty()) return out;
  // A list's count takes no more bytes than the whole list's would.
  const std::size_t room = limit - std::min(limit, fixed + compact::fields_detail::varint_size(items.size()));
  if (most != 0 && items.size() <= room / most) {
    out.push_back(std::move(items));
    return out;
  }
  std::vector<Item> run;
  std::size_t used = 0;
  for (Item& item : items) {
    const std::size_t bytes = item_size(item);
    if (bytes > room) {
      refuse(item, fixed + compact::fields_detail::varint_size(1) + bytes);
      continue;
    }
    if (used + bytes > room) {
      out.push_back(std::move(run));
      run = {};
      used = 0;
    }
    used += bytes;
    run.push_back(std::move(item));
  }
  if (!run.empty()) out.push_back(std::move(run));
  return out;
}

}  // namespace vossik_core::proto
