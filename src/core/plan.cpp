/*
 * Keeps a plan's entries inside its limits as they are added and reads them back. `set` checks the
 * offset, the mask, the entry count and the name table in that order, then appends one PlanCell.
 * `tally` and `offset_of` read the cells and names that `set` builds. `reason_of` maps a
 * CaptureError to the short text scripts see.
 */
#include "core/plan.hpp"

#include <bit>
#include <type_traits>

namespace vossik_core::plan {

std::string_view reason_of(const CaptureError& error) {
  return std::visit(
      [](const auto& e) -> std::string_view {
        using E = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<E, capture_error::TooBig>) return "too big";
        if constexpr (std::is_same_v<E, capture_error::TooManyBlocks>) return "too many blocks";
        if constexpr (std::is_same_v<E, capture_error::NoWorld>) return "no world";
        if constexpr (std::is_same_v<E, capture_error::NotLoaded>) return "not loaded";
        // OutsidePlan and TooManyNames have no branch of their own, so both get this text.
        return "refused";
      },
      error);
}

std::expected<void, CaptureError> Plan::set(Offset offset, std::string_view name, std::uint32_t mask) {
  for (std::size_t a = 0; a < 3; ++a) {
    if (offset[a] >= size[a]) return std::unexpected(capture_error::OutsidePlan{offset, size});
  }
  // A zero mask succeeds before the entry count or the names are looked at, so it adds no name and
  // uses no entry.
  if (mask == 0) return {};
  if (cells.size() >= MAX_ENTRIES) return std::unexpected(capture_error::TooManyBlocks{});
  std::size_t at = 0;
  while (at < names.size() && names[at] != name) ++at;
  if (at == names.size()) {
    if (names.size() >= MAX_NAMES) return std::unexpected(capture_error::TooManyNames{});
    names.emplace_back(name);
  }
  cells.push_back(PlanCell{index_of(offset), static_cast<std::uint16_t>(at), mask});
  return {};
}

std::map<std::string, std::uint64_t> Plan::tally() const {
  std::map<std::string, std::uint64_t> units;
  for (const PlanCell& cell : cells) {
    // An entry whose name index is past the table is skipped rather than read out of range.
    if (cell.material >= names.size()) continue;
    units[names[cell.material]] += static_cast<std::uint64_t>(std::popcount(cell.mask));
  }
  return units;
}

Offset Plan::offset_of(std::uint32_t index) const {
  if (size[0] == 0 || size[1] == 0) return {0, 0, 0};
  const std::uint32_t sx = size[0];
  const std::uint32_t sy = size[1];
  // Inverse of index_of. In an {8, 5, 8} box, index 319 gives 319 % 8 = 7, (319 / 8) % 5 = 4 and
  // 319 / 40 = 7.
  return {static_cast<std::uint16_t>(index % sx), static_cast<std::uint16_t>((index / sx) % sy),
          static_cast<std::uint16_t>(index / (sx * sy))};
}

std::size_t Plan::heap_bytes() const {
  std::size_t bytes = cells.capacity() * sizeof(PlanCell) + names.capacity() * sizeof(std::string);
  // The +1 counts each string's terminating byte.
  for (const std::string& n : names) bytes += n.capacity() + 1;
  return bytes;
}

}  // namespace vossik_core::plan
