// The running server as the executable holds it, from a successful start until it stops: the
// threads it started, the bound game endpoint, the simulation's control block and the state
// shared with the connection tasks. Owned by `main` alone; the threads it holds make it
// move-only. `start` builds everything on the calling thread and leaves two threads running,
// "network" (the accept loop on the network runtime, which it owns) and "simulation" (the
// world, the mod host and the pool, which it owns). Stopping raises the stop flag, closes the
// endpoint and joins "network", then "simulation".
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/identity.hpp"
#include "core/proto/records.hpp"
#include "core/stop_flag.hpp"
#include "server/config.hpp"
#include "server/handle/settings.hpp"
#include "server/handle/start_error.hpp"
#include "server/sim/control.hpp"
#include "server/sync/thread.hpp"
#include "server/transport/endpoint.hpp"
#include "server/transport/endpoint/shared.hpp"

namespace vossik_server::handle {

class NetworkRuntime;

// The tag that opens the mod-set hash.
inline constexpr std::string_view MOD_SET_TAG = "vossik:mod-set:v1";

struct ServerHandle {
  // Builds and starts the server from `settings`, which it does not keep. On failure what was
  // built is released, newest first, and no thread of the server is left running. `stop` may
  // be asked for from any thread while the start runs: no further step, read of the world or
  // mod script begins, a mod's script running then ends as one out of time, and the start ends
  // with `StartError::stopped` before anything listens or ticks. What a step finished before
  // the stop wrote stays written; a pre-pass cut short writes nothing. The start closes `stop`
  // once the world is set up; a stop asked later changes nothing for it.
  [[nodiscard]] static std::expected<ServerHandle, StartError> start(const Settings& settings,
                                                                     const vossik_core::StopFlag& stop = {});

  // The source is left without threads, so its destruction stops nothing.
  ServerHandle(ServerHandle&& other) noexcept;
  ServerHandle& operator=(ServerHandle&&) = delete;
  ServerHandle(const ServerHandle&) = delete;
  ServerHandle& operator=(const ServerHandle&) = delete;
  // Stops the server first when a thread is still held.
  ~ServerHandle();

  // Raises the stop flag, closes the endpoint, joins "network" then "simulation". Answers
  // true when neither panicked and the simulation's final saves succeeded; a thread already
  // joined counts as clean, so a second call answers true.
  bool shutdown();
  // Shuts down and releases the handle.
  static bool stop(ServerHandle handle);

  // A copy of the settings' world directory.
  std::filesystem::path world_path;
  // The address the game endpoint is bound to, with the port the system chose for port 0.
  config::SocketAddr local_addr;
  // The network runtime, shared with the "network" thread, which stops it; destroyed with
  // the handle, after the endpoint below (its sockets and strands belong to the runtime).
  std::shared_ptr<NetworkRuntime> network_runtime;
  // Its tick counters are what `main` reports; stopping sets its stop flag.
  std::shared_ptr<sim::Control> control;
  // A copy of the bound endpoint; stopping closes it.
  transport::endpoint::Endpoint endpoint;
  std::shared_ptr<transport::endpoint::Shared> shared;
  // The "simulation" and "network" threads, emptied when stopping joins them.
  std::optional<sync::NamedThread> simulation;
  std::optional<sync::NamedThread> network;
  // The server certificate's fingerprint.
  std::array<std::uint8_t, 32> fingerprint{};

 private:
  ServerHandle(std::filesystem::path world, config::SocketAddr addr, std::shared_ptr<NetworkRuntime> runtime,
               std::shared_ptr<sim::Control> control_block, transport::endpoint::Endpoint bound,
               std::shared_ptr<transport::endpoint::Shared> shared_state,
               std::array<std::uint8_t, 32> cert_fingerprint);
};

// The mod set as one number: the first 8 bytes, little-endian, of BLAKE3 over the tag and each
// mod's id, version and content hash in load order, with no lengths or separators.
[[nodiscard]] std::uint64_t mod_set_hash(std::span<const vossik_core::proto::ModEntry> mods);

// The operators' player ids, each once; an entry that is not one is logged and left out.
[[nodiscard]] std::set<vossik_core::identity::PlayerUuid> parse_operators(std::span<const std::string> operators);

}  // namespace vossik_server::handle
