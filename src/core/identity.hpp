// Player identities: a player is named by the 32-byte id of its identity.
#pragma once

#include <fmt/format.h>

#include <array>
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "core/compact.hpp"

namespace vossik_core::identity {

// A player's identity, compared and ordered as bytes. In the compact encoding it is its 32
// raw bytes with no length.
struct PlayerUuid {
  std::array<std::uint8_t, 32> bytes{};

  friend auto operator<=>(const PlayerUuid&, const PlayerUuid&) = default;

  // The 64 lower-case hexadecimal characters.
  [[nodiscard]] std::string to_hex() const;
  // The first 12 characters of the hexadecimal form.
  [[nodiscard]] std::string short_hex() const { return to_hex().substr(0, 12); }
  // Exactly 64 hexadecimal digits (either case); anything else is none.
  static std::optional<PlayerUuid> from_hex(std::string_view text);

  void encode(compact::Writer& w) const { w.raw(bytes); }
  static compact::Result<PlayerUuid> decode(compact::Reader& r) {
    auto b = r.array<32>();
    if (!b) return std::unexpected(b.error());
    return PlayerUuid{*b};
  }
  // The one field in wire order, for writers of whole messages.
  auto compact_fields() const { return std::tie(bytes); }
  auto compact_fields() { return std::tie(bytes); }
};

}  // namespace vossik_core::identity

// The debug form used in log fields: PlayerUuid(<first 12 hex digits>).
template <>
struct fmt::formatter<vossik_core::identity::PlayerUuid> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const vossik_core::identity::PlayerUuid& id, Ctx& ctx) const {
    return fmt::format_to(ctx.out(), "PlayerUuid({})", id.short_hex());
  }
};
