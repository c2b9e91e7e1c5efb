/*
 * Expands each block form (one material for the whole block, a material under a cell mask, or an
 * explicit per-cell array, owned or viewed) into per-cell materials and filled counts, and writes
 * or reads the stored BlockContent form with the compact writer and reader. In every variant index
 * 0 is Whole and 1 is Partial; any other index is the mixed form, reached through default.
 */
#include "core/block.hpp"

namespace vossik_core::block {

namespace {
Cells fill(MaterialId m) {
  Cells c;
  c.fill(m);
  return c;
}
Cells partial_cells(const Partial& p) {
  Cells c;
  for (std::uint8_t i = 0; i < CELLS_PER_BLOCK; ++i) c[i] = partial_cell(p, i);
  return c;
}
}  // namespace

Cells BlockValue::cells() const {
  switch (index()) {
    case 0: return fill(std::get<Whole>(*this).material);
    case 1: return partial_cells(std::get<Partial>(*this));
    default: return std::get<Mixed>(*this).cells;
  }
}

Cells BlockView::cells() const {
  switch (index()) {
    case 0: return fill(std::get<Whole>(*this).material);
    case 1: return partial_cells(std::get<Partial>(*this));
    default: return *std::get<MixedView>(*this).cells;
  }
}

MaterialId BlockView::cell(std::uint8_t i) const {
  switch (index()) {
    case 0: return std::get<Whole>(*this).material;
    case 1: return partial_cell(std::get<Partial>(*this), i);
    default: return (*std::get<MixedView>(*this).cells)[i];
  }
}

std::uint32_t BlockView::filled_cells() const {
  switch (index()) {
    // Air counts as empty, so an air Partial has no filled cells whatever its mask.
    case 0: return std::get<Whole>(*this).material == material::AIR ? 0 : 27;
    case 1: {
      const auto& p = std::get<Partial>(*this);
      return p.material == material::AIR ? 0 : mask_cells(p.mask);
    }
    default: {
      std::uint32_t n = 0;
      for (MaterialId m : *std::get<MixedView>(*this).cells) n += m != material::AIR ? 1 : 0;
      return n;
    }
  }
}

BlockValue BlockView::to_value() const {
  switch (index()) {
    case 0: return std::get<Whole>(*this);
    case 1: return std::get<Partial>(*this);
    // Copies the viewed cells into an owned Mixed value.
    default: return Mixed{*std::get<MixedView>(*this).cells};
  }
}

void BlockContent::encode(compact::Writer& w) const {
  w.variant(static_cast<std::uint32_t>(index()));
  switch (index()) {
    case 0: w.u16(std::get<Whole>(*this).material); break;
    case 1: {
      const auto& p = std::get<Partial>(*this);
      w.u16(p.material);
      w.u32(p.mask);
      break;
    }
    // Only the slot number is written, not the cells.
    default: w.u16(std::get<MixedSlot>(*this).slot); break;
  }
}

compact::Result<BlockContent> BlockContent::decode(compact::Reader& r) {
  // Fields are read in the order encode writes them, and the first failing read's error is
  // returned.
  auto tag = r.variant(3);
  if (!tag) return std::unexpected(tag.error());
  switch (*tag) {
    case 0: {
      auto m = r.u16();
      if (!m) return std::unexpected(m.error());
      return BlockContent(Whole{*m});
    }
    case 1: {
      auto m = r.u16();
      if (!m) return std::unexpected(m.error());
      auto mask = r.u32();
      if (!mask) return std::unexpected(mask.error());
      return BlockContent(Partial{*m, *mask});
    }
    default: {
      auto s = r.u16();
      if (!s) return std::unexpected(s.error());
      return BlockContent(MixedSlot{*s});
    }
  }
}

}  // namespace vossik_core::block
