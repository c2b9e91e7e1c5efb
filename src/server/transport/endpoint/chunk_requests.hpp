// The hand-over of chunk data from the simulation thread to the connection tasks. A
// connection task queues a request (a full chunk, or a summary of one level) and keeps the
// receiving end of its one-shot reply; the tick's chunk serving takes batches from the front,
// answers each request on its channel, and hands back in front the ones it had no time for.
// Dropping a request unanswered closes its channel.
//
// Fairness between windows: summaries may fill at most half of the queue, so the horizons of a
// crowd whose views are full never leave a filling window without room for its full chunks;
// and the allowance of requests in flight is shared among the windows still filling, not among
// every connected player, so a player joining a crowd gets the pace a player alone would get.
#pragma once

#include "core/coords.hpp"
#include "core/identity.hpp"
#include "core/proto/records.hpp"
#include "server/sync/oneshot.hpp"

#include <array>
#include <atomic>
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
// Summary requests the queue holds at most; the rest of it is room for full chunks.
inline constexpr std::size_t CHUNK_REQUEST_SUMMARY_ROOM = CHUNK_REQUEST_CAPACITY / 2;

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
  // The receiving end of the request's reply, or none when the queue is full (for a summary:
  // when it holds CHUNK_REQUEST_SUMMARY_ROOM summaries).
  std::optional<sync::OneShotReceiver<ChunkReply>> request_chunk_at(
      std::string_view domain, vossik_core::coords::ChunkPos position, std::optional<std::uint8_t> level,
      std::optional<vossik_core::identity::PlayerUuid> player = std::nullopt);
  // At most 22 requests from the front, of which at most 5 summaries; summaries beyond the
  // fifth stay in the queue, in order, ahead of anything queued later.
  std::vector<ChunkRequest> take_chunk_requests();
  // Puts the requests back at the front in their own order, even past the bound.
  void requeue_chunk_requests(std::vector<ChunkRequest> requests);
  [[nodiscard]] std::size_t queued_chunk_requests() const;
  // The windows marked as still filling (see FillingWindow).
  [[nodiscard]] std::size_t filling_windows() const { return filling_.load(std::memory_order_relaxed); }

 private:
  friend class FillingWindow;

  // A request with its place in the queue: later requests have higher numbers, requests
  // handed back lower ones than anything queued.
  struct Queued {
    std::int64_t place;
    ChunkRequest request;
  };

  mutable std::mutex mutex_;
  // The queue is kept as two, each in queue order, so that a batch takes from the front of
  // each without walking the summaries it passes over.
  std::deque<Queued> chunks_;
  std::deque<Queued> summaries_;
  std::int64_t next_back_ = 0;
  std::int64_t next_front_ = -1;
  std::atomic<std::size_t> filling_{0};
};

// The requests in flight each window may have with `windows` filling: 11 shared out, 2 at least.
[[nodiscard]] std::uint32_t chunk_allowance(std::size_t windows);

// One window's mark among the windows still filling: those that want full chunks they have
// not been sent. A window that holds its whole view asks for summaries alone (at most two in
// flight), so the allowance of requests in flight is shared among the filling windows only.
// Owned by one connection task; the mark is taken off when it is dropped.
class FillingWindow {
 public:
  explicit FillingWindow(ChunkRequests& requests) : requests_(&requests) {}
  FillingWindow(const FillingWindow&) = delete;
  FillingWindow& operator=(const FillingWindow&) = delete;
  ~FillingWindow() { set(false); }

  void set(bool filling) {
    if (filling == filling_) return;
    filling_ = filling;
    if (filling) {
      requests_->filling_.fetch_add(1, std::memory_order_relaxed);
    } else {
      requests_->filling_.fetch_sub(1, std::memory_order_relaxed);
    }
  }
  [[nodiscard]] bool filling() const { return filling_; }
  // This window's allowance, counting it among the filling windows even before it is marked:
  // a window starting to fill shares with the others from its first request.
  [[nodiscard]] std::uint32_t allowance() const {
    return chunk_allowance(requests_->filling_windows() + (filling_ ? 0 : 1));
  }

 private:
  ChunkRequests* requests_;
  bool filling_ = false;
};

}  // namespace vossik_server::transport::endpoint
