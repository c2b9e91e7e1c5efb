#include "core/ui/limits.hpp"

#include <fmt/format.h>

namespace vossik_core::ui::limits {

std::string UiError::message() const {
  switch (kind_) {
    case Kind::TooDeep: return fmt::format("dialog nests {} deep, over the limit of {}", found_, limit_);
    case Kind::TooManyNodes: return fmt::format("dialog has {} widgets, over the limit of {}", found_, limit_);
    case Kind::TextTooLong: return fmt::format("a {} of {} bytes is over the limit of {}", field_, found_, limit_);
    case Kind::TooManyEntries: return fmt::format("{} has {} entries, over the limit of {}", field_, found_, limit_);
    case Kind::Malformed: return what_;
  }
  return {};
}

std::expected<void, UiError> check_editor_cells(std::uint32_t shape, std::span<const std::uint16_t> cells) {
  if (cells.empty()) return {};
  if (cells.size() != 27) {
    return std::unexpected(UiError::malformed(
        fmt::format("shape editor cells has {} entries; it is empty or one per cell, 27", cells.size())));
  }
  std::uint32_t occupancy = 0;
  for (std::size_t i = 0; i < cells.size(); ++i) {
    if (cells[i] != 0) occupancy |= std::uint32_t{1} << i;
  }
  if (occupancy != shape) {
    return std::unexpected(
        UiError::malformed(fmt::format("shape editor mask {:#x} is not its cells' occupancy {:#x}", shape, occupancy)));
  }
  return {};
}

}  // namespace vossik_core::ui::limits
