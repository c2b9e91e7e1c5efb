/*
 * Turns crumbled cells into stacks from the override, the registered list or the material itself,
 * carrying each material's remainder in 27ths across calls in owed.
 */
#include "core/dig/drops.hpp"

#include <limits>

namespace vossik_core::dig::drops {

std::vector<inventory::Stack> Yield::earn(material::MaterialId material, std::uint32_t cells,
                                          const std::vector<Drop>* registered) {
  // A present override wins even when empty.
  const std::vector<Drop>* list = drops ? &*drops : registered;
  std::vector<inventory::Stack> out;
  if (!list) {
    if (material != 0 && cells != 0) out.push_back(inventory::Stack{material, cells, {}, {}, {}});
    return out;
  }
  // Keyed by material, so stacks come out ascending and a material listed twice is paid once.
  std::map<material::MaterialId, std::uint64_t> paid;
  for (const auto& [m, per_block] : *list) {
    auto it = owed.find(m);
    const std::uint64_t before = it == owed.end() ? 0 : it->second;
    // 64 bits hold (2³² − 1)² + 26, so the product plus the remainder never wraps.
    const std::uint64_t v = std::uint64_t{cells} * per_block + before;
    if (v % 27 == 0) {
      if (it != owed.end()) owed.erase(it);
    } else {
      owed[m] = static_cast<std::uint32_t>(v % 27);
    }
    if (v / 27 != 0) paid[m] += v / 27;
  }
  for (const auto& [m, units] : paid) {
    const auto capped =
        static_cast<std::uint32_t>(std::min<std::uint64_t>(units, std::numeric_limits<std::uint32_t>::max()));
    out.push_back(inventory::Stack{m, capped, {}, {}, {}});
  }
  return out;
}

}  // namespace vossik_core::dig::drops
