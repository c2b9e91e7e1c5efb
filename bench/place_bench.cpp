// The placing phase over one tick: 64 players standing over resident terrain (16 x 16 chunks
// on a stone floor) among 1,000 mobs each ask for 4 placements of a full block of dirt in the
// air around them, 256 in all, against the bare work of the same writes: 256 `World::apply`
// calls of the same edits, each followed by its fluid solver wake (under the fluid lock) and
// its `broadcast_in`.
//
// Target: a placement costs at most 4x its bare write.
#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <random>
#include <vector>

#include "core/chunk.hpp"
#include "core/inventory/stack.hpp"
#include "core/log.hpp"
#include "core/test_support/temp_dir.hpp"
#include "server/handle/simulation.hpp"
#include "server/handle/tick/frame.hpp"
#include "tick_setup.hpp"

namespace {

using namespace vossik_core;
using namespace vossik_server;
using coords::ChunkPos;
using coords::SubNodePos;

constexpr int SIDE = 16;
constexpr int PLAYERS = 64;
constexpr int MOBS = 1000;
constexpr int EACH = 4;
constexpr int PLACEMENTS = PLAYERS * EACH;
constexpr int RUNS = 15;
constexpr material::MaterialId STONE = 2;
constexpr material::MaterialId DIRT = 3;

using vossik_bench::seconds;

identity::PlayerUuid uuid(int i) { return vossik_bench::bench_player(i, 0xB5); }

}  // namespace

int main() {
  vossik_bench::TickSim sim_env("vossik-place-bench", vossik_bench::bench_startup(PLAYERS));
  auto& shared = sim_env.shared;
  auto& env = sim_env.env;
  world::World& w = sim_env.world();
  vossik_bench::lay_floor(sim_env, SIDE, STONE);
  std::mt19937 rng(50);
  std::uniform_real_distribution<float> local(8, 40);
  std::uniform_int_distribution<int> chunk(2, SIDE - 3);
  vossik_bench::spawn_mobs(sim_env, MOBS, {rng, local, chunk});
  // Each player stands on the floor; its four targets are full blocks of air two blocks up,
  // two blocks out on the diagonals.
  std::vector<transport::endpoint::PlacementRequest> requests;
  std::vector<world::Edit> edits;
  for (int i = 0; i < PLAYERS; ++i) {
    const auto p = uuid(i);
    shared->add_player(p, shared->spawn());
    shared->ensure_inventory(p);
    ChunkPos at{chunk(rng), 0, chunk(rng)};
    std::array<float, 3> feet{local(rng), 9, local(rng)};
    {
      std::lock_guard lock(shared->player_table()->mutex);
      auto& sim = shared->player_table()->records.at(p);
      sim.chunk = at;
      sim.position = feet;
    }
    inventory::Stack dirt;
    dirt.material = DIRT;
    dirt.units = 27 * EACH * (RUNS + 2);
    shared->credit(p, {dirt});
    const SubNodePos foot{at.x * 48 + static_cast<std::int32_t>(feet[0]), 9,
                          at.z * 48 + static_cast<std::int32_t>(feet[2])};
    for (const auto [dx, dz] : {std::array{-6, -6}, std::array{-6, 6}, std::array{6, -6}, std::array{6, 6}}) {
      transport::endpoint::PlacementRequest r;
      r.player = p;
      r.target = {foot.x + dx, 16, foot.z + dz};
      r.material = DIRT;
      requests.push_back(r);
      edits.emplace_back(world::edit::Block{r.target.block(), DIRT});
    }
  }
  const auto clear = [&] {
    for (const auto& e : edits) {
      (void)w.apply("overworld", world::edit::Block{std::get<world::edit::Block>(e).pos, material::AIR}, *env->source);
    }
    env->changed_blocks.clear();
    for (int i = 0; i < PLAYERS; ++i) static_cast<void>(shared->take_notices(uuid(i)));
  };
  const auto placed = [&] {
    int n = 0;
    for (const auto& e : edits) {
      const auto cells = w.block_cells("overworld", std::get<world::edit::Block>(e).pos, *env->source);
      n += cells && (*cells)[13] == DIRT ? 1 : 0;
    }
    return n;
  };
  const auto phase = [&] {
    for (const auto& r : requests) shared->queue_placement(r);
    return seconds([&] { handle::place_requests(*env, w); });
  };
  const auto bare = [&] {
    return seconds([&] {
      for (const auto& e : edits) {
        const auto block = std::get<world::edit::Block>(e).pos;
        if (!w.apply("overworld", e, *env->source)) continue;
        {
          auto ponds = env->ponds->write();
          ponds->of("overworld").solver().touch(block);
        }
        shared->broadcast_in("overworld", proto::server::BlockChanged{e, std::nullopt});
      }
    });
  };

  clear();
  static_cast<void>(phase());  // the fluid world and every path warmed up
  const int written = placed();
  clear();
  static_cast<void>(bare());

  double best_phase = 1e30, best_bare = 1e30;
  for (int r = 0; r < RUNS; ++r) {
    clear();
    best_phase = std::min(best_phase, phase());
    clear();
    best_bare = std::min(best_bare, bare());
  }
  std::printf("placements: %d by %d players among %d mobs over %d chunks, %d written\n", PLACEMENTS, PLAYERS, MOBS,
              SIDE * SIDE, written);
  std::printf("placing phase: %.3f us per placement, %.3f ms per tick\n", best_phase * 1e6 / PLACEMENTS,
              best_phase * 1e3);
  std::printf("bare writes: %.3f us per placement, %.3f ms per tick\n", best_bare * 1e6 / PLACEMENTS, best_bare * 1e3);
  std::printf("placing phase / bare writes: %.2f (target at most 4)\n", best_phase / best_bare);
  return written == PLACEMENTS ? 0 : 1;
}
