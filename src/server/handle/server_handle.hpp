// The running server as the executable holds it, from a successful start until it stops: the
// threads it started, the bound game endpoint, the simulation's control block and the state
// shared with the connection tasks. Owned by `main` alone; the threads it holds make it move-only.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <thread>

#include "server/config.hpp"
#include "server/sim/control.hpp"
#include "server/transport/endpoint.hpp"
#include "server/transport/endpoint/shared.hpp"

namespace vossik_server::handle {

struct ServerHandle {
  // A copy of the settings' world directory.
  std::filesystem::path world_path;
  // The address the game endpoint is bound to, with the port the system chose for port 0.
  config::SocketAddr local_addr;
  // Its tick counters are what `main` reports; stopping sets its stop flag.
  std::shared_ptr<sim::Control> control;
  // A copy of the bound endpoint; stopping closes it.
  transport::endpoint::Endpoint endpoint;
  std::shared_ptr<transport::endpoint::Shared> shared;
  // The "simulation" and "network" threads, emptied when stopping joins them.
  std::optional<std::thread> simulation;
  std::optional<std::thread> network;
  // The server certificate's fingerprint.
  std::array<std::uint8_t, 32> fingerprint{};
};

}  // namespace vossik_server::handle
