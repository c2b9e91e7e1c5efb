#include "core/ui/limits.hpp"

#include "core/inlining.hpp"

#include <fmt/format.h>

#include <utility>
#include <variant>
#include <vector>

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

namespace {

namespace widget = tree::widget;
using Checked = std::expected<void, UiError>;

[[gnu::cold, gnu::noinline]] Checked too_long(std::string_view field, std::size_t size, std::size_t limit) {
  return std::unexpected(UiError::text_too_long(field, size, limit));
}

// Every node passes through here several times: the passing path compares one length and
// builds no error.
[[VOSSIK_ALWAYS_INLINE]] inline Checked text_within(std::string_view field, const std::string& text,
                                                    std::size_t limit) {
  if (text.size() > limit) [[unlikely]]
    return too_long(field, text.size(), limit);
  return {};
}

// The checks of one widget kind's own fields.
struct KindCheck {
  const Limits& limits;

  Checked operator()(const widget::Container&) const { return {}; }
  Checked operator()(const widget::Image&) const { return {}; }
  Checked operator()(const widget::Scroll&) const { return {}; }
  Checked operator()(const widget::Spacer&) const { return {}; }
  Checked operator()(const widget::Label& w) const { return text_within("label", w.text, limits.text); }
  Checked operator()(const widget::Button& w) const { return text_within("button", w.text, limits.text); }
  Checked operator()(const widget::Checkbox& w) const { return text_within("checkbox", w.text, limits.text); }
  Checked operator()(const widget::TextInput& w) const {
    if (auto r = text_within("text_input", w.initial, limits.text); !r) return r;
    return text_within("placeholder", w.placeholder, limits.text);
  }
  Checked operator()(const widget::Slider& w) const {
    if (w.min > w.max) {
      return std::unexpected(UiError::malformed(fmt::format("slider has min {} above max {}", w.min, w.max)));
    }
    if (w.value < w.min || w.value > w.max) {
      return std::unexpected(
          UiError::malformed(fmt::format("slider value {} is outside {}..={}", w.value, w.min, w.max)));
    }
    return {};
  }
  Checked operator()(const widget::Dropdown& w) const {
    if (w.options.size() > limits.dropdown_options) {
      return std::unexpected(UiError::too_many_entries("dropdown options", w.options.size(), limits.dropdown_options));
    }
    for (const std::string& option : w.options) {
      if (auto r = text_within("dropdown option", option, limits.text); !r) return r;
    }
    if (!w.options.empty() && w.selected >= w.options.size()) {
      return std::unexpected(
          UiError::malformed(fmt::format("dropdown selects option {} of {}", w.selected, w.options.size())));
    }
    return {};
  }
  Checked operator()(const widget::ItemSlot& w) const { return text_within("view", w.view, limits.text); }
  Checked operator()(const widget::ItemGrid& w) const {
    if (auto r = text_within("view", w.view, limits.text); !r) return r;
    if (w.count > limits.grid_slots) {
      return std::unexpected(UiError::too_many_entries("grid slots", w.count, limits.grid_slots));
    }
    if (w.count != 0 && w.columns == 0) {
      return std::unexpected(UiError::malformed("an item grid with slots must have at least one column"));
    }
    return {};
  }
  Checked operator()(const widget::Progress& w) const {
    if (w.permille > 1000) {
      return std::unexpected(UiError::malformed(fmt::format("progress of {} permille is over 1000", w.permille)));
    }
    return {};
  }
  Checked operator()(const widget::ShapeEditor& w) const {
    if ((w.shape >> 27) != 0) {
      return std::unexpected(
          UiError::malformed(fmt::format("shape editor mask {:#x} has bits outside a block's 27 sub-nodes", w.shape)));
    }
    return check_editor_cells(w.shape, w.cells);
  }
};

}  // namespace

namespace {

// The walk from the root with an explicit stack of (index, depth), each node entering once,
// so that the first fault it meets is the one reported. Runs only once every child range is
// known to lie inside the tree and after its owner, and only for a tree known to hold a fault.
Checked walk_from_root(const std::vector<tree::Node>& nodes, const Limits& limits) {
  std::vector<std::uint8_t> claimed(nodes.size(), 0);
  std::vector<std::pair<std::size_t, std::size_t>> stack;
  stack.reserve(nodes.size());
  claimed[0] = 1;
  stack.emplace_back(0, 1);
  while (!stack.empty()) {
    const auto [index, depth] = stack.back();
    stack.pop_back();
    if (depth > limits.depth) return std::unexpected(UiError::too_deep(depth, limits.depth));
    const tree::Node& node = nodes[index];
    for (std::size_t j = node.first; j < std::size_t{node.first} + node.count; ++j) {
      if (claimed[j] != 0) {
        return std::unexpected(UiError::malformed(fmt::format("widget {} is claimed as a child twice", j)));
      }
      claimed[j] = 1;
      stack.emplace_back(j, depth + 1);
    }
  }
  return {};
}

}  // namespace

std::expected<void, UiError> check(const tree::Tree& tree, const Limits& limits) {
  const std::vector<tree::Node>& nodes = tree.nodes;
  if (nodes.empty()) return std::unexpected(UiError::malformed("a dialog has no widgets at all"));
  if (nodes.size() > limits.widgets) return std::unexpected(UiError::too_many_nodes(nodes.size(), limits.widgets));

  // Children always lie after their owner, so one pass in index order meets every parent
  // before its children: it gives each node the root reaches its depth (0 for a node no
  // parent claims) while checking the nodes one by one. It only learns whether the walk from
  // the root would fail; which fault that walk meets first depends on its own order, so a
  // tree that fails there is walked again to report it.
  std::vector<std::uint32_t> depth(nodes.size(), 0);
  depth[0] = 1;
  bool walk_fails = limits.depth == 0;
  const std::size_t total = nodes.size();
  for (std::size_t i = 0; i < total; ++i) {
    const tree::Node& node = nodes[i];
    if (node.name.size() > limits.text) [[unlikely]]
      return too_long("name", node.name.size(), limits.text);
    if (node.tooltip && node.tooltip->size() > limits.tooltip) [[unlikely]] {
      return too_long("tooltip", node.tooltip->size(), limits.tooltip);
    }
    if (auto r = std::visit(KindCheck{limits}, node.widget); !r) return r;
    if (node.count == 0) continue;
    const std::uint64_t end = std::uint64_t{node.first} + node.count;
    if (end > total) {
      return std::unexpected(
          UiError::malformed(fmt::format("widget {} claims children {}..{} of {} widgets", i, node.first, end, total)));
    }
    if (node.first <= i) {
      return std::unexpected(
          UiError::malformed(fmt::format("widget {} claims child {}, which is not after it", i, node.first)));
    }
    if (depth[i] == 0 || walk_fails) continue;
    if (depth[i] >= limits.depth) {
      walk_fails = true;  // its children sit one level deeper than the limit
      continue;
    }
    for (std::size_t j = node.first; j < end; ++j) {
      if (depth[j] != 0) walk_fails = true;
      depth[j] = depth[i] + 1;
    }
  }
  if (walk_fails) return walk_from_root(nodes, limits);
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
