// What the tick benchmarks run on: a tick environment set up over a fresh world file as the
// "simulation" thread sets it up, and chunks of floor for players and mobs to stand on.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <utility>

#include "core/block.hpp"
#include "core/chunk.hpp"
#include "core/log.hpp"
#include "core/test_support/temp_dir.hpp"
#include "server/handle/simulation.hpp"
#include "world_setup.hpp"

namespace vossik_bench {

struct TickSim {
  vossik_core::test_support::TempDir dir;
  std::shared_ptr<vossik_server::sim::Control> control = std::make_shared<vossik_server::sim::Control>();
  std::shared_ptr<vossik_server::transport::endpoint::Shared> shared;
  std::optional<vossik_server::handle::TickEnv> env;

  // `startup` gets this simulation's control block; `seed`, when given, is the world's.
  TickSim(const char* dir_name, vossik_server::transport::endpoint::Startup startup,
          std::optional<std::uint64_t> seed = std::nullopt)
      : dir(dir_name) {
    vossik_core::log::set_filter("warn");
    startup.control = control;
    shared = vossik_server::transport::endpoint::Shared::create(std::move(startup));
    vossik_server::handle::SimulationInputs in(open_db(dir.path()), shared, control);
    if (seed) in.seed = *seed;
    env = vossik_server::handle::set_up(in);
    if (!env) std::exit(1);
  }
  vossik_server::world::World& world() { return *env->world; }
};

// The start-up values the tick benchmarks share: 8 materials and a 24,000-tick day.
inline vossik_server::transport::endpoint::Startup bench_startup(std::uint32_t max_players) {
  vossik_server::transport::endpoint::Startup s;
  s.max_players = max_players;
  s.material_map = vossik_core::persist::MaterialMap::identity(8);
  s.day_length = 24'000;
  return s;
}

// A chunk of air over `layers` layers of whole blocks of `floor`.
inline vossik_core::chunk::Chunk floor_chunk(vossik_core::coords::ChunkPos pos, vossik_core::material::MaterialId floor,
                                             std::uint32_t layers) {
  vossik_core::chunk::Chunk c = vossik_core::chunk::Chunk::uniform(pos, vossik_core::material::AIR);
  for (std::uint32_t bx = 0; bx < 16; ++bx)
    for (std::uint32_t bz = 0; bz < 16; ++bz)
      for (std::uint32_t by = 0; by < layers; ++by) c.set_block_local(bx, by, bz, vossik_core::block::Whole{floor});
  return c;
}

}  // namespace vossik_bench
