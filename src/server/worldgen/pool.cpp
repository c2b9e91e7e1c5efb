/*
 * Runs the worker pool. start spawns threads that each build a host and send a start report, then
 * blocks until every worker has reported. submit and finished then move jobs and results through
 * bounded queues shared with the workers. The in_flight set lives only on the owning thread; it
 * blocks duplicate submissions and caps the queue depth. A running counter shared with each thread
 * tracks live workers, so submit stops once all have ended, and the busy records and disabled set
 * are each read under their own mutex.
 */
#include "server/worldgen/pool.hpp"

#include <fmt/format.h>
#include <pthread.h>
#include <sched.h>

#include <atomic>
#include <cctype>
#include <charconv>
#include <cstdlib>
#include <limits>
#include <mutex>
#include <shared_mutex>
#include <system_error>
#include <thread>

#include "core/log.hpp"
#include "server/worldgen/lag.hpp"
#include "server/worldgen/log_target.hpp"

namespace vossik_server::worldgen {

namespace {

namespace log = vossik_core::log;

// The worker index given in a Refused error when some worker ended without a report.
constexpr std::size_t UNHEARD = std::numeric_limits<std::size_t>::max();

// A decimal count with at most one leading plus sign, blanks around it allowed.
std::optional<std::uint64_t> parse_count(std::string_view text) {
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
  // " +12 " gives 12; "-3", "1e3" and "" give none, and a count too large for 64 bits fails
  // from_chars and gives none.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// Counts the processors in this thread's affinity mask, which can be fewer than the machine has; a
// failing call gives none.
std::optional<std::size_t> processors_available() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof(set), &set) != 0) return std::nullopt;
  return static_cast<std::size_t>(CPU_COUNT(&set));
}

struct ChunkKey {
  std::string domain;
  vossik_core::coords::ChunkPos pos;
  friend auto operator<=>(const ChunkKey&, const ChunkKey&) = default;
};

struct KeyLess {
  using is_transparent = void;
  // is_transparent lets the set be searched with a KeyView, so submit and finished look up a
  // string_view domain without building a std::string.
  template <class A, class B>
  bool operator()(const A& a, const B& b) const {
    return std::tie(a.domain, a.pos) < std::tie(b.domain, b.pos);
  }
};

struct KeyView {
  std::string_view domain;
  vossik_core::coords::ChunkPos pos;
};

}  // namespace

std::size_t worker_count_from(std::optional<std::string_view> variable, std::optional<std::size_t> processors) {
  if (variable) {
    // A valid count is capped at 16 and "0" gives 0; an unparsable variable falls back to the
    // processor rule.
    if (auto count = parse_count(*variable))
      return static_cast<std::size_t>(std::min<std::uint64_t>(*count, MAX_WORKERS));
  }
  // Unknown processors count as one: 1 gives 1, 6 gives 3, 7 gives 3, and 8 or more give 4.
  const std::size_t n = processors.value_or(1);
  if (n <= 1) return 1;
  if (n < 8) return n / 2;
  return 4;
}

std::size_t worker_count() {
  const char* variable = std::getenv("VOSSIK_GEN_THREADS");
  return worker_count_from(variable ? std::optional<std::string_view>(variable) : std::nullopt, processors_available());
}

std::string PoolError::message() const {
  if (const auto* spawn = get_if<Spawn>())
    return fmt::format("could not spawn a generation worker: {}", spawn->os_error);
  const auto& refused = std::get<Refused>(value_);
  return fmt::format("generation worker {} refused to start: {}", refused.index, refused.reason);
}

struct Pool::State {
  std::shared_ptr<JobQueue> jobs;
  std::shared_ptr<ResultQueue> results;
  std::shared_ptr<Disabled> disabled = std::make_shared<Disabled>();
  std::vector<std::shared_ptr<BusyRecord>> busy;
  std::shared_ptr<std::atomic<std::size_t>> running = std::make_shared<std::atomic<std::size_t>>(0);
  std::vector<std::thread> threads;
  RecentJobs recent;
  std::set<ChunkKey, KeyLess> in_flight;
  std::size_t limit = 0;
  std::uint64_t next_sequence = 0;
};

Pool::Pool(std::unique_ptr<State> state) : state_(std::move(state)) {}
Pool::Pool(Pool&&) noexcept = default;
Pool& Pool::operator=(Pool&& other) noexcept {
  if (this != &other) {
    // Stops this pool's own workers before taking over the other pool's, so no thread is left
    // without an owner.
    stop();
    state_ = std::move(other.state_);
  }
  return *this;
}
Pool::~Pool() { stop(); }

void Pool::stop() {
  // A moved-from or already stopped pool has no state; resetting state_ last makes a later call
  // return here.
  if (!state_) return;
  state_->jobs->close();
  state_->results->close();
  for (std::thread& t : state_->threads) {
    if (t.joinable()) t.join();
  }
  state_.reset();
}

