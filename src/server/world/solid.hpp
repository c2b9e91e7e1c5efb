// The views bodies, rays and path search read one domain's terrain through: the domain's
// resident chunks (`Solid`), its fluid world (`Wetness`), and the two views made of them.
//
// A view borrows the world's chunk map and the fluid world for one call or one tick and never
// writes to them. A domain without a resident space has no map, so every chunk reads as
// absent (solid); a domain without a fluid world reads as dry.
#pragma once

#include <span>
#include <string_view>
#include <unordered_map>

#include "core/chunk.hpp"
#include "core/coords.hpp"
#include "core/material.hpp"
#include "core/phys/voxels.hpp"
#include "server/fluid/fluidics.hpp"
#include "server/world/world.hpp"

namespace vossik_server::world {

using ChunkMap = std::unordered_map<ChunkPos, vossik_core::chunk::Chunk>;
// One domain's resident chunks, or none.
using Solid = vossik_core::phys::voxels::MapChunks<ChunkMap>;

// The resident chunks of a domain: none when the world holds no space for it.
[[nodiscard]] inline const ChunkMap* resident_map(const World& world, std::string_view domain) {
  auto it = world.spaces().find(domain);
  return it == world.spaces().end() ? nullptr : &it->second.resident_chunks;
}
[[nodiscard]] inline Solid solid_of(const World& world, std::string_view domain) {
  return Solid(resident_map(world, domain));
}

// A borrowed fluid world, or none (dry everywhere).
class Wetness {
 public:
  Wetness() = default;
  explicit Wetness(const fluid::Fluidics* fluid) : fluid_(fluid) {}
  [[nodiscard]] const vossik_core::fluid::layer::FluidLayer* layer(ChunkPos p) const {
    return fluid_ == nullptr ? nullptr : fluid_->layer(p);
  }
  template <class F>
  void for_each_layer(F&& f) const {
    if (fluid_ != nullptr) fluid_->for_each_layer(f);
  }

 private:
  const fluid::Fluidics* fluid_ = nullptr;
};
static_assert(vossik_core::phys::voxels::FluidSource<fluid::Fluidics>);
static_assert(vossik_core::phys::voxels::FluidSource<Wetness>);

// What bodies move through: passable materials let them in, fluid never blocks.
using BodyView = vossik_core::phys::voxels::Voxels<Solid, Wetness>;
// What rays and sight stop at: every material but air.
using SightView = vossik_core::phys::voxels::Voxels<Solid>;

[[nodiscard]] inline BodyView body_view(const ChunkMap* chunks, const fluid::Fluidics* fluid,
                                        std::span<const vossik_core::material::MaterialId> passable,
                                        std::span<const vossik_core::phys::voxels::Friction> friction,
                                        ChunkPos origin) {
  return BodyView(Solid(chunks), Wetness(fluid), passable, friction, origin);
}

}  // namespace vossik_server::world
