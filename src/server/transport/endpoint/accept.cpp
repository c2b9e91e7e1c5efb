// g++ 12 at -O1 under the sanitizers reports moved-from optionals and strings inside the channel
// and one-shot templates instantiated here as maybe uninitialized; they are not.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#include "server/transport/endpoint/accept.hpp"

#include "core/log.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <fmt/format.h>

namespace vossik_server::transport::endpoint {

namespace {

// One connection's whole life on the server.
asio::awaitable<void> set_up(Connection connection, std::shared_ptr<Shared> shared, ServeOptions options) {
  // The peer's address is taken before the connection task runs, so both log lines can name it
  // whichever way the task ends.
  const auto remote = address_text(connection.remote_endpoint());
  auto serving = serve(connection, shared, options);
  auto result = co_await std::move(serving);
  // A task that ends without error logs nothing.
  if (result) co_return;
  const auto& error = result.error();
  // An Io error at end of stream is a peer closing normally and is logged at debug level. Every
  // other failure is a warning carrying the error's text.
  if (error.kind() == frame::FrameError::Kind::Io && error.end_of_stream()) {
    vossik_core::log::debug(ENDPOINT_TARGET, "connection closed", {{"remote", remote}});
  } else {
    vossik_core::log::warn(ENDPOINT_TARGET, fmt::format("connection failed: {}", error.message()),
                           {{"remote", remote}});
  }
}

}  // namespace

asio::awaitable<void> accept_loop(Endpoint endpoint, std::shared_ptr<Shared> shared, ServeOptions options) {
  // Each connection is spawned on its own strand made from this executor.
  auto executor = co_await asio::this_coro::executor;
  vossik_core::log::info(ENDPOINT_TARGET, "listening for QUIC connections",
                         {{"addr", address_text(endpoint.local_endpoint())}});
  for (;;) {
    auto accepting = endpoint.accept();
    auto next = co_await std::move(accepting);
    // The loop ends as soon as the endpoint stops handing out connections.
    if (!next) break;
    // Control may be absent. The stop flag is checked only after an arrival, so shutdown takes
    // effect when the next connection comes in.
    if (shared->control() && shared->control()->stop.load()) {
      next->close(0, SHUTDOWN_REASON);
      break;
    }
    // Detached, so the loop never waits on a connection. Each set-up gets its own copies of the
    // shared pointer and options.
    asio::co_spawn(asio::make_strand(executor), set_up(std::move(*next), shared, options), asio::detached);
  }
  // Closing comes before the idle wait so that the wait can end, and the loop returns only once no
  // connection remains.
  endpoint.close(0, SHUTDOWN_REASON);
  auto idle = endpoint.wait_idle();
  co_await std::move(idle);
}

}  // namespace vossik_server::transport::endpoint
