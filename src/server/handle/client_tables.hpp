// The tables every client receives at login, built once at start-up from what the frozen mods
// registered. Each row that names a mod's file carries the file's content hash from the index
// of distributable files, or none when the file is not there: the row stays and the client
// draws its fallback, and the log says which mod named which missing file. Nothing here fails.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/atmosphere.hpp"
#include "core/content.hpp"
#include "core/material.hpp"
#include "core/modload/manifest.hpp"
#include "core/persist/idmap.hpp"
#include "core/proto/records.hpp"
#include "core/script/vm.hpp"

namespace vossik_server::handle {

// Everything the script host's readers answer, read once after the freeze; without a host
// every list is empty, there is no cloud layer and the grain is 1.
struct Registered {
  std::vector<std::pair<std::string, vossik_core::material::MaterialId>> blocks;
  std::vector<vossik_core::script::vm::BlockTexture> textures;
  std::vector<vossik_core::script::vm::BlockRules> rules;
  std::vector<std::string> items;
  std::vector<vossik_core::script::vm::Tool> tools;
  std::vector<vossik_core::script::vm::Action> actions;
  std::vector<vossik_core::script::vm::Setting> settings;
  std::vector<vossik_core::script::vm::Sound> sounds;
  std::vector<vossik_core::script::vm::ModFile> fonts;
  std::vector<vossik_core::script::vm::ModFile> pictures;
  std::vector<vossik_core::model::ModelFile> models;
  std::optional<vossik_core::atmosphere::CloudLayer> clouds;
  std::vector<vossik_core::script::vm::SoundBinding> bindings;
  std::vector<vossik_core::script::vm::HudScript> hud_scripts;
  std::vector<std::pair<std::string, vossik_core::domain::Spec>> domains;
  std::vector<vossik_core::script::vm::FluidRules> fluids;
  std::vector<vossik_core::script::vm::Sky> skies;
  std::vector<vossik_core::inventory::slots::ViewDef> views;
  std::optional<std::uint32_t> main_slots;
  std::uint32_t slot_grain = 1;

  // Every reader of `vm`, once each.
  static Registered read(vossik_core::script::vm::ScriptVm& vm);
};

// A mod of the load order as the theme choice sees it.
struct ThemeSource {
  std::string mod_id;
  bool failed = false;  // the mod failed to load
  std::optional<vossik_core::modload::manifest::Theme> theme;
};

// The most mod settings a client's screen holds.
inline constexpr std::size_t SETTINGS_CAP = 64;

struct ClientTables {
  std::vector<vossik_core::proto::MaterialDef> materials;
  std::vector<vossik_core::proto::ToolDef> tools;
  std::vector<vossik_core::proto::ActionDef> actions;
  std::vector<vossik_core::proto::SettingDef> settings;
  std::vector<vossik_core::proto::SoundDef> sounds;
  std::vector<vossik_core::proto::FontDef> fonts;
  std::vector<vossik_core::proto::PictureDef> pictures;
  std::vector<vossik_core::proto::ModelDef> models;
  std::optional<vossik_core::proto::ThemeDef> theme;
  std::optional<vossik_core::atmosphere::CloudLayer> clouds;
  std::vector<vossik_core::proto::SoundBinding> bindings;
  std::vector<vossik_core::proto::HudScriptDef> hud_scripts;
};

// The login tables, each logged at INFO with its count when complete.
[[nodiscard]] ClientTables build_client_tables(const Registered& registered,
                                               const vossik_core::material::Registry& registry,
                                               const vossik_core::persist::MaterialMap& map,
                                               const vossik_core::content::ContentIndex& index,
                                               std::span<const ThemeSource> load_order);

// The theme of the last mod in load order that loaded and declares one; its files found in
// the index are appended to `fonts` and `pictures` under "engine:theme_" names.
[[nodiscard]] std::optional<vossik_core::proto::ThemeDef> build_theme(
    std::span<const ThemeSource> load_order, const vossik_core::content::ContentIndex& index,
    std::vector<vossik_core::proto::FontDef>& fonts, std::vector<vossik_core::proto::PictureDef>& pictures);

}  // namespace vossik_server::handle
