// Placement rules: which block a placement fills, which of its cells, how a shape turns to
// face the player, and what is refused and why. Pure functions over cell masks and cell
// arrays: the placing phase reads the world and the inventory, feeds them in, and applies the
// edits they answer. Cells are indexed x + 3y + 9z within a block, y up; a block's cells form
// a 27-bit mask.
#pragma once

#include <fmt/format.h>

#include <array>
#include <cstdint>
#include <expected>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "core/coords.hpp"
#include "core/inventory/stack.hpp"
#include "core/proto/client.hpp"

namespace vossik_core::place {

// Why a placement does not happen; each text is told to the placing player as it stands.
enum class Refusal : std::uint8_t { NotCarrying, Occupied, Standing, OnePiece, NotFlatGround };

// "you are not carrying any of that", "there is already something there", ...
[[nodiscard]] std::string_view text(Refusal refusal);

// A placement that passed the rules: the block it fills, the cells it fills there and the
// units it costs.
struct Planned {
  coords::BlockPos block;
  std::uint32_t mask = 0;
  std::uint32_t units = 0;
  friend bool operator==(const Planned&, const Planned&) = default;
};

// The cells of the top layer (y = 2).
inline constexpr std::uint32_t TOP_LAYER = 0x70381C0;

// The face a placement was made against: three signed bytes, one of them ±1 and the others
// 0, or all 0 for no face. Packed into 24 bits, dx in bits 0 to 7, dy in 8 to 15, dz in 16
// to 23.
struct Face {
  std::int8_t dx = 0;
  std::int8_t dy = 0;
  std::int8_t dz = 0;

  // The three bytes as a client sends them, each read as a signed byte (255 is -1).
  [[nodiscard]] static Face of_bytes(const std::array<std::uint8_t, 3>& bytes);
  [[nodiscard]] static Face unpack(std::uint32_t packed);
  [[nodiscard]] std::uint32_t pack() const;
  [[nodiscard]] bool is_none() const { return dx == 0 && dy == 0 && dz == 0; }
  // A top or bottom face: dy is not 0.
  [[nodiscard]] bool is_vertical() const { return dy != 0; }
  [[nodiscard]] bool is_top() const { return dx == 0 && dy == 1 && dz == 0; }
  friend bool operator==(const Face&, const Face&) = default;
};

// The packed top face (0, 1, 0).
inline constexpr std::uint32_t TOP_FACE = 0x100;

// The cells a plain kind fills. In order: no units is NotCarrying; a shaped kind takes its
// shape when it carries enough units for it (else NotCarrying), whatever the block holds; the
// single-cell brush takes the target cell, occupied or not; otherwise the free cells of the
// block in fill order, up to the units carried, and Occupied when none is free.
[[nodiscard]] std::expected<Planned, Refusal> plan(coords::SubNodePos target, std::uint32_t units, bool shaped,
                                                   std::uint32_t shape, bool single_cell, std::uint32_t occupancy);
// The cells of a cut: all its filled cells when the units carried pay for them, else
// NotCarrying. A cut is never trimmed to fit.
[[nodiscard]] std::expected<Planned, Refusal> plan_cut(coords::SubNodePos target, std::uint32_t units,
                                                       const inventory::Cells& cells);
// The first n set cells of the mask in fill order; the mask itself when n covers it.
[[nodiscard]] std::uint32_t trim(std::uint32_t mask, std::uint32_t n);

// The edits that put `material` into the mask's cells of `block`: none for no cell; one cell
// edit for one cell; one edit of the union with the occupancy when the block is empty or
// holds only this material (whole when the union is full, else partial); otherwise one cell
// edit per cell, in fill order. `same_material`: every filled cell already holds `material`.
[[nodiscard]] std::vector<proto::Edit> writes(coords::BlockPos block, std::uint32_t mask, std::uint16_t material,
                                              std::uint32_t occupancy, bool same_material);
// The edits of a cut, material by material in ascending order, each seeing the cells the
// earlier ones wrote: (material, its edits).
[[nodiscard]] std::vector<std::pair<std::uint16_t, std::vector<proto::Edit>>> cut_writes(
    coords::BlockPos block, const inventory::Cells& cut, const inventory::Cells& current);

// How many quarter turns about the vertical axis face a player looking along `look` (the
// horizontal vector (x, z) from the block's centre to the eye): 0 when |z| ≥ |x| and z ≥ 0, 2
// when z < 0; otherwise 1 when x ≥ 0, else 3.
[[nodiscard]] std::uint8_t quarter_of(std::array<float, 2> look);
// The mask (cut to 27 bits) turned to face the player: unchanged without a face; turned by
// the look's quarter on a top or bottom face; on a side face turned, then tipped so that each
// cell (x, y, z) moves to (x, 2 - z, y).
[[nodiscard]] std::uint32_t oriented(std::uint32_t mask, std::uint32_t face, std::array<float, 2> look);
// The same turn and tip applied to the 27 cell materials of a cut.
[[nodiscard]] inventory::Cells oriented_cells(const inventory::Cells& cells, std::uint32_t face,
                                              std::array<float, 2> look);

// A body's box as the rules read it: the chunk it is measured from and its minimum and
// maximum corners in cells from that chunk's origin.
struct BodyBox {
  coords::ChunkPos chunk;
  std::array<float, 3> min{};
  std::array<float, 3> max{};
};
// Whether any planned cell lies inside a box. A box covers the cells from floor(chunk × 48 +
// min) to the cell of its maximum on each axis, a whole-number maximum ending in the cell
// below it.
[[nodiscard]] bool blocks_a_body(const Planned& planned, std::span<const BodyBox> bodies);

}  // namespace vossik_core::place

template <>
struct fmt::formatter<vossik_core::place::Refusal> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(vossik_core::place::Refusal r, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(vossik_core::place::text(r), ctx);
  }
};
