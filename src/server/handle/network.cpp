#include "server/handle/network.hpp"

#include <optional>
#include <utility>

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>

#include "server/transport/endpoint/accept.hpp"

namespace vossik_server::handle {

NetworkRuntime::~NetworkRuntime() {
  stop();
  runtime_.reset();
}

void NetworkRuntime::stop() {
  const std::lock_guard lock(mutex_);
  if (stopped_) return;
  stopped_ = true;
  // No wake-up is handed to workers that are about to stop.
  shared_->wake_through(std::nullopt);
  runtime_->stop();
  shared_->identities.abandon(runtime_->context());
  // A task that was given the registry (or was about to be) never runs again: the shutdown
  // flush takes its turn instead of waiting for the runtime's destruction.
  shared_->identities.revoke(runtime_->context());
}

void network_thread(std::shared_ptr<NetworkRuntime> runtime, transport::endpoint::Endpoint endpoint) {
  struct StopAtEnd {
    NetworkRuntime& runtime;
    ~StopAtEnd() { runtime.stop(); }
  } stop_at_end{*runtime};
  auto done =
      asio::co_spawn(runtime->runtime().task_executor(),
                     transport::endpoint::accept_loop(std::move(endpoint), runtime->shared()), asio::use_future);
  done.get();
}

}  // namespace vossik_server::handle
