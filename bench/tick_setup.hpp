// What the tick benchmarks run on: a tick environment set up over a fresh world file as the
// "simulation" thread sets it up, and chunks of floor for players and mobs to stand on.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <random>
#include <utility>

#include "core/block.hpp"
#include "core/chunk.hpp"
#include "core/ent/entity.hpp"
#include "core/identity.hpp"
#include "core/log.hpp"
#include "core/test_support/temp_dir.hpp"
#include "server/handle/simulation.hpp"
#include "timing.hpp"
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

// Makes `side` x `side` chunks of 3 layers of `floor`, from the origin, resident in the
// overworld.
inline void lay_floor(TickSim& sim, int side, vossik_core::material::MaterialId floor) {
  auto& resident = vossik_server::world::World::space_of(sim.world().spaces(), "overworld").resident_chunks;
  for (int x = 0; x < side; ++x)
    for (int z = 0; z < side; ++z)
      resident.emplace(vossik_core::coords::ChunkPos{x, 0, z}, floor_chunk({x, 0, z}, floor, 3));
}

// Where the crowd benches put bodies: a chunk drawn on x and z, and a place in it drawn on x
// and z at height 9, the draws in that order.
struct Scatter {
  std::mt19937& rng;
  std::uniform_real_distribution<float>& local;
  std::uniform_int_distribution<int>& chunk;
};

// Spawns `count` standing mobs of 1.8 by 2.7 blocks, from "bench:mob", where `at` draws them.
inline void spawn_mobs(TickSim& sim, int count, const Scatter& at) {
  auto population = sim.env->population->write();
  for (int i = 0; i < count; ++i) {
    vossik_core::ent::Entity e;
    e.transform.chunk = {at.chunk(at.rng), 0, at.chunk(at.rng)};
    e.transform.local = {at.local(at.rng), 9, at.local(at.rng)};
    e.collider = vossik_core::phys::Shape{1.8F, 2.7F};
    e.source = "bench:mob";
    population->entities.spawn(std::move(e));
  }
}

// Player `i` of a bench whose players' ids carry `tag`.
inline vossik_core::identity::PlayerUuid bench_player(int i, std::uint8_t tag) {
  vossik_core::identity::PlayerUuid p;
  p.bytes[0] = static_cast<std::uint8_t>(i);
  p.bytes[1] = tag;
  return p;
}

// The domains of the resident chunks `make_resident` lays out, one after the other.
inline constexpr std::array<const char*, 4> RESIDENT_DOMAINS{"overworld", "b:one", "b:two", "b:three"};

// `count` chunks of stone made resident and saved: a quarter in each of four domains, each
// quarter on 50 by 10 columns of chunks, layer over layer.
inline void make_resident(TickSim& sim, std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) {
    const auto k = static_cast<std::int32_t>(i / 4);
    const vossik_core::coords::ChunkPos pos{k % 50, (k / 50) % 10, k / 500};
    if (!sim.world().adopt_generated(RESIDENT_DOMAINS[i % 4], pos, vossik_core::chunk::Chunk::uniform(pos, 2), {}))
      std::exit(1);
  }
  while (sim.world().save_dirty_within(std::chrono::seconds{10}).second > 0) {
  }
}

}  // namespace vossik_bench
