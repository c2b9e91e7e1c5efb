// The tick's frame against the work every tick must do, in the same run, on a world without
// mods and without players:
//   (a) an empty tick (nothing due: no save, no broadcast) against a baseline of its
//       mandatory work: 13 clock readings and adding a record of 12 phases and 5 serving
//       parts into the control block's ledger under its mutex;
//   (b) the same tick with 20,000 clean resident chunks in 4 domains, against (a);
//   (c) save ticks draining 4,096 dirty terrain chunks, against bare encoding and writing in
//       batches of 32: chunks written per millisecond of the save step, the longest save
//       tick, and how many save ticks pass 12 ms; the chunks arrive in the first tick, whose
//       light phase reads their stored entities, and the longest tick is set against the same
//       run with the entity store told beforehand that it holds them (no entity reads).
// Prints the figures and the ratios.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/log.hpp"
#include "core/persist/open.hpp"
#include "core/test_support/temp_dir.hpp"
#include "server/handle/simulation.hpp"
#include "terrain.hpp"
#include "timing.hpp"
#include "tick_setup.hpp"

namespace {

using namespace vossik_core;
using namespace vossik_server;
using Clock = std::chrono::steady_clock;

constexpr long EMPTY_TICKS = 20'000;
constexpr std::size_t RESIDENT = 20'000;
constexpr std::size_t DIRTY = 4096;
constexpr std::size_t BATCH = 32;

using vossik_bench::fail;
using vossik_bench::open_db;

struct Sim : vossik_bench::TickSim {
  Sim() : TickSim("vossik-tick-bench", vossik_bench::bench_startup(8), 1) {}

  // Ticks that neither save nor broadcast: odd numbers off every cadence.
  double empty_tick_ns(long ticks) {
    std::uint64_t n = 1;
    return nanoseconds_per_op(ticks, [&] {
      handle::run_tick(*env, n);
      n += 2;
      if (n % 20 == 19) n += 2;  // never land on a multiple of 20 or 40
    });
  }
};

// The mandatory work of a tick by itself.
double baseline_ns(long ops) {
  sim::Control control;
  sim::Phases phases = sim::Phases::start();
  for (std::string_view label : {"edits", "players", "digging", "placing", "mods", "serving", "light", "player hooks",
                                 "entities", "fluid", "unload", "saving"})
    phases.mark(label);
  for (std::string_view part : {"gen", "relight", "broadcast", "locks", "fluid load"})
    phases.add_part("serving", part, sim::Duration{0}, false);
  volatile std::int64_t sink = 0;
  return nanoseconds_per_op(ops, [&] {
    for (int i = 0; i < 13; ++i) sink = sink + Clock::now().time_since_epoch().count();
    control.note_phases(phases);
  });
}

void make_resident(Sim& sim) {
  vossik_bench::make_resident(sim, RESIDENT);
  static_cast<void>(sim.world().calls().take());
}

std::vector<chunk::Chunk> region() {
  std::vector<chunk::Chunk> all;
  all.reserve(DIRTY);
  for (std::int32_t x = 0; x < 16; ++x)
    for (std::int32_t y = 0; y < 16; ++y)
      for (std::int32_t z = 0; z < 16; ++z) all.push_back(vossik_bench::terrain({x, y, z}, all.size() % 64));
  return all;
}

double bare_chunks_per_ms(const std::vector<chunk::Chunk>& chunks) {
  test_support::TempDir dir("vossik-tick-bench");
  persist::WorldDb db = open_db(dir.path());
  const auto t0 = Clock::now();
  vossik_bench::save_in_batches(db, chunks, BATCH);
  const double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
  return static_cast<double>(chunks.size()) / ms;
}

constexpr double SAVE_TICK_TARGET_MS = 12;

struct SaveFigures {
  double chunks_per_ms = 0;
  double longest_tick_ms = 0;
  std::size_t ticks = 0;
  std::size_t over_target = 0;  // save ticks longer than SAVE_TICK_TARGET_MS
};

SaveFigures save_ticks(const std::vector<chunk::Chunk>& chunks, bool read_entities = true) {
  Sim sim;
  for (const auto& c : chunks)
    if (!sim.world().adopt_generated("overworld", c.pos(), c, {})) std::exit(1);
  if (!read_entities) {
    auto population = sim.env->population->write();
    for (const auto& c : chunks) population->loaded["overworld"].insert(c.pos());
  }
  static_cast<void>(sim.world().calls().take());
  SaveFigures f;
  double save_ms = 0;
  std::uint64_t written = 0;
  std::uint64_t n = 0;  // tick 0 saves; every following one while chunks are left
  do {
    const auto t0 = Clock::now();
    handle::run_tick(*sim.env, n);
    const double tick_ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    f.longest_tick_ms = std::max(f.longest_tick_ms, tick_ms);
    if (tick_ms > SAVE_TICK_TARGET_MS) ++f.over_target;
    for (const auto& p : sim.env->phases.phases)
      if (p.label == handle::phase::SAVE_CHUNKS)
        save_ms += std::chrono::duration<double, std::milli>(p.duration).count();
    for (const auto& c : sim.env->phases.counts)
      if (c.label == "written") written += c.number;
    ++f.ticks;
    n += 1;
  } while (sim.env->chunks_left);
  if (written != chunks.size()) {
    std::printf("save ticks wrote %llu of %zu chunks\n", static_cast<unsigned long long>(written), chunks.size());
    std::exit(1);
  }
  f.chunks_per_ms = static_cast<double>(written) / save_ms;
  return f;
}

}  // namespace

