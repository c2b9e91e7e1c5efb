/*
 * Carries the scripts' inventory and held-tool calls over to the shared transport state. Carried
 * forwards each call and fills in the walked-slot count that the shared calls report through an
 * out pointer. HeldTools reads the player record for the selected tool and sets a tool only after
 * checking it against the registered tools and the player's record.
 */
#include "server/handle/carried.hpp"

#include "core/inventory/slots.hpp"

namespace vossik_server::handle {

namespace {

using vossik_core::identity::PlayerUuid;
using vossik_core::inventory::Stack;
namespace slots = vossik_core::inventory::slots;

}  // namespace

vossik_core::inventory::Listed Carried::contents(const PlayerUuid& player, std::string_view view) {
  vossik_core::inventory::Listed listed;
  // The shared call answers the stacks and writes the number of slots it walked straight into the
  // listing.
  listed.stacks = shared_->contents_of(player, view, &listed.walked);
  return listed;
}

vossik_core::inventory::Moved Carried::give(const PlayerUuid& player, std::string_view view,
                                            std::optional<std::size_t> slot, Stack stack) {
  vossik_core::inventory::Moved moved;
  // For a give, units is what the shared call answers: the tests show it as the units left over, 0
  // when all went in.
  moved.units = shared_->give(player, view, slot, std::move(stack), &moved.walked);
  return moved;
}

std::optional<Stack> Carried::held(const PlayerUuid& player) {
  // Reads the main view at the player's selected slot; stack_at answers none for an empty slot or
  // one past the end.
  return shared_->stack_at(player, slots::MAIN, shared_->selected_slot(player));
}

std::optional<Stack> Carried::slot(const PlayerUuid& player, std::string_view view, std::size_t index) {
  return shared_->stack_at(player, view, index);
}

vossik_core::inventory::Moved Carried::take(const PlayerUuid& player, std::string_view view,
                                            std::optional<std::size_t> slot, const Stack& kind, std::uint32_t units) {
  vossik_core::inventory::Moved moved;
  // For a take, units is the number actually taken, which may be fewer than asked.
  moved.units = shared_->take(player, view, slot, kind, units, &moved.walked);
  return moved;
}

std::optional<std::string> HeldTools::tool(const PlayerUuid& player) {
  const auto& table = shared_->player_table();
  // The player record is read under the player table's mutex; a player with no record answers
  // none.
  std::lock_guard lock(table->mutex);
  auto it = table->records.find(player);
  if (it == table->records.end()) return std::nullopt;
  return it->second.selected_tool;
}

bool HeldTools::set_tool(const PlayerUuid& player, const std::optional<std::string>& tool) {
  // A none tool skips the registry check and empties the hand; a named tool must be registered
  // exactly as spelled.
  if (tool && !shared_->tool_table().tools.contains(*tool)) return false;
  {
    const auto& table = shared_->player_table();
    std::lock_guard lock(table->mutex);
    // The braces end the lock before select_tool is called, once the player's record is known to
    // exist.
    if (!table->records.contains(player)) return false;
  }
  shared_->select_tool(player, tool);
  return true;
}

}  // namespace vossik_server::handle
