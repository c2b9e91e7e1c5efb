// Server messages and their records: the exact bytes clients rely on, the quantisation of
// registered properties and angles, and every variant written and read back.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numbers>

#include "core/proto/quantise.hpp"
#include "core/proto/sample_test_support.hpp"
#include "core/proto/server.hpp"

namespace vossik_core::proto {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Writes a value with the generic compact::put rather than the per-kind flattened encoder. The
// round trip uses it as the reference, and the record cases use it to get bytes with no variant
// index in front.
template <class T>
Bytes encoded(const T& value) {
  compact::Writer w;
  compact::put(w, value);
  return std::move(w).take();
}

// Joins byte pieces in order, so an expected payload can be written as a fixed prefix followed by
// runs such as Bytes(24, 0).
Bytes server_cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Returns n bytes 0, 1, 2, …, where the uint8 cast wraps each value at 256. For example,
// counting(32) is 0 through 31, the same bytes that counting_hash puts into a 32-byte Hash.
Bytes counting(std::size_t n) {
  Bytes out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>(i);
  return out;
}

// Fills a Hash with the same ascending pattern as counting. A misplaced or truncated fingerprint
// then shows up as a byte mismatch, where an all-zero hash would hide it.
Hash counting_hash() {
  Hash h{};
  for (std::size_t i = 0; i < h.size(); ++i) h[i] = static_cast<std::uint8_t>(i);
  return h;
}

// The float 1.0F as four little-endian bytes: 0x3F800000 written low byte first.
const Bytes SERVER_F32_ONE{0x00, 0x00, 0x80, 0x3F};

// Each case's first byte is the kind's index in ServerMessage; Theme is 48 (0x30) and HoverLines
// is 57 (0x39). Varints and zig-zag follow from the cases. 24000 becomes C0 BB 01 (0x40|0x80, then
// 187 as 0x3B|0x80, then 1). 300 becomes AC 02. Zig-zag turns -1, 0, 1 into 01, 00, 02, and the
// position {1, 2, 3} into 02 04 06.
TEST(ServerMessageBytes, MessagesEncodeAsClientsReadThem) {
  struct Case {
    const char* why;
    ServerMessage message;
    Bytes bytes;
  };
  const Case cases[] = {
      {"ServerHello is its index, version 90 as one byte, then the 32-byte fingerprint",
       server::ServerHello{90, counting_hash()}, server_cat({{0x00, 0x5A}, counting(32)})},
      {"a Theme without a theme is its index and an absent tag", server::Theme{}, {0x30, 0x00}},
      {"a CloudLayer without a deck", server::CloudLayer{}, {0x31, 0x00}},
      {"BlockChanged made by the world ends with an absent `by`",
       server::BlockChanged{edit::Block{{1, 2, 3}, 5}, std::nullopt},
       {0x07, 0x00, 0x02, 0x04, 0x06, 0x05, 0x00}},
      {"a Partial edit carries its mask after the material",
       server::BlockChanged{edit::Partial{{0, -1, 0}, 2, 0x7FFFFFF}, std::nullopt},
       {0x07, 0x02, 0x00, 0x01, 0x00, 0x02, 0xFF, 0xFF, 0xFF, 0x3F, 0x00}},
      {"Disconnect for NotAllowed", server::Disconnect{disconnect::NotAllowed{}}, {0x0A, 0x03}},
      {"Disconnect for a version mismatch names both versions",
       server::Disconnect{disconnect::VersionMismatch{90, 89}},
       {0x0A, 0x00, 0x5A, 0x59}},
      {"Chat from the server has an absent sender, then the text",
       server::Chat{std::nullopt, "hi"},
       {0x09, 0x00, 0x02, 'h', 'i'}},
      {"PlaySound without an entity ends with 00", server::PlaySound{"a", {0, 0, 0}, 1, 1, std::nullopt},
       server_cat({{0x1B, 0x01, 'a'}, Bytes(24, 0), SERVER_F32_ONE, SERVER_F32_ONE, {0x00}})},
      {"an empty EntitiesRemoved", server::EntitiesRemoved{}, {0x17, 0x00}},
      {"SkyTable: varint day length, frames, zig-zag universal position, cave fog",
       server::SkyTable{24000, {}, {-1, 0, 1}, {0, 0, 0}},
       server_cat({{0x11, 0xC0, 0xBB, 0x01, 0x00, 0x01, 0x00, 0x02}, Bytes(12, 0)})},
      {"a Badge goes entity, picture, count, seconds, size, colour",
       server::Badge{particle::Badge{1, Hash{}, 3, 2.0F, 0.5F, {1, 2, 3, 4}}},
       server_cat({{0x36, 0x01}, Bytes(32, 0), {0x03, 0x00, 0x00, 0x00, 0x40, 0x00, 0x00, 0x00, 0x3F, 1, 2, 3, 4}})},
      {"HudValues: each pair is a name, then the value's index and its form",
       server::HudValues{"m", {{"a", 1.0}, {"b", std::string("x")}, {"c", true}}},
       {0x25, 0x01, 'm',  0x03, 0x01, 'a',  0x00, 0,   0,    0,   0,    0,
        0,    0xF0, 0x3F, 0x01, 'b',  0x01, 0x01, 'x', 0x01, 'c', 0x02, 0x01}},
      {"HoverLines are (material, text) pairs",
       server::HoverLines{{{300, "ok"}}},
       {0x39, 0x01, 0xAC, 0x02, 0x02, 'o', 'k'}},
  };
  // `why` goes into the failure message, so a failing case is named without needing its position
  // in the list.
  for (const auto& c : cases) {
    EXPECT_EQ(encode_server_message(c.message), c.bytes) << c.why;
  }
}

// These are records on their own, written by `encoded`, so no message index comes before their
// fields.
TEST(ServerMessageBytes, RecordsEncodeFieldByField) {
  MaterialDef no_rules;
  no_rules.material = 7;
  no_rules.id = "x";
  no_rules.block = 0;
  // choice and toggle differ only in their option list. The expected bytes show an extra byte
  // before the list: 01 when the list has entries and 00 when it is empty. The decoder test below
  // rejects a payload where that byte and the list disagree.
  SettingDef choice{"m", "s", "n", "", {"a", "b"}, 1};
  SettingDef toggle{"m", "t", "n", "", {}, 1};
  struct Case {
    const char* why;
    Bytes got;
    Bytes bytes;
  };
  const Case cases[] = {
      {"a stack of 27 units of material 5 with nothing else",
       encoded(StackDef{5, 27, 0, std::nullopt, {}}),
       {0x05, 0x1B, 0x00, 0x00, 0x00}},
      {"empty hands are two absent stacks", encoded(Hands{}), {0x00, 0x00}},
      {"fog without top and bottom",
       encoded(ChunkFog{1, 2, 3, 300, std::nullopt, std::nullopt}),
       {0x01, 0x02, 0x03, 0xAC, 0x02, 0x00, 0x00}},
      {"fog with a top below zero", encoded(ChunkFog{0, 0, 0, 1, -2, std::nullopt}), {0, 0, 0, 0x01, 0x01, 0x03, 0x00}},
      {"a picture that is not distributable ends with 00",
       encoded(PictureDef{"p", "m", std::nullopt}),
       {0x01, 'p', 0x01, 'm', 0x00}},
      {"a material without block rules: friction 1.0 and six 00 flags", encoded(no_rules),
       server_cat({{0x00, 0x07, 0x01, 'x', 0x00, 0x00}, Bytes(6, 0), SERVER_F32_ONE, {0x00, 0x00, 0x00, 0x00}})},
      {"a setting with options: fifth field 01",
       encoded(choice),
       {0x01, 'm', 0x01, 's', 0x01, 'n', 0x00, 0x01, 0x02, 0x01, 'a', 0x01, 'b', 0x01}},
      {"a toggle: fifth field 00 and an empty list",
       encoded(toggle),
       {0x01, 'm', 0x01, 't', 0x01, 'n', 0x00, 0x00, 0x00, 0x01}},
      {"the flicker pair", encoded(flicker_def(0.3, 8)), {0x01, 0x4D, 0x08}},
      {"pitch is one signed byte", encoded(EntityDelta{0, {}, {}, {}, 0, -127, 0, {}}),
       server_cat({{0x00, 0x00, 0x00, 0x00}, Bytes(24, 0), {0x00, 0x81, 0x00, 0x00, 0x00, 0x00}})},
  };
  // One EXPECT per case, so every mismatch is reported rather than only the first.
  for (const auto& c : cases) EXPECT_EQ(c.got, c.bytes) << c.why;
}

// 76 bytes is 19 four-byte floats, the count checked one by one in the next test. The CloudLayer
// message is 60 bytes: an index byte, a present tag, then the layer. The layer's three floats fill
// offsets 2 to 13, so detail sits at 14. Frequency fills 15 to 18, so octaves sits at 19.
TEST(ServerMessageBytes, FixedSizeRecordsHaveTheirSize) {
  EXPECT_EQ(encoded(SkyFrame{}).size(), 76u);
  const auto layer = encode_server_message(server::CloudLayer{atmosphere::CloudLayer{}});
  ASSERT_EQ(layer.size(), 60u);
  EXPECT_EQ(layer[0], 0x31);
  EXPECT_EQ(layer[1], 0x01);
  EXPECT_EQ(layer[14], 1) << "detail is the byte after three floats";
  EXPECT_EQ(layer[19], 3) << "octaves is the byte after frequency";
}

// Sets the keyframe's 19 floats to 1 through 19 in the listed order, then reads raw f32 values
// back. If SkyFrame::from reorders a field, that float's number comes out wrong. at_end checks
// that nothing follows the 19 floats.
TEST(ServerMessageBytes, SkyFrameTakesTheKeyframeInOrder) {
  script::vm::SkyKeyframe k;
  float v = 1;
  for (float* f : {&k.time, &k.sky[0], &k.sky[1], &k.sky[2], &k.sun[0], &k.sun[1], &k.sun[2], &k.intensity, &k.exposure,
                   &k.tint[0], &k.tint[1], &k.tint[2], &k.offset[0], &k.offset[1], &k.offset[2], &k.contrast,
                   &k.saturation, &k.gamma, &k.stars}) {
    *f = v++;
  }
  compact::Writer w;
  compact::put(w, SkyFrame::from(k));
  compact::Reader r(w.data());
  for (int i = 1; i <= 19; ++i) EXPECT_EQ(r.f32().value(), static_cast<float>(i)) << "float " << i;
  EXPECT_TRUE(r.at_end());
}

// The cases show the quantisation. Strength 0.15 of 255 is 38.25, sent as 38. An absent scale
// becomes 32. Scale is capped at 65535 and raised to at least 1. Colour components scale so that
// 0.5 gives 64 and 1.0 gives 128, and are clamped to 0..255. An absent component stays 128, while
// NaN gives 0.
TEST(Quantise, TintGroupFromRegisteredValues) {
  const Rgb neutral{128, 128, 128};
  struct Case {
    const char* why;
    std::optional<TintRules> rules;
    std::optional<TintDef> want;
  };
  const Case cases[] = {
      {"strength alone sends the group with scale 32 and neutral colours", TintRules{0.15, {}, {}, {}},
       TintDef{38, 32, neutral, neutral}},
      {"scale alone leaves nothing to vary", TintRules{{}, 64.0, {}, {}}, std::nullopt},
      {"no tint table", std::nullopt, std::nullopt},
      {"a zero scale", TintRules{0.5, 0.0, {}, {}}, std::nullopt},
      {"a NaN scale", TintRules{0.5, std::nan(""), {}, {}}, std::nullopt},
      {"an infinite scale", TintRules{0.5, std::numeric_limits<double>::infinity(), {}, {}}, std::nullopt},
      {"strength above 1, a huge scale, colours clamped and a missing component neutral",
       TintRules{2.0, 1e9, {0.5, -1.0, std::nullopt}, {3.0, std::nan(""), 1.0}},
       TintDef{255, 65535, {64, 0, 128}, {255, 0, 128}}},
      {"a tiny scale is at least 1 and colours alone carry a zero strength", TintRules{{}, 0.2, {0.5, 0.5, 0.5}, {}},
       TintDef{0, 1, {64, 64, 64}, neutral}},
      {"a NaN strength with neutral colours is not above 0", TintRules{std::nan(""), {}, {}, {}}, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(tint_def(c.rules), c.want) << c.why;
}

// 0.3 of 255 is 76.5, sent as 77. The second value is capped at 30 and raised to at least 1, and
// NaN falls to 0 and 1. If either input is absent, no FlickerDef is produced.
TEST(Quantise, FlickerNeedsBothValues) {
  EXPECT_EQ(flicker_def(0.3, 8), (FlickerDef{77, 8}));
  EXPECT_EQ(flicker_def(2.0, 100), (FlickerDef{255, 30}));
  EXPECT_EQ(flicker_def(-1.0, 0.2), (FlickerDef{0, 1}));
  EXPECT_EQ(flicker_def(std::nan(""), std::nan("")), (FlickerDef{0, 1}));
  EXPECT_EQ(flicker_def(0.3, std::nullopt), std::nullopt);
  EXPECT_EQ(flicker_def(std::nullopt, 8), std::nullopt);
}

// A full turn maps onto 256 steps. π gives 128. -π/2 wraps to 192. 5π reduces to 128. Just below
// zero or just below 2π gives 255. Non-finite yaw gives 0.
TEST(Quantise, EntityAngles) {
  constexpr float pi = std::numbers::pi_v<float>;
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  struct Yaw {
    float radians;
    std::uint8_t byte;
  };
  for (const auto& c : {Yaw{0, 0}, Yaw{pi, 128}, Yaw{-pi / 2, 192}, Yaw{5 * pi, 128}, Yaw{-1e-9F, 255},
                        Yaw{2 * pi - 1e-6F, 255}, Yaw{nan, 0}, Yaw{inf, 0}, Yaw{-inf, 0}}) {
    EXPECT_EQ(yaw_byte(c.radians), c.byte) << c.radians;
  }
  // Pitch maps ±π/2 onto ±127 and clamps beyond that, so 100 gives 127 and -inf gives -127. NaN
  // gives 0.
  struct Pitch {
    float radians;
    std::int8_t byte;
  };
  for (const auto& c : {Pitch{0, 0}, Pitch{pi / 2, 127}, Pitch{-pi / 2, -127}, Pitch{pi / 4, 63}, Pitch{100, 127},
                        Pitch{-inf, -127}, Pitch{nan, 0}}) {
    EXPECT_EQ(pitch_byte(c.radians), c.byte) << c.radians;
  }
}

// The fold expression runs one immediately invoked lambda per variant index. An ASSERT failure
// returns only from that lambda, so the remaining kinds are still checked.
template <std::size_t... I>
void round_trip_each_server_message(testing::Sampler& s, std::index_sequence<I...>) {
  (
      [&s] {
        // For each kind, the test checks four things. The flattened one-pass encoder must match
        // the generic writer. encoded_size must match the real length. decode_server_message must
        // return the same index. The decoded value must compare equal to the original.
        ServerMessage m{std::in_place_index<I>, s.make<std::variant_alternative_t<I, ServerMessage>>()};
        const auto bytes = encode_server_message(m);
        EXPECT_EQ(bytes, encoded(m)) << SERVER_MESSAGE_NAMES[I] << ": the one-pass writer and Writer disagree";
        EXPECT_EQ(encoded_size(m), bytes.size()) << SERVER_MESSAGE_NAMES[I];
        auto back = decode_server_message(bytes);
        ASSERT_TRUE(back.has_value()) << SERVER_MESSAGE_NAMES[I] << ": " << back.error().message();
        EXPECT_EQ(back->index(), I);
        EXPECT_TRUE(*back == m) << SERVER_MESSAGE_NAMES[I];
      }(),
      ...);
}

// One sampler runs through all 40 rounds of all 58 kinds, which is 2320 round trips in total.
TEST(ServerMessageRoundTrip, EveryVariantReadsBackAsWritten) {
  testing::Sampler s(7);
  for (int round = 0; round < 40; ++round) {
    round_trip_each_server_message(s, std::make_index_sequence<std::variant_size_v<ServerMessage>>{});
  }
}

// Each payload is invalid in a different way. 0x3A is index 58, one past HoverLines. Reason 8 is
// one past Other. 0x17 is EntitiesRemoved promising one id that is not there. An absent Theme
// followed by an extra byte fails finish(). 0x2A is Settings.
TEST(ServerMessageRoundTrip, ATestClientRefusesWhatNoServerWrites) {
  const Bytes cases[] = {
      {0x3A},                                                  // index 58
      {0x0A, 0x08},                                            // disconnect reason 8
      {0x17, 0x01},                                            // a removed id promised and missing
      {0x30, 0x00, 0x00},                                      // a trailing byte
      {0x2A, 0x01, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00},  // a setting whose choice byte disagrees
  };
  for (const auto& bytes : cases) EXPECT_FALSE(decode_server_message(bytes).has_value());
}

}  // namespace
}  // namespace vossik_core::proto
