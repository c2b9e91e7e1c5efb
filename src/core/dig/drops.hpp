// What a dig pays: each crumbled cell earns its share of the block's drops, and fractions of a
// unit are owed (in 27ths) until they add up, so a block dug out completely pays exactly its
// drops per block however its cells fell.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <utility>
#include <vector>

#include "core/inventory/stack.hpp"
#include "core/material.hpp"

namespace vossik_core::dig::drops {

// A material and the units it pays per full block of 27 cells.
using Drop = std::pair<material::MaterialId, std::uint32_t>;

struct Yield {
  // Replaces the block's registered drops when present.
  std::optional<std::vector<Drop>> drops;
  // Units earned but not yet paid, in 27ths of a unit (0 to 26), by material.
  std::map<material::MaterialId, std::uint32_t> owed;

  // The stacks earned by `cells` cells of `material` coming off: from the override, else the
  // registered drops (may be null), else one unit of the material per cell (nothing for air).
  // Plain stacks, one per paid material, ascending.
  std::vector<inventory::Stack> earn(material::MaterialId material, std::uint32_t cells,
                                     const std::vector<Drop>* registered);

  friend bool operator==(const Yield&, const Yield&) = default;
};

}  // namespace vossik_core::dig::drops
