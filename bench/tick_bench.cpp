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
//       run with the entity store told beforehand that it holds them (no entity reads);
//   (d) periodic save ticks while one mod's storage stands at its quota and is wholly
//       rewritten between saves, in the two shapes that cost a save the most: texts of the
//       longest a value may hold, and the most entries of one byte, against save ticks with
//       nothing of it changed; and save ticks after the whole storage was replaced by keys
//       of other names while many more keys were set and removed between the saves.
// Prints the figures and the ratios.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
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

// A mod's storage at its quota in one shape: how many keys, and each key's value at round `r`
// (of the same size every round, different every round).
struct StorageShape {
  const char* name;
  std::vector<std::string> keys;
  std::function<vossik_core::storage::Value(std::size_t key, int round)> value;
};

StorageShape longest_texts(std::uint64_t quota) {
  StorageShape shape{"texts of 64 KiB", {}, {}};
  std::uint64_t left = quota;
  std::vector<std::size_t> lengths;
  while (left > vossik_core::storage::QUOTA_ENTRY_BYTES + 3) {
    std::string key = fmt::format("t{:02}", shape.keys.size());
    const std::uint64_t room = left - vossik_core::storage::QUOTA_ENTRY_BYTES - key.size();
    lengths.push_back(static_cast<std::size_t>(std::min<std::uint64_t>(room, vossik_core::storage::MAX_TEXT_BYTES)));
    left -= vossik_core::storage::QUOTA_ENTRY_BYTES + key.size() + lengths.back();
    shape.keys.push_back(std::move(key));
  }
  shape.value = [lengths](std::size_t key, int round) {
    return vossik_core::storage::Value::text(std::string(lengths[key], static_cast<char>('a' + round % 26)));
  };
  return shape;
}

StorageShape smallest_entries(std::uint64_t quota) {
  StorageShape shape{"one-byte entries", {}, {}};
  // Keys of 5 bytes holding a boolean: 518 bytes counted each.
  const std::uint64_t each = vossik_core::storage::QUOTA_ENTRY_BYTES + 5 + 1;
  for (std::uint64_t i = 0; i < quota / each; ++i) {
    shape.keys.push_back(fmt::format("{:05}", i % 100'000) + (i < 100'000 ? "" : fmt::format("-{}", i)));
  }
  shape.value = [](std::size_t, int round) { return vossik_core::storage::Value::boolean(round % 2 == 0); };
  return shape;
}

struct StorageSaves {
  double changed_ms = 0;    // median save tick with every key rewritten
  double longest_ms = 0;    // the longest of them
  double unchanged_ms = 0;  // median save tick with none rewritten
};

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

StorageSaves storage_saves(const StorageShape& shape, std::uint64_t quota, int rounds) {
  Sim sim;
  auto rewrite = [&](int round) {
    sim.env->storage.with_store([&](vossik_server::storage::ModStorage& store) {
      for (std::size_t k = 0; k < shape.keys.size(); ++k) {
        if (!store.set("hoarder", shape.keys[k], shape.value(k, round), quota)) std::exit(1);
      }
    });
  };
  std::uint64_t n = 0;
  auto save_tick_ms = [&] {
    n += handle::SAVE_EVERY;
    const auto t0 = Clock::now();
    handle::run_tick(*sim.env, n);
    return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
  };
  rewrite(0);
  const auto held = sim.env->storage.with_store([](vossik_server::storage::ModStorage& s) { return s.held_bytes("hoarder"); });
  if (held + 2 * vossik_core::storage::QUOTA_ENTRY_BYTES < quota) {
    std::printf("%s: the storage is not at the quota\n", shape.name);
    std::exit(1);
  }
  save_tick_ms();
  std::vector<double> changed, unchanged;
  for (int round = 1; round <= rounds; ++round) {
    rewrite(round);
    changed.push_back(save_tick_ms());
    unchanged.push_back(save_tick_ms());
  }
  auto stored = sim.world().load_mod_storage("hoarder");
  if (!stored || stored->size() != shape.keys.size() || stored->begin()->second != shape.value(0, rounds)) {
    std::printf("%s: the saves did not write the storage\n", shape.name);
    std::exit(1);
  }
  return {median(changed), *std::max_element(changed.begin(), changed.end()), median(unchanged)};
}

