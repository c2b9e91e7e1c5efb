/*
 * Copies a parsed configuration into the start settings, turning the rcon block into its own
 * settings and clamping both view radii; fields the file has no key for keep their defaults.
 */
#include "server/handle/settings.hpp"

#include <algorithm>

namespace vossik_server::handle {

Settings Settings::from_config(const config::Config& config) {
  Settings s;
  s.seed = config.seed;
  s.world_path = config.world_path;
  s.operators = config.operators;
  // The map is ordered by key, which is byte order for std::string.
  s.world_options.assign(config.world_options.begin(), config.world_options.end());
  s.mods_path = config.mods_path;
  s.enabled_mods = config.enabled_mods;
  if (config.rcon) s.rcon = RconSettings{config.rcon->bind_addr, config.rcon->token};
  s.bind_addr = config.bind_addr;
  s.max_players = config.max_players;
  // A view distance of 0 becomes 1 and 40 becomes 32; the vertical radius is capped at 16 instead.
  s.view_distance = std::clamp<std::uint8_t>(config.view_distance, 1, 32);
  s.vertical_view_distance = std::clamp<std::uint8_t>(config.vertical_view_distance, 1, 16);
  return s;
}

}  // namespace vossik_server::handle
