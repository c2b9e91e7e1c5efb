// The pool of generation workers: a fixed set of OS threads, each with a script host of its
// own, that generate the chunks the world database lacks off the tick. The pool queues jobs,
// hands back results without blocking, remembers which (domain, chunk) pairs are in flight so
// that no chunk is generated twice at once, keeps the durations of recent jobs and the
// workers' busy records for the lag watch, and holds the set of mods disabled in every worker.
//
// After start the pool belongs to one thread (the simulation thread); only its queues, the
// disabled set and the busy records are shared with the workers. Jobs in flight never exceed
// JOBS_PER_WORKER times the worker count, so neither queue ever holds more. Dropping the pool closes both
// queues and joins every worker: each finishes at most the job in hand, which the instruction
// budget bounds. No thread outlives the pool, and a failed start joins the threads it made.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/error.hpp"
#include "server/worldgen/lag.hpp"
#include "server/worldgen/records.hpp"
#include "server/worldgen/worker.hpp"

namespace vossik_server::worldgen {

// The most workers a pool has.
inline constexpr std::size_t MAX_WORKERS = 16;
// Jobs in flight per worker (finished results not yet adopted included): about two ticks of
// work at the 2,700 chunks a second a worker reaches on a current processor. One tick is not
// enough: a serving call that adopts a full tick of results can spend its budget before it
// submits anything, and the workers must still have the next tick's jobs in hand. Jobs only
// follow waiting requests, so the depth costs memory only while players ask for new terrain.
inline constexpr std::size_t JOBS_PER_WORKER = 256;

// The number of workers to start: VOSSIK_GEN_THREADS when it holds a valid count (at most
// 16; 0 means no pool), otherwise a share of the processors this process may use.
[[nodiscard]] std::size_t worker_count();
// The rule behind it, given the variable's text (none when unset) and the processor count
// (none when the platform cannot tell).
[[nodiscard]] std::size_t worker_count_from(std::optional<std::string_view> variable,
                                            std::optional<std::size_t> processors);

class PoolError final : public vossik_core::ErrorWithSource {
 public:
  // The platform refused a thread.
  struct Spawn {
    std::string os_error;
  };
  // A worker refused to start; the index is the largest value when a worker ended unheard.
  struct Refused {
    std::size_t index = 0;
    std::string reason;
  };
  using Variant = std::variant<Spawn, Refused>;

  explicit PoolError(Variant value) : value_(std::move(value)) {}
  [[nodiscard]] const Variant& variant() const { return value_; }
  template <class T>
  [[nodiscard]] const T* get_if() const {
    return std::get_if<T>(&value_);
  }
  [[nodiscard]] std::string message() const override;

 private:
  Variant value_;
};

class Pool {
 public:
  // Starts max(workers, 1) workers and waits until each has built its host, or the first
  // refuses. `faults` are the fault points tests use; the server gives none.
  static std::expected<Pool, PoolError> start(const WorkerSpec& spec, std::size_t workers,
                                              std::shared_ptr<const FaultPoints> faults = nullptr);

  Pool(Pool&&) noexcept;
  Pool& operator=(Pool&&) noexcept;
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;
  ~Pool();

  // Queues one chunk. False when the pool is full, the chunk is already in flight, or every
  // worker has ended: the caller keeps the request for later.
  bool submit(std::string_view domain, vossik_core::coords::ChunkPos pos, std::uint64_t seed);
  // Every result that has arrived, in arrival order, without blocking.
  std::vector<Done> finished();
  [[nodiscard]] bool is_generating(std::string_view domain, vossik_core::coords::ChunkPos pos) const;
  // The workers' summed busy time up to `now`, a job in progress counted up to `now`.
  [[nodiscard]] Clock::duration busy(Clock::time_point now) const;
  // Disables the mods in every worker from its next job on; each id new to the pool is
  // logged once.
  void fault(std::span<const std::string> mod_ids);
  // Whether every worker thread has ended (the pool then generates nothing more).
  [[nodiscard]] bool all_ended() const;

  // For the lag watch: the worker count, the jobs in flight, and the mean of the recent
  // job durations in milliseconds (whole microseconds; 0 without any).
  [[nodiscard]] std::size_t workers() const;
  [[nodiscard]] std::size_t in_flight() const;
  [[nodiscard]] double ms_per_chunk() const;
  [[nodiscard]] const RecentJobs& recent() const;

 private:
  struct State;
  explicit Pool(std::unique_ptr<State> state);
  void stop();

  std::unique_ptr<State> state_;
};

}  // namespace vossik_server::worldgen
