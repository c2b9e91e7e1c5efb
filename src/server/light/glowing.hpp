// What lighting asks of a domain's fluid: the fluid layers that glow or dim, which material
// each fluid is drawn as, and how much light each fluid takes. The domain's fluid world
// answers through it; a domain without one is lit through `Dry`.
#pragma once

#include <cstdint>
#include <optional>

#include "core/coords.hpp"
#include "core/fluid/layer.hpp"
#include "core/material.hpp"

namespace vossik_server::light {

class Glowing {
 public:
  virtual ~Glowing() = default;
  // The chunk's fluid layer, or none when it holds no fluid.
  [[nodiscard]] virtual const vossik_core::fluid::layer::FluidLayer* layer(
      vossik_core::coords::ChunkPos chunk) const = 0;
  // The material the fluid is drawn as, or none.
  [[nodiscard]] virtual std::optional<vossik_core::material::MaterialId> material(
      vossik_core::fluid::FluidId id) const = 0;
  // Levels light loses entering the fluid; 0 for an id nothing registered.
  [[nodiscard]] virtual std::uint8_t falloff(vossik_core::fluid::FluidId id) const = 0;
  // Whether any fluid has a falloff.
  [[nodiscard]] virtual bool any_falloff() const = 0;
};

// The fluid of a domain that has none.
class Dry final : public Glowing {
 public:
  [[nodiscard]] const vossik_core::fluid::layer::FluidLayer* layer(vossik_core::coords::ChunkPos) const override {
    return nullptr;
  }
  [[nodiscard]] std::optional<vossik_core::material::MaterialId> material(vossik_core::fluid::FluidId) const override {
    return std::nullopt;
  }
  [[nodiscard]] std::uint8_t falloff(vossik_core::fluid::FluidId) const override { return 0; }
  [[nodiscard]] bool any_falloff() const override { return false; }
};

}  // namespace vossik_server::light
