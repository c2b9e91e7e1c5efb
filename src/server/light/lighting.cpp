#include "server/light/lighting.hpp"

#include <algorithm>
#include <array>
#include <bitset>
#include <span>

#include "core/light/propagate.hpp"
#include "server/light/lit.hpp"
#include "server/world/world.hpp"

namespace vossik_server::light {

namespace propagate = vossik_core::light::propagate;
using propagate::FloodQueue;
using vossik_core::light::SUN;

namespace {

const Chunks* resident_chunks(std::string_view domain, const world::World& world) {
  const auto& spaces = world.spaces();
  auto it = spaces.find(domain);
  return it == spaces.end() ? nullptr : &it->second.resident_chunks;
}

std::int32_t wrap_add(std::int32_t a, std::int32_t d) {
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(a) + static_cast<std::uint32_t>(d));
}

constexpr std::uint8_t UP_FACE = 1u << 3;

// Under open sky: the block above has no face mask and the block's own top face is open.
bool under_sky(Lit& lit, BlockPos b) {
  if (lit.faces(propagate::neighbour(b, 3))) return false;
  const auto own = lit.faces(b);
  return own && (*own & UP_FACE) != 0;
}

// Appends each neighbour of `b`, in direction order, that is resident and open toward it.
void append_open_neighbours(Lit& lit, BlockPos b, FloodQueue& queue) {
  for (std::size_t i = 0; i < 6; ++i) {
    const BlockPos n = propagate::neighbour(b, i);
    const auto m = lit.faces(n);
    if (m && ((*m >> (i ^ 1)) & 1u) != 0) queue.push_back(n);
  }
}

constexpr std::uint16_t FULL_SUN = 0xF000;

// The one-block shell around a chunk, in the order `Lighting::shell` gives.
template <class F>
void for_each_shell_block(ChunkPos chunk, F&& visit) {
  const std::int32_t x0 = static_cast<std::int32_t>(static_cast<std::uint32_t>(chunk.x) << 4);
  const std::int32_t y0 = static_cast<std::int32_t>(static_cast<std::uint32_t>(chunk.y) << 4);
  const std::int32_t z0 = static_cast<std::int32_t>(static_cast<std::uint32_t>(chunk.z) << 4);
  for (const std::int32_t dx : {-1, 16})
    for (std::int32_t dy = 0; dy < 16; ++dy)
      for (std::int32_t dz = 0; dz < 16; ++dz) visit(BlockPos{wrap_add(x0, dx), wrap_add(y0, dy), wrap_add(z0, dz)});
  for (const std::int32_t dy : {-1, 16})
    for (std::int32_t dz = -1; dz <= 16; ++dz)
      for (std::int32_t dx = -1; dx <= 16; ++dx) visit(BlockPos{wrap_add(x0, dx), wrap_add(y0, dy), wrap_add(z0, dz)});
  for (const std::int32_t dz : {-1, 16})
    for (std::int32_t dy = 0; dy < 16; ++dy)
      for (std::int32_t dx = -1; dx <= 16; ++dx) visit(BlockPos{wrap_add(x0, dx), wrap_add(y0, dy), wrap_add(z0, dz)});
}

constexpr std::uint8_t DOWN_FACE = 1u << 2;

using Blocks = std::bitset<4096>;

// Whether every value equals the first; the values are looked at 64 at a time, so that the
// loop within each run has no early exit.
bool all_equal(std::span<const std::uint16_t> values) {
  const std::uint16_t first = values[0];
  std::size_t i = 0;
  for (; i + 64 <= values.size(); i += 64) {
    unsigned differs = 0;
    for (std::size_t k = 0; k < 64; ++k) differs |= static_cast<unsigned>(values[i + k] ^ first);
    if (differs != 0) return false;
  }
  for (; i < values.size(); ++i) {
    if (values[i] != first) return false;
  }
  return true;
}

// The blocks of a resident chunk that sun 15 reaches by falling straight down: from open sky
// when nothing is resident above, else from blocks of the layer above that hold sun 15, then
// down each column while the block left is open downward and the block entered is open upward
// and dims nothing. Answers how many there are.
std::size_t sun_shafts(Lit& lit, ChunkPos chunk, Blocks& shaft) {
  const bool sky = !lit.blocks({chunk.x, wrap_add(chunk.y, 1), chunk.z});
  const bool open = lit.open_throughout();
  const BlockPos origin = chunk.block_at(0);
  std::size_t n = 0;
  for (std::int32_t z = 0; z < 16; ++z) {
    for (std::int32_t x = 0; x < 16; ++x) {
      auto i = static_cast<std::uint16_t>(x + 16 * 15 + 256 * z);
      std::uint8_t faces = lit.own_faces(i);
      bool falls = (faces & UP_FACE) != 0;
      if (falls && !sky) {
        const BlockPos a = origin.offset(x, 16, z);
        const auto above = lit.faces(a);
        falls = above && (*above & DOWN_FACE) != 0 && vossik_core::light::channel(lit.light(a), SUN) == 15 &&
                lit.own_falloff(i) == 0;
      }
      if (falls && open) {
        for (std::uint16_t k = 0; k < 16; ++k) shaft.set(i - 16u * k);
        n += 16;
        continue;
      }
      for (std::int32_t y = 15; falls; --y) {
        shaft.set(i);
        ++n;
        if (y == 0 || (faces & DOWN_FACE) == 0) break;
        i = static_cast<std::uint16_t>(i - 16);
        faces = lit.own_faces(i);
        falls = (faces & UP_FACE) != 0 && lit.own_falloff(i) == 0;
      }
    }
  }
  return n;
}

// The blocks of a chunk at x, y or z 0 or 15, one set per direction of the face they lie on.
struct Faces {
  std::array<Blocks, 6> on;
  Faces() {
    for (std::size_t i = 0; i < 4096; ++i) {
      const std::size_t at[3] = {i & 15, (i >> 4) & 15, i >> 8};
      for (std::size_t d = 0; d < 6; ++d) {
        if (at[d / 2] == ((d & 1) != 0 ? 15u : 0u)) on[d].set(i);
      }
    }
  }
};

// Queues each block of the chunk that sun 15 falls into and that a flood from it could carry
// further: a block beside one it does not fall into, and a block on the chunk's faces whose
// neighbour across the face would rise even at the smallest loss. The faces toward chunks that
// are not resident are passed over: light does not enter them.
void queue_shaft_edges(Lit& lit, ChunkPos chunk, const Blocks& shaft, FloodQueue& queue) {
  static const Faces faces;
  // Each block whose neighbour in a direction is a shaft block or lies outside the chunk.
  const Blocks beside = ((shaft << 1) | faces.on[0]) & ((shaft >> 1) | faces.on[1]) & ((shaft << 16) | faces.on[2]) &
                        ((shaft >> 16) | faces.on[3]) & ((shaft << 256) | faces.on[4]) & ((shaft >> 256) | faces.on[5]);
  Blocks edges = shaft & ~beside;
  const BlockPos origin = chunk.block_at(0);
  auto block = [&origin](std::size_t i) {
    return origin.offset(static_cast<std::int32_t>(i & 15), static_cast<std::int32_t>((i >> 4) & 15),
                         static_cast<std::int32_t>(i >> 8));
  };
  for (std::size_t d = 0; d < 6; ++d) lit.mark_raising_across(d, shaft & faces.on[d] & ~edges, edges);
  for (std::size_t i = edges._Find_first(); i < 4096; i = edges._Find_next(i)) queue.push_back(block(i));
}

}  // namespace

