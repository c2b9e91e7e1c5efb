// Chunk serving on the simulation thread. Once per tick `serve_chunk_requests` adopts the
// terrain the generation pool finished (in job order, answering the requests that waited for
// it), then takes the queued requests batch by batch and answers each from memory, the
// database or stored summaries, hands chunks never stored to the pool, or without a pool
// generates them on the tick. A call stops before the answer its mean cost says would overrun
// 30 ms, and hands what it did not reach back to the front of the queue; the fluid of the
// chunks it adopted is written in one transaction at its end, and so are the summaries.
// `serve_one_chunk` answers one full chunk: resident, encoded, its fluid and light taken into
// the domain's fluid and light worlds, its own light put into the answer, the light it changed
// around it posted, tint and fog added. `post_light` sends the light layers of a set of chunks to the players
// whose windows hold them, each through its own light mail; nobody else receives them.
//
// Every request taken is answered (a `Served`, or nothing when it cannot be served), parked
// until its chunk is generated, or handed back; a failure never reaches the caller. Lock
// order: the lighting lock before the fluid lock, never the lighting lock while the fluid lock
// is held. The per-domain fluid and light stores, and the pool, are template parameters so
// that tests and benchmarks can stand in for them; the server's own instantiation is declared
// at the end of this file.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/coords.hpp"
#include "core/fluid/codec.hpp"
#include "core/fluid/layer.hpp"
#include "core/light/codec.hpp"
#include "core/proto/records.hpp"
#include "core/proto/server.hpp"
#include "core/script/vm.hpp"
#include "server/fluid/ponds.hpp"
#include "server/light/glowing.hpp"
#include "server/light/lighting.hpp"
#include "server/light/lights.hpp"
#include "server/sim/control.hpp"
#include "server/sync/rwlock.hpp"
#include "server/transport/endpoint/shared.hpp"
#include "server/world/source.hpp"
#include "server/world/world.hpp"
#include "server/worldgen/pool.hpp"
#include "server/worldgen/records.hpp"

