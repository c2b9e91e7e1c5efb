/*
 * Turns a list of shapes (paths of radius-tapered segments, ellipsoids, and raw cell masks) into a
 * schematic at a resolution of three cells per block along each axis. Each shape visits the cells
 * of a bounding box and offers the covered ones to a Raster. The Raster keeps one 27-cell block
 * per block offset, found through an open-addressing table. Where cells overlap, a lower priority
 * never replaces a higher one. finish then sorts the blocks and emits one StampBlock per (block,
 * material) pair. The meter is charged for each z layer of work, and for heap growth before the
 * growth happens.
 */
#include "core/detgen/shapes.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>

#include "core/num.hpp"

namespace vossik_core::detgen::shapes {

namespace {

using buffer::Schematic;
using buffer::StampBlock;

constexpr std::uint64_t U64_MAX = std::numeric_limits<std::uint64_t>::max();

// floor(v) as a signed 64-bit integer: truncation saturating at the bounds (NaN 0), less one
// where the truncation lies above v.
std::int64_t floor_cell(double v) {
  // Truncation rounds toward zero, so negative fractions need the correction below. For example,
  // -1.5 truncates to -1, which lies above -1.5, so the result is -2; 2.7 gives 2.
  const std::int64_t t = num::saturating_cast<std::int64_t>(v);
  if (static_cast<double>(t) > v && t != std::numeric_limits<std::int64_t>::min()) return t - 1;
  return t;
}

// A box of cells, inclusive on every axis.
struct Box {
  std::array<std::int64_t, 3> lo;
  std::array<std::int64_t, 3> hi;

