/*
 * Tests the dialog checks as tables, where each case pairs a tree or a cell list with the exact
 * refusal text it must produce, and an empty text means it must pass. Small builders make trees
 * whose child ranges follow the flattened layout: a root with one child, a chain, a wide root and
 * a labelled child. Several cases hold two faults at once, to pin down which one check reports
 * first. The last two tests read the typed fields of an error and the texts of the factory
 * functions directly.
 */
#include "core/ui/limits.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace vossik_core::ui::limits {
namespace {

TEST(EditorCells, MaskMustBeTheOccupancyOfTheCells) {
  std::vector<std::uint16_t> first_only(27, 0);
  // Only cell 0 is non-zero, so the occupancy mask of these cells is 0x1; the material value
  // itself does not matter.
  first_only[0] = 9;
  struct Case {
    const char* why;
    std::uint32_t shape;
    std::vector<std::uint16_t> cells;
    std::string refusal;  // empty: passes
  };
  // Mask 3 sets bit 1 while cell 1 is zero, so it fails. 0x7FFFFFF is the 27 low bits, which
  // matches 27 non-zero cells.
  const Case cases[] = {
      {"no cells, empty shape", 0, {}, ""},
      {"no cells, full shape", 0x7FFFFFF, {}, ""},
      {"27 cells matching", 1, first_only, ""},
      {"27 cells not matching", 3, first_only, "shape editor mask 0x3 is not its cells' occupancy 0x1"},
      {"all cells filled against the full mask", 0x7FFFFFF, std::vector<std::uint16_t>(27, 2), ""},
      {"26 cells", 0, std::vector<std::uint16_t>(26, 0),
       "shape editor cells has 26 entries; it is empty or one per cell, 27"},
      {"28 cells", 0, std::vector<std::uint16_t>(28, 0),
       "shape editor cells has 28 entries; it is empty or one per cell, 27"},
  };
  for (const auto& c : cases) {
    auto r = check_editor_cells(c.shape, c.cells);
    if (c.refusal.empty()) {
      EXPECT_TRUE(r.has_value()) << c.why;
    } else {
      // ASSERT stops here so that error() is never read from a result that holds a value; it also
      // ends the whole loop on the first such miss.
      ASSERT_FALSE(r.has_value()) << c.why;
      EXPECT_EQ(r.error().kind(), UiError::Kind::Malformed) << c.why;
      EXPECT_EQ(r.error().message(), c.refusal) << c.why;
    }
  }
}

namespace w = tree::widget;

// In Limits field order: depth 32, widgets 4096, text 1024, tooltip 256, dropdown options 256,
// grid slots 1024.
constexpr Limits LIMITS{32, 4096, 1024, 256, 256, 1024};

// A leaf gets count 0 and a first equal to the node count, as flattening gives it; check accepts
// such an empty range.
tree::Node node(tree::Widget widget, std::uint32_t first = 0, std::uint32_t count = 0) {
  tree::Node n;
  n.widget = std::move(widget);
  n.first = first;
  n.count = count;
  return n;
}

// A root with `widget` as its one child.
tree::Tree with(tree::Widget widget) { return {{node(w::Container{}, 1, 1), node(std::move(widget), 2, 0)}}; }

// `n` nodes in one chain, each the only child of the one before.
tree::Tree chain(std::size_t n) {
  tree::Tree t;
  for (std::size_t i = 0; i < n; ++i) {
    // Node i claims only node i + 1, and the last claims nothing, so chain(n) nests n deep with
    // the root at level 1.
    t.nodes.push_back(node(w::Container{}, static_cast<std::uint32_t>(i + 1), i + 1 < n ? 1 : 0));
  }
  return t;
}

// A root with n - 1 label children.
tree::Tree wide(std::size_t n) {
  tree::Tree t;
  // wide(4097) yields 4097 nodes, one over the widget limit, all at depth 2.
  t.nodes.push_back(node(w::Container{}, 1, static_cast<std::uint32_t>(n - 1)));
  for (std::size_t i = 1; i < n; ++i) t.nodes.push_back(node(w::Label{}, static_cast<std::uint32_t>(n), 0));
  return t;
}

tree::Tree named(std::size_t name_bytes, std::optional<std::size_t> tooltip_bytes = std::nullopt) {
  tree::Tree t = with(w::Label{});
  // The name goes on the child at index 1, not on the root.
  t.nodes[1].name.assign(name_bytes, 'n');
  if (tooltip_bytes) t.nodes[1].tooltip = std::string(*tooltip_bytes, 't');
  return t;
}

w::Dropdown dropdown(std::size_t options, std::uint16_t selected, std::size_t option_bytes = 1) {
  // Every option is `option_bytes` long, and `selected` is passed through unchecked so that cases
  // can point past the options.
  return w::Dropdown{std::vector<std::string>(options, std::string(option_bytes, 'o')), selected};
}

w::ShapeEditor editor(std::uint32_t shape, std::vector<std::uint16_t> cells = {}) {
  return w::ShapeEditor{shape, 1, std::move(cells)};
}

TEST(Check, RefusesTheFirstFaultWithItsText) {
  std::vector<std::uint16_t> first_only(27, 0);
  first_only[0] = 5;
  // A root claiming children past the end, and one whose range starts at itself.
  tree::Tree past_end = with(w::Label{});
  // Root range 1..3 (end exclusive) on a two-node tree; the refusal text shows the end as first +
  // count.
  past_end.nodes[0].count = 2;
  tree::Tree self_claim = with(w::Label{});
  // Node 1 now claims index 1, itself.
  self_claim.nodes[1].first = 1;
  self_claim.nodes[1].count = 1;
  // Root {A, B}, and B claims A's child C as well.
  tree::Tree twice{
      {node(w::Container{}, 1, 2), node(w::Container{}, 3, 1), node(w::Container{}, 3, 1), node(w::Label{}, 4, 0)}};
  // Node 2 is no one's child.
  tree::Tree orphan{{node(w::Container{}, 1, 1), node(w::Label{}, 3, 0), node(w::Label{}, 3, 0)}};
  // Two faults of the walk: under the root's first child, node 4 is claimed a second time;
  // under its last child, a chain nests 33 deep. The walk takes the last child first.
  tree::Tree deep_then_twice{
      {node(w::Container{}, 1, 2), node(w::Container{}, 3, 1), node(w::Container{}, 4, 1), node(w::Container{}, 4, 1)}};
  // Appends nodes 4..34, each claiming the next. The path root, node 2, node 4, …, node 34 has 33
  // levels, and the depth fault is found before node 3's second claim of node 4.
  for (std::uint32_t i = 4; i < 35; ++i)
    deep_then_twice.nodes.push_back(node(w::Container{}, i + 1, i + 1 < 35 ? 1 : 0));
  // A node no one claims may claim what the root's child claims too: it is never walked.
  tree::Tree orphan_claims{{node(w::Container{}, 2, 1), node(w::Container{}, 2, 1), node(w::Label{}, 3, 0)}};
  // Several faults: the node count is found before any node's own.
  tree::Tree many = wide(4097);
  // A 2,000-byte name would fail the text limit, but the count failure is what must be reported.
  many.nodes[1].name.assign(2000, 'n');
  struct Case {
    const char* why;
    tree::Tree tree;
    std::string refusal;  // empty: passes
  };
  // Where one widget holds two faults, the expected text names the one checked first: the initial
  // text before the placeholder, min above max before the value's range, and the option count
  // before the selection (900). A selection is only checked against a non-empty option list.
  const Case cases[] = {
      {"a root alone", {{node(w::Label{}, 1, 0)}}, ""},
      {"no nodes", {}, "a dialog has no widgets at all"},
      {"4,096 nodes", wide(4096), ""},
      {"4,097 nodes", wide(4097), "dialog has 4097 widgets, over the limit of 4096"},
      {"the count before a node's fault", std::move(many), "dialog has 4097 widgets, over the limit of 4096"},
      {"a chain 32 deep", chain(32), ""},
      {"a chain 33 deep", chain(33), "dialog nests 33 deep, over the limit of 32"},
      {"a name of 1,024 bytes", named(1024), ""},
      {"a name of 1,025 bytes", named(1025), "a name of 1025 bytes is over the limit of 1024"},
      {"a tooltip of 256 bytes", named(1, 256), ""},
      {"a tooltip of 257 bytes", named(1, 257), "a tooltip of 257 bytes is over the limit of 256"},
      {"a long label", with(w::Label{std::string(1025, 'x')}), "a label of 1025 bytes is over the limit of 1024"},
      {"a long button", with(w::Button{std::string(1025, 'x')}), "a button of 1025 bytes is over the limit of 1024"},
      {"a long checkbox", with(w::Checkbox{std::string(1025, 'x'), false}),
       "a checkbox of 1025 bytes is over the limit of 1024"},
      {"a long initial text", with(w::TextInput{std::string(1025, 'x'), std::string(2000, 'y')}),
       "a text_input of 1025 bytes is over the limit of 1024"},
      {"a long placeholder", with(w::TextInput{"", std::string(1025, 'y')}),
       "a placeholder of 1025 bytes is over the limit of 1024"},
      {"a slider in range", with(w::Slider{0, 100, 100}), ""},
      {"a slider past its max", with(w::Slider{0, 100, 101}), "slider value 101 is outside 0..=100"},
      {"a slider below its min", with(w::Slider{0, 100, -1}), "slider value -1 is outside 0..=100"},
      {"a slider upside down", with(w::Slider{5, 4, 4}), "slider has min 5 above max 4"},
      {"the last option selected", with(dropdown(3, 2)), ""},
      {"past the last option", with(dropdown(3, 3)), "dropdown selects option 3 of 3"},
      {"an empty dropdown selects anything", with(dropdown(0, 9)), ""},
      {"257 options", with(dropdown(257, 900)), "dropdown options has 257 entries, over the limit of 256"},
      {"a long option", with(dropdown(2, 0, 1025)), "a dropdown option of 1025 bytes is over the limit of 1024"},
      {"a long slot view", with(w::ItemSlot{std::string(1025, 'v'), 0}),
       "a view of 1025 bytes is over the limit of 1024"},
      {"a long grid view", with(w::ItemGrid{std::string(1025, 'v'), 9, 0, 0}),
       "a view of 1025 bytes is over the limit of 1024"},
      {"a grid without columns or slots", with(w::ItemGrid{"v", 0, 0, 0}), ""},
      {"a grid of slots without columns", with(w::ItemGrid{"v", 0, 0, 1}),
       "an item grid with slots must have at least one column"},
      {"a grid of 1,025 slots", with(w::ItemGrid{"v", 9, 0, 1025}),
       "grid slots has 1025 entries, over the limit of 1024"},
      {"progress 1000", with(w::Progress{1000}), ""},
      {"progress 1001", with(w::Progress{1001}), "progress of 1001 permille is over 1000"},
      {"an empty editor", with(editor(0)), ""},
      {"a full editor", with(editor(0x7FFFFFF)), ""},
      {"bit 27 in an editor", with(editor(0x8000000)),
       "shape editor mask 0x8000000 has bits outside a block's 27 sub-nodes"},
      {"cells matching", with(editor(1, first_only)), ""},
      {"cells not matching", with(editor(3, first_only)), "shape editor mask 0x3 is not its cells' occupancy 0x1"},
      {"26 cells", with(editor(0, std::vector<std::uint16_t>(26, 0))),
       "shape editor cells has 26 entries; it is empty or one per cell, 27"},
      {"children past the end", std::move(past_end), "widget 0 claims children 1..3 of 2 widgets"},
      {"a node claiming itself", std::move(self_claim), "widget 1 claims child 1, which is not after it"},
      {"a child claimed twice", std::move(twice), "widget 3 is claimed as a child twice"},
      {"a node no one claims", std::move(orphan), ""},
      {"the fault the walk meets first", std::move(deep_then_twice), "dialog nests 33 deep, over the limit of 32"},
      {"a claim of a node no one claims", std::move(orphan_claims), ""},
  };
  for (const auto& c : cases) {
    // Every case uses the same LIMITS, so the numbers in the refusal texts come from it.
    auto r = check(c.tree, LIMITS);
    if (c.refusal.empty()) {
      // On an unexpected refusal, its text is printed next to the case name.
      EXPECT_TRUE(r.has_value()) << c.why << ": " << (r ? "" : r.error().message());
    } else {
      ASSERT_FALSE(r.has_value()) << c.why;
      EXPECT_EQ(r.error().message(), c.refusal) << c.why;
    }
  }
}

// The found and limit fields carry the numbers the text is built from: a chain of 33 against depth
// 32, and a 300-byte tooltip against LIMITS.tooltip.
TEST(Check, ReportsItsFindingsAsTypedErrors) {
  auto deep = check(chain(33), LIMITS);
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error().kind(), UiError::Kind::TooDeep);
  EXPECT_EQ(deep.error().found(), 33U);
  EXPECT_EQ(deep.error().limit(), 32U);
  auto tooltip = check(named(1, 300), LIMITS);
  ASSERT_FALSE(tooltip);
  EXPECT_EQ(tooltip.error().kind(), UiError::Kind::TextTooLong);
  EXPECT_EQ(tooltip.error().field(), "tooltip");
  EXPECT_EQ(tooltip.error().limit(), 256U);
}

// Builds errors directly, so the texts are tested apart from any tree.
TEST(UiErrors, ShowTheirFixedTexts) {
  EXPECT_EQ(UiError::too_deep(33, 32).message(), "dialog nests 33 deep, over the limit of 32");
  EXPECT_EQ(UiError::too_many_nodes(4097, 4096).message(), "dialog has 4097 widgets, over the limit of 4096");
  EXPECT_EQ(UiError::text_too_long("tooltip", 300, 256).message(), "a tooltip of 300 bytes is over the limit of 256");
  EXPECT_EQ(UiError::too_many_entries("dropdown options", 257, 256).message(),
            "dropdown options has 257 entries, over the limit of 256");
}

}  // namespace
}  // namespace vossik_core::ui::limits
