#include "server/handle/simulation.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <shared_mutex>
#include <type_traits>
#include <variant>

#include "core/detgen/ieee.hpp"
#include "core/fatal.hpp"
#include "core/log.hpp"
#include "core/step_probe.hpp"
#include "core/persist/sql.hpp"
#include "core/session/store.hpp"
#include "server/atmosphere.hpp"
#include "server/containers/containers.hpp"
#include "server/handle/carried.hpp"
#include "server/handle/earshot.hpp"
#include "server/handle/log_target.hpp"
#include "server/handle/population_places.hpp"
#include "server/handle/saves.hpp"
#include "server/handle/screens.hpp"
#include "server/handle/tick/world_steps.hpp"
#include "server/hud.hpp"
#include "server/plans/shared.hpp"
#include "server/sim/run.hpp"

namespace vossik_server::handle {
namespace {

namespace log = vossik_core::log;
using vossik_core::persist::WorldDb;

std::string option_text(const vossik_core::modload::manifest::WorldOptionValue& value) {
  return std::visit(
      [](const auto& v) -> std::string {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, vossik_core::modload::manifest::WorldOptionValue::Toggle>) {
          return v.on ? "true" : "false";
        } else {
          return v.text;
        }
      },
      value.value);
}

void log_options(const vossik_core::persist::facts::Pairs& options) {
  for (const auto& [option, value] : options) log::info(TARGET, "world option", {{"option", option}, {"value", value}});
}

// A read of the world the set-up could not do, named, with the database's error as its cause.
vossik_core::ErrorPtr unreadable(std::string what, const vossik_core::persist::WorldError& error) {
  return std::make_shared<const vossik_core::MessageError>(std::move(what), vossik_core::share_error(error));
}

// Whether a stamp's domain exists this run: a live domain or an orphan of the registry.
std::function<bool(std::string_view)> domain_exists(std::shared_ptr<transport::endpoint::SharedDomains> live) {
  return [live = std::move(live)](std::string_view domain) {
    if (!live) return true;
    std::shared_lock lock(live->mutex);
    return live->registry.spec(domain).has_value() || live->registry.is_orphan(domain);
  };
}

void log_set_up_failure(const vossik_core::Error& failure) {
  const vossik_core::Error* why = failure.source();
  log::error(TARGET, why == nullptr ? failure.message() : fmt::format("{}: {}", failure.message(), why->message()));
}

}  // namespace

SimulationInputs::SimulationInputs(vossik_core::persist::WorldDb world_db,
                                   std::shared_ptr<transport::endpoint::Shared> shared_state,
                                   std::shared_ptr<sim::Control> control_block)
    : db(std::move(world_db)), shared(std::move(shared_state)), control(std::move(control_block)) {}
SimulationInputs::SimulationInputs(SimulationInputs&&) = default;
SimulationInputs& SimulationInputs::operator=(SimulationInputs&&) = default;
SimulationInputs::~SimulationInputs() = default;

void settle_world_options(WorldDb& db, const vossik_core::script::vm::WorldOptions& configured) {
  auto stored = db.world_options();
  if (!stored) {
    log::error(TARGET, fmt::format("could not read the world options: {}", stored.error().message()));
    return;
  }
  if (!stored->empty()) {
    log_options(*stored);
    return;
  }
  vossik_core::persist::facts::Pairs texts;
  texts.reserve(configured.size());
  for (const auto& [name, value] : configured) texts.emplace_back(name, option_text(value));
  if (texts.empty()) return;
  if (auto set = db.set_world_options(texts); !set) {
    log::error(TARGET, fmt::format("could not store the world options: {}", set.error().message()));
  }
  log_options(texts);
}