  [[nodiscard]] bool empty() const { return lo[0] > hi[0] || lo[1] > hi[1] || lo[2] > hi[2]; }
  // The number of cells, saturating.
  [[nodiscard]] std::uint64_t volume() const {
    if (empty()) return 0;
    std::uint64_t v = 1;
    for (std::size_t a = 0; a < 3; ++a) {
      // The difference is taken in unsigned arithmetic, so a box from INT64_MIN to INT64_MAX does
      // not overflow. Only that span reaches U64_MAX, and its count of 2^64 saturates.
      const std::uint64_t span = static_cast<std::uint64_t>(hi[a]) - static_cast<std::uint64_t>(lo[a]);
      const std::uint64_t n = span == U64_MAX ? U64_MAX : span + 1;
      v = n != 0 && v > U64_MAX / n ? U64_MAX : v * n;
    }
    return v;
  }
};

// The box from lower and upper values in cells on each axis.
Box box_of(const std::array<double, 3>& v_lo, const std::array<double, 3>& v_hi) {
  Box b{};
  for (std::size_t a = 0; a < 3; ++a) {
    b.lo[a] = floor_cell(v_lo[a]);
    b.hi[a] = floor_cell(v_hi[a]);
  }
  return b;
}

// The centre of cell c along one axis, in blocks.
double centre(std::int64_t c) { return (static_cast<double>(c) + 0.5) / 3.0; }

double factor_of(std::int64_t x, std::int64_t y, std::int64_t z, double rough) {
  // rough_step lies in -4..4, so the factor lies in 1 - rough .. 1 + rough. With rough 1, that is
  // 0..2.
  return ((static_cast<double>(rough_step(x, y, z)) * rough) * 0.25) + 1.0;
}

// Visits every cell of the box (z, then y, then x, ascending), reporting each z layer's
// cells before it visits them (a caller's budget and clock are checked that often);
// `f(x, y, z)` answers whether the cell is covered, and covered cells are offered.
template <class F>
void cut(Raster& raster, meter::Meter& meter, const Box& box, MaterialId material, std::int32_t priority, F&& f) {
  if (box.empty()) {
    meter.work(0);
    return;
  }
  // Flattening z to a single value makes volume() count the cells of one x-y layer.
  const Box layer{{box.lo[0], box.lo[1], 0}, {box.hi[0], box.hi[1], 0}};
  const std::uint64_t layer_cells = layer.volume();
  // Each loop breaks on reaching hi instead of testing <= hi, so a bound at INT64_MAX never needs
  // an increment past it.
  for (std::int64_t z = box.lo[2];; ++z) {
    meter.work(layer_cells);
    for (std::int64_t y = box.lo[1];; ++y) {
      for (std::int64_t x = box.lo[0];; ++x) {
        if (f(x, y, z)) raster.put(x, y, z, material, priority);
        if (x == box.hi[0]) break;
      }
      if (y == box.hi[1]) break;
    }
    if (z == box.hi[2]) break;
  }
}

void cut_ellipsoid(Raster& raster, meter::Meter& meter, const Ellipsoid& e) {
  // The rough test compares a squared distance with a factor of at most 1 + |rough|. The radius
  // therefore grows by at most its square root, and scaling by g keeps every acceptable cell
  // inside the box.
  const double g = std::fabs(e.rough) + 1.0;
  std::array<double, 3> v_lo{};
  std::array<double, 3> v_hi{};
  for (std::size_t a = 0; a < 3; ++a) {
    const double rg = e.radii[a] * g;
    // This is the inverse of centre(). A block value b maps to cell 3b - 0.5. For example, a
    // centre of 2 with radius 1 gives cells floor(2.5) = 2 to floor(8.5) = 8.
    v_lo[a] = ((e.centre[a] - rg) * 3.0) - 0.5;
    v_hi[a] = ((rg + e.centre[a]) * 3.0) - 0.5;
  }
  const bool rough = e.rough != 0.0;
  cut(raster, meter, box_of(v_lo, v_hi), e.material, e.priority, [&](std::int64_t x, std::int64_t y, std::int64_t z) {
    const double tx = (centre(x) - e.centre[0]) / e.radii[0];
    const double ty = (centre(y) - e.centre[1]) / e.radii[1];
    const double tz = (centre(z) - e.centre[2]) / e.radii[2];
    const double s = ((tx * tx) + (ty * ty)) + (tz * tz);
    return rough ? s <= factor_of(x, y, z, e.rough) : s <= 1.0;
  });
}

void cut_segment(Raster& raster, meter::Meter& meter, const Path& p, const std::array<double, 4>& p0,
                 const std::array<double, 4>& p1) {
  // The margin covers the larger end radius grown by the largest rough factor, plus 0.01.
  const double m = (std::fmax(p0[3], p1[3]) * (std::fabs(p.rough) + 1.0)) + 0.01;
  std::array<double, 3> v_lo{};
  std::array<double, 3> v_hi{};
  std::array<double, 3> d{};
  for (std::size_t a = 0; a < 3; ++a) {
    v_lo[a] = ((std::fmin(p0[a], p1[a]) - m) * 3.0) - 0.5;
    v_hi[a] = ((std::fmax(p0[a], p1[a]) + m) * 3.0) - 0.5;
    d[a] = p1[a] - p0[a];
  }
  const double dr = p1[3] - p0[3];
  const double l2 = ((d[0] * d[0]) + (d[1] * d[1])) + (d[2] * d[2]);
  const bool rough = p.rough != 0.0;
  cut(raster, meter, box_of(v_lo, v_hi), p.material, p.priority, [&](std::int64_t x, std::int64_t y, std::int64_t z) {
    const double ox = centre(x) - p0[0];
    const double oy = centre(y) - p0[1];
    const double oz = centre(z) - p0[2];
    double t = 0.0;
    // When both points coincide, t stays 0 and the segment acts as a sphere around p0.
    if (l2 > 0.0) {
      // This projects the cell centre onto the segment. Clamping t to 0..1 picks the nearest point
      // on the segment itself rather than on its extended line.
      t = (((d[0] * ox) + (d[1] * oy)) + (d[2] * oz)) / l2;
      if (t < 0.0)
        t = 0.0;
      else if (t > 1.0)
        t = 1.0;
    }
    const double ex = ox - (d[0] * t);
    const double ey = oy - (d[1] * t);
    const double ez = oz - (d[2] * t);
    const double d2 = ((ex * ex) + (ey * ey)) + (ez * ez);
    // The radius is interpolated linearly from p0's radius to p1's.
    const double rt = (dr * t) + p0[3];
    if (!rough) return (rt * rt) >= d2;
    const double fr = factor_of(x, y, z, p.rough) * rt;
    return (fr * fr) >= d2;
  });
}

void cut_cells(Raster& raster, meter::Meter& meter, const Cells& c) {
  meter.work(27);
  // Bits above the 27 cells of a block are ignored.
  const std::uint32_t mask = c.mask & buffer::FULL_MASK;
  for (std::int64_t i = 0; i < 27; ++i) {
    if (((mask >> i) & 1u) == 0) continue;
    // Bit i sits at x = i % 3, y = (i / 3) % 3, z = i / 9 within block c.at. For example, bit 14
    // is at (2, 1, 1).
    raster.put(3 * std::int64_t{c.at[0]} + i % 3, 3 * std::int64_t{c.at[1]} + (i / 3) % 3,
               3 * std::int64_t{c.at[2]} + i / 9, c.material, c.priority);
  }
}

// The raster table's hash of a block offset.
std::uint64_t key_hash(std::int32_t x, std::int32_t y, std::int32_t z) {
  std::uint64_t h =
      (std::uint64_t{static_cast<std::uint32_t>(x)} | (std::uint64_t{static_cast<std::uint32_t>(y)} << 32)) *
      0x9E3779B97F4A7C15ull;
  h ^= std::uint64_t{static_cast<std::uint32_t>(z)} * 0xC2B2AE3D27D4EB4Full;
  return h ^ (h >> 29);
}

// Heap bytes of one raster block with its key.
constexpr std::size_t BLOCK_BYTES =
    sizeof(std::array<std::int32_t, 3>) + 27 * (sizeof(std::int32_t) + sizeof(MaterialId)) + 4;

}  // namespace

std::int32_t rough_step(std::int64_t x, std::int64_t y, std::int64_t z) {
  std::uint64_t h = (static_cast<std::uint64_t>(x) * 0x9E3779B97F4A7C15ull) ^
                    (static_cast<std::uint64_t>(y) * 0xC2B2AE3D27D4EB4Full) ^
                    (static_cast<std::uint64_t>(z) * 0x165667B19E3779F9ull);
  h ^= h >> 29;
  h *= 0xBF58476D1CE4E5B9ull;
  // The value % 9 is 0..8, so the step is -4..4. It depends only on the cell, so the same cell
  // always gets the same roughness.
  return static_cast<std::int32_t>((h ^ (h >> 32)) % 9) - 4;
}

Raster::Raster(meter::Meter& meter) : meter_(&meter) {}

void Raster::grow() {
  // Blocks and keys grow together; the table stays at most half full.
  if (blocks_.size() == blocks_.capacity()) {
    // Capacity starts at 64 and doubles. The meter is charged for the added bytes before reserving
    // them.
    const std::size_t capacity = std::max<std::size_t>(64, blocks_.capacity() * 2);
    meter_->hold((capacity - blocks_.capacity()) * BLOCK_BYTES);
    blocks_.reserve(capacity);
    keys_.reserve(capacity);
  }
  // The table is rebuilt only when one more block would make it more than half full. This keeps
  // probing short and guarantees that probing finds an empty slot.
  if ((blocks_.size() + 1) * 2 <= table_.size()) return;
  // The size stays a power of two, starting at 128, so masking with size - 1 works as a modulus.
  // Slots hold index + 1, so 0 marks an empty slot.
  const std::size_t size = std::max<std::size_t>(128, table_.size() * 2);
  meter_->hold((size - table_.size()) * sizeof(std::uint32_t));
  std::vector<std::uint32_t> table(size, 0);
  const std::size_t mask = size - 1;
  for (std::size_t i = 0; i < keys_.size(); ++i) {
    const Key& k = keys_[i];
    std::size_t slot = static_cast<std::size_t>(key_hash(k.x, k.y, k.z)) & mask;
    while (table[slot] != 0) slot = (slot + 1) & mask;
    table[slot] = static_cast<std::uint32_t>(i + 1);
  }
  table_ = std::move(table);
}

Raster::Block& Raster::block_of(Key key) {
  // A one-entry cache. Consecutive cells usually fall in the same block, so this skips the hash.
  if (has_last_ && key == last_) return blocks_[last_index_];
  if (table_.empty()) grow();
  const std::uint64_t h = key_hash(key.x, key.y, key.z);
  std::size_t mask = table_.size() - 1;
  std::size_t slot = static_cast<std::size_t>(h) & mask;
  while (table_[slot] != 0) {
    const std::uint32_t index = table_[slot] - 1;
    if (keys_[index] == key) {
      last_ = key;
      last_index_ = index;
      has_last_ = true;
      return blocks_[index];
    }
    slot = (slot + 1) & mask;
  }
  // A new block: make room, then find its slot again in the table as it now stands.
  grow();
  mask = table_.size() - 1;
  slot = static_cast<std::size_t>(h) & mask;
  while (table_[slot] != 0) slot = (slot + 1) & mask;
  const auto index = static_cast<std::uint32_t>(blocks_.size());
  table_[slot] = index + 1;
  // keys_ and blocks_ are pushed together, so an index serves both vectors.
  keys_.push_back(key);
  blocks_.push_back(Block{});
  last_ = key;
  last_index_ = index;
  has_last_ = true;
  return blocks_.back();
}

void Raster::put(std::int64_t x, std::int64_t y, std::int64_t z, MaterialId material, std::int32_t priority) {
  // Floor division and the Euclidean remainder keep negative cells in the right block. For
  // example, cell -1 is in block -1 at place 2.
  const auto block = [](std::int64_t c) { return static_cast<std::int32_t>(num::div_floor<std::int64_t>(c, 3)); };
  const auto place = [](std::int64_t c) { return static_cast<std::uint32_t>(num::rem_euclid<std::int64_t>(c, 3)); };
  Block& b = block_of(Key{block(x), block(y), block(z)});
  const std::uint32_t i = place(x) + 3 * place(y) + 9 * place(z);
  const std::uint32_t bit = 1u << i;
  // Only a strictly higher existing priority keeps its cell. An equal priority is overwritten, so
  // the later offer wins.
  if ((b.present & bit) != 0 && b.priority[i] > priority) return;
  b.present |= bit;
  b.priority[i] = priority;
  b.material[i] = material;
}

Schematic Raster::finish() && {
  std::vector<std::uint32_t> order(keys_.size());
  std::iota(order.begin(), order.end(), 0u);
  // Sorting by x, then y, then z makes the output order independent of insertion order and
  // hashing.
  std::sort(order.begin(), order.end(), [&](std::uint32_t a, std::uint32_t b) {
    const Key& ka = keys_[a];
    const Key& kb = keys_[b];
    if (ka.x != kb.x) return ka.x < kb.x;
    if (ka.y != kb.y) return ka.y < kb.y;
    return ka.z < kb.z;
  });
  // Groups of (block, material), counted first so the list is charged before it is made.
  std::size_t groups = 0;
  // This pre-pass counts the distinct materials in each block, which is the number of StampBlocks
  // finish will emit, so the meter is charged before the list is allocated.
  for (const Block& b : blocks_) {
    std::array<MaterialId, 27> seen{};
    std::size_t n = 0;
    for (std::uint32_t i = 0; i < 27; ++i) {
      if (((b.present >> i) & 1u) == 0) continue;
      if (std::find(seen.begin(), seen.begin() + static_cast<std::ptrdiff_t>(n), b.material[i]) ==
          seen.begin() + static_cast<std::ptrdiff_t>(n)) {
        seen[n++] = b.material[i];
      }
    }
    groups += n;
  }
  meter_->hold(groups * sizeof(StampBlock));
  std::vector<StampBlock> out;
  out.reserve(groups);
  for (const std::uint32_t index : order) {
    const Block& b = blocks_[index];
    const Key& k = keys_[index];
    const std::size_t first = out.size();
    for (std::uint32_t i = 0; i < 27; ++i) {
      if (((b.present >> i) & 1u) == 0) continue;
      // The search starts at this block's first entry, so groups of earlier blocks are never
      // matched.
      auto group = std::find_if(out.begin() + static_cast<std::ptrdiff_t>(first), out.end(),
                                [&](const StampBlock& s) { return s.material == b.material[i]; });
      if (group == out.end()) {
        // The block key becomes the offset, and the mask gathers every cell of this block and
        // material.
        out.push_back(StampBlock{k.x, k.y, k.z, b.material[i], 0});
        group = out.end() - 1;
      }
      group->mask |= 1u << i;
    }
  }
  return Schematic(std::move(out));
}

Schematic rasterise(std::span<const Shape> shapes, meter::Meter& meter) {
  Raster raster(meter);
  for (const Shape& shape : shapes) {
    if (const auto* p = std::get_if<Path>(&shape)) {
      // A path with fewer than two points cuts nothing.
      for (std::size_t s = 1; s < p->points.size(); ++s) cut_segment(raster, meter, *p, p->points[s - 1], p->points[s]);
    } else if (const auto* e = std::get_if<Ellipsoid>(&shape)) {
      // Shapes are cut in list order, so at equal priority a later shape overwrites an earlier
      // one.
      cut_ellipsoid(raster, meter, *e);
    } else {
      cut_cells(raster, meter, std::get<Cells>(shape));
    }
  }
  return std::move(raster).finish();
}

}  // namespace vossik_core::detgen::shapes
