// Test helper: a small hand-built domain of chunks and fluid layers, and views over it.
#pragma once

#include <map>
#include <unordered_map>
#include <vector>

#include "core/chunk.hpp"
#include "core/fluid/layer.hpp"
#include "core/phys/voxels.hpp"

namespace vossik_core::phys::testing {

using ChunkMap = std::unordered_map<coords::ChunkPos, chunk::Chunk>;
using LayerMap = std::map<coords::ChunkPos, fluid::layer::FluidLayer>;
using Chunks = voxels::MapChunks<ChunkMap>;
using Fluids = voxels::MapFluids<LayerMap>;
using BodyView = voxels::Voxels<Chunks, Fluids>;
using SightView = voxels::Voxels<Chunks>;

inline constexpr material::MaterialId STONE = 2, GRASS = 3, ICE = 4, SAND = 5;
inline constexpr fluid::FluidId WATER = 1;

struct TestWorld {
  ChunkMap chunks;
  LayerMap fluids;
  std::vector<material::MaterialId> passable{GRASS};
  std::vector<voxels::Friction> friction{{ICE, 0.0f}, {SAND, 0.5f}};

  // Makes the chunks of a range resident, all air.
  void air(coords::ChunkPos lo, coords::ChunkPos hi) {
    for (int x = lo.x; x <= hi.x; ++x)
      for (int y = lo.y; y <= hi.y; ++y)
        for (int z = lo.z; z <= hi.z; ++z)
          chunks.try_emplace({x, y, z}, chunk::Chunk::uniform({x, y, z}, material::AIR));
  }
  // Fills the world cells [lo, hi] (inclusive) with a material; their chunks must be resident.
  // Blocks the range covers whole are written at once.
  void cells(coords::SubNodePos lo, coords::SubNodePos hi, material::MaterialId m) {
    const coords::BlockPos blo = lo.block(), bhi = hi.block();
    for (int bx = blo.x; bx <= bhi.x; ++bx)
      for (int by = blo.y; by <= bhi.y; ++by)
        for (int bz = blo.z; bz <= bhi.z; ++bz) {
          const coords::BlockPos b{bx, by, bz};
          chunk::Chunk& c = chunks.at(b.chunk());
          const coords::SubNodePos first = b.first_cell();
          if (first.x >= lo.x && first.y >= lo.y && first.z >= lo.z && first.x + 2 <= hi.x && first.y + 2 <= hi.y &&
              first.z + 2 <= hi.z) {
            c.set_block_local(static_cast<std::uint32_t>(bx & 15), static_cast<std::uint32_t>(by & 15),
                              static_cast<std::uint32_t>(bz & 15), block::Whole{m});
            continue;
          }
          for (int i = 0; i < 27; ++i) {
            const coords::SubNodePos cell = b.cell_at(static_cast<std::uint8_t>(i));
            if (cell.x >= lo.x && cell.y >= lo.y && cell.z >= lo.z && cell.x <= hi.x && cell.y <= hi.y &&
                cell.z <= hi.z)
              (void)c.set_subnode(cell, m);
          }
        }
  }
  // Fills the world blocks [lo, hi] with `volume` cells of fluid `id`.
  void fluid(coords::BlockPos lo, coords::BlockPos hi, fluid::FluidId id, std::uint16_t volume) {
    for (int x = lo.x; x <= hi.x; ++x)
      for (int y = lo.y; y <= hi.y; ++y)
        for (int z = lo.z; z <= hi.z; ++z) {
          const coords::BlockPos b{x, y, z};
          fluids[b.chunk()].set(static_cast<std::uint32_t>(x & 15), static_cast<std::uint32_t>(y & 15),
                                static_cast<std::uint32_t>(z & 15), fluid::make_state(id, volume));
        }
  }

  [[nodiscard]] BodyView body(coords::ChunkPos origin = {}) const {
    return BodyView(Chunks(&chunks), Fluids(&fluids), passable, friction, origin);
  }
  [[nodiscard]] SightView sight(coords::ChunkPos origin = {}) const { return SightView(Chunks(&chunks), origin); }
};

}  // namespace vossik_core::phys::testing
