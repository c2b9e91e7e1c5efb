// The last stretch of a start, after `prepare`: the certificate, the identity registry, the
// control block, the mod-set value, the operators and the transport state, then the
// simulation's set-up, the network runtime, the endpoint, the console and the two threads.
// Each value is declared in the order it is built, so a failed step releases what exists,
// newest first.
//
// The "simulation" thread is started before the network: it sets the world up and waits. A
// world it cannot run ends the start before anything listens; a start that fails later tells
// it not to run, and it ends without a tick.
#include <fmt/format.h>

#include <algorithm>
#include <exception>
#include <future>
#include <utility>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

#include "core/blake3.hpp"
#include "core/detgen/ieee.hpp"
#include "core/error.hpp"
#include "core/log.hpp"
#include "core/persist/open.hpp"
#include "core/session/store.hpp"
#include "core/step_probe.hpp"
#include "server/cert.hpp"
#include "server/handle/log_target.hpp"
#include "server/handle/network.hpp"
#include "server/handle/prepare.hpp"
#include "server/handle/rcon_listener.hpp"
#include "server/handle/server_handle.hpp"
#include "server/handle/simulation.hpp"
#include "server/light/lighting.hpp"
#include "server/rcon.hpp"
#include "server/transport/endpoint/accept.hpp"

namespace vossik_server::handle {
namespace {

namespace log = vossik_core::log;
using transport::endpoint::Endpoint;
using transport::endpoint::Shared;
using vossik_core::share_error;
using vossik_core::identity::PlayerUuid;
using vossik_core::step_probe::mark;

// What the simulation thread receives of the prepared record; the record is spent.
SimulationInputs simulation_inputs(Prepared& p, std::shared_ptr<Shared> shared, std::shared_ptr<sim::Control> control) {
  SimulationInputs in(std::move(p.world), std::move(shared), std::move(control));
  in.pool = std::move(p.pool);
  in.seed = p.seed;
  in.domains = std::move(p.domains);
  in.fluids = std::move(p.fluids);
  in.light_tables = light::LightTables{.emission = std::move(p.rules.emission),
                                       .passes_light = std::move(p.rules.light_passing),
                                       .falloff = std::move(p.rules.falloff)};
  in.absorbs = std::move(p.absorbency);
  in.passable.assign(p.rules.passable.begin(), p.rules.passable.end());
  in.friction = std::move(p.rules.friction);
  in.washes_away = std::move(p.rules.washes_away);
  const auto& names = p.registry.names();
  for (std::size_t id = 0; id < names.size(); ++id) {
    in.material_names.emplace(names[id], static_cast<vossik_core::material::MaterialId>(id));
  }
  in.host = std::move(p.host);
  in.stamps = std::move(p.stamps);
  return in;
}

// The simulation thread between its set-up and the go of the start. Dropped without `run`, it
// tells the thread not to run and waits for it to end.
class WaitingSimulation {
 public:
  WaitingSimulation(sync::NamedThread thread, std::promise<bool> go) : thread_(std::move(thread)), go_(std::move(go)) {}
  WaitingSimulation(WaitingSimulation&& other) noexcept
      : thread_(std::exchange(other.thread_, std::nullopt)), go_(std::move(other.go_)) {}
  WaitingSimulation& operator=(WaitingSimulation&&) = delete;
  ~WaitingSimulation() {
    if (!thread_) return;
    go_.set_value(false);
    thread_->join();
  }
  sync::NamedThread run() {
    go_.set_value(true);
    sync::NamedThread thread = std::move(*thread_);
    thread_.reset();
    return thread;
  }

