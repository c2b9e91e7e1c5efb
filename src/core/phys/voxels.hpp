// The read view of one domain's resident terrain and fluid that bodies and rays move through.
//
// A view is built by its caller for one call or one tick and borrows the chunk map, the fluid
// layers and the material lists for that long; it never writes to the world and never loads
// or generates a chunk. All coordinates given to it are relative to the corner of its origin
// chunk: cells (48 to a chunk edge) for `material` and `solid`, blocks (16 to a chunk edge)
// for `fluid`. They are 64-bit, so that no index near the edge of the 32-bit world overflows;
// a cell whose chunk lies beyond the 32-bit chunk range is in no chunk at all and reads as
// absent.
//
// A chunk that is not resident reads as solid. Each read that meets one sets
// `touched_absent` and lists the chunk in `absent` (each once, at most 8), so that the caller
// can bring it in; the list lives inside the view and never allocates.
//
// Two rules exist. The body view (`Voxels<Chunks, Fluids>`) lets bodies walk through air and
// through the materials of its `passable` list; fluid never blocks. The sight view
// (`Voxels<Chunks>`, fluids `NoFluid`) stops at every material other than air, tufts
// included, and reads no fluid.
#pragma once

#include <algorithm>
#include <array>
#include <cmath>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/chunk.hpp"
#include "core/coords.hpp"
#include "core/fluid/layer.hpp"
#include "core/material.hpp"
#include "core/num.hpp"

namespace vossik_core::phys::voxels {

using coords::ChunkPos;
using material::MaterialId;

// Where the resident chunks of a domain come from: the chunk at a position, or null when it
// is not resident.
template <class C>
concept ChunkSource = requires(const C& c, ChunkPos p) {
  { c.resident(p) } -> std::convertible_to<const chunk::Chunk*>;
};

// Where the fluid layers of a domain come from: the layer of a chunk or null, and a walk over
// every layer (for boxes too large to visit chunk by chunk).
template <class F>
concept FluidSource = requires(const F& f, ChunkPos p) {
  { f.layer(p) } -> std::convertible_to<const fluid::layer::FluidLayer*>;
  f.for_each_layer([](ChunkPos, const fluid::layer::FluidLayer&) {});
};

// The fluid of the sight view: there is none.
struct NoFluid {};

namespace detail {
template <class V>
const chunk::Chunk* chunk_of(const V& v) {
  if constexpr (std::is_same_v<std::remove_cvref_t<V>, chunk::Chunk>) {
    return &v;
  } else {
    return v ? &*v : nullptr;  // a smart pointer to a chunk
  }
}
}  // namespace detail

// The chunks of a map from ChunkPos to a chunk (or a pointer to one); no map means the domain
// has no resident space and every chunk is absent.
template <class Map>
class MapChunks {
 public:
  MapChunks() = default;
  explicit MapChunks(const Map* map) : map_(map) {}
  [[nodiscard]] const chunk::Chunk* resident(ChunkPos p) const {
    if (map_ == nullptr) return nullptr;
    auto it = map_->find(p);
    return it == map_->end() ? nullptr : detail::chunk_of(it->second);
  }

 private:
  const Map* map_ = nullptr;
};

// The fluid of a map from ChunkPos to FluidLayer; no map means no fluid anywhere.
template <class Map>
class MapFluids {
 public:
  MapFluids() = default;
  explicit MapFluids(const Map* map) : map_(map) {}
  [[nodiscard]] const fluid::layer::FluidLayer* layer(ChunkPos p) const {
    if (map_ == nullptr) return nullptr;
    auto it = map_->find(p);
    return it == map_->end() ? nullptr : &it->second;
  }
  template <class F>
  void for_each_layer(F&& f) const {
    if (map_ == nullptr) return;
    for (const auto& [pos, layer] : *map_) f(pos, layer);
  }

