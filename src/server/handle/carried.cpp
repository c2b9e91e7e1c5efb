#include "server/handle/carried.hpp"

#include "core/inventory/slots.hpp"

namespace vossik_server::handle {

namespace {

using vossik_core::identity::PlayerUuid;
using vossik_core::inventory::Stack;
namespace slots = vossik_core::inventory::slots;

}  // namespace

std::vector<Stack> Carried::contents(const PlayerUuid& player, std::string_view view) {
  return shared_->contents_of(player, view);
}

std::uint32_t Carried::give(const PlayerUuid& player, std::string_view view, std::optional<std::size_t> slot,
                            Stack stack) {
  return shared_->give(player, view, slot, std::move(stack));
}

std::optional<Stack> Carried::held(const PlayerUuid& player) {
  return shared_->stack_at(player, slots::MAIN, shared_->selected_slot(player));
}

std::optional<Stack> Carried::slot(const PlayerUuid& player, std::string_view view, std::size_t index) {
  return shared_->stack_at(player, view, index);
}

std::uint32_t Carried::take(const PlayerUuid& player, std::string_view view, std::optional<std::size_t> slot,
                            const Stack& kind, std::uint32_t units) {
  return shared_->take(player, view, slot, kind, units);
}

std::optional<std::string> HeldTools::tool(const PlayerUuid& player) {
  const auto& table = shared_->player_table();
  std::lock_guard lock(table->mutex);
  auto it = table->records.find(player);
  if (it == table->records.end()) return std::nullopt;
  return it->second.selected_tool;
}

bool HeldTools::set_tool(const PlayerUuid& player, const std::optional<std::string>& tool) {
  if (tool && !shared_->tool_table().tools.contains(*tool)) return false;
  {
    const auto& table = shared_->player_table();
    std::lock_guard lock(table->mutex);
    if (!table->records.contains(player)) return false;
  }
  shared_->select_tool(player, tool);
  return true;
}

}  // namespace vossik_server::handle
