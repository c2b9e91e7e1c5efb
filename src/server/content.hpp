// One connection's side of the mod content download: the content hashes the client asked
// for, queued once each, cut into compressed slices a few at a time so that a large
// download never holds up the connection's other messages.
#pragma once

#include <cstddef>
#include <cstdint>
#include <set>
#include <span>
#include <vector>

#include "core/content.hpp"

namespace vossik_server::content {

using vossik_core::content::ContentHash;
using vossik_core::content::ContentIndex;

// The most raw bytes of a file in one slice.
inline constexpr std::uint64_t SLICE_BYTES = 196'608;
// The most slices one `next_slices` call produces.
inline constexpr std::size_t SLICES_PER_CALL = 2;
// Once a connection has been sent this many raw bytes, it gets no further slice.
inline constexpr std::uint64_t MAX_SENT_BYTES = std::uint64_t{1} << 29;

// One slice of a file, the fields of the content slice server message in wire order.
struct ContentSlice {
  ContentHash hash{};              // the file's content hash (32 bytes, no length on the wire)
  std::uint64_t offset = 0;        // raw byte offset of this slice within the file
  std::uint64_t total = 0;         // raw length of the whole file
  std::vector<std::uint8_t> data;  // one zstd frame (level 3) of the raw bytes of the slice

  bool operator==(const ContentSlice&) const = default;
};

// Owned by one connection's serve task and touched by no other thread. The fields are
// plain state: `queue` front first (the front file is being sliced), `queued` every hash
// ever queued (never shrinks), `offset` the raw position reached in the front file, `sent`
// the raw bytes of every slice produced (saturating).
struct Transfers {
  std::vector<ContentHash> queue;
  std::set<ContentHash> queued;
  std::uint64_t offset = 0;
  std::uint64_t sent = 0;

  // Queues, in the given order, each hash the index knows and this connection has not
  // queued before; answers how many it queued.
  std::uint64_t request(std::span<const ContentHash> hashes, const ContentIndex& index);

  // The next zero, one or two slices to send, in order; advances past them. Nothing once
  // `sent` has reached MAX_SENT_BYTES. A file the index no longer knows, or whose slice
  // cannot be compressed, is dropped from the queue.
  [[nodiscard]] std::vector<ContentSlice> next_slices(const ContentIndex& index);
};

}  // namespace vossik_server::content
