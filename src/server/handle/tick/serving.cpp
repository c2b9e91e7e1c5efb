/*
 * Serves one tick's chunk requests and then files what that serving cost. serve_chunks passes the
 * pool to serve_chunk_requests, or null when there is none, and keeps the result in env.serving.
 * It adds the adopted chunks to the generated count and splits the serving phase into five timed
 * parts. Every BROADCAST_EVERY ticks, if a pool exists, it calls check_generation_lag, which sums
 * the waiting requests and asks env.lag for a report to warn with.
 */
#include "server/handle/tick/frame.hpp"

namespace vossik_server::handle {

void serve_chunks(TickEnv& env, world::World& world, std::uint64_t n) {
  worldgen::Pool* pool = env.pool ? &*env.pool : nullptr;
  env.serving = serve_chunk_requests<fluid::Ponds, light::Lights, worldgen::Pool>(
      *env.shared, world, *env.source, *env.lights, *env.ponds, *env.control, pool, env.parked);
  env.control->chunks_generated.fetch_add(env.serving.adopted, std::memory_order_relaxed);

  // Into the cumulative ledger only; the one-line tick report leaves them out.
  sim::Phases& phases = env.phases;
  phases.add_part(phase::SERVING, "gen", env.serving.gen_time, false);
  phases.add_part(phase::SERVING, "relight", env.serving.relight_time, false);
  phases.add_part(phase::SERVING, "broadcast", env.serving.broadcast_time, false);
  phases.add_part(phase::SERVING, "locks", env.serving.lock_time, false);
  phases.add_part(phase::SERVING, "fluid load", env.serving.fluid_load_time, false);

  if (env.pool && n % BROADCAST_EVERY == 0) check_generation_lag(env, phases.clock->now());
}

void check_generation_lag(TickEnv& env, sim::Instant now) {
  if (!env.pool) return;
  std::size_t waiting = env.shared->queued_chunk_requests();
  // The parked requests count as waiting too: 5 queued plus two parked keys holding 2 and 3
  // requests gives 10.
  for (const auto& [key, requests] : env.parked.waiting) waiting += requests.size();
  const worldgen::Pool& pool = *env.pool;
  const auto report = env.lag.look(now, pool.busy(now), pool.workers(), waiting);
  if (!report) return;
  worldgen::warn_generation_behind(waiting, pool.in_flight(), pool.ms_per_chunk(), pool.workers(), *report);
}

}  // namespace vossik_server::handle
