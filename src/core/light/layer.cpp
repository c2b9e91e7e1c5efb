/*
 * Deep copying, plus the two paths by which a uniform LightLayer gets its own array, each filled
 * from the shared value before use.
 */
#include "core/light/layer.hpp"

#include <memory>

namespace vossik_core::light::layer {

LightLayer::LightLayer(const LightLayer& other)
    : values_(other.values_ ? std::make_unique<std::array<std::uint16_t, BLOCKS>>(*other.values_) : nullptr),
      uniform_(other.uniform_) {}

LightLayer& LightLayer::operator=(const LightLayer& other) {
  if (this != &other) *this = LightLayer(other);
  return *this;
}

std::span<std::uint16_t, BLOCKS> LightLayer::full_values() {
  if (!values_) {
    // make_unique_for_overwrite leaves the array uninitialised, so the fill is needed before any
    // block is read.
    values_ = std::make_unique_for_overwrite<std::array<std::uint16_t, BLOCKS>>();
    values_->fill(uniform_);
  }
  return std::span<std::uint16_t, BLOCKS>(*values_);
}

void LightLayer::become_full(std::size_t index, std::uint16_t value) {
  values_ = std::make_unique_for_overwrite<std::array<std::uint16_t, BLOCKS>>();
  values_->fill(uniform_);
  (*values_)[index] = value;
}

}  // namespace vossik_core::light::layer
