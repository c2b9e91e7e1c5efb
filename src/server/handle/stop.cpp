// Stopping a running server: the stop flag, the endpoint closed, "network" joined before
// "simulation", and one answer for whether it all ended cleanly.
#include <utility>

#include "core/log.hpp"
#include "core/step_probe.hpp"
#include "server/handle/log_target.hpp"
#include "server/handle/network.hpp"
#include "server/handle/server_handle.hpp"
#include "server/transport/endpoint/accept.hpp"

namespace vossik_server::handle {

bool ServerHandle::shutdown() {
  control->stop.store(true);
  // Once the "network" thread has stopped the runtime this queues work that never runs and
  // is dropped with the runtime.
  endpoint.close(0, transport::endpoint::SHUTDOWN_REASON);

  bool network_panicked = false;
  if (network) {
    network_panicked = network->join() == sync::Ending::panicked;
    network.reset();
  }
  vossik_core::step_probe::mark("network joined");
  // The simulation ends unclean when it panicked, and also when its final saves failed
  // (that failure has logged its own line).
  bool simulation_panicked = false;
  bool saves_failed = false;
  if (simulation) {
    const sync::Ending ending = simulation->join();
    simulation.reset();
    simulation_panicked = ending == sync::Ending::panicked;
    saves_failed = ending == sync::Ending::unclean;
  }
  vossik_core::step_probe::mark("simulation joined");
  if (network_panicked) vossik_core::log::error(TARGET, "the network thread panicked");
  if (simulation_panicked) {
    vossik_core::log::error(TARGET, "the simulation thread panicked; the world may be inconsistent");
  }
  return !network_panicked && !simulation_panicked && !saves_failed;
}

bool ServerHandle::stop(ServerHandle handle) { return handle.shutdown(); }

ServerHandle::~ServerHandle() {
  if (network || simulation) static_cast<void>(shutdown());
}

}  // namespace vossik_server::handle