int main() {
  double empty = 1e30, base = 1e30, resident = 1e30;
  {
    Sim sim;
    sim.empty_tick_ns(2000);  // warm up
    for (int round = 0; round < 3; ++round) {
      empty = std::min(empty, sim.empty_tick_ns(EMPTY_TICKS));
      base = std::min(base, baseline_ns(EMPTY_TICKS));
    }
  }
  std::printf("(a) empty tick: %.0f ns; baseline (13 clock readings, ledger addition): %.0f ns\n", empty, base);
  std::printf("empty tick ratio (tick / baseline): %.2f (target at most 2)\n", empty / base);

  {
    Sim sim;
    make_resident(sim);
    sim.empty_tick_ns(2000);
    for (int round = 0; round < 3; ++round) resident = std::min(resident, sim.empty_tick_ns(EMPTY_TICKS));
  }
  std::printf("(b) tick with %zu clean resident chunks in 4 domains: %.0f ns\n", RESIDENT, resident);
  std::printf("resident ratio (resident / empty tick): %.3f (target at most 1.1)\n", resident / empty);

  const auto chunks = region();
  double bare = 0;
  SaveFigures best;
  std::string rounds;
  double unread_longest_ms = 1e30;
  for (int round = 0; round < 3; ++round) {
    bare = std::max(bare, bare_chunks_per_ms(chunks));
    unread_longest_ms = std::min(unread_longest_ms, save_ticks(chunks, false).longest_tick_ms);
    const SaveFigures f = save_ticks(chunks);
    if (f.chunks_per_ms > best.chunks_per_ms) best.chunks_per_ms = f.chunks_per_ms;
    best.longest_tick_ms = std::max(best.longest_tick_ms, f.longest_tick_ms);
    best.ticks = f.ticks;
    best.over_target += f.over_target;
    rounds += fmt::format("{}{:.2f} ms ({} over {:.0f} ms)", round == 0 ? "" : ", ", f.longest_tick_ms, f.over_target,
                          SAVE_TICK_TARGET_MS);
  }
  std::printf(
      "(c) draining %zu dirty chunks over %zu save ticks: %.1f chunks/ms of save step; bare encode + "
      "batches of 32: %.1f chunks/ms; longest save tick %.2f ms (target at most %.0f)\n",
      DIRTY, best.ticks, best.chunks_per_ms, bare, best.longest_tick_ms, SAVE_TICK_TARGET_MS);
  std::printf("longest save tick of each round: %s; %zu of %zu save ticks over %.0f ms\n", rounds.c_str(),
              best.over_target, 3 * best.ticks, SAVE_TICK_TARGET_MS);
  std::printf("save rate ratio (save step / bare): %.3f (target at least 0.8)\n", best.chunks_per_ms / bare);
  // The best round of each, so that a round disturbed by the machine does not decide.
  double read_longest_ms = 1e30;
  for (int round = 0; round < 3; ++round)
    read_longest_ms = std::min(read_longest_ms, save_ticks(chunks).longest_tick_ms);
  std::printf("longest tick with %zu arrivals: %.2f ms reading their stored entities, %.2f ms without\n", DIRTY,
              read_longest_ms, unread_longest_ms);
  std::printf("arrivals' entity reads, longest tick beyond the same without: %.2f ms (target at most 12)\n",
              read_longest_ms - unread_longest_ms);
  return 0;
}
