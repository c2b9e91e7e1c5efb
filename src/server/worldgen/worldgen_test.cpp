// The generation workers end to end over real mods on disk: the worker count, start and its
// refusals, what a job gives back when the generation fails or a stage throws, faults spread
// between workers, the pool's bookkeeping, and the lag watch.
#include <gtest/gtest.h>
#include <xmmintrin.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/log.hpp"
#include "core/test_support/temp_dir.hpp"
#include "server/worldgen/lag.hpp"
#include "server/worldgen/pool.hpp"
#include "core/test_support/log_capture.hpp"

namespace vossik_server::worldgen {
namespace {

using namespace std::chrono_literals;
using vossik_core::coords::ChunkPos;
using vossik_core::test_support::TempDir;

constexpr std::uint64_t WORLDGEN_SEED = 42;

using vossik_core::test_support::LogCapture;

void write_mod(const TempDir& dir, const std::string& id, const std::string& init) {
  dir.write(id + "/mod.toml", "id = \"" + id + "\"\nname = \"" + id + "\"\nversion = \"1.0.0\"\n");
  dir.write(id + "/init.lua", init);
}

// A mod set: `land` fills each chunk with stone but fails at x = 0 (and when disabled leaves
// air); `looks` gives every chunk a tint and a fog.
struct Mods {
  TempDir dir{"vossik-worldgen"};
  WorkerSpec spec;