namespace vossik_server::handle {

using transport::endpoint::ChunkReply;
using transport::endpoint::ChunkRequest;
using transport::endpoint::Served;
using vossik_core::coords::ChunkPos;
using Clock = std::chrono::steady_clock;

// The share of a tick chunk serving may take.
inline constexpr std::chrono::nanoseconds SERVING_BUDGET{30'000'000};
inline constexpr std::size_t UNBOUNDED_BATCHES = std::numeric_limits<std::size_t>::max();

// How far one call may go; the tick uses the defaults.
struct Limits {
  std::chrono::nanoseconds budget = SERVING_BUDGET;
  std::size_t batches = UNBOUNDED_BATCHES;  // the most batches one call takes from the queue
};

// What one call of `serve_chunk_requests` did, built fresh by each call.
struct ServingReport {
  std::uint64_t served = 0;     // full chunks answered through serve_one_chunk
  std::uint64_t summaries = 0;  // summary requests answered, with or without a summary
  std::uint64_t requeued = 0;   // requests handed back to the queue
  std::uint64_t opaque = 0;     // chunks lit as one opaque, dark material throughout
  std::uint64_t parked = 0;     // requests put aside to wait for generation
  std::uint64_t adopted = 0;    // finished results taken out of `ready`
  std::uint64_t pending = 0;    // at the end: waiting requests plus results not adopted
  // Making chunks and summaries available: database lookups, adoption, generation on the
  // tick, encoding, tint and fog.
  std::chrono::nanoseconds gen_time{};
  std::chrono::nanoseconds light_fluid_time{};  // the fluid and light steps, holding the next four
  std::chrono::nanoseconds relight_time{};
  std::chrono::nanoseconds broadcast_time{};
  std::chrono::nanoseconds lock_time{};  // waiting for the fluid and lighting locks
  std::chrono::nanoseconds fluid_load_time{};
};

// Serving state kept from tick to tick, owned by the simulation thread.
struct Parked {
  // Requests waiting for a chunk to be generated, by (domain, pos), in the order they came.
  // Keys order by the domain's bytes, then x, y, z.
  std::map<std::pair<std::string, ChunkPos>, std::vector<ChunkRequest>> waiting;
  // Finished results not yet adopted, by job number.
  std::map<std::uint64_t, worldgen::Done> ready;
};

// A tint and fog the generation worker already asked the mods for, and the chunk blob it
// encoded when the resident chunk is the one it made.
struct Looks {
  vossik_core::script::vm::Tint tint = vossik_core::script::vm::NEUTRAL_TINT;
  std::optional<vossik_core::proto::ChunkFog> fog;
  std::optional<std::vector<std::uint8_t>> blob;
};

// Whether the chunk is one opaque, dark material throughout: exactly one palette entry in use,
// a whole block, not air, not letting light through and emitting nothing (a material past the
// end of either table neither passes nor emits light).
[[nodiscard]] bool seals(const vossik_core::chunk::Chunk& chunk, std::span<const std::uint8_t> passes_light,
                         std::span<const std::uint16_t> emission);

namespace detail {

// Whether the next item would overrun the budget, by the mean cost of the answers given so
// far. Nothing answered yet: never.
[[nodiscard]] bool budget_spent(Clock::time_point start, const ServingReport& report, std::chrono::nanoseconds budget);
// A summary answer: the bytes, no fluid, no fog, the neutral tint, not sealed.
[[nodiscard]] Served summary_answer(std::vector<std::uint8_t> bytes);
void answer(ChunkRequest& request, ChunkReply reply);
void log_unsummarised(const vossik_core::persist::WorldError& error, ChunkPos pos, std::uint8_t level);
void log_unloaded_chunk(const vossik_core::persist::WorldError& error, ChunkPos pos);
void log_unloaded_fluid(const vossik_core::persist::WorldError& error, ChunkPos pos);
void log_unadopted(const vossik_core::persist::WorldError& error, ChunkPos pos);
// The domain's resident chunks, or none.
[[nodiscard]] const light::Chunks* resident_chunks(const world::World& world, std::string_view domain);

inline std::chrono::nanoseconds since(Clock::time_point t) { return Clock::now() - t; }

// Takes the chunk's stored fluid into the domain's fluid world unless it is there already. A
// fluid that cannot be loaded leaves the fluid world as it was.
template <class PondsT>
void ensure_fluid(PondsT& ponds, world::World& world, std::string_view domain, ChunkPos pos) {
  auto& fluidics = ponds.of(domain);
  if (fluidics.loaded().contains(pos)) return;
  auto stored = world.load_fluid(domain, pos);
  if (!stored) {
    log_unloaded_fluid(stored.error(), pos);
    return;
  }
  fluidics.chunk_loaded(pos, stored->has_value() ? std::move(**stored) : vossik_core::fluid::layer::FluidLayer{},
                        resident_chunks(world, domain));
}

}  // namespace detail

// Posts the light layer of each chunk of the set, ascending, to the players holding it in
// their windows; a chunk without a layer, or held by nobody, is skipped (and not encoded).
// `answered` names a chunk whose light goes to its asker with the answer: that player is not
// posted it again.
template <class LightingT>
void post_light(transport::endpoint::Shared& shared, std::string_view domain, const LightingT& lighting,
                const std::set<ChunkPos>& chunks,
                const std::optional<std::pair<ChunkPos, vossik_core::identity::PlayerUuid>>& answered = std::nullopt) {
  for (const ChunkPos pos : chunks) {
    const auto* layer = lighting.layer(pos);
    if (!layer) continue;
    std::optional<vossik_core::identity::PlayerUuid> except;
    if (answered && answered->first == pos) except = answered->second;
    (void)shared.post_light(
        domain, pos, [layer] { return vossik_core::light::codec::encode(*layer); }, except);
  }
}

// Answers one full-chunk request; adds its counts and times to the report.
template <class PondsT, class LightsT>
void serve_one_chunk(transport::endpoint::Shared& shared, world::World& world, world::ChunkSource& source,
                     sync::RwLock<LightsT>& lights_lock, sync::RwLock<PondsT>& ponds_lock, sim::Control& control,
                     ChunkRequest request, std::optional<Looks> looks, ServingReport& report) {
  const std::string& domain = request.domain;
  const ChunkPos pos = request.position;
  const auto start = Clock::now();
  auto resident = world.chunk(domain, pos, source);
  if (!resident) {
    detail::log_unloaded_chunk(resident.error(), pos);
    report.gen_time += detail::since(start);
    detail::answer(request, std::nullopt);
    return;
  }
  const vossik_core::chunk::Chunk& chunk = resident->get();

  bool sealed = false;
  {
    const auto lights = lights_lock.read();
    if (const auto* lighting = lights->find(domain)) {
      sealed = seals(chunk, lighting->tables().passes_light, lighting->tables().emission);
    }
  }

  std::expected<std::vector<std::uint8_t>, vossik_core::persist::WorldError> bytes =
      looks && looks->blob ? std::move(*looks->blob) : world.db().encode(domain, pos, chunk);
  report.gen_time += detail::since(start);
  if (!bytes) {
    detail::answer(request, std::nullopt);
    return;
  }

  std::optional<std::vector<std::uint8_t>> light;
  const auto t1 = Clock::now();
  {
    auto ponds = ponds_lock.write();
    const auto t2 = Clock::now();
    report.lock_time += t2 - t1;
    detail::ensure_fluid(*ponds, world, domain, pos);
    report.fluid_load_time += detail::since(t2);
  }

  {
    const auto t3 = Clock::now();
    auto lights = lights_lock.write();
    std::optional<typename sync::RwLock<PondsT>::ReadGuard> ponds(ponds_lock.read());
    const auto t4 = Clock::now();
    report.lock_time += t4 - t3;
    static const light::Dry dry;
    const auto* wet = (*ponds)->find(domain);
    const light::Glowing& glowing = wet ? static_cast<const light::Glowing&>(*wet) : dry;
    auto& lighting = lights->of(domain);
    // A chunk lit already has not changed: whoever holds it has its light.
    std::set<ChunkPos> changed;
    if (!lighting.layer(pos)) {
      control.chunks_lit.fetch_add(1, std::memory_order_relaxed);
      const std::uint64_t skips = lighting.solid_skips();
      changed = lighting.chunk_loaded_with_fluid(domain, world, pos, glowing);
      report.opaque += lighting.solid_skips() - skips;
    }
    report.relight_time += detail::since(t4);

    const auto t5 = Clock::now();
    if (const auto* layer = lighting.layer(pos)) light = vossik_core::light::codec::encode(*layer);
    std::optional<std::pair<ChunkPos, vossik_core::identity::PlayerUuid>> answered;
    if (request.player) answered.emplace(pos, *request.player);
    post_light(shared, domain, lighting, changed, answered);
    report.broadcast_time += detail::since(t5);
    ponds.reset();
    report.light_fluid_time += detail::since(t1);
  }

  vossik_core::fluid::layer::FluidLayer layer;
  {
    auto ponds = ponds_lock.write();
    detail::ensure_fluid(*ponds, world, domain, pos);
    if (const auto* held = ponds->of(domain).layer(pos)) layer = *held;
  }
  std::vector<std::uint8_t> fluid = vossik_core::fluid::codec::encode(layer);

  if (!looks) {
    const auto t6 = Clock::now();
    looks = Looks{source.tint(domain, pos, world.seed()), source.fog(domain, pos, world.seed()), std::nullopt};
    report.gen_time += detail::since(t6);
  }
  detail::answer(request, Served{std::move(*bytes), std::move(fluid), std::move(looks->fog), looks->tint, sealed,
                                 std::move(light)});
}

namespace detail {

// A summary request answered on the tick: loaded or generated here, then summarised.
inline void summarise_on_tick(world::World& world, world::ChunkSource& source, ChunkRequest& request,
                              ServingReport& report) {
  const auto start = Clock::now();
  auto blob = world.summary(request.domain, *request.level, request.position, source);
  if (blob) {
    answer(request, summary_answer(std::move(*blob)));
  } else {
    log_unsummarised(blob.error(), request.position, *request.level);
    answer(request, std::nullopt);
  }
  report.gen_time += since(start);
  ++report.summaries;
}

// Hands `rest` back to the front of the queue and counts it.
inline void requeue(transport::endpoint::Shared& shared, std::span<ChunkRequest> rest, ServingReport& report) {
  std::vector<ChunkRequest> back;
  back.reserve(rest.size());
  for (ChunkRequest& r : rest) back.push_back(std::move(r));
  report.requeued = back.size();
  shared.requeue_chunk_requests(std::move(back));
}

}  // namespace detail

// Answers what the pool finished and then the queued requests, within the tick's budget.
// `pool` is none when the server generates on the tick. The tick leaves the number of batches
// unbounded, so that a call goes on until the queue is empty, the budget is spent or the pool
// is full.
template <class PondsT, class LightsT, class PoolT>
ServingReport serve_chunk_requests(transport::endpoint::Shared& shared, world::World& world, world::ChunkSource& source,
                                   sync::RwLock<LightsT>& lights_lock, sync::RwLock<PondsT>& ponds_lock,
                                   sim::Control& control, PoolT* pool, Parked& parked, Limits limits = {}) {
  ServingReport report;
  const auto start = Clock::now();
  // The summaries this call adopts are written together when it returns.
  const auto summaries = world.batch_summaries();

  // The pool's upkeep: the server's faults reach every worker, finished results are kept in
  // job order. With every worker stopped the waiting requests go back to the queue and this
  // call generates on the tick.
  bool use_pool = false;
  if (pool) {
    if (!pool->all_ended()) {
      use_pool = true;
      const std::vector<std::string> faulted = source.faulted();
      pool->fault(std::span<const std::string>(faulted));
      for (worldgen::Done& done : pool->finished()) {
        const std::uint64_t sequence = done.sequence;
        parked.ready.insert_or_assign(sequence, std::move(done));
      }
    } else if (!parked.waiting.empty()) {
      std::vector<ChunkRequest> back;
      for (auto& [key, requests] : parked.waiting) {
        for (ChunkRequest& r : requests) back.push_back(std::move(r));
      }
      parked.waiting.clear();
      shared.requeue_chunk_requests(std::move(back));
    }
  }

  // Finished terrain, in job order, whatever order the workers finished in.
  while (!parked.ready.empty() && !detail::budget_spent(start, report, limits.budget)) {
    auto node = parked.ready.extract(parked.ready.begin());
    worldgen::Done& done = node.mapped();
    for (const std::string& id : done.faulted) source.fault(id);
    if (use_pool && !done.faulted.empty()) pool->fault(std::span<const std::string>(done.faulted));
    std::vector<ChunkRequest> waiters;
    if (auto it = parked.waiting.find(std::pair(done.domain, done.pos)); it != parked.waiting.end()) {
      waiters = std::move(it->second);
      parked.waiting.erase(it);
    }
    ++report.adopted;

    bool whole = false;
    for (const ChunkRequest& w : waiters) whole = whole || !w.level;
    bool as_made = false;  // the resident chunk is the one the worker made and encoded
    if (whole) {
      const auto t = Clock::now();
      const bool was_resident = world.resident(done.domain, done.pos) != nullptr;
      auto adopted = world.adopt_generated(done.domain, done.pos, std::move(done.chunk), std::move(done.fluid));
      if (!adopted) detail::log_unadopted(adopted.error(), done.pos);
      as_made = adopted && !was_resident;
      report.gen_time += detail::since(t);
    }
    for (ChunkRequest& waiter : waiters) {
      if (!waiter.level) {
        Looks looks{done.tint, done.fog, as_made ? done.blob : std::nullopt};
        serve_one_chunk<PondsT, LightsT>(shared, world, source, lights_lock, ponds_lock, control, std::move(waiter),
                                         std::move(looks), report);
        ++report.served;
        continue;
      }
      const auto t = Clock::now();
      auto blob = world.adopt_summaries(done.domain, *waiter.level, done.pos, done.summaries);
      if (blob) {
        detail::answer(waiter, detail::summary_answer(std::move(*blob)));
      } else {
        detail::log_unsummarised(blob.error(), done.pos, *waiter.level);
        detail::answer(waiter, std::nullopt);
      }
      report.gen_time += detail::since(t);
      ++report.summaries;
    }
  }

  // Queued requests, batch after batch, until the queue answers none, the budget is spent or
  // the pool refuses a job.
  bool stopped = false;
  for (std::size_t taken = 0; !stopped && taken < limits.batches; ++taken) {
    std::vector<ChunkRequest> batch = shared.take_chunk_requests();
    if (batch.empty()) break;
    for (std::size_t i = 0; i < batch.size(); ++i) {
      if (detail::budget_spent(start, report, limits.budget)) {
        detail::requeue(shared, std::span(batch).subspan(i), report);
        stopped = true;
        break;
      }
      ChunkRequest& request = batch[i];
      if (use_pool) {
        // What the world holds at once; a database error answers the request on the tick.
        enum class Known { SummaryBytes, Stored, Missing, Unknown } known = Known::Unknown;
        std::vector<std::uint8_t> summary;
        const auto t = Clock::now();
        if (request.level) {
          auto stored = world.summary_stored(request.domain, *request.level, request.position);
          if (stored && *stored) {
            known = Known::SummaryBytes;
            summary = std::move(**stored);
          } else if (stored) {
            known = Known::Missing;
          }
        } else {
          auto stored = world.load_stored(request.domain, request.position);
          if (stored) known = *stored ? Known::Stored : Known::Missing;
        }
        report.gen_time += detail::since(t);

        if (known == Known::SummaryBytes) {
          detail::answer(request, detail::summary_answer(std::move(summary)));
          ++report.summaries;
          continue;
        }
        if (known == Known::Missing) {
          if (!pool->is_generating(request.domain, request.position) &&
              !pool->submit(request.domain, request.position, world.seed())) {
            detail::requeue(shared, std::span(batch).subspan(i), report);
            stopped = true;
            break;
          }
          auto key = std::pair(request.domain, request.position);
          parked.waiting[std::move(key)].push_back(std::move(request));
          ++report.parked;
          continue;
        }
      }
      if (!request.level) {
        serve_one_chunk<PondsT, LightsT>(shared, world, source, lights_lock, ponds_lock, control, std::move(request),
                                         std::nullopt, report);
        ++report.served;
      } else {
        detail::summarise_on_tick(world, source, request, report);
      }
    }
  }

  // The fluid of the chunks adopted in this call goes to the database in one transaction.
  if (report.adopted > 0) {
    const auto stored = Clock::now();
    world.store_adopted_fluid();
    report.gen_time += detail::since(stored);
  }

  for (const auto& [key, requests] : parked.waiting) report.pending += requests.size();
  report.pending += parked.ready.size();
  return report;
}

// The server's own stores and pool.
extern template void serve_one_chunk<fluid::Ponds, light::Lights>(transport::endpoint::Shared&, world::World&,
                                                                  world::ChunkSource&, sync::RwLock<light::Lights>&,
                                                                  sync::RwLock<fluid::Ponds>&, sim::Control&,
                                                                  ChunkRequest, std::optional<Looks>, ServingReport&);
extern template ServingReport serve_chunk_requests<fluid::Ponds, light::Lights, worldgen::Pool>(
    transport::endpoint::Shared&, world::World&, world::ChunkSource&, sync::RwLock<light::Lights>&,
    sync::RwLock<fluid::Ponds>&, sim::Control&, worldgen::Pool*, Parked&, Limits);
extern template void post_light<light::Lighting>(
    transport::endpoint::Shared&, std::string_view, const light::Lighting&, const std::set<ChunkPos>&,
    const std::optional<std::pair<ChunkPos, vossik_core::identity::PlayerUuid>>&);

}  // namespace vossik_server::handle
