// The terrain-like chunks the world database benchmarks write and read: deterministic, so
// every run measures the same bytes.
#pragma once

#include <cstdint>

#include "core/block.hpp"
#include "core/chunk.hpp"
#include "core/coords.hpp"
#include "core/material.hpp"

namespace vossik_bench {

using namespace vossik_core;

// A small deterministic generator, so every run measures the same terrain.
struct Rng {
  std::uint64_t s;
  std::uint64_t next() {
    s += 0x9E3779B97F4A7C15ull;
    std::uint64_t z = s;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  std::uint32_t below(std::uint32_t n) { return static_cast<std::uint32_t>(next() % n); }
};

// Stone with ores below a rolling surface of dirt and grass, air above, a few cut and mixed
// blocks at the surface: the shape of a generated surface chunk.
inline chunk::Chunk terrain(coords::ChunkPos pos, std::uint64_t seed) {
  enum : material::MaterialId { STONE = 2, DIRT = 3, GRASS = 4, COAL = 5, IRON = 6, GRAVEL = 7 };
  Rng rng{seed};
  chunk::Chunk c = chunk::Chunk::uniform(pos, material::AIR);
  for (std::uint32_t z = 0; z < 16; ++z) {
    for (std::uint32_t x = 0; x < 16; ++x) {
      const std::uint32_t h = 7 + (x * 3 + z * 5 + static_cast<std::uint32_t>(seed)) % 5 + rng.below(2);
      for (std::uint32_t y = 0; y < h; ++y) {
        material::MaterialId m = y + 3 < h ? STONE : (y + 1 < h ? DIRT : GRASS);
        if (m == STONE) {
          const std::uint32_t r = rng.below(100);
          m = r < 3 ? COAL : (r < 4 ? IRON : (r < 6 ? GRAVEL : STONE));
        }
        c.set_block_local(x, y, z, block::Whole{m});
      }
      const std::uint32_t r = rng.below(16);
      if (r == 0) {
        c.set_block_local(x, h, z, block::Partial{GRASS, 0x1FF});
      } else if (r == 1) {
        block::Cells cells{};
        for (std::size_t i = 0; i < 9; ++i) cells[i] = DIRT;
        for (std::size_t i = 9; i < 9 + rng.below(9); ++i) cells[i] = GRAVEL;
        c.set_block_local(x, h, z, block::Mixed{cells});
      }
    }
  }
  return c;
}

}  // namespace vossik_bench
