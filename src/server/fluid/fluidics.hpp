// The fluid of one domain: the layers of the chunks that hold fluid, the solver's wake state,
// the domain's fluid registry and tunings, and the bookkeeping that tells the saves which
// chunks changed.
//
// A Fluidics lives behind the fluid lock and is used only on the simulation thread; it has no
// lock of its own and never loads or generates a chunk. Nothing here fails: places without a
// layer or a resident chunk read 0, none or false.
#pragma once

#include <bitset>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/chunk.hpp"
#include "core/coords.hpp"
#include "core/fluid/layer.hpp"
#include "core/fluid/registry.hpp"
#include "core/fluid/solver.hpp"
#include "core/fluid/tunings.hpp"
#include "core/material.hpp"
#include "server/light/glowing.hpp"

namespace vossik_server::world {
class World;
}

namespace vossik_server::fluid {

using vossik_core::chunk::Chunk;
using vossik_core::coords::BlockPos;
using vossik_core::coords::ChunkPos;
using vossik_core::fluid::Fluid;
using vossik_core::fluid::FluidId;
using vossik_core::fluid::layer::FluidLayer;
using vossik_core::fluid::solver::Flow;
using vossik_core::material::MaterialId;

// What an absorbing material does with fluid that soaks into it.
struct AbsorbRule {
  std::optional<MaterialId> becomes;  // the material the block turns into
  std::uint32_t rate = 0;             // cells per step
  std::optional<FluidId> only;        // the one fluid it takes, when restricted
  friend bool operator==(const AbsorbRule&, const AbsorbRule&) = default;
};
// Indexed by material id.
using Absorbs = std::vector<std::optional<AbsorbRule>>;
// Sorted material ids, shared by every domain.
using MaterialList = std::shared_ptr<const std::vector<MaterialId>>;

using Chunks = std::unordered_map<ChunkPos, Chunk>;
using Layers = std::unordered_map<ChunkPos, FluidLayer>;

// The solver's view of one domain: its resident chunks (none when it has none) and its layers.
class Wet {
 public:
  Wet(Layers& layers, const Absorbs& absorbs, const std::vector<MaterialId>& passable,
      const std::vector<MaterialId>& washes_away, const Chunks* chunks)
      : layers_(layers), absorbs_(absorbs), passable_(passable), washes_(washes_away), chunks_(chunks) {}

  [[nodiscard]] std::uint32_t absorbency(BlockPos pos, FluidId fluid) const;
  [[nodiscard]] bool washes_away(BlockPos pos) const;
  [[nodiscard]] Fluid fluid(BlockPos pos) const;
  [[nodiscard]] std::optional<std::uint32_t> occupancy(BlockPos pos) const;
  // Writes the layer of the block's chunk, resident or not; a drained layer is dropped.
  void set_fluid(BlockPos pos, Fluid state);

 private:
  [[nodiscard]] const Chunk* chunk_of(BlockPos pos) const;
  [[nodiscard]] FluidLayer* layer_of(ChunkPos c) const;

  // The last chunk and layer looked up: a step reads mostly within one chunk. A Wet lives for
  // one step, during which only it changes the layers.
  mutable std::optional<std::pair<ChunkPos, const Chunk*>> last_chunk_;
  mutable std::optional<std::pair<ChunkPos, FluidLayer*>> last_layer_;
  Layers& layers_;
  const Absorbs& absorbs_;
  const std::vector<MaterialId>& passable_;
  const std::vector<MaterialId>& washes_;
  const Chunks* chunks_;
};
static_assert(vossik_core::fluid::solver::Neighbourhood<Wet>);

// A Fluidics is also the light world's view of the domain's fluid.
class Fluidics final : public light::Glowing {
 public:
  // The empty fluid world: no fluids, the default tuning for every id.
  Fluidics();
  explicit Fluidics(vossik_core::fluid::Fluids fluids);

  // The materials given by the per-domain stores: absorption rules, materials fluid treats as
  // empty space, and materials entering fluid destroys (both lists sorted).
  void set_materials(Absorbs absorbs, MaterialList passable, MaterialList washes_away);

