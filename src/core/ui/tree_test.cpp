/*
 * Tests flattening and the wire form of a tree. Nested Build values are flattened and then
 * compared by their (name, first, count) layout, or by field. The wire test encodes one root
 * holding every widget kind with compact::put and compares the result with bytes written out by
 * hand through the Bytes helper.
 */
#include "core/ui/tree.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "core/compact.hpp"

namespace vossik_core::ui::tree {
namespace {

Build named(std::string name, std::vector<Build> children = {}) {
  Build b;
  b.widget = widget::Container{};
  b.name = std::move(name);
  b.children = std::move(children);
  return b;
}

// (name, first, count) of every node, in index order.
std::vector<std::tuple<std::string, std::uint32_t, std::uint32_t>> layout(const Tree& tree) {
  std::vector<std::tuple<std::string, std::uint32_t, std::uint32_t>> out;
  for (const Node& n : tree.nodes) out.emplace_back(n.name, n.first, n.count);
  return out;
}

TEST(Flatten, LaysTheTreeOutBreadthFirst) {
  using L = std::vector<std::tuple<std::string, std::uint32_t, std::uint32_t>>;
  // A lone root gets first 1, the list size at its turn, with count 0.
  EXPECT_EQ(layout(Build::flatten(named("root"))), (L{{"root", 1, 0}}));
  // C follows both A and B because it sits a level lower. The leaves B and C get first 4, the
  // final node count.
  EXPECT_EQ(layout(Build::flatten(named("root", {named("A", {named("C")}), named("B")}))),
            (L{{"root", 1, 2}, {"A", 3, 1}, {"B", 4, 0}, {"C", 4, 0}}));
  // Two levels of two: each level's nodes after the whole level above, siblings consecutive.
  EXPECT_EQ(layout(Build::flatten(named("r", {named("a", {named("a1"), named("a2")}), named("b", {named("b1")})}))),
            (L{{"r", 1, 2}, {"a", 3, 2}, {"b", 5, 1}, {"a1", 6, 0}, {"a2", 6, 0}, {"b1", 6, 0}}));
}

TEST(Flatten, KeepsEveryFieldButTheChildren) {
  Build root = named("root");
  root.widget = widget::Label{"hi"};
  root.tooltip = "tip";
  root.style.font = "m:f";
  root.grow = 3;
  root.size = 4;
  root.cross_size = 5;
  const Tree tree = Build::flatten(root);
  ASSERT_EQ(tree.nodes.size(), 1U);
  const Node& n = tree.nodes[0];
  EXPECT_EQ(std::get<widget::Label>(n.widget).text, "hi");
  EXPECT_EQ(n.tooltip, "tip");
  EXPECT_EQ(n.style.font, "m:f");
  EXPECT_EQ(n.grow, 3);
  EXPECT_EQ(n.size, 4);
  EXPECT_EQ(n.cross_size, 5);
}

// The expected bytes, written from the wire form field by field.
struct Bytes {
  std::vector<std::uint8_t> b;
  // Unsigned varint: seven bits per byte, low bits first, with the high bit set while more bytes
  // follow; 130 gives 0x82 0x01 and 300 gives 0xAC 0x02.
  Bytes& u(std::uint64_t v) {
    do {
      std::uint8_t byte = v & 0x7F;
      v >>= 7;
      if (v != 0) byte |= 0x80;
      b.push_back(byte);
    } while (v != 0);
    return *this;
  }
  // Zigzag maps signed values to unsigned ones before the varint: -5 becomes 9, 300 becomes 600
  // and 2 becomes 4.
  Bytes& z(std::int64_t v) { return u((static_cast<std::uint64_t>(v) << 1) ^ static_cast<std::uint64_t>(v >> 63)); }
  // A string is its byte length as a varint, followed by the bytes.
  Bytes& s(std::string_view text) {
    u(text.size());
    b.insert(b.end(), text.begin(), text.end());
    return *this;
  }
  Bytes& raw(std::initializer_list<std::uint8_t> bytes) {
    b.insert(b.end(), bytes);
    return *this;
  }
  Bytes& hash(std::uint8_t fill) {
    b.insert(b.end(), 32, fill);
    return *this;
  }
  // name, no tooltip, empty style, grow 0, no size, no cross size, first, count.
  Bytes& plain(std::string_view name, std::uint32_t first) {
    // The seven zeros are the tooltip's presence byte and the six style fields' presence bytes.
    s(name).raw({0, 0, 0, 0, 0, 0, 0}).u(0).raw({0, 0});
    return u(first).u(0);
  }
};

TEST(TreeWire, EveryKindAndStyleFieldEncodesAsListed) {
  ContentHash h7{};
  h7.fill(7);
  ContentHash h9{};
  h9.fill(9);
  std::vector<Build> kids;
  const auto kid = [&](Widget w, std::string name) {
    Build b;
    b.widget = std::move(w);
    b.name = std::move(name);
    kids.push_back(std::move(b));
  };
  kid(widget::Label{"hi"}, "l");
  kid(widget::Button{"go"}, "b");
  kid(widget::Image{h9}, "i");
  kid(widget::TextInput{"x", "type"}, "t");
  kid(widget::Checkbox{"c", true}, "c");
  kid(widget::Slider{-5, 300, 2}, "s");
  kid(widget::Dropdown{{"a", "b"}, 1}, "d");
  kid(widget::ItemSlot{"p:main", 200}, "is");
  kid(widget::ItemGrid{"p:main", 9, 1, 27}, "ig");
  kid(widget::Scroll{}, "sc");
  kid(widget::Spacer{}, "sp");
  kid(widget::Progress{1000}, "pr");
  std::vector<std::uint16_t> cells(27, 0);
  cells[0] = 300;
  kid(widget::ShapeEditor{1, 300, cells}, "se");
  Build root;
  root.widget = widget::Container{Direction::Column, 2, 130, Align::Stretch};
  root.name = "root";
  root.tooltip = "tip";
  root.style = Style{Colour{1, 2, 3, 4}, Colour{5, 6, 7, 8}, h7, Colour{9, 10, 11, 12}, 14, "m:font"};
  root.grow = 1;
  root.size = 200;
  root.cross_size = 0;
  root.children = std::move(kids);

  compact::Writer w;
  compact::put(w, Build::flatten(std::move(root)));

  Bytes e;
  // Node count 14: the root and its 13 children.
  e.u(14);
  // The root: container column, gap 2, padding 130, stretch.
  e.u(0).raw({1}).u(2).u(130).raw({3});
  e.s("root").raw({1}).s("tip");
  // Each style field is a presence byte 1 followed by the value: colours as four raw bytes, the
  // hash as 32 bytes, the size as a varint and the font as a string.
  e.raw({1, 1, 2, 3, 4})
      .raw({1, 5, 6, 7, 8})
      .raw({1})
      .hash(7)
      .raw({1, 9, 10, 11, 12})
      .raw({1})
      .u(14)
      .raw({1})
      .s("m:font");
  // Grow 1, size present as 200, cross size present as 0, then the children's range: first 1,
  // count 13.
  e.u(1).raw({1}).u(200).raw({1}).u(0).u(1).u(13);
  // The children lead with variant indices 1 to 13 in Widget order, and each leaf's first is 14,
  // the node count.
  e.u(1).s("hi").plain("l", 14);
  e.u(2).s("go").plain("b", 14);
  e.u(3).hash(9).plain("i", 14);
  e.u(4).s("x").s("type").plain("t", 14);
  e.u(5).s("c").raw({1}).plain("c", 14);
  e.u(6).z(-5).z(300).z(2).plain("s", 14);
  e.u(7).u(2).s("a").s("b").u(1).plain("d", 14);
  e.u(8).s("p:main").u(200).plain("is", 14);
  e.u(9).s("p:main").u(9).u(1).u(27).plain("ig", 14);
  e.u(10).plain("sc", 14);
  e.u(11).plain("sp", 14);
  e.u(12).u(1000).plain("pr", 14);
  // Index 13, shape 1, material 300, then the cells list: its length 27, cell 0 as 300 and the 26
  // zero cells that follow.
  e.u(13).u(1).u(300).u(27).u(300);
  for (int i = 1; i < 27; ++i) e.u(0);
  e.plain("se", 14);
  // The whole buffer must match byte for byte, so any change in field order or encoding fails
  // here.
  EXPECT_EQ(w.data(), e.b);
}

}  // namespace
}  // namespace vossik_core::ui::tree