std::expected<vossik_core::domain::Registry, vossik_core::ErrorPtr> build_domain_registry(
    WorldDb& db, std::span<const std::pair<std::string, vossik_core::domain::Spec>> domains) {
  vossik_core::domain::Registry registry;
  for (const auto& [id, spec] : domains) {
    if (auto registered = registry.register_domain(id, spec); !registered) {
      log::error(TARGET, "a mod's domain was refused", {{"err", registered.error().message()}});
    }
  }
  auto instances = db.domain_instances();
  if (!instances) return std::unexpected(unreadable("could not read the world's domain instances", instances.error()));
  auto positions = db.domain_positions();
  if (!positions) {
    return std::unexpected(unreadable("could not read where the world's instances sit", positions.error()));
  }
  auto skies = db.domain_skies();
  if (!skies) return std::unexpected(unreadable("could not read the world's domain skies", skies.error()));
  registry.restore(*instances);
  std::vector<std::pair<std::string, vossik_core::domain::UniversalPos>> restored;
  restored.reserve(positions->size());
  for (const auto& p : *positions) restored.emplace_back(p.domain, vossik_core::domain::UniversalPos{p.x, p.y, p.z});
  registry.restore_positions(restored);
  registry.restore_skies(*skies);
  registry.set_frozen(true);
  return registry;
}

std::set<vossik_core::fluid::FluidId> light_fluids(const vossik_core::fluid::Fluids& fluids,
                                                   std::span<const std::uint16_t> emission) {
  std::set<vossik_core::fluid::FluidId> ids;
  const auto& entries = fluids.entries();
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const auto id = static_cast<vossik_core::fluid::FluidId>(i + 1);
    if (fluids.is_placeholder(id)) continue;
    const std::uint16_t material = entries[i].material;
    const std::uint16_t emits = material < emission.size() ? emission[material] : 0;
    if (emits != 0 || entries[i].light_falloff != 0) ids.insert(id);
  }
  return ids;
}

std::expected<void, vossik_core::ErrorPtr> load_mod_storage(world::World& world, storage::Shared& storage,
                                                            std::span<const std::string> mod_ids,
                                                            const vossik_core::StopFlag& stop) {
  std::expected<void, vossik_core::ErrorPtr> loaded;
  storage.with_store([&](storage::ModStorage& store) {
    for (const std::string& id : mod_ids) {
      if (stop.asked()) {
        loaded = std::unexpected(vossik_core::ErrorPtr(std::make_shared<const SetUpStopped>()));
        return;
      }
      auto stored = world.load_mod_storage(id);
      if (!stored) {
        loaded = std::unexpected(unreadable(fmt::format("could not load storage for mod `{}`", id), stored.error()));
        return;
      }
      store.load(id, std::move(*stored));
    }
  });
  return loaded;
}

std::expected<vossik_core::persist::StampsRead, vossik_core::persist::WorldError> read_waiting_stamps(
    vossik_core::persist::WorldDb& db, const std::function<bool(std::string_view domain)>& exists) {
  return db.load_stamps(plans::MAX_STAMPS, exists);
}

void resume_stamps(vossik_core::persist::StampsRead read, plans::Stamps& stamps,
                   const std::function<bool(std::string_view domain)>& exists,
                   const std::function<vossik_core::plan::Charge(std::size_t bytes)>& pay) {
  for (const auto& [order, reason] : read.skipped) {
    log::warn(TARGET, "a stored stamp that cannot be read was passed over", {{"stamp", order}, {"reason", reason}});
    stamps.pass_over(order);
  }
  // A stamp aimed at a domain that does not exist this run, in order with the others.
  const auto set_aside = [&stamps](std::int64_t order, const std::string& domain) {
    if (domain.find('/') != std::string::npos) {
      log::warn(TARGET, "a stored stamp aims at an instance that was destroyed; dropped",
                {{"stamp", order}, {"domain", domain}});
      stamps.discard(order);
    } else {
      log::warn(TARGET, "a stored stamp aims at a domain no mod registers; passed over",
                {{"stamp", order}, {"domain", domain}});
      stamps.pass_over(order);
    }
  };
  auto elsewhere = read.elsewhere.begin();
  const auto set_aside_before = [&](std::int64_t order) {
    for (; elsewhere != read.elsewhere.end() && elsewhere->first < order; ++elsewhere) {
      set_aside(elsewhere->first, elsewhere->second);
    }
  };
  for (auto& row : read.stamps) {
    set_aside_before(row.order);
    if (!exists(row.domain)) {
      set_aside(row.order, row.domain);
      continue;
    }
    plans::Source source = stamps.source_of(row);
    vossik_core::plan::Charge charge = pay ? pay(plans::held_bytes(source)) : vossik_core::plan::Charge{};
    if (!stamps.resume(row.order, row.domain, row.origin, std::move(source), row.progress, std::move(charge))) {
      log::warn(TARGET, "a stored stamp was passed over: the queue is full",
                {{"stamp", row.order}, {"domain", row.domain}, {"done", row.progress}});
    }
  }
  set_aside_before(vossik_core::persist::MAX_STAMP_SEQ + 1);
  stamps.wait_behind(std::move(read.over));
}

