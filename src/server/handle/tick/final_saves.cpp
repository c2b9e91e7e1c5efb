// The parts of the final saves that concern the players and what the thread holds: every
// player leaves with the world kept back, every inventory is written except those whose stored
// row could not be read, with those held for players who left since the last save, and at the end everything holding a charge on the mod host goes
// before the host itself.
#include <fmt/format.h>

#include <string>

#include "core/log.hpp"
#include "server/handle/log_target.hpp"
#include "server/handle/tick/world_steps.hpp"

namespace vossik_server::handle {

void leave_hooks_on_shutdown(TickEnv& env) {
  for (const auto& [player, slots] : env.shared->all_inventories()) {
    auto known = env.known_names.find(player);
    std::string name = known == env.known_names.end() ? std::string() : known->second;
    const auto outcome = env.source->player_leave({player, std::move(name)});
    for (const auto& [mod_id, error] : outcome.failures) {
      vossik_core::log::error(
          TARGET, fmt::format("mod disabled after an on_player_leave failure at shutdown: {}", error.message()),
          {{"mod_id", mod_id}});
    }
  }
}

bool save_inventories_on_shutdown(TickEnv& env, world::World& world) {
  bool clean = true;
  for (const auto& [player, slots] : env.shared->all_inventories()) {
    const std::string hex = player.to_hex();
    if (env.unreadable_inventories.contains(player)) {
      vossik_core::log::warn(TARGET, "kept the stored inventory of a player whose saved inventory could not be read",
                             {{"player", hex}});
      continue;
    }
    if (auto saved = world.save_player_slots(player, slots); !saved) {
      vossik_core::log::error(TARGET,
                              fmt::format("could not save an inventory on shutdown: {}", saved.error().message()),
                              {{"player", hex}});
      clean = false;
    }
  }
  // The players who left since the last save step, held for it.
  for (const auto& [player, slots] : env.left_inventories) {
    if (auto saved = world.save_player_slots(player, slots); !saved) {
      vossik_core::log::error(TARGET,
                              fmt::format("could not save an inventory on shutdown: {}", saved.error().message()),
                              {{"player", player.to_hex()}});
      clean = false;
    }
  }
  return clean;
}

void release_on_shutdown(TickEnv& env) {
  // The waiting stamps are lost; they and the live entities go before the host they charge.
  env.stamps.reset();
  if (env.population) *env.population->write() = ent::Population{};
  env.trackers.clear();
  env.source.reset();
  env.pool.reset();
}

}  // namespace vossik_server::handle
