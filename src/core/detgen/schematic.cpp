// Schematics: their extents and their quarter turns.
#include <algorithm>
#include <limits>

#include "core/detgen/buffer.hpp"
#include "core/inventory/cut.hpp"

namespace vossik_core::detgen::buffer {

namespace {

// -v, with -(-2^31) saturating to 2^31 - 1.
constexpr std::int32_t negated(std::int32_t v) {
  return v == std::numeric_limits<std::int32_t>::min() ? std::numeric_limits<std::int32_t>::max() : -v;
}

}  // namespace

Schematic::Schematic(std::vector<StampBlock> blocks) : blocks_(std::move(blocks)) {
  for (const StampBlock& b : blocks_) {
    reach_x_ = std::max(reach_x_, b.dx < 0 ? negated(b.dx) : b.dx);
    reach_z_ = std::max(reach_z_, b.dz < 0 ? negated(b.dz) : b.dz);
    low_ = std::min(low_, b.dy);
    high_ = std::max(high_, b.dy);
  }
}

std::vector<StampBlock> Schematic::turned(std::uint32_t turns, meter::Meter& meter) const {
  meter.work(blocks_.size());
  const std::uint32_t quarter = turns & 3u;
  std::vector<StampBlock> out;
  out.reserve(blocks_.size());
  for (StampBlock b : blocks_) {
    // The one-turn rule applied again and again, so saturated negations compose as it does.
    for (std::uint32_t t = 0; t < quarter; ++t) {
      const std::int32_t dx = b.dx;
      b.dx = b.dz;
      b.dz = negated(dx);
    }
    b.mask = inventory::cut::turned(b.mask, static_cast<std::uint8_t>(quarter));
    out.push_back(b);
  }
  return out;
}

}  // namespace vossik_core::detgen::buffer
