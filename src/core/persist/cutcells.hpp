// Translation of stored stacks, and of the 27 cell materials of a cut, between world and
// runtime material ids.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/inventory/stack.hpp"
#include "core/persist/idmap.hpp"

namespace vossik_core::persist::cutcells {

// A stack as a stored record holds it: world ids throughout.
struct StoredStack {
  std::uint16_t material = 0;
  std::uint32_t units = 0;
  std::optional<std::uint32_t> shape;
  std::optional<std::string> detail;
  std::optional<std::vector<std::uint16_t>> cells;
};

// The 27 world ids of runtime cells; air stays 0. None when a cell has no world id.
[[nodiscard]] std::optional<std::vector<std::uint16_t>> to_world(const inventory::Cells& cells, const MaterialMap& map);
// The 27 runtime ids of stored cells. None when the list is not 27 long or a cell has no
// runtime id.
[[nodiscard]] std::optional<inventory::Cells> to_runtime(std::span<const std::uint16_t> stored, const MaterialMap& map);
// The runtime stack of a stored one, or none when it cannot be restored (the caller counts
// those).
[[nodiscard]] std::optional<inventory::Stack> thaw(const StoredStack& stored, const MaterialMap& map);

}  // namespace vossik_core::persist::cutcells
