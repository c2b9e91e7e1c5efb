#include "core/ui/limits.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace vossik_core::ui::limits {
namespace {

TEST(EditorCells, MaskMustBeTheOccupancyOfTheCells) {
  std::vector<std::uint16_t> first_only(27, 0);
  first_only[0] = 9;
  struct Case {
    const char* why;
    std::uint32_t shape;
    std::vector<std::uint16_t> cells;
    std::string refusal;  // empty: passes
  };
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
      ASSERT_FALSE(r.has_value()) << c.why;
      EXPECT_EQ(r.error().kind(), UiError::Kind::Malformed) << c.why;
      EXPECT_EQ(r.error().message(), c.refusal) << c.why;
    }
  }
}

TEST(UiErrors, ShowTheirFixedTexts) {
  EXPECT_EQ(UiError::too_deep(33, 32).message(), "dialog nests 33 deep, over the limit of 32");
  EXPECT_EQ(UiError::too_many_nodes(4097, 4096).message(), "dialog has 4097 widgets, over the limit of 4096");
  EXPECT_EQ(UiError::text_too_long("tooltip", 300, 256).message(), "a tooltip of 300 bytes is over the limit of 256");
  EXPECT_EQ(UiError::too_many_entries("dropdown options", 257, 256).message(),
            "dropdown options has 257 entries, over the limit of 256");
}

}  // namespace
}  // namespace vossik_core::ui::limits
