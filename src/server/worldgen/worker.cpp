/*
 * Runs one generation worker thread from start to end. `build_host` loads and freezes the mods,
 * checks the registered blocks against the spec and hands over the stored maps. `Reporter` makes
 * sure the pool's start hears exactly one outcome. After reporting Ready, `worker` pops jobs until
 * the queue closes. For each job it first applies the pool's disabled set, then marks itself busy
 * and runs `run_job`, falling back to an air result when an exception escapes. If even that fails,
 * it pushes the job back and stops.
 */
#include "server/worldgen/worker.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <exception>
#include <iterator>
#include <set>
#include <utility>
#include <vector>

#include "core/detgen/ieee.hpp"
#include "core/log.hpp"
#include "core/persist/codec.hpp"
#include "core/script/host.hpp"
#include "server/worldgen/log_target.hpp"

namespace vossik_server::worldgen {

namespace {

namespace log = vossik_core::log;

using vossik_core::chunk::Chunk;
using vossik_core::fluid::layer::FluidLayer;
using vossik_core::script::host::ModHost;
using vossik_core::script::lua_vm::LuaVm;
namespace vm = vossik_core::script::vm;

// Sends the worker's one start report; an Exited report when it ends without another.
class Reporter {
 public:
  Reporter(std::size_t index, std::shared_ptr<ReportQueue> reports) : index_(index), reports_(std::move(reports)) {}
  Reporter(const Reporter&) = delete;
  Reporter& operator=(const Reporter&) = delete;
  // Only sends Exited if no report went out before, because `send` drops the queue after its first
  // use. An early return from `worker` therefore still tells the pool's start something.
  ~Reporter() { send(StartReport::Outcome::Exited, {}); }

  // Nobody may listen any more; a refused send is ignored.
  void send(StartReport::Outcome outcome, std::string reason) {
    if (!reports_) return;
    (void)reports_->try_push(StartReport{index_, outcome, std::move(reason)});
    // Dropping the pointer turns every later `send`, including the destructor's, into a no-op.
    reports_.reset();
  }