void resume_behind(TickEnv& env, world::World& world) {
  const auto room = env.stamps ? env.stamps->room_behind() : std::nullopt;
  if (!room) return;
  const auto exists = domain_exists(env.shared->domains());
  auto read = world.db().load_stamps(room->second, exists, room->first);
  if (!read) {
    log::error(TARGET,
               fmt::format("could not read the stored stamps waiting behind the queue; tried again next tick: {}",
                           vossik_core::display_chain(read.error())));
    return;
  }
  // Rows the start set aside stay set aside: only the rows still waiting are looked at.
  const auto set_aside = [&](const auto& row) { return !env.stamps->waits_behind(row.first); };
  std::erase_if(read->elsewhere, set_aside);
  std::erase_if(read->skipped, set_aside);
  resume_stamps(std::move(*read), *env.stamps, exists, env.stamp_charge);
}

std::expected<void, vossik_core::ErrorPtr> load_containers(world::World& world, containers::Locked& containers,
                                                           const vossik_core::StopFlag& stop) {
  // Each container comes back with the slot count it was stored with and counts against the
  // quota of the mod that made it; a row stored without them has 256 slots and no maker.
  auto owners = world.container_owners();
  if (!owners) return std::unexpected(unreadable("could not read the world's containers", owners.error()));
  vossik_core::step_probe::mark("container owners read");
  if (stop.asked()) return std::unexpected(vossik_core::ErrorPtr(std::make_shared<const SetUpStopped>()));
  auto loaded = world.load_containers([&](std::string_view name) -> std::optional<std::size_t> {
    const auto it = owners->find(name);
    if (it == owners->end() || !it->second.slots) return std::nullopt;
    return std::size_t{*it->second.slots};
  });
  if (!loaded) return std::unexpected(unreadable("could not read the world's containers", loaded.error()));
  if (loaded->dropped != 0) {
    log::warn(TARGET, "some stacks in containers hold a material this world can no longer name",
              {{"dropped", loaded->dropped}});
  }
  std::lock_guard lock(containers.mutex);
  for (auto& [name, why] : loaded->unreadable) containers.table.keep_unreadable(std::move(name), std::move(why));
  for (auto& [name, view] : loaded->views) {
    const auto owner = owners->find(name);
    std::string mod = owner == owners->end() ? std::string{} : owner->second.mod;
    // A row without its slot count was last written by a build that kept a held container's
    // view in its holder's record.
    const bool earlier = owner == owners->end() || !owner->second.slots;
    containers.table.restore(std::move(name), std::move(view), std::move(mod), earlier);
  }
  return {};
}

