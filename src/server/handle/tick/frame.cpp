#include "server/handle/tick/frame.hpp"
#include "server/handle/tick/world_steps.hpp"

#include <utility>

#include "core/fatal.hpp"
#include "core/log.hpp"
#include "server/handle/simulation.hpp"
#include "server/handle/tick/mods_turn.hpp"

namespace vossik_server::handle {

TickEnv::TickEnv() = default;
TickEnv::TickEnv(TickEnv&&) = default;
TickEnv& TickEnv::operator=(TickEnv&&) = default;
TickEnv::~TickEnv() = default;

void run_tick(TickEnv& env, std::uint64_t n) {
  if (!env.world) vossik_core::fatal("the world is put back at the end of every tick");
  world::World world = std::move(*env.world);
  env.world.reset();

  env.lease.reset_pool(PATH_BUDGET);
  sim::Phases& phases = env.phases;
  phases.reset();
  env.changed_blocks.clear();
  env.serving = ServingReport{};

  // Identity flush first; plan stamping and the queued edits follow it in this phase.
  flush_identities(world, *env.shared);
  pump_stamps(env, world);
  apply_edits(env, world);
  run_players(env, world, n);
  run_digging(env, world);
  run_placing(env, world);
  run_mods(env, world, n);

  serve_chunks(env, world, n);
  phases.mark(phase::SERVING);

  run_arrivals(env, world);
  run_player_hooks(env, world, n);
  run_entities(env, world, n);
  // The fluid step runs on even ticks and relighting of `changed_blocks` on every tick.
  run_fluid(env, world, n);
  // A save holds every write queued before it: what the phases since the edits phase queued
  // (the last hooks run in the fluid step) is applied first, and relit with the rest.
  const bool saving = save_due(env, n) && settle_writes_for_save(env, world);
  relight_changed(env, world);
  run_unload(env, world, n);

  // Its time lies in "save chunks" on a saving tick, else in "saving".
  advance_time_of_day(*env.shared, n);
  if (saving) save_step(env, world);
  phases.mark(phase::SAVING);

  // End of the tick.
  const sim::Duration tick_time = sim::elapsed(phases.tick_start, phases.clock->now());
  const std::vector<world::sqlclock::Call> calls = world.calls().take();
  phases.attribute_sql(calls);
  env.control->note_phases(phases);
  sim::minute_report(*env.control, n, env.last_minute_ledger);
  if (tick_time > sim::BUDGET) {
    WorldFiguresOf figures(world);
    sim::warn_over_budget(phases, tick_time, figures_of(env.serving), figures);
  }

  env.world.reset();
  env.world.emplace(std::move(world));
}

void pump_stamps(TickEnv& env, world::World& world) {
  if (!env.stamps) return;
  resume_behind(env, world);
  const std::uint64_t spent = env.stamps->pump(*env.shared);
  if (spent == 0 || !vossik_core::log::enabled(vossik_core::log::Level::Debug, "vossik_server::handle")) return;
  vossik_core::log::debug("vossik_server::handle", "stamping a plan",
                          {{"blocks", spent}, {"waiting", env.stamps->waiting()}});
}

void close_containers_of(TickEnv& env, const vossik_core::identity::PlayerUuid& player) {
  if (env.containers) containers::close_held(*env.containers, *env.shared, player);
}

std::uint64_t WorldFiguresOf::dirty_chunks() {
  std::uint64_t n = 0;
  for (const auto& [domain, space] : world_.spaces()) n += space.dirty.size();
  return n;
}

sim::ServingFigures figures_of(const ServingReport& report) {
  sim::ServingFigures f;
  f.served = report.served;
  f.summaries = report.summaries;
  f.requeued = report.requeued;
  f.gen = report.gen_time;
  f.light = report.light_fluid_time;
  f.relight = report.relight_time;
  f.broadcast = report.broadcast_time;
  f.locks = report.lock_time;
  f.fluid_load = report.fluid_load_time;
  f.opaque = report.opaque;
  f.parked = report.parked;
  f.adopted = report.adopted;
  f.pending = report.pending;
  return f;
}

}  // namespace vossik_server::handle