  // The block's state; 0 when its chunk has no layer.
  [[nodiscard]] Fluid at(BlockPos pos) const;
  // A script's write of one block: answers whether it changed; wakes the block and its six
  // neighbours either way.
  bool set(BlockPos pos, Fluid state);
  // Takes in a chunk that became resident with its stored layer. `chunks` are the domain's
  // resident chunks (none when it has none).
  void chunk_loaded(ChunkPos pos, FluidLayer layer, const Chunks* chunks);
  // One fluid tick: the flows written by `set` since the last tick, then, when work is queued
  // and some fluid is due, those of one solver step over the domain's resident chunks.
  std::vector<Flow> tick(std::string_view domain, world::World& world, std::uint64_t fluid_tick, std::uint64_t seed);
  std::vector<Flow> tick(const Chunks* chunks, std::uint64_t fluid_tick, std::uint64_t seed);

  // The chunks written by `set` since the last call, in order, each with its layer (dry when
  // drained: the stored row goes).
  std::vector<std::pair<ChunkPos, FluidLayer>> take_dirty();
  // The loaded chunks the solver moved fluid in since the last call and that `take_dirty` did
  // not hand over, in order, each with its layer. The periodic fluid save writes these too; a
  // chunk only in this set may still unload.
  std::vector<std::pair<ChunkPos, FluidLayer>> take_moved();
  // Drops an unloading chunk's layer and loaded mark; answers the layer to write when the
  // solver moved fluid in it since the last save.
  std::optional<FluidLayer> unload(ChunkPos pos);
  // Marks a chunk changed again, after its write failed, so that the next save writes it.
  void mark_dirty(ChunkPos pos) { dirty_.insert(pos); }
  // Takes back the layer of a chunk that unloaded and could not be written, changed and not
  // loaded: the poured-into path brings it in again and the next save writes it.
  void keep_unsaved(ChunkPos pos, FluidLayer layer);

  [[nodiscard]] static std::set<ChunkPos> touched_chunks(std::span<const Flow> flows);
  // Chunks a script poured fluid into before they were ever loaded.
  [[nodiscard]] std::vector<ChunkPos> poured_into_unloaded() const;

  // Reads for the light world.
  [[nodiscard]] const FluidLayer* layer(ChunkPos chunk) const override;
  // Calls f(chunk, layer) for every layer the domain holds, in no fixed order.
  template <class F>
  void for_each_layer(F&& f) const {
    for (const auto& [pos, l] : layers_) f(pos, l);
  }
  [[nodiscard]] std::optional<MaterialId> material(FluidId id) const override;
  [[nodiscard]] std::uint8_t falloff(FluidId id) const override;
  [[nodiscard]] bool any_falloff() const override { return any_falloff_; }

  // The materials fluid treats as empty space, and those entering fluid destroys.
  [[nodiscard]] const MaterialList& passable() const { return passable_; }
  [[nodiscard]] const MaterialList& washes_away() const { return washes_away_; }
  // The absorption rule of a material, or none.
  [[nodiscard]] const AbsorbRule* absorb_rule(MaterialId material) const {
    return material < absorbs_.size() && absorbs_[material] ? &*absorbs_[material] : nullptr;
  }
  [[nodiscard]] const std::set<ChunkPos>& dirty() const { return dirty_; }
  [[nodiscard]] const std::set<ChunkPos>& moved() const { return moved_; }
  [[nodiscard]] const std::set<ChunkPos>& loaded() const { return loaded_; }
  [[nodiscard]] const vossik_core::fluid::solver::Tunings& tunings() const { return tunings_; }
  [[nodiscard]] vossik_core::fluid::solver::Solver& solver() { return solver_; }
  [[nodiscard]] const vossik_core::fluid::solver::Solver& solver() const { return solver_; }

 private:
  Wet wet(const Chunks* chunks);
  // Whether a wet block of a freshly loaded layer, in state `s`, can act at once. `full_here`
  // holds `full` of every block of the chunk `here`, found once; blocks outside it are looked up.
  bool wakes(Wet& w, BlockPos b, Fluid s, ChunkPos here,
             const std::bitset<vossik_core::fluid::layer::BLOCKS>& full_here) const;
  bool full(Wet& w, BlockPos p) const;
  // The same for a block whose state `s` is known.
  bool full(Wet& w, BlockPos p, Fluid s) const;

  vossik_core::fluid::Fluids fluids_;
  vossik_core::fluid::solver::Tunings tunings_;
  Absorbs absorbs_;
  MaterialList passable_;
  MaterialList washes_away_;
  vossik_core::fluid::solver::Solver solver_;
  std::vector<Flow> pending_;
  Layers layers_;
  std::set<ChunkPos> dirty_;
  std::set<ChunkPos> moved_;
  std::set<ChunkPos> loaded_;
  bool any_falloff_ = false;
};

}  // namespace vossik_server::fluid
