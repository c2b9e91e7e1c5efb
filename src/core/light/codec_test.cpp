/*
 * Checks the encoder against exact bytes for uniform and one-block layers, and against a local
 * reader for random layers. The reader accepts only well-formed payloads, so a successful decode
 * also shows that the encoder's runs are maximal, non-empty and cover all 4096 blocks.
 */
#include "core/light/codec.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <random>
#include <vector>

namespace vossik_core::light::codec {
namespace {

using layer::LightLayer;
using Bytes = std::vector<std::uint8_t>;

// The client's reading of a payload, to check what the encoder writes: the 4096 values, or
// none when the payload is malformed.
std::optional<std::vector<std::uint16_t>> read_payload(const Bytes& b) {
  auto u16 = [&](std::size_t at) { return static_cast<std::uint16_t>(b[at] | (b[at + 1] << 8)); };
  if (b.size() == 3 && b[0] == 0) return std::vector<std::uint16_t>(4096, u16(1));
  if (b.empty() || b[0] != 1 || (b.size() - 1) % 4 != 0) return std::nullopt;
  std::vector<std::uint16_t> out;
  std::optional<std::uint16_t> previous;
  for (std::size_t at = 1; at < b.size(); at += 4) {
    const std::uint16_t count = u16(at);
    const std::uint16_t value = u16(at + 2);
    // A payload is malformed if a run has a count of zero, repeats the previous run's value (so is
    // not maximal), or takes the total past 4096.
    if (count == 0 || previous == value || out.size() + count > 4096) return std::nullopt;
    out.insert(out.end(), count, value);
    previous = value;
  }
  // Nine bytes is the tag plus two four-byte runs; a single run over all 4096 blocks should have
  // been written in the uniform form.
  if (out.size() != 4096 || b.size() < 9) return std::nullopt;  // at least two runs
  return out;
}

TEST(LightCodec, UniformLayers) {
  EXPECT_EQ(encode(LightLayer()), (Bytes{0x00, 0x00, 0x00}));
  EXPECT_EQ(encode(LightLayer::uniform(0xF000)), (Bytes{0x00, 0x00, 0xF0}));
}

TEST(LightCodec, FullLayerOfOneValueEncodesAsUniform) {
  LightLayer layer;
  // Each of the 4096 indices is written once with the same value. The layer is therefore full yet
  // holds a single run, which must still come out as the three-byte uniform form.
  for (std::uint32_t i = 0; i < 4096; ++i) layer.set(i % 16, (i / 16) % 16, i / 256, 0x0A50);
  ASSERT_FALSE(layer.is_uniform());
  EXPECT_EQ(encode(layer), (Bytes{0x00, 0x50, 0x0A}));
  EXPECT_EQ(encode(layer), encode(LightLayer::uniform(0x0A50)));
}

TEST(LightCodec, OneBrightBlockIsTwoRuns) {
  LightLayer layer;
  layer.set(0, 0, 0, 0xF000);
  // First a run of 1 at 0xF000, then the other 4095 (0x0FFF) blocks at 0, each u16 written low
  // byte first.
  EXPECT_EQ(encode(layer), (Bytes{0x01, 0x01, 0x00, 0x00, 0xF0, 0xFF, 0x0F, 0x00, 0x00}));
}

TEST(LightCodec, RandomLayersEncodeToMaximalRuns) {
  std::mt19937 gen(9);
  for (int round = 0; round < 300; ++round) {
    auto layer = LightLayer::uniform(static_cast<std::uint16_t>(gen()));
    const int writes = static_cast<int>(gen() % 300);
    const std::uint16_t palette[] = {0, 0xF000, 0x0A50, static_cast<std::uint16_t>(gen())};
    for (int w = 0; w < writes; ++w) {
      // Runs of neighbouring blocks, so equal values meet and merge.
      const std::uint32_t start = gen() % 4096;
      const std::uint16_t v = palette[gen() % 4];
      const auto end = std::min<std::uint32_t>(4096, start + static_cast<std::uint32_t>(gen() % 40));
      for (std::uint32_t i = start; i < end; ++i) layer.set(i % 16, (i / 16) % 16, i / 256, v);
    }
    const Bytes bytes = encode(layer);
    const auto values = read_payload(bytes);
    ASSERT_TRUE(values.has_value()) << round;
    for (std::size_t i = 0; i < 4096; ++i) ASSERT_EQ((*values)[i], layer.get(i)) << i;
  }
}

}  // namespace
}  // namespace vossik_core::light::codec