Lighting::Lighting(LightTables tables) : tables_(std::move(tables)) {
  auto nonzero = [](const auto& v) { return std::any_of(v.begin(), v.end(), [](auto x) { return x != 0; }); };
  any_emits_ = nonzero(tables_.emission);
  any_passes_ = nonzero(tables_.passes_light);
  any_falloff_ = nonzero(tables_.falloff);
}

std::vector<BlockPos> Lighting::shell(ChunkPos chunk) {
  std::vector<BlockPos> out;
  out.reserve(1736);
  for_each_shell_block(chunk, [&out](BlockPos b) { out.push_back(b); });
  return out;
}

Touched Lighting::chunk_loaded_with_fluid(std::string_view domain, const world::World& world, ChunkPos chunk,
                                          const Glowing& glowing) {
  return chunk_loaded_with_fluid(resident_chunks(domain, world), chunk, glowing);
}

Touched Lighting::chunk_loaded_with_fluid(const Chunks* chunks, ChunkPos chunk, const Glowing& glowing) {
  layers_.try_emplace(chunk);
  Touched touched{chunk};

  // A chunk of one opaque, non-emitting whole material needs no pass at all.
  const Chunk* resident = nullptr;
  if (chunks) {
    auto it = chunks->find(chunk);
    if (it != chunks->end()) resident = &it->second;
  }
  if (resident && resident->live() == 1) {
    for (const auto& e : resident->palette()) {
      if (e.count() == 0) continue;
      if (e.kind() == vossik_core::chunk::PaletteEntry::Kind::Whole && e.material() != vossik_core::material::AIR &&
          !passes_of(e.material()) && emission_of(e.material()) == 0) {
        ++solid_skips_;
        roof_over_below(chunks, chunk, touched, glowing);
        compact(touched);
        return touched;
      }
      break;
    }
  }

  {
    Lit lit(*this, chunks, chunk, touched, glowing);
    // Sun 15 that falls straight down from above is set at once, and only the blocks at the
    // edges of those shafts are flooded from; the flood then gives what flooding the whole
    // chunk from darkness gives. A chunk the sun fills throughout stays one uniform value.
    Blocks shaft;
    const std::size_t shafts = open_arrivals_ && resident ? sun_shafts(lit, chunk, shaft) : 0;
    if (shafts == 4096) {
      lit.fill_current(FULL_SUN);
    } else {
      lit.light_only(shaft, FULL_SUN);
    }
    FloodQueue& queue = queue_;
    queue.clear();
    // An emitter just outside shines in as well: its own faces may be closed, so its light
    // would not flood in from its stored value alone.
    if (open_arrivals_) {
      // Only the light that can enter is flooded from; the shell's own light is left alone.
      if (any_emits_) {
        for_each_shell_block(chunk, [&](BlockPos b) {
          if (lit.emission(b) != 0) propagate::seed_emission(lit, b, queue);
        });
      }
      for (std::size_t d = 0; d < 6; ++d) lit.queue_inflow(d, queue);
    } else {
      for_each_shell_block(chunk, [&](BlockPos b) {
        if (any_emits_ && lit.emission(b) != 0) {
          propagate::seed_emission(lit, b, queue);
        } else if (lit.light(b) != 0) {
          queue.push_back(b);
        }
      });
    }
    const BlockPos origin = chunk.block_at(0);
    if (any_emits_ && resident) {
      for (std::int32_t y = 0; y < 16; ++y)
        for (std::int32_t z = 0; z < 16; ++z)
          for (std::int32_t x = 0; x < 16; ++x) propagate::seed_emission(lit, origin.offset(x, y, z), queue);
    }
    if (shafts != 0) {
      queue_shaft_edges(lit, chunk, shaft, queue);
    } else {
      if (resident && !lit.blocks({chunk.x, wrap_add(chunk.y, 1), chunk.z})) {
        for (std::int32_t z = 0; z < 16; ++z) {
          for (std::int32_t x = 0; x < 16; ++x) {
            const BlockPos b = origin.offset(x, 15, z);
            const auto m = lit.faces(b);
            if (!m || (*m & UP_FACE) == 0) continue;
            lit.set_light(b, vossik_core::light::with_channel(lit.light(b), SUN, 15));
            queue.push_back(b);
          }
        }
      }
    }
    lit.flood(queue);
  }
  roof_over_below(chunks, chunk, touched, glowing);
  compact(touched);
  return touched;
}

