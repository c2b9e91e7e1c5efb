// HUD values: what a mod shows one player, as named numbers, texts and booleans. Their wire
// form is the compact encoding of Value: the variant index, then an f64, a text or a byte.
// The scripting host reaches the server's HUD object through Access: a mod's value set for a
// player, the operator list, and a private chat line to one player.
#pragma once

#include <cstddef>
#include <map>
#include <string>
#include <variant>

#include "core/identity.hpp"

namespace vossik_core::hud::state {

// A number (always finite), a text of at most 64 bytes, or a boolean, in that wire order.
using Value = std::variant<double, std::string, bool>;

// One mod's values for one player, by name in byte order.
using Values = std::map<std::string, Value>;

// The limits of one set: entries, bytes of a name, bytes of a text value.
inline constexpr std::size_t MAX_VALUES = 32;
inline constexpr std::size_t MAX_NAME = 32;
inline constexpr std::size_t MAX_TEXT = 64;

// The HUD operations of the scripting host, in slot order. Shared by every mod of a host.
class Access {
 public:
  virtual ~Access() = default;
  // Stores `values` as mod `mod_id`'s whole set for the player; false (nothing stored) when
  // the player is not connected.
  virtual bool set_hud(const std::string& mod_id, const identity::PlayerUuid& player, Values values) = 0;
  // Whether the server's operator list names the player, connected or not.
  virtual bool is_operator(const identity::PlayerUuid& player) = 0;
  // Queues `line` as a server notice for a connected player; answers whether it was queued.
  virtual bool chat_to(const identity::PlayerUuid& player, const std::string& line) = 0;
};

}  // namespace vossik_core::hud::state
