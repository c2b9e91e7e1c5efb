/*
 * Table-driven tests of claim. Each row pairs a map and a request with the expected rendering, and
 * show() flattens the optional Stack into one string so a single comparison covers every field. A
 * second test runs the Shared overload against a shared state built with the shifted map.
 */
#include "server/placing.hpp"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>

#include "server/sim/control.hpp"
#include "server/transport/endpoint/shared.hpp"

namespace vossik_server::placing {
namespace {

using transport::endpoint::PlacementRequest;
using vossik_core::inventory::Stack;
using vossik_core::persist::MaterialMap;

// Runtime ids 1 to 4 are world ids 10 to 13; the world knows no other id.
MaterialMap shifted() { return MaterialMap({0, 10, 11, 12, 13}, {{0, 0}, {10, 1}, {11, 2}, {12, 3}, {13, 4}}, {}); }

// A non-cut request: the cell list stays empty, so claim takes the material and shape path.
PlacementRequest plain(std::uint16_t material, std::uint32_t shape) {
  PlacementRequest r;
  r.material = material;
  r.shape = shape;
  return r;
}

PlacementRequest cut(std::vector<std::uint16_t> cells, std::optional<std::string> detail = std::nullopt) {
  PlacementRequest r;
  r.material = 999;  // not read for a cut
  r.cells = std::move(cells);
  r.detail = std::move(detail);
  return r;
}

// Builds 27 zero cells with the listed indices filled; {{0, 11}, {1, 11}} fills cells 0 and 1,
// which is mask 3.
std::vector<std::uint16_t> cells_of(std::initializer_list<std::pair<std::size_t, std::uint16_t>> filled) {
  std::vector<std::uint16_t> cells(27, 0);
  for (const auto& [i, m] : filled) cells[i] = m;
  return cells;
}

// Renders in a fixed order: material, units, shape, then the non-zero cells in index order, then
// detail. "cells 4 2" therefore means the lower index holds 4.
std::string show(const std::optional<Stack>& s) {
  if (!s) return "nothing";
  std::string out = "material " + std::to_string(s->material) + " units " + std::to_string(s->units);
  if (s->shape) out += " shape " + std::to_string(*s->shape);
  if (s->cells) {
    out += " cells";
    for (std::uint16_t c : *s->cells) {
      if (c != 0) out += " " + std::to_string(c);
    }
  }
  if (s->detail) out += " detail " + *s->detail;
  return out;
}

TEST(PlacingClaim, Cases) {
  // The map is built for four ids, yet the row with id 60 still passes, because claim never looks
  // up ids under the identity map.
  const MaterialMap identity = MaterialMap::identity(4);
  ASSERT_TRUE(identity.is_identity());
  const MaterialMap map = shifted();
  ASSERT_FALSE(map.is_identity());
  struct Row {
    const char* why;
    const MaterialMap* map;
    PlacementRequest request;
    std::string want;
  };
  // Mask 0x7 covers cells 0 to 2, so it is shaped; world id 11 becomes runtime 2.
  PlacementRequest with_detail = plain(11, 0x7);
  with_detail.detail = "north";
  // In the two-material cut, world 13 becomes 4 at cell 0 and 11 becomes 2 at cell 5. The material
  // is the lower id, 2, and the shape is 1 + 32 = 33. In the identity cut, cells 3 and 26 give 8 +
  // 67108864 = 67108872.
  const Row rows[] = {
      {"a world id becomes the runtime id", &map, plain(12, 0), "material 3 units 1"},
      {"an unknown material id gives nothing", &map, plain(14, 0), "nothing"},
      {"a world id past the table gives nothing", &map, plain(60000, 0), "nothing"},
      {"under the identity map ids are unchanged", &identity, plain(3, 0), "material 3 units 1"},
      {"under the identity map even ids it does not list", &identity, plain(60, 0), "material 60 units 1"},
      {"air is no kind", &identity, plain(0, 0), "nothing"},
      {"mask 0 is not shaped", &map, plain(10, 0), "material 1 units 1"},
      {"the full mask is not shaped", &map, plain(10, 0x7FFFFFF), "material 1 units 1"},
      {"bits past 27 are dropped", &map, plain(10, 0xF8000000 | 0x7FFFFFF), "material 1 units 1"},
      {"a part of the block is shaped", &map, plain(10, 0x8000007), "material 1 units 1 shape 7"},
      {"the detail is attached", &map, with_detail, "material 2 units 1 shape 7 detail north"},
      {"a one-material cut is a plain stack", &map, cut(cells_of({{0, 11}, {1, 11}})), "material 2 units 1 shape 3"},
      {"a one-material cut of the whole block has no shape", &map, cut(std::vector<std::uint16_t>(27, 11)),
       "material 2 units 1"},
      {"a two-material cut: the lowest id, the cells kept", &map, cut(cells_of({{0, 13}, {5, 11}}), "d"),
       "material 2 units 1 shape 33 cells 4 2 detail d"},
      {"an unknown cut id gives nothing", &map, cut(cells_of({{0, 11}, {5, 14}})), "nothing"},
      {"a cut of empty cells gives nothing", &map, cut(std::vector<std::uint16_t>(27, 0)), "nothing"},
      {"a cut list shorter than 27 gives nothing", &map, cut({11, 11}), "nothing"},
      {"under the identity map cut ids are unchanged", &identity, cut(cells_of({{26, 9}, {3, 7}})),
       "material 7 units 1 shape 67108872 cells 7 9"},
  };
  // The row's reason is streamed into each failure so the failing case is named.
  for (const Row& r : rows) EXPECT_EQ(show(claim(*r.map, r.request)), r.want) << r.why;
}

TEST(PlacingClaim, ReadsTheSharedStatesMap) {
  transport::endpoint::Startup s;
  s.control = std::make_shared<sim::Control>();
  s.max_players = 1;
  s.material_map = shifted();
  const auto shared = transport::endpoint::Shared::create(std::move(s));
  // World id 13 becomes runtime 4 through the shared state's shifted map.
  EXPECT_EQ(show(claim(*shared, plain(13, 0))), "material 4 units 1");
  // Id 4 is not a world id in the shifted map, so it gives nothing; this shows the shared map is
  // used rather than the identity.
  EXPECT_EQ(show(claim(*shared, plain(4, 0))), "nothing");
}

}  // namespace
}  // namespace vossik_server::placing