void Lighting::roof_over_below(std::string_view domain, const world::World& world, ChunkPos chunk, Touched& touched,
                               const Glowing& glowing) {
  roof_over_below(resident_chunks(domain, world), chunk, touched, glowing);
}

void Lighting::roof_over_below(const Chunks* chunks, ChunkPos chunk, Touched& touched, const Glowing& glowing) {
  const ChunkPos below{chunk.x, wrap_add(chunk.y, -1), chunk.z};
  if (layers_.empty() || !layers_.contains(below)) return;
  Lit lit(*this, chunks, below, touched, glowing);
  FloodQueue& border = queue_;
  border.clear();
  const BlockPos origin = chunk.block_at(0);
  for (std::int32_t z = 0; z < 16; ++z) {
    for (std::int32_t x = 0; x < 16; ++x) {
      // b, the top block of the chunk below (the Lit's current chunk), under a, the bottom block
      // of the new chunk.
      const auto ia = static_cast<std::uint16_t>(x + 256 * z);
      const auto ib = static_cast<std::uint16_t>(ia + 16 * 15);
      const std::uint16_t lb = lit.light_near(0, 0, 0, ib);
      if (vossik_core::light::channel(lb, SUN) < 15) continue;
      const auto fa = lit.faces_near(0, 1, 0, ia);
      const auto fb = lit.faces_near(0, 0, 0, ib);
      if (!fa && fb && (*fb & UP_FACE) != 0) continue;
      const BlockPos b = origin.offset(x, -1, z);
      const BlockPos a = origin.offset(x, 0, z);
      if (fa && fb && (*fa & (UP_FACE >> 1)) != 0 && (*fb & UP_FACE) != 0 &&
          vossik_core::light::channel(lit.light_near(0, 1, 0, ia), SUN) == 15 && lit.falloff(b) == 0) {
        continue;
      }
      if (vossik_core::light::channel(lit.emission(b), SUN) == 15) continue;
      lit.set_light(b, static_cast<std::uint16_t>(lb & 0x0FFF));
      if (open_arrivals_) {
        lit.remove(b, SUN, 15, border);
      } else {
        propagate::remove(lit, b, SUN, 15, border);
      }
      border.push_back(a);
      append_open_neighbours(lit, b, border);
    }
  }
  border.retain([&lit](BlockPos p) { return lit.light(p) != 0; });
  lit.flood(border);
}

