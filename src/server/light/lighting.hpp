// One domain's light: a light layer for every chunk that has been lit, and the per-material
// tables of what emits, what passes light and what dims it.
//
// A chunk is lit as it becomes resident (`chunk_loaded_with_fluid`), takes the sky from the
// chunk below when it arrives on top of it (`roof_over_below`), and the light around one
// changed block is brought up to date by `edited_with_fluid`, which always leaves the light a
// fresh lighting of the same world would give. Each call answers the chunks whose light
// changed (`Touched`), which the caller sends to the domain's players.
//
// Light is read from the domain's resident chunks and its fluid (`Glowing`); a chunk without a
// layer reads 0 and keeps no light. A Lighting is used by one thread at a time: its callers
// hold the lighting lock for writing. Nothing here fails.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <optional>
#include <set>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/chunk.hpp"
#include "core/coords.hpp"
#include "core/light/layer.hpp"
#include "core/light/propagate.hpp"
#include "server/light/glowing.hpp"

namespace vossik_server::world {
class World;
}

namespace vossik_server::light {

using vossik_core::chunk::Chunk;
using vossik_core::coords::BlockPos;
using vossik_core::coords::ChunkPos;
using vossik_core::light::layer::LightLayer;

// The chunks a call changed, ordered by x, then y, then z.
using Touched = std::set<ChunkPos>;
// A domain's resident chunks.
using Chunks = std::unordered_map<ChunkPos, Chunk>;

// The per-material light tables, indexed by material id; a material past the end emits 0,
// does not pass light and dims nothing.
struct LightTables {
  std::vector<std::uint16_t> emission;     // red, green and blue only
  std::vector<std::uint8_t> passes_light;  // 1: a whole block of it is open on every face
  std::vector<std::uint8_t> falloff;
  friend bool operator==(const LightTables&, const LightTables&) = default;
};

class Lighting {
 public:
  explicit Lighting(LightTables tables);

  // Lights a chunk that became resident (a chunk without a layer gets one) and takes the sky
  // from the chunk below where the new chunk roofs it. Answers the chunk itself and every
  // chunk whose light changed.
  Touched chunk_loaded_with_fluid(std::string_view domain, const world::World& world, ChunkPos chunk,
                                  const Glowing& glowing);
  Touched chunk_loaded_with_fluid(const Chunks* chunks, ChunkPos chunk, const Glowing& glowing);
  // Brings the light around one changed block up to date.
  Touched edited_with_fluid(std::string_view domain, const world::World& world, BlockPos block, const Glowing& glowing);
  Touched edited_with_fluid(const Chunks* chunks, BlockPos block, const Glowing& glowing);
  // Takes the sun away from the top blocks of the chunk below `chunk` that no longer see the
  // sky through it, and refills them.
  void roof_over_below(std::string_view domain, const world::World& world, ChunkPos chunk, Touched& touched,
                       const Glowing& glowing);
  void roof_over_below(const Chunks* chunks, ChunkPos chunk, Touched& touched, const Glowing& glowing);

  // The block's light; 0 when its chunk has no layer.
  [[nodiscard]] std::uint16_t at(BlockPos block) const;
  // The chunk's layer, or none when it was never lit (or has been dropped).
  [[nodiscard]] const LightLayer* layer(ChunkPos chunk) const;
  // Folds each touched chunk whose values are all equal back into a uniform layer.
  void compact(const Touched& touched);
  // Drops an unloading chunk's layer; answers whether it had one.
  bool unload(ChunkPos chunk);

  // Lights arriving chunks by flooding them from darkness, never setting the sun that falls
  // straight into them first, and takes the sun from under a new roof through the plain
  // removal; the light is the same either way.
  void use_general_arrival() { open_arrivals_ = false; }

  // Chunks lit by the solid-chunk shortcut so far.
  [[nodiscard]] std::uint64_t solid_skips() const { return solid_skips_; }
  [[nodiscard]] const LightTables& tables() const { return tables_; }
  [[nodiscard]] std::size_t lit_chunks() const { return layers_.size(); }

  // The one-block shell around a chunk, 1736 blocks: the x planes, then the y planes, then the
  // z planes, each in y, z, x order. Coordinates wrap in 32 bits.
  [[nodiscard]] static std::vector<BlockPos> shell(ChunkPos chunk);

 private:
  friend class Lit;

  [[nodiscard]] std::uint16_t emission_of(vossik_core::material::MaterialId m) const {
    return m < tables_.emission.size() ? tables_.emission[m] : 0;
  }
  [[nodiscard]] bool passes_of(vossik_core::material::MaterialId m) const {
    return m < tables_.passes_light.size() && tables_.passes_light[m] != 0;
  }
  [[nodiscard]] std::uint8_t falloff_of(vossik_core::material::MaterialId m) const {
    return m < tables_.falloff.size() ? tables_.falloff[m] : 0;
  }

  // Face-mask caches lent to the Lit of each call, one per nearby chunk it reads.
  std::array<std::uint8_t, 4096>& face_cache(std::size_t i) {
    while (face_caches_.size() <= i) face_caches_.emplace_back();
    return face_caches_[i];
  }

  LightTables tables_;
  std::deque<std::array<std::uint8_t, 4096>> face_caches_;  // grows without moving its entries
  vossik_core::light::propagate::FloodQueue queue_;         // each call's flood queue, empty between calls
  bool any_emits_ = false;
  bool any_passes_ = false;
  bool any_falloff_ = false;
  std::unordered_map<ChunkPos, LightLayer> layers_;
  std::uint64_t solid_skips_ = 0;
  bool open_arrivals_ = true;
};

}  // namespace vossik_server::light
