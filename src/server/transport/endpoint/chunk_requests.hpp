// The hand-over of chunk data from the simulation thread to the connection tasks. A
// connection task queues a request (a full chunk, or a summary of one level) and keeps the
// receiving end of its one-shot reply; the tick's chunk serving takes batches from the front,
// answers each request on its channel, and hands back in front the ones it had no time for.
// Dropping a request unanswered closes its channel.
#pragma once

#include "core/coords.hpp"
#include "core/identity.hpp"
#include "core/proto/records.hpp"
#include "server/sync/oneshot.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vossik_server::transport::endpoint {

inline constexpr std::size_t CHUNK_REQUEST_CAPACITY = 512;
inline constexpr std::size_t CHUNK_BATCH = 22;
inline constexpr std::size_t CHUNK_BATCH_SUMMARIES = 5;

// The answer to a request that could be served.
struct Served {
  std::vector<std::uint8_t> bytes;  // the encoded chunk, or the encoded summary
  std::optional<std::vector<std::uint8_t>> fluid;
  std::optional<vossik_core::proto::ChunkFog> fog;
  std::array<std::uint8_t, 3> tint{128, 128, 128};
  bool sealed = false;  // solid throughout: nothing can be seen through it
  // The chunk's light payload as it stood when it was served; none for a summary.
  std::optional<std::vector<std::uint8_t>> light;
};

// Nothing on the channel: the tick had no chunk to give.
using ChunkReply = std::optional<Served>;

struct ChunkRequest {
  std::string domain;
  vossik_core::coords::ChunkPos position;
  std::optional<std::uint8_t> level;  // present: a summary of that level
  sync::OneShotSender<ChunkReply> reply;
  // The player asking, who gets the chunk's light with the answer; none when nobody is named.
  std::optional<vossik_core::identity::PlayerUuid> player;
};

class ChunkRequests {
 public:
  // The receiving end of the request's reply, or none when the queue is full.
  std::optional<sync::OneShotReceiver<ChunkReply>> request_chunk_at(
      std::string_view domain, vossik_core::coords::ChunkPos position, std::optional<std::uint8_t> level,
      std::optional<vossik_core::identity::PlayerUuid> player = std::nullopt);
  // At most 22 requests from the front, of which at most 5 summaries; summaries beyond the
  // fifth stay in the queue, in order, ahead of anything queued later.
  std::vector<ChunkRequest> take_chunk_requests();
  // Puts the requests back at the front in their own order, even past the bound.
  void requeue_chunk_requests(std::vector<ChunkRequest> requests);
  [[nodiscard]] std::size_t queued_chunk_requests() const;

 private:
  mutable std::mutex mutex_;
  std::deque<ChunkRequest> queue_;
};

// The requests in flight each client may have with `players` connected: 11 shared out, 2 at least.
[[nodiscard]] std::uint32_t chunk_allowance(std::size_t players);

}  // namespace vossik_server::transport::endpoint
