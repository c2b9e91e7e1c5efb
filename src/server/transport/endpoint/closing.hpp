// How a connection the server ends is closed, what a frame error tells the client, and which
// chunk a block edit falls in (the connection task holds an edit back while its chunk is on
// the way).
#pragma once

#include "core/coords.hpp"
#include "core/proto/client.hpp"
#include "core/proto/server.hpp"
#include "server/transport/frame.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <chrono>
#include <memory>
#include <string_view>
#include <system_error>

namespace vossik_server::transport::endpoint {

// How long a closing connection gives the client to receive what was written.
inline constexpr std::chrono::milliseconds FLUSH_WAIT{2000};
inline constexpr std::string_view CLOSE_REASON = "disconnected";

// The chunk holding the edited block or cell.
[[nodiscard]] vossik_core::coords::ChunkPos chunk_of(const vossik_core::proto::Edit& edit);

// The reason the client is told before a frame error closes its connection: always Protocol,
// with the frame error's own text.
[[nodiscard]] vossik_core::proto::DisconnectReason frame_error_reason(const frame::FrameError& error);

// Finishes the send stream, waits until the client has received everything or `wait` has
// passed, whichever comes first, and closes the connection with code 0 and "disconnected".
// Never fails: a stream or connection already gone only shortens the wait. The finish is
// left running on its own; it ends when the stream is acknowledged or the connection closes.
template <class SendStream, class Conn>
asio::awaitable<void> flush_and_close(SendStream send, Conn connection, std::chrono::milliseconds wait = FLUSH_WAIT) {
  auto executor = co_await asio::this_coro::executor;
  struct Race {
    explicit Race(asio::any_io_executor ex) : timer(std::move(ex)) {}
    asio::steady_timer timer;
    bool finished = false;
  };
  auto race = std::make_shared<Race>(executor);
  race->timer.expires_after(wait);
  asio::co_spawn(
      executor,
      [send, race]() mutable -> asio::awaitable<void> {
        auto finishing = send.finish();
        (void)co_await std::move(finishing);
        race->finished = true;
        race->timer.cancel();
      },
      asio::detached);
  if (!race->finished) {
    std::error_code ignored;
    auto waiting = race->timer.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
    co_await std::move(waiting);
  }
  connection.close(0, CLOSE_REASON);
}

}  // namespace vossik_server::transport::endpoint
