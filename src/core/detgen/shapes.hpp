// The shape rasteriser: paths (chains of capsules whose radius runs linearly along each
// segment), ellipsoids and named cells, cut into the cell grid (3 × 3 × 3 cells a block) and
// gathered by priority into a schematic.
//
// All arithmetic is in 64-bit floats in a fixed operation order, so a shape list gives the
// same schematic on every machine. A shape visits every cell of its box (z outermost, then y,
// then x); each z layer's cells are reported to the meter before the layer is visited, so a
// caller with a budget stops a huge shape within one layer of its limit. The raster holds
// only covered blocks.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <variant>
#include <vector>

#include "core/detgen/buffer.hpp"
#include "core/detgen/meter.hpp"
#include "core/material.hpp"

namespace vossik_core::detgen::shapes {

using material::MaterialId;

// Points of a path: x, y, z (blocks from the root) and the radius there.
struct Path {
  MaterialId material = 0;
  std::int32_t priority = 0;
  double rough = 0.0;
  std::vector<std::array<double, 4>> points;  // at least two
};

struct Ellipsoid {
  MaterialId material = 0;
  std::int32_t priority = 0;
  std::array<double, 3> centre{};
  std::array<double, 3> radii{};  // each above zero
  double rough = 0.0;
};

// The cells a mask names in one block.
struct Cells {
  MaterialId material = 0;
  std::array<std::int32_t, 3> at{};
  std::uint32_t mask = 0;  // low 27 bits
  std::int32_t priority = 0;
};

using Shape = std::variant<Path, Ellipsoid, Cells>;

// Covered cells by block: each of a block's 27 entries keeps the material of the highest
// priority offered, the later of equal priorities. Growth is reported to the meter.
class Raster {
 public:
  explicit Raster(meter::Meter& meter = meter::unmetered());

  // Offers cell (x, y, z) of the cell grid. Its block is floor(c / 3) cut to 32 bits.
  void put(std::int64_t x, std::int64_t y, std::int64_t z, MaterialId material, std::int32_t priority);
  // The schematic: blocks by offset ascending (dx, then dy, then dz), each block's cells
  // grouped by material in order of first appearance.
  [[nodiscard]] buffer::Schematic finish() &&;

 private:
  struct Key {
    std::int32_t x;
    std::int32_t y;
    std::int32_t z;
    friend bool operator==(const Key&, const Key&) = default;
  };
  struct Block {
    std::array<std::int32_t, 27> priority;
    std::array<MaterialId, 27> material;
    std::uint32_t present = 0;
  };
  Block& block_of(Key key);
  void grow();

  meter::Meter* meter_;
  std::vector<Key> keys_;      // per block, in the order added
  std::vector<Block> blocks_;  // per block
  // Open addressing: block index + 1, 0 empty; the size a power of two.
  std::vector<std::uint32_t> table_;
  Key last_{0, 0, 0};
  std::uint32_t last_index_ = 0;
  bool has_last_ = false;
};

// Cuts `shapes` in order into a raster and finishes it; no covered cell gives an empty
// schematic.
[[nodiscard]] buffer::Schematic rasterise(std::span<const Shape> shapes, meter::Meter& meter = meter::unmetered());

// The roughness step k (-4..4) of cell (x, y, z), drawn from a hash of its coordinates alone;
// a rough shape tests the cell with the factor ((k × rough) × 0.25) + 1.
[[nodiscard]] std::int32_t rough_step(std::int64_t x, std::int64_t y, std::int64_t z);

}  // namespace vossik_core::detgen::shapes