  Mods() {
    write_mod(dir, "land",
              "game.register_block{id = 'stone'}\n"
              "game.register_block{id = 'dirt'}\n"
              "game.register_on_generate(function(buf, pos)\n"
              "  if pos.x == 0 then error('no land at zero') end\n"
              "  buf:fill_all(game.get_block_id('land:stone'))\n"
              "end)\n");
    write_mod(dir, "looks",
              "game.register_chunk_tint(function(pos) return 0.5, 1, 2 end)\n"
              "game.register_chunk_fog(function(pos) return {visibility = 12} end)\n");
    spec.mods_dir = dir.path();
    spec.blocks = {{"land:dirt", 3}, {"land:stone", 2}};
    std::sort(spec.blocks.begin(), spec.blocks.end(), [](auto& a, auto& b) { return a.second < b.second; });
    spec.memory_limit = 64ull * 1024 * 1024;
    spec.instruction_budget = 2'000'000;
  }
};

// Drains until `n` results arrived (or a generous deadline passed).
std::vector<Done> collect(Pool& pool, std::size_t n) {
  std::vector<Done> out;
  const auto deadline = Clock::now() + 60s;
  while (out.size() < n && Clock::now() < deadline) {
    auto got = pool.finished();
    if (got.empty()) std::this_thread::sleep_for(1ms);
    for (auto& d : got) out.push_back(std::move(d));
  }
  return out;
}

// The air result: one palette entry of whole air (with air's light permeability), dry.
bool is_air(const Done& d) {
  return d.chunk.to_parts() == air_chunk(d.pos).to_parts() && d.chunk.is_all_air() && d.fluid.is_dry();
}

// Both workers inside a job at once: each waits (briefly) for the other.
class Meeting {
 public:
  explicit Meeting(std::size_t parties) : parties_(parties) {}
  void arrive() {
    std::unique_lock lock(mutex_);
    ++arrived_;
    cv_.notify_all();
    cv_.wait_for(lock, 20s, [&] { return arrived_ >= parties_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::size_t parties_;
  std::size_t arrived_ = 0;
};

TEST(WorkerCount, FromTheVariableOrTheProcessors) {
  struct Case {
    const char* name;
    std::optional<std::string_view> variable;
    std::optional<std::size_t> processors;
    std::size_t expected;
  };
  const Case cases[] = {
      {"blanks_around", " 8\t", 1, 8},
      {"plus_sign", "+3", 1, 3},
      {"zero_means_no_pool", "0", 64, 0},
      {"capped_17", "17", 1, 16},
      {"capped_100", "100", 1, 16},
      {"minus_falls_back", "-1", 6, 3},
      {"empty_falls_back", "", 6, 3},
      {"lone_plus_falls_back", "+", 6, 3},
      {"letters_fall_back", "four", 6, 3},
      {"twenty_digits_fall_back", "99999999999999999999", 6, 3},
      {"inner_blank_falls_back", "1 2", 6, 3},
      {"unset_1", std::nullopt, 1, 1},
      {"unset_0", std::nullopt, 0, 1},
      {"unset_2", std::nullopt, 2, 1},
      {"unset_3", std::nullopt, 3, 1},
      {"unset_6", std::nullopt, 6, 3},
      {"unset_7", std::nullopt, 7, 3},
      {"unset_8", std::nullopt, 8, 4},
      {"unset_64", std::nullopt, 64, 4},
      {"unknown_processors", std::nullopt, std::nullopt, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(worker_count_from(c.variable, c.processors), c.expected);
  }
}

TEST(PoolStart, Refusals) {
  Mods mods;
  {
    WorkerSpec spec = mods.spec;
    spec.mods_dir = mods.dir.path() / "absent";
    auto pool = Pool::start(spec, 2);
    ASSERT_FALSE(pool);
    const auto* refused = pool.error().get_if<PoolError::Refused>();
    ASSERT_TRUE(refused);
    EXPECT_LT(refused->index, 2u);
    EXPECT_TRUE(refused->reason.starts_with("could not load the mods: ")) << refused->reason;
    EXPECT_TRUE(pool.error().message().starts_with("generation worker ")) << pool.error().message();
  }
  {
    // The same blocks in another order: the counts in the message are equal.
    WorkerSpec spec = mods.spec;
    std::reverse(spec.blocks.begin(), spec.blocks.end());
    auto pool = Pool::start(spec, 1);
    ASSERT_FALSE(pool);
    EXPECT_EQ(pool.error().message(),
              "generation worker 0 refused to start: registered 2 materials where the tick registered 2, or in "
              "another order");
  }
  {
    // A thread that flushes subnormals fails its floating-point check and never reports.
    LogCapture log;
    const unsigned saved = _mm_getcsr();
    _mm_setcsr(saved | 0x8040u);
    auto pool = Pool::start(mods.spec, 1);
    _mm_setcsr(saved);
    ASSERT_FALSE(pool);
    EXPECT_EQ(pool.error().message(),
              "generation worker 18446744073709551615 refused to start: a worker exited before reporting");
  }
}

TEST(PoolStart, CountZeroStartsOneWorker) {
  Mods mods;
  LogCapture log;
  auto pool = Pool::start(mods.spec, 0);
  ASSERT_TRUE(pool) << pool.error().message();
  EXPECT_EQ(pool->workers(), 1u);
  EXPECT_FALSE(pool->all_ended());
  EXPECT_EQ(log.count("terrain generates off the tick workers=1"), 1u);
  EXPECT_EQ(pool->busy(Clock::now()), Clock::duration::zero());
  EXPECT_TRUE(pool->finished().empty());
}

// A failing generator gives air: a WARN names the chunk, tint and fog are still asked, and the
// mod is listed as newly faulted in that result only.
TEST(PoolJobs, FailingGeneratorGivesAirAndReportsItsModOnce) {
  Mods mods;
  LogCapture log;
  auto pool = Pool::start(mods.spec, 1);
  ASSERT_TRUE(pool) << pool.error().message();
  ASSERT_TRUE(pool->submit("overworld", {0, 1, 2}, WORLDGEN_SEED));
  const auto first = collect(*pool, 1);
  ASSERT_EQ(first.size(), 1u);
  ASSERT_TRUE(pool->submit("overworld", {5, 1, 2}, WORLDGEN_SEED));
  const auto second = collect(*pool, 1);
  ASSERT_EQ(second.size(), 1u);

  const Done& failed = first[0];
  EXPECT_TRUE(is_air(failed));
  EXPECT_EQ(failed.pos, (ChunkPos{0, 1, 2}));
  EXPECT_EQ(failed.faulted, std::vector<std::string>{"land"});
  EXPECT_EQ(failed.tint, (vossik_core::script::vm::Tint{64, 128, 255}));
  ASSERT_TRUE(failed.fog);
  EXPECT_EQ(failed.fog->visibility, 12);
  EXPECT_FALSE(failed.summaries.empty());
  const auto warned = log.with("chunk generation failed, falling back to air: ");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_NE(warned[0].find("pos=ChunkPos { x: 0, y: 1, z: 2 }"), std::string::npos) << warned[0];

  // The mod stays faulted in the worker's host and is not listed again.
  EXPECT_TRUE(is_air(second[0]));
  EXPECT_TRUE(second[0].faulted.empty());
  EXPECT_EQ(second[0].sequence, 1u);
  EXPECT_EQ(pool->in_flight(), 0u);
}

// An exception escaping the generation step gives air with the neutral tint and no fog; one
// escaping the job after the step still gives one result; the worker goes on either way.
TEST(PoolJobs, ThrowingStagesGiveOneAirResultEach) {
  Mods mods;
  LogCapture log;
  auto faults = std::make_shared<FaultPoints>();
  faults->in_step = [](std::size_t, const Job& job) {
    if (job.pos.y == 1) throw std::bad_alloc();
  };
  faults->encoding = [](std::size_t, const Job& job) {
    if (job.pos.y == 2) throw std::runtime_error("summaries");
  };
  auto pool = Pool::start(mods.spec, 1, faults);
  ASSERT_TRUE(pool) << pool.error().message();
  ASSERT_TRUE(pool->submit("overworld", {3, 1, 0}, WORLDGEN_SEED));
  ASSERT_TRUE(pool->submit("overworld", {3, 2, 0}, WORLDGEN_SEED));
  auto done = collect(*pool, 2);
  ASSERT_TRUE(pool->submit("overworld", {3, 3, 0}, WORLDGEN_SEED));
  auto last = collect(*pool, 1);
  ASSERT_EQ(done.size(), 2u);
  ASSERT_EQ(last.size(), 1u);
  std::sort(done.begin(), done.end(), [](const Done& a, const Done& b) { return a.sequence < b.sequence; });
  for (const Done& d : done) {
    SCOPED_TRACE(d.pos.y);
    EXPECT_TRUE(is_air(d));
    EXPECT_EQ(d.tint, (vossik_core::script::vm::Tint{128, 128, 128}));
    EXPECT_EQ(d.fog, std::nullopt);
    EXPECT_FALSE(d.summaries.empty());
  }
  EXPECT_EQ(log.count("generation panicked; the chunk is air"), 2u);
  // The next job is generated as usual.
  EXPECT_FALSE(is_air(last[0]));
  EXPECT_EQ(last[0].tint, (vossik_core::script::vm::Tint{64, 128, 255}));
  EXPECT_EQ(pool->in_flight(), 0u);
}

// A worker that cannot make even the air result hands its job to another and ends; every job
// still comes back once.
TEST(PoolJobs, WorkerThatDiesHoldingAJobHandsItOn) {
  Mods mods;
  LogCapture log;
  auto gone = std::make_shared<std::atomic<bool>>(false);
  auto faults = std::make_shared<FaultPoints>();
  faults->in_step = [gone](std::size_t worker, const Job&) {
    // Worker 1 holds its first job until worker 0 has taken one and died.
    const auto deadline = Clock::now() + 20s;
    while (worker == 1 && !gone->load() && Clock::now() < deadline) std::this_thread::sleep_for(1ms);
  };
  faults->encoding = [](std::size_t worker, const Job&) {
    if (worker == 0) throw std::runtime_error("encoding");
  };
  faults->making_air = [gone](std::size_t worker, const Job&) {
    if (worker == 0) {
      gone->store(true);
      throw std::bad_alloc();
    }
  };
  auto pool = Pool::start(mods.spec, 2, faults);
  ASSERT_TRUE(pool) << pool.error().message();
  for (int x = 1; x <= 4; ++x) ASSERT_TRUE(pool->submit("overworld", {x, 0, 0}, WORLDGEN_SEED));
  auto done = collect(*pool, 4);
  ASSERT_EQ(done.size(), 4u);
  std::vector<std::uint64_t> sequences;
  for (const Done& d : done) sequences.push_back(d.sequence);
  std::sort(sequences.begin(), sequences.end());
  EXPECT_EQ(sequences, (std::vector<std::uint64_t>{0, 1, 2, 3}));
  EXPECT_EQ(pool->in_flight(), 0u);
  EXPECT_TRUE(gone->load());
  EXPECT_EQ(log.count("cannot make even an air chunk"), 1u);
  EXPECT_FALSE(pool->all_ended());
}

// A fault reported by one worker reaches the other through the pool, which disables the mod
// at the start of its next job without listing it again.
TEST(PoolJobs, FaultFromOneWorkerReachesTheOther) {
  Mods mods;
  LogCapture log;
  // Each worker takes one of the two jobs at y 9, and again one of the two at y 8.
  auto warm_meeting = std::make_shared<Meeting>(2);
  auto later_meeting = std::make_shared<Meeting>(2);
  auto faults = std::make_shared<FaultPoints>();
  faults->in_step = [warm_meeting, later_meeting](std::size_t, const Job& job) {
    if (job.pos.y == 9) warm_meeting->arrive();
    if (job.pos.y == 8) later_meeting->arrive();
  };
  auto pool = Pool::start(mods.spec, 2, faults);
  ASSERT_TRUE(pool) << pool.error().message();
  // Warm both hosts: each worker generates land once.
  ASSERT_TRUE(pool->submit("overworld", {1, 9, 0}, WORLDGEN_SEED));
  ASSERT_TRUE(pool->submit("overworld", {2, 9, 0}, WORLDGEN_SEED));
  auto warm = collect(*pool, 2);
  ASSERT_EQ(warm.size(), 2u);
  for (const Done& d : warm) EXPECT_FALSE(is_air(d));

  ASSERT_TRUE(pool->submit("overworld", {0, 0, 0}, WORLDGEN_SEED));
  auto failed = collect(*pool, 1);
  ASSERT_EQ(failed.size(), 1u);
  ASSERT_EQ(failed[0].faulted, std::vector<std::string>{"land"});
  pool->fault(failed[0].faulted);

  // Both workers again, now with `land` disabled everywhere: air, listed by nobody.
  ASSERT_TRUE(pool->submit("overworld", {1, 8, 0}, WORLDGEN_SEED));
  ASSERT_TRUE(pool->submit("overworld", {2, 8, 0}, WORLDGEN_SEED));
  auto after = collect(*pool, 2);
  ASSERT_EQ(after.size(), 2u);
  for (const Done& d : after) {
    EXPECT_TRUE(is_air(d));
    EXPECT_TRUE(d.faulted.empty());
  }
  EXPECT_EQ(log.count("chunk generation failed"), 1u);
}

TEST(PoolBookkeeping, LimitDuplicatesAndDomains) {
  Mods mods;
  LogCapture log;
  auto release = std::make_shared<std::atomic<bool>>(false);
  auto faults = std::make_shared<FaultPoints>();
  faults->in_step = [release](std::size_t, const Job&) {
    const auto deadline = Clock::now() + 20s;
    while (!release->load() && Clock::now() < deadline) std::this_thread::sleep_for(1ms);
  };
  auto pool = Pool::start(mods.spec, 2, faults);
  ASSERT_TRUE(pool) << pool.error().message();
  EXPECT_TRUE(pool->submit("overworld", {1, 0, 0}, WORLDGEN_SEED));
  EXPECT_FALSE(pool->submit("overworld", {1, 0, 0}, WORLDGEN_SEED));  // already in flight
  EXPECT_TRUE(pool->submit("nether", {1, 0, 0}, WORLDGEN_SEED));      // another domain, another chunk
  EXPECT_TRUE(pool->is_generating("nether", {1, 0, 0}));
  EXPECT_FALSE(pool->is_generating("nether", {2, 0, 0}));
  // Two workers take 256 jobs in flight: the 257th is refused.
  const std::size_t limit = 2 * JOBS_PER_WORKER;
  for (std::int32_t x = 2; x <= static_cast<std::int32_t>(limit) - 1; ++x) {
    ASSERT_TRUE(pool->submit("overworld", {x, 0, 0}, WORLDGEN_SEED)) << x;
  }
  const ChunkPos past{static_cast<std::int32_t>(limit), 0, 0};
  EXPECT_FALSE(pool->submit("overworld", past, WORLDGEN_SEED));
  EXPECT_EQ(pool->in_flight(), limit);

  // Both workers are inside a job: busy counts it up to the instant given.
  const auto deadline = Clock::now() + 20s;
  while (pool->busy(Clock::now()) == Clock::duration::zero() && Clock::now() < deadline) {
    std::this_thread::sleep_for(1ms);
  }
  const auto now = Clock::now();
  EXPECT_GT(pool->busy(now + 1s), pool->busy(now));

  release->store(true);
  auto first = collect(*pool, 1);
  ASSERT_FALSE(first.empty());
  EXPECT_TRUE(pool->submit("overworld", past, WORLDGEN_SEED));
  auto rest = collect(*pool, limit + 1 - first.size());
  EXPECT_EQ(first.size() + rest.size(), limit + 1);
  EXPECT_EQ(pool->in_flight(), 0u);
  EXPECT_EQ(pool->recent().micros().size(), 64u);  // the latest 64 of them
}

TEST(PoolBookkeeping, FaultLogsEachModOnce) {
  Mods mods;
  auto pool = Pool::start(mods.spec, 1);
  ASSERT_TRUE(pool) << pool.error().message();
  LogCapture log;
  pool->fault(std::vector<std::string>{"a", "a", "b"});
  pool->fault(std::vector<std::string>{"a"});
  EXPECT_EQ(log.count("mod disabled in every generation worker"), 2u);
  EXPECT_EQ(log.count("mod disabled in every generation worker mod_id=a"), 1u);
  EXPECT_EQ(log.count("mod disabled in every generation worker mod_id=b"), 1u);
}

TEST(PoolBookkeeping, RecentJobsKeepTheLatestSixtyFour) {
  RecentJobs recent;
  EXPECT_EQ(recent.mean_ms(), 0.0);
  for (int i = 1; i <= 70; ++i) recent.add(std::chrono::microseconds(i * 1000 + 1));
  const auto kept = recent.micros();
  ASSERT_EQ(kept.size(), 64u);
  EXPECT_EQ(kept.front(), 7001u);
  EXPECT_EQ(kept.back(), 70001u);
  // (7 + 70) / 2 ms plus the one microsecond, the mean cut to whole microseconds.
  EXPECT_DOUBLE_EQ(recent.mean_ms(), 38.501);
  recent.add(-5ms);
  EXPECT_EQ(recent.micros().back(), 0u);
}

TEST(LagWatch, Cases) {
  const Clock::time_point t0{};
  struct Look {
    int at_ms;    // the look's instant
    int busy_ms;  // the pool's busy total then
    std::size_t waiting;
    std::optional<LagReport> expected;
  };
  const auto report = [](int behind_ms, std::uint64_t percent) {
    return LagReport{std::chrono::milliseconds(behind_ms), percent};
  };
  struct Case {
    const char* name;
    std::size_t workers;
    std::vector<Look> looks;
  };
  const std::vector<Case> cases = {
      {"third_saturated_look_reports_three_intervals",
       2,
       {{0, 0, 5, std::nullopt},
        {1000, 1900, 5, std::nullopt},
        {2000, 3800, 5, std::nullopt},
        {3000, 5700, 5, report(3000, 95)},
        {4000, 7600, 5, report(4000, 95)}}},
      {"busy_without_waiting_never_reports",
       1,
       {{0, 0, 0, std::nullopt},
        {1000, 1000, 0, std::nullopt},
        {2000, 2000, 0, std::nullopt},
        {3000, 3000, 0, std::nullopt}}},
      {"one_look_at_89_resets",
       1,
       {{0, 0, 1, std::nullopt},
        {1000, 950, 1, std::nullopt},
        {2000, 1900, 1, std::nullopt},
        {3000, 2790, 1, std::nullopt},
        {4000, 3740, 1, std::nullopt},
        {5000, 4690, 1, std::nullopt},
        {6000, 5640, 1, report(3000, 95)}}},
      {"first_look_answers_nothing", 1, {{5000, 100000, 9, std::nullopt}}},
      {"zero_wall_time_resets",
       1,
       {{0, 0, 1, std::nullopt},
        {1000, 1000, 1, std::nullopt},
        {2000, 2000, 1, std::nullopt},
        {2000, 2000, 1, std::nullopt},
        {3000, 3000, 1, std::nullopt},
        {4000, 4000, 1, std::nullopt},
        {5000, 5000, 1, report(3000, 100)}}},
      {"1.8_of_2_worker_seconds_is_saturated",
       2,
       {{0, 0, 1, std::nullopt},
        {1000, 1800, 1, std::nullopt},
        {2000, 3600, 1, std::nullopt},
        {3000, 5400, 1, report(3000, 90)}}},
      {"1.79_is_not",
       2,
       {{0, 0, 1, std::nullopt},
        {1000, 1800, 1, std::nullopt},
        {2000, 3600, 1, std::nullopt},
        {3000, 5390, 1, std::nullopt}}},
      {"more_busy_than_capacity_is_100",
       1,
       {{0, 0, 1, std::nullopt},
        {1000, 3000, 1, std::nullopt},
        {2000, 6000, 1, std::nullopt},
        {3000, 9000, 1, report(3000, 100)}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Lag lag;
    for (std::size_t i = 0; i < c.looks.size(); ++i) {
      SCOPED_TRACE(i);
      const Look& l = c.looks[i];
      EXPECT_EQ(
          lag.look(t0 + std::chrono::milliseconds(l.at_ms), std::chrono::milliseconds(l.busy_ms), c.workers, l.waiting),
          l.expected);
    }
  }
}

TEST(LagWatch, WarningLine) {
  LogCapture log;
  warn_generation_behind(12, 8, 3.26, 4, LagReport{std::chrono::milliseconds(7900), 97});
  EXPECT_EQ(log.count(" WARN vossik_server::worldgen: generation behind: 12 chunks waiting, 8 in flight, 3.3 ms/chunk "
                      "\u2014 4 workers generating 97% of the time for 7 s waiting=12 in_flight=8 ms_per_chunk=3.26 "
                      "workers=4 busy_percent=97 behind_seconds=7"),
            1u);
}

}  // namespace
}  // namespace vossik_server::worldgen
