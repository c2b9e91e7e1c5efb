// One generation worker: an OS thread with a script host of its own holding the server's mod
// set. It checks that its host registered exactly the server's blocks, reports to the pool's
// start, then takes jobs one at a time until the job queue closes: for each it generates the
// chunk, asks for its tint and fog, encodes its level-of-detail summaries and sends one Done.
//
// Every job a worker takes ends in exactly one Done: a failing generation gives an air chunk,
// and so does any exception escaping the job (std::bad_alloc included), logged at ERROR. A
// worker that cannot make even the air result puts the job back on the queue for another
// worker, logs at ERROR and ends. The host lives exactly as long as the thread; the pool joins
// the thread, and each job is bounded by the instruction budget.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "server/sync/queue.hpp"
#include "server/worldgen/records.hpp"

namespace vossik_server::worldgen {

using JobQueue = sync::BoundedQueue<Job>;
using ResultQueue = sync::BoundedQueue<Done>;

// What a worker tells the pool's start, exactly once.
struct StartReport {
  enum class Outcome {
    Ready,    // the host is built and matches the server's
    Refused,  // `reason` says why; the worker has ended
    Exited,   // the worker ended before it could report (a failed floating-point check)
  };
  std::size_t index = 0;
  Outcome outcome = Outcome::Exited;
  std::string reason;
};
using ReportQueue = sync::BoundedQueue<StartReport>;

// Points inside a job where tests make an unexpected fault happen; each is called with the
// worker's index and the job and may throw. Empty in the server.
struct FaultPoints {
  std::function<void(std::size_t, const Job&)> in_step;     // inside the generation step
  std::function<void(std::size_t, const Job&)> encoding;    // after it, where summaries are encoded
  std::function<void(std::size_t, const Job&)> making_air;  // where a failed job's air result is made
};

// What the pool hands each worker.
struct WorkerLinks {
  std::shared_ptr<JobQueue> jobs;
  std::shared_ptr<ResultQueue> results;
  std::shared_ptr<Disabled> disabled;
  std::shared_ptr<ReportQueue> reports;
  std::shared_ptr<BusyRecord> busy;
  std::shared_ptr<const FaultPoints> faults;  // may be null
};

// The whole body of the thread "worldgen-{index}".
void worker(std::size_t index, WorkerSpec spec, WorkerLinks links);

// The chunk a worker hands back when generation failed: whole air at `pos`.
[[nodiscard]] vossik_core::chunk::Chunk air_chunk(vossik_core::coords::ChunkPos pos);

}  // namespace vossik_server::worldgen