// Save ticks after each round replaced the mod's whole storage by keys of other names (one-byte
// entries at the quota, so the save deletes every stored key and writes as many new ones) and
// set and removed `churned` keys more between the two saves; the median and the longest.
std::pair<double, double> replacing_saves(std::uint64_t quota, std::size_t churned, int rounds) {
  Sim sim;
  const StorageShape shape = smallest_entries(quota);
  // The keys of a round: the shape's, their first digit (always 0) turned into the round's.
  const auto named = [](const std::string& key, int round) {
    return fmt::format("{}{}", round % 10, std::string_view(key).substr(1));
  };
  std::uint64_t n = 0;
  std::vector<double> took;
  for (int round = 0; round <= rounds; ++round) {
    sim.env->storage.with_store([&](vossik_server::storage::ModStorage& store) {
      for (const std::string& key : shape.keys) {
        if (round > 0 && !store.set("hoarder", named(key, round - 1), std::nullopt, quota)) std::exit(1);
      }
      for (std::size_t i = 0; i < churned; ++i) {
        const std::string key = fmt::format("churn{}", i);
        if (!store.set("hoarder", key, vossik_core::storage::Value::boolean(true), quota) ||
            !store.set("hoarder", key, std::nullopt, quota)) {
          std::exit(1);
        }
      }
      for (const std::string& key : shape.keys) {
        if (!store.set("hoarder", named(key, round), vossik_core::storage::Value::boolean(true), quota)) {
          std::exit(1);
        }
      }
    });
    n += handle::SAVE_EVERY;
    const auto t0 = Clock::now();
    handle::run_tick(*sim.env, n);
    if (round > 0) took.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
  }
  auto stored = sim.world().load_mod_storage("hoarder");
  if (!stored || stored->size() != shape.keys.size()) {
    std::printf("replacing saves: the file holds %zu keys, not %zu\n", stored ? stored->size() : 0, shape.keys.size());
    std::exit(1);
  }
  return {median(took), *std::max_element(took.begin(), took.end())};
}

// (a) to (c).
void ticks_and_chunk_saves() {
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
}

}  // namespace

// `--storage-only [bytes]` runs (d) alone, at the quota or at the bytes given (to weigh
// another quota).
int main(int argc, char** argv) {
  std::uint64_t quota = vossik_core::storage::QUOTA_BYTES;
  const bool storage_only = argc > 1 && std::string_view(argv[1]) == "--storage-only";
  if (storage_only && argc > 2) quota = std::strtoull(argv[2], nullptr, 10);
  if (!storage_only) ticks_and_chunk_saves();

  double worst_ms = 0;
  for (const StorageShape& shape : {longest_texts(quota), smallest_entries(quota)}) {
    const StorageSaves f = storage_saves(shape, quota, 20);
    std::printf(
        "(d) save tick with one mod's storage at %llu bytes (%zu keys, %s) wholly rewritten: median %.2f ms, longest "
        "%.2f ms; with nothing of it changed: %.2f ms\n",
        static_cast<unsigned long long>(quota), shape.keys.size(), shape.name, f.changed_ms, f.longest_ms,
        f.unchanged_ms);
    worst_ms = std::max(worst_ms, f.changed_ms);
  }
  constexpr std::size_t CHURNED = 200'000;
  const auto [replaced_ms, replaced_longest_ms] = replacing_saves(quota, CHURNED, 10);
  std::printf(
      "(d) save tick with one mod's storage at %llu bytes replaced by keys of other names, %zu more keys set and "
      "removed between the saves: median %.2f ms, longest %.2f ms\n",
      static_cast<unsigned long long>(quota), CHURNED, replaced_ms, replaced_longest_ms);
  worst_ms = std::max(worst_ms, replaced_ms);
  if (quota == vossik_core::storage::QUOTA_BYTES) {
    std::printf("periodic save with one mod's storage wholly changed at the quota: %.2f ms (target at most 25)\n",
                worst_ms);
  }
  return 0;
}
