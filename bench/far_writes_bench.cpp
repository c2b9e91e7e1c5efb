// Far writes: what a chunk the tick produces for a mod's write costs, against what the write
// is charged for it, and the edits phase keeping to its share with 4,096 far writes waiting.
//  1. The example terrain's chunks at random columns within 62,500 chunks of the origin
//     (blocks within 1,000,000), heights -2 to 7, generated on one thread through the
//     server's own VM as the edits phase does: the mean and the slowest.
//  2. A full-budget call (20,000,000) of plain Lua instructions: its CPU time.
//  3. The charge per far chunk (charges::CHUNK_PRODUCTION) at the plain instructions' pace
//     against the mean chunk (target at least 1: a write pays at least its chunk), and the
//     chunks one full budget of far writes makes the tick produce against the plain call
//     (target at most 4, the rule every kernel charge keeps).
//  4. The edits phase of a tick environment over the terrain mod with 4,096 writes queued,
//     each into a chunk neither resident nor stored: the slowest phase against the share
//     (EDIT_PRODUCTION_BUDGET) plus the slowest chunk (target at most 1), ticks until every
//     write is applied, and none lost.
#include <fmt/format.h>
#include <lauxlib.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "core/log.hpp"
#include "core/persist/open.hpp"
#include "core/script/host.hpp"
#include "core/script/lua_vm.hpp"
#include "core/script/lua_vm/charges.hpp"
#include "core/test_support/temp_dir.hpp"
#include "server/handle/simulation.hpp"
#include "server/handle/tick/frame.hpp"

namespace {

using vossik_core::coords::ChunkPos;
using vossik_core::script::host::ModHost;
using vossik_core::script::lua_vm::LuaVm;
namespace charges = vossik_core::script::lua_vm::charges;
namespace handle = vossik_server::handle;
namespace endpoint = vossik_server::transport::endpoint;

constexpr std::uint64_t SEED = 0x5EED'0000'1234'ABCDull;
constexpr std::uint32_t BUDGET = 20'000'000;

[[noreturn]] void fail(const std::string& what) {
  fmt::print(stderr, "far_writes_bench: {}\n", what);
  std::exit(1);
}

double thread_cpu_seconds() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

ModHost terrain_host() {
  const auto mods = std::filesystem::path(VOSSIK_SOURCE_DIR) / "examples" / "mods";
  auto loaded =
      ModHost::load_selected_with_options(mods, 256ull << 20, BUDGET, std::vector<std::string>{"terrain"}, {});
  if (!loaded) fail("could not load the example terrain: " + loaded.error().message());
  if (!loaded->vm.freeze()) fail("could not freeze the host");
  loaded->frozen = true;
  return std::move(*loaded);
}

std::vector<ChunkPos> far_chunks(std::size_t n, std::uint32_t seed) {
  std::mt19937 rng(seed);
  std::uniform_int_distribution<std::int32_t> column(-62'500, 62'499);
  std::uniform_int_distribution<std::int32_t> height(-2, 7);
  std::vector<ChunkPos> out;
  for (std::size_t i = 0; i < n; ++i) out.push_back({column(rng), height(rng), column(rng)});
  return out;
}

struct Generation {
  double mean_ms = 0;
  double slowest_ms = 0;
};

Generation generation() {
  ModHost host = terrain_host();
  const auto chunks = far_chunks(400, 7);
  for (std::size_t i = 0; i < 20; ++i) {
    if (!host.vm.generate_chunk("overworld", SEED, chunks[i], 1)) fail("generation failed");
  }
  std::vector<double> took;
  for (std::size_t i = 20; i < chunks.size(); ++i) {
    const double start = thread_cpu_seconds();
    if (!host.vm.generate_chunk("overworld", SEED, chunks[i], 1)) fail("generation failed");
    took.push_back((thread_cpu_seconds() - start) * 1e3);
  }
  Generation g;
  for (double t : took) g.mean_ms += t;
  g.mean_ms /= static_cast<double>(took.size());
  g.slowest_ms = *std::max_element(took.begin(), took.end());
  return g;
}

double plain_budget_ms() {
  auto created = LuaVm::create(256ull << 20, BUDGET);
  if (!created) fail("create");
  LuaVm vm = std::move(*created);
  lua_State* L = vm.lua();
  double best = 1e300;
  for (int round = 0; round < 5; ++round) {
    if (luaL_loadstring(L, "local x = 0 while true do x = x + 1 end") != LUA_OK) fail("load");
    const double start = thread_cpu_seconds();
    auto done = vm.call_armed(0, 0);
    best = std::min(best, thread_cpu_seconds() - start);
    if (done) fail("the plain loop returned");
  }
  return best * 1e3;
}

struct EditsFigures {
  double slowest_ms = 0;
  double mean_ms = 0;
  std::uint64_t ticks = 0;
  std::uint64_t applied = 0;
};

EditsFigures edits_phase() {
  vossik_core::test_support::TempDir dir("vossik-far-writes-bench");
  ModHost host = terrain_host();
  vossik_core::material::Registry registry;
  for (const auto& [name, id] : host.vm.registered_blocks()) {
    if (registry.register_name(name).value_or(0) != id) fail("the terrain's block ids");
  }
  auto db = vossik_core::persist::open_world_file(dir.path(), registry);
  if (!db) fail("open the world");
  endpoint::Startup startup;
  auto control = std::make_shared<vossik_server::sim::Control>();
  startup.control = control;
  startup.max_players = 4;
  startup.material_map = db->material_map();
  startup.day_length = 24'000;
  auto shared = endpoint::Shared::create(std::move(startup));
  handle::SimulationInputs in(std::move(*db), shared, control);
  in.seed = SEED;
  const auto stone = host.vm.block_ids().at("terrain:stone");
  in.host.emplace(std::move(host));
  auto env = handle::set_up(in);
  if (!env) fail("set up");

  const auto chunks = far_chunks(4096, 11);
  for (const ChunkPos& c : chunks) {
    const endpoint::BlockWrite write{0, stone, {c.x * 16 + 3, c.y * 16 + 3, c.z * 16 + 3}, 0};
    if (shared->queue_seed("overworld", write) != vossik_server::plans::QueueAnswer::Queued) fail("queue");
  }
  EditsFigures f;
  double total = 0;
  while (shared->seeds_waiting() != 0 && f.ticks < 100'000) {
    vossik_server::world::World& world = *env->world;
    env->phases.reset();
    const auto start = std::chrono::steady_clock::now();
    handle::apply_edits(*env, world);
    const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    total += ms;
    f.slowest_ms = std::max(f.slowest_ms, ms);
    ++f.ticks;
    // Every write that lands lists its block for relighting.
    f.applied += env->changed_blocks.size();
    env->changed_blocks.clear();
    // Between ticks the save step and the unload phase keep memory in bounds.
    world.save_dirty_within(std::chrono::milliseconds(100));
    for (const auto& pos : world.resident_positions("overworld")) world.unload("overworld", pos);
  }
  f.mean_ms = total / static_cast<double>(f.ticks);
  return f;
}

}  // namespace

