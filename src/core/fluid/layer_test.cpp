/*
 * Checks the bit helpers of a fluid cell state and FluidLayer: a table of edge states, counting
 * and draining through set, padding and truncation in from_blocks, deep copies, and a seeded run
 * of random writes compared with a plain 4096-entry vector.
 */
#include "core/fluid/layer.hpp"

#include <gtest/gtest.h>

#include <random>
#include <vector>

namespace vossik_core::fluid {
namespace {

using layer::FluidLayer;

TEST(FluidState, Classification) {
  struct Case {
    Fluid state;
    bool id, volume, wet, valid;
  };
  // The id bits are 5 to 12, so 0x2001 has no id. A valid state needs s >> 8 below 2, which admits
  // id 15 (0x01E1 >> 8 is 1) and refuses id 16 (0x0201 >> 8 is 2). 0xFFFF has volume 31.
  const Case cases[] = {
      {0x0000, false, false, false, true}, {0x0020, true, false, false, false},  // id 1, volume 0
      {0x0005, false, true, false, false},                                       // volume without id
      {0x0021, true, true, true, true},                                          // id 1, volume 1
      {0x003B, true, true, true, true},                                          // id 1, volume 27
      {0x003C, true, true, true, false},                                         // id 1, volume 28
      {0x01E1, true, true, true, true},                                          // id 15, volume 1
      {0x0201, true, true, true, false},                                         // id 16
      {0x2001, false, true, false, false},                                       // bit 13 only: outside the id bits
      {0xFFFF, true, true, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.state);
    EXPECT_EQ(has_id(c.state), c.id);
    EXPECT_EQ(has_volume(c.state), c.volume);
    EXPECT_EQ(is_wet(c.state), c.wet);
    EXPECT_EQ(is_valid_state(c.state), c.valid);
  }
  // 15 << 5 is 0x1E0, and or-ing in volume 27 (0x1B) gives 0x1FB.
  EXPECT_EQ(make_state(15, 27), 0x01FB);
  EXPECT_EQ(state_id(0x01FB), 15);
  EXPECT_EQ(state_volume(0x01FB), 27);
}

TEST(FluidLayer, DryTakesOnlyWetStates) {
  FluidLayer layer;
  EXPECT_TRUE(layer.is_dry());
  // 0, an id with no volume, and a volume with no id are all not wet, so a dry layer refuses each,
  // reports no change and keeps no array.
  for (Fluid s : {Fluid{0}, Fluid{0x0020}, Fluid{0x0005}}) {
    EXPECT_FALSE(layer.set(1, 2, 3, s)) << s;
    EXPECT_TRUE(layer.is_dry());
    EXPECT_TRUE(layer.states().empty());
  }
  EXPECT_EQ(layer.get(1, 2, 3), 0);
}

TEST(FluidLayer, SetCountsWetBlocksAndDrainsToDry) {
  FluidLayer layer;
  const Fluid water = make_state(1, 27);
  EXPECT_TRUE(layer.set(1, 2, 3, water));
  EXPECT_FALSE(layer.set(1, 2, 3, water));  // the same state twice
  EXPECT_EQ(layer.wet_count(), 1u);
  EXPECT_EQ(layer.get(1, 2, 3), water);
  // Coordinates (1, 2, 3) are index 1 + 32 + 768 = 801, so this reads the same block by index.
  EXPECT_EQ(layer.get(1 + 16 * 2 + 256 * 3), water);

  EXPECT_TRUE(layer.set(15, 15, 15, make_state(2, 1)));
  EXPECT_EQ(layer.wet_count(), 2u);
  EXPECT_TRUE(layer.set(15, 15, 15, make_state(2, 5)));  // wet to wet
  EXPECT_EQ(layer.wet_count(), 2u);
  EXPECT_TRUE(layer.set(0, 0, 0, 0x0020));  // not wet to not wet, still a change
  EXPECT_EQ(layer.wet_count(), 2u);
  EXPECT_TRUE(layer.set(15, 15, 15, 0));
  EXPECT_EQ(layer.wet_count(), 1u);
  EXPECT_TRUE(layer.set(1, 2, 3, 0x0020));  // the last wet block goes
  EXPECT_TRUE(layer.is_dry());
  EXPECT_EQ(layer.wet_count(), 0u);
  EXPECT_EQ(layer.get(0, 0, 0), 0);  // the non-wet leftovers went with the array
}

TEST(FluidLayer, FromBlocksPadsTruncatesAndCounts) {
  EXPECT_TRUE(FluidLayer::from_blocks({}).is_dry());
  const std::vector<Fluid> not_wet(5000, 0x0020);
  // Even 5000 states, more than the 4096 read, leave the layer dry when none is wet.
  EXPECT_TRUE(FluidLayer::from_blocks(not_wet).is_dry());

  std::vector<Fluid> short_list = {0, make_state(3, 9), 0x0005};
  auto layer = FluidLayer::from_blocks(short_list);
  ASSERT_FALSE(layer.is_dry());
  EXPECT_EQ(layer.wet_count(), 1u);
  EXPECT_EQ(layer.get(1), make_state(3, 9));
  // Once the layer holds an array, non-wet states such as 0x0005 are stored as given; only the wet
  // count ignores them.
  EXPECT_EQ(layer.get(2), 0x0005);
  EXPECT_EQ(layer.get(4095), 0);

  std::vector<Fluid> long_list(4097, make_state(1, 1));
  long_list[4096] = 0;
  // Only the first 4096 entries are read, and all of them are wet.
  EXPECT_EQ(FluidLayer::from_blocks(long_list).wet_count(), 4096u);
}

TEST(FluidLayer, CopiesAreIndependent) {
  FluidLayer a;
  a.set(0, 0, 0, make_state(1, 1));
  // The copy takes its own array, so writing b below leaves a unchanged.
  FluidLayer b = a;
  EXPECT_EQ(a, b);
  b.set(0, 0, 0, make_state(1, 2));
  EXPECT_EQ(a.get(0), make_state(1, 1));
  EXPECT_NE(a, b);
  a = b;
  EXPECT_EQ(a, b);
}

TEST(FluidLayer, RandomWritesMatchAPlainModel) {
  // A fixed seed makes a failing step reproducible from its printed number.
  std::mt19937 gen(7);
  FluidLayer layer;
  std::vector<Fluid> model(4096, 0);
  const Fluid choices[] = {0, 0x0020, 0x0005, make_state(1, 1), make_state(1, 27), make_state(15, 3)};
  for (int step = 0; step < 20000; ++step) {
    // Bias toward a small region so blocks are rewritten and the layer drains now and then.
    const std::uint32_t x = gen() % 4, y = gen() % 2, z = gen() % 2;
    const Fluid s = choices[gen() % std::size(choices)];
    const std::size_t i = x + 16 * y + 256 * z;
    const bool was_dry = layer.is_dry();
    const bool changed = layer.set(x, y, z, s);
    // A dry layer changes only when given a wet state; otherwise any difference from the stored
    // state is a change.
    const bool expect_changed = was_dry ? is_wet(s) : model[i] != s;
    ASSERT_EQ(changed, expect_changed) << step;
    if (changed) model[i] = s;
    std::uint32_t wet = 0;
    for (Fluid m : model) wet += is_wet(m) ? 1 : 0;
    if (wet == 0) std::fill(model.begin(), model.end(), Fluid{0});  // drained: all reads 0
    ASSERT_EQ(layer.wet_count(), wet) << step;
    ASSERT_EQ(layer.is_dry(), wet == 0) << step;
    // Only the written block is compared each step; the wet count covers the rest.
    ASSERT_EQ(layer.get(i), model[i]) << step;
  }
}

}  // namespace
}  // namespace vossik_core::fluid
