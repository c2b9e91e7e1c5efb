// The second half of the players phase. The tick learns who joined and who left only by
// comparing the players in the shared player table with the players it has set up: every
// connected body is copied into the entity store, newcomers are set up (their stored
// inventory restored, the chunk under the spawn made resident) and the players who are gone
// are torn down (dialogs forgotten, leave handlers run, inventory held for the next save and
// released).
//
// The entity lock is held for the sync only, so that a leave handler's entity calls are
// served; the handlers run while the tick holds the world, so their world queries find none.
#include <fmt/format.h>

#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "core/domain.hpp"
#include "core/log.hpp"
#include "server/handle/log_target.hpp"
#include "server/handle/tick/frame.hpp"

namespace vossik_server::handle {
namespace {

namespace log = vossik_core::log;
namespace endpoint = transport::endpoint;
using vossik_core::identity::PlayerUuid;

using vossik_core::domain::OVERWORLD;
constexpr float TURN = 6.2831855F;

// Copies every connected player's body into the entity store and brings the ride book up to
// date; answers the players found.
std::set<PlayerUuid> sync_bodies(TickEnv& env) {
  std::set<PlayerUuid> present;
  auto population = env.population->write();
  const auto& table = env.shared->player_table();
  {
    std::lock_guard lock(table->mutex);
    for (const auto& [player, sim] : table->records) {
      present.insert(player);
      auto [main, off] = env.shared->hands_of(player);
      const auto [yaw, pitch] = sim.look_turns();
      vossik_core::ent::component::Transform transform;
      transform.chunk = sim.chunk;
      transform.local = sim.position;
      transform.yaw = -TURN * yaw;
      transform.pitch = TURN * pitch;
      ent::PlayerMotion motion;
      motion.velocity = sim.velocity;
      motion.submerged = sim.submersion;
      motion.fell = sim.landing_fall;
      motion.on_ground = sim.on_ground();
      population->sync_player(player, transform, motion, sim.motion_state,
                              vossik_core::ent::component::Hands{std::move(main), std::move(off)});
    }
    for (auto& event : env.rides.departed(present)) env.dismounts.push_back(std::move(event));
    env.rides.note(table->records);
  }
  population->retain_players(present);
  return present;
}

// Answers whether the record held any view of a container.
bool take_back_lent_views(TickEnv& env, const PlayerUuid& player, vossik_core::inventory::slots::Slots& stored) {
  if (!env.containers) return false;
  const containers::TakenBack taken =
      containers::take_back_lent_views(*env.containers, *env.shared, stored);
  for (const std::string& name : taken.returned) {
    log::warn(TARGET, "a stored inventory held the view of a container; its contents went back to the container",
              {{"player", player.to_hex()}, {"container", name}});
  }
  for (const auto& [name, kept] : taken.held) {
    log::warn(TARGET,
              "a stored inventory held the view of a container another player holds open and changed; the view "
              "stays in the inventory under a name of its own",
              {{"player", player.to_hex()}, {"container", name}, {"kept", kept}});
  }
  for (const auto& [name, kept] : taken.changed) {
    log::warn(TARGET,
              "a stored inventory held the view of a container that changed since; the view stays in the inventory "
              "under a name of its own",
              {{"player", player.to_hex()}, {"container", name}, {"kept", kept}});
  }
  return !taken.returned.empty();
}

void set_up_player(TickEnv& env, world::World& world, const PlayerUuid& player) {
  endpoint::Shared& shared = *env.shared;
  const std::string hex = player.to_hex();
  if (auto held = env.left_inventories.extract(player)) {
    // Back before the save that writes what the player left with: the stored row is older.
    shared.restore_inventory(player, std::move(held.mapped()));
  } else if (auto loaded = world.load_player_slots(player, shared.fresh_slots()); !loaded) {
    log::error(TARGET, fmt::format("could not read a saved inventory: {}", loaded.error().message()),
               {{"player", hex}});
    env.unreadable_inventories.insert(player);
  } else if (*loaded) {
    if ((*loaded)->dropped > 0) {
      log::warn(TARGET, "some stored stacks could not be restored", {{"player", hex}, {"dropped", (*loaded)->dropped}});
    }
    // A record written while the player held a container open may hold its view: the view
    // goes back to the container, and the record is written again without it.
    const bool repaired = take_back_lent_views(env, player, (*loaded)->slots);
    shared.restore_inventory(player, std::move((*loaded)->slots));
    if (auto now = shared.slots_of(player); now && !repaired) {
      env.stored_inventories.insert_or_assign(player, std::move(*now));
    }
  } else if (auto now = shared.slots_of(player)) {
    env.stored_inventories.insert_or_assign(player, std::move(*now));  // no row: a fresh inventory
  }
  std::string name = shared.name_of(player).value_or("");
  env.known_names.insert_or_assign(player, name);
  env.joined.push_back({player, std::move(name)});
  if (!world.sparse_domains().contains(OVERWORLD)) {
    if (auto chunk = world.chunk(OVERWORLD, shared.spawn().chunk(), *env.source); !chunk) {
      log::warn(TARGET, fmt::format("could not load the chunk under a joining player: {}", chunk.error().message()));
    }
  }
}

void tear_down_player(TickEnv& env, const PlayerUuid& player) {
  endpoint::Shared& shared = *env.shared;
  const std::string hex = player.to_hex();
  // A dig left running would pay its drops into an inventory made afresh for nobody.
  shared.set_dig(player, endpoint::DigCancel{});
  // The containers the player holds open go back into their table before its handlers run.
  close_containers_of(env, player);
  auto known = env.known_names.find(player);
  std::string name = known == env.known_names.end() ? std::string() : known->second;
  const auto outcome = env.source->player_leave({player, std::move(name)});
  for (const auto& [mod_id, error] : outcome.failures) {
    log::error(TARGET, fmt::format("mod disabled after an on_player_leave failure: {}", error.message()),
               {{"mod_id", mod_id}});
  }
  if (env.unreadable_inventories.erase(player) != 0) {
    log::warn(TARGET, "kept the stored inventory of a player whose saved inventory could not be read",
              {{"player", hex}});
  } else if (auto slots = shared.slots_of(player)) {
    // Written by the next save, with the blocks and storage of the same moment.
    env.left_inventories.insert_or_assign(player, std::move(*slots));
  }
  shared.forget_inventory(player);
}

}  // namespace

void sync_joins_and_leaves(TickEnv& env, world::World& world) {
  env.joined.clear();
  const std::set<PlayerUuid> present = sync_bodies(env);

  for (const PlayerUuid& player : present) {
    if (env.known_players.insert(player).second) set_up_player(env, world, player);
  }

  std::vector<PlayerUuid> leavers;
  for (const PlayerUuid& player : env.known_players) {
    if (!present.contains(player)) leavers.push_back(player);
  }
  if (env.screens) {
    for (const PlayerUuid& player : leavers) env.screens->forget_player(player);
  }
  for (const PlayerUuid& player : leavers) tear_down_player(env, player);

  for (const PlayerUuid& player : leavers) {
    env.known_players.erase(player);
    env.known_names.erase(player);
  }
  env.phases.mark(phase::PLAYERS);
}

}  // namespace vossik_server::handle