 private:
  std::size_t index_;
  std::shared_ptr<ReportQueue> reports_;
};

// Builds the host and checks it against the server's; answers it, or the refusal.
std::expected<ModHost, std::string> build_host(WorkerSpec& spec) {
  auto loaded =
      ModHost::load_selected_with_options(spec.mods_dir, spec.memory_limit, spec.instruction_budget, spec.enabled_mods,
                                          spec.world_options, vossik_core::script::budget::CPU_TIME_LIMIT, spec.stop);
  if (!loaded) return std::unexpected(fmt::format("could not load the mods: {}", loaded.error().message()));
  ModHost host = std::move(*loaded);
  if (auto frozen = host.vm.freeze(); !frozen) {
    return std::unexpected(fmt::format("could not freeze the mods: {}", frozen.error().message()));
  }
  // The flag is set only after `freeze` succeeded, so a refused host is never marked frozen.
  host.frozen = true;
  const auto blocks = host.vm.registered_blocks();
  // The whole vectors are compared, so a differing name, material id or order each refuses. The
  // same two blocks reversed give equal counts in the message.
  if (blocks != spec.blocks) {
    return std::unexpected(fmt::format("registered {} materials where the tick registered {}, or in another order",
                                       blocks.size(), spec.blocks.size()));
  }
  host.vm.set_fluid_ids(spec.fluid_ids);
  host.vm.load_maps(std::move(spec.maps));
  // The maps now belong to the host; clearing leaves the spec with an empty, known state instead
  // of moved-from contents.
  spec.maps.clear();
  return host;
}

// Brings the host's faulted set up to the pool's: each id the worker has not seen yet is
// faulted, in ascending order. Only a change of size makes it look closer.
void apply_disabled(LuaVm& vm, Disabled& disabled, std::set<std::string, std::less<>>& known) {
  std::shared_lock lock(disabled.mutex);
  // `known` also collects ids this worker faulted itself. When the pool later disables one of
  // those, the sizes still match and the mod is not faulted a second time.
  if (disabled.ids.size() == known.size()) return;
  for (const std::string& id : disabled.ids) {
    if (!known.contains(id)) vm.fault(id);
  }
  known = disabled.ids;
}

void call_fault(const std::shared_ptr<const FaultPoints>& faults,
                std::function<void(std::size_t, const Job&)> FaultPoints::*point, std::size_t index, const Job& job) {
  // Calls the chosen member of `FaultPoints` only when a set was given and that member holds a
  // function.
  if (faults && (*faults).*point) ((*faults).*point)(index, job);
}

// The ids in `after` that `before` lacks, ascending (both are sorted).
std::vector<std::string> newly_faulted(const std::vector<std::string>& before, const std::vector<std::string>& after) {
  std::vector<std::string> out;
  std::set_difference(after.begin(), after.end(), before.begin(), before.end(), std::back_inserter(out));
  return out;
}

// The chunk blob of the result, as the world encodes it.
void encode_blob(Done& done, const WorkerSpec& spec) {
  const auto* dictionary = spec.chunk_dictionary ? &*spec.chunk_dictionary : nullptr;
  // On a failed encode `blob` stays none rather than the job failing.
  if (auto blob = vossik_core::persist::codec::encode_chunk(done.chunk, spec.materials, dictionary)) {
    done.blob = std::move(*blob);
  }
}

// Builds the result for a job whose generation could not be finished: an air chunk with a dry
// layer, the neutral tint and no fog, still with summaries and a blob.
Done air_done(const Job& job, const WorkerSpec& spec) {
  Done done{job.domain, job.seed,         job.sequence, job.pos, air_chunk(job.pos), FluidLayer{}, {},
            {},         vm::NEUTRAL_TINT, std::nullopt, {},      std::nullopt};
  done.summaries = world::World::encode_chain(done.chunk, done.fluid, spec.fluids, spec.materials);
  encode_blob(done, spec);
  return done;
}

// One job, from the seed to the encoded summaries. A failure of the generation itself gives
// air; an exception escaping the step gives air with the neutral tint and no fog; one
// escaping the rest is the caller's to handle.
Done run_job(std::size_t index, LuaVm& vm, const Job& job, const WorkerSpec& spec, const WorkerLinks& links,
             const std::vector<std::string>& before) {
  // The seed is set before the fault point and generation, so every call in the step sees this
  // job's seed.
  vm.set_world_seed(job.seed);
  std::optional<Done> done;
  try {
    call_fault(links.faults, &FaultPoints::in_step, index, job);
    Done made{job.domain, job.seed,         job.sequence, job.pos, air_chunk(job.pos), FluidLayer{}, {},
              {},         vm::NEUTRAL_TINT, std::nullopt, {},      std::nullopt};
    if (auto generated = vm.generate_chunk(job.domain, job.seed, job.pos, 0)) {
      made.chunk = std::move(generated->chunk);
      made.fluid = std::move(generated->fluid);
    } else {
      log::warn(TARGET, fmt::format("chunk generation failed, falling back to air: {}", generated.error().message()),
                {{"pos", job.pos}});
    }
    if (auto tint = vm.chunk_tint(job.domain, job.seed, job.pos)) made.tint = *tint;
    if (auto fog = vm.chunk_fog(job.domain, job.seed, job.pos)) made.fog = std::move(*fog);
    // `done` is filled only when the whole step finished. A throw from tint or fog also lands in
    // the air path, dropping any tint already read.
    done.emplace(std::move(made));
  } catch (...) {
    log::error(TARGET, "generation panicked; the chunk is air", {{"pos", job.pos}});
  }
  if (!done) {
    call_fault(links.faults, &FaultPoints::making_air, index, job);
    done.emplace(air_done(job, spec));
  } else {
    // Exceptions from here through the encoding are not caught here; they reach the catch in
    // `worker`.
    call_fault(links.faults, &FaultPoints::encoding, index, job);
    done->summaries = world::World::encode_chain(done->chunk, done->fluid, spec.fluids, spec.materials);
    encode_blob(*done, spec);
  }
  done->faulted = newly_faulted(before, vm.faulted_mods());
  return std::move(*done);
}

}  // namespace

Chunk air_chunk(vossik_core::coords::ChunkPos pos) { return Chunk::uniform(pos, 0); }

void worker(std::size_t index, WorkerSpec spec, WorkerLinks links) {
  // Built first, so every return below sends a report, Exited when nothing else was sent.
  Reporter reporter(index, links.reports);
  if (auto mode = vossik_core::detgen::check_ieee_mode(); !mode) {
    log::error(TARGET, mode.error().message(), {{"worker", index}});
    // No Refused is sent here, so the pool's start sees Exited.
    return;
  }
  std::optional<ModHost> host;
  try {
    auto built = build_host(spec);
    if (!built) {
      reporter.send(StartReport::Outcome::Refused, std::move(built).error());
      return;
    }
    host.emplace(std::move(*built));
  } catch (const std::exception& e) {
    reporter.send(StartReport::Outcome::Refused, e.what());
    return;
  }
  reporter.send(StartReport::Outcome::Ready, {});
  LuaVm& vm = host->vm;

  std::set<std::string, std::less<>> known;
  while (auto job = links.jobs->pop_blocking()) {
    const Clock::time_point start = Clock::now();
    std::optional<Done> done;
    // Declared outside the try so the catch can use it. If the throw came before it was filled,
    // every faulted mod counts as new.
    std::vector<std::string> before;
    try {
      apply_disabled(vm, *links.disabled, known);
      {
        std::lock_guard lock(links.busy->mutex);
        links.busy->busy.running_since = start;
      }
      before = vm.faulted_mods();
      done.emplace(run_job(index, vm, *job, spec, links, before));
    } catch (...) {
      log::error(TARGET, "generation panicked; the chunk is air", {{"pos", job->pos}});
      try {
        call_fault(links.faults, &FaultPoints::making_air, index, *job);
        done.emplace(air_done(*job, spec));
      } catch (...) {
        // An empty `done` marks a job that cannot produce any result.
        done.reset();
      }
      if (done) {
        try {
          done->faulted = newly_faulted(before, vm.faulted_mods());
        } catch (...) {
          done->faulted.clear();
        }
      }
    }
    const Clock::time_point end = Clock::now();
    // Clamped so a clock reading that is not later cannot make the elapsed time negative.
    const Clock::duration elapsed = end > start ? end - start : Clock::duration::zero();
    {
      std::lock_guard lock(links.busy->mutex);
      // Only a job that produced a result adds to the total, but the running mark is always
      // cleared so `busy` stops counting this job.
      if (done) links.busy->busy.total += elapsed;
      links.busy->busy.running_since.reset();
    }
    if (!done) {
      log::error(TARGET, "a generation worker cannot make even an air chunk; handing its job on and stopping",
                 {{"worker", index}, {"pos", job->pos}});
      (void)links.jobs->try_push(std::move(*job));
      break;
    }
    for (const std::string& id : done->faulted) known.insert(id);
    done->elapsed = elapsed;
    // A refused push ends the loop and the thread.
    if (!links.results->try_push(std::move(*done))) break;  // the pool is gone
  }
}

}  // namespace vossik_server::worldgen
