#include "core/light/permeability.hpp"

namespace vossik_core::light {

namespace {
// The face mask of a block whose filled cells are `filled` (27-bit mask).
std::uint8_t open_faces(std::uint32_t filled) {
  std::uint8_t out = 0;
  for (std::size_t f = 0; f < FACE_CELL_MASKS.size(); ++f) {
    if ((filled & FACE_CELL_MASKS[f]) != FACE_CELL_MASKS[f]) out = static_cast<std::uint8_t>(out | (1u << f));
  }
  return out;
}
}  // namespace

std::uint8_t permeability(const block::BlockView& view) {
  if (const auto* w = std::get_if<block::Whole>(&view))
    return whole_permeability(w->material);
  if (const auto* p = std::get_if<block::Partial>(&view))
    return p->material == material::AIR ? ALL_FACES_OPEN : open_faces(p->mask);
  const auto& cells = *std::get<block::MixedView>(view).cells;
  std::uint32_t filled = 0;
  for (std::size_t i = 0; i < cells.size(); ++i) {
    if (cells[i] != material::AIR) filled |= 1u << i;
  }
  return open_faces(filled);
}

}  // namespace vossik_core::light
