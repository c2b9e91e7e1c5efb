// Domains: separate simulation spaces of one world. This holds what a domain carries besides
// its chunks and entities.
#pragma once

#include <array>
#include <vector>

#include "core/script/sky.hpp"

namespace vossik_core::domain {

// A domain's sky override as a mod set it while the world runs.
struct DomainSky {
  std::vector<script::vm::SkyKeyframe> keyframes;
  std::array<float, 3> cave_fog{0, 0, 0};

  // Equal when the keyframe lists have the same length and every float compares equal as a
  // float (so a NaN anywhere makes them unequal).
  friend bool operator==(const DomainSky&, const DomainSky&) = default;
};

}  // namespace vossik_core::domain
