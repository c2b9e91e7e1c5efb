/*
 * Converts inventory stacks and slot lists to and from their compact byte records. Reading follows
 * a Layout, so records of a version without detail or cells skip those option tags entirely, while
 * writing always emits the current layout with every tag. On the write side, freeze maps runtime
 * material and cell ids to world ids, and write_slot turns a stack that fails to map into an empty
 * slot and counts it, so a slot list keeps its length and positions.
 */
#include "core/persist/stored_stacks.hpp"

#include <algorithm>

namespace vossik_core::persist::stored_stacks {

compact::Result<StoredStack> read_stack(compact::Reader& r, Layout layout) {
  StoredStack s;
  s.material = VOSSIK_TRY(r.u16());
  s.units = VOSSIK_TRY(r.u32());
  if (VOSSIK_TRY(r.option())) s.shape = VOSSIK_TRY(r.u32());
  // With layout.detail off, no option tag is read here at all, so the next byte belongs to the
  // cells tag or to the following record.
  if (layout.detail && VOSSIK_TRY(r.option())) s.detail = VOSSIK_TRY(r.str());
  if (layout.cells && VOSSIK_TRY(r.option())) {
    // Every varint takes at least one byte, so the count is refused when it cannot fit.
    std::size_t n = VOSSIK_TRY(r.len(1));
    std::vector<std::uint16_t> cells;
    // The declared count only caps the up-front allocation; a longer list still grows one element
    // at a time as each u16 actually decodes.
    reserve_capped(cells, n);
    for (std::size_t i = 0; i < n; ++i) cells.push_back(VOSSIK_TRY(r.u16()));
    s.cells = std::move(cells);
  }
  return s;
}

void write_stack(compact::Writer& w, const StoredStack& s) {
  w.u16(s.material);
  w.u32(s.units);
  w.option(s.shape.has_value());
  if (s.shape) w.u32(*s.shape);
  w.option(s.detail.has_value());
  if (s.detail) w.str(*s.detail);
  w.option(s.cells.has_value());
  if (s.cells) {
    w.len(s.cells->size());
    for (auto c : *s.cells) w.u16(c);
  }
}

compact::Result<std::optional<StoredStack>> read_slot(compact::Reader& r, Layout layout) {
  // An absent tag is an empty slot, not an error, which keeps the slot at its position in the
  // list.
  if (!VOSSIK_TRY(r.option())) return std::optional<StoredStack>{};
  return std::optional<StoredStack>{VOSSIK_TRY(read_stack(r, layout))};
}

compact::Result<StoredSlots> read_slots(compact::Reader& r, Layout layout) {
  std::size_t n = VOSSIK_TRY(r.len(1));
  StoredSlots out;
  reserve_capped(out, n);
  for (std::size_t i = 0; i < n; ++i) out.push_back(VOSSIK_TRY(read_slot(r, layout)));
  return out;
}

std::optional<StoredStack> freeze(const inventory::Stack& stack, const MaterialMap& map) {
  auto material = map.to_world(stack.material);
  if (!material) return std::nullopt;
  StoredStack s;
  s.material = *material;
  s.units = stack.units;
  s.shape = stack.shape;
  s.detail = stack.detail;
  if (stack.cells) {
    auto cells = cutcells::to_world(*stack.cells, map);
    if (!cells) return std::nullopt;
    s.cells = std::move(*cells);
  }
  return s;
}

void write_slot(compact::Writer& w, const std::optional<inventory::Stack>& slot, const MaterialMap& map,
                std::uint32_t& dropped) {
  if (!slot) {
    w.option(false);
    return;
  }
  auto stored = freeze(*slot, map);
  // A stack is written empty rather than skipped, so the count written by write_slots still
  // matches the number of slot records that follow it.
  if (!stored) {
    ++dropped;
    w.option(false);
    return;
  }
  w.option(true);
  write_stack(w, *stored);
}

void write_slots(compact::Writer& w, std::span<const std::optional<inventory::Stack>> slots, const MaterialMap& map,
                 std::uint32_t& dropped) {
  w.len(slots.size());
  for (const auto& slot : slots) write_slot(w, slot, map, dropped);
}

}  // namespace vossik_core::persist::stored_stacks
