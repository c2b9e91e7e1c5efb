// Everything a client may send, one message per frame: 22 kinds in wire order, each its
// variant index then its fields. The connection reader decodes a payload strictly with
// decode_client_message; the login session checks field limits with validate_client_message
// before it acts on a message.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "core/compact_fields.hpp"
#include "core/coords.hpp"
#include "core/proto/error.hpp"
#include "core/proto/records.hpp"

namespace vossik_core::proto {

// ---- Records shared with the server side ----

namespace edit {
// The whole block becomes `material`.
struct Block {
  coords::BlockPos pos;
  std::uint16_t material = 0;
  VOSSIK_COMPACT_FIELDS(Block, pos, material);
};
// The one cell becomes `material`.
struct Cell {
  coords::SubNodePos pos;
  std::uint16_t material = 0;
  VOSSIK_COMPACT_FIELDS(Cell, pos, material);
};
// The cells of `mask` (27 bits) hold `material`; the full mask is the whole block.
struct Partial {
  coords::BlockPos pos;
  std::uint16_t material = 0;
  std::uint32_t mask = 0;
  VOSSIK_COMPACT_FIELDS(Partial, pos, material, mask);
};
}  // namespace edit

// One block edit.
using Edit = std::variant<edit::Block, edit::Cell, edit::Partial>;

// How a button was clicked; the script side sees the names of click_name.
enum class ButtonClick : std::uint32_t { Left, Right, Double };
constexpr std::uint32_t compact_variant_count(ButtonClick) { return 3; }
// How an inventory slot was clicked.
enum class SlotClick : std::uint32_t { Left, Right, ShiftLeft, ShiftRight };
constexpr std::uint32_t compact_variant_count(SlotClick) { return 4; }

// "left", "right", "double".
[[nodiscard]] std::string_view click_name(ButtonClick click);
// "left", "right", "shift_left", "shift_right".
[[nodiscard]] std::string_view click_name(SlotClick click);

namespace dialog_event {
struct Pressed {
  std::string name;  // the widget
  ButtonClick click = ButtonClick::Left;
  VOSSIK_COMPACT_FIELDS(Pressed, name, click);
};
struct Submitted {
  std::string name;
  std::string text;
  VOSSIK_COMPACT_FIELDS(Submitted, name, text);
};
struct Toggled {
  std::string name;
  bool checked = false;
  VOSSIK_COMPACT_FIELDS(Toggled, name, checked);
};
struct Slid {
  std::string name;
  std::int32_t value = 0;
  VOSSIK_COMPACT_FIELDS(Slid, name, value);
};
struct Chose {
  std::string name;
  std::uint16_t index = 0;
  VOSSIK_COMPACT_FIELDS(Chose, name, index);
};
struct Clicked {
  std::string view;  // an inventory view
  std::uint16_t index = 0;
  SlotClick click = SlotClick::Left;
  VOSSIK_COMPACT_FIELDS(Clicked, view, index, click);
};
struct Closed {
  VOSSIK_COMPACT_FIELDS(Closed);
};
struct Chiselled {
  std::string name;
  std::uint32_t shape = 0;           // 27-bit cell mask
  std::vector<std::uint16_t> cells;  // none, or 27 material ids, 0 for empty
  VOSSIK_COMPACT_FIELDS(Chiselled, name, shape, cells);
};
struct Dropped {
  SlotClick click = SlotClick::Left;
  VOSSIK_COMPACT_FIELDS(Dropped, click);
};
}  // namespace dialog_event

// What the player did in a dialog.
using DialogEvent = std::variant<dialog_event::Pressed, dialog_event::Submitted, dialog_event::Toggled,
                                 dialog_event::Slid, dialog_event::Chose, dialog_event::Clicked, dialog_event::Closed,
                                 dialog_event::Chiselled, dialog_event::Dropped>;

// An Ed25519 signature as the client sends it: a byte string whose length must be 64.
struct Signature {
  std::array<std::uint8_t, 64> bytes{};
  void encode(compact::Writer& w) const {
    w.len(bytes.size());
    w.raw(bytes);
  }
  static compact::Result<Signature> decode(compact::Reader& r);
  friend bool operator==(const Signature&, const Signature&) = default;
};

// ---- The messages ----

namespace client {
struct Hello {
  std::uint32_t version = 0;
  Hash key{};        // an Ed25519 public key
  std::string name;  // the display name asked for
  VOSSIK_COMPACT_FIELDS(Hello, version, key, name);
};
struct AuthResponse {
  Signature signature;
  VOSSIK_COMPACT_FIELDS(AuthResponse, signature);
};
struct ContentRequest {
  std::vector<Hash> hashes;
  VOSSIK_COMPACT_FIELDS(ContentRequest, hashes);
};
struct JoinWorld {
  VOSSIK_COMPACT_FIELDS(JoinWorld);
};
struct PlayerInput {
  std::uint64_t seq = 0;
  Vec3 movement{};
  std::array<float, 2> look{};
  std::uint32_t flags = 0;  // bit 0 jump, 1 sprint, 2 sneak, 3 fly
  VOSSIK_COMPACT_FIELDS(PlayerInput, seq, movement, look, flags);
};
struct BlockDelta {
  Edit edit;
  VOSSIK_COMPACT_FIELDS(BlockDelta, edit);
};
struct Chat {
  std::string text;
  VOSSIK_COMPACT_FIELDS(Chat, text);
};
struct AddKey {
  Hash new_key{};
  std::optional<Hash> next_commitment;
  Signature signature;
  Hash signer{};  // the authorised key that made the signature
  VOSSIK_COMPACT_FIELDS(AddKey, new_key, next_commitment, signature, signer);
};
struct RotateKey {
  Hash new_key{};
  std::optional<Hash> next_commitment;
  Signature signature;
  VOSSIK_COMPACT_FIELDS(RotateKey, new_key, next_commitment, signature);
};
struct Disconnect {
  VOSSIK_COMPACT_FIELDS(Disconnect);
};
struct StartDig {
  coords::SubNodePos target;
  VOSSIK_COMPACT_FIELDS(StartDig, target);
};
struct CancelDig {
  VOSSIK_COMPACT_FIELDS(CancelDig);
};
struct SelectTool {
  std::optional<std::string> tool;
  VOSSIK_COMPACT_FIELDS(SelectTool, tool);
};
struct Place {
  coords::SubNodePos target;
  std::uint16_t material = 0;
  std::uint32_t shape = 0;
  std::array<std::uint8_t, 3> orientation{};
  std::optional<std::string> detail;
  std::vector<std::uint16_t> cells;  // none, or 27 material ids
  VOSSIK_COMPACT_FIELDS(Place, target, material, shape, orientation, detail, cells);
};
struct ViewDistance {
  std::uint8_t horizontal = 0;
  std::uint8_t vertical = 0;
  VOSSIK_COMPACT_FIELDS(ViewDistance, horizontal, vertical);
};
struct Punch {
  std::uint64_t entity = 0;
  VOSSIK_COMPACT_FIELDS(Punch, entity);
};
struct Action {
  std::string id;
  bool pressed = false;
  VOSSIK_COMPACT_FIELDS(Action, id, pressed);
};
struct DialogEvent {
  std::string form;  // the dialog's id as the client received it
  proto::DialogEvent event;
  VOSSIK_COMPACT_FIELDS(DialogEvent, form, event);
};
struct SwapOffhand {
  std::uint16_t slot = 0;
  VOSSIK_COMPACT_FIELDS(SwapOffhand, slot);
};
struct SelectSlot {
  std::uint16_t slot = 0;
  VOSSIK_COMPACT_FIELDS(SelectSlot, slot);
};
struct SetSetting {
  std::string id;
  std::uint32_t value = 0;
  VOSSIK_COMPACT_FIELDS(SetSetting, id, value);
};
struct Use {
  std::optional<coords::SubNodePos> target;  // absent for a use at nothing
  VOSSIK_COMPACT_FIELDS(Use, target);
};
}  // namespace client

using ClientMessage =
    std::variant<client::Hello, client::AuthResponse, client::ContentRequest, client::JoinWorld, client::PlayerInput,
                 client::BlockDelta, client::Chat, client::AddKey, client::RotateKey, client::Disconnect,
                 client::StartDig, client::CancelDig, client::SelectTool, client::Place, client::ViewDistance,
                 client::Punch, client::Action, client::DialogEvent, client::SwapOffhand, client::SelectSlot,
                 client::SetSetting, client::Use>;
static_assert(std::variant_size_v<ClientMessage> == 22);

// The variant names in wire order, as refusal texts name them.
inline constexpr std::array<std::string_view, 22> CLIENT_MESSAGE_NAMES{
    "Hello",     "AuthResponse", "ContentRequest", "JoinWorld",  "PlayerInput", "BlockDelta", "Chat",         "AddKey",
    "RotateKey", "Disconnect",   "StartDig",       "CancelDig",  "SelectTool",  "Place",      "ViewDistance", "Punch",
    "Action",    "DialogEvent",  "SwapOffhand",    "SelectSlot", "SetSetting",  "Use"};
[[nodiscard]] constexpr std::string_view name_of(const ClientMessage& m) { return CLIENT_MESSAGE_NAMES[m.index()]; }

// The wire index of message kind `M`.
template <class M>
[[nodiscard]] consteval std::size_t client_message_index() {
  return []<class... Ms>(std::variant<Ms...>*) {
    std::size_t index = 0;
    (void)((std::is_same_v<M, Ms> || (++index, false)) || ...);
    return index;
  }(static_cast<ClientMessage*>(nullptr));
}

// The most hashes one ContentRequest may carry.
// The longest dialog form id a client may answer with; a server shows no dialog under a longer one.
inline constexpr std::size_t MAX_FORM_ID = 128;
inline constexpr std::size_t MAX_CONTENT_HASHES = 1024;
// The payload size of a ContentRequest carrying MAX_CONTENT_HASHES hashes.
inline constexpr std::size_t MAX_CONTENT_REQUEST_BYTES =
    compact::fields_detail::varint_size(client_message_index<client::ContentRequest>()) +
    compact::fields_detail::varint_size(MAX_CONTENT_HASHES) + MAX_CONTENT_HASHES * sizeof(Hash);

// The payload of one client message (what a client writes into a frame).
[[nodiscard]] std::vector<std::uint8_t> encode_client_message(const ClientMessage& message);

// One client message from a whole payload: Empty or TooLarge before decoding, Malformed for
// anything that is not one message, TrailingBytes for bytes left after it.
[[nodiscard]] std::expected<ClientMessage, ProtocolError> decode_client_message(std::span<const std::uint8_t> payload);

// The field limits of a decoded message; the first failing check is returned.
[[nodiscard]] std::expected<void, ProtocolError> validate_client_message(const ClientMessage& message);

}  // namespace vossik_core::proto
