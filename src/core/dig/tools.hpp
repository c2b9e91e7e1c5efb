// The held tools of players as scripts read and change them. The server implements this
// over its connected players; a VM reaches the object through its tools access slot, which
// only the server's own VM ever fills.
#pragma once

#include <optional>
#include <string>

#include "core/identity.hpp"

namespace vossik_core::dig {

class Tools {
 public:
  virtual ~Tools() = default;
  // The qualified id of the tool `player` has selected; nothing for a bare hand or a player
  // who is not connected.
  [[nodiscard]] virtual std::optional<std::string> tool(const identity::PlayerUuid& player) = 0;
  // Selects `tool` for `player` (nothing: a bare hand). False when the player is not
  // connected or the tool names no registered tool.
  virtual bool set_tool(const identity::PlayerUuid& player, const std::optional<std::string>& tool) = 0;
};

}  // namespace vossik_core::dig
