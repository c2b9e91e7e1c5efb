// How scripts read and change what players carry. The server implements this over its
// players' inventories; a VM reaches the object through its inventory access slot, which
// only the server's own VM ever fills. A player the server holds no inventory for gets the
// answer for nothing done, never an error. Slots count from 0 here.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "core/identity.hpp"
#include "core/inventory/stack.hpp"

namespace vossik_core::inventory {

// What a give or a take answers, with the slots the server walked for it, which the calling
// script pays for.
struct Moved {
  // A give: the units that did not go in (for a player's view) or that did (for a container);
  // a take: the units removed.
  std::uint32_t units = 0;
  // The slots of the view walked or filled: all of them after the call, 1 when one slot was
  // named, 0 when there was no view to walk.
  std::size_t walked = 0;

  friend bool operator==(const Moved&, const Moved&) = default;
};

// What `contents` answers, with the slots of the view it walked to list them.
struct Listed {
  std::vector<Stack> stacks;
  std::size_t walked = 0;
};

// The inventory operations of the scripting host, in slot order.
class Access {
 public:
  virtual ~Access() = default;
  // The view's stacks merged by kind, ordered by material, then shape, cells and detail.
  [[nodiscard]] virtual Listed contents(const identity::PlayerUuid& player, std::string_view view) = 0;
  // Puts the stack into the view: into that one slot whole or not at all when a slot is
  // given, else as much as fits. Answers the units that did not go in.
  virtual Moved give(const identity::PlayerUuid& player, std::string_view view, std::optional<std::size_t> slot,
                     Stack stack) = 0;
  // A copy of the stack in the player's selected slot of "player:main".
  [[nodiscard]] virtual std::optional<Stack> held(const identity::PlayerUuid& player) = 0;
  // A copy of the stack in one slot of a view; none for an empty slot, a slot past the end or
  // a view the player does not have.
  [[nodiscard]] virtual std::optional<Stack> slot(const identity::PlayerUuid& player, std::string_view view,
                                                  std::size_t index) = 0;
  // Removes up to `units` of stacks of exactly the kind of `kind` (material, shape, cells and
  // detail; its units are not read), from that one slot when given, else from the view's
  // slots in order. Answers the units removed.
  virtual Moved take(const identity::PlayerUuid& player, std::string_view view, std::optional<std::size_t> slot,
                     const Stack& kind, std::uint32_t units) = 0;
};

}  // namespace vossik_core::inventory
