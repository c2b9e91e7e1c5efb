// What starting a server needs to know, filled from the configuration file by the
// executable; start only reads it and keeps nothing of it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/identity.hpp"
#include "server/config.hpp"

namespace vossik_server::handle {

struct RconSettings {
  config::SocketAddr bind_addr;
  // The secret the first console line must carry, exactly as configured.
  std::string token;
};

struct Settings {
  // The world seed offered to a new world; drawn from the system's random source when absent.
  std::optional<std::uint64_t> seed;
  std::filesystem::path world_path;
  // Operator player ids; an entry that is not 64 hexadecimal digits is logged and ignored.
  std::vector<std::string> operators;
  // Option id and chosen value, used only when the world database does not exist yet.
  std::vector<std::pair<std::string, std::string>> world_options;
  // Material names registered after the mods' blocks, also when no mod loads.
  std::vector<std::string> extra_materials;
  // Where the certificate pair lives; the world directory when absent.
  std::optional<std::filesystem::path> cert_dir;
  // Without a mods directory the server runs with no script host.
  std::optional<std::filesystem::path> mods_path;
  // The mod ids selected; every mod found when absent.
  std::optional<std::vector<std::string>> enabled_mods;
  std::optional<RconSettings> rcon;
  config::SocketAddr bind_addr;
  // The players admitted at start; the configuration file has no key for it, so `main` passes
  // it empty and not enforced.
  vossik_core::identity::Allowlist allowlist;
  std::uint32_t max_players = 16;
  // Streaming radii in chunks, already clamped to 1..32 and 1..16.
  std::uint8_t view_distance = 8;
  std::uint8_t vertical_view_distance = 12;

  // The settings a configuration file asks for: world options in byte order of their ids,
  // no extra materials, no certificate directory, the view distances clamped.
  static Settings from_config(const config::Config& config);
};

}  // namespace vossik_server::handle
