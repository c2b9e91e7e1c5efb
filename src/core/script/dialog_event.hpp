// The dialog event as the tick hands it to the script host: what a player did in a dialog a
// mod opened, with the owning mod and, for a drop, the stack that left the player's cursor.
#pragma once

#include <optional>
#include <string>

#include "core/identity.hpp"
#include "core/inventory/stack.hpp"
#include "core/proto/client.hpp"

namespace vossik_core::script::vm {

struct DialogEvent {
  std::string owner;                      // the mod that opened the dialog; only its handler runs
  std::string form;                       // the form id as it went to the client, qualified with the owner's id
  std::optional<inventory::Stack> stack;  // what left the cursor; a drop only
  proto::DialogEvent kind;
  identity::PlayerUuid player;
};

}  // namespace vossik_core::script::vm
