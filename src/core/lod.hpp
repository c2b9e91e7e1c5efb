// Level-of-detail summaries: a chunk reduced to a cube of one material id per cell, levels 1
// to 5 of side 16, 8, 4, 2 and 1, for clients drawing distant terrain; and the distance bands
// that pick the detail a chunk is sent at.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "core/chunk.hpp"
#include "core/fluid/layer.hpp"
#include "core/fluid/registry.hpp"
#include "core/material.hpp"

namespace vossik_core::lod {

inline constexpr std::uint8_t MIN_LEVEL = 1;
inline constexpr std::uint8_t MAX_LEVEL = 5;

// The side of a level's cube: 16 >> (level - 1).
[[nodiscard]] constexpr std::uint32_t side_of(std::uint8_t level) { return 16u >> (level - 1u); }

struct Summary {
  // side³ cells, index x + side·y + side²·z; runtime ids when built.
  std::vector<material::MaterialId> cells;
  std::uint8_t level = 1;

  friend bool operator==(const Summary&, const Summary&) = default;

  // Level 1: one cell per block. A whole block gives its material; a partial or mixed block
  // its most common non-air material when more than 8 of its cells are filled (ties to the
  // smaller id), else air. An air cell over a block holding at least 14 cells of a
  // registered fluid becomes the material that fluid is drawn as.
  static Summary of_wet(const chunk::Chunk& chunk, const fluid::layer::FluidLayer& layer, const fluid::Fluids& fluids);
  // The next level: each cell from 8 cells of this one, air when fewer than 4 of them are
  // filled, else their most common value (ties to the smaller id). None past level 5.
  [[nodiscard]] std::optional<Summary> coarser() const;
  // Levels 1 to 5 in order.
  static std::vector<Summary> chain_wet(const chunk::Chunk& chunk, const fluid::layer::FluidLayer& layer,
                                        const fluid::Fluids& fluids);
};

struct Detail {
  enum class Kind : std::uint8_t { Full, Summary };
  Kind kind = Kind::Full;
  std::uint8_t level = 0;  // 1 to 5 for Summary

  static constexpr Detail full() { return {Kind::Full, 0}; }
  static constexpr Detail summary(std::uint8_t level) { return {Kind::Summary, level}; }
  friend bool operator==(const Detail&, const Detail&) = default;
};

// Distance bands of `width` chunks with a hysteresis `margin`.
struct Rings {
  std::uint32_t width = 1;  // at least 1
  std::uint32_t margin = 0;

  // Full within one band, then summary levels by the bit length of distance / width.
  [[nodiscard]] Detail level_of(std::uint32_t distance) const;
  // The detail to give a chunk now: a new detail only once the distance is more than
  // `margin` past the band's edge.
  [[nodiscard]] Detail stable_level(std::optional<Detail> previous, std::uint32_t distance) const;
};

namespace codec {
inline constexpr std::uint8_t FORMAT_VERSION = 1;
// Byte 0 the format version, byte 1 the level, then one zstd frame (level 3) of the cells as
// little-endian u16 (the raw cells when the compressor fails).
[[nodiscard]] std::vector<std::uint8_t> encode(const Summary& summary);
}  // namespace codec

}  // namespace vossik_core::lod
