// The body of the "simulation" thread. It turns what start-up hands it into the live
// simulation: it opens the resident world over the world database, settles the world
// options, publishes the seed, the time of day and the domain registry into the shared
// state, builds the per-domain light and fluid stores and the mods' storage, gives the mod
// host its seed and storage, and assembles the tick environment. Then it runs the
// fixed-step loop and, after a stop, the final saves, which end by closing the world.
//
// The thread owns the world and the mod host for its whole life; everything else it builds
// is shared through reference-counted handles. A read of the world that fails ends it before
// the loop, with nothing written: the seed, the time of day, the domain instances with their
// positions and skies, the containers, the mods' storage and the waiting stamps. Running
// without what could not be read would let the world's next writes replace or delete it.
// Every other failure of the set-up is logged and the set-up goes on.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/domain.hpp"
#include "core/error.hpp"
#include "core/fluid/registry.hpp"
#include "core/material.hpp"
#include "core/phys/voxels.hpp"
#include "core/persist/world_db.hpp"
#include "core/script/host.hpp"
#include "core/script/vm.hpp"
#include "core/stop_flag.hpp"
#include "server/fluid/fluidics.hpp"
#include "server/handle/tick/frame.hpp"
#include "server/light/lighting.hpp"
#include "server/plans/stamps.hpp"
#include "server/sim/clock.hpp"
#include "server/sim/control.hpp"
#include "server/transport/endpoint/shared.hpp"
#include "server/worldgen/pool.hpp"

namespace vossik_server::handle {

// Why a world whose waiting stamps cannot be read is not run: new stamps would take the
// numbers of stored ones and overwrite them, and the others would resume a run later over
// what was built meanwhile.
inline constexpr std::string_view STAMPS_UNREADABLE =
    "could not read the waiting stamps in table `stamps`; the world is not started, so that no stored stamp is "
    "overwritten or resumed later over newer building";

// Everything start-up moves into the thread.
struct SimulationInputs {
  // Defined in simulation.cpp, with the destructor, for the same reason as the tick
  // environment's members.
  SimulationInputs(vossik_core::persist::WorldDb world_db, std::shared_ptr<transport::endpoint::Shared> shared_state,
                   std::shared_ptr<sim::Control> control_block);
  SimulationInputs(SimulationInputs&&);
  SimulationInputs& operator=(SimulationInputs&&);
  ~SimulationInputs();

  std::optional<worldgen::Pool> pool;  // none when no generation workers run
  vossik_core::persist::WorldDb db;
  std::uint64_t seed = 0;  // the configured seed; a seed the world stores wins
  // The mods' domains in registration order.
  std::vector<std::pair<std::string, vossik_core::domain::Spec>> domains;
  vossik_core::fluid::Fluids fluids;
  light::LightTables light_tables;
  fluid::Absorbs absorbs;
  std::vector<vossik_core::material::MaterialId> passable;
  // Every block whose friction is not 1, ascending id: what body physics reads beside `passable`.
  std::vector<vossik_core::phys::voxels::Friction> friction;
  std::vector<vossik_core::material::MaterialId> washes_away;
  // Every registered material's name and id, for the plans' name table.
  std::map<std::string, vossik_core::material::MaterialId, std::less<>> material_names;
  std::optional<vossik_core::script::host::ModHost> host;  // none when no mod is loaded
  // The waiting stamps, read by the start before any thread exists; absent, the set-up reads
  // them itself first.
  std::optional<vossik_core::persist::StampsRead> stamps;
  std::shared_ptr<transport::endpoint::Shared> shared;
  std::shared_ptr<sim::Control> control;
  sim::Clock* clock = &sim::monotonic();
  // Told, before any tick, whether the set-up failed (why) or not (null); answers whether the
  // thread goes on to run. The start waits on it, so that a world that cannot be run stops the
  // start before the server listens. Absent, a failure is logged and a set-up runs.
  std::function<bool(vossik_core::ErrorPtr failure)> ready;
  // The start's stop: once it is asked, no further read of the set-up begins, and the set-up
  // ends with `SetUpStopped` before it writes anything.
  vossik_core::StopFlag stop;
};

// A set-up that an exception ended (a refused allocation, say), with what the exception said.
// Whatever the set-up did is let go unsaved.
class SetUpEnded final : public vossik_core::Error {
 public:
  explicit SetUpEnded(std::string what) : what_(std::move(what)) {}
  [[nodiscard]] std::string message() const override {
    return "the set-up of the world ended by an exception: " + what_;
  }

