// Client messages: the strict decoder, the field limits in the order they are checked, and
// every variant written and read back; damaged payloads are refused, never a crash.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "core/proto/client.hpp"
#include "core/proto/sample_test_support.hpp"

namespace vossik_core::proto {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Joins byte pieces into one payload, in the order given.
Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

TEST(ClientMessageDecode, FieldsInWireOrder) {
  const Bytes signature(64, 0xAB);
  // 0x01 is AuthResponse, then 0x40 is the length prefix 64, then the 64 signature bytes.
  auto auth = decode_client_message(cat({{0x01, 0x40}, signature}));
  ASSERT_TRUE(auth.has_value()) << auth.error().message();
  EXPECT_EQ(std::get<client::AuthResponse>(*auth).signature.bytes[63], 0xAB);

  // An edit is its variant, the position, then the material.
  auto delta = decode_client_message(Bytes{0x05, 0x00, 0x02, 0x04, 0x06, 0x05});
  ASSERT_TRUE(delta.has_value());
  EXPECT_EQ(std::get<client::BlockDelta>(*delta).edit, (Edit{edit::Block{{1, 2, 3}, 5}}));

  // 0x0D is Place. Its target bytes 1, 3 and 5 decode to -1, -2 and -3. Then come material 7, the
  // two-byte varint 0x80 0x01 for shape 128, three orientation bytes, an option tag 1 with a
  // one-byte detail, and a one-entry cell list.
  auto place =
      decode_client_message(Bytes{0x0D, 0x01, 0x03, 0x05, 0x07, 0x80, 0x01, 0x01, 2, 0, 0x01, 0x01, 'd', 0x01, 0x09});
  ASSERT_TRUE(place.has_value());
  EXPECT_EQ(std::get<client::Place>(*place), (client::Place{{-1, -2, -3}, 7, 0x80, {1, 2, 0}, "d", {9}}));

  // 0x11 is DialogEvent, with form "f". Event variant 5 is Clicked, with view "v", index 2 and
  // click 3, which is ShiftRight.
  auto event = decode_client_message(Bytes{0x11, 0x01, 'f', 0x05, 0x01, 'v', 0x02, 0x03});
  ASSERT_TRUE(event.has_value());
  EXPECT_EQ(std::get<client::DialogEvent>(*event).event,
            (DialogEvent{dialog_event::Clicked{"v", 2, SlotClick::ShiftRight}}));
}

TEST(ClientMessageDecode, RefusalsAndTheirTexts) {
  const std::string malformed = "malformed message";
  struct Case {
    const char* why;
    Bytes payload;
    std::string text;
  };
  // Every refusal that happens during reading reports "malformed message", including
  // Signature::decode's TooLong for a wrong length.
  const Case cases[] = {
      {"an empty payload", {}, "message is empty"},
      {"a payload over the limit", Bytes(MAX_MESSAGE + 1, 0x09),
       "message is 1048577 bytes, over the 1048576-byte limit"},
      {"variant index 22", {0x16}, malformed},
      {"a variant index beyond u32", {0x80, 0x80, 0x80, 0x80, 0x10}, malformed},
      {"a message plus 2 bytes", {0x06, 0x02, 'h', 'i', 0x00, 0x00}, "message decoded with 2 trailing bytes"},
      {"a signature of 63 bytes", cat({{0x01, 0x3F}, Bytes(63, 1)}), malformed},
      {"a signature of 65 bytes", cat({{0x01, 0x41}, Bytes(65, 1)}), malformed},
      {"a signature of 65 claimed with 64 sent", cat({{0x01, 0x41}, Bytes(64, 1)}), malformed},
      {"a u32 varint of 6 bytes", cat({{0x00, 0x80, 0x80, 0x80, 0x80, 0x80, 0x00}, Bytes(32, 0), {0x01, 'a'}}),
       malformed},
      {"a u16 varint of 4 bytes", {0x12, 0x80, 0x80, 0x80, 0x00}, malformed},
      {"a last u32 byte beyond the type", cat({{0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0x10}, Bytes(32, 0), {0x01, 'a'}}),
       malformed},
      {"an option tag 2", {0x0C, 0x02}, malformed},
      {"a bool 2", {0x10, 0x00, 0x02}, malformed},
      {"text that is not UTF-8", {0x06, 0x01, 0xFF}, malformed},
      {"Edit variant 3", {0x05, 0x03, 0x00, 0x00, 0x00, 0x00}, malformed},
      {"DialogEvent variant 9", {0x11, 0x00, 0x09}, malformed},
      {"ButtonClick 3", {0x11, 0x00, 0x00, 0x00, 0x03}, malformed},
      {"SlotClick 4", {0x11, 0x00, 0x08, 0x04}, malformed},
      {"the input ends inside a field", {0x0F}, malformed},
      {"a list claiming more entries than bytes left", {0x02, 0xFF, 0xFF, 0xFF, 0xFF, 0x0F}, malformed},
  };
  for (const auto& c : cases) {
    auto r = decode_client_message(c.payload);
    ASSERT_FALSE(r.has_value()) << c.why;
    EXPECT_EQ(r.error().message(), c.text) << c.why;
  }
  // JoinWorld has no fields, so the two zero bytes after its index are trailing.
  auto trailing = decode_client_message(Bytes{0x03, 0x00, 0x00});
  ASSERT_FALSE(trailing.has_value());
  EXPECT_EQ(trailing.error(), ProtocolError::trailing_bytes(2));
}

client::Place place_with(std::optional<std::string> detail, std::size_t cells) {
  client::Place p;
  p.detail = std::move(detail);
  p.cells.assign(cells, 1);
  return p;
}

client::DialogEvent dialog(DialogEvent event, std::string form = "f") { return {std::move(form), std::move(event)}; }

dialog_event::Chiselled chiselled(std::uint32_t shape, std::size_t cells) {
  dialog_event::Chiselled e{"w", shape, std::vector<std::uint16_t>(cells, 0)};
  // Only the first cell holds a material, so a shape of 1 matches these cells and a shape of 3
  // does not.
  if (cells > 0) e.cells[0] = 4;
  return e;
}

TEST(ClientMessageValidate, EachLimitAtAndPastItsBound) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  const std::string n32(32, 'n'), n33(33, 'n');
  std::string euro11;
  // Eleven three-byte UTF-8 characters: the name limit counts bytes, not characters.
  for (int i = 0; i < 11; ++i) euro11 += "\xE2\x82\xAC";
  struct Case {
    const char* why;
    ClientMessage message;
    std::string refusal;  // empty: passes
  };
  const Case cases[] = {
      {"a 32-byte name", client::Hello{90, {}, n32}, ""},
      {"a 33-byte name", client::Hello{90, {}, n33}, "display_name is 33 bytes, over the 32-byte limit"},
      {"11 three-byte characters are 33 bytes", client::Hello{90, {}, euro11},
       "display_name is 33 bytes, over the 32-byte limit"},
      {"an empty name", client::Hello{90, {}, ""}, "display_name is 0 bytes, over the 32-byte limit"},
      {"a name holding a newline", client::Hello{90, {}, "ann\nbob"}, "display_name contains a control character"},
      {"a name holding DEL", client::Hello{90, {}, "a\x7F"}, "display_name contains a control character"},
      {"a name holding U+0085", client::Hello{90, {}, "a\xC2\x85"}, "display_name contains a control character"},
      {"a long name with a newline fails on its length first", client::Hello{90, {}, n33 + "\n"},
       "display_name is 34 bytes, over the 32-byte limit"},
      {"accents and U+00A0 are not control characters", client::Hello{90, {}, "caf\xC3\xA9\xC2\xA0x"}, ""},
      {"1024 hashes", client::ContentRequest{std::vector<Hash>(1024)}, ""},
      {"1025 hashes", client::ContentRequest{std::vector<Hash>(1025)},
       "content_request is 1025 bytes, over the 1024-byte limit"},
      {"a NaN look", client::PlayerInput{1, {0, 0, 0}, {0, nan}, 0}, "player_input is 0 bytes, over the 0-byte limit"},
      {"an infinite movement", client::PlayerInput{1, {0, -inf, 0}, {0, 0}, 0},
       "player_input is 0 bytes, over the 0-byte limit"},
      {"huge finite floats", client::PlayerInput{1, {3e38F, -3e38F, 0}, {3e38F, 0}, 0}, ""},
      {"a partial mask with bit 27", client::BlockDelta{edit::Partial{{}, 1, 0x8000000}},
       "occupancy is 1 bytes, over the 27-byte limit"},
      {"a full partial mask", client::BlockDelta{edit::Partial{{}, 1, 0x7FFFFFF}}, ""},
      {"a whole-block edit", client::BlockDelta{edit::Block{{}, 1}}, ""},
      {"512 bytes of chat", client::Chat{std::string(512, 'c')}, ""},
      {"600 bytes of chat", client::Chat{std::string(600, 'c')}, "chat is 600 bytes, over the 512-byte limit"},
      {"no tool", client::SelectTool{std::nullopt}, ""},
      {"a 33-byte tool", client::SelectTool{n33}, "tool is 33 bytes, over the 32-byte limit"},
      {"a place with 27 cells", place_with(std::string(256, 'd'), 27), ""},
      {"a place without cells or detail", place_with(std::nullopt, 0), ""},
      {"a place with 26 cells", place_with(std::nullopt, 26), "place_cells is 26 bytes, over the 27-byte limit"},
      {"a 257-byte detail is checked before the cells", place_with(std::string(257, 'd'), 26),
       "place_detail is 257 bytes, over the 256-byte limit"},
      {"a 129-byte action id", client::Action{std::string(129, 'a'), true},
       "action_id is 129 bytes, over the 128-byte limit"},
      {"a 129-byte form is checked before the event",
       dialog(dialog_event::Pressed{std::string(129, 'w'), ButtonClick::Left}, std::string(129, 'f')),
       "dialog_form is 129 bytes, over the 128-byte limit"},
      {"a 128-byte widget name", dialog(dialog_event::Toggled{std::string(128, 'w'), true}), ""},
      {"a 129-byte widget name", dialog(dialog_event::Slid{std::string(129, 'w'), 3}),
       "widget_name is 129 bytes, over the 128-byte limit"},
      {"a 513-byte submitted text", dialog(dialog_event::Submitted{"w", std::string(513, 't')}),
       "dialog_text is 513 bytes, over the 512-byte limit"},
      {"a 129-byte view", dialog(dialog_event::Clicked{std::string(129, 'v'), 0, SlotClick::Left}),
       "view is 129 bytes, over the 128-byte limit"},
      {"a closed dialog", dialog(dialog_event::Closed{}), ""},
      {"a chiselled shape beyond a block", dialog(chiselled(0x8000000, 0)),
       "chiselled_shape is 134217728 bytes, over the 134217727-byte limit"},
      {"26 chiselled cells", dialog(chiselled(1, 26)), "chiselled_cells is 26 bytes, over the 27-byte limit"},
      {"27 cells that match the shape", dialog(chiselled(1, 27)), ""},
      {"27 cells that do not match the shape", dialog(chiselled(3, 27)),
       "chiselled `w`: shape editor mask 0x3 is not its cells' occupancy 0x1"},
      {"no cells skip the consistency check", dialog(chiselled(0x7FFFFFF, 0)), ""},
      {"a 129-byte setting id", client::SetSetting{std::string(129, 's'), 1},
       "setting_id is 129 bytes, over the 128-byte limit"},
      {"a message without limits", client::JoinWorld{}, ""},
  };
  for (const auto& c : cases) {
    auto r = validate_client_message(c.message);
    if (c.refusal.empty()) {
      EXPECT_TRUE(r.has_value()) << c.why << ": " << r.error().message();
    } else {
      ASSERT_FALSE(r.has_value()) << c.why;
      EXPECT_EQ(r.error().message(), c.refusal) << c.why;
    }
  }
}