std::expected<Pool, PoolError> Pool::start(const WorkerSpec& spec, std::size_t workers,
                                           std::shared_ptr<const FaultPoints> faults) {
  const std::size_t n = std::max<std::size_t>(workers, 1);
  auto state = std::make_unique<State>();
  // With 4 workers the limit is 1024 jobs, and both queues are sized to it.
  state->limit = JOBS_PER_WORKER * n;
  state->jobs = std::make_shared<JobQueue>(state->limit);
  state->results = std::make_shared<ResultQueue>(state->limit);
  auto reports = std::make_shared<ReportQueue>(n);
  // From here on, dropping `pool` closes the queues and joins whatever was started.
  Pool pool(std::move(state));
  State& s = *pool.state_;
  for (std::size_t i = 0; i < n; ++i) {
    s.busy.push_back(std::make_shared<BusyRecord>());
    WorkerLinks links{s.jobs, s.results, s.disabled, reports, s.busy.back(), faults};
    // The worker is counted before its thread exists, so submit cannot see zero while it starts; a
    // failed spawn undoes the count below.
    s.running->fetch_add(1);
    try {
      // Each thread gets its own copy of the spec and holds its own share of the running counter,
      // so the counter stays valid even after the state is reset.
      s.threads.emplace_back([i, copy = spec, links = std::move(links), running = s.running]() mutable {
        const std::string name = fmt::format("worldgen-{}", i);
        pthread_setname_np(pthread_self(), name.c_str());
        try {
          worker(i, std::move(copy), std::move(links));
        } catch (...) {
          log::error(TARGET, "a generation worker stopped on an unexpected fault", {{"worker", i}});
        }
        running->fetch_sub(1);
      });
    } catch (const std::system_error& e) {
      s.running->fetch_sub(1);
      // Returning drops pool, whose destructor closes the queues and joins the threads already
      // started.
      return std::unexpected(PoolError(PoolError::Spawn{e.what()}));
    }
  }
  bool unheard = false;
  // Waits for one report per worker. An empty pop or an Exited outcome marks the start as unheard
  // but keeps counting, while the first Refused ends the start at once.
  for (std::size_t received = 0; received < n; ++received) {
    auto report = reports->pop_blocking();
    if (!report || report->outcome == StartReport::Outcome::Exited) {
      unheard = true;
      continue;
    }
    if (report->outcome == StartReport::Outcome::Refused) {
      return std::unexpected(PoolError(PoolError::Refused{report->index, std::move(report->reason)}));
    }
  }
  if (unheard) return std::unexpected(PoolError(PoolError::Refused{UNHEARD, "a worker exited before reporting"}));
  log::info(TARGET, "terrain generates off the tick", {{"workers", n}});
  return pool;
}

bool Pool::submit(std::string_view domain, vossik_core::coords::ChunkPos pos, std::uint64_t seed) {
  State& s = *state_;
  // Checks run in order: the depth cap, then a duplicate, then worker liveness and the push. Only
  // a successful push records the chunk as in flight.
  if (s.in_flight.size() >= s.limit) return false;
  if (s.in_flight.contains(KeyView{domain, pos})) return false;
  // The sequence number is taken even when the push then fails, so the numbers can skip.
  const std::uint64_t sequence = s.next_sequence++;
  if (s.running->load() == 0 || !s.jobs->try_push(Job{std::string(domain), seed, sequence, pos})) {
    log::error(TARGET, "every generation worker has stopped; generating on the tick");
    return false;
  }
  s.in_flight.insert(ChunkKey{std::string(domain), pos});
  return true;
}

std::vector<Done> Pool::finished() {
  State& s = *state_;
  std::vector<Done> out = s.results->drain();
  for (const Done& done : out) {
    // A result whose key is not in flight is still returned, and its duration is recorded either
    // way.
    if (auto it = s.in_flight.find(KeyView{done.domain, done.pos}); it != s.in_flight.end()) s.in_flight.erase(it);
    s.recent.add(done.elapsed);
  }
  return out;
}

bool Pool::is_generating(std::string_view domain, vossik_core::coords::ChunkPos pos) const {
  return state_->in_flight.contains(KeyView{domain, pos});
}

Clock::duration Pool::busy(Clock::time_point now) const {
  Clock::duration sum{};
  for (const auto& record : state_->busy) {
    // Each record is read under its own lock because its worker updates it; a job still running
    // counts from running_since up to now.
    std::lock_guard lock(record->mutex);
    sum += record->busy.total;
    if (record->busy.running_since && now > *record->busy.running_since) sum += now - *record->busy.running_since;
  }
  return sum;
}

void Pool::fault(std::span<const std::string> mod_ids) {
  Disabled& disabled = *state_->disabled;
  std::unique_lock lock(disabled.mutex);
  for (const std::string& id : mod_ids) {
    // insert reports whether the id was new, so an id the pool already holds is not logged again.
    if (disabled.ids.insert(id).second) log::warn(TARGET, "mod disabled in every generation worker", {{"mod_id", id}});
  }
}

bool Pool::all_ended() const { return state_->running->load() == 0; }

std::size_t Pool::workers() const { return state_->threads.size(); }

std::size_t Pool::in_flight() const { return state_->in_flight.size(); }

double Pool::ms_per_chunk() const { return state_->recent.mean_ms(); }

const RecentJobs& Pool::recent() const { return state_->recent; }

}  // namespace vossik_server::worldgen