 private:
  std::optional<sync::NamedThread> thread_;
  std::promise<bool> go_;
};

// Starts the "simulation" thread and waits for its set-up: the waiting thread, or why the
// world cannot be run.
std::expected<WaitingSimulation, StartError> start_simulation(const std::filesystem::path& world_path,
                                                              SimulationInputs in) {
  std::promise<bool> go;
  // The thread holds the only promise of its set-up's outcome: a thread that ends without
  // telling it breaks it, and the start ends rather than waiting. No copy is kept here.
  auto promise = std::make_shared<std::promise<vossik_core::ErrorPtr>>();
  std::future<vossik_core::ErrorPtr> outcome = promise->get_future();
  in.ready = [told = std::move(promise), going = go.get_future().share()](vossik_core::ErrorPtr failure) mutable {
    const bool failed = failure != nullptr;
    told->set_value(std::move(failure));
    told.reset();
    return !failed && going.get();
  };
  auto thread = sync::NamedThread::spawn(
      "simulation", [in = std::move(in)]() mutable { return simulation_thread(std::move(in)); });
  if (!thread) return std::unexpected(StartError::thread("simulation", thread.error()));
  vossik_core::ErrorPtr failure;
  try {
    failure = outcome.get();
  } catch (const std::future_error&) {
    thread->join();
    return std::unexpected(StartError::thread(
        "simulation", std::make_shared<const vossik_core::MessageError>("the thread ended before its set-up did")));
  }
  if (failure) {
    go.set_value(false);
    thread->join();
    if (dynamic_cast<const SetUpStopped*>(failure.get()) != nullptr) return std::unexpected(StartError::stopped());
    if (dynamic_cast<const vossik_core::detgen::NotIeeeMode*>(failure.get()) != nullptr ||
        dynamic_cast<const SetUpEnded*>(failure.get()) != nullptr) {
      return std::unexpected(StartError::thread("simulation", std::move(failure)));
    }
    return std::unexpected(StartError::database(vossik_core::share_error(
        vossik_core::persist::WorldOpenError(world_path / vossik_core::persist::WORLD_FILE, std::move(failure)))));
  }
  return WaitingSimulation(std::move(*thread), std::move(go));
}

}  // namespace

std::uint64_t mod_set_hash(std::span<const vossik_core::proto::ModEntry> mods) {
  vossik_core::blake3::Hasher hasher;
  hasher.update(MOD_SET_TAG);
  for (const auto& mod : mods) {
    hasher.update(mod.id);
    hasher.update(mod.version);
    hasher.update(std::span<const std::uint8_t>(mod.hash));
  }
  const auto digest = hasher.finalize();
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < 8; ++i) value |= static_cast<std::uint64_t>(digest[i]) << (8 * i);
  return value;
}

std::set<PlayerUuid> parse_operators(std::span<const std::string> operators) {
  std::set<PlayerUuid> parsed;
  for (const std::string& entry : operators) {
    if (auto uuid = PlayerUuid::from_hex(entry)) {
      parsed.insert(*uuid);
    } else {
      log::error(TARGET, "operator is not a UUID and was ignored", {{"operator", entry}});
    }
  }
  return parsed;
}

ServerHandle::ServerHandle(std::filesystem::path world, config::SocketAddr addr,
                           std::shared_ptr<NetworkRuntime> runtime, std::shared_ptr<sim::Control> control_block,
                           Endpoint bound, std::shared_ptr<Shared> shared_state,
                           std::array<std::uint8_t, 32> cert_fingerprint)
    : world_path(std::move(world)), local_addr(std::move(addr)), network_runtime(std::move(runtime)),
      control(std::move(control_block)), endpoint(std::move(bound)), shared(std::move(shared_state)),
      fingerprint(cert_fingerprint) {}

ServerHandle::ServerHandle(ServerHandle&& other) noexcept
    : world_path(std::move(other.world_path)), local_addr(std::move(other.local_addr)),
      network_runtime(std::move(other.network_runtime)), control(std::move(other.control)),
      endpoint(std::move(other.endpoint)), shared(std::move(other.shared)), simulation(std::move(other.simulation)),
      network(std::move(other.network)), fingerprint(other.fingerprint) {
  other.simulation.reset();
  other.network.reset();
}

