// asio allocates and frees coroutine frames through its own operator new/delete pair; g++
// 12 cannot see that they match once the frames are inlined here.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
// g++ 12 at -O1 under the sanitizers reports moved-from optionals and strings inside the channel
// and one-shot templates instantiated here as maybe uninitialized; they are not.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#include "server/transport/endpoint/memory_serve_test_support.hpp"

#include <utility>

namespace vossik_server::transport::endpoint::testing {

asio::awaitable<std::expected<void, frame::FrameError>> serve_memory(memory::Connection connection,
                                                                     std::shared_ptr<Shared> shared,
                                                                     ServeOptions options) {
  return serve(std::move(connection), std::move(shared), options);
}

}  // namespace vossik_server::transport::endpoint::testing
