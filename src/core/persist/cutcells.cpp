/*
 * Converts stack data between world and runtime material ids, cell by cell for cut stacks and by
 * material for whole ones. Each function gives none on the first id the map cannot translate, and
 * air (id 0) passes through untranslated in both directions.
 */
#include "core/persist/cutcells.hpp"

namespace vossik_core::persist::cutcells {

namespace {
constexpr std::uint32_t FULL = 0x7FFFFFF;
}

std::optional<std::vector<std::uint16_t>> to_world(const inventory::Cells& cells, const MaterialMap& map) {
  std::vector<std::uint16_t> out(cells.size(), 0);
  for (std::size_t i = 0; i < cells.size(); ++i) {
    if (cells[i] == 0) continue;
    auto w = map.to_world(cells[i]);
    if (!w) return std::nullopt;
    out[i] = *w;
  }
  return out;
}

std::optional<inventory::Cells> to_runtime(std::span<const std::uint16_t> stored, const MaterialMap& map) {
  inventory::Cells out{};
  // Rejects a stored list whose length differs from the fixed runtime cell array before any
  // lookup.
  if (stored.size() != out.size()) return std::nullopt;
  for (std::size_t i = 0; i < out.size(); ++i) {
    if (stored[i] == 0) continue;
    auto r = map.to_runtime(stored[i]);
    if (!r) return std::nullopt;
    out[i] = *r;
  }
  return out;
}

std::optional<inventory::Stack> thaw(const StoredStack& stored, const MaterialMap& map) {
  if (stored.cells) {
    auto cells = to_runtime(*stored.cells, map);
    if (!cells) return std::nullopt;
    auto stack = inventory::Stack::of_cells(*cells, stored.units);
    if (!stack) return std::nullopt;
    stack->detail = stored.detail;
    return stack;
  }
  auto material = map.to_runtime(stored.material);
  if (!material || stored.units == 0 || *material == 0) return std::nullopt;
  inventory::Stack s;
  s.material = *material;
  s.units = stored.units;
  if (stored.shape) {
    // Only the bits in FULL are kept, and a mask with none or all of them set leaves shape unset,
    // so such stacks load without a shape.
    std::uint32_t m = *stored.shape & FULL;
    if (m != 0 && m != FULL) s.shape = m;
  }
  s.detail = stored.detail;
  return s;
}

}  // namespace vossik_core::persist::cutcells
