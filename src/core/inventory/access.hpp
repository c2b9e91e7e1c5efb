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

// The inventory operations of the scripting host, in slot order.
class Access {
 public:
  virtual ~Access() = default;
  // The view's stacks merged by kind, ordered by material, then shape, cells and detail.
  [[nodiscard]] virtual std::vector<Stack> contents(const identity::PlayerUuid& player, std::string_view view) = 0;
  // Puts the stack into the view: into that one slot whole or not at all when a slot is
  // given, else as much as fits. Answers the units that did not go in.
  virtual std::uint32_t give(const identity::PlayerUuid& player, std::string_view view, std::optional<std::size_t> slot,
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
  virtual std::uint32_t take(const identity::PlayerUuid& player, std::string_view view, std::optional<std::size_t> slot,
                             const Stack& kind, std::uint32_t units) = 0;
};

}  // namespace vossik_core::inventory
