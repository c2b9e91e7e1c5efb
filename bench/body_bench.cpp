// One tick of body physics for 1,000 walking and jumping players spread over 64 terrain
// chunks with a pond, against a plain pass over the same bodies that reads, through the same
// view, every cell of each body's box and of the layer below it; then the crowd push over the
// same 1,000 bodies. Prints each figure, then the ratio on a line of its own.
//
// Target: a step costs at most 3x the plain pass.
#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <map>
#include <random>
#include <unordered_map>
#include <vector>

#include "core/chunk.hpp"
#include "core/fluid/layer.hpp"
#include "core/phys/body.hpp"
#include "core/phys/crowd.hpp"
#include "core/phys/voxels.hpp"
#include "timing.hpp"

namespace {

using namespace vossik_core;
using coords::ChunkPos;
using ChunkMap = std::unordered_map<ChunkPos, chunk::Chunk>;
using LayerMap = std::unordered_map<ChunkPos, fluid::layer::FluidLayer>;
// Adapts the pond's layer map to the fluid side of the view: a lookup by chunk and a walk over
// every stored layer.
struct Fluids {
  const LayerMap* map;
  // Gives null for a chunk with no layer, which is every chunk outside the pond.
  [[nodiscard]] const fluid::layer::FluidLayer* layer(ChunkPos p) const {
    auto it = map->find(p);
    return it == map->end() ? nullptr : &it->second;
  }
  template <class F>
  void for_each_layer(F&& f) const {
    for (const auto& [p, l] : *map) f(p, l);
  }
};
using View = phys::voxels::Voxels<phys::voxels::MapChunks<ChunkMap>, Fluids>;

// Eight by eight chunks makes the 64 chunks the bodies are spread over.
constexpr int SIDE = 8;  // chunks along x and z
constexpr int BODIES = 1000;
constexpr int TICKS = 20;
// Each of the RUNS runs times TICKS ticks and divides by TICKS; main keeps the smallest per-tick
// figure of all runs.
constexpr int RUNS = 7;
constexpr material::MaterialId STONE = 2, GRASS = 3, ICE = 4;

// Each pass adds its result into this volatile, so the loops have an effect and are kept.
volatile std::uint64_t g_sink = 0;

struct Body {
  ChunkPos chunk;
  phys::BodyState state;
  phys::Intent intent;
};

struct World {
  ChunkMap chunks;
  LayerMap fluids;
  std::vector<material::MaterialId> passable{GRASS};
  std::vector<phys::voxels::Friction> friction{{ICE, 0.1f}};

