// The inventories of the save step. A connected player's inventory is written when it differs
// from what was last written of it, and a leaver's is held from the leave until the next save,
// so that every inventory reaches the file in the same transaction as the blocks, entities and
// mod storage of the same moment: a crash can then neither give back what was placed nor take
// what was dug.
//
// A container a player holds open lives in the player's inventory as a view of its name. It
// is written as the container's own row, from the same snapshot of the inventory as the
// player's record, and the player's record is written without it: a stack moved between the
// two is then in exactly one of them.
#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "core/log.hpp"
#include "server/handle/log_target.hpp"
#include "server/handle/tick/frame.hpp"

namespace vossik_server::handle {

namespace {

using vossik_core::identity::PlayerUuid;
using vossik_core::inventory::slots::Slots;
using vossik_core::inventory::slots::View;

// The player's record without the views of the containers in `lent`.
Slots without_lent(const Slots& slots, const std::vector<std::string>& lent) {
  Slots own = slots;
  std::erase_if(own.views, [&](const View& v) { return std::ranges::find(lent, v.name) != lent.end(); });
  return own;
}

// Writes the views of the containers the player holds as those containers' rows, each with
// the mod that made it.
bool save_lent_views(world::World& world, const containers::Containers& table, const PlayerUuid& player,
                     const Slots& slots, const std::vector<std::string>& lent) {
  bool all = true;
  for (const View& view : slots.views) {
    if (std::ranges::find(lent, view.name) == lent.end()) continue;
    if (auto saved =
            world.save_container(view.name, view, table.mod_of(view.name), table.stored_as_earlier(view.name, view));
        !saved) {
      vossik_core::log::error(TARGET,
                              fmt::format("could not save container `{}`: {}", view.name, saved.error().message()),
                              {{"player", player.to_hex()}});
      all = false;
      break;
    }
  }
  return all;
}

}  // namespace

InventoryWrites save_changed_inventories(TickEnv& env, world::World& world) {
  InventoryWrites written;
  // After a failure nothing more is written: the save does not commit, and each inventory is
  // written again next time.
  const auto write = [&](const PlayerUuid& player, const Slots& slots) {
    if (written.failed) return false;
    auto saved = world.save_player_slots(player, slots);
    if (!saved) {
      vossik_core::log::error(TARGET, fmt::format("could not save an inventory: {}", saved.error().message()),
                              {{"player", player.to_hex()}});
      written.failed = true;
    }
    return saved.has_value();
  };
  // The containers' mutex is held from the holders to the snapshot, in its order before the
  // inventories' lock, so that what is lent is what the snapshot holds.
  std::unique_lock<std::mutex> containers_lock;
  std::map<PlayerUuid, std::vector<std::string>> holders;
  if (env.containers) {
    containers_lock = std::unique_lock(env.containers->mutex);
    holders = env.containers->table.holders();
  }
  static const std::vector<std::string> none;
  for (auto& [player, slots] : env.shared->all_inventories()) {
    const auto held = holders.find(player);
    const std::vector<std::string>& lent = held == holders.end() ? none : held->second;
    const auto stored = env.stored_inventories.find(player);
    if (stored != env.stored_inventories.end() && stored->second == slots) continue;
    const bool containers_saved =
        lent.empty() || (!written.failed && save_lent_views(world, env.containers->table, player, slots, lent));
    if (!containers_saved) written.failed = true;
    // Only players the tick has set up: an inventory made for one who is gone is no one's.
    if (!env.known_players.contains(player) || env.unreadable_inventories.contains(player)) continue;
    const bool saved = lent.empty() ? write(player, slots) : write(player, without_lent(slots, lent));
    // Both are written again next time unless both were written.
    if (saved && containers_saved) written.connected.emplace_back(player, std::move(slots));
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
