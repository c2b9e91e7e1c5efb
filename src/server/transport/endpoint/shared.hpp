// The one record through which the connection tasks on the network runtime and the
// simulation thread exchange everything: the content every client receives at login, the
// channels and outboxes to players, the input queues and chunk requests to the tick, and the
// joined players. It is built once at start-up from one Startup record, held by
// std::shared_ptr by every connection task, the remote console, the mods' access objects and
// the simulation thread, and lives until the server stops. Tables without a lock are fixed
// after start-up and only read; each other part keeps its own lock (see its own header).
#pragma once

#include "core/atmosphere.hpp"
#include "core/content.hpp"
#include "core/identity.hpp"
#include "core/persist/idmap.hpp"
#include "core/proto/records.hpp"
#include "core/session/registry.hpp"
#include "server/sim/control.hpp"
#include "server/skies.hpp"
#include "server/sync/mutex.hpp"
#include "server/sync/rwlock.hpp"
#include "server/transport/endpoint/chunk_requests.hpp"
#include "server/transport/endpoint/digs.hpp"
#include "server/transport/endpoint/input_queues.hpp"
#include "server/transport/endpoint/inventories.hpp"
#include "server/transport/endpoint/light_mail.hpp"
#include "server/transport/endpoint/messages.hpp"
#include "server/transport/endpoint/players.hpp"
#include "server/transport/endpoint/presentation.hpp"
#include "server/transport/endpoint/weather.hpp"

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <vector>

namespace vossik_server::transport::endpoint {

// Everything the shared state is built from.
struct Startup {
  // Defined in shared.cpp: the record is large, and every file that builds one would
  // otherwise compile these itself.
  Startup();
  Startup(Startup&&);
  Startup& operator=(Startup&&);
  ~Startup();

  vossik_core::session::registry::IdentityRegistry identities;
  std::vector<vossik_core::proto::ModEntry> mods;
  std::vector<vossik_core::proto::MaterialDef> materials;
  vossik_core::persist::MaterialMap material_map;
  std::vector<vossik_core::proto::ToolDef> tool_defs;
  std::vector<vossik_core::proto::FluidDef> fluid_defs;
  std::vector<vossik_core::proto::ActionDef> action_defs;
  std::vector<vossik_core::proto::SettingDef> setting_defs;
  std::vector<vossik_core::proto::SoundDef> sound_defs;
  std::vector<vossik_core::proto::PictureDef> pictures;
  std::vector<vossik_core::proto::FontDef> fonts;
  std::vector<vossik_core::proto::ModelDef> models;
  std::optional<vossik_core::proto::ThemeDef> theme;
  std::vector<vossik_core::proto::HudScriptDef> hud_scripts;
  std::vector<vossik_core::proto::SoundBinding> sound_bindings;
  vossik_core::identity::Allowlist allowlist;
  std::set<vossik_core::identity::PlayerUuid> operators;
  std::shared_ptr<sim::Control> control;
  vossik_core::content::ContentIndex content_index;
  WholeMaterials whole_materials;
  std::optional<std::size_t> main_slots;
  std::optional<vossik_core::atmosphere::CloudLayer> cloud_layer;
  std::array<std::uint8_t, 32> cert_fingerprint{};
  std::uint64_t seed = 0;
  std::uint64_t mod_set_hash = 0;
  std::uint64_t day_tick = 0;  // where the day starts
  std::uint32_t day_length = 0;
  std::uint32_t max_players = 0;
  std::uint32_t slot_grain = 1;
  std::uint8_t view_radius = 1;
  std::uint8_t vertical_view_radius = 1;
  // Inventories and digs.
  std::map<std::string, vossik_core::script::vm::Tool, std::less<>> tools;
  std::optional<std::string> default_tool;
  std::vector<vossik_core::inventory::slots::ViewDef> view_defs;
  std::set<vossik_core::material::MaterialId> item_materials;
  DigTables dig_tables;
  // Card materials (billboards of either kind) and whole materials that do not sweep.
  std::set<vossik_core::material::MaterialId> billboards;
  std::set<vossik_core::material::MaterialId> whole_without_sweep;
  // The sky tables of the domains.
  skies::SkyBook sky_book;
};

class Shared : public Players,
               public Messages,
               public LightMail,
               public InputQueues,
               public ChunkRequests,
               public Inventories,
               public Digs,
               public Presentation,
               public Weather {
 public:
  explicit Shared(Startup startup);
  static std::shared_ptr<Shared> create(Startup startup) { return std::make_shared<Shared>(std::move(startup)); }

  // Every identity's keys and names; locked by a connection task for one login step and by
  // the remote console, only tried by the tick's flush.
  sync::AsyncMutex<vossik_core::session::registry::IdentityRegistry> identities;
  // Read at login, changed by the remote console.
  sync::RwLock<vossik_core::identity::Allowlist> allowlist;

  // Login content.
  const std::vector<vossik_core::proto::ModEntry> mods;
  const std::vector<vossik_core::proto::MaterialDef> materials;
  const std::vector<vossik_core::proto::ToolDef> tool_defs;
  const std::vector<vossik_core::proto::FluidDef> fluid_defs;
  const std::vector<vossik_core::proto::SettingDef> setting_defs;
  const std::vector<vossik_core::proto::SoundDef> sound_defs;
  const std::vector<vossik_core::proto::PictureDef> pictures;
  const std::vector<vossik_core::proto::FontDef> fonts;
  const std::vector<vossik_core::proto::ModelDef> models;
  const std::optional<vossik_core::proto::ThemeDef> theme;
  const std::vector<vossik_core::proto::HudScriptDef> hud_scripts;
  const std::vector<vossik_core::proto::SoundBinding> sound_bindings;
  const vossik_core::content::ContentIndex content_index;

  const std::optional<std::size_t> main_slots;
  const std::optional<vossik_core::atmosphere::CloudLayer> cloud_layer;
  const std::array<std::uint8_t, 32> cert_fingerprint;
  // The world's seed, published by the simulation thread once the world is open.
  std::atomic<std::uint64_t> seed;
  const std::uint64_t mod_set_hash;
  // The tick within the day; the tick advances it.
  std::atomic<std::uint64_t> day_tick;
  const std::uint32_t day_length;  // 0 stops the clock
  const std::uint32_t slot_grain;
  const std::uint8_t view_radius;
  const std::uint8_t vertical_view_radius;
  // Cells of a card material count neither as ground nor as an obstacle to a placement.
  const std::set<vossik_core::material::MaterialId> billboards;
  // Whole materials laid into a partial block among its remains instead of sweeping them.
  const std::set<vossik_core::material::MaterialId> whole_without_sweep;

 private:
  Shared(Startup startup, std::shared_ptr<const ToolTable> tools);

 protected:
  // The player's outbox, HUD values, weather, bursts and badges, in that order, one lock at a time.
  void forget_leftovers(const vossik_core::identity::PlayerUuid& player) override;
  // The outbox follows the session; one resumed is sent its inventory again.
  void open_session(const vossik_core::identity::PlayerUuid& player, std::uint64_t session, bool resumed) override;
  // Drops what waited for the session and what the HUD values and weather remember giving
  // it, and logs what was dropped with what every outbox still holds.
  void close_session(const vossik_core::identity::PlayerUuid& player, std::uint64_t session) override;
};

}  // namespace vossik_server::transport::endpoint
