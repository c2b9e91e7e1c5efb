/*
 * Awaits the console server until it returns, and turns an error result into one ERROR log line,
 * so the awaiting caller gets no result to handle.
 */
#include "server/handle/rcon_listener.hpp"

#include <fmt/format.h>

#include "core/log.hpp"

namespace vossik_server::handle {

asio::awaitable<void> rcon_listener(config::SocketAddr addr, std::shared_ptr<const rcon::RconContext> context,
                                    rcon::Bound bound) {
  auto served = co_await rcon::serve(addr, std::move(context), std::move(bound));
  if (!served) {
    vossik_core::log::error("vossik_server::handle",
                            fmt::format("RCON listener stopped: {}", served.error().message()));
  }
}

}  // namespace vossik_server::handle