// Refusals compare equal to the error built with the same field and numbers, and the consistency
// refusal keeps the Invalid kind rather than field_too_long.
TEST(ClientMessageValidate, RefusalsKeepTheirKindAndNumbers) {
  auto chat = validate_client_message(client::Chat{std::string(600, 'c')});
  EXPECT_EQ(chat.error(), ProtocolError::field_too_long("chat", 600, 512));
  auto carved = validate_client_message(dialog(chiselled(3, 27)));
  EXPECT_EQ(carved.error().kind(), ProtocolError::Kind::Invalid);
}

TEST(ClientMessageNames, FollowTheWireOrder) {
  EXPECT_EQ(name_of(ClientMessage{client::JoinWorld{}}), "JoinWorld");
  EXPECT_EQ(name_of(ClientMessage{client::Use{}}), "Use");
  EXPECT_EQ(click_name(SlotClick::ShiftRight), "shift_right");
  EXPECT_EQ(click_name(ButtonClick::Double), "double");
}

// A fold over the variant indices builds each alternative with the Sampler, encodes it and decodes
// it. ASSERT_TRUE returns only from its lambda, so a failing kind does not stop the rest.
template <std::size_t... I>
void round_trip_each_client_message(testing::Sampler& s, std::index_sequence<I...>) {
  (
      [&s] {
        ClientMessage m{std::in_place_index<I>, s.make<std::variant_alternative_t<I, ClientMessage>>()};
        const auto bytes = encode_client_message(m);
        auto back = decode_client_message(bytes);
        ASSERT_TRUE(back.has_value()) << CLIENT_MESSAGE_NAMES[I] << ": " << back.error().message();
        EXPECT_TRUE(*back == m) << CLIENT_MESSAGE_NAMES[I];
      }(),
      ...);
}

