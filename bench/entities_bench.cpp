// The entity world of one tick: 10,000 walking mobs over 256 chunks (16 x 16 x 1) on a stone
// floor.
//
// - Replication: `Tracker::update` for 64 viewers at view distances 8 and 12, after the mobs
//   moved a tick, against a plain pass per viewer over the same slots that makes the cylinder
//   test and copies each `Sent` of the entities in view into a vector.
// - Stepping: `Population::tick` of the domain against the same 10,000 bare `step_shaped`
//   calls, each over a body view built as `advance` builds it.
//
// Targets: the tracker costs at most 2x its plain pass; the tick at most 1.2x the bare steps.
#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <random>
#include <vector>

#include "core/chunk.hpp"
#include "core/ent/replicate.hpp"
#include "core/phys/body.hpp"
#include "server/ent/population.hpp"
#include "server/world/solid.hpp"
#include "timing.hpp"

namespace {

using namespace vossik_core;
using coords::ChunkPos;
using vossik_server::ent::Population;

// Chunks per side of the square world: terrain, mob placement and viewer placement all draw chunk
// x and z from 0 to SIDE - 1 at y 0, giving the 256 chunks printed.
constexpr int SIDE = 16;
constexpr int MOBS = 10'000;
constexpr int VIEWERS = 64;
// Each timed sample runs this many ticks and divides by it, so the figures are per single tick.
constexpr int TICKS = 10;
// Each figure keeps the smallest of this many samples.
constexpr int RUNS = 5;
constexpr material::MaterialId STONE = 2;

// The plain pass adds its copy counts here; being volatile, the store cannot be dropped, so the
// copying loop it depends on stays in the timing.
volatile std::uint64_t g_sink = 0;

// Each chunk starts as air and gets STONE in layers 0 to 2 of all 16 × 16 columns, 768 blocks a
// chunk, so every mob has a floor under it.
vossik_server::world::ChunkMap terrain() {
  vossik_server::world::ChunkMap m;
  for (int x = 0; x < SIDE; ++x)
    for (int z = 0; z < SIDE; ++z) {
      chunk::Chunk c = chunk::Chunk::uniform({x, 0, z}, material::AIR);
      for (std::uint32_t bx = 0; bx < 16; ++bx)
        for (std::uint32_t bz = 0; bz < 16; ++bz)
          for (std::uint32_t by = 0; by < 3; ++by) c.set_block_local(bx, by, bz, block::Whole{STONE});
      m.emplace(ChunkPos{x, 0, z}, std::move(c));
    }
  return m;
}

// The generator is seeded by the caller, so every run spawns the same mobs; gait cycles through
// three values by index and every seventh mob also jumps, giving the step a mix of paths.
Population populate(std::mt19937& rng) {
  Population p;
  std::uniform_real_distribution<float> local(2, 46), angle(0, 6.2831853F);
  std::uniform_int_distribution<int> chunk(0, SIDE - 1);
  for (int i = 0; i < MOBS; ++i) {
    ent::Entity e;
    e.transform.chunk = {chunk(rng), 0, chunk(rng)};
    e.transform.local = {local(rng), 9.5F, local(rng)};
    e.transform.yaw = angle(rng);
    e.collider = phys::Shape{1.8F, 2.7F};
    e.source = "bench:mob";
    const float a = angle(rng);
    e.drive.walk = {std::cos(a), std::sin(a)};
    e.drive.gait = static_cast<phys::Gait>(i % 3);
    e.drive.jump = i % 7 == 0;
    p.entities.spawn(std::move(e));
  }
  return p;
}

using vossik_bench::seconds;

// A flat copy of what one step_shaped call needs, so the bare side touches no Population and only
// the cost of the step and its body view is timed.
struct Bare {
  ChunkPos chunk;
  phys::BodyState state;
  phys::Intent intent;
  phys::Shape shape;
};

}  // namespace

