/*
 * Tests that `Transform::from_world` splits each axis into chunk and cells, how a transform prints
 * in log text, and the hex text of `PlayerUuid`.
 */
#include "core/ent/component.hpp"

#include <gtest/gtest.h>

#include <cmath>

namespace vossik_core::ent::component {
namespace {

TEST(Transform, FromWorldSplitsEachAxisIntoChunkAndCells) {
  auto origin = Transform::from_world(0, 0, 0);
  EXPECT_EQ(origin.chunk, (coords::ChunkPos{0, 0, 0}));
  EXPECT_EQ(origin.local, (std::array<float, 3>{0, 0, 0}));
  auto t = Transform::from_world(-0.5, 64, 31.5);
  EXPECT_EQ(t.chunk, (coords::ChunkPos{-1, 4, 1}));
  EXPECT_EQ(t.local, (std::array<float, 3>{46.5f, 0, 46.5f}));
  EXPECT_EQ(t.yaw, 0);
  // NaN gives chunk 0, and quotients beyond the 32-bit range saturate to `INT32_MAX` and
  // `INT32_MIN`.
  auto nan = Transform::from_world(std::nan(""), 1e300, -1e300);
  EXPECT_EQ(nan.chunk, (coords::ChunkPos{0, INT32_MAX, INT32_MIN}));
}

TEST(Transform, DebugTextShowsEveryFieldWithItsFloats) {
  Transform t = Transform::from_world(-0.5, 64, 31.5);
  t.yaw = -1.5f;
  EXPECT_EQ(fmt::format("{}", t),
            "Transform { chunk: ChunkPos { x: -1, y: 4, z: 1 }, local: [46.5, 0.0, 46.5], yaw: -1.5, pitch: 0.0 }");
}

TEST(PlayerUuidText, HexRoundTripsAndRefusesAnythingElse) {
  identity::PlayerUuid id;
  // Byte i is i*8, so the hex starts 00, 08, 10.
  for (std::size_t i = 0; i < 32; ++i) id.bytes[i] = static_cast<std::uint8_t>(i * 8);
  auto hex = id.to_hex();
  EXPECT_EQ(hex.size(), 64u);
  EXPECT_EQ(hex.substr(0, 6), "000810");
  EXPECT_EQ(identity::PlayerUuid::from_hex(hex), id);
  // Parsing refuses 63 characters and a non-hex character.
  EXPECT_FALSE(identity::PlayerUuid::from_hex(hex.substr(1)));
  EXPECT_FALSE(identity::PlayerUuid::from_hex("g" + hex.substr(1)));
  // The printed form shows only the first six bytes.
  EXPECT_EQ(fmt::format("{}", id), "PlayerUuid(000810182028)");
}

}  // namespace
}  // namespace vossik_core::ent::component
