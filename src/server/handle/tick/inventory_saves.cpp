// The inventories of the save step. A connected player's inventory is written when it differs
// from what its stored row holds, and a leaver's is held from the leave until the next save, so
// that every inventory reaches the file in the same transaction as the blocks, entities and
// mod storage of the same moment: a crash can then neither give back what was placed nor take
// what was dug.
#include <fmt/format.h>

#include <string>
#include <utility>

#include "core/log.hpp"
#include "server/handle/log_target.hpp"
#include "server/handle/tick/frame.hpp"

namespace vossik_server::handle {

InventoryWrites save_changed_inventories(TickEnv& env, world::World& world) {
  InventoryWrites written;
  const auto write = [&](const vossik_core::identity::PlayerUuid& player,
                         const vossik_core::inventory::slots::Slots& slots) {
    auto saved = world.save_player_slots(player, slots);
    if (!saved) {
      vossik_core::log::error(TARGET, fmt::format("could not save an inventory: {}", saved.error().message()),
                              {{"player", player.to_hex()}});
    }
    return saved.has_value();
  };
  for (auto& [player, slots] : env.shared->all_inventories()) {
    // Only players the tick has set up: an inventory made for one who is gone is no one's.
    if (!env.known_players.contains(player) || env.unreadable_inventories.contains(player)) continue;
    const auto stored = env.stored_inventories.find(player);
    if (stored != env.stored_inventories.end() && stored->second == slots) continue;
    if (write(player, slots)) written.connected.emplace_back(player, std::move(slots));
  }
  for (const auto& [player, slots] : env.left_inventories) {
    if (write(player, slots)) written.left.push_back(player);
  }
  return written;
}

void adopt_inventory_writes(TickEnv& env, InventoryWrites written) {
  for (auto& [player, slots] : written.connected) env.stored_inventories.insert_or_assign(player, std::move(slots));
  for (const auto& player : written.left) {
    env.left_inventories.erase(player);
    env.stored_inventories.erase(player);
  }
}

}  // namespace vossik_server::handle
