/*
 * Answers the scripts' HUD calls through the transport's shared state. set_hud and chat_to first
 * check that the player is online and answer false without storing anything when not; otherwise
 * they store the values or queue the line. is_operator looks only at the operator set, whether or
 * not the player is online.
 */
#include "server/hud.hpp"

namespace vossik_server::hud {

using vossik_core::identity::PlayerUuid;

bool Shared::set_hud(const std::string& mod_id, const PlayerUuid& player, vossik_core::hud::state::Values values) {
  if (!shared_->is_online(player)) return false;
  shared_->set_hud_values(player, mod_id, std::move(values));
  return true;
}

bool Shared::is_operator(const PlayerUuid& player) { return shared_->operators().contains(player); }

bool Shared::chat_to(const PlayerUuid& player, const std::string& line) {
  if (!shared_->is_online(player)) return false;
  return shared_->tell(player, line);
}

}  // namespace vossik_server::hud
