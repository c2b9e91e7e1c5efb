/*
 * Unit arithmetic for stacks: sameness of kind, merging with an overflow check, splitting, the
 * normal form of cut stacks, a total order over kinds, what a block edit removed, and
 * consolidation into one entry per kind. merge and split report failures as StackError values,
 * which message() turns into text. Consolidation uses compare_kind through a map keyed by
 * pointers, so each stack costs one search.
 */
#include "core/inventory/stack.hpp"

#include <algorithm>
#include <bit>
#include <limits>
#include <map>

#include <fmt/format.h>

namespace vossik_core::inventory {

namespace {
constexpr std::uint32_t U32_MAX = std::numeric_limits<std::uint32_t>::max();

std::string mask_text(const std::optional<std::uint32_t>& m) {
  // Hex with a 0x prefix, such as 0xf for a four-cell mask, or "none" when there is no shape.
  return m ? fmt::format("{:#x}", *m) : std::string("none");
}

// Absent orders before present; present values by `cmp`.
template <class T, class Cmp>
int compare_optional(const std::optional<T>& a, const std::optional<T>& b, Cmp cmp) {
  // With a absent and b present, the result is 0 - 1 = -1; with both absent, it is 0.
  if (!a || !b) return static_cast<int>(a.has_value()) - static_cast<int>(b.has_value());
  return cmp(*a, *b);
}

template <class T>
int three_way(const T& a, const T& b) {
  // For Cells, the std::array comparison runs element by element.
  auto c = a <=> b;
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}
}  // namespace

std::string StackError::message() const {
  switch (kind) {
    case Kind::MaterialMismatch: return fmt::format("materials differ ({} and {})", first, second);
    case Kind::ShapeMismatch: return fmt::format("shapes differ ({} and {})", mask_text(shape_a), mask_text(shape_b));
    case Kind::CellsMismatch: return "cut cells differ";
    case Kind::DetailMismatch: return "details differ";
    case Kind::Overflow: return fmt::format("{} units held and {} added pass the largest stack", first, second);
    case Kind::Short: return fmt::format("{} units asked but only {} held", first, second);
  }
  // Reached only by a kind value outside the enumerators.
  return "stack error";
}

std::uint32_t Stack::item_size() const {
  // The popcount of the mask, so 0b1111 gives 4; a stack without a shape counts a whole block.
  return shape ? static_cast<std::uint32_t>(std::popcount(*shape)) : UNITS_PER_BLOCK;
}

bool Stack::same_kind(const Stack& other) const {
  // Units are left out, so stacks of any size can be of one kind.
  return material == other.material && shape == other.shape && cells == other.cells && detail == other.detail;
}

std::expected<void, StackError> Stack::merge(const Stack& other) {
  // The checks run in a fixed order, so a stack that differs in both material and detail reports
  // the material.
  if (material != other.material) {
    return std::unexpected(StackError(StackError::Kind::MaterialMismatch, material, other.material));
  }
  if (shape != other.shape) {
    StackError e(StackError::Kind::ShapeMismatch);
    e.shape_a = shape;
    e.shape_b = other.shape;
    return std::unexpected(e);
  }
  if (cells != other.cells) return std::unexpected(StackError(StackError::Kind::CellsMismatch));
  if (detail != other.detail) return std::unexpected(StackError(StackError::Kind::DetailMismatch));
  // Comparing against U32_MAX - units cannot wrap. With 10 held, adding U32_MAX - 10 reaches
  // U32_MAX exactly, while U32_MAX - 9 is refused.
  if (other.units > U32_MAX - units) {
    return std::unexpected(StackError(StackError::Kind::Overflow, units, other.units));
  }
  // Units change only after every check has passed, so a refusal leaves the stack as it was.
  units += other.units;
  return {};
}

std::expected<Stack, StackError> Stack::split(std::uint32_t n) {
  if (n > units) return std::unexpected(StackError(StackError::Kind::Short, n, units));
  // The copy keeps shape, cells and detail, so the part is of the same kind. Splitting n equal to
  // units leaves this stack at 0.
  Stack out = *this;
  out.units = n;
  units -= n;
  return out;
}

std::optional<Stack> Stack::canonical(Stack stack) {
  if (!stack.cells) return stack;
  // The stored material and shape are dropped and rebuilt from the cells; only the detail is
  // carried over.
  auto rebuilt = of_cells(*stack.cells, stack.units);
  if (!rebuilt) return std::nullopt;
  rebuilt->detail = std::move(stack.detail);
  return rebuilt;
}

int compare_kind(const Stack& a, const Stack& b) {
  // Material ids compare numerically first; equal ones fall through to shape, then cells, then
  // detail.
  if (a.material != b.material) return a.material < b.material ? -1 : 1;
  if (int c = compare_optional(a.shape, b.shape, three_way<std::uint32_t>); c != 0) return c;
  if (int c = compare_optional(a.cells, b.cells, three_way<Cells>); c != 0) return c;
  return compare_optional(a.detail, b.detail, [](const std::string& x, const std::string& y) {
    int c = x.compare(y);  // bytewise, a shorter prefix first
    return c < 0 ? -1 : (c > 0 ? 1 : 0);
  });
}

std::vector<Stack> removed_units(const block::Cells& before, const block::Cells& after) {
  std::map<std::uint16_t, std::uint32_t> counts;
  for (std::size_t i = 0; i < before.size(); ++i) {
    // A cell counts only if it held a material before and holds something else after, so a cell
    // filled from air adds nothing. The map keeps materials in ascending order.
    if (before[i] != 0 && before[i] != after[i]) ++counts[before[i]];
  }
  std::vector<Stack> out;
  out.reserve(counts.size());
  for (auto [m, n] : counts) {
    Stack s;
    s.material = m;
    s.units = n;
    out.push_back(std::move(s));
  }
  return out;
}

std::vector<Stack> removed_units(const block::BlockView& before, const block::BlockView& after) {
  return removed_units(before.cells(), after.cells());
}

std::vector<Stack> removed_units(const block::BlockValue& before, const block::BlockValue& after) {
  return removed_units(before.cells(), after.cells());
}

std::uint32_t units_of_exactly(std::span<const Stack> stacks, const Stack& kind) {
  std::uint32_t total = 0;
  for (const Stack& s : stacks) {
    if (!s.same_kind(kind)) continue;
    // Saturates at U32_MAX instead of wrapping.
    total = s.units > U32_MAX - total ? U32_MAX : total + s.units;
  }
  return total;
}

namespace {
struct KindLess {
  // Compares the stacks pointed to, so distinct stacks of one kind share a single map key.
  bool operator()(const Stack* a, const Stack* b) const { return compare_kind(*a, *b) < 0; }
};

// The stacks `each` offers, merged: per kind, the units of the first stack met, into which
// each later one is added while the sum fits; one that does not fit becomes an entry of its
// own right after that first one. A map from kind to units, so that the work is a search per
// stack whatever the order, and no stack is copied before the answer is made.
template <class Each>
std::vector<Stack> consolidated_by(Each each) {
  // The key points at the first stack met of each kind; its material, shape, cells and detail are
  // copied into every output entry for that kind.
  std::map<const Stack*, std::vector<std::uint32_t>, KindLess> kinds;
  each([&](const Stack& s) {
    // Empty stacks and air (material 0) are dropped.
    if (s.units == 0 || s.material == 0) return;
    auto [it, fresh] = kinds.try_emplace(&s);
    std::vector<std::uint32_t>& units = it->second;
    if (fresh) {
      units.push_back(s.units);
    } else if (s.units <= U32_MAX - units.front()) {
      units.front() += s.units;
    } else {
      // Inserting at position 1 keeps the running sum in front. For example, U32_MAX - 1 followed
      // by 5 gives the entries U32_MAX - 1 and 5.
      units.insert(units.begin() + 1, s.units);
    }
  });
  std::vector<Stack> out;
  out.reserve(kinds.size());
  // Map order is compare_kind order, so the output is sorted by kind whatever the input order.
  for (const auto& [kind, units] : kinds) {
    for (const std::uint32_t n : units) {
      out.push_back(*kind);
      out.back().units = n;
    }
  }
  return out;
}
}  // namespace

std::vector<Stack> consolidate(std::span<const Stack> stacks) {
  return consolidated_by([&](const auto& offer) {
    for (const Stack& s : stacks) offer(s);
  });
}

std::vector<Stack> consolidate(std::span<const std::optional<Stack>> slots) {
  return consolidated_by([&](const auto& offer) {
    for (const auto& s : slots) {
      if (s) offer(*s);
    }
  });
}

}  // namespace vossik_core::inventory
