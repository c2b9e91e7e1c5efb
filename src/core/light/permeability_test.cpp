/*
 * Checks FACE_CELL_MASKS against cell coordinates and checks permeability on fixed blocks of each
 * kind. It also checks that mixed and partial blocks of the same shape open the same faces.
 */
#include "core/light/permeability.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace vossik_core::light {
namespace {

using block::BlockView;
using block::Cells;

Cells stone_except(std::initializer_list<int> air_cells) {
  Cells c;
  c.fill(5);
  for (int i : air_cells) c[static_cast<std::size_t>(i)] = material::AIR;
  return c;
}

TEST(Permeability, FaceMasksNameTheNineCellsOfEachFace) {
  for (std::size_t f = 0; f < 6; ++f) {
    const int axis = static_cast<int>(f / 2);
    // Face bit f lies on axis f / 2, with even bits at coordinate 0 and odd bits at coordinate 2.
    const int side = (f % 2 == 0) ? 0 : 2;
    std::uint32_t mask = 0;
    for (std::uint8_t i = 0; i < 27; ++i) {
      const auto c = coords::cell_xyz(i);
      const int along = axis == 0 ? c.x : axis == 1 ? c.y : c.z;
      if (along == side) mask |= 1u << i;
    }
    EXPECT_EQ(FACE_CELL_MASKS[f], mask) << f;
  }
}

TEST(Permeability, PerKindOfBlock) {
  const Cells only_26_air = stone_except({26});
  const Cells only_13_air = stone_except({13});
  Cells glass_and_stone;
  glass_and_stone.fill(5);
  glass_and_stone[4] = 6;
  struct Case {
    const char* name;
    BlockView view;
    std::uint8_t faces;
  };
  // Cell 0 lies on the -x, -y and -z faces, giving 1 + 4 + 16; cell 26 lies on the three plus
  // faces; the centre cell 13 lies on none. The slab's mask is exactly the -y face, so only that
  // face closes.
  const Case cases[] = {
      {"whole air", block::Whole{0}, 63},
      {"whole stone", block::Whole{5}, 0},
      {"whole unknown", block::Whole{1}, 0},
      {"partial air", block::Partial{0, 0x1C0E07}, 63},
      {"partial stone without the centre", block::Partial{5, 0x7FFFFFF & ~(1u << 13)}, 0},
      {"partial stone without cell 0", block::Partial{5, 0x7FFFFFE}, 1 + 4 + 16},
      {"bottom slab", block::Partial{5, 0x1C0E07}, 63 - 4},
      {"single cell", block::Partial{5, 1u << 13}, 63},
      {"mixed, only cell 26 air", block::MixedView{&only_26_air}, 2 + 8 + 32},
      {"mixed, only the centre air", block::MixedView{&only_13_air}, 0},
      {"mixed, no air", block::MixedView{&glass_and_stone}, 0},
  };
  for (const auto& c : cases) EXPECT_EQ(permeability(c.view), c.faces) << c.name;
}

// A mixed block is open where its air cells are: the same faces as a partial block whose
// mask holds its other cells, for masks that leave any cell out.
TEST(Permeability, MixedCellsAgreeWithThePartialOfTheirShape) {
  std::vector<std::uint32_t> masks;
  for (std::uint32_t cell = 0; cell < 27; ++cell) masks.push_back(0x7FFFFFF & ~(1u << cell));
  std::uint32_t x = 12345;
  for (int i = 0; i < 500; ++i) {
    // A linear congruential step; bits 3 to 29 of its state give a 27-bit mask.
    x = x * 1103515245u + 12345u;
    masks.push_back((x >> 3) & 0x7FFFFFF);
  }
  for (std::uint32_t mask : masks) {
    // Only masks with some filled and some empty cells are compared.
    if (mask == 0 || mask == 0x7FFFFFF) continue;
    // Value-initialised, so every cell outside the mask is air.
    Cells cells{};
    for (std::size_t i = 0; i < cells.size(); ++i) {
      // Ids of every width, none of them air.
      if ((mask >> i) & 1) cells[i] = static_cast<std::uint16_t>(i % 3 == 0 ? 5 : (i % 3 == 1 ? 0x100 : 0xFFFF));
    }
    // The partial's material is not air, so its faces come from the mask alone.
    EXPECT_EQ(permeability(block::MixedView{&cells}), permeability(block::Partial{5, mask})) << std::hex << mask;
  }
}

}  // namespace
}  // namespace vossik_core::light
