// Generation workers over the example terrain mod: chunks a second for chunk heights -2 to 7
// over a square of columns, submitted and drained continuously as the tick does, with one
// worker and with eight (fewer on fewer processors), and the scaling between them. Then the
// cost of asking one mod's tint and fog through chunk_tint and chunk_fog against two plain
// armed calls of the same functions.
#include <fmt/format.h>
#include <lauxlib.h>
#include <sched.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <thread>

#include "core/log.hpp"
#include "core/script/host.hpp"
#include "core/script/lua_vm.hpp"
#include "server/worldgen/pool.hpp"
#include "timing.hpp"

using namespace vossik_server::worldgen;
using vossik_core::coords::ChunkPos;
using vossik_core::script::host::ModHost;
using vossik_core::script::lua_vm::LuaVm;

namespace {

constexpr std::uint64_t SEED = 0x5EED'0000'1234'ABCDull;
constexpr std::int32_t SIDE = 12;  // columns along each side of the square
constexpr std::int32_t LOW = -2, HIGH = 7;

WorkerSpec example_spec() {
  WorkerSpec spec;
  spec.mods_dir = std::filesystem::path(VOSSIK_SOURCE_DIR) / "examples" / "mods";
  spec.enabled_mods = std::vector<std::string>{"terrain"};
  auto loaded = ModHost::load_selected_with_options(spec.mods_dir, spec.memory_limit, spec.instruction_budget,
                                                    spec.enabled_mods, spec.world_options);
  if (!loaded) {
    fmt::print(stderr, "could not load the example mods: {}\n", loaded.error().message());
    std::exit(1);
  }
  (void)loaded->vm.freeze();
  spec.blocks = loaded->vm.registered_blocks();
  vossik_core::fluid::Registered water;
  water.name = "terrain:water";
  water.material = loaded->vm.block_ids().at("terrain:water");
  (void)spec.fluids.register_fluid(water);
  spec.fluid_ids = {{"terrain:water", 1}};
  return spec;
}

// Chunks a second through a pool of `workers`, the queue kept full and drained as results come.
double rate(const WorkerSpec& spec, std::size_t workers) {
  auto pool = Pool::start(spec, workers);
  if (!pool) {
    fmt::print(stderr, "could not start the pool: {}\n", pool.error().message());
    std::exit(1);
  }
  std::vector<ChunkPos> all;
  for (std::int32_t x = 0; x < SIDE; ++x) {
    for (std::int32_t z = 0; z < SIDE; ++z) {
      for (std::int32_t y = LOW; y <= HIGH; ++y) all.push_back({x, y, z});
    }
  }
  const auto start = std::chrono::steady_clock::now();
  std::size_t next = 0, done = 0;
  while (done < all.size()) {
    while (next < all.size() && pool->submit("overworld", all[next], SEED)) ++next;
    const auto got = pool->finished();
    done += got.size();
    if (got.empty()) std::this_thread::sleep_for(std::chrono::microseconds(50));
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return static_cast<double>(all.size()) / seconds;
}

void tint_and_fog() {
  auto made = LuaVm::create(256ull * 1024 * 1024, 20'000'000);
  if (!made) std::exit(1);
  LuaVm vm = std::move(*made);
  const char* source =
      "tint = function(pos) local t = (pos.x % 64) / 64 return 0.8 + 0.4 * t, 1.0, 0.9 - 0.3 * t end\n"
      "fog = function(pos) if pos.y < 0 then return {visibility = 24, r = 0.4, g = 0.5, b = 0.6} end end\n"
      "game.register_chunk_tint(tint)\n"
      "game.register_chunk_fog(fog)\n";
  if (!vm.load_mod("m", source, "/nonexistent") || !vm.freeze()) std::exit(1);
  long i = 0;
  const double through_host = nanoseconds_per_op(200'000, [&] {
    const ChunkPos pos{static_cast<std::int32_t>(i), static_cast<std::int32_t>(i % 7) - 3, 5};
    ++i;
    auto t = vm.chunk_tint("overworld", SEED, pos);
    auto f = vm.chunk_fog("overworld", SEED, pos);
    if (!t || !f) std::exit(1);
  });
  // The baseline: the same two functions, each called armed with a fresh pos table.
  lua_State* L = vm.lua();
  const int env = vm.environments().at("m");
  i = 0;
  const double plain = nanoseconds_per_op(200'000, [&] {
    const ChunkPos pos{static_cast<std::int32_t>(i), static_cast<std::int32_t>(i % 7) - 3, 5};
    ++i;
    for (const char* name : {"tint", "fog"}) {
      lua_rawgeti(L, LUA_REGISTRYINDEX, env);
      lua_getfield(L, -1, name);
      lua_remove(L, -2);
      vossik_core::script::lua_vm::push_pos(L, pos, SEED, "overworld");
      if (!vm.call_armed(1, 3)) std::exit(1);
      lua_settop(L, 0);
    }
  });
  fmt::print("chunk_tint + chunk_fog, one mod: {:.0f} ns\n", through_host);
  fmt::print("two armed calls of the same functions: {:.0f} ns\n", plain);
  fmt::print("ratio host / plain: {:.2f} (target at most 3)\n", through_host / plain);
}

}  // namespace

int main() {
  vossik_core::log::set_filter("error");
  cpu_set_t set;
  CPU_ZERO(&set);
  const std::size_t processors =
      sched_getaffinity(0, sizeof(set), &set) == 0 ? static_cast<std::size_t>(CPU_COUNT(&set)) : 1;
  const std::size_t many = std::clamp<std::size_t>(processors, 1, 8);
  const WorkerSpec spec = example_spec();
  const std::size_t chunks = static_cast<std::size_t>(SIDE * SIDE * (HIGH - LOW + 1));
  fmt::print("example terrain, {} chunks ({}x{} columns, chunk heights {} to {})\n", chunks, SIDE, SIDE, LOW, HIGH);
  const double one = rate(spec, 1);
  fmt::print("1 worker: {:.0f} chunks/s (target at least 2000)\n", one);
  const double n = rate(spec, many);
  fmt::print("{} workers: {:.0f} chunks/s, {:.0f} per worker\n", many, n, n / static_cast<double>(many));
  fmt::print("scaling efficiency ({} / ({} x 1 worker)): {:.2f} (target at least 0.8)\n", many, many,
             n / (static_cast<double>(many) * one));
  tint_and_fog();
  return 0;
}
