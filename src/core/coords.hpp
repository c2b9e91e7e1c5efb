// The integer position types of the world and the index orders inside a chunk and a block.
//
// ChunkPos counts chunks, BlockPos blocks and SubNodePos cells (three per block edge, 48 per
// chunk edge). Every conversion between them rounds toward negative infinity, so negative
// coordinates land in the chunk and block below them, never in 0.
#pragma once

#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <tuple>

#include <fmt/format.h>

#include "core/compact.hpp"

namespace vossik_core::chunk {
// Blocks along each edge of a chunk.
inline constexpr std::int32_t CHUNK_SIDE = 16;
// Blocks in a chunk.
inline constexpr std::size_t CHUNK_VOLUME = 4096;
}  // namespace vossik_core::chunk

namespace vossik_core::block {
// Cells along each edge of a block.
inline constexpr std::int32_t CELLS_PER_AXIS = 3;
// Cells in a block.
inline constexpr std::size_t CELLS_PER_BLOCK = 27;
// The mask of a block with all 27 cells filled: the low 27 bits.
inline constexpr std::uint32_t FULL_MASK = 0x7FFFFFF;
}  // namespace vossik_core::block

namespace vossik_core::coords {

// Cells along each edge of a chunk.
inline constexpr std::int32_t CELLS_PER_CHUNK_SIDE = 48;

// Two's complement wrapping arithmetic: positions far out of any world must still convert
// without undefined behaviour.
constexpr std::int32_t wrapping_add(std::int32_t a, std::int32_t b) {
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(a) + static_cast<std::uint32_t>(b));
}
constexpr std::int32_t wrapping_mul(std::int32_t a, std::int32_t b) {
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(a) * static_cast<std::uint32_t>(b));
}

struct BlockPos;
struct SubNodePos;

// A chunk's coordinates; the chunk covers blocks 16·x to 16·x + 15 on each axis.
struct ChunkPos {
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::int32_t z = 0;

  // Lexicographic on (x, y, z), each as a signed integer.
  friend constexpr auto operator<=>(const ChunkPos&, const ChunkPos&) = default;

  // The chunk's lowest corner block (16·x, 16·y, 16·z).
  [[nodiscard]] constexpr BlockPos origin() const;
  // The block at a local index 0..4095 of this chunk.
  [[nodiscard]] constexpr BlockPos block_at(std::uint16_t local_index) const;
  // This position moved by a whole number of chunks on each axis.
  [[nodiscard]] constexpr ChunkPos offset(std::int32_t dx, std::int32_t dy, std::int32_t dz) const {
    return {wrapping_add(x, dx), wrapping_add(y, dy), wrapping_add(z, dz)};
  }

  void encode(compact::Writer& w) const;
  static compact::Result<ChunkPos> decode(compact::Reader& r);
  // The fields in wire order (x, y, z as zig-zag varints), for writers of whole messages.
  auto compact_fields() const { return std::tie(x, y, z); }
  auto compact_fields() { return std::tie(x, y, z); }
};

// A block's world coordinates.
struct BlockPos {
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::int32_t z = 0;

  friend constexpr auto operator<=>(const BlockPos&, const BlockPos&) = default;

  // The chunk holding this block: each coordinate shifted right by 4.
  [[nodiscard]] constexpr ChunkPos chunk() const { return {x >> 4, y >> 4, z >> 4}; }
  // The block's index inside its chunk: (x & 15) + 16·(y & 15) + 256·(z & 15).
  [[nodiscard]] constexpr std::uint16_t local_index() const {
    return static_cast<std::uint16_t>((x & 15) + 16 * (y & 15) + 256 * (z & 15));
  }
  // The block's first (lowest) cell (3·x, 3·y, 3·z).
  [[nodiscard]] constexpr SubNodePos first_cell() const;
  // The cell at a cell index 0..26 of this block.
  [[nodiscard]] constexpr SubNodePos cell_at(std::uint8_t cell_index) const;
  [[nodiscard]] constexpr BlockPos offset(std::int32_t dx, std::int32_t dy, std::int32_t dz) const {
    return {wrapping_add(x, dx), wrapping_add(y, dy), wrapping_add(z, dz)};
  }

