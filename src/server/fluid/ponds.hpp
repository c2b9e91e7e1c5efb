// The fluid worlds of every domain that has ever had one, with what they share: the fluid
// registry, the absorption rules and the passable and wash-away material lists. One Ponds
// exists per server, behind the fluid lock (`Locked`), shared by the tick, chunk serving, the
// world lease and the scripts' fluid access. Lock order with the other worlds: entities, then
// fluid; light, then fluid.
//
// `Shared` and `Edits` are the scripts' handles: fluid reads and writes through the lock, and
// block writes queued for the tick. Neither ever touches the resident world.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/fluid/access.hpp"
#include "core/script/world_edit.hpp"
#include "server/fluid/fluidics.hpp"
#include "server/plans.hpp"
#include "server/sync/rwlock.hpp"

namespace vossik_server::lease {
class FarWrites;
}

namespace vossik_server::fluid {

// One chunk's fluid for the saves: its layer, or dry when the stored row goes.
struct DirtyChunk {
  std::string domain;
  ChunkPos pos;
  FluidLayer layer;
  friend bool operator==(const DirtyChunk&, const DirtyChunk&) = default;
};

class Ponds {
 public:
  Ponds(vossik_core::fluid::Fluids fluids, Absorbs absorbs);

  // The domain's fluid world, made on first use with the shared registry, rules and lists.
  Fluidics& of(std::string_view domain);
  // The domain's fluid world, or none; makes nothing.
  [[nodiscard]] Fluidics* find(std::string_view domain);
  [[nodiscard]] const Fluidics* find(std::string_view domain) const;
  // Drops a destroyed domain's fluid world with its unsaved changes: its stored rows go whole.
  void forget(std::string_view domain);

  // Sorts the ids (duplicates kept) and gives the list to every domain, present and later.
  void set_passable(std::vector<MaterialId> ids);
  void set_washes_away(std::vector<MaterialId> ids);

  // The names of the domains with a fluid world, in byte order.
  [[nodiscard]] std::vector<std::string_view> wet_domains() const;
  // Everything the saves must write: domain by domain in name order, chunk by chunk, the
  // chunks scripts wrote and the loaded chunks the solver moved fluid in, each once, with its
  // layer (dry when drained).
  std::vector<DirtyChunk> take_dirty();
  // Drops an unloading chunk's fluid; answers the layer to write when the solver moved fluid
  // in it since the last save. Nothing for a domain without a fluid world.
  std::optional<FluidLayer> unload(std::string_view domain, ChunkPos pos);

  [[nodiscard]] const vossik_core::fluid::Fluids& fluids() const { return fluids_; }
  [[nodiscard]] const std::map<std::string, Fluidics, std::less<>>& worlds() const { return worlds_; }
  [[nodiscard]] const std::vector<MaterialId>& passable() const { return *passable_; }
  [[nodiscard]] const std::vector<MaterialId>& washes_away() const { return *washes_away_; }

 private:
  vossik_core::fluid::Fluids fluids_;
  Absorbs absorbs_;
  MaterialList passable_;
  MaterialList washes_away_;
  std::map<std::string, Fluidics, std::less<>> worlds_;
};

// The fluid lock.
using Locked = sync::RwLock<Ponds>;

// The scripts' fluid access over the locked Ponds.
class Shared final : public vossik_core::fluid::Access {
 public:
  explicit Shared(std::shared_ptr<Locked> ponds) : ponds_(std::move(ponds)) {}

  // 0 in a domain without a fluid world, which stays without one.
  [[nodiscard]] Fluid fluid_at(std::string_view domain, BlockPos pos) override;
  // Writes only into a chunk resident in the domain's fluid world: false, changing and
  // making nothing, for a domain without one (no chunk of it was ever resident, or no such
  // domain) and for a chunk that is not resident, so a script cannot grow layers anywhere.
  bool set_fluid_at(std::string_view domain, BlockPos pos, Fluid state) override;
  [[nodiscard]] std::optional<FluidId> fluid_id(std::string_view name) override;

 private:
  std::shared_ptr<Locked> ponds_;
};

// The scripts' block writes: a block name becomes its material and the write is queued for
// the tick. A name no block registered is refused with a DEBUG line. What a write costs for
// the chunk it reaches is `far`'s answer (nothing without one).
class Edits final : public vossik_core::script::vm::WorldEdit {
 public:
  Edits(std::shared_ptr<plans::EditQueue> queue, std::map<std::string, MaterialId, std::less<>> blocks,
        std::shared_ptr<lease::FarWrites> far = nullptr)
      : queue_(std::move(queue)), blocks_(std::move(blocks)), far_(std::move(far)) {}

  bool set_block(std::string_view domain, BlockPos pos, std::string_view name) override;
  bool set_partial(std::string_view domain, BlockPos pos, std::string_view name, std::uint32_t mask) override;
  bool merge_partial(std::string_view domain, BlockPos pos, std::string_view name, std::uint32_t mask) override;
  std::uint64_t write_charge(std::string_view domain, ChunkPos chunk) override;

 private:
  [[nodiscard]] std::optional<MaterialId> material_of(std::string_view name) const;

  std::shared_ptr<plans::EditQueue> queue_;
  std::map<std::string, MaterialId, std::less<>> blocks_;
  std::shared_ptr<lease::FarWrites> far_;
};

}  // namespace vossik_server::fluid
