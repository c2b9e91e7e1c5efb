// The chunk pump: the step of a connection's outbound turn that delivers the chunk requests
// the tick has answered since the last turn and asks for the next ones the streaming window
// wants, within the client's allowance. Answers are polled, never awaited, and the pass
// never waits: its frames go into the turn's batch, written when the turn ends.
#pragma once

#include "core/coords.hpp"
#include "core/proto/server.hpp"
#include "server/sync/oneshot.hpp"
#include "server/transport/endpoint/chunk_requests.hpp"
#include "server/transport/frame.hpp"
#include "server/transport/stream.hpp"

#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <optional>
#include <utility>

namespace vossik_server::transport::endpoint {

// Summary requests one client may have in flight.
inline constexpr std::size_t SUMMARIES_IN_FLIGHT = 2;

// A request in flight: the position, the summary level (none: the full chunk) and the reply.
struct PendingChunk {
  vossik_core::coords::ChunkPos pos;
  std::optional<std::uint8_t> level;
  sync::OneShotReceiver<ChunkReply> reply;
};

// One pass. An answer is written only while its position is still in flight for the window
// (the window may have moved or changed domain since): otherwise it is dropped with what was
// held for it. Fails only when a message is refused (over the frame limit).
template <class Requests>
std::expected<void, frame::FrameError> pump_chunks(stream::Streamer& streamer, std::deque<PendingChunk>& pending,
                                                   Requests& shared, std::uint32_t allowance, frame::Batch& send) {
  namespace server = vossik_core::proto::server;
  // Deliveries.
  const std::size_t count = pending.size();
  for (std::size_t i = 0; i < count; ++i) {
    PendingChunk entry = std::move(pending.front());
    pending.pop_front();
    if (!entry.reply.is_done()) {
      pending.push_back(std::move(entry));
      continue;
    }
    auto answer = entry.reply.try_receive();
    const auto pos = entry.pos;
    if (!streamer.in_flight.contains(pos) || !answer || !*answer) {
      streamer.in_flight.erase(pos);
      streamer.held.erase(pos);
      continue;
    }
    Served& served = **answer;
    if (!entry.level && served.fluid) {
      const vossik_core::proto::ServerMessage message = server::ChunkFluid{pos, std::move(*served.fluid)};
      if (auto r = send.add(message); !r) return r;
    }
    if (entry.level) {
      const vossik_core::proto::ServerMessage message = server::Summary{pos, std::move(served.bytes)};
      if (auto r = send.add(message); !r) return r;
      streamer.summarised(pos, *entry.level);
    } else {
      const vossik_core::proto::ServerMessage message = server::Chunk{pos, std::move(served.bytes), served.tint, served.fog};
      if (auto r = send.add(message); !r) return r;
      streamer.in_flight.erase(pos);
      streamer.summaries.erase(pos);
      const bool fresh = streamer.sent.insert(pos);
      if (served.sealed) {
        streamer.sealed.insert(pos);
      } else if (fresh) {
        streamer.lift_shadows(pos);
      }
    }
    auto held = streamer.held.extract(pos);
    if (!held.empty()) {
      if (held.mapped().overflowed) {
        // What was written misses changes: it is asked for again.
        streamer.sent.erase(pos);
        streamer.sealed.erase(pos);
        streamer.summaries.erase(pos);
      } else {
        for (auto& message : held.mapped().messages) {
          if (auto r = send.add(message); !r) return r;
        }
      }
    }
  }
  // Full chunks, within the allowance counted against everything in flight.
  const std::size_t budget = allowance > streamer.in_flight.size() ? allowance - streamer.in_flight.size() : 0;
  for (const auto& pos : streamer.next_needed(budget)) {
    auto reply = shared.request_chunk_at(streamer.domain, pos, std::nullopt);
    if (!reply) break;
    streamer.in_flight.insert(pos);
    pending.push_back(PendingChunk{pos, std::nullopt, std::move(*reply)});
  }
  // Summaries, at most two in flight.
  std::size_t summaries = 0;
  for (const auto& entry : pending) summaries += entry.level ? 1 : 0;
  const std::size_t summary_budget = summaries < SUMMARIES_IN_FLIGHT ? SUMMARIES_IN_FLIGHT - summaries : 0;
  for (const auto& [pos, level] : streamer.next_summaries(summary_budget)) {
    auto reply = shared.request_chunk_at(streamer.domain, pos, level);
    if (!reply) break;
    streamer.in_flight.insert(pos);
    pending.push_back(PendingChunk{pos, level, std::move(*reply)});
  }
  return {};
}

}  // namespace vossik_server::transport::endpoint
