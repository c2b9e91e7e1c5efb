// The console listener task that start-up spawns on the network runtime when the
// configuration has a console. A console that cannot listen leaves the rest of the server
// running.
#pragma once

#include <memory>

#include <asio/awaitable.hpp>

#include "server/config.hpp"
#include "server/rcon.hpp"

namespace vossik_server::handle {

// Runs the listener to its end; a failure is logged as ERROR "RCON listener stopped: {}".
[[nodiscard]] asio::awaitable<void> rcon_listener(config::SocketAddr addr,
                                                  std::shared_ptr<const rcon::RconContext> context,
                                                  rcon::Bound bound = {});

}  // namespace vossik_server::handle