std::expected<TickEnv, vossik_core::ErrorPtr> try_set_up(SimulationInputs& in) {
  // A stop asked for is looked at before each read, and before the first write.
  const auto stopped = [&in]() -> std::unexpected<vossik_core::ErrorPtr> {
    return std::unexpected(vossik_core::ErrorPtr(std::make_shared<const SetUpStopped>()));
  };
  if (in.stop.asked()) return stopped();
  if (!in.stamps) {
    auto read = read_waiting_stamps(in.db);
    if (!read) return std::unexpected(unreadable(std::string(STAMPS_UNREADABLE), read.error()));
    in.stamps = std::move(*read);
    if (in.stop.asked()) return stopped();
  }
  auto opened = world::World::open(std::move(in.db), in.seed);
  if (!opened) return std::unexpected(unreadable("could not read the world seed", opened.error()));
  world::World world = std::move(*opened);
  log::info(TARGET, "world seed", {{"seed", world.seed()}});
  vossik_core::step_probe::mark("world seed read");
  // Everything of the world the set-up reads is read before it writes anything of it.
  if (in.stop.asked()) return stopped();
  auto day = restore_time_of_day(world, *in.shared);
  if (!day) return std::unexpected(unreadable("could not read the time of day", day.error()));
  vossik_core::step_probe::mark("time of day read");
  if (in.stop.asked()) return stopped();
  {
    auto registry = build_domain_registry(world.db(), in.domains);
    if (!registry) return std::unexpected(std::move(registry.error()));
    auto domains = std::make_shared<transport::endpoint::SharedDomains>();
    domains->registry = std::move(*registry);
    in.shared->set_domains(std::move(domains));  // a registry published earlier stays
  }
  const auto exists = domain_exists(in.shared->domains());
  vossik_core::step_probe::mark("domains read");
  if (in.stop.asked()) return stopped();
  // The start read the rows before the domains were known: rows aimed at one that does not
  // exist took room in the queue that a later row aimed at one that does may now have.
  if (!in.stamps->over.empty() &&
      std::ranges::any_of(in.stamps->stamps, [&](const auto& row) { return !exists(row.domain); })) {
    auto again = read_waiting_stamps(world.db(), exists);
    if (!again) return std::unexpected(unreadable(std::string(STAMPS_UNREADABLE), again.error()));
    in.stamps = std::move(*again);
  }
  TickEnv env;
  if (in.host) {
    if (in.stop.asked()) return stopped();
    if (auto loaded = load_containers(world, *env.containers, in.stop); !loaded) {
      return std::unexpected(std::move(loaded.error()));
    }
    vossik_core::step_probe::mark("containers read");
    std::vector<std::string> ids;
    ids.reserve(in.host->resolved.mods.size());
    for (const auto& mod : in.host->resolved.mods) ids.push_back(mod.id);
    if (auto loaded = load_mod_storage(world, env.storage, ids, in.stop); !loaded) {
      return std::unexpected(std::move(loaded.error()));
    }
    vossik_core::step_probe::mark("mod storage read");
  }

  if (in.stop.asked()) return stopped();
  settle_world_options(world.db(), in.host ? in.host->world_options : vossik_core::script::vm::WorldOptions{});
  in.shared->seed.store(world.seed(), std::memory_order_relaxed);
  // Rows are written by the players' step.
  auto tick_trace = trace::Trace::from_environment();

  auto& sparse = world.sparse_domains();
  sparse.clear();
  for (const auto& [id, spec] : in.domains) {
    if (spec.kind == vossik_core::domain::Kind::sparse) sparse.insert(id);
  }
  world.fluids() = in.fluids;

  env.light_fluids = light_fluids(in.fluids, in.light_tables.emission);
  env.passable = in.passable;
  env.friction = std::move(in.friction);
  env.lights = std::make_shared<light::Locked>(std::move(in.light_tables));
  {
    fluid::Ponds ponds(in.fluids, in.absorbs);
    ponds.set_passable(in.passable);
    ponds.set_washes_away(in.washes_away);
    env.ponds = std::make_shared<fluid::Locked>(std::move(ponds));
  }
  env.population = std::make_shared<ent::Locked>();
  // An empty container table behind its mutex is made with the environment.
  {
    auto names = std::make_shared<const plans::Names>(plans::Names::ByName(in.material_names));
    env.plan_names = names;
    env.stamps = std::make_shared<plans::Stamps>(std::move(names));
  }
  env.lease = lease::Lease().with_terrain(in.passable, env.ponds);
  env.lease.set_players(in.shared->player_table());
  env.lease.set_population(env.population);
  env.entity_access = std::make_shared<ent::Shared>(env.population, in.shared->domains(), in.shared->player_table());
  env.pool = std::move(in.pool);

  lua_State* host_state = nullptr;  // what the resumed stamps are charged to
  if (in.host) {
    auto& vm = in.host->vm;
    vm.set_world_seed(world.seed());
    // The light and fluid access objects are installed here, in that order.
    vm.set_light_source(std::make_shared<light::Shared>(env.lights));
    vm.set_fluid_access(std::make_shared<fluid::Shared>(env.ponds));
    vm.set_entity_access(env.entity_access);
    env.domain_access = std::make_shared<domains::Shared>(in.shared->domains());
    vm.set_domain_access(env.domain_access);
    vm.set_hud_access(std::make_shared<vossik_server::hud::Shared>(in.shared));
    vm.set_atmosphere_access(std::make_shared<vossik_server::atmosphere::Shared>(in.shared));
    // The containers were loaded with the other reads, before the atmosphere's access object.
    for (const auto material : vm.random_tick_materials()) env.random_tick_materials.insert(material);
    vm.set_container_access(std::make_shared<containers::Shared>(env.containers, in.shared));
    vm.set_storage_access(std::make_shared<storage::Shared>(env.storage));
    // The plans see the world while the tick lends it, in the slot sight and paths read.
    // Block writes and stamps pay for the chunks they have the tick produce.
    env.far_writes = std::make_shared<lease::FarWrites>(env.lease.refs().world);
    vm.set_plan_access(
        std::make_shared<plans::Shared>(env.lease.refs().world, env.plan_names, env.stamps, env.far_writes,
                                        env.domain_access));
    // The world-edit access object follows here.
    vm.set_world_edit(std::make_shared<fluid::Edits>(in.shared, std::move(in.material_names), env.far_writes));
    vm.set_sight_access(env.lease.share());
    vm.set_path_access(env.lease.share());
    // The tools, inventory, sound, particle and dialog access objects follow here.
    vm.set_tools_access(std::make_shared<HeldTools>(in.shared));
    vm.set_inventory_access(std::make_shared<Carried>(in.shared));
    vm.set_sound_access(std::make_shared<Earshot>(in.shared));
    vm.set_particle_access(
        std::make_shared<Sprayer>(in.shared, std::make_shared<const PopulationPlaces>(env.population)));
    env.screens = std::make_shared<Screens>(in.shared);
    vm.set_dialog_access(env.screens);
    host_state = vm.lua();
    env.source = std::make_unique<world::Generator>(std::move(in.host));
    env.has_host = true;
  } else {
    env.source = std::make_unique<world::Generator>();
  }

  // The stamps waiting at the last save go on where they stopped; the host pays for what they
  // hold again, as it did when they were queued, whatever its limit now says.
  env.stamp_charge = [host_state](std::size_t bytes) {
    if (host_state == nullptr) return vossik_core::plan::Charge{};
    vossik_core::script::lua_vm::charge_native_unchecked(host_state, bytes);
    return vossik_core::plan::Charge(
        [host_state, bytes] { vossik_core::script::lua_vm::release_native(host_state, bytes); });
  };
  if (const auto& over = in.stamps->over; !over.empty()) {
    log::warn(
        TARGET,
        "stored stamps past what a start decodes wait behind the others; no new stamp is taken before they resume",
        {{"stamps", over.size()}, {"first", over.front()}, {"last", over.back()}});
  }
  resume_stamps(std::move(*in.stamps), *env.stamps, exists, env.stamp_charge);
  in.stamps.reset();
  static_cast<void>(world.calls().take());  // the set-up's calls are not the first tick's
  env.world.emplace(std::move(world));
  env.shared = in.shared;
  env.control = in.control;
  env.trace = std::move(tick_trace);
  env.phases = sim::Phases::start(*in.clock);
  // The source lives on the heap, so the record's pointer survives the environment's moves.
  if (env.has_host) env.phases.mods = env.source.get();
  return env;
}

