// SummaryCache: the summary blobs a world read or wrote lately, kept in memory so that a crowd
// asking for the same horizon reads each summary from the database once. It holds at most a
// given number of bytes in two generations: a blob found in the older one moves to the
// younger, and when the younger fills half the bound it becomes the older and the older is
// dropped. The cache only ever holds what the database holds: whoever deletes summary rows
// forgets them here too.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "core/coords.hpp"

namespace vossik_core::persist {

class SummaryCache {
 public:
  static constexpr std::size_t DEFAULT_BYTES = std::size_t{32} << 20;
  // What an entry costs beyond its blob: its tree node and key.
  static constexpr std::size_t ENTRY_OVERHEAD = 96;

  explicit SummaryCache(std::size_t bound = DEFAULT_BYTES) : bound_(bound) {}

  // The blob of one level of a chunk's summaries, or null. The pointer holds until the next
  // call that changes the cache.
  [[nodiscard]] const std::vector<std::uint8_t>* find(std::string_view domain, std::uint8_t level,
                                                      coords::ChunkPos pos);
  // Keeps a copy of the blob, replacing what was kept for that level; a blob over half the
  // bound is not kept.
  void put(std::string_view domain, std::uint8_t level, coords::ChunkPos pos, std::span<const std::uint8_t> blob);
  // Forgets every level of the chunk's summaries.
  void forget(std::string_view domain, coords::ChunkPos pos);
  // Forgets every summary of the domain.
  void forget_domain(std::string_view domain);
  void clear();

  // Bytes held, overhead counted.
  [[nodiscard]] std::size_t bytes() const { return young_.bytes + old_.bytes; }
  [[nodiscard]] std::size_t bound() const { return bound_; }

 private:
  using Key = std::tuple<std::int32_t, std::int32_t, std::int32_t, std::uint8_t>;  // x, y, z, level
  using Blobs = std::map<Key, std::vector<std::uint8_t>>;
  struct Generation {
    std::map<std::string, Blobs, std::less<>> domains;
    std::size_t bytes = 0;

    [[nodiscard]] Blobs* of(std::string_view domain);
    void erase(Blobs& blobs, Blobs::iterator it);
    void forget(std::string_view domain, coords::ChunkPos pos);
  };

  // Makes the younger generation the older once it holds half the bound.
  void rotate_if_full();

  std::size_t bound_;
  Generation young_;
  Generation old_;
};

}  // namespace vossik_core::persist
