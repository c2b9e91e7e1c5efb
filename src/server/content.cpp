/*
 * Keeps the per-connection download state and turns it into zstd-compressed slices. `request`
 * appends new hashes to `queue` and records them in `queued`. `next_slices` works only on the
 * front of `queue`, using `offset` as its position in that file. It pops a file once its last
 * slice is out, or when the file cannot be served. `sent` is checked before the loop and after
 * each step, so the budget can stop a call part of the way through a file.
 */
#include "server/content.hpp"

#include <algorithm>
#include <limits>

#include <fmt/format.h>

#include "core/log.hpp"
#include "core/zstd.hpp"

namespace vossik_server::content {
namespace {
constexpr std::string_view TARGET = "vossik_server::content";
}  // namespace

// A hash that has already finished downloading is still in `queued`, so asking for it again later
// queues nothing. Hashes the index does not know are skipped and are not counted.
std::uint64_t Transfers::request(std::span<const ContentHash> hashes, const ContentIndex& index) {
  std::uint64_t count = 0;
  for (const ContentHash& hash : hashes) {
    if (queued.contains(hash)) continue;
    if (index.get(hash) == nullptr) continue;
    queued.insert(hash);
    queue.push_back(hash);
    ++count;
  }
  return count;
}

std::vector<ContentSlice> Transfers::next_slices(const ContentIndex& index) {
  std::vector<ContentSlice> out;
  if (sent >= MAX_SENT_BYTES) return out;
  // `offset` belongs to the front file, so it must go back to zero whenever that file leaves the
  // queue.
  const auto finish_front = [this] {
    queue.erase(queue.begin());
    offset = 0;
  };
  while (!queue.empty()) {
    const ContentHash hash = queue.front();
    const vossik_core::content::ContentItem* item = index.get(hash);
    if (item == nullptr) {
      finish_front();
    } else {
      const std::uint64_t total = item->bytes.size();
      // An offset past the end cannot arise from this code; clamping keeps the slice empty
      // instead of reading outside the file.
      const std::uint64_t start = std::min(offset, total);
      // For a 400000-byte file at offset 393216, this gives end 400000 and n 6784. An empty file
      // gives n 0, which still yields one empty slice that finishes the file.
      const std::uint64_t end = std::min(start + SLICE_BYTES, total);
      const std::uint64_t n = end - start;
      auto frame = vossik_core::zstd::compress(
          std::span(item->bytes).subspan(static_cast<std::size_t>(start), static_cast<std::size_t>(n)));
      if (!frame) {
        vossik_core::log::error(TARGET, fmt::format("could not compress content slice: {}", frame.error().message()));
        finish_front();
      } else {
        out.push_back(ContentSlice{hash, start, total, std::move(*frame)});
        // A saturating add, so a preset `sent` near the maximum cannot wrap back below the budget.
        sent =
            n > std::numeric_limits<std::uint64_t>::max() - sent ? std::numeric_limits<std::uint64_t>::max() : sent + n;
        offset = end;
        if (end == total) finish_front();
      }
    }
    // The budget is checked only after a slice is pushed, so the slice that crosses it is still
    // sent whole.
    if (out.size() >= SLICES_PER_CALL || sent >= MAX_SENT_BYTES) break;
  }
  return out;
}

}  // namespace vossik_server::content