std::expected<ServerHandle, StartError> ServerHandle::start(const Settings& settings,
                                                            const vossik_core::StopFlag& stop) {
  auto prepared = prepare(settings, stop);
  if (!prepared) return std::unexpected(std::move(prepared.error()));
  Prepared& p = *prepared;

  // The certificate.
  if (stop.asked()) return std::unexpected(StartError::stopped());
  auto cert = cert::ServerCert::load_or_create(settings.cert_dir.value_or(settings.world_path));
  if (!cert) return std::unexpected(StartError::cert(share_error(std::move(cert.error()))));
  log::info(TARGET, "server certificate ready — clients pin this on first connection",
            {{"fingerprint", cert->fingerprint_hex()}});
  mark("certificate");

  // The identity registry.
  if (stop.asked()) return std::unexpected(StartError::stopped());
  auto loaded = vossik_core::session::store::load(p.world);
  if (!loaded) return std::unexpected(StartError::identities(share_error(std::move(loaded.error()))));
  log::info(TARGET, "identity registry loaded",
            {{"identities", loaded->report.identities}, {"names", loaded->report.names}});
  for (const auto& skipped : loaded->report.skipped) {
    log::error(TARGET, fmt::format("skipped a stored identity: {}", skipped.message()));
  }
  mark("identity registry");

  // The control block and the transport state. The seed and the initial time of day were
  // fixed by `prepare`.
  auto control = std::make_shared<sim::Control>();
  transport::endpoint::Startup& s = p.startup;
  s.identities = std::move(loaded->registry);
  s.mod_set_hash = mod_set_hash(s.mods);
  s.operators = parse_operators(settings.operators);
  s.control = control;
  s.cert_fingerprint = cert->fingerprint;
  const std::vector<vossik_core::proto::ModEntry> mods = s.mods;
  auto shared = Shared::create(std::move(s));
  mark("transport state");

  // The "simulation" thread takes the world, the mod host and the pool, and sets the world up;
  // a stop asked for meanwhile ends the set-up between two reads. Once it is done the stop is
  // closed: one asked before ends the start here, and the thread is told not to run; one asked
  // later is the running server's to answer, and no mod call of the set-up's host sees it.
  if (stop.asked()) return std::unexpected(StartError::stopped());
  SimulationInputs inputs = simulation_inputs(p, shared, control);
  inputs.stop = stop;
  auto simulation = start_simulation(settings.world_path, std::move(inputs));
  if (!simulation) return std::unexpected(std::move(simulation.error()));
  mark("simulation set up");
  if (!stop.close()) return std::unexpected(StartError::stopped());

  // The network runtime. Whoever holds it declares it before any endpoint copy, so that it
  // is destroyed after them.
  std::shared_ptr<NetworkRuntime> runtime;
  try {
    runtime = std::make_shared<NetworkRuntime>(std::make_unique<sync::Runtime>(), shared);
  } catch (const std::system_error& e) {
    return std::unexpected(StartError::thread("network runtime", e.code()));
  }
  mark("network runtime");

  // The endpoint; it closes once every copy is gone.
  auto bound = Endpoint::bind(runtime->runtime().executor(), settings.bind_addr.udp(), *cert);
  if (!bound) return std::unexpected(StartError::endpoint(share_error(std::move(bound.error()))));
  const auto local = bound->local_endpoint();
  const config::SocketAddr local_addr{local.address(), local.port()};
  mark("endpoint bound");

  // The console, detached on the runtime.
  if (settings.rcon) {
    auto context = std::make_shared<const rcon::RconContext>(
        rcon::RconContext{.token = settings.rcon->token, .mods = mods, .shared = shared});
    asio::co_spawn(runtime->runtime().task_executor(), rcon_listener(settings.rcon->bind_addr, std::move(context)),
                   asio::detached);
  }

  ServerHandle handle(settings.world_path, local_addr, runtime, control, *bound, shared, cert->fingerprint);

  // The "network" thread takes the runtime.
  auto network = sync::NamedThread::spawn(
      "network", [rt = runtime, ep = *bound]() mutable { network_thread(std::move(rt), std::move(ep)); });
  if (!network) return std::unexpected(StartError::thread("network", network.error()));
  handle.network.emplace(std::move(*network));
  mark("network thread");

  // The simulation runs once the network does.
  handle.simulation.emplace(simulation->run());
  mark("simulation thread");

  log::info(TARGET, "server listening", {{"local_addr", local_addr.to_string()}});
  return handle;
}

}  // namespace vossik_server::handle