Touched Lighting::edited_with_fluid(std::string_view domain, const world::World& world, BlockPos block,
                                    const Glowing& glowing) {
  return edited_with_fluid(resident_chunks(domain, world), block, glowing);
}

Touched Lighting::edited_with_fluid(const Chunks* chunks, BlockPos block, const Glowing& glowing) {
  Touched touched;
  {
    Lit lit(*this, chunks, block.chunk(), touched, glowing);
    const std::uint16_t old = lit.light(block);
    std::uint16_t v = lit.emission(block);
    if (under_sky(lit, block)) v = vossik_core::light::with_channel(v, SUN, 15);
    lit.set_light(block, v);
    FloodQueue& queue = queue_;
    queue.clear();
    for (std::size_t c = 0; c < 4; ++c) {
      const std::uint8_t was = vossik_core::light::channel(old, c);
      const std::uint8_t now = vossik_core::light::channel(v, c);
      // Sun the block held may have fallen through it differently before the change, so its
      // sun is taken away and refilled even when the block still sees the sky.
      if (now < was || (c == SUN && was > 0)) propagate::remove(lit, block, c, was, queue);
    }
    append_open_neighbours(lit, block, queue);
    if (v != 0) propagate::seed_emission(lit, block, queue);
    if (lit.light(block) != 0) queue.push_back(block);
    lit.flood(queue);
  }
  compact(touched);
  return touched;
}

std::uint16_t Lighting::at(BlockPos block) const {
  if (layers_.empty()) return 0;
  auto it = layers_.find(block.chunk());
  return it == layers_.end() ? 0 : it->second.get(block.local_index());
}

const LightLayer* Lighting::layer(ChunkPos chunk) const {
  auto it = layers_.find(chunk);
  return it == layers_.end() ? nullptr : &it->second;
}

void Lighting::compact(const Touched& touched) {
  for (const ChunkPos c : touched) {
    auto it = layers_.find(c);
    if (it == layers_.end() || it->second.is_uniform()) continue;
    const auto values = it->second.values();
    if (all_equal(values)) it->second = LightLayer::uniform(values[0]);
  }
}

bool Lighting::unload(ChunkPos chunk) { return layers_.erase(chunk) > 0; }

}  // namespace vossik_server::light
