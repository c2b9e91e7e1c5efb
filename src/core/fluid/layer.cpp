/*
 * Stores a chunk's fluid as a lazily allocated array of block states plus a count of wet blocks.
 * from_blocks and set never keep the array once no block is wet.
 */
#include "core/fluid/layer.hpp"

#include <algorithm>

namespace vossik_core::fluid::layer {

// Deep-copies the state array, so copies never share block storage; a source without an array
// stays unallocated.
FluidLayer::FluidLayer(const FluidLayer& other)
    : states_(other.states_ ? std::make_unique<std::array<Fluid, BLOCKS>>(*other.states_) : nullptr), wet_(other.wet_) {
}

FluidLayer& FluidLayer::operator=(const FluidLayer& other) {
  if (this != &other) *this = FluidLayer(other);
  return *this;
}

// Only the first BLOCKS states are read, and a shorter span leaves the remaining blocks zero. A
// span with no wet state gives the unallocated layer.
FluidLayer FluidLayer::from_blocks(std::span<const Fluid> states) {
  const auto used = states.first(std::min(states.size(), BLOCKS));
  const auto wet = static_cast<std::uint32_t>(std::count_if(used.begin(), used.end(), is_wet));
  FluidLayer layer;
  if (wet == 0) return layer;
  layer.states_ = std::make_unique<std::array<Fluid, BLOCKS>>();  // zeroed
  std::copy(used.begin(), used.end(), layer.states_->begin());
  layer.wet_ = wet;
  return layer;
}

bool FluidLayer::set(std::uint32_t x, std::uint32_t y, std::uint32_t z, Fluid state) {
  const std::size_t i = index_of(x, y, z);
  if (!states_) {
    if (!is_wet(state)) return false;
    states_ = std::make_unique<std::array<Fluid, BLOCKS>>();
    (*states_)[i] = state;
    wet_ = 1;
    return true;
  }
  const Fluid old = (*states_)[i];
  if (old == state) return false;
  const bool was_wet = is_wet(old);
  const bool now_wet = is_wet(state);
  if (was_wet && !now_wet) --wet_;
  if (!was_wet && now_wet) ++wet_;
  (*states_)[i] = state;
  // Releasing the array when the last wet block dries returns the layer to the same unallocated
  // form that from_blocks produces.
  if (wet_ == 0) states_.reset();
  return true;
}

bool operator==(const FluidLayer& a, const FluidLayer& b) {
  if (a.is_dry() || b.is_dry()) return a.is_dry() == b.is_dry();
  return a.wet_ == b.wet_ && *a.states_ == *b.states_;
}

}  // namespace vossik_core::fluid::layer
