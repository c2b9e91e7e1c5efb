#include "core/light/layer.hpp"

#include <memory>

namespace vossik_core::light::layer {

LightLayer::LightLayer(const LightLayer& other)
    : values_(other.values_ ? std::make_unique<std::array<std::uint16_t, BLOCKS>>(*other.values_)
                            : nullptr),
      uniform_(other.uniform_) {}

LightLayer& LightLayer::operator=(const LightLayer& other) {
  if (this != &other) *this = LightLayer(other);
  return *this;
}

void LightLayer::set(std::uint32_t x, std::uint32_t y, std::uint32_t z, std::uint16_t value) {
  const std::size_t i = index_of(x, y, z);
  if (!values_) {
    if (value == uniform_) return;
    values_ = std::make_unique_for_overwrite<std::array<std::uint16_t, BLOCKS>>();
    values_->fill(uniform_);
  }
  (*values_)[i] = value;
}

}  // namespace vossik_core::light::layer