bool shut_down(TickEnv& env) {
  if (!env.world) vossik_core::fatal("the last tick put the world back");
  world::World world = std::move(*env.world);
  env.world.reset();

  leave_hooks_on_shutdown(env);
  // The writes the last tick and the leave hooks queued belong to the last moment.
  static_cast<void>(apply_queued_writes(env, world, sim::Duration::max(), phase::SAVING));
  // Every held container goes back to its table and every container is written.
  if (env.containers) {
    for (const auto& [player, slots] : env.shared->all_inventories()) close_containers_of(env, player);
    std::lock_guard lock(env.containers->mutex);
    env.containers->table.mark_all();
  }
  for (const auto& player : env.unreadable_inventories) {
    if (!env.known_players.contains(player)) continue;
    log::warn(TARGET, "kept the stored inventory of a player whose saved inventory could not be read",
              {{"player", player.to_hex()}});
  }
  // The world's last moment goes into the file whole or not at all, as every save step's does.
  bool clean = save_moment(env, world, SaveKind::shutdown);
  if (!clean) {
    log::error(TARGET, "could not save the last moment; trying it once more");
    clean = save_moment(env, world, SaveKind::shutdown);
    if (!clean) {
      log::error(TARGET, "could not save the last moment; the world keeps the moment it saved before");
      // Closing must not write the blocks of a moment whose other parts are not in the file.
      world.abandon_unsaved();
    }
  }
  // Entities left marked were not written: their chunk's stored rows could not be read.
  if (env.population && !env.population->read()->dirty.empty()) clean = false;

  {
    auto registry = env.shared->identities.lock_blocking();
    if (auto flushed = vossik_core::session::store::flush(world.db(), *registry); !flushed) {
      log::error(TARGET, fmt::format("could not persist identity changes on shutdown: {}", flushed.error().message()));
      clean = false;
    }
  }
  if (auto closed = world::World::close(std::move(world)); !closed) {
    log::error(TARGET, fmt::format("failed to flush the world on shutdown: {}", closed.error().message()));
    clean = false;
  }
  release_on_shutdown(env);
  return clean;
}