 private:
  std::string what_;
};

// A set-up that a stop asked for ended between two of its reads, with nothing written.
class SetUpStopped final : public vossik_core::Error {
 public:
  [[nodiscard]] std::string message() const override { return "the set-up of the world was stopped"; }
};

// Runs the set-up, the fixed-step loop and the final saves. Answers whether the final saves
// that matter for a clean stop (the identity flush and closing the world) succeeded; false
// too when this thread cannot simulate, the set-up failed or `ready` said not to run, when
// nothing is saved.
bool simulation_thread(SimulationInputs inputs);

// ---- the steps, in the order the thread runs them

// The set-up up to the first tick, or what of the world could not be read, named, with the
// database's error as its cause. Every read comes before the set-up writes anything to the
// world but the seed of a world that had none.
[[nodiscard]] std::expected<TickEnv, vossik_core::ErrorPtr> try_set_up(SimulationInputs& inputs);
// `try_set_up` after the thread's check that it keeps subnormal floats; an exception that ends
// either is the failure (`SetUpEnded`), so that whoever waits on the set-up hears of it.
[[nodiscard]] std::expected<TickEnv, vossik_core::ErrorPtr> guarded_set_up(SimulationInputs& inputs);
// The same, a failure logged at ERROR as "<what could not be read>: <why>".
[[nodiscard]] std::optional<TickEnv> set_up(SimulationInputs& inputs);
// The final saves: the world is taken from its slot and closed. Answers whether the identity
// flush and closing the world both succeeded.
bool shut_down(TickEnv& env);

// Stored world options win; without any, the configured ones are stored (a toggle as "true"
// or "false"). Either list is logged entry by entry.
void settle_world_options(vossik_core::persist::WorldDb& db, const vossik_core::script::vm::WorldOptions& configured);
// The mods' domains registered in order (a refusal is logged and the next one tried), then
// the world's stored instances, positions and skies, each read on its own; frozen. A list
// that cannot be read is the error, named: the tick rewrites the three lists whole, so a
// registry built without one would lose it from the file.
[[nodiscard]] std::expected<vossik_core::domain::Registry, vossik_core::ErrorPtr> build_domain_registry(
    vossik_core::persist::WorldDb& db, std::span<const std::pair<std::string, vossik_core::domain::Spec>> domains);
// The fluids that give or dim light: not placeholders, and either their block emits (a
// material past the table emits nothing) or their light falloff is not 0.
[[nodiscard]] std::set<vossik_core::fluid::FluidId> light_fluids(const vossik_core::fluid::Fluids& fluids,
                                                                 std::span<const std::uint16_t> emission);
// Every stored container put back into the table, under its mutex; stacks the world can no
// longer name are counted in one WARN. An unreadable table is the error, and restores none: a
// container made again under a stored name would replace the stored one. For the same reason
// the name of each row that cannot be read is kept from use, its row as it is. A stop asked for
// after the first of its two reads ends it before the second (`SetUpStopped`), restoring none.
[[nodiscard]] std::expected<void, vossik_core::ErrorPtr> load_containers(world::World& world,
                                                                         containers::Locked& containers,
                                                                         const vossik_core::StopFlag& stop = {});
// Loads each mod's stored keys, in load order, under the store's write lock. A mod whose
// storage cannot be read is the error, named: its keys would be written over unseen. A stop
// asked for ends it before the next mod's read (`SetUpStopped`).
[[nodiscard]] std::expected<void, vossik_core::ErrorPtr> load_mod_storage(world::World& world, storage::Shared& storage,
                                                                          std::span<const std::string> mod_ids,
                                                                          const vossik_core::StopFlag& stop = {});
// The waiting stamps of the world file, at most as many rows decoded as the queue takes, read
// or refused, rows aimed at a domain `exists` denies (when given) taking no room. A file whose stamps cannot be read is
// not run: new stamps would take the numbers of stored ones and overwrite them, and the others
// would resume a run later over what was built meanwhile.
[[nodiscard]] std::expected<vossik_core::persist::StampsRead, vossik_core::persist::WorldError> read_waiting_stamps(
    vossik_core::persist::WorldDb& db, const std::function<bool(std::string_view domain)>& exists = {});
// The stamps waiting at the last save, back in the queue in their order with the entries they
// had done, each holding the charge `pay` answers for its bytes. Each is logged at WARN and
// resumes nothing when:
// - its row cannot be read: the row is left as it is (it may come from a newer build);
// - it aims at a domain `exists` denies, or is one of `read.elsewhere`: at an instance (an id
//   holding a '/'), which was destroyed, it is dropped with its row, since an instance made
//   again under that id starts empty; at another domain, which no mod registers this run, its
//   row is left as it is;
// - the queue is full: it is dropped with its row.
// The rows past what the start decoded (`read.over`) wait behind the queue, kept as they are:
// no new stamp is taken before they resume (`resume_behind`).
void resume_stamps(vossik_core::persist::StampsRead read, plans::Stamps& stamps,
                   const std::function<bool(std::string_view domain)>& exists,
                   const std::function<vossik_core::plan::Charge(std::size_t bytes)>& pay);
// Resumes, as `resume_stamps` does, as many of the stored stamps waiting behind the queue as it
// has room for, read from the file in order. A failed read is logged and tried again next tick;
// meanwhile no new stamp is taken.
void resume_behind(TickEnv& env, world::World& world);

}  // namespace vossik_server::handle
