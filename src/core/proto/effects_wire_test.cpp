// The bytes of the effect messages as clients read them: bursts, flashes, bolts, sky
// modifiers and cloud grids, each after its message's index byte.
#include <gtest/gtest.h>

#include "core/proto/server.hpp"

namespace vossik_core::proto {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Joins the parts end to end in the order given, so a case's expected bytes can be written as the
// message index followed by field-sized pieces.
Bytes effects_wire_cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// The four bytes expected on the wire for the floats 1.0 and 0.1, reused wherever those values
// appear in the expected messages below.
const Bytes F32_ONE{0x00, 0x00, 0x80, 0x3F};
const Bytes F32_TENTH{0xCD, 0xCC, 0xCC, 0x3D};

TEST(EffectWireBytes, EffectMessagesEncodeAsClientsReadThem) {
  particle::Burst small;
  small.count = 8;
  small.colour = {255, 255, 255, 255};
  small.size = 0.1F;
  small.lifetime = 1;
  small.collide = true;
  // The large burst starts as a copy of the small one, so its size of 0.1 and lifetime of 1 are
  // unchanged; that is why F32_TENTH and F32_ONE appear in both expected bursts.
  particle::Burst large = small;
  large.position = {1, 0, 0};
  large.count = 256;
  large.colour = {127, 255, 255, 255};
  large.velocity = {0, -16, 0};
  large.collide = false;
  std::array<std::uint8_t, 32> hash{};
  // Bytes 0 to 31 make the texture easy to spot: they must appear unchanged as the last 32 bytes
  // of large_burst.
  for (std::size_t i = 0; i < 32; ++i) hash[i] = static_cast<std::uint8_t>(i);
  large.texture = hash;
  // The pieces add up to 24 + 5 + 4 + 4 + 32 + 2 = 71 bytes, the size asserted below.
  const Bytes small_burst =
      effects_wire_cat({Bytes(24, 0), {0x08, 0xFF, 0xFF, 0xFF, 0xFF}, F32_TENTH, F32_ONE, Bytes(32, 0), {0x01, 0x00}});
  // A count of 256 no longer fits in one byte, so its piece has six bytes where the small burst's
  // has five; with the 32-byte texture the total is 8 + 16 + 6 + 4 + 4 + 12 + 20 + 2 + 32 = 104.
  const Bytes large_burst = effects_wire_cat({{0, 0, 0, 0, 0, 0, 0xF0, 0x3F},
                                              Bytes(16, 0),
                                              {0x80, 0x02, 0x7F, 0xFF, 0xFF, 0xFF},
                                              F32_TENTH,
                                              F32_ONE,
                                              {0, 0, 0, 0, 0x00, 0x00, 0x80, 0xC1, 0, 0, 0, 0},
                                              Bytes(20, 0),
                                              {0x00, 0x01},
                                              Bytes(hash.begin(), hash.end())});
  // Checking the hand-built lengths first means a slip in the expected pieces fails here, with the
  // length in the message, before any case compares whole messages.
  ASSERT_EQ(small_burst.size(), 71u);
  ASSERT_EQ(large_burst.size(), 104u);

  lightning::Lightning bolt{{0, 200, 0}, {0, 64, 0}, 7, {0.85F, 0.8F, 1.0F}, 0.4F, 3, 8};
  atmosphere::SkyModifier modifier{1, {0, 0, 0}, 0, 1, 1, std::nullopt, 0.0F, 0};
  atmosphere::CloudMap grid{{0, 0}, 64, 1, {77}, {0}, {}, {}, {}};

  struct Case {
    const char* why;
    ServerMessage message;
    Bytes bytes;
  };
  // Each case carries a reason that is printed when it fails, so a mismatch names the message
  // shape that broke.
  const Case cases[] = {
      {"a list of one 71-byte burst", server::Particles{{small}}, effects_wire_cat({{0x2B, 0x01}, small_burst})},
      {"a list of one 104-byte burst: a two-byte count and a texture", server::Particles{{large}},
       effects_wire_cat({{0x2B, 0x01}, large_burst})},
      {"an 18-byte flash", server::Flash{atmosphere::Flash{1, {1, 1, 1}, 1, 6}},
       effects_wire_cat({{0x2D}, F32_ONE, F32_ONE, F32_ONE, F32_ONE, {0x01, 0x06}})},
      {"a 19-byte flash: decay 400 takes two bytes", server::Flash{atmosphere::Flash{1, {1, 1, 1}, 100, 400}},
       effects_wire_cat({{0x2D}, F32_ONE, F32_ONE, F32_ONE, F32_ONE, {0x64, 0x90, 0x03}})},
      {"a bolt: six doubles, the seed as a varint, colour, width, branches, ticks", server::Lightning{bolt},
       effects_wire_cat({{0x37},
                         Bytes(8, 0),
                         {0, 0, 0, 0, 0, 0, 0x69, 0x40},
                         Bytes(8, 0),
                         Bytes(8, 0),
                         {0, 0, 0, 0, 0, 0, 0x50, 0x40},
                         Bytes(8, 0),
                         {0x07, 0x9A, 0x99, 0x59, 0x3F, 0xCD, 0xCC, 0x4C, 0x3F},
                         F32_ONE,
                         {0xCD, 0xCC, 0xCC, 0x3E, 0x03, 0x08}})},
      {"a modifier: no stars, a light floor of 0", server::SkyModifier{modifier},
       effects_wire_cat({{0x2C, 0x01}, F32_ONE, Bytes(16, 0), F32_ONE, F32_ONE, {0x00, 0x01, 0, 0, 0, 0, 0x00}})},
      {"a cleared modifier", server::SkyModifier{std::nullopt}, {0x2C, 0x00}},
      {"a 1 x 1 grid with empty genus lists", server::CloudMap{grid},
       effects_wire_cat(
           {{0x35, 0x01}, Bytes(8, 0), {0x00, 0x00, 0x80, 0x42, 0x01, 0x01, 0x4D, 0x01, 0x00, 0x00, 0x00, 0x00}})},
  };
  // Comparing both the bytes and encoded_size catches a size calculation that drifts away from the
  // writer, even when the written bytes are right.
  for (const auto& c : cases) {
    EXPECT_EQ(encode_server_message(c.message), c.bytes) << c.why;
    EXPECT_EQ(encoded_size(c.message), c.bytes.size()) << c.why;
  }
}

}  // namespace
}  // namespace vossik_core::proto