  void encode(compact::Writer& w) const;
  static compact::Result<BlockPos> decode(compact::Reader& r);
  // The fields in wire order (x, y, z as zig-zag varints), for writers of whole messages.
  auto compact_fields() const { return std::tie(x, y, z); }
  auto compact_fields() { return std::tie(x, y, z); }
};

// A cell's world coordinates, three cells per block edge.
struct SubNodePos {
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::int32_t z = 0;

  friend constexpr auto operator<=>(const SubNodePos&, const SubNodePos&) = default;

  // The block holding this cell: floor(c / 3) on each axis.
  [[nodiscard]] constexpr BlockPos block() const;
  // The chunk holding this cell: floor(c / 48) on each axis.
  [[nodiscard]] constexpr ChunkPos chunk() const;
  // The cell's index inside its block: (x mod 3) + 3·(y mod 3) + 9·(z mod 3).
  [[nodiscard]] constexpr std::uint8_t cell_index() const;
  [[nodiscard]] constexpr SubNodePos offset(std::int32_t dx, std::int32_t dy, std::int32_t dz) const {
    return {wrapping_add(x, dx), wrapping_add(y, dy), wrapping_add(z, dz)};
  }

  void encode(compact::Writer& w) const;
  static compact::Result<SubNodePos> decode(compact::Reader& r);
  // The fields in wire order (x, y, z as zig-zag varints), for writers of whole messages.
  auto compact_fields() const { return std::tie(x, y, z); }
  auto compact_fields() { return std::tie(x, y, z); }
};

// floor(a / b) and its remainder 0..b-1 for a positive divisor.
constexpr std::int32_t floor_div(std::int32_t a, std::int32_t b) {
  const std::int32_t q = a / b;
  return (a % b < 0) ? q - 1 : q;
}
constexpr std::int32_t floor_mod(std::int32_t a, std::int32_t b) {
  const std::int32_t r = a % b;
  return r < 0 ? r + b : r;
}

// Local block index lx + 16·ly + 256·lz for local coordinates 0..15.
constexpr std::uint16_t local_index(std::uint32_t lx, std::uint32_t ly, std::uint32_t lz) {
  return static_cast<std::uint16_t>(lx + 16 * ly + 256 * lz);
}
// The local coordinates of a local block index 0..4095.
struct LocalXyz {
  std::uint8_t x, y, z;
};
constexpr LocalXyz local_xyz(std::uint16_t index) {
  return {static_cast<std::uint8_t>(index & 15), static_cast<std::uint8_t>((index >> 4) & 15),
          static_cast<std::uint8_t>((index >> 8) & 15)};
}
// Cell index cx + 3·cy + 9·cz for cell offsets 0..2.
constexpr std::uint8_t cell_index(std::uint32_t cx, std::uint32_t cy, std::uint32_t cz) {
  return static_cast<std::uint8_t>(cx + 3 * cy + 9 * cz);
}
// The cell offsets of a cell index 0..26.
constexpr LocalXyz cell_xyz(std::uint8_t index) {
  return {static_cast<std::uint8_t>(index % 3), static_cast<std::uint8_t>((index / 3) % 3),
          static_cast<std::uint8_t>(index / 9)};
}

