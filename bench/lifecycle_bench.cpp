// A whole server start over the example mods, measured in one run with VOSSIK_GEN_THREADS at
// 0 (no generation pool):
//  1. the baseline: loading the same mods with the host's loader alone;
//  2. a start: `ServerHandle::start` on a fresh world, up to its return (the certificate is
//     created, the endpoint bound, both threads started);
//  3. the stop that follows each start, printed on its own.
// Each whole figure is the best of several rounds; the ratio of the start to the baseline is
// printed on a line of its own. Then where the time of a start and of a stop goes: the steps
// the start and the stop mark as they end (`step_probe`), each step's median and best over
// the rounds, in the order the start runs them. A step's time runs from the mark before it.
#include <fmt/format.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <limits>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.hpp"
#include "core/log.hpp"
#include "core/script/host.hpp"
#include "core/step_probe.hpp"
#include "core/test_support/temp_dir.hpp"
#include "server/handle/prepare.hpp"
#include "server/handle/server_handle.hpp"
#include "step_times.hpp"

namespace {

namespace handle = vossik_server::handle;
using step_times::Clock;
using step_times::ms_between;
using step_times::record;
using step_times::Steps;
using step_times::take_marks;
using vossik_core::test_support::TempDir;

constexpr int ROUNDS = 11;

[[noreturn]] void fail(const std::string& what) {
  fmt::print(stderr, "lifecycle_bench: {}\n", what);
  std::exit(1);
}

double ms_since(Clock::time_point start) { return ms_between(start, Clock::now()); }

}  // namespace

int main() {
  ::setenv("VOSSIK_GEN_THREADS", "0", 1);
  vossik_core::log::set_filter("error");
  const auto mods = std::filesystem::path(VOSSIK_SOURCE_DIR) / "examples" / "mods";

  double baseline = std::numeric_limits<double>::infinity();
  for (int round = 0; round < ROUNDS; ++round) {
    const auto start = Clock::now();
    auto host = vossik_core::script::host::ModHost::load_selected_with_options(
        mods, handle::HOST_MEMORY_LIMIT, handle::HOST_INSTRUCTION_BUDGET, std::nullopt, {});
    if (!host) fail(vossik_core::display_chain(host.error()));
    if (!host->failures.empty()) fail("a mod failed to load");
    baseline = std::min(baseline, ms_since(start));
  }

  // A new world in `dir` with the example mods, the game endpoint on a port the system picks.
  const auto fresh_world = [&mods](const TempDir& dir) {
    handle::Settings settings;
    settings.mods_path = mods;
    settings.world_path = dir.path() / "world";
    settings.bind_addr = *vossik_server::config::SocketAddr::parse("127.0.0.1:0");
    return settings;
  };

  // The part of a start before the certificate and the network, on its own.
  double prepare_ms = std::numeric_limits<double>::infinity();
  for (int round = 0; round < ROUNDS; ++round) {
    TempDir dir{"vossik-lifecycle-bench"};
    const handle::Settings settings = fresh_world(dir);
    const auto start = Clock::now();
    auto prepared = handle::prepare(settings);
    const double took = ms_since(start);
    if (!prepared) fail(vossik_core::display_chain(prepared.error()));
    prepare_ms = std::min(prepare_ms, took);
  }

  double start_ms = std::numeric_limits<double>::infinity();
  double stop_ms = std::numeric_limits<double>::infinity();
  Steps start_steps;
  Steps stop_steps;
  vossik_core::step_probe::set(record);
  for (int round = 0; round < ROUNDS; ++round) {
    TempDir dir{"vossik-lifecycle-bench"};
    const handle::Settings settings = fresh_world(dir);
    static_cast<void>(take_marks({}));
    const auto start = Clock::now();
    auto started = handle::ServerHandle::start(settings);
    const auto started_at = Clock::now();
    if (!started) fail(vossik_core::display_chain(started.error()));
    start_ms = std::min(start_ms, ms_between(start, started_at));
    start_steps.add(take_marks(start), started_at);

    const auto stop = Clock::now();
    if (!handle::ServerHandle::stop(std::move(*started))) fail("the stop was not clean");
    const auto stopped_at = Clock::now();
    stop_ms = std::min(stop_ms, ms_between(stop, stopped_at));
    stop_steps.add(take_marks(stop), stopped_at);
  }
  vossik_core::step_probe::set(nullptr);

  fmt::print("mods loaded alone (baseline)        {:9.2f} ms\n", baseline);
  fmt::print("  of which mods, world and tables     {:9.2f} ms\n", prepare_ms);
  fmt::print("server start on a fresh world       {:9.2f} ms\n", start_ms);
  fmt::print("server stop                         {:9.2f} ms\n", stop_ms);
  fmt::print("start / baseline: {:.2f} (target at most 3)\n", start_ms / baseline);
  fmt::print("\n");
  start_steps.print("where a start's time goes (ms, over the rounds)");
  stop_steps.print("where a stop's time goes (ms, over the rounds)");
  return 0;
}
