#include "server/transport/endpoint/chunk_requests.hpp"

#include <algorithm>
#include <utility>

namespace vossik_server::transport::endpoint {

std::optional<sync::OneShotReceiver<ChunkReply>> ChunkRequests::request_chunk_at(
    std::string_view domain, vossik_core::coords::ChunkPos position, std::optional<std::uint8_t> level,
    std::optional<vossik_core::identity::PlayerUuid> player) {
  std::string name(domain);
  std::lock_guard lock(mutex_);
  if (queue_.size() >= CHUNK_REQUEST_CAPACITY) return std::nullopt;
  if (level && summaries_ >= CHUNK_REQUEST_SUMMARY_ROOM) return std::nullopt;
  summaries_ += level ? 1 : 0;
  auto [sender, receiver] = sync::oneshot<ChunkReply>();
  queue_.push_back(ChunkRequest{std::move(name), position, level, std::move(sender), player});
  return std::optional<sync::OneShotReceiver<ChunkReply>>(std::move(receiver));
}

std::vector<ChunkRequest> ChunkRequests::take_chunk_requests() {
  std::vector<ChunkRequest> taken;
  taken.reserve(CHUNK_BATCH);
  std::lock_guard lock(mutex_);
  // Summaries passed over once the batch has its share keep their order; they are put back
  // in front of whatever the batch did not reach.
  std::vector<ChunkRequest> passed;
  std::size_t summaries = 0;
  while (!queue_.empty() && taken.size() < CHUNK_BATCH) {
    ChunkRequest request = std::move(queue_.front());
    queue_.pop_front();
    if (request.level) {
      if (summaries >= CHUNK_BATCH_SUMMARIES) {
        passed.push_back(std::move(request));
        continue;
      }
      ++summaries;
    }
    taken.push_back(std::move(request));
  }
  for (auto it = passed.rbegin(); it != passed.rend(); ++it) queue_.push_front(std::move(*it));
  summaries_ -= summaries;
  return taken;
}

void ChunkRequests::requeue_chunk_requests(std::vector<ChunkRequest> requests) {
  if (requests.empty()) return;
  std::lock_guard lock(mutex_);
  for (auto it = requests.rbegin(); it != requests.rend(); ++it) {
    summaries_ += it->level ? 1 : 0;
    queue_.push_front(std::move(*it));
  }
}

std::size_t ChunkRequests::queued_chunk_requests() const {
  std::lock_guard lock(mutex_);
  return queue_.size();
}

std::uint32_t chunk_allowance(std::size_t windows) {
  const std::size_t n = std::max<std::size_t>(windows, 1);
  if (n > 11) return 2;
  return std::max<std::uint32_t>(2, static_cast<std::uint32_t>(11 / n));
}

}  // namespace vossik_server::transport::endpoint
