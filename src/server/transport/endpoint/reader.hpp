// A connection's reader: a task of its own that turns the bytes of the client's stream into
// client messages, frame by frame, and hands them in order to the connection task through a
// channel of 64 items, waiting while the channel is full (the client is then held back by
// the transport's flow control). It checks framing and decoding only and stops after its first
// error, which it hands over as its last item.
//
// Until the connection task opens the login gate (the session authenticated), the reader reads
// at most two frames and then waits for the gate; those frames are at most
// PRE_LOGIN_FRAME_LIMIT bytes. From then until the player has joined, every frame is at most
// PRE_JOIN_FRAME_LIMIT bytes (the largest message valid in that phase), and after a JoinWorld
// the reader waits for the join gate before it reads on: a client cannot make a connection
// that is not in the world hold more than that, and the frame after its JoinWorld is read
// with the bound of the world.
//
// The connection task keeps the reader in an AbortOnDrop guard; dropping it ends the reader at
// its next wait, a stream read or a channel push included, and nothing is sent afterwards.
#pragma once

#include "core/proto/client.hpp"
#include "core/session.hpp"
#include "server/sync/oneshot.hpp"
#include "server/sync/queue.hpp"
#include "server/transport/frame.hpp"

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

#include <atomic>
#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <utility>

namespace vossik_server::transport::endpoint {

inline constexpr std::size_t INBOUND_CAPACITY = 64;

// One item from the reader: a message, or the error that ended it.
using Inbound = std::expected<vossik_core::proto::ClientMessage, frame::FrameError>;
using InboundQueue = sync::BoundedQueue<Inbound>;

// A stream the reader can read, and stop: `abort_reading` ends a pending read and every later
// one with an error.
template <class S>
concept ReadableStream = frame::FrameStream<S> && requires(S& s) {
  s.abort_reading();
};

// Ends a reader when dropped. Holds what it needs to stop the reader at either of its waits.
class AbortOnDrop {
 public:
  AbortOnDrop(std::shared_ptr<InboundQueue> queue, std::function<void()> stop_reading)
      : queue_(std::move(queue)), stop_reading_(std::move(stop_reading)) {}
  AbortOnDrop(AbortOnDrop&& other) noexcept = default;
  AbortOnDrop& operator=(AbortOnDrop&&) = delete;
  AbortOnDrop(const AbortOnDrop&) = delete;
  ~AbortOnDrop() {
    if (!queue_) return;
    queue_->close();
    if (stop_reading_) stop_reading_();
  }

 private:
  std::shared_ptr<InboundQueue> queue_;
  std::function<void()> stop_reading_;
};

namespace detail {
template <ReadableStream S>
asio::awaitable<void> read_frames(S stream, std::shared_ptr<InboundQueue> queue, sync::OneShotReceiver<bool> login_gate,
                                  sync::OneShotReceiver<bool> join_gate) {
  bool open = false;
  bool joined = false;
  std::size_t early = 0;
  for (;;) {
    if (!open && login_gate.try_receive()) open = true;
    if (!joined && join_gate.try_receive()) joined = true;
    if (!open && early >= vossik_core::session::PRE_LOGIN_FRAMES) {
      auto gate = login_gate.receive();
      if (!(co_await std::move(gate))) co_return;  // the connection task is gone
      open = true;
    }
    const std::size_t limit = joined ? frame::MAX_FRAME
                              : open ? vossik_core::session::PRE_JOIN_FRAME_LIMIT
                                     : vossik_core::session::PRE_LOGIN_FRAME_LIMIT;
    auto reading = frame::read_client_message(stream, limit);
    Inbound item = co_await std::move(reading);
    if (queue->is_closed()) co_return;
    if (!open) ++early;
    const bool last = !item.has_value();
    const bool joining = !joined && !last && std::holds_alternative<vossik_core::proto::client::JoinWorld>(*item);
    auto pushing = queue->push(std::move(item));
    if (!(co_await std::move(pushing)) || last) co_return;
    if (joining) {
      // Whether the player is now in the world, or the connection ends.
      auto gate = join_gate.receive();
      if (!(co_await std::move(gate))) co_return;
      joined = true;
    }
  }
}
}  // namespace detail

// Spawns the reader of `stream` on `executor`. Its items go to `queue`; `login_gate` opens
// (a value sent, or the sender dropped to stop the reader) when the session authenticates,
// `join_gate` when the player has joined.
template <ReadableStream S>
AbortOnDrop spawn_reader(asio::any_io_executor executor, S stream, std::shared_ptr<InboundQueue> queue,
                         sync::OneShotReceiver<bool> login_gate, sync::OneShotReceiver<bool> join_gate) {
  asio::co_spawn(executor, detail::read_frames(stream, queue, std::move(login_gate), std::move(join_gate)),
                 asio::detached);
  return AbortOnDrop(std::move(queue), [stream]() mutable { stream.abort_reading(); });
}

}  // namespace vossik_server::transport::endpoint