int main() {
  const vossik_server::world::ChunkMap chunks = terrain();
  // Both sides get these same empty lists, so neither sees material rules the other lacks.
  const std::vector<material::MaterialId> passable;
  const std::vector<phys::voxels::Friction> friction;
  const vossik_server::ent::Materials materials{passable, friction};
  std::mt19937 rng(47);
  Population population = populate(rng);
  for (int t = 0; t < 20; ++t) population.tick("overworld", &chunks, nullptr, materials);  // settle

  // ---- stepping
  std::vector<Bare> bare;
  for (const auto& slot : population.entities.slots()) {
    const ent::Entity& e = *slot.entity;
    // Copies are taken after the settle ticks, so both sides start from the same landed states.
    bare.push_back({e.transform.chunk, {e.transform.local, e.velocity, 0, e.on_ground}, e.drive, *e.collider});
  }
  double best_tick = 1e30, best_bare = 1e30;
  // Within a run the tick goes first and the bare steps second; each side keeps advancing its own
  // state from run to run.
  for (int r = 0; r < RUNS; ++r) {
    best_tick = std::min(best_tick, seconds([&] {
                                      for (int t = 0; t < TICKS; ++t)
                                        population.tick("overworld", &chunks, nullptr, materials);
                                    }) / TICKS);
    best_bare =
        std::min(best_bare, seconds([&] {
                              for (int t = 0; t < TICKS; ++t) {
                                for (Bare& b : bare) {
                                  // The view is rebuilt for every mob every tick, because the tick
                                  // pays for that too; hoisting it would make the baseline cheaper
                                  // than the work compared.
                                  const vossik_server::world::BodyView view =
                                      vossik_server::world::body_view(&chunks, nullptr, passable, friction, b.chunk);
                                  // The result is written back so the next tick steps from it; the
                                  // third state field is reset to 0 on each call.
                                  b.state = phys::step_shaped(
                                      view, phys::BodyState{b.state.pos, b.state.velocity, 0, b.state.on_ground},
                                      b.intent, phys::MoveTuning{}.scaled(1.0F, 1.0F), b.shape.width, b.shape.height);
                                }
                              }
                            }) / TICKS);
  }
  std::printf("mobs: %d over %d chunks\n", MOBS, SIDE * SIDE);
  std::printf("Population::tick: %.3f us per mob, %.3f ms per tick\n", best_tick * 1e6 / MOBS, best_tick * 1e3);
  std::printf("bare step_shaped: %.3f us per mob, %.3f ms per tick\n", best_bare * 1e6 / MOBS, best_bare * 1e3);
  std::printf("tick / bare steps: %.2f (target at most 1.2)\n", best_tick / best_bare);

  // ---- replication
  std::uniform_int_distribution<int> chunk(0, SIDE - 1);
  // Viewers draw from the same generator after populate, so their chunks are fixed by the seed as
  // well.
  std::vector<ChunkPos> viewers;
  for (int v = 0; v < VIEWERS; ++v) viewers.push_back({chunk(rng), 0, chunk(rng)});
  // Accepts every id, so both sides filter by distance alone.
  const auto all = [](ent::EntityId) { return true; };
  for (const std::uint8_t distance : {std::uint8_t{8}, std::uint8_t{12}}) {
    // Fresh trackers for each distance; the untimed first update fills them, so the timed updates
    // measure one tick of movement, not everything entering view at once.
    std::vector<ent::replicate::Tracker> trackers(VIEWERS);
    for (int v = 0; v < VIEWERS; ++v)
      static_cast<void>(trackers[static_cast<std::size_t>(v)].update(
          population.entities, viewers[static_cast<std::size_t>(v)], distance, 4, std::nullopt, all));
    double best_update = 1e30, best_plain = 1e30;
    std::size_t deltas = 0, in_view = 0;
    std::vector<ent::replicate::Sent> copies;
    copies.reserve(MOBS);
    for (int r = 0; r < RUNS; ++r) {
      // One tick before timing gives the trackers movement to report.
      population.tick("overworld", &chunks, nullptr, materials);
      best_update =
          std::min(best_update, seconds([&] {
                     // Reset inside the sample so the printed count comes from the last sample,
                     // not a sum over runs.
                     deltas = 0;
                     for (int v = 0; v < VIEWERS; ++v) {
                       const auto u = trackers[static_cast<std::size_t>(v)].update(
                           population.entities, viewers[static_cast<std::size_t>(v)], distance, 4, std::nullopt, all);
                       deltas += u.deltas.size();
                     }
                   }));
      best_plain = std::min(best_plain, seconds([&] {
                              in_view = 0;
                              const auto slots = population.entities.slots();
                              // For distance 8, r2 is 64: a mob 5 chunks over in x and 6 in z
                              // gives 61 and is kept; 6 and 6 gives 72 and is skipped.
                              const std::int64_t r2 = std::int64_t{distance} * distance;
                              for (const ChunkPos viewer : viewers) {
                                copies.clear();
                                for (std::size_t i = 0; i < slots.size(); ++i) {
                                  if (!slots[i].entity) continue;
                                  const ent::Entity& e = *slots[i].entity;
                                  const std::int64_t dy = std::int64_t{e.transform.chunk.y} - viewer.y;
                                  // A window of 4 chunks up and down, the same 4 passed to update.
                                  if (dy > 4 || -dy > 4) continue;
                                  const std::int64_t dx = std::int64_t{e.transform.chunk.x} - viewer.x;
                                  const std::int64_t dz = std::int64_t{e.transform.chunk.z} - viewer.z;
                                  if (dx * dx + dz * dz > r2) continue;
                                  // The id is rebuilt from slot index and generation so the same
                                  // filter the tracker calls is paid for here too.
                                  if (!all(ent::EntityId::of(static_cast<std::uint32_t>(i), slots[i].generation)))
                                    continue;
                                  copies.push_back(ent::replicate::Sent::of(e));
                                }
                                // Summed over all viewers; the print divides by VIEWERS for a
                                // per-viewer figure.
                                in_view += copies.size();
                                g_sink = g_sink + copies.size();
                              }
                            }));
    }
    std::printf("view distance %u: %.0f entities in view per viewer, %.0f deltas per viewer\n", distance,
                static_cast<double>(in_view) / VIEWERS, static_cast<double>(deltas) / VIEWERS);
    std::printf("Tracker::update at distance %u: %.3f us per viewer\n", distance, best_update * 1e6 / VIEWERS);
    std::printf("plain pass at distance %u: %.3f us per viewer\n", distance, best_plain * 1e6 / VIEWERS);
    std::printf("tracker / plain pass at distance %u: %.2f (target at most 2)\n", distance, best_update / best_plain);
  }
  return 0;
}