int main() {
  vossik_core::log::set_filter("warn");
  const Generation g = generation();
  fmt::print("example terrain chunk, far columns, one thread: {:.3f} ms mean, {:.3f} ms slowest\n", g.mean_ms,
             g.slowest_ms);
  const double plain = plain_budget_ms();
  const double per_instruction_ns = plain * 1e6 / BUDGET;
  fmt::print("plain instructions, full-budget call: {:.1f} ms ({:.2f} ns an instruction)\n", plain, per_instruction_ns);
  const double equivalent = g.mean_ms * 1e6 / per_instruction_ns;
  fmt::print("mean chunk in plain instructions: {:.0f}; charged: {}\n", equivalent, charges::CHUNK_PRODUCTION);
  fmt::print("far write charge against the mean chunk it pays for: {:.2f} (target at least 1)\n",
             static_cast<double>(charges::CHUNK_PRODUCTION) / equivalent);
  const double chunks_per_budget = static_cast<double>(BUDGET) / static_cast<double>(charges::CHUNK_PRODUCTION);
  fmt::print("tick work of a full budget of far writes against the plain call: {:.2f} (target at most 4)\n",
             chunks_per_budget * g.mean_ms / plain);

  const EditsFigures e = edits_phase();
  const double share = std::chrono::duration<double, std::milli>(handle::EDIT_PRODUCTION_BUDGET).count();
  fmt::print("edits phase with 4096 far writes: {} ticks, {:.2f} ms mean, {:.2f} ms slowest, {} writes applied\n",
             e.ticks, e.mean_ms, e.slowest_ms, e.applied);
  fmt::print("slowest edits phase against the share plus one slowest chunk: {:.2f} (target at most 1)\n",
             e.slowest_ms / (share + g.slowest_ms));
  fmt::print("far writes applied of 4096: {} (target at least 4096)\n", e.applied);
  return 0;
}