 private:
  const Map* map_ = nullptr;
};

// A material's friction, sorted by material id.
using Friction = std::pair<MaterialId, float>;

// Cells and blocks beyond this distance from 0 are in no chunk of the 32-bit world; indices
// are clamped to it so that every sum and product below stays far from the 64-bit edge.
inline constexpr std::int64_t INDEX_LIMIT = std::int64_t{1} << 50;

// floor(v) as an index: NaN gives 0, values beyond ±2^50 are clamped there.
[[nodiscard]] inline std::int64_t index_of(float v) {
  const std::int64_t i = num::saturating_cast<std::int64_t>(std::floor(v));
  return std::clamp(i, -INDEX_LIMIT, INDEX_LIMIT);
}

// The block of a cell index: floor(i / 3).
[[nodiscard]] constexpr std::int64_t block_of(std::int64_t cell) { return num::div_floor<std::int64_t>(cell, 3); }

template <ChunkSource Chunks, class Fluids = NoFluid>
requires(std::is_same_v<Fluids, NoFluid> || FluidSource<Fluids>) class Voxels {
 public:
  // True for the sight view: passable materials block and there is no fluid.
  static constexpr bool SIGHT = std::is_same_v<Fluids, NoFluid>;
  static constexpr std::size_t MAX_ABSENT = 8;

  // The sight view.
  Voxels(Chunks chunks, ChunkPos origin) requires SIGHT : chunks_(std::move(chunks)), origin_(origin) {}

  // The body view. `passable` is sorted ascending; `friction` is sorted by material id.
  Voxels(Chunks chunks, Fluids fluids, std::span<const MaterialId> passable, std::span<const Friction> friction,
         ChunkPos origin) requires(!SIGHT)
      : chunks_(std::move(chunks)), fluids_(std::move(fluids)), passable_(passable), friction_(friction),
        origin_(origin) {}

  [[nodiscard]] ChunkPos origin() const { return origin_; }
  // The absent chunks met so far, each once, at most 8, in the order met.
  [[nodiscard]] std::span<const ChunkPos> absent() const { return {absent_.data(), absent_count_}; }
  // Whether any read met an absent chunk.
  [[nodiscard]] bool touched_absent() const { return touched_absent_; }
  [[nodiscard]] std::span<const MaterialId> passable() const { return passable_; }
  [[nodiscard]] std::span<const Friction> friction() const { return friction_; }

  // The material of a cell, or none when its chunk is absent (which is recorded).
  [[nodiscard]] std::optional<MaterialId> material(std::int64_t x, std::int64_t y, std::int64_t z) const {
    const std::int64_t wx = x + 48 * std::int64_t{origin_.x};
    const std::int64_t wy = y + 48 * std::int64_t{origin_.y};
    const std::int64_t wz = z + 48 * std::int64_t{origin_.z};
    const std::int64_t cx = num::div_floor<std::int64_t>(wx, 48);
    const std::int64_t cy = num::div_floor<std::int64_t>(wy, 48);
    const std::int64_t cz = num::div_floor<std::int64_t>(wz, 48);
    const chunk::Chunk* c = chunk_at(cx, cy, cz);
    if (c == nullptr) return std::nullopt;
    const auto lx = static_cast<std::uint32_t>(wx - 48 * cx);
    const auto ly = static_cast<std::uint32_t>(wy - 48 * cy);
    const auto lz = static_cast<std::uint32_t>(wz - 48 * cz);
    return c->get_block_local(lx / 3, ly / 3, lz / 3).cell(coords::cell_index(lx % 3, ly % 3, lz % 3));
  }

  // Whether a material lets bodies through: air, or (body view only) a passable material.
  [[nodiscard]] bool open(MaterialId m) const {
    if (m == material::AIR) return true;
    if constexpr (SIGHT) {
      return false;
    } else {
      return std::binary_search(passable_.begin(), passable_.end(), m);
    }
  }

  // Whether a cell blocks: its chunk is absent or its material is not open.
  [[nodiscard]] bool solid(std::int64_t x, std::int64_t y, std::int64_t z) const {
    const std::optional<MaterialId> m = material(x, y, z);
    return !m || !open(*m);
  }

  // The fluid cell state of a block (block coordinates); 0 without a layer. Never records
  // absent chunks.
  [[nodiscard]] fluid::Fluid fluid(std::int64_t x, std::int64_t y, std::int64_t z) const {
    if constexpr (SIGHT) {
      (void)x, (void)y, (void)z;
      return 0;
    } else {
      const std::int64_t wx = x + 16 * std::int64_t{origin_.x};
      const std::int64_t wy = y + 16 * std::int64_t{origin_.y};
      const std::int64_t wz = z + 16 * std::int64_t{origin_.z};
      const fluid::layer::FluidLayer* layer =
          layer_at(num::div_floor<std::int64_t>(wx, 16), num::div_floor<std::int64_t>(wy, 16),
                   num::div_floor<std::int64_t>(wz, 16));
      if (layer == nullptr) return 0;
      return layer->get(static_cast<std::uint32_t>(wx & 15), static_cast<std::uint32_t>(wy & 15),
                        static_cast<std::uint32_t>(wz & 15));
    }
  }

  // The friction of a material from the sorted table, or none.
  [[nodiscard]] std::optional<float> friction_of(MaterialId m) const {
    auto it = std::lower_bound(friction_.begin(), friction_.end(), m,
                               [](const Friction& f, MaterialId id) { return f.first < id; });
    if (it == friction_.end() || it->first != m) return std::nullopt;
    return it->second;
  }

  // The fluid layer of a chunk given relative to the origin, or null; never records absence.
  [[nodiscard]] const fluid::layer::FluidLayer* layer_relative(std::int64_t cx, std::int64_t cy,
                                                               std::int64_t cz) const {
    return layer_at(cx + origin_.x, cy + origin_.y, cz + origin_.z);
  }

  // Calls f(relative chunk x, y, z, layer) for every fluid layer of the domain.
  template <class F>
  void for_each_layer_relative(F&& f) const {
    if constexpr (!SIGHT) {
      fluids_.for_each_layer([&](ChunkPos p, const fluid::layer::FluidLayer& layer) {
        f(std::int64_t{p.x} - origin_.x, std::int64_t{p.y} - origin_.y, std::int64_t{p.z} - origin_.z, layer);
      });
    } else {
      (void)f;
    }
  }

  // Scratch room for the rare walk over every fluid layer; kept so that it is allocated once.
  struct LayerRef {
    std::int64_t x, y, z;  // relative chunk
    const fluid::layer::FluidLayer* layer;
  };
  std::vector<LayerRef>& layer_scratch() const { return scratch_; }

 private:
  static bool in_range(std::int64_t c) {
    return c >= std::numeric_limits<std::int32_t>::min() && c <= std::numeric_limits<std::int32_t>::max();
  }
  static std::int32_t clamp32(std::int64_t c) {
    return static_cast<std::int32_t>(std::clamp<std::int64_t>(c, std::numeric_limits<std::int32_t>::min(),
                                                              std::numeric_limits<std::int32_t>::max()));
  }

  const chunk::Chunk* chunk_at(std::int64_t cx, std::int64_t cy, std::int64_t cz) const {
    const ChunkPos p{clamp32(cx), clamp32(cy), clamp32(cz)};
    const chunk::Chunk* c = nullptr;
    if (in_range(cx) && in_range(cy) && in_range(cz)) {
      if (cache_valid_ && cached_pos_ == p) {
        c = cached_;
      } else {
        c = chunks_.resident(p);
        cached_pos_ = p;
        cached_ = c;
        cache_valid_ = true;
      }
    }
    if (c == nullptr) note_absent(p);
    return c;
  }

  void note_absent(ChunkPos p) const {
    touched_absent_ = true;
    for (std::size_t i = 0; i < absent_count_; ++i)
      if (absent_[i] == p) return;
    if (absent_count_ < MAX_ABSENT) absent_[absent_count_++] = p;
  }

  const fluid::layer::FluidLayer* layer_at(std::int64_t cx, std::int64_t cy, std::int64_t cz) const {
    if constexpr (SIGHT) {
      (void)cx, (void)cy, (void)cz;
      return nullptr;
    } else {
      if (!in_range(cx) || !in_range(cy) || !in_range(cz)) return nullptr;
      const fluid::layer::FluidLayer* layer = fluids_.layer(
          ChunkPos{static_cast<std::int32_t>(cx), static_cast<std::int32_t>(cy), static_cast<std::int32_t>(cz)});
      return layer == nullptr || layer->is_dry() ? nullptr : layer;
    }
  }

  Chunks chunks_;
  [[no_unique_address]] Fluids fluids_{};
  std::span<const MaterialId> passable_;
  std::span<const Friction> friction_;
  ChunkPos origin_;
  mutable std::array<ChunkPos, MAX_ABSENT> absent_{};
  mutable std::size_t absent_count_ = 0;
  mutable bool touched_absent_ = false;
  mutable bool cache_valid_ = false;
  mutable ChunkPos cached_pos_{};
  mutable const chunk::Chunk* cached_ = nullptr;
  mutable std::vector<LayerRef> scratch_;
};

}  // namespace vossik_core::phys::voxels
