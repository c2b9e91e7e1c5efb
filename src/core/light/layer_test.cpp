/*
 * Tests how light values pack into channels and how a LightLayer behaves. It starts uniform, turns
 * full on a differing write, copies deeply, masks indices and exposes writable full values. Random
 * writes are checked against a plain vector.
 */
#include "core/light/layer.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

namespace vossik_core::light {
namespace {

using layer::LightLayer;

TEST(LightValue, Channels) {
  const std::uint16_t v = light_value(15, 10, 5, 1);
  // Levels 15, 10, 5 and 1 are the nibbles F, A, 5 and 1, from sun down to blue.
  EXPECT_EQ(v, 0xFA51);
  EXPECT_EQ(channel(v, SUN), 15);
  EXPECT_EQ(channel(v, RED), 10);
  EXPECT_EQ(channel(v, GREEN), 5);
  EXPECT_EQ(channel(v, BLUE), 1);
  EXPECT_EQ(with_channel(v, RED, 0), 0xF051);
  EXPECT_EQ(with_channel(0, BLUE, 15), 0x000F);
  EXPECT_EQ(with_channel(0, SUN, 0x1F), 0xF000);  // levels are cut to four bits
}

TEST(LightLayer, StartsUniformDark) {
  const LightLayer layer;
  EXPECT_TRUE(layer.is_uniform());
  EXPECT_EQ(layer.get(15, 15, 15), 0);
  EXPECT_TRUE(layer.values().empty());
}

TEST(LightLayer, SettingTheUniformValueKeepsItUniform) {
  auto layer = LightLayer::uniform(0xF000);
  layer.set(3, 4, 5, 0xF000);
  EXPECT_TRUE(layer.is_uniform());
  EXPECT_EQ(layer.get(3, 4, 5), 0xF000);
}

TEST(LightLayer, SettingAnotherValueMakesItFull) {
  auto layer = LightLayer::uniform(0xF000);
  layer.set(3, 4, 5, 0x0A50);
  ASSERT_FALSE(layer.is_uniform());
  const auto values = layer.values();
  ASSERT_EQ(values.size(), 4096u);
  EXPECT_EQ(std::count(values.begin(), values.end(), std::uint16_t{0xF000}), 4095);
  EXPECT_EQ(layer.get(3 + 16 * 4 + 256 * 5), 0x0A50);
  // A full layer stores every value, even the old uniform one.
  layer.set(3, 4, 5, 0xF000);
  EXPECT_FALSE(layer.is_uniform());
  EXPECT_EQ(layer.get(3, 4, 5), 0xF000);
}

TEST(LightLayer, CopiesAreIndependent) {
  auto a = LightLayer::uniform(1);
  a.set(0, 0, 0, 2);
  LightLayer b = a;
  b.set(0, 0, 0, 3);
  EXPECT_EQ(a.get(std::size_t{0}), 2);
  EXPECT_EQ(b.get(std::size_t{0}), 3);
}

TEST(LightLayer, RandomWritesMatchAPlainModel) {
  std::mt19937 gen(5);
  auto layer = LightLayer::uniform(0x1234);
  std::vector<std::uint16_t> model(4096, 0x1234);
  for (int step = 0; step < 5000; ++step) {
    const std::uint32_t x = gen() % 16, y = gen() % 16, z = gen() % 16;
    // About a third of the writes use the starting value, so writes of the value a block may
    // already hold are also exercised.
    const auto v = static_cast<std::uint16_t>(gen() % 3 == 0 ? 0x1234 : gen());
    // By coordinates or by index, which keeps only its low 12 bits.
    if (step % 2 == 0) {
      layer.set(x, y, z, v);
    } else {
      // Adding 0 to 3 times 4096 lands on the same block, since set_at keeps only the low 12 bits
      // of the index.
      layer.set_at(x + 16 * y + 256 * z + 4096 * (gen() % 4), v);
    }
    model[x + 16 * y + 256 * z] = v;
  }
  for (std::size_t i = 0; i < 4096; ++i) ASSERT_EQ(layer.get(i), model[i]) << i;
}

TEST(LightLayer, FullValuesKeepEveryBlockAndWriteThrough) {
  auto uniform = LightLayer::uniform(0x0F00);
  // The span aliases the layer's new array, so the write to values[7] is read back through get.
  auto values = uniform.full_values();
  EXPECT_FALSE(uniform.is_uniform());
  EXPECT_EQ(std::count(values.begin(), values.end(), std::uint16_t{0x0F00}), 4096);
  values[7] = 0xF000;
  EXPECT_EQ(uniform.get(std::size_t{7}), 0xF000);

  auto full = LightLayer::uniform(1);
  full.set(1, 2, 3, 9);
  // On a layer that is already full, full_values keeps the stored values rather than refilling
  // them from the uniform value.
  const auto again = full.full_values();
  EXPECT_EQ(again[1 + 16 * 2 + 256 * 3], 9);
  EXPECT_EQ(again[0], 1);
}

}  // namespace
}  // namespace vossik_core::light