TEST(ClientMessageRoundTrip, EveryVariantReadsBackAsWritten) {
  // A fixed seed makes the sampled messages the same on every run.
  testing::Sampler s(11);
  for (int round = 0; round < 40; ++round) {
    round_trip_each_client_message(s, std::make_index_sequence<std::variant_size_v<ClientMessage>>{});
  }
}

// Damaged payloads: each decodes to a message that validates either way, or is refused with
// one of the decoder's kinds; the sanitizers catch any read out of bounds.
TEST(ClientMessageRoundTrip, DamagedPayloadsAreRefusedOrDecoded) {
  testing::Sampler s(2024);
  std::size_t refused = 0;
  for (int round = 0; round < 20000; ++round) {
    auto bytes = encode_client_message(s.make<ClientMessage>());
    switch (s.next() % 3) {
      // Truncation to any length from 0 to the full size. A length of 0 gives Empty, and the full
      // length still decodes.
      case 0: bytes.resize(s.next() % (bytes.size() + 1)); break;
      case 1:
        // One to four single-bit flips. The payload is never empty here, since it holds at least
        // the variant index.
        for (std::uint64_t flips = 1 + s.next() % 4; flips > 0; --flips) {
          bytes[s.next() % bytes.size()] ^= static_cast<std::uint8_t>(1U << (s.next() % 8));
        }
        break;
      default:
        // One to eight bytes are appended after a complete message, so the decoder reads the same
        // message and then finds bytes left.
        for (std::uint64_t extra = 1 + s.next() % 8; extra > 0; --extra)
          bytes.push_back(static_cast<std::uint8_t>(s.next()));
    }
    auto r = decode_client_message(bytes);
    if (r) {
      (void)validate_client_message(*r);
      continue;
    }
    ++refused;
    const auto kind = r.error().kind();
    EXPECT_TRUE(kind == ProtocolError::Kind::Empty || kind == ProtocolError::Kind::Malformed ||
                kind == ProtocolError::Kind::TrailingBytes);
  }
  // Every appended-bytes round is refused as trailing, and most truncations are refused too, so
  // more than half of the 20,000 rounds are expected to be refused.
  EXPECT_GT(refused, 10000u);
}

}  // namespace
}  // namespace vossik_core::proto
