/*
 * Builds level-of-detail summaries of a chunk and picks which level to show at a given distance.
 * Summary::of_wet gives each block one material, summarised once per palette entry, and a showing
 * fluid fills blocks that are air. coarser halves the side by taking a majority over each 2 × 2 ×
 * 2 group, and chain_wet repeats it until coarser refuses. Rings maps a distance to a detail level
 * and holds the previous level near a boundary. codec::encode writes two header bytes and then the
 * 16-bit ids, zstd-compressed when that works.
 */
#include "core/lod.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <limits>

#include "core/zstd.hpp"

namespace vossik_core::lod {

namespace {

using material::AIR;
using material::MaterialId;

// The most common value among `values` (no air in them); ties go to the smaller id.
template <std::size_t N>
MaterialId most_common(const std::array<MaterialId, N>& values, std::size_t n) {
  // Counts each distinct value once, starting from its first occurrence. n of 0 gives AIR, and {5,
  // 3, 5, 3} gives 3, a tie broken toward the smaller id.
  MaterialId best = AIR;
  std::size_t best_count = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const MaterialId v = values[i];
    bool seen = false;
    for (std::size_t j = 0; j < i && !seen; ++j) seen = values[j] == v;
    if (seen) continue;
    std::size_t count = 0;
    for (std::size_t j = i; j < n; ++j) count += values[j] == v ? 1 : 0;
    if (count > best_count || (count == best_count && v < best)) {
      best = v;
      best_count = count;
    }
  }
  return best;
}

// A block's summary cell from its 27 cells.
MaterialId summarise_cells(const block::Cells& cells) {
  std::array<MaterialId, 27> solid{};
  std::size_t n = 0;
  for (MaterialId c : cells) {
    if (c != AIR) solid[n++] = c;
  }
  // Needs more than 8 solid cells out of 27: 9 stone and 18 air gives stone, while 8 stone gives
  // AIR.
  return n > 8 ? most_common(solid, n) : AIR;
}

MaterialId summarise_entry(const chunk::Chunk& chunk, const chunk::PaletteEntry& e) {
  switch (e.kind()) {
    case chunk::PaletteEntry::Kind::Whole: return e.material();
    case chunk::PaletteEntry::Kind::Partial:
      // One material: it is the most common whenever more than 8 cells hold it.
      return block::mask_cells(e.mask()) > 8 ? e.material() : AIR;
    case chunk::PaletteEntry::Kind::Mixed: break;
  }
  // Mixed entries keep their own cells in the chunk's mixed rows, found by slot.
  return summarise_cells(chunk.mixed().rows()[e.slot()]);
}

// A fluid shows in a summary only at this volume or more.
constexpr std::uint16_t FLUID_SHOWS_AT = 14;

}  // namespace

Summary Summary::of_wet(const chunk::Chunk& chunk, const fluid::layer::FluidLayer& layer, const fluid::Fluids& fluids) {
  // One summary value per palette entry in use, then one lookup per block.
  const auto palette = chunk.palette();
  // Entries with a count of 0 are never summarised and stay AIR.
  std::vector<MaterialId> by_entry(palette.size(), AIR);
  for (std::size_t k = 0; k < palette.size(); ++k) {
    if (palette[k].count() > 0) by_entry[k] = summarise_entry(chunk, palette[k]);
  }
  Summary s;
  s.level = 1;
  s.cells.resize(chunk::CHUNK_VOLUME);
  const auto& index = chunk.index();
  const bool wet = !layer.is_dry();
  for (std::size_t i = 0; i < chunk::CHUNK_VOLUME; ++i) {
    MaterialId cell = by_entry[index.get(i)];
    if (cell == AIR && wet) {
      const fluid::Fluid state = layer.get(i);
      // The fluid state holds the volume in its low 5 bits and the id in the next 8. Id 0 means no
      // fluid, and an id that fluids does not know leaves the block as air.
      const auto volume = static_cast<std::uint16_t>(state & 0x1F);
      const auto id = static_cast<std::uint8_t>((state >> 5) & 0xFF);
      if (id != 0 && volume >= FLUID_SHOWS_AT) {
        if (const fluid::Registered* f = fluids.get(id)) cell = f->material;
      }
    }
    s.cells[i] = cell;
  }
  return s;
}

