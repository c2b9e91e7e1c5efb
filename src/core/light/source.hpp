// How scripts read the light of the running world.
#pragma once

#include <cstdint>
#include <string_view>

#include "core/coords.hpp"

namespace vossik_core::light {

class LightSource {
 public:
  virtual ~LightSource() = default;
  // The light value of a block of a domain; 0 (darkness) where nothing is lit.
  [[nodiscard]] virtual std::uint16_t light_at(std::string_view domain, coords::BlockPos block) = 0;
};

}  // namespace vossik_core::light
