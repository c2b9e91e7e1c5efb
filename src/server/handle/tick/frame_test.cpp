#include "server/handle/tick/frame.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "server/handle/tick/test_support.hpp"
#include "server/world/test_support.hpp"

namespace vossik_server::handle {
namespace {

using testing::LogCapture;
using testing::SimFixture;

const std::vector<std::string_view> PLAIN = {"edits", "players",      "digging",  "placing", "mods",   "serving",
                                             "light", "player hooks", "entities", "fluid",   "unload", "saving"};
const std::vector<std::string_view> SAVING = {"edits",   "players",     "digging",        "placing",       "mods",
                                              "serving", "light",       "player hooks",   "entities",      "fluid",
                                              "unload",  "save chunks", "save mod state", "save entities", "saving"};

// The time-of-day fractions broadcast since the receiver was made. (g++ 12 takes the message
// variant inside the received item for uninitialised here; it is not.)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
std::vector<float> times_of_day(sync::Broadcast<transport::endpoint::Broadcast>::Receiver& receiver) {
  std::vector<float> out;
  for (;;) {
    const auto item = receiver.try_recv();
    if (!item.has_value()) break;
    if (const auto* t = std::get_if<vossik_core::proto::server::TimeOfDay>(&item.value().message)) {
      out.push_back(t->time);
    }
  }
  return out;
}
#pragma GCC diagnostic pop

using TickFrame = SimFixture;

TEST_F(TickFrame, RecordsEveryLabelOnceInOrderAndSavesAndBroadcastsOnTheirCadence) {
  set_up_env();
  auto receiver = shared->subscribe_broadcasts();
  struct Case {
    std::uint64_t n;
    bool saves;
    bool broadcasts;
  };
  const std::vector<Case> cases = {
      {0, true, true},    // 0 is a multiple of 40 and of 20
      {1, false, false},  // odd: "fluid" all the same
      {20, false, true},  // broadcast without a save
      {39, false, false}, {40, true, true}, {41, false, false},
  };
  for (const Case& c : cases) {
    run_tick(*env, c.n);
    EXPECT_EQ(labels(), c.saves ? SAVING : PLAIN) << "tick " << c.n;
    EXPECT_EQ(times_of_day(receiver).size(), c.broadcasts ? 1u : 0u) << "tick " << c.n;
    EXPECT_TRUE(env->world) << "tick " << c.n << " put the world back";
  }
  EXPECT_EQ(control->phase_ledger().ticks, cases.size());
}

TEST_F(TickFrame, TheLagCheckRunsInsideServingEveryTwentyTicksWhenThereIsAPool) {
  // Every clock reading moves the clock on by 1 ms: "serving" lasts 1 ms, and 2 ms when the
  // lag check read the clock inside it.
  testing::TempDir here;
  testing::TerrainMods mods(here);
  auto pool = worldgen::Pool::start(mods.spec, 1);
  ASSERT_TRUE(pool) << pool.error().message();
  shared = testing::shared_state(control, 24'000);
  SimulationInputs in(std::move(*mods.db), shared, control);
  in.pool = std::move(*pool);
  in.seed = 1;
  in.fluids = mods.spec.fluids;
  in.clock = &clock;
  env = set_up(in);
  ASSERT_TRUE(env);
  const std::vector<std::pair<std::uint64_t, std::int64_t>> ticks = {{0, 2},  {1, 1},  {19, 1},
                                                                     {20, 2}, {21, 1}, {40, 2}};
  for (const auto& [n, ms] : ticks) {
    run_tick(*env, n);
    EXPECT_EQ(time_of(phase::SERVING), sim::Duration{ms * 1'000'000}) << "tick " << n;
  }

  // Without a pool nothing of it runs, on tick 0 either.
  env.reset();
  set_up_env();
  run_tick(*env, 0);
  EXPECT_EQ(time_of(phase::SERVING), sim::Duration{1'000'000});
}

TEST_F(TickFrame, SavesWrittenAndLeftCountsAndLeavesNoChunkBehind) {
  set_up_env();
  world::testing::StoneSource source;
  for (int x = 0; x < 3; ++x) ASSERT_TRUE(world().chunk("overworld", ChunkPos{x, 0, 0}, source));
  run_tick(*env, 0);
  std::vector<std::pair<std::string_view, std::uint64_t>> counts;
  for (const auto& c : env->phases.counts) counts.emplace_back(c.label, c.number);
  // The light phase counts the three arrivals, the fluid phase (tick 0 is even) its five
  // counts, then the save step its writes.
  EXPECT_EQ(counts, (std::vector<std::pair<std::string_view, std::uint64_t>>{{"arrived", 3},
                                                                             {"active", 0},
                                                                             {"carried", 0},
                                                                             {"deferred", 0},
                                                                             {"evaporating", 0},
                                                                             {"chunks", 0},
                                                                             {"written", 3},
                                                                             {"left", 0}}));
  EXPECT_FALSE(env->chunks_left);
  EXPECT_TRUE(world().spaces().at("overworld").dirty.empty());
}

// A database that refuses every batch is not tried again on the next tick: the save waits for
// its cadence, so a failing disk logs once per save step, for the first batch it refused: the
// save then writes nothing more. A step that wrote some batches but not all goes on at once,
// as ever.
TEST_F(TickFrame, ADatabaseThatRefusesEveryBatchIsTriedAgainOnTheSaveCadence) {
  set_up_env();
  const auto exec = [&](const char* sql) { ASSERT_TRUE(world().db().connection().execute_batch(sql)) << sql; };
  world::testing::StoneSource source;
  for (int x = 0; x < 3; ++x) ASSERT_TRUE(world().chunk("overworld", ChunkPos{x, 0, 0}, source));
  ASSERT_TRUE(world().chunk("caves", ChunkPos{0, 0, 0}, source));
  exec("CREATE TRIGGER refuse_chunks BEFORE INSERT ON chunks BEGIN SELECT RAISE(ABORT, 'disk full'); END");
  LogCapture logs;
  struct Step {
    std::uint64_t n;
    bool saves;
    std::size_t warnings;  // batches refused so far
  };
  const Step steps[] = {{0, true, 1}, {1, false, 1}, {2, false, 1}, {39, false, 1}, {40, true, 2}, {41, false, 2}};
  for (const Step& s : steps) {
    run_tick(*env, s.n);
    EXPECT_EQ(saved(), s.saves) << "tick " << s.n;
    EXPECT_EQ(logs.count("could not save "), s.warnings) << "tick " << s.n;
    EXPECT_FALSE(env->chunks_left) << "tick " << s.n;
  }

  // Only the caves are refused now: a save is one moment, so the overworld's batch is not kept
  // either, and the whole save is tried again on the cadence.
  exec("DROP TRIGGER refuse_chunks");
  exec(
      "CREATE TRIGGER refuse_caves BEFORE INSERT ON chunks WHEN NEW.domain = 'caves' "
      "BEGIN SELECT RAISE(ABORT, 'disk full'); END");
  run_tick(*env, 80);
  EXPECT_TRUE(saved());
  EXPECT_FALSE(world().spaces().at("overworld").dirty.empty()) << "nothing of a failed save is kept";
  EXPECT_FALSE(env->chunks_left);
  run_tick(*env, 81);
  EXPECT_FALSE(saved());
  EXPECT_EQ(logs.count("could not save "), 3U);

  // The disk mends: the next save on the cadence writes everything. The chunks' 8 ms budget
  // may leave a domain's batch to the following ticks on a slow machine; those go on at once.
  exec("DROP TRIGGER refuse_caves");
  run_tick(*env, 82);
  EXPECT_FALSE(saved());
  run_tick(*env, 120);
  EXPECT_TRUE(saved());
  for (std::uint64_t n = 121; env->chunks_left && n < 130; ++n) {
    run_tick(*env, n);
    EXPECT_TRUE(saved()) << "tick " << n;
  }
  EXPECT_TRUE(world().spaces().at("caves").dirty.empty());
  EXPECT_TRUE(world().spaces().at("overworld").dirty.empty());
  EXPECT_FALSE(env->chunks_left);
  EXPECT_EQ(logs.count("could not save "), 3U);
}

TEST_F(TickFrame, ASaveRequestIsConsumedOnlyWhenItIsTheReason) {
  set_up_env();
  run_tick(*env, 39);
  control->save_now = true;
  const std::vector<std::pair<std::uint64_t, bool>> ticks = {{40, true}, {41, true}, {42, false}};
  for (const auto& [n, saves] : ticks) {
    run_tick(*env, n);
    EXPECT_EQ(saved(), saves) << "tick " << n;
    if (n == 40) {
      EXPECT_TRUE(control->save_now) << "tick 40 saves on its cadence and leaves the request";
    }
  }
  EXPECT_FALSE(control->save_now);

  // Two requests before a tick reads them are one save.
  control->save_now = true;
  control->save_now = true;
  run_tick(*env, 43);
  EXPECT_TRUE(saved());
  run_tick(*env, 44);
  EXPECT_FALSE(saved());
}

TEST_F(TickFrame, TimeOfDayAdvancesWithinTheDayAndBroadcastsItsFraction) {
  struct Case {
    const char* name;
    std::uint32_t length;
    std::uint64_t start;
    std::uint64_t after;
    float fraction;
  };
  const std::vector<Case> cases = {
      {"an ordinary day", 24'000, 6'000, 6'001, 6'001.0f / 24'000.0f},
      {"the day wraps at its length", 24'000, 23'999, 0, 0.0f},
      {"no day cycle: the clock stands and reads 0", 0, 500, 500, 0.0f},
      {"a day of one tick stays at 0", 1, 0, 0, 0.0f},
  };
  for (const Case& c : cases) {
    auto s = testing::shared_state(control, c.length, c.start);
    auto receiver = s->subscribe_broadcasts();
    advance_time_of_day(*s, 20);
    EXPECT_EQ(s->day_tick.load(), c.after) << c.name;
    EXPECT_EQ(times_of_day(receiver), std::vector<float>{c.fraction}) << c.name;
  }
}

TEST_F(TickFrame, ARegistryHeldElsewhereSkipsTheFlushSilentlyAndTheNextFreeTickWritesIt) {
  set_up_env();
  vossik_core::identity::PlayerUuid player;
  player.bytes[0] = 9;
  {
    auto registry = shared->identities.try_lock();
    ASSERT_TRUE(registry);
    ASSERT_TRUE((*registry)->bind_name("ann", player));
  }
  {
    auto held = shared->identities.try_lock();  // a login step in progress
    ASSERT_TRUE(held);
    LogCapture capture;
    run_tick(*env, 1);
    EXPECT_TRUE(capture.lines().empty());
    EXPECT_FALSE((*held)->dirty_names().empty());
  }
  const auto flushes = [&] {
    std::uint32_t n = 0;
    for (const auto& s : env->phases.sql) n += s.calls;
    return n;
  };
  EXPECT_EQ(flushes(), 0u);
  run_tick(*env, 2);
  EXPECT_EQ(flushes(), 1u) << "one \"identities\" call";
  EXPECT_TRUE(shared->identities.try_lock().value()->dirty_names().empty());
  run_tick(*env, 3);
  EXPECT_EQ(flushes(), 0u) << "nothing to write, no call";
}

TEST_F(TickFrame, AFailedIdentityFlushLogsAndKeepsTheChangesForTheNextTick) {
  set_up_env();
  vossik_core::identity::PlayerUuid player;
  player.bytes[0] = 9;
  ASSERT_TRUE(shared->identities.try_lock().value()->bind_name("ann", player));
  ASSERT_TRUE(world().db().connection().execute_batch(
      "CREATE TRIGGER refuse BEFORE INSERT ON player_names BEGIN SELECT RAISE(ABORT, 'refused'); END"));
  LogCapture capture;
  run_tick(*env, 1);
  ASSERT_EQ(capture.lines().size(), 1u);
  EXPECT_NE(capture.lines()[0].find("ERROR vossik_server::handle: could not persist identity changes: "),
            std::string::npos)
      << capture.lines()[0];
  EXPECT_FALSE(shared->identities.try_lock().value()->dirty_names().empty());
}

TEST_F(TickFrame, MinuteReportsFallOnTick1200AndTheOverBudgetWarningOnALongTick) {
  set_up_env();
  struct Case {
    std::uint64_t n;
    sim::Duration extra;  // added to one reading inside the tick
    std::string_view expect;
  };
  const std::vector<Case> cases = {
      {1199, {}, ""},
      {1200, {}, " INFO vossik_server::handle: tick means, last minute: "},
      {1201, {}, ""},
      {1202, sim::Duration{60'000'000}, " WARN vossik_server::handle: a tick ran over its budget — "},
  };
  for (const Case& c : cases) {
    if (c.extra.count() > 0) clock.jumps[3] += c.extra;
    LogCapture capture;
    run_tick(*env, c.n);
    if (c.expect.empty()) {
      EXPECT_TRUE(capture.lines().empty()) << "tick " << c.n;
      continue;
    }
    ASSERT_EQ(capture.lines().size(), 1u) << "tick " << c.n;
    EXPECT_EQ(capture.lines()[0].rfind(c.expect, 0), 0u) << capture.lines()[0];
  }
}

TEST_F(TickFrame, EveryTickStartsWithAFullPathPoolOverTheSetUpsShares) {
  set_up_env();
  EXPECT_EQ(env->lease.refs().players, shared->player_table());
  EXPECT_EQ(env->lease.refs().population, env->population);
  EXPECT_EQ(env->lease.refs().fluid, env->ponds);
  env->lease.reset_pool(3);
  run_tick(*env, 1);
  EXPECT_EQ(env->lease.pool(), PATH_BUDGET);
}

}  // namespace
}  // namespace vossik_server::handle