std::optional<Summary> Summary::coarser() const {
  // Only levels from MIN_LEVEL up to, but not including, MAX_LEVEL coarsen, and only when cells
  // holds exactly side³ values.
  if (level < MIN_LEVEL || level >= MAX_LEVEL) return std::nullopt;
  const std::uint32_t side = side_of(level);
  if (cells.size() != static_cast<std::size_t>(side) * side * side) return std::nullopt;
  const std::uint32_t t = side / 2;
  Summary next;
  next.level = static_cast<std::uint8_t>(level + 1);
  next.cells.resize(static_cast<std::size_t>(t) * t * t);
  std::size_t out = 0;
  for (std::uint32_t z = 0; z < t; ++z) {
    for (std::uint32_t y = 0; y < t; ++y) {
      for (std::uint32_t x = 0; x < t; ++x) {
        std::array<MaterialId, 8> solid{};
        std::size_t n = 0;
        for (std::uint32_t k = 0; k < 2; ++k) {
          for (std::uint32_t j = 0; j < 2; ++j) {
            for (std::uint32_t i = 0; i < 2; ++i) {
              // Cells are laid out x fastest, then y, then z.
              const MaterialId c = cells[(2 * x + i) + side * (2 * y + j) + side * side * (2 * z + k)];
              if (c != AIR) solid[n++] = c;
            }
          }
        }
        // At least 4 of the 8 must be solid: 4 stone and 4 air gives stone, while 3 stone gives
        // AIR.
        next.cells[out++] = n >= 4 ? most_common(solid, n) : AIR;
      }
    }
  }
  return next;
}

std::vector<Summary> Summary::chain_wet(const chunk::Chunk& chunk, const fluid::layer::FluidLayer& layer,
                                        const fluid::Fluids& fluids) {
  std::vector<Summary> chain;
  chain.reserve(MAX_LEVEL);
  chain.push_back(of_wet(chunk, layer, fluids));
  while (auto next = chain.back().coarser()) chain.push_back(std::move(*next));
  return chain;
}

Detail Rings::level_of(std::uint32_t distance) const {
  // A width of 0 is treated as 1. Beyond the width, the level is bit_width(distance / w), capped
  // at MAX_LEVEL: with w 4, distance 5 gives level 1, 8 gives 2, and 16 to 31 give 3.
  const std::uint32_t w = std::max<std::uint32_t>(width, 1);
  if (distance <= w) return Detail::full();
  const auto bits = static_cast<std::uint8_t>(std::bit_width(distance / w));
  return Detail::summary(std::min<std::uint8_t>(MAX_LEVEL, bits));
}

Detail Rings::stable_level(std::optional<Detail> previous, std::uint32_t distance) const {
  const Detail now = level_of(distance);
  if (!previous || now == *previous) return now;
  // A new level is taken only if it also holds margin blocks nearer and farther; otherwise the
  // previous level stays. With w 4, margin 2 and previous level 1, distance 8 gives level 2, but 6
  // still gives 1, so level 1 stays. At distance 10, both 8 and 12 give 2, and it switches.
  const std::uint32_t lower = distance > margin ? distance - margin : 0;
  // Saturates at the uint32 maximum instead of wrapping.
  const std::uint32_t upper = margin > std::numeric_limits<std::uint32_t>::max() - distance
                                  ? std::numeric_limits<std::uint32_t>::max()
                                  : distance + margin;
  if (level_of(lower) == now && level_of(upper) == now) return now;
  return *previous;
}

namespace codec {

std::vector<std::uint8_t> encode(const Summary& summary) {
  std::vector<std::uint8_t> raw(summary.cells.size() * 2);
  for (std::size_t i = 0; i < summary.cells.size(); ++i) {
    // Each id is written low byte first.
    raw[2 * i] = static_cast<std::uint8_t>(summary.cells[i] & 0xFF);
    raw[2 * i + 1] = static_cast<std::uint8_t>(summary.cells[i] >> 8);
  }
  std::vector<std::uint8_t> out{FORMAT_VERSION, summary.level};
  // If compression fails, the output is cut back to the two header bytes and the raw bytes follow
  // uncompressed.
  if (!zstd::compress_append(out, raw)) {
    out.resize(2);
    out.insert(out.end(), raw.begin(), raw.end());
  }
  return out;
}

}  // namespace codec
}  // namespace vossik_core::lod
