// The chunk pump: the step of a connection's outbound turn that delivers the chunk requests
// the tick has answered since the last turn and asks for the next ones the streaming window
// wants, within the client's allowance. Answers are polled, never awaited, and the pass
// never waits: its frames go into the turn's batch, written when the turn ends.
//
// A full chunk goes out with the light it was served with. Light that changes later comes
// through the player's light mail, for the chunks its window registered there: each full
// chunk is registered before it is asked for, and released once the window neither holds it
// nor has it in flight, so no change of its light can fall between the answer and the mail.
#pragma once

#include "core/coords.hpp"
#include "core/proto/server.hpp"
#include "server/sync/oneshot.hpp"
#include "server/transport/endpoint/chunk_requests.hpp"
#include "server/transport/endpoint/light_mail.hpp"
#include "server/transport/frame.hpp"
#include "server/transport/stream.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <optional>
#include <set>
#include <string>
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

// The chunks one window holds in the light mail, on behalf of its player. The mail itself is
// emptied when the player's last connection leaves.
class LightHolds {
 public:
  LightHolds(LightMail& mail, vossik_core::identity::PlayerUuid player) : mail_(mail), player_(player) {}
  LightHolds(const LightHolds&) = delete;
  LightHolds& operator=(const LightHolds&) = delete;
  ~LightHolds() = default;  // the player's last slot released empties its mail

  [[nodiscard]] const vossik_core::identity::PlayerUuid& player() const { return player_; }
  [[nodiscard]] std::size_t size() const { return held_.size(); }
  // Registers the chunk before it is asked for.
  void hold(const std::string& domain, const vossik_core::coords::ChunkPos& pos) {
    if (domain != domain_) {
      held_.clear();
      domain_ = domain;
    }
    if (held_.insert(pos).second) mail_.hold_light(player_, domain, pos);
  }
  // Releases what the window neither holds nor has in flight in full. Walks its chunks only
  // when it holds more of them than the window can account for.
  void settle(const stream::Streamer& streamer, const std::deque<PendingChunk>& pending) {
    if (streamer.domain != domain_) {
      release_all();
      domain_ = streamer.domain;
      return;
    }
    std::set<vossik_core::coords::ChunkPos> flying;
    for (const auto& entry : pending) {
      if (!entry.level && streamer.in_flight.contains(entry.pos)) flying.insert(entry.pos);
    }
    if (held_.size() <= streamer.sent.size() + flying.size()) return;
    for (auto it = held_.begin(); it != held_.end();) {
      if (streamer.sent.contains(*it) || flying.contains(*it)) {
        ++it;
        continue;
      }
      mail_.release_light(player_, *it);
      it = held_.erase(it);
    }
  }
  void release_all() {
    if (!held_.empty()) mail_.release_all_light(player_);
    held_.clear();
  }

 private:
  LightMail& mail_;
  vossik_core::identity::PlayerUuid player_;
  std::string domain_;
  std::set<vossik_core::coords::ChunkPos> held_;
};

// The light the mail brought: written at once for a chunk the client holds, held back to
// follow a chunk in flight, dropped for any other (a chunk asked for later comes with its
// own light). Fails only when a message is refused.
inline std::expected<void, frame::FrameError> deliver_light(stream::Streamer& streamer, LightLetters letters,
                                                            frame::Batch& send) {
  if (letters.domain != streamer.domain) return {};
  for (auto& [pos, payload] : letters.chunks) {
    const bool held = streamer.sent.contains(pos);
    if (!held && !streamer.is_in_flight(pos)) continue;
    vossik_core::proto::ServerMessage message = vossik_core::proto::server::ChunkLight{pos, *payload};
    if (held) {
      if (auto r = send.add(message); !r) return r;
    } else {
      streamer.hold_edit(pos, std::move(message));
    }
  }
  return {};
}

// Whether the window still wants full chunks: one it has not asked for yet (as the pass's
// `next_needed` found), or one in flight.
inline bool window_filling(const stream::Streamer& streamer, const std::deque<PendingChunk>& pending) {
  if (streamer.next_key) return true;
  for (const auto& entry : pending) {
    if (!entry.level && streamer.in_flight.contains(entry.pos)) return true;
  }
  return false;
}

// One pass. An answer is written only while its position is still in flight for the window
// (the window may have moved or changed domain since): otherwise it is dropped with what was
// held for it. Fails only when a message is refused (over the frame limit).
// With `holds`, each full chunk is registered in the light mail before it is asked for, and
// the request names the player, whose answer then carries the chunk's light.
template <class Requests>
std::expected<void, frame::FrameError> pump_chunks(stream::Streamer& streamer, std::deque<PendingChunk>& pending,
                                                   Requests& shared, std::uint32_t allowance, frame::Batch& send,
                                                   LightHolds* holds = nullptr) {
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
      streamer.let_go(pos);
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
      const vossik_core::proto::ServerMessage message =
          server::Chunk{pos, std::move(served.bytes), served.tint, served.fog};
      if (auto r = send.add(message); !r) return r;
      if (served.light) {
        const vossik_core::proto::ServerMessage light = server::ChunkLight{pos, std::move(*served.light)};
        if (auto r = send.add(light); !r) return r;
      }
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
    if (holds) holds->hold(streamer.domain, pos);
    // A request the window let go still stands: its answer, not in yet as the deliveries
    // above found, comes after this pass, as new as one asked now, and is taken instead.
    if (std::any_of(pending.begin(), pending.end(),
                    [&](const PendingChunk& entry) { return !entry.level && entry.pos == pos; })) {
      streamer.in_flight.insert(pos);
      continue;
    }
    auto reply = holds ? shared.request_chunk_at(streamer.domain, pos, std::nullopt, holds->player())
                       : shared.request_chunk_at(streamer.domain, pos, std::nullopt);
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
  if (holds) holds->settle(streamer, pending);
  return {};
}

}  // namespace vossik_server::transport::endpoint
