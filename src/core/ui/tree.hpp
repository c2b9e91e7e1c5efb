// A dialog as it travels to a client: a flat list of widget nodes, the root at index 0, each
// node naming its children as a run of later indices. The client draws it and executes
// nothing. This holds the data and its wire form; the checks a tree passes before it leaves
// the server are in ui/limits.hpp.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/compact_fields.hpp"

namespace vossik_core::ui::tree {

using Colour = std::array<std::uint8_t, 4>;        // red, green, blue, alpha
using ContentHash = std::array<std::uint8_t, 32>;  // the hash a picture is fetched by

enum class Direction : std::uint8_t { Row, Column };
enum class Align : std::uint8_t { Start, Center, End, Stretch };
constexpr std::uint32_t compact_variant_count(Direction) { return 2; }
constexpr std::uint32_t compact_variant_count(Align) { return 4; }

namespace widget {
struct Container {
  Direction direction = Direction::Row;
  std::uint16_t gap = 0;
  std::uint16_t padding = 0;
  Align align = Align::Start;
  VOSSIK_COMPACT_FIELDS(Container, direction, gap, padding, align);
};
struct Label {
  std::string text;
  VOSSIK_COMPACT_FIELDS(Label, text);
};
struct Button {
  std::string text;
  VOSSIK_COMPACT_FIELDS(Button, text);
};
struct Image {
  ContentHash hash{};
  VOSSIK_COMPACT_FIELDS(Image, hash);
};
struct TextInput {
  std::string initial;
  std::string placeholder;
  VOSSIK_COMPACT_FIELDS(TextInput, initial, placeholder);
};
struct Checkbox {
  std::string text;
  bool checked = false;
  VOSSIK_COMPACT_FIELDS(Checkbox, text, checked);
};
struct Slider {
  std::int32_t min = 0;
  std::int32_t max = 0;
  std::int32_t value = 0;
  VOSSIK_COMPACT_FIELDS(Slider, min, max, value);
};
struct Dropdown {
  std::vector<std::string> options;
  std::uint16_t selected = 0;  // zero-based
  VOSSIK_COMPACT_FIELDS(Dropdown, options, selected);
};
struct ItemSlot {
  std::string view;
  std::uint16_t index = 0;
  VOSSIK_COMPACT_FIELDS(ItemSlot, view, index);
};
struct ItemGrid {
  std::string view;
  std::uint16_t columns = 0;
  std::uint16_t first = 0;
  std::uint16_t count = 0;
  VOSSIK_COMPACT_FIELDS(ItemGrid, view, columns, first, count);
};
struct Scroll {
  VOSSIK_COMPACT_FIELDS(Scroll);
};
struct Spacer {
  VOSSIK_COMPACT_FIELDS(Spacer);
};
struct Progress {
  std::uint16_t permille = 0;
  VOSSIK_COMPACT_FIELDS(Progress, permille);
};
struct ShapeEditor {
  std::uint32_t shape = 0;  // a block's 27-bit cell mask
  std::uint16_t material = 0;
  std::vector<std::uint16_t> cells;  // empty, or the material of each of the 27 cells
  VOSSIK_COMPACT_FIELDS(ShapeEditor, shape, material, cells);
};
}  // namespace widget

// The kind of a widget with its fields; the alternative's index is its wire index.
using Widget = std::variant<widget::Container, widget::Label, widget::Button, widget::Image, widget::TextInput,
                            widget::Checkbox, widget::Slider, widget::Dropdown, widget::ItemSlot, widget::ItemGrid,
                            widget::Scroll, widget::Spacer, widget::Progress, widget::ShapeEditor>;
static_assert(std::variant_size_v<Widget> == 14);

// The look of a widget; an absent field leaves that aspect to the client.
struct Style {
  std::optional<Colour> background;
  std::optional<Colour> border;
  std::optional<ContentHash> nine_slice;
  std::optional<Colour> text_colour;
  std::optional<std::uint16_t> text_size;
  std::optional<std::string> font;
  VOSSIK_COMPACT_FIELDS(Style, background, border, nine_slice, text_colour, text_size, font);
};

struct Node {
  Widget widget;
  std::string name;  // carried by the widget's events; may be empty
  std::optional<std::string> tooltip;
  Style style;
  std::uint16_t grow = 0;
  std::optional<std::uint16_t> size;        // along the parent's direction
  std::optional<std::uint16_t> cross_size;  // across it
  std::uint32_t first = 0;                  // index of the first child
  std::uint32_t count = 0;                  // children: first .. first + count - 1
  VOSSIK_COMPACT_FIELDS(Node, widget, name, tooltip, style, grow, size, cross_size, first, count);
};

struct Tree {
  std::vector<Node> nodes;
  VOSSIK_COMPACT_FIELDS(Tree, nodes);
};

// One widget as a mod's tables describe it, with its children nested inside it: the node's
// fields without the child range, which flattening works out.
struct Build {
  Widget widget;
  std::string name;
  std::optional<std::string> tooltip;
  Style style;
  std::uint16_t grow = 0;
  std::optional<std::uint16_t> size;
  std::optional<std::uint16_t> cross_size;
  std::vector<Build> children;

  // The flat tree, breadth first: the root at 0, every node's children a run of consecutive
  // later indices in the mod's order. A first index past 32 bits is stored as the largest
  // one and a child count past 32 bits as 0.
  [[nodiscard]] static Tree flatten(Build root);
};

}  // namespace vossik_core::ui::tree
