// SummaryCache: the summary blobs a world read or wrote lately, kept in memory so that a crowd
// asking for the same horizon reads each summary from the database once. It holds at most a
// given number of bytes in two generations: a blob found in the older one moves to the
// younger, and when the younger fills half the bound it becomes the older and the older is
// dropped. Its owner keeps it to what the database holds, or is about to write: whoever
// deletes summary rows forgets them here too.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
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
  // A chunk's levels kept, each with its blob; a chunk has a handful of levels at most.
  using Levels = std::vector<std::pair<std::uint8_t, std::vector<std::uint8_t>>>;
  using Chunks = std::unordered_map<coords::ChunkPos, Levels>;
  struct Generation {
    std::map<std::string, Chunks, std::less<>> domains;
    std::size_t bytes = 0;

    [[nodiscard]] Chunks* of(std::string_view domain);
    // The level's entry in the chunk's levels, or none.
    [[nodiscard]] std::pair<Chunks::iterator, Levels::iterator> find(std::string_view domain, std::uint8_t level,
                                                                     coords::ChunkPos pos, bool& found);
    // Takes the entry out and gives its blob.
    std::vector<std::uint8_t> take(Chunks& chunks, Chunks::iterator chunk, Levels::iterator entry);
    void forget(std::string_view domain, coords::ChunkPos pos);
    // Keeps the blob, which no generation holds for that level.
    const std::vector<std::uint8_t>& add(std::string_view domain, std::uint8_t level, coords::ChunkPos pos,
                                         std::vector<std::uint8_t> blob);
  };

  // Makes the younger generation the older when `adding` more bytes would take it past half
  // the bound.
  void make_room(std::size_t adding);

  std::size_t bound_;
  Generation young_;
  Generation old_;
};

}  // namespace vossik_core::persist