  // Views are built per body, anchored at that body's chunk, because body positions are stored
  // relative to their own chunk.
  [[nodiscard]] View view(ChunkPos origin) const {
    return View(phys::voxels::MapChunks<ChunkMap>(&chunks), Fluids{&fluids}, passable, friction, origin);
  }
};

// Rolling terrain of whole blocks with one-cell lips on the slopes, tufts of grass, and a
// pond in the middle four chunks.
World terrain() {
  World w;
  for (int cx = 0; cx < SIDE; ++cx)
    for (int cz = 0; cz < SIDE; ++cz) {
      chunk::Chunk c = chunk::Chunk::uniform({cx, 0, cz}, material::AIR);
      for (int x = 0; x < 16; ++x)
        for (int z = 0; z < 16; ++z) {
          const int bx = cx * 16 + x, bz = cz * 16 + z;
          // The sine-cosine product lies in [-1, 1], so the cast yields 0 to 5 and top runs from 4
          // to 9; at bx = bz = 0 the product is 0, 2.5 truncates to 2 and top is 6.
          const int top = 4 + static_cast<int>(2.5 * (1 + std::sin(bx * 0.15) * std::cos(bz * 0.11)));
          for (int y = 0; y < top; ++y)
            c.set_block_local(static_cast<std::uint32_t>(x), static_cast<std::uint32_t>(y),
                              static_cast<std::uint32_t>(z), block::Whole{STONE});
          // A column gets either a lip or a grass tuft on the cell just above its stone, never
          // both; at (0, 0) a lip, at (0, 11) grass, since 11 % 5 is 1 and 11 % 11 is 0.
          if ((bx + bz) % 5 == 0)  // a one-cell lip on top of the block
            c.set_block_local(static_cast<std::uint32_t>(x), static_cast<std::uint32_t>(top),
                              static_cast<std::uint32_t>(z), block::Partial{STONE, 0x1FF});
          else if ((bx * 7 + bz) % 11 == 0)
            c.set_block_local(static_cast<std::uint32_t>(x), static_cast<std::uint32_t>(top),
                              static_cast<std::uint32_t>(z), block::Whole{GRASS});
        }
      w.chunks.emplace(ChunkPos{cx, 0, cz}, std::move(c));
    }
  // Chunks 3 and 4 on both axes are the middle 2 by 2 of the grid; cells y 1 to 2 become stone and
  // y 3 to 8 air holding fluid, while y 0 and cells from 9 up keep their terrain.
  for (int cx = 3; cx < 5; ++cx)
    for (int cz = 3; cz < 5; ++cz) {
      // operator[] creates an empty layer for the chunk on first use.
      fluid::layer::FluidLayer& layer = w.fluids[{cx, 0, cz}];
      chunk::Chunk& c = w.chunks.at({cx, 0, cz});
      for (std::uint32_t x = 0; x < 16; ++x)
        for (std::uint32_t z = 0; z < 16; ++z)
          for (std::uint32_t y = 1; y < 9; ++y) {
            if (y < 3) {
              c.set_block_local(x, y, z, block::Whole{STONE});
              continue;
            }
            c.set_block_local(x, y, z, block::Whole{material::AIR});
            // The top fluid cell, y 8, gets a different second argument from the cells below it.
            layer.set(x, y, z, fluid::make_state(1, y == 8 ? 14 : 27));
          }
    }
  return w;
}

std::vector<Body> spawn(std::mt19937& rng) {
  // Spawn spots stay at least 2 in from each side of a chunk's 0 to 48 span and start at height
  // 30, so they drop during the settling ticks.
  std::uniform_real_distribution<float> local(2, 46), angle(0, 6.2831853f);
  std::uniform_int_distribution<int> chunk(0, SIDE - 1);
  std::vector<Body> bodies(BODIES);
  for (int i = 0; i < BODIES; ++i) {
    Body& b = bodies[static_cast<std::size_t>(i)];
    b.chunk = {chunk(rng), 0, chunk(rng)};
    b.state.pos = {local(rng), 30, local(rng)};
    const float a = angle(rng);
    b.intent.walk = {std::cos(a), std::sin(a)};
    // Gaits cycle through three values by index, and every even-indexed body jumps.
    b.intent.gait = static_cast<phys::Gait>(i % 3);
    b.intent.jump = i % 2 == 0;
  }
  return bodies;
}

// Moves a body into the chunk that holds its feet.
void rebase(Body& b) {
  for (std::size_t a = 0; a < 3; ++a) {
    // With pos 100 the shift is 2, leaving 4 and moving the chunk two along; with -0.5 it is -1,
    // leaving 47.5; each axis ends in [0, 48).
    const auto shift = static_cast<std::int32_t>(std::floor(b.state.pos[a] / 48));
    if (shift == 0) continue;
    b.state.pos[a] -= 48.0f * static_cast<float>(shift);
    (a == 0 ? b.chunk.x : a == 1 ? b.chunk.y : b.chunk.z) += shift;
  }
}

void step_all(const World& w, std::vector<Body>& bodies, const phys::MoveTuning& tuning) {
  for (Body& b : bodies) {
    const View v = w.view(b.chunk);
    // The same 1.8 and 5.4 box sizes are used by plain_pass and the submersion count, so every
    // pass reads the same box.
    b.state = phys::step_shaped(v, b.state, b.intent, tuning, 1.8f, 5.4f);
    // Rebasing after each step makes the next tick's view origin follow the body.
    rebase(b);
  }
}

// Reads every cell of each body's box and of the layer below it.
void plain_pass(const World& w, const std::vector<Body>& bodies) {
  std::uint64_t solid = 0;
  for (const Body& b : bodies) {
    const View v = w.view(b.chunk);
    const phys::Aabb box = phys::Aabb::of_body(b.state.pos, 1.8f, 5.4f);
    // Subtracting SKIN from the max keeps a box that ends exactly on a cell boundary from reading
    // the next cell.
    const auto x0 = phys::voxels::index_of(box.min[0]), x1 = phys::voxels::index_of(box.max[0] - phys::SKIN);
    // The minus one adds the layer of cells under the box.
    const auto y0 = phys::voxels::index_of(box.min[1]) - 1, y1 = phys::voxels::index_of(box.max[1] - phys::SKIN);
    const auto z0 = phys::voxels::index_of(box.min[2]), z1 = phys::voxels::index_of(box.max[2] - phys::SKIN);
    for (auto y = y0; y <= y1; ++y)
      for (auto x = x0; x <= x1; ++x)
        for (auto z = z0; z <= z1; ++z) solid += v.solid(x, y, z);
  }
  g_sink = g_sink + solid;
}

using vossik_bench::seconds;

}  // namespace

