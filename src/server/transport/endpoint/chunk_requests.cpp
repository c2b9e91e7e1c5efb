/*
 * Keeps the chunk request queue as two deques, full chunks and summaries, each tagged with a place
 * number so that a batch can merge them back into one queue order. Requests get rising places at
 * the back, and handed-back requests get falling places in front. The mutex covers both deques and
 * both counters. The window allowance is a pure function of how many windows are filling.
 */
#include "server/transport/endpoint/chunk_requests.hpp"

#include <algorithm>
#include <utility>

namespace vossik_server::transport::endpoint {

std::optional<sync::OneShotReceiver<ChunkReply>> ChunkRequests::request_chunk_at(
    std::string_view domain, vossik_core::coords::ChunkPos position, std::optional<std::uint8_t> level,
    std::optional<vossik_core::identity::PlayerUuid> player) {
  // The domain is copied into an owned string before the lock is taken, so the allocation stays
  // out of the critical section.
  std::string name(domain);
  std::lock_guard lock(mutex_);
  // Both deques count toward the bound. A refusal returns before any one-shot channel is made, so
  // the caller gets nothing to wait on.
  if (chunks_.size() + summaries_.size() >= CHUNK_REQUEST_CAPACITY) return std::nullopt;
  // A summary is refused once 256 summaries are queued, even when the total is below 512.
  if (level && summaries_.size() >= CHUNK_REQUEST_SUMMARY_ROOM) return std::nullopt;
  // The place comes from next_back_, which only grows, so a later request always sorts after an
  // earlier one.
  auto [sender, receiver] = sync::oneshot<ChunkReply>();
  (level ? summaries_ : chunks_)
      .push_back(Queued{next_back_++, ChunkRequest{std::move(name), position, level, std::move(sender), player}});
  return std::optional<sync::OneShotReceiver<ChunkReply>>(std::move(receiver));
}

std::vector<ChunkRequest> ChunkRequests::take_chunk_requests() {
  std::vector<ChunkRequest> taken;
  taken.reserve(CHUNK_BATCH);
  std::lock_guard lock(mutex_);
  // In queue order, the full chunks and the first summaries; summaries past the batch's
  // share keep their places.
  std::size_t summaries = 0;
  while (taken.size() < CHUNK_BATCH) {
    // Summaries are considered only while this batch has taken fewer than five. After that, the
    // loop draws from full chunks alone and passes over the rest of the summaries.
    const bool summary_next = summaries < CHUNK_BATCH_SUMMARIES && !summaries_.empty();
    if (!summary_next && chunks_.empty()) break;
    // The lower place goes first, which merges the two deques in queue order. With no full chunks
    // left, the summary is taken without comparing.
    const bool take_summary = summary_next && (chunks_.empty() || summaries_.front().place < chunks_.front().place);
    auto& from = take_summary ? summaries_ : chunks_;
    taken.push_back(std::move(from.front().request));
    from.pop_front();
    summaries += take_summary ? 1 : 0;
  }
  return taken;
}

// Handing back nothing returns before locking.
void ChunkRequests::requeue_chunk_requests(std::vector<ChunkRequest> requests) {
  if (requests.empty()) return;
  std::lock_guard lock(mutex_);
  // Walking backwards while pushing to the front, with next_front_ falling, keeps the given order.
  // For a, b, c handed back, c gets -1, b gets -2 and a gets -3, so a comes out first, ahead of
  // every place counted up from 0. No capacity check is made.
  for (auto it = requests.rbegin(); it != requests.rend(); ++it) {
    auto& to = it->level ? summaries_ : chunks_;
    to.push_front(Queued{next_front_--, std::move(*it)});
  }
}

std::size_t ChunkRequests::queued_chunk_requests() const {
  std::lock_guard lock(mutex_);
  return chunks_.size() + summaries_.size();
}

// Zero windows counts as one, giving 11. Two give 11/2 = 5 and three give 3. Four give 2 by
// integer division, and five to eleven are raised to 2. Above eleven, 2 is returned directly
// because 11/n would be 0.
std::uint32_t chunk_allowance(std::size_t windows) {
  const std::size_t n = std::max<std::size_t>(windows, 1);
  if (n > 11) return 2;
  return std::max<std::uint32_t>(2, static_cast<std::uint32_t>(11 / n));
}

}  // namespace vossik_server::transport::endpoint
