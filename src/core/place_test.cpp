/*
 * Table-driven checks of the placement rules: refusal byte values and texts, plan and plan_cut
 * answers, trim's fill order, the edits from writes and cut_writes, face packing, the turn and tip
 * of masks and cell arrays, and the cells a body box covers. Masks are built from the start of the
 * fill order, and a plan is rendered as one string, so each row compares a single expected text.
 */
#include "core/place.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <string>
#include <vector>

#include "core/inventory/cut.hpp"

namespace vossik_core::place {
namespace {

using block::FULL_MASK;
using coords::BlockPos;
using coords::SubNodePos;
using Edits = std::vector<proto::Edit>;

// The first n cells of the fill order as a mask.
std::uint32_t first_filled(std::uint32_t n) {
  // first_filled(9) is the bottom layer (y = 0), as the orientation rows use it; the trim test
  // expects trim(FULL_MASK, n) to equal first_filled(n).
  std::uint32_t mask = 0;
  for (std::uint32_t i = 0; i < n; ++i) mask |= 1u << inventory::cut::fill_order()[i];
  return mask;
}

std::string show(const std::expected<Planned, Refusal>& p) {
  // A refusal renders as its text alone, so rows that expect a refusal compare against the
  // player-facing sentence.
  if (!p) return std::string(text(p.error()));
  return fmt::format("block ({}, {}, {}) mask {:#x} units {}", p->block.x, p->block.y, p->block.z, p->mask, p->units);
}

TEST(PlaceRefusal, EachVariantIsOneByteWithItsText) {
  // Beyond the one-byte size, the loop checks that each variant's value equals its row position,
  // so reordering the enum fails this test.
  static_assert(sizeof(Refusal) == 1);
  const std::pair<Refusal, const char*> rows[] = {
      {Refusal::NotCarrying, "you are not carrying any of that"},
      {Refusal::Occupied, "there is already something there"},
      {Refusal::Standing, "someone is standing there"},
      {Refusal::OnePiece, "that is one piece; it goes down whole or not at all"},
      {Refusal::NotFlatGround, "this is not flat ground"},
  };
  for (std::size_t i = 0; i < std::size(rows); ++i) {
    EXPECT_EQ(static_cast<std::size_t>(rows[i].first), i);
    // The fmt formatter must print the same text that text() returns.
    EXPECT_EQ(fmt::format("{}", rows[i].first), rows[i].second);
  }
}

TEST(PlacePlan, Cases) {
  // Cell (4, -1, 7) lies in block (1, -1, 2) at index 1 + 3·2 + 9·1 = 16.
  const SubNodePos target{4, -1, 7};
  const std::string block = "block (1, -1, 2)";
  struct Row {
    const char* why;
    std::uint32_t units;
    bool shaped;
    std::uint32_t shape;
    bool single;
    std::uint32_t occupancy;
    std::string want;
  };
  // Rows follow plan's rule order: zero units, shaped, single cell, then the free-cell path. The
  // shaped row over FULL_MASK shows that a shape ignores what the block holds.
  const Row rows[] = {
      {"no units", 0, false, 0, false, 0, "you are not carrying any of that"},
      {"no units, shaped", 0, true, 0x7, false, 0, "you are not carrying any of that"},
      {"a shaped kind within its units plans its mask over a full block", 3, true, 0x7, false, FULL_MASK,
       block + " mask 0x7 units 3"},
      {"a shaped kind short of units", 2, true, 0x7, false, 0, "you are not carrying any of that"},
      {"a shape's bits past 27 are not cells", 3, true, 0x8000007, false, 0, block + " mask 0x7 units 3"},
      {"a single cell over an occupied cell", 1, false, 0, true, FULL_MASK, block + " mask 0x10000 units 1"},
      {"free cells in fill order up to the units", 5, false, 0, false, 0,
       block + fmt::format(" mask {:#x} units 5", first_filled(5))},
      {"occupied cells are passed over", 2, false, 0, false, 0b101, block + " mask 0x202 units 2"},
      {"more units than free cells", 100, false, 0, false, ~first_filled(4) & FULL_MASK,
       block + fmt::format(" mask {:#x} units 4", first_filled(4))},
      {"a full block", 27, false, 0, false, FULL_MASK, "there is already something there"},
  };
  for (const Row& r : rows) {
    // Rendering to strings lets refusals and plans share one want column.
    EXPECT_EQ(show(plan(target, r.units, r.shaped, r.shape, r.single, r.occupancy)), r.want) << r.why;
  }
}

TEST(PlacePlan, ACutIsNeverTrimmed) {
  inventory::Cells cells{};
  // Cells 0, 4 and 26 give mask 0x1 + 0x10 + 0x4000000 = 0x4000011 at cost 3. Two units is one
  // short, and the whole cut is refused rather than cut down.
  cells[0] = 3;
  cells[4] = 5;
  cells[26] = 3;
  const SubNodePos target{-1, 0, 0};  // block (-1, 0, 0)
  EXPECT_EQ(show(plan_cut(target, 3, cells)), "block (-1, 0, 0) mask 0x4000011 units 3");
  EXPECT_EQ(show(plan_cut(target, 2, cells)), "you are not carrying any of that");
  EXPECT_EQ(show(plan_cut(target, 0, cells)), "you are not carrying any of that");
  // An all-empty cut refuses even with 27 units.
  EXPECT_EQ(show(plan_cut(target, 27, inventory::Cells{})), "you are not carrying any of that");
}

TEST(PlaceTrim, FirstCellsInFillOrder) {
  // n = 0 takes nothing; n at or above the set count returns the mask as given.
  EXPECT_EQ(trim(FULL_MASK, 0), 0u);
  EXPECT_EQ(trim(FULL_MASK, 4), first_filled(4));
  EXPECT_EQ(trim(0b1001, 1), 0b1u) << "cell 0 comes before cell 3";
  // The fill order takes layer y = 0 before y = 1, regardless of bit index.
  EXPECT_EQ(trim((1u << 3) | (1u << 9), 1), 1u << 9) << "cell 9 (y 0) comes before cell 3 (y 1)";
  EXPECT_EQ(trim(0b111, 3), 0b111u);
  EXPECT_EQ(trim(0b111, 99), 0b111u);
}

TEST(PlaceWrites, Cases) {
  const BlockPos b{2, -1, 0};
  // The first ten cells in fill order stand for an existing fill, and rest is the other 17 cells.
  const std::uint32_t ten = first_filled(10);
  const std::uint32_t rest = FULL_MASK & ~ten;
  Edits in_fill_order;
  // Expected per-cell edits are built in fill order, not bit order, because writes emits them that
  // way when materials differ.
  for (std::uint8_t cell : inventory::cut::fill_order()) {
    if ((rest >> cell & 1u) != 0) in_fill_order.emplace_back(proto::edit::Cell{b.cell_at(cell), 4});
  }
  ASSERT_EQ(in_fill_order.size(), 17u);
  struct Row {
    const char* why;
    std::uint32_t mask;
    std::uint16_t material;
    std::uint32_t occupancy;
    bool same;
    Edits want;
  };
  // Cell 14 is (2, 1, 1), so in block (2, -1, 0) it is world cell (6 + 2, -3 + 1, 0 + 1). ten plus
  // rest is FULL_MASK, so the same-material row makes one Block edit and the mixed row gives 17
  // Cell edits.
  const Row rows[] = {
      {"no cells", 0, 4, 0, true, {}},
      {"only bits past 27", 0x8000000, 4, 0, true, {}},
      {"one cell is a cell edit, whatever the block holds",
       1u << 14,
       4,
       ten,
       false,
       {proto::edit::Cell{SubNodePos{8, -2, 1}, 4}}},
      {"10 dirt and loose dirt make one whole edit", rest, 4, ten, true, {proto::edit::Block{b, 4}}},
      {"short of full, one partial edit of the union",
       trim(rest, 5),
       4,
       ten,
       true,
       {proto::edit::Partial{b, 4, ten | trim(rest, 5)}}},
      {"into air, one partial edit", first_filled(5), 4, 0, false, {proto::edit::Partial{b, 4, first_filled(5)}}},
      {"into air, filling the block", FULL_MASK, 4, 0, false, {proto::edit::Block{b, 4}}},
      {"10 stone under loose dirt: 17 cell edits in fill order", rest, 4, ten, false, in_fill_order},
  };
  for (const Row& r : rows) EXPECT_EQ(writes(b, r.mask, r.material, r.occupancy, r.same), r.want) << r.why;
}

TEST(PlaceWrites, ACutOfThreeMaterialsMergesALaterOneOnlyIntoItsOwnCells) {
  const BlockPos b{0, 0, 0};
  inventory::Cells cut{};
  // Material 2 in cells 0 and 1, material 5 in cells 2 and 3, material 9 in cells 4 and 5.
  cut[0] = cut[1] = 2;
  cut[2] = cut[3] = 5;
  cut[4] = cut[5] = 9;
  {
    // Into air: material 2 lays a partial block; 5 and 9 then meet other materials.
    const auto groups = cut_writes(b, cut, inventory::Cells{});
    // Groups come back in order 2, 5, 9. Material 2 meets an empty block and merges into one
    // Partial with mask 0b11; 5 then finds cells 0 and 1 holding 2, so 5 and 9 each fall to one
    // Cell edit per cell.
    ASSERT_EQ(groups.size(), 3u);
    EXPECT_EQ(groups[0].first, 2);
    EXPECT_EQ(groups[0].second, (Edits{proto::edit::Partial{b, 2, 0b11}}));
    EXPECT_EQ(groups[1].first, 5);
    EXPECT_EQ(groups[1].second, (Edits{proto::edit::Cell{b.cell_at(2), 5}, proto::edit::Cell{b.cell_at(3), 5}}));
    EXPECT_EQ(groups[2].first, 9);
    EXPECT_EQ(groups[2].second, (Edits{proto::edit::Cell{b.cell_at(4), 9}, proto::edit::Cell{b.cell_at(5), 9}}));
  }
  {
    // The block already holds material 9 alone: 2 and 5 go cell by cell, and 9 then sees 2
    // and 5 and goes cell by cell as well.
    inventory::Cells current{};
    // Cell 20 lies outside the cut's cells 0 to 5, so the cut never overwrites it.
    current[20] = 9;
    const auto groups = cut_writes(b, cut, current);
    ASSERT_EQ(groups.size(), 3u);
    EXPECT_EQ(groups[0].second.size(), 2u);
    EXPECT_EQ(groups[2].second.size(), 2u);
  }
  {
    // Only material 2 in the cut, over a block of 2: it merges into one partial edit.
    inventory::Cells current{};
    current[20] = 2;
    inventory::Cells only{};
    only[0] = only[1] = 2;
    const auto groups = cut_writes(b, only, current);
    ASSERT_EQ(groups.size(), 1u);
    // The Partial mask is the union of the cut's cells 0 and 1 with the existing cell 20.
    EXPECT_EQ(groups[0].second, (Edits{proto::edit::Partial{b, 2, 0b11 | 1u << 20}}));
  }
}

TEST(PlaceFace, PacksThreeSignedBytes) {
  // Each component fills one byte: dy = 1 lands at 0x100, dx = -1 at 0xFF, dz = -1 at 0xFF0000.
  EXPECT_EQ((Face{0, 1, 0}.pack()), TOP_FACE);
  EXPECT_EQ((Face{-1, 0, 0}.pack()), 0xFFu);
  EXPECT_EQ((Face{0, 0, -1}.pack()), 0xFF0000u);
  EXPECT_EQ(Face::of_bytes({0, 255, 0}), (Face{0, -1, 0}));
  EXPECT_EQ(Face::unpack(0xFF0000), (Face{0, 0, -1}));
  EXPECT_EQ(Face::unpack(0xFF000100), (Face{0, 1, 0})) << "bits past 23 are not part of the face";
  EXPECT_TRUE(Face::unpack(TOP_FACE).is_top());
  EXPECT_FALSE(Face::of_bytes({0, 255, 0}).is_top());
  // A bottom face is vertical but not the top face; is_top needs dy to be exactly 1.
  EXPECT_TRUE(Face::of_bytes({0, 255, 0}).is_vertical());
  EXPECT_TRUE(Face{}.is_none());
}

// The cell (x, y, z) as a one-bit mask.
constexpr std::uint32_t at(int x, int y, int z) { return 1u << (x + 3 * y + 9 * z); }

TEST(PlaceOrient, Cases) {
  // Faces are built both from signed components and from client bytes, where 255 stands for -1.
  const std::uint32_t side = Face{1, 0, 0}.pack();
  const std::uint32_t bottom = Face::of_bytes({0, 255, 0}).pack();
  const std::uint32_t west = Face::of_bytes({255, 0, 0}).pack();
  struct Row {
    const char* why;
    std::uint32_t mask;
    std::uint32_t face;
    std::array<float, 2> look;
    std::uint32_t want;
  };
  // Each quarter moves (x, y, z) to (z, y, 2 - x), so cell (0, 0, 0) goes to (0, 0, 2), then (2,
  // 0, 2), then (2, 0, 0). A side face then tips (x, y, z) to (x, 2 - z, y), so the west face with
  // one turn brings (0, 0, 2) back to (0, 0, 0).
  const Row rows[] = {
      {"no face keeps the mask", at(0, 0, 0) | 0x8000000, 0, {5.0F, 0.0F}, at(0, 0, 0)},
      {"top face, look +z: no turn", at(0, 0, 0), TOP_FACE, {0.0F, 1.0F}, at(0, 0, 0)},
      {"top face, look +x: one turn", at(0, 0, 0), TOP_FACE, {1.0F, 0.0F}, at(0, 0, 2)},
      {"top face, look -z: two turns", at(0, 0, 0), TOP_FACE, {0.0F, -1.0F}, at(2, 0, 2)},
      {"top face, look -x: three turns", at(0, 0, 0), TOP_FACE, {-1.0F, 0.0F}, at(2, 0, 0)},
      {"|z| = |x| goes to z", at(0, 0, 0), TOP_FACE, {-1.0F, 1.0F}, at(0, 0, 0)},
      {"|z| = |x| goes to z, negative", at(0, 0, 0), TOP_FACE, {1.0F, -1.0F}, at(2, 0, 2)},
      {"a bottom face (dy 255) turns like a top face", at(0, 0, 0), bottom, {1.0F, 0.0F}, at(0, 0, 2)},
      {"a side face tips the bottom layer (y = 0) to z = 0", first_filled(9), side, {0.0F, 1.0F}, 0x1FF},
      {"a side face, look +x: turned, then tipped", first_filled(9), side, {1.0F, 0.0F}, 0x1FF},
      {"a side face: (x, y, z) to (x, 2 - z, y)", at(1, 2, 0), side, {0.0F, 1.0F}, at(1, 2, 2)},
      {"a side face (dx 255) turns, then tips", at(0, 0, 0), west, {1.0F, 0.0F}, at(0, 0, 0)},
  };
  for (const Row& r : rows) EXPECT_EQ(oriented(r.mask, r.face, r.look), r.want) << r.why;
}

TEST(PlaceOrient, CellsTurnAsTheMaskDoes) {
  // Four looks cover quarters 0 to 3, and the faces cover none, top, bottom and two sides, so each
  // turn count meets each kind of face.
  const std::uint32_t faces[] = {0, TOP_FACE, Face{0, -1, 0}.pack(), Face{1, 0, 0}.pack(), Face{0, 0, -1}.pack()};
  const std::array<float, 2> looks[] = {{0.0F, 1.0F}, {1.0F, 0.0F}, {0.0F, -1.0F}, {-1.0F, 0.0F}};
  for (std::uint32_t face : faces) {
    for (const auto& look : looks) {
      inventory::Cells cells{};
      // The distinct values 100 + i let each slot be traced back to the cell it came from.
      for (std::uint16_t i = 0; i < 27; ++i) cells[i] = static_cast<std::uint16_t>(100 + i);
      const inventory::Cells turned = oriented_cells(cells, face, look);
      for (std::uint8_t i = 0; i < 27; ++i) {
        // A one-bit mask must stay one bit, and its destination slot must hold that cell's value,
        // so oriented and oriented_cells move cells alike.
        const std::uint32_t to = oriented(1u << i, face, look);
        ASSERT_TRUE(std::has_single_bit(to));
        EXPECT_EQ(turned[static_cast<std::size_t>(std::countr_zero(to))], 100 + i)
            << "face " << face << " look " << look[0] << "," << look[1] << " cell " << int{i};
      }
    }
  }
}

TEST(PlaceBodies, ABoxCoversTheCellsFromItsFloorToItsMaximumsCell) {
  // Block (0, 1, 0) holds cells 0..2, 3..5, 0..2; cell 0 of it is (0, 3, 0).
  const Planned planned{BlockPos{0, 1, 0}, at(0, 0, 0), 1};
  struct Row {
    const char* why;
    BodyBox box;
    bool blocks;
  };
  // Planned cell 0 of block (0, 1, 0) is world cell (0, 3, 0). In the first row, x and z run from
  // floor(-0.5) = -1 to 0, and y from 2 to 7. Measured from chunk -1, a min x of 47.5 gives -1 and
  // a max of 48.5 gives 0, so the box reaches x 0; a max of 48.0 ends at -1 and misses.
  const Row rows[] = {
      {"around the cell", {{0, 0, 0}, {-0.5F, 2.0F, -0.5F}, {0.5F, 8.0F, 0.5F}}, true},
      {"a whole-number maximum ends in the cell below", {{0, 0, 0}, {-1.0F, 0.0F, -1.0F}, {0.0F, 8.0F, 1.0F}}, false},
      {"a maximum just past the whole number reaches the cell",
       {{0, 0, 0}, {-1.0F, 0.0F, -1.0F}, {0.01F, 8.0F, 1.0F}},
       true},
      {"a whole-number maximum on y", {{0, 0, 0}, {0.0F, 0.0F, 0.0F}, {1.0F, 3.0F, 1.0F}}, false},
      {"the minimum's cell counts", {{0, 0, 0}, {0.9F, 3.9F, 0.9F}, {2.0F, 6.0F, 2.0F}}, true},
      {"measured from another chunk", {{-1, 0, 0}, {47.5F, 3.0F, 0.0F}, {48.5F, 4.0F, 1.0F}}, true},
      {"another chunk, short of the cell", {{-1, 0, 0}, {40.0F, 3.0F, 0.0F}, {48.0F, 4.0F, 1.0F}}, false},
      {"inside the block, beside the planned cell", {{0, 0, 0}, {2.0F, 5.0F, 2.0F}, {2.5F, 5.5F, 2.5F}}, false},
  };
  for (const Row& r : rows) {
    // Each row is checked as a span of one box.
    const BodyBox boxes[] = {r.box};
    EXPECT_EQ(blocks_a_body(planned, boxes), r.blocks) << r.why;
  }
  // An empty span blocks nothing.
  EXPECT_FALSE(blocks_a_body(planned, {}));
  // A missing box placed before a covering one still blocks, so the search goes on past boxes that
  // miss.
  const BodyBox far_and_near[] = {rows[1].box, rows[0].box};
  EXPECT_TRUE(blocks_a_body(planned, far_and_near)) << "any box";
}

}  // namespace
}  // namespace vossik_core::place
