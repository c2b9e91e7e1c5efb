/*
 * Checks block.hpp's three block forms against each other and the compact encoding of
 * BlockContent, both its exact bytes and how decoding fails. Each table case is run through every
 * accessor, so one wrong form shows up as a mismatch with the others.
 */
#include "core/block.hpp"

#include <gtest/gtest.h>

#include <random>

namespace vossik_core::block {
namespace {

using Bytes = std::vector<std::uint8_t>;

// The view and the value of each case must agree on all 27 cells, and the view must convert back
// to the same value. The expected counts treat material 0 as air.
TEST(Block, CellsAndFilledCells) {
  Cells two;
  two.fill(0);
  two[0] = 7;
  two[26] = 9;
  // Three non-air cells in two materials, so the block can only be Mixed; the expected filled
  // count is 3.
  two[13] = 7;
  struct Case {
    const char* name;
    BlockValue value;
    BlockView view;
    std::uint32_t filled;
  };
  const Case cases[] = {
      {"whole air", Whole{0}, Whole{0}, 0},
      {"whole stone", Whole{5}, Whole{5}, 27},
      {"partial air", Partial{0, 0x1FF}, Partial{0, 0x1FF}, 0},
      {"partial bottom", Partial{5, 0x1FF}, Partial{5, 0x1FF}, 9},
      {"partial with stray high bits", Partial{5, 0xF8000001}, Partial{5, 0xF8000001}, 1},
      {"mixed", Mixed{two}, MixedView{&two}, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.view.filled_cells(), c.filled);
    const Cells cells = c.value.cells();
    EXPECT_EQ(c.view.cells(), cells);
    for (std::uint8_t i = 0; i < 27; ++i) EXPECT_EQ(c.view.cell(i), cells[i]);
    EXPECT_EQ(c.view.to_value(), c.value);
  }
  // Mask 0x1FF sets bits 0 to 8, the nine cells with z = 0 in x + 3y + 9z order, so those hold 5
  // and the rest air.
  const Cells bottom = BlockValue(Partial{5, 0x1FF}).cells();
  for (std::size_t i = 0; i < 27; ++i) EXPECT_EQ(bottom[i], i < 9 ? 5 : 0) << i;
}

TEST(Block, ContentCompactForm) {
  struct Case {
    BlockContent content;
    Bytes bytes;
  };
  const Case cases[] = {
      {Whole{0}, {0x00, 0x00}},
      {Whole{300}, {0x00, 0xAC, 0x02}},
      {Partial{5, 0x7FFFFFE}, {0x01, 0x05, 0xFE, 0xFF, 0xFF, 0x3F}},
      {MixedSlot{65535}, {0x02, 0xFF, 0xFF, 0x03}},
  };
  for (const auto& c : cases) {
    compact::Writer w;
    c.content.encode(w);
    EXPECT_EQ(w.data(), c.bytes);
    compact::Reader r(c.bytes);
    auto back = BlockContent::decode(r);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, c.content);
    // Decoding must use up exactly the encoded bytes.
    EXPECT_TRUE(r.at_end());
  }
}

TEST(Block, ContentDecodeRefusesBadInput) {
  using Kind = compact::DecodeError::Kind;
  struct Case {
    Bytes bytes;
    Kind kind;
  };
  const Case cases[] = {
      {{}, Kind::UnexpectedEnd},
      {{0x03, 0x00}, Kind::UnknownVariant},
      {{0x00}, Kind::UnexpectedEnd},
      {{0x01, 0x05}, Kind::UnexpectedEnd},
      {{0x00, 0xFF, 0xFF, 0x04}, Kind::MalformedVarint},  // beyond u16
      {{0x02, 0x80, 0x80, 0x80}, Kind::MalformedVarint},
  };
  for (const auto& c : cases) {
    compact::Reader r(c.bytes);
    auto got = BlockContent::decode(r);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().kind, c.kind);
  }
  // A fixed seed makes the 5000 random inputs, each 0 to 7 bytes, the same on every run. Decode
  // results are ignored; only the reader's position must never pass the input's end.
  std::mt19937 rng(9);
  for (int i = 0; i < 5000; ++i) {
    Bytes junk(rng() % 8);
    for (auto& b : junk) b = static_cast<std::uint8_t>(rng());
    compact::Reader r(junk);
    (void)BlockContent::decode(r);
    EXPECT_LE(r.position(), junk.size());
  }
}

}  // namespace
}  // namespace vossik_core::block