std::optional<TickEnv> set_up(SimulationInputs& inputs) {
  auto env = try_set_up(inputs);
  if (env) return std::move(*env);
  log_set_up_failure(*env.error());
  return std::nullopt;
}

std::expected<TickEnv, vossik_core::ErrorPtr> guarded_set_up(SimulationInputs& inputs) {
  try {
    if (auto mode = vossik_core::detgen::check_ieee_mode(); !mode) {
      return std::unexpected(vossik_core::share_error(mode.error()));
    }
    return try_set_up(inputs);
  } catch (const std::exception& e) {
    return std::unexpected(std::make_shared<const SetUpEnded>(e.what()));
  } catch (...) {
    return std::unexpected(std::make_shared<const SetUpEnded>("an exception of no standard type"));
  }
}

bool simulation_thread(SimulationInputs inputs) {
  const auto ready = std::move(inputs.ready);
  std::expected<TickEnv, vossik_core::ErrorPtr> env = guarded_set_up(inputs);
  if (!ready) {
    if (!env) {
      log_set_up_failure(*env.error());
      return false;
    }
  } else if (!ready(env ? nullptr : env.error()) || !env) {
    return false;  // nothing ran, so nothing is saved
  }
  sim::Clock& clock = *inputs.clock;
  if (!sim::run(
          *env->control, [&env](std::uint64_t n) { run_tick(*env, n); }, clock))
    return false;
  return shut_down(*env);
}

}  // namespace vossik_server::handle
