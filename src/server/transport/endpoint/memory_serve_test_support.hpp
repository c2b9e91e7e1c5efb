// The connection task over an in-memory link, for the tests that drive it. The task is
// compiled once, in the support file, rather than in every test file that serves a link.
#pragma once

#include "server/transport/endpoint/memory_link.hpp"
#include "server/transport/endpoint/serve.hpp"
#include "server/transport/endpoint/shared.hpp"

#include <asio/awaitable.hpp>

#include <expected>
#include <memory>

namespace vossik_server::transport::endpoint::testing {

// serve() over one end of an in-memory link.
asio::awaitable<std::expected<void, frame::FrameError>> serve_memory(memory::Connection connection,
                                                                     std::shared_ptr<Shared> shared,
                                                                     ServeOptions options);

}  // namespace vossik_server::transport::endpoint::testing
