// The start of a server up to its certificate and network: on the calling thread, before any
// thread of the server exists, the material registry, the mods loaded and frozen, their blocks
// registered, the world database opened, the login tables, the per-material rule tables,
// fluids, the one-time world pre-pass, the generation pool, skies, tools and views. What it
// builds is answered as one record, owned by the caller, which hands each part on to the
// transport state and the simulation thread.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "core/domain.hpp"
#include "core/fluid/registry.hpp"
#include "core/identity.hpp"
#include "core/material.hpp"
#include "core/persist/world_db.hpp"
#include "core/script/host.hpp"
#include "core/stop_flag.hpp"
#include "server/fluid/fluidics.hpp"
#include "server/handle/client_tables.hpp"
#include "server/handle/rule_tables.hpp"
#include "server/handle/settings.hpp"
#include "server/handle/start_error.hpp"
#include "server/skies.hpp"
#include "server/transport/endpoint/shared.hpp"
#include "server/worldgen/pool.hpp"

namespace vossik_server::handle {

// The script memory and instruction budget of the server's host and of every worker's.
inline constexpr std::uint64_t HOST_MEMORY_LIMIT = 268'435'456;
inline constexpr std::uint32_t HOST_INSTRUCTION_BUDGET = 20'000'000;

// The meta key that records that this world's pre-pass ran.
inline constexpr std::string_view PRE_PASS_DONE = "world_pre_pass_done";
// The meta key of the world seed: 8 bytes, little-endian.
inline constexpr std::string_view WORLD_SEED = "world_seed";

struct Prepared {
  // The login tables and every other table the connection tasks read, with the material
  // map, the content index, the sky book, the allowlist and the settings' limits. The
  // certificate, identities, operators, control block and mod-set value are left for the
  // network stage.
  transport::endpoint::Startup startup;
  // The start's seed: the configured one, else drawn from the system. A seed the world
  // already stores wins over it.
  std::uint64_t seed = 0;
  // The world options the mods loaded with.
  std::vector<std::pair<std::string, std::string>> world_options;
  vossik_core::material::Registry registry;
  // Absent without a mods directory.
  std::optional<vossik_core::script::host::ModHost> host;
  vossik_core::persist::WorldDb world;
  // The rule tables. The material name table, the resistance table and the items are handed
  // on in `startup` (its dig tables and item materials) and are left empty here.
  RuleTables rules;
  std::vector<std::pair<std::string, vossik_core::domain::Spec>> domains;
  vossik_core::fluid::Fluids fluids;
  // (name, id) of each fluid registered from the mods, in registration order.
  std::vector<std::pair<std::string, vossik_core::fluid::FluidId>> fluid_ids;
  fluid::Absorbs absorbency;
  // Absent without mods, with VOSSIK_GEN_THREADS at 0, or when no worker would start.
  std::optional<worldgen::Pool> pool;
  // The world's waiting stamps, read as soon as the world is open: a world whose stamps
  // cannot be read does not start.
  vossik_core::persist::StampsRead stamps;
};

// Runs the stages in order; a failure releases what was built, newest first. Once `stop` is
// asked for, no further stage, table read or mod script begins, a mod's script running then
// ends as one out of time, and the answer is `StartError::stopped`. A pre-pass cut short
// stores nothing.
[[nodiscard]] std::expected<Prepared, StartError> prepare(const Settings& settings,
                                                          const vossik_core::StopFlag& stop = {});

// What each generation worker rebuilds the mod set from: the server host's own maps (copies,
// so a map the world could not store still reaches the workers), its blocks, fluids and
// options. Only meaningful with a host.
[[nodiscard]] worldgen::WorkerSpec worker_spec(const Settings& settings, Prepared& prepared);

// The seed the resident world will keep: its stored seed, else the start's, which is stored
// first so that the maps and the terrain cannot come from two seeds. A stored seed that cannot
// be read or is not 8 bytes ends the start, naming it, with nothing written.
[[nodiscard]] std::expected<std::uint64_t, StartError> settle_world_seed(vossik_core::persist::WorldDb& world,
                                                                         std::uint64_t seed);

// The start's seed: `configured`, else 8 bytes of the system's secure random source (0 when
// it yields nothing).
[[nodiscard]] std::uint64_t start_seed(std::optional<std::uint64_t> configured);

// The tool a player digs with holding nothing: of the tools marked default, one of an
// ordinary mod before one of a reference mod, then the smallest id; none when none is marked.
[[nodiscard]] std::optional<std::string> default_tool(std::span<const vossik_core::script::vm::Tool> tools,
                                                      const std::set<std::string, std::less<>>& reference_mods);

// Refuses a login message no frame can carry: the encoded size of each of `messages` is
// counted, and the first over the frame limit is the error's cause.
[[nodiscard]] std::expected<void, StartError> check_login_sizes(
    std::span<const vossik_core::proto::ServerMessage> messages);

}  // namespace vossik_server::handle
