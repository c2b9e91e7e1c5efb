// The body of the "network" thread and the network runtime's ownership. The thread runs the
// accept loop to its end, then stops the runtime: its workers end and no task of it runs any
// more. The runtime itself (and every task still suspended on it) is destroyed by its last
// holder, which the server handle makes sure comes after every copy of the endpoint bound on
// it: an endpoint must not outlive the runtime its sockets and strands belong to.
#pragma once

#include <memory>
#include <mutex>

#include "server/sync/runtime.hpp"
#include "server/transport/endpoint.hpp"
#include "server/transport/endpoint/shared.hpp"

namespace vossik_server::handle {

class NetworkRuntime {
 public:
  // The runtime's workers wake the connection tasks for the broadcasts the tick held.
  NetworkRuntime(std::unique_ptr<sync::Runtime> runtime, std::shared_ptr<transport::endpoint::Shared> shared)
      : runtime_(std::move(runtime)), shared_(std::move(shared)) {
    shared_->wake_through(runtime_->executor());
  }
  NetworkRuntime(const NetworkRuntime&) = delete;
  NetworkRuntime& operator=(const NetworkRuntime&) = delete;
  // Stops the runtime if that has not happened yet, then destroys it.
  ~NetworkRuntime();

  [[nodiscard]] sync::Runtime& runtime() const { return *runtime_; }
  [[nodiscard]] const std::shared_ptr<transport::endpoint::Shared>& shared() const { return shared_; }

  // Stops the workers (joined: no task of the runtime runs any more), then withdraws, without
  // resuming them, the waiters its tasks left in a primitive that outlives them (the identity
  // registry's mutex), and takes that mutex back from a task that held it. In that order:
  // withdrawing first would leave a window in which a running task starts a new wait that
  // outlives the runtime. Later calls do nothing; never call it from a worker of the runtime.
  void stop();

 private:
  std::mutex mutex_;
  bool stopped_ = false;
  std::unique_ptr<sync::Runtime> runtime_;
  std::shared_ptr<transport::endpoint::Shared> shared_;
};

// Runs the accept loop on the runtime to its end (this thread blocks on it), then stops the
// runtime. An exception of the accept loop leaves after the runtime has stopped.
void network_thread(std::shared_ptr<NetworkRuntime> runtime, transport::endpoint::Endpoint endpoint);

}  // namespace vossik_server::handle
