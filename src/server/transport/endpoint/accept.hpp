// The accept loop: takes the endpoint's connections (handed out once their handshake has
// completed) and runs one set-up task per connection, which runs the connection task to its end
// and logs how it ended. Once the stop flag is set, the next arrival is closed at once and the
// loop closes the endpoint, waits until no connection is left and returns.
#pragma once

#include "server/transport/endpoint.hpp"
#include "server/transport/endpoint/serve.hpp"
#include "server/transport/endpoint/shared.hpp"

#include <asio/awaitable.hpp>

#include <memory>
#include <string_view>

namespace vossik_server::transport::endpoint {

inline constexpr std::string_view SHUTDOWN_REASON = "server shutting down";

asio::awaitable<void> accept_loop(Endpoint endpoint, std::shared_ptr<Shared> shared, ServeOptions options = {});

}  // namespace vossik_server::transport::endpoint
