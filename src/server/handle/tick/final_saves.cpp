// The parts of the final saves that concern the players and what the thread holds: every
// player leaves with the world kept back, and at the end everything holding a charge on the
// mod host goes before the host itself.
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

void release_on_shutdown(TickEnv& env) {
  // The waiting stamps went into the last moment; they and the live entities go before the
  // host they charge.
  env.stamps.reset();
  if (env.population) *env.population->write() = ent::Population{};
  env.trackers.clear();
  env.source.reset();
  env.pool.reset();
}

}  // namespace vossik_server::handle