int main() {
  const World w = terrain();
  std::mt19937 rng(24);
  std::vector<Body> bodies = spawn(rng);
  const phys::MoveTuning tuning{};
  // These 60 ticks are untimed, so the timed runs measure bodies already on the ground.
  for (int t = 0; t < 60; ++t) step_all(w, bodies, tuning);  // settle onto the ground

  double best_step = 1e30, best_plain = 1e30, best_crowd = 1e30;
  std::vector<phys::crowd::Occupant> occupants;
  for (int r = 0; r < RUNS; ++r) {
    best_step = std::min(best_step, seconds([&] {
                                      for (int t = 0; t < TICKS; ++t) step_all(w, bodies, tuning);
                                    }) / TICKS);
    best_plain = std::min(best_plain, seconds([&] {
                                        for (int t = 0; t < TICKS; ++t) plain_pass(w, bodies);
                                      }) / TICKS);
    // Occupants are rebuilt each run from the bodies as the step runs left them, outside the timed
    // lambda, so only separate is timed.
    occupants.clear();
    for (const Body& b : bodies) occupants.push_back({b.chunk, b.state.pos, 5.4f, 1.8f, true});
    best_crowd = std::min(best_crowd, seconds([&] {
                            const auto pushes = phys::crowd::separate(occupants);
                            g_sink = g_sink + static_cast<std::uint64_t>(pushes.size());
                          }));
  }
  // Bodies with any submersion are counted once, after all runs.
  std::size_t wet = 0;
  for (const Body& b : bodies)
    wet += phys::swim::submersion(w.view(b.chunk), phys::Aabb::of_body(b.state.pos, 1.8f, 5.4f)) > 0;
  std::printf("bodies: %d over %d chunks, %zu of them in the pond at the end\n", BODIES, SIDE * SIDE, wet);
  std::printf("step_shaped: %.3f us per body, %.3f ms per tick\n", best_step * 1e6 / BODIES, best_step * 1e3);
  std::printf("plain pass over box and layer below: %.3f us per body, %.3f ms per tick\n", best_plain * 1e6 / BODIES,
              best_plain * 1e3);
  std::printf("crowd::separate over %d occupants: %.3f ms, %.3f us per body\n", BODIES, best_crowd * 1e3,
              best_crowd * 1e6 / BODIES);
  // Printed on its own line against the 3x target.
  std::printf("ratio step/plain: %.2f (target <= 3)\n", best_step / best_plain);
  return 0;
}
