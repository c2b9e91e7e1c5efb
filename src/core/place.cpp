/*
 * Turns a placement request into the cells it fills and the edits that write them, working only on
 * 27-bit cell masks and 27-entry cell arrays. plan and plan_cut choose a mask and its unit cost,
 * and trim cuts a free mask down to the units in hand using the shared fill order. oriented and
 * oriented_cells turn a shape to the player's look and tip it onto a side face. writes and
 * cut_writes turn a mask into edits, and blocks_a_body checks planned cells against body boxes. No
 * state is kept between calls; each function answers from its arguments alone.
 */
#include "core/place.hpp"

#include <bit>
#include <cmath>

#include "core/inventory/cut.hpp"
#include "core/num.hpp"

namespace vossik_core::place {

namespace {

using block::FULL_MASK;

// Where one quarter turn about the vertical axis moves cell i: (x, y, z) to (z, y, 2 - x).
constexpr std::uint8_t turn_once(std::uint8_t i) {
  // Cell 21 at (0, 1, 2) moves to (2, 1, 2), index 2 + 3 + 18 = 23; the new z is 2 - x.
  const auto c = coords::cell_xyz(i);
  return static_cast<std::uint8_t>(c.z + 3 * c.y + 9 * (2 - c.x));
}

// Where the tip of a side face moves cell i: (x, y, z) to (x, 2 - z, y).
constexpr std::uint8_t tip(std::uint8_t i) {
  // Cell 7 at (1, 2, 0) moves to (1, 2, 2), index 1 + 6 + 18 = 25.
  const auto c = coords::cell_xyz(i);
  return static_cast<std::uint8_t>(c.x + 3 * (2 - c.z) + 9 * c.y);
}

// The mask with each cell moved by `move`.
template <class Move>
std::uint32_t moved(std::uint32_t mask, Move&& move) {
  std::uint32_t out = 0;
  // Walks only the set bits: m &= m - 1 clears the lowest one each pass and countr_zero names it.
  // Bits past the 27th are dropped by FULL_MASK before the walk.
  for (std::uint32_t m = mask & FULL_MASK; m != 0; m &= m - 1) {
    out |= 1u << move(static_cast<std::uint8_t>(std::countr_zero(m)));
  }
  return out;
}

// The cell index where the turn of `quarter` and, on a side face, the tip move cell i.
std::uint8_t destination(std::uint8_t i, std::uint8_t quarter, bool side) {
  // Applies one quarter turn per step, so a quarter of 0 leaves the cell in place. The turn comes
  // before the tip, in the same order oriented uses.
  for (std::uint8_t q = 0; q < quarter; ++q) i = turn_once(i);
  return side ? tip(i) : i;
}

}  // namespace

std::string_view text(Refusal refusal) {
  switch (refusal) {
    case Refusal::NotCarrying: return "you are not carrying any of that";
    case Refusal::Occupied: return "there is already something there";
    case Refusal::Standing: return "someone is standing there";
    case Refusal::OnePiece: return "that is one piece; it goes down whole or not at all";
    case Refusal::NotFlatGround: return "this is not flat ground";
  }
  // Reached only for a value outside the five named refusals, which then reads as NotCarrying.
  return "you are not carrying any of that";
}

// Each byte is reinterpreted as int8_t, so 255 becomes -1 and 1 stays 1.
Face Face::of_bytes(const std::array<std::uint8_t, 3>& bytes) {
  return Face{static_cast<std::int8_t>(bytes[0]), static_cast<std::int8_t>(bytes[1]),
              static_cast<std::int8_t>(bytes[2])};
}

Face Face::unpack(std::uint32_t packed) {
  // Only the low three bytes are read, so bits 24 to 31 never affect the face; 0xFF000100 unpacks
  // to (0, 1, 0).
  return of_bytes({static_cast<std::uint8_t>(packed), static_cast<std::uint8_t>(packed >> 8),
                   static_cast<std::uint8_t>(packed >> 16)});
}

std::uint32_t Face::pack() const {
  // Each component goes through uint8_t first, so -1 packs as 0xFF in its own byte instead of
  // sign-extending over the higher bytes; (0, 0, -1) packs as 0xFF0000.
  return std::uint32_t{static_cast<std::uint8_t>(dx)} | std::uint32_t{static_cast<std::uint8_t>(dy)} << 8 |
         std::uint32_t{static_cast<std::uint8_t>(dz)} << 16;
}

std::uint32_t trim(std::uint32_t mask, std::uint32_t n) {
  // When n covers every set bit, the mask comes back as given, with no walk of the fill order.
  if (n >= static_cast<std::uint32_t>(std::popcount(mask))) return mask;
  std::uint32_t out = 0;
  // Takes set cells in fill order until n runs out. With cells 3 and 9 set and n = 1, the answer
  // is cell 9, which comes first in that order.
  for (std::uint8_t cell : inventory::cut::fill_order()) {
    if (n == 0) break;
    if ((mask >> cell & 1u) != 0) {
      out |= 1u << cell;
      --n;
    }
  }
  return out;
}

std::expected<Planned, Refusal> plan(coords::SubNodePos target, std::uint32_t units, bool shaped, std::uint32_t shape,
                                     bool single_cell, std::uint32_t occupancy) {
  // Zero units refuses before the shape is looked at, so even a shaped kind reports NotCarrying.
  if (units == 0) return std::unexpected(Refusal::NotCarrying);
  const coords::BlockPos block = target.block();
  if (shaped) {
    // A shape ignores occupancy, and bits past 27 are cut off before counting, so 0x8000007 plans
    // mask 0x7 at cost 3.
    const std::uint32_t mask = shape & FULL_MASK;
    const auto cost = static_cast<std::uint32_t>(std::popcount(mask));
    if (cost > units) return std::unexpected(Refusal::NotCarrying);
    return Planned{block, mask, cost};
  }
  // The brush takes the target's own cell at cost 1 even when occupancy marks it filled. Target
  // (4, -1, 7) gives cell 16 and mask 0x10000.
  if (single_cell) return Planned{block, 1u << target.cell_index(), 1};
  // Free cells are the 27 cell bits not in occupancy. Occupancy 0b101 with 2 units yields cells 1
  // and 9, mask 0x202.
  const std::uint32_t free = ~occupancy & FULL_MASK;
  if (free == 0) return std::unexpected(Refusal::Occupied);
  const std::uint32_t mask = trim(free, units);
  // The cost is the count trim kept, which falls below units when fewer cells are free.
  return Planned{block, mask, static_cast<std::uint32_t>(std::popcount(mask))};
}

std::expected<Planned, Refusal> plan_cut(coords::SubNodePos target, std::uint32_t units,
                                         const inventory::Cells& cells) {
  // The cost is every cell occupancy_of reports as filled. One unit short refuses the whole cut,
  // and an empty cut refuses whatever is carried.
  const std::uint32_t mask = inventory::cut::occupancy_of(cells);
  const auto cost = static_cast<std::uint32_t>(std::popcount(mask));
  if (mask == 0 || units < cost) return std::unexpected(Refusal::NotCarrying);
  return Planned{target.block(), mask, cost};
}

std::vector<proto::Edit> writes(coords::BlockPos block, std::uint32_t mask, std::uint16_t material,
                                std::uint32_t occupancy, bool same_material) {
  const std::uint32_t m = mask & FULL_MASK;
  std::vector<proto::Edit> out;
  // A mask with no cell bits yields no edits at all.
  if (m == 0) return out;
  // One cell always becomes one Cell edit at its world cell, whatever the block holds; cell 14 of
  // block (2, -1, 0) is written at (8, -2, 1).
  if (std::has_single_bit(m)) {
    out.emplace_back(proto::edit::Cell{block.cell_at(static_cast<std::uint8_t>(std::countr_zero(m))), material});
    return out;
  }
  const std::uint32_t filled = occupancy & FULL_MASK;
  // With no other material present, the new cells merge with the filled ones into one edit of
  // their union: a full union becomes a whole-block edit, anything less a Partial carrying the
  // union mask.
  if (filled == 0 || same_material) {
    const std::uint32_t u = filled | m;
    if (u == FULL_MASK) {
      out.emplace_back(proto::edit::Block{block, material});
    } else {
      out.emplace_back(proto::edit::Partial{block, material, u});
    }
    return out;
  }
  // With mixed materials, each new cell gets its own edit, ordered by fill order rather than by
  // bit index.
  out.reserve(static_cast<std::size_t>(std::popcount(m)));
  for (std::uint8_t cell : inventory::cut::fill_order()) {
    if ((m >> cell & 1u) != 0) out.emplace_back(proto::edit::Cell{block.cell_at(cell), material});
  }
  return out;
}

std::vector<std::pair<std::uint16_t, std::vector<proto::Edit>>> cut_writes(coords::BlockPos block,
                                                                           const inventory::Cells& cut,
                                                                           const inventory::Cells& current) {
  std::vector<std::pair<std::uint16_t, std::vector<proto::Edit>>> out;
  // The working copy lets each material see the cells that earlier materials in this loop wrote.
  inventory::Cells working = current;
  for (const auto& [material, mask] : inventory::cut::by_material(cut)) {
    bool same = true;
    // same holds when every working cell is 0 or this material. After material 2 fills cells 0 and
    // 1, material 5 fails this test and goes cell by cell.
    for (std::uint16_t c : working) same = same && (c == 0 || c == material);
    out.emplace_back(material, writes(block, mask, material, inventory::cut::occupancy_of(working), same));
    for (std::size_t i = 0; i < working.size(); ++i) {
      // Marking this material's cells before the next group is what makes a later material see
      // mixed cells.
      if ((mask >> i & 1u) != 0) working[i] = material;
    }
  }
  return out;
}

std::uint8_t quarter_of(std::array<float, 2> look) {
  const float x = look[0];
  const float z = look[1];
  // Ties |z| = |x| go to the z axis and a zero look gives 0: (-1, 1) gives 0 and (1, -1) gives 2.
  if (std::fabs(z) >= std::fabs(x)) return z >= 0.0F ? 0 : 2;
  return x >= 0.0F ? 1 : 3;
}

std::uint32_t oriented(std::uint32_t mask, std::uint32_t face, std::array<float, 2> look) {
  const Face f = Face::unpack(face);
  // Without a face, the mask is only cut to 27 bits and not turned.
  if (f.is_none()) return mask & FULL_MASK;
  const std::uint32_t turned = inventory::cut::turned(mask, quarter_of(look));
  if (f.is_vertical()) return turned;
  // Only a side face is tipped after the turn; a bottom face (dy = -1) counts as vertical and is
  // turned only.
  return moved(turned, tip);
}

inventory::Cells oriented_cells(const inventory::Cells& cells, std::uint32_t face, std::array<float, 2> look) {
  const Face f = Face::unpack(face);
  if (f.is_none()) return cells;
  const std::uint8_t quarter = quarter_of(look);
  const bool side = !f.is_vertical();
  inventory::Cells out{};
  // Scatters each material to where its cell's bit moves. This uses turn_once while oriented uses
  // inventory::cut::turned; the orientation tests check that the two agree for each face and look
  // they try.
  for (std::uint8_t i = 0; i < 27; ++i) out[destination(i, quarter, side)] = cells[i];
  return out;
}

bool blocks_a_body(const Planned& planned, std::span<const BodyBox> bodies) {
  // A plan with no cell bits blocks nothing.
  const std::uint32_t mask = planned.mask & FULL_MASK;
  if (mask == 0) return false;
  // Block coordinates times 3 give the world cell of the block's cell (0, 0, 0), held in int64 so
  // the product cannot overflow.
  const std::array<std::int64_t, 3> base{std::int64_t{planned.block.x} * 3, std::int64_t{planned.block.y} * 3,
                                         std::int64_t{planned.block.z} * 3};
  for (const BodyBox& body : bodies) {
    const std::array<std::int32_t, 3> chunk{body.chunk.x, body.chunk.y, body.chunk.z};
    std::array<std::int64_t, 3> lo{};
    std::array<std::int64_t, 3> hi{};
    for (std::size_t a = 0; a < 3; ++a) {
      // A chunk is 48 cells a side, so min x 47.5 measured from chunk -1 starts at floor(-48 +
      // 47.5) = -1.
      const double origin = static_cast<double>(chunk[a]) * 48.0;
      lo[a] = num::saturating_cast<std::int64_t>(std::floor(origin + static_cast<double>(body.min[a])));
      const double top = origin + static_cast<double>(body.max[a]);
      const double cell = std::floor(top);
      // A whole-number maximum ends in the cell below it: a max y of 8.0 covers up to cell 7,
      // while 8.5 reaches cell 8.
      hi[a] = num::saturating_cast<std::int64_t>(cell == top ? top - 1.0 : cell);
    }
    // A box that misses the block's three cells a side misses every cell of it.
    bool meets_block = true;
    for (std::size_t a = 0; a < 3; ++a) meets_block = meets_block && lo[a] <= base[a] + 2 && base[a] <= hi[a];
    if (!meets_block) continue;
    // Each planned cell is checked only after the block test passes; the first cell inside any box
    // returns true.
    for (std::uint32_t m = mask; m != 0; m &= m - 1) {
      const auto c = coords::cell_xyz(static_cast<std::uint8_t>(std::countr_zero(m)));
      const std::array<std::int64_t, 3> at{base[0] + c.x, base[1] + c.y, base[2] + c.z};
      bool inside = true;
      for (std::size_t a = 0; a < 3; ++a) inside = inside && lo[a] <= at[a] && at[a] <= hi[a];
      if (inside) return true;
    }
  }
  return false;
}

}  // namespace vossik_core::place
