// The players phase of one tick: 64 players walking over resident terrain (16 x 16 chunks on a
// stone floor) among 1,000 standing mobs, the whole phase (crowd separation, input, one
// movement step per player, the entity sync and the join and leave test) against its bare
// work: 64 `step_shaped` calls over body views plus `crowd::separate` over the same 1,064
// occupants.
//
// Target: the phase costs at most 1.3x the bare work.
#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <random>
#include <vector>

#include "core/chunk.hpp"
#include "core/log.hpp"
#include "core/phys/body.hpp"
#include "core/phys/crowd.hpp"
#include "core/test_support/temp_dir.hpp"
#include "server/handle/simulation.hpp"
#include "server/handle/tick/frame.hpp"
#include "server/world/solid.hpp"
#include "tick_setup.hpp"

namespace {

using namespace vossik_core;
using namespace vossik_server;
using coords::ChunkPos;

// 16 chunks per side gives the 256 chunks laid on the floor.
constexpr int SIDE = 16;
constexpr int PLAYERS = 64;
constexpr int MOBS = 1000;
constexpr int TICKS = 50;
// Each run times TICKS ticks of each side, and the best per-tick time over RUNS runs is kept.
constexpr int RUNS = 7;
constexpr material::MaterialId STONE = 2;

using vossik_bench::seconds;

identity::PlayerUuid uuid(int i) { return vossik_bench::bench_player(i, 0xB0); }

phys::Intent walking(int i, std::uint64_t n) {
  const float a = static_cast<float>(i) * 0.7F + static_cast<float>(n / 40) * 1.3F;
  return {{std::cos(a), std::sin(a)}, static_cast<phys::Gait>(i % 2), i % 9 == 0, false};
}

// The bare loop's own copy of a player's chunk and body, stepped apart from the real phase.
struct Bare {
  ChunkPos chunk;
  phys::BodyState state;
};

}  // namespace

int main() {
  vossik_bench::TickSim sim_env("vossik-players-bench", vossik_bench::bench_startup(PLAYERS));
  auto& shared = sim_env.shared;
  auto& env = sim_env.env;
  world::World& w = sim_env.world();
  vossik_bench::lay_floor(sim_env, SIDE, STONE);
  auto& resident = world::World::space_of(w.spaces(), "overworld").resident_chunks;
  std::mt19937 rng(49);
  std::uniform_real_distribution<float> local(2, 46);
  std::uniform_int_distribution<int> chunk(2, SIDE - 3);
  vossik_bench::spawn_mobs(sim_env, MOBS, {rng, local, chunk});
  // Players are placed at random chunks 2 to 13 and local x, z 2 to 46, at height 9, under the
  // player table lock.
  for (int i = 0; i < PLAYERS; ++i) {
    shared->add_player(uuid(i), shared->spawn());
    shared->ensure_inventory(uuid(i));
    std::lock_guard lock(shared->player_table()->mutex);
    auto& sim = shared->player_table()->records.at(uuid(i));
    sim.chunk = {chunk(rng), 0, chunk(rng)};
    sim.position = {local(rng), 9, local(rng)};
  }
  // The tick number, shared by feed and run_players; it also selects each player's intent.
  std::uint64_t n = 0;
  const auto feed = [&] {
    std::lock_guard lock(shared->player_table()->mutex);
    int i = 0;
    // Intents are indexed by iteration order over the records; `bare` below is filled in the same
    // iteration order.
    for (auto& [player, sim] : shared->player_table()->records) static_cast<void>(sim.inputs.offer(n, walking(i++, n)));
  };
  const auto phase = [&] {
    ++n;
    feed();
    handle::run_players(*env, w, n);
  };
  // 20 untimed ticks let the joins finish and the bodies settle before anything is copied.
  for (int t = 0; t < 20; ++t) phase();  // joins done, bodies settled

  // The bare work over the same bodies and the mobs as they stand.
  std::vector<phys::crowd::Occupant> mobs;
  {
    // A snapshot of the mobs under the population read lock, taking only entities whose source is
    // "bench:mob". The bare work then treats them as standing still.
    auto population = env->population->read();
    for (const auto& slot : population->entities.slots()) {
      if (!slot.entity) continue;
      const vossik_core::ent::Entity& e = *slot.entity;
      if (e.source != "bench:mob") continue;
      mobs.push_back({e.transform.chunk, e.transform.local, e.collider->height, e.collider->width, true});
    }
  }
  std::vector<Bare> bare;
  {
    std::lock_guard lock(shared->player_table()->mutex);
    for (const auto& [player, sim] : shared->player_table()->records) bare.push_back({sim.chunk, sim.body()});
  }
  const std::vector<phys::voxels::Friction> friction;
  std::vector<phys::crowd::Occupant> occupants;
  // The bare tick counter starts where the phase's left off, so the first bare intents match the
  // phase's next tick.
  std::uint64_t m = n;
  const auto bare_tick = [&] {
    ++m;
    occupants.clear();
    // Players go first in `occupants`, so pushes[i] for i below PLAYERS belongs to bare[i]; the
    // mobs follow.
    for (const Bare& b : bare)
      occupants.push_back({b.chunk, b.state.pos, phys::PLAYER_SHAPE.height, phys::PLAYER_SHAPE.width, true});
    occupants.insert(occupants.end(), mobs.begin(), mobs.end());
    const auto pushes = phys::crowd::separate(occupants);
    int i = 0;
    for (Bare& b : bare) {
      // Only the x and z parts of each push are added to velocity.
      b.state.velocity[0] += pushes[static_cast<std::size_t>(i)][0];
      b.state.velocity[2] += pushes[static_cast<std::size_t>(i)][2];
      // A body view is built for each player's own chunk on every step.
      const world::BodyView view = world::body_view(&resident, nullptr, env->passable, friction, b.chunk);
      b.state = phys::step_shaped(view, b.state, walking(i++, m), phys::MoveTuning{}, phys::PLAYER_SHAPE.width,
                                  phys::PLAYER_SHAPE.height);
    }
  };

  // Phase and bare blocks alternate within each run, and the minimum per-tick time of each is
  // kept.
  double best_phase = 1e30, best_bare = 1e30;
  for (int r = 0; r < RUNS; ++r) {
    best_phase = std::min(best_phase, seconds([&] {
                                        for (int t = 0; t < TICKS; ++t) phase();
                                      }) / TICKS);
    best_bare = std::min(best_bare, seconds([&] {
                                      for (int t = 0; t < TICKS; ++t) bare_tick();
                                    }) / TICKS);
  }
  std::printf("players: %d among %zu mobs over %d chunks\n", PLAYERS, mobs.size(), SIDE * SIDE);
  std::printf("players phase: %.3f us per player, %.3f ms per tick\n", best_phase * 1e6 / PLAYERS, best_phase * 1e3);
  std::printf("bare steps and crowd: %.3f us per player, %.3f ms per tick\n", best_bare * 1e6 / PLAYERS,
              best_bare * 1e3);
  std::printf("players phase / bare work: %.2f (target at most 1.3)\n", best_phase / best_bare);
  return 0;
}