constexpr BlockPos ChunkPos::origin() const { return {wrapping_mul(x, 16), wrapping_mul(y, 16), wrapping_mul(z, 16)}; }
constexpr BlockPos ChunkPos::block_at(std::uint16_t i) const {
  const LocalXyz l = local_xyz(i);
  return origin().offset(l.x, l.y, l.z);
}
constexpr SubNodePos BlockPos::first_cell() const {
  return {wrapping_mul(x, 3), wrapping_mul(y, 3), wrapping_mul(z, 3)};
}
constexpr SubNodePos BlockPos::cell_at(std::uint8_t i) const {
  const LocalXyz c = cell_xyz(i);
  return first_cell().offset(c.x, c.y, c.z);
}
constexpr BlockPos SubNodePos::block() const { return {floor_div(x, 3), floor_div(y, 3), floor_div(z, 3)}; }
constexpr ChunkPos SubNodePos::chunk() const { return {floor_div(x, 48), floor_div(y, 48), floor_div(z, 48)}; }
constexpr std::uint8_t SubNodePos::cell_index() const {
  return static_cast<std::uint8_t>(floor_mod(x, 3) + 3 * floor_mod(y, 3) + 9 * floor_mod(z, 3));
}

namespace detail {
constexpr std::size_t hash3(std::int32_t x, std::int32_t y, std::int32_t z) {
  // Mixes the three coordinates into one 64-bit value (splitmix64 finaliser).
  std::uint64_t h = static_cast<std::uint32_t>(x);
  h = h * 0x9E3779B97F4A7C15ull ^ static_cast<std::uint32_t>(y);
  h = h * 0x9E3779B97F4A7C15ull ^ static_cast<std::uint32_t>(z);
  h ^= h >> 30;
  h *= 0xBF58476D1CE4E5B9ull;
  h ^= h >> 27;
  h *= 0x94D049BB133111EBull;
  h ^= h >> 31;
  return static_cast<std::size_t>(h);
}
}  // namespace detail

}  // namespace vossik_core::coords

template <>
struct std::hash<vossik_core::coords::ChunkPos> {
  std::size_t operator()(const vossik_core::coords::ChunkPos& p) const noexcept {
    return vossik_core::coords::detail::hash3(p.x, p.y, p.z);
  }
};
template <>
struct std::hash<vossik_core::coords::BlockPos> {
  std::size_t operator()(const vossik_core::coords::BlockPos& p) const noexcept {
    return vossik_core::coords::detail::hash3(p.x, p.y, p.z);
  }
};
template <>
struct std::hash<vossik_core::coords::SubNodePos> {
  std::size_t operator()(const vossik_core::coords::SubNodePos& p) const noexcept {
    return vossik_core::coords::detail::hash3(p.x, p.y, p.z);
  }
};

// Debug text: the type name and its fields in braces, as in `ChunkPos { x: 1, y: -2, z: 3 }`.
// It is what log lines show for a position.
namespace vossik_core::coords::detail {
struct PosFormatter {
  constexpr auto parse(fmt::format_parse_context& ctx) { return ctx.begin(); }
};
}  // namespace vossik_core::coords::detail

template <>
struct fmt::formatter<vossik_core::coords::ChunkPos> : vossik_core::coords::detail::PosFormatter {
  auto format(const vossik_core::coords::ChunkPos& p, fmt::format_context& ctx) const {
    return fmt::format_to(ctx.out(), "ChunkPos {{ x: {}, y: {}, z: {} }}", p.x, p.y, p.z);
  }
};
template <>
struct fmt::formatter<vossik_core::coords::BlockPos> : vossik_core::coords::detail::PosFormatter {
  auto format(const vossik_core::coords::BlockPos& p, fmt::format_context& ctx) const {
    return fmt::format_to(ctx.out(), "BlockPos {{ x: {}, y: {}, z: {} }}", p.x, p.y, p.z);
  }
};
template <>
struct fmt::formatter<vossik_core::coords::SubNodePos> : vossik_core::coords::detail::PosFormatter {
  auto format(const vossik_core::coords::SubNodePos& p, fmt::format_context& ctx) const {
    return fmt::format_to(ctx.out(), "SubNodePos {{ x: {}, y: {}, z: {} }}", p.x, p.y, p.z);
  }
};
