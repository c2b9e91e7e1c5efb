/*
 * Turns client payloads into messages and checks each message's field limits.
 * decode_client_message refuses empty or oversized payloads before reading, then demands exactly
 * one whole message. validate_client_message dispatches to the `check` overload for the message's
 * type; types without an overload fall through to a template that accepts them. Several limits
 * report through field_too_long with numbers chosen per check, such as a length of 0 or a
 * popcount.
 */
#include "core/proto/client.hpp"

#include <fmt/format.h>

#include <bit>
#include <cmath>

#include "core/text.hpp"
#include "core/ui/limits.hpp"

namespace vossik_core::proto {

std::string_view click_name(ButtonClick click) {
  switch (click) {
    case ButtonClick::Left: return "left";
    case ButtonClick::Right: return "right";
    case ButtonClick::Double: return "double";
  }
  // An enum value outside the listed ones gives an empty view.
  return {};
}

std::string_view click_name(SlotClick click) {
  switch (click) {
    case SlotClick::Left: return "left";
    case SlotClick::Right: return "right";
    case SlotClick::ShiftLeft: return "shift_left";
    case SlotClick::ShiftRight: return "shift_right";
  }
  return {};
}

compact::Result<Signature> Signature::decode(compact::Reader& r) {
  const auto n = VOSSIK_TRY(r.len(1));
  // Any length other than 64, shorter or longer, is refused as TooLong with the length that was
  // read.
  if (n != 64) return std::unexpected(compact::DecodeError{compact::DecodeError::Kind::TooLong, n});
  return Signature{VOSSIK_TRY(r.array<64>())};
}

std::vector<std::uint8_t> encode_client_message(const ClientMessage& message) {
  return compact::encode_to_vector(message);
}

std::expected<ClientMessage, ProtocolError> decode_client_message(std::span<const std::uint8_t> payload) {
  if (payload.empty()) return std::unexpected(ProtocolError::empty());
  if (payload.size() > MAX_MESSAGE) return std::unexpected(ProtocolError::too_large(payload.size()));
  compact::Reader r(payload);
  // The message is built in place and filled field by field. A failure anywhere becomes Malformed,
  // whatever the reader's own error was.
  std::expected<ClientMessage, ProtocolError> out{std::in_place};
  if (!compact::read_into(r, *out)) {
    out = std::unexpected(ProtocolError::malformed());
  } else if (!r.at_end()) {
    // The payload held a full message and more. For example, JoinWorld followed by two zero bytes
    // reports 2 trailing bytes.
    out = std::unexpected(ProtocolError::trailing_bytes(r.remaining()));
  }
  return out;
}

namespace {

using Check = std::expected<void, ProtocolError>;

Check at_most(std::string_view field, std::size_t length, std::size_t limit) {
  if (length > limit) return std::unexpected(ProtocolError::field_too_long(field, length, limit));
  return {};
}

Check check(const client::Hello& m) {
  // The length is checked before emptiness and control characters, so a 33-byte name with a
  // newline is refused for its length.
  VOSSIK_TRY_VOID(at_most("display_name", m.name.size(), 32));
  // An empty name is refused through field_too_long with a length of 0.
  if (m.name.empty()) return std::unexpected(ProtocolError::field_too_long("display_name", 0, 32));
  // A name travels into notices, logs and the line-based console: no control characters.
  if (text::has_control_character(m.name)) {
    return std::unexpected(ProtocolError::invalid("display_name contains a control character"));
  }
  return {};
}

Check check(const client::ContentRequest& m) { return at_most("content_request", m.hashes.size(), MAX_CONTENT_HASHES); }

Check check(const client::PlayerInput& m) {
  // Every movement and look component must be finite, so NaN and infinities are refused while any
  // finite float passes.
  for (float v : m.movement) {
    if (!std::isfinite(v)) return std::unexpected(ProtocolError::field_too_long("player_input", 0, 0));
  }
  for (float v : m.look) {
    if (!std::isfinite(v)) return std::unexpected(ProtocolError::field_too_long("player_input", 0, 0));
  }
  return {};
}

Check check(const client::BlockDelta& m) {
  // Only Partial edits carry a mask. Any bit at 27 or above is refused, and the reported length is
  // the popcount of the whole mask; for example, 0x8000000 reports 1.
  if (const auto* partial = std::get_if<edit::Partial>(&m.edit); partial && (partial->mask >> 27) != 0) {
    return std::unexpected(
        ProtocolError::field_too_long("occupancy", static_cast<std::size_t>(std::popcount(partial->mask)), 27));
  }
  return {};
}

Check check(const client::Chat& m) { return at_most("chat", m.text.size(), 512); }

Check check(const client::SelectTool& m) {
  if (m.tool) return at_most("tool", m.tool->size(), 32);
  return {};
}

Check check(const client::Place& m) {
  // The detail is checked first. The cells are then either absent or exactly 27.
  if (m.detail) VOSSIK_TRY_VOID(at_most("place_detail", m.detail->size(), 256));
  if (!m.cells.empty() && m.cells.size() != 27) {
    return std::unexpected(ProtocolError::field_too_long("place_cells", m.cells.size(), 27));
  }
  return {};
}

Check check(const client::Action& m) { return at_most("action_id", m.id.size(), 128); }

Check check_event(const dialog_event::Pressed& e) { return at_most("widget_name", e.name.size(), 128); }
Check check_event(const dialog_event::Toggled& e) { return at_most("widget_name", e.name.size(), 128); }
Check check_event(const dialog_event::Slid& e) { return at_most("widget_name", e.name.size(), 128); }
Check check_event(const dialog_event::Chose& e) { return at_most("widget_name", e.name.size(), 128); }
Check check_event(const dialog_event::Submitted& e) {
  VOSSIK_TRY_VOID(at_most("widget_name", e.name.size(), 128));
  return at_most("dialog_text", e.text.size(), 512);
}
Check check_event(const dialog_event::Clicked& e) { return at_most("view", e.view.size(), 128); }
Check check_event(const dialog_event::Closed&) { return {}; }
Check check_event(const dialog_event::Dropped&) { return {}; }
Check check_event(const dialog_event::Chiselled& e) {
  VOSSIK_TRY_VOID(at_most("widget_name", e.name.size(), 128));
  // The shape's numeric value is compared against block::FULL_MASK, so any bit past the 27 cell
  // bits exceeds it.
  VOSSIK_TRY_VOID(at_most("chiselled_shape", e.shape, block::FULL_MASK));
  if (!e.cells.empty() && e.cells.size() != 27) {
    return std::unexpected(ProtocolError::field_too_long("chiselled_cells", e.cells.size(), 27));
  }
  // The cells are compared against the shape by ui::limits, and its message is wrapped with the
  // widget name.
  if (auto ok = ui::limits::check_editor_cells(e.shape, e.cells); !ok) {
    return std::unexpected(ProtocolError::invalid(fmt::format("chiselled `{}`: {}", e.name, ok.error().message())));
  }
  return {};
}

Check check(const client::DialogEvent& m) {
  // The form id is checked before the event is dispatched to its check_event overload.
  VOSSIK_TRY_VOID(at_most("dialog_form", m.form.size(), MAX_FORM_ID));
  return std::visit([](const auto& e) { return check_event(e); }, m.event);
}

Check check(const client::SetSetting& m) { return at_most("setting_id", m.id.size(), 128); }

// Every other message has no limits of its own.
template <class M>
Check check(const M&) {
  // The non-template overloads above are preferred whenever one matches exactly.
  return {};
}

}  // namespace

std::expected<void, ProtocolError> validate_client_message(const ClientMessage& message) {
  return std::visit([](const auto& m) { return check(m); }, message);
}

}  // namespace vossik_core::proto
