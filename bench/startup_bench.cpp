// Start-up up to the network over a mod of 5,000 blocks that all name one texture file,
// measured in one run with VOSSIK_GEN_THREADS at 0 (no generation pool):
//  1. the baseline: loading and freezing that mod alone;
//  2. a second start: the whole start-up on a world that already stores the blocks' ids;
//  3. a fresh start: the whole start-up on a new world, which writes 5,000 id rows.
// Each figure is the best of several rounds, each round timed from the call to its return:
// what the call built (the host, or the prepared record with its open world) is released
// after the clock stops, since closing the world checkpoints it and belongs to a stop. The
// ratios to the baseline are printed on lines of their own, then where a second start's time
// goes: the steps it marks as they end (`step_probe`), each step's median and best over
// further rounds, and the release of the record on its own. With an argument (baseline, second or fresh) only that figure's rounds run,
// after the first start a second start needs, and nothing is printed: a profiler then sees
// that start alone.
#include <fmt/format.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <limits>
#include <string>

#include "core/error.hpp"
#include "core/log.hpp"
#include "core/script/host.hpp"
#include "core/step_probe.hpp"
#include "core/test_support/temp_dir.hpp"
#include "server/handle/prepare.hpp"
#include "step_times.hpp"

namespace {

namespace handle = vossik_server::handle;
using vossik_core::test_support::TempDir;

constexpr int BLOCKS = 5000;
constexpr int ROUNDS = 7;

[[noreturn]] void fail(const std::string& what) {
  fmt::print(stderr, "startup_bench: {}\n", what);
  std::exit(1);
}

// The best time of `f` over the rounds; what it answers is released after its clock stops.
template <class F>
double best_ms(F&& f) {
  double best = std::numeric_limits<double>::infinity();
  for (int round = 0; round < ROUNDS; ++round) {
    const auto start = std::chrono::steady_clock::now();
    auto built = f();
    const auto end = std::chrono::steady_clock::now();
    best = std::min(best, std::chrono::duration<double, std::milli>(end - start).count());
  }
  return best;
}

handle::Prepared checked(std::expected<handle::Prepared, handle::StartError> p) {
  if (!p) fail(vossik_core::display_chain(p.error()));
  if (p->startup.materials.size() != BLOCKS + 2) fail(fmt::format("{} materials", p->startup.materials.size()));
  return std::move(*p);
}

}  // namespace

int main(int argc, char** argv) {
  const std::string only = argc > 1 ? argv[1] : "";
  if (!only.empty() && only != "baseline" && only != "second" && only != "fresh") {
    fail("the argument is one of baseline, second or fresh");
  }
  const auto runs = [&](const char* what) { return only.empty() || only == what; };
  ::setenv("VOSSIK_GEN_THREADS", "0", 1);
  vossik_core::log::set_filter("error");
  TempDir dir{"vossik-startup-bench"};
  dir.write("mods/big/mod.toml", "id = \"big\"\nname = \"big\"\nversion = \"1.0.0\"\n");
  dir.write("mods/big/tex.png", "not really a picture");
  dir.write("mods/big/init.lua",
            fmt::format("for i = 1, {} do\n"
                        "  game.register_block{{id = 'block_' .. i, textures = {{all = 'tex.png'}}}}\n"
                        "end\n",
                        BLOCKS));
  const auto mods = dir.path() / "mods";

  auto load_and_freeze = [&] {
    auto host = vossik_core::script::host::ModHost::load_selected_with_options(
        mods, handle::HOST_MEMORY_LIMIT, handle::HOST_INSTRUCTION_BUDGET, std::nullopt, {});
    if (!host) fail(vossik_core::display_chain(host.error()));
    if (!host->failures.empty()) fail("the mod failed to load");
    if (!host->vm.freeze()) fail("freeze");
    return std::move(*host);
  };
  const double baseline = runs("baseline") ? best_ms(load_and_freeze) : 0.0;

  handle::Settings settings;
  settings.mods_path = mods;
  settings.world_path = dir.path() / "stored";
  if (runs("second")) static_cast<void>(checked(handle::prepare(settings)));
  const double second = runs("second") ? best_ms([&] { return checked(handle::prepare(settings)); }) : 0.0;

  int fresh_round = 0;
  const double fresh = runs("fresh") ? best_ms([&] {
    settings.world_path = dir.path() / fmt::format("fresh-{}", fresh_round++);
    return checked(handle::prepare(settings));
  })
                                     : 0.0;
  if (!only.empty()) return 0;

  fmt::print("load and freeze {} blocks: {:.1f} ms\n", BLOCKS, baseline);
  fmt::print("start on a world that stores the ids: {:.1f} ms\n", second);
  fmt::print("start on a fresh world: {:.1f} ms\n", fresh);
  fmt::print("second start / load and freeze: {:.2f} (at most 1.5)\n", second / baseline);
  fmt::print("fresh start / load and freeze: {:.2f} (at most 3)\n", fresh / baseline);

  settings.world_path = dir.path() / "stored";
  step_times::Steps steps;
  vossik_core::step_probe::set(step_times::record);
  for (int round = 0; round < ROUNDS; ++round) {
    static_cast<void>(step_times::take_marks({}));
    const auto start = step_times::Clock::now();
    auto p = handle::prepare(settings);
    step_times::record("(to the return)");
    { const handle::Prepared released = checked(std::move(p)); }
    steps.add(step_times::take_marks(start), step_times::Clock::now(), "(the record released)");
  }
  vossik_core::step_probe::set(nullptr);
  fmt::print("\n");
  steps.print("where a second start's time goes (ms, over the rounds)");
  return 0;
}
