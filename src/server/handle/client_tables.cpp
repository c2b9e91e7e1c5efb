/*
 * Turns what the mods registered into the tables sent to clients at login. Registered::read pulls
 * every list from the script host once, and build_client_tables then turns each list into wire
 * rows in a fixed numbered order. Any row that names a mod's file gets its hash from the content
 * index; when the file is not there the row is kept with no hash and an error is logged.
 * material_table maps runtime material ids to world ids and sorts by world id. build_theme runs
 * after the font and picture tables are logged, and appends the theme's own rows to them.
 */
#include "server/handle/client_tables.hpp"

#include <algorithm>

#include "core/log.hpp"
#include "server/handle/log_target.hpp"

namespace vossik_server::handle {

namespace log = vossik_core::log;
namespace proto = vossik_core::proto;
namespace vm = vossik_core::script::vm;
using vossik_core::content::ContentIndex;
using vossik_core::material::MaterialId;

namespace {

// Every file-backed row in this file gets its hash through this lookup, except HUD scripts, which
// use the index's own resolved path.
std::optional<proto::Hash> hash_of(const ContentIndex& index, std::string_view mod_id, std::string_view path) {
  return index.hash_of(mod_id, path);
}

// One MaterialDef per runtime material that has a world id, in ascending world id. The three
// lookup tables below are indexed by runtime id and sized to the registry. Any block, texture or
// item name the registry does not know is skipped.
std::vector<proto::MaterialDef> material_table(const Registered& reg, const vossik_core::material::Registry& registry,
                                               const vossik_core::persist::MaterialMap& map,
                                               const ContentIndex& index) {
  // Each material's texture, rules and item mark by runtime id; of two entries for one
  // material the later wins. Each list comes in id order, so the id after the last one found
  // is tried first.
  const std::size_t count = registry.size();
  std::vector<const vm::BlockTexture*> textures(count, nullptr);
  // Reset to zero before each of the three lists, since each list is walked on its own.
  std::size_t hint = 0;
  for (const auto& t : reg.textures) {
    if (const auto id = registry.id_of_near(t.block, hint)) {
      textures[*id] = &t;
      // A name the registry does not know leaves the hint where it was.
      hint = *id + std::size_t{1};
    }
  }
  std::vector<const vm::BlockRules*> rules(count, nullptr);
  hint = 0;
  for (const auto& r : reg.rules) {
    if (const auto id = registry.id_of_near(r.block, hint)) {
      rules[*id] = &r;
      hint = *id + std::size_t{1};
    }
  }
  // Only presence matters here: a material named in the items list becomes an item row (block 0).
  std::vector<bool> items(count, false);
  hint = 0;
  for (const auto& item : reg.items) {
    if (const auto id = registry.id_of_near(item, hint)) {
      items[*id] = true;
      hint = *id + std::size_t{1};
    }
  }
  // Many blocks name one file: the last lookup is kept.
  const vm::BlockTexture* last = nullptr;
  // Holds the hash for `last`, so consecutive rows naming the same mod and path cost one index
  // lookup. A different file in between forces a fresh lookup.
  std::optional<proto::Hash> last_hash;

  std::vector<proto::MaterialDef> rows;
  const auto& names = registry.names();
  rows.reserve(names.size());
  for (std::size_t rt = 0; rt < names.size(); ++rt) {
    const auto runtime = static_cast<MaterialId>(rt);
    // With an identity map the runtime id is sent as the world id. Otherwise a runtime id the map
    // has no world id for (a:gone in the tests) produces no row at all.
    std::uint16_t world = runtime;
    if (!map.is_identity()) {
      const auto mapped = map.to_world(runtime);
      if (!mapped) continue;
      world = *mapped;
    }
    const std::string& name = names[rt];
    proto::MaterialDef& row = rows.emplace_back();
    row.material = world;
    row.id = name;
    // 1 for a block, 0 for a material registered as an item.
    row.block = items[rt] ? 0 : 1;
    if (const vm::BlockTexture* t = textures[rt]) {
      if (last == nullptr || last->mod != t->mod || last->path != t->path) {
        last = t;
        last_hash = hash_of(index, t->mod, t->path);
      }
      row.texture = last_hash;
      // The error is logged for every row whose texture is missing, including rows that reused a
      // cached empty result.
      if (!row.texture) {
        log::error(TARGET,
                   "block declares a texture that is not in the mod directory; clients will draw the "
                   "missing-texture placeholder",
                   {{"mod_id", t->mod}, {"path", t->path}, {"block", name}});
      }
    }
    // Materials without rules keep MaterialDef's defaults; the tests show friction 1.0 and every
    // flag off.
    if (const vm::BlockRules* r = rules[rt]) {
      const vm::BlockRules& b = *r;
      row.step_sound = b.step_sound;
      row.transparent = b.transparent;
      row.cutout = b.cutout;
      row.passable = b.passable;
      row.sway = b.sway;
      // A cross billboard is also a billboard: either flag sets billboard, while only
      // billboard_cross sets cross.
      row.billboard = b.billboard || b.billboard_cross;
      row.cross = b.billboard_cross;
      row.friction = b.friction;
      // Tint and flicker are copied only when the rules set them, leaving those row fields empty
      // otherwise.
      if (b.tint) row.tint = proto::TintDef{b.tint->strength, b.tint->scale, b.tint->low, b.tint->high};
      row.whole = b.whole;
      row.model = b.model;
      if (b.flicker) row.flicker = proto::FlickerDef{b.flicker->depth, b.flicker->rate};
    }
  }
  const auto by_material = [](const auto& a, const auto& b) { return a.material < b.material; };
  // A non-identity map can reorder rows. For example, runtime 2 to world 4 and runtime 3 to world
  // 2 give rows 0,1,4,2, which are sorted to 0,1,2,4. The check skips the sort when rows are
  // already in order, and stable_sort keeps runtime order among equal world ids.
  if (!std::is_sorted(rows.begin(), rows.end(), by_material)) std::stable_sort(rows.begin(), rows.end(), by_material);
  return rows;
}

// Wire text for a tool's brush; any value other than Block or Subnode is sent as "whole".
std::string_view brush_text(vm::Brush brush) {
  switch (brush) {
    case vm::Brush::Block: return "block";
    case vm::Brush::Subnode: return "subnode";
  }
  return "whole";
}

// The rows of files beside mods (fonts, pictures): the id, the mod and the file's hash.
template <class Def>
std::vector<Def> file_rows(std::span<const vm::ModFile> files, const ContentIndex& index, std::string_view missing,
                           std::string_view field) {
  std::vector<Def> rows;
  rows.reserve(files.size());
  for (const auto& f : files) {
    // The row is kept even without a hash. `field` names the log key that carries the id, so each
    // table's error names its own kind of file.
    Def row{f.id, f.mod_id, hash_of(index, f.mod_id, f.path)};
    if (!row.hash) log::error(TARGET, missing, {{"mod_id", f.mod_id}, {"path", f.path}, {field, f.id}});
    rows.push_back(std::move(row));
  }
  return rows;
}

}  // namespace

// Calls each reader of the host once, in this order. Blocks, textures and rules come from one
// block-set answer and are moved out of it.
Registered Registered::read(vm::ScriptVm& host_vm) {
  auto& v = host_vm;
  Registered r;
  auto set = v.registered_block_set();
  r.blocks = std::move(set.blocks);
  r.textures = std::move(set.textures);
  r.rules = std::move(set.rules);
  r.items = v.registered_items();
  r.tools = v.registered_tools();
  r.actions = v.registered_actions();
  r.settings = v.registered_settings();
  r.sounds = v.registered_sounds();
  r.fonts = v.registered_fonts();
  r.pictures = v.registered_pictures();
  r.models = v.registered_models();
  r.clouds = v.registered_clouds();
  r.bindings = v.registered_bindings();
  r.hud_scripts = v.registered_hud_scripts();
  r.domains = v.registered_domains();
  r.fluids = v.registered_fluids();
  r.skies = v.registered_skies();
  r.views = v.registered_views();
  r.main_slots = v.registered_main_slots();
  r.slot_grain = v.registered_slot_grain();
  return r;
}

std::optional<proto::ThemeDef> build_theme(std::span<const ThemeSource> load_order, const ContentIndex& index,
                                           std::vector<proto::FontDef>& fonts,
                                           std::vector<proto::PictureDef>& pictures) {
  const ThemeSource* chosen = nullptr;
  // Walks the load order from its end, so the last mod that loaded and declares a theme wins.
  // Failed mods and mods without a theme are passed over.
  for (auto it = load_order.rbegin(); it != load_order.rend(); ++it) {
    if (!it->failed && it->theme) {
      chosen = &*it;
      break;
    }
  }
  if (chosen == nullptr) {
    // The no-theme case is still logged, so the theme line appears once per build either way.
    log::info(TARGET, "theme chosen", {{"theme", "none"}});
    return std::nullopt;
  }
  const auto& theme = *chosen->theme;
  proto::ThemeDef def;
  def.mod_id = chosen->mod_id;
  // The hash of one named part, or none (logged) when its file is not distributable.
  auto part = [&](const std::optional<std::string>& path, std::string_view what) -> std::optional<proto::Hash> {
    // A part the theme leaves unset is absent without a log line; only a named file that the index
    // lacks is logged.
    if (!path) return std::nullopt;
    auto hash = hash_of(index, chosen->mod_id, *path);
    if (!hash) {
      log::error(TARGET,
                 "theme names a file that is not in the mod directory; that part of the look will be the "
                 "client's own",
                 {{"mod_id", chosen->mod_id}, {"path", *path}, {"what", what}});
    }
    return hash;
  };
  // Theme fonts get fixed engine ids and are appended to the caller's font table. The id is set
  // only when the file was found, so a missing font leaves neither an id nor a row.
  if (auto h = part(theme.font, "font")) {
    def.font = "engine:theme_font";
    fonts.push_back(proto::FontDef{*def.font, chosen->mod_id, h});
  }
  if (auto h = part(theme.text_font, "text_font")) {
    def.text_font = "engine:theme_text_font";
    fonts.push_back(proto::FontDef{*def.text_font, chosen->mod_id, h});
  }
  // Sheet and button carry the hash in the theme itself and are also appended as picture rows
  // under engine ids.
  if (auto h = part(theme.sheet, "sheet")) {
    def.sheet = h;
    pictures.push_back(proto::PictureDef{"engine:theme_sheet", chosen->mod_id, h});
  }
  if (auto h = part(theme.button, "button")) {
    def.button = h;
    pictures.push_back(proto::PictureDef{"engine:theme_button", chosen->mod_id, h});
  }
  // An unset colour stays absent, and text that parse_colour rejects also comes back absent
  // without a log line. The tests show a four-digit hex code and a colour name both ending up
  // absent.
  auto colour = [](const std::optional<std::string>& text) -> std::optional<proto::Rgba> {
    if (!text) return std::nullopt;
    return vossik_core::modload::manifest::parse_colour(*text);
  };
  def.text_colour = colour(theme.colours.text);
  def.heading_colour = colour(theme.colours.heading);
  def.background_colour = colour(theme.colours.background);
  def.button_colour = colour(theme.colours.button);
  def.accent_colour = colour(theme.colours.accent);
  log::info(TARGET, "theme chosen", {{"theme", chosen->mod_id}});
  return def;
}

ClientTables build_client_tables(const Registered& reg, const vossik_core::material::Registry& registry,
                                 const vossik_core::persist::MaterialMap& map, const ContentIndex& index,
                                 std::span<const ThemeSource> load_order) {
  // Tables are filled in the numbered order below. The theme comes after the font and picture
  // tables so that their logged counts exclude the theme's rows.
  ClientTables t;
  // 1. Materials (logged last).
  t.materials = material_table(reg, registry, map, index);

  // 2. Tools, already in ascending id order.
  t.tools.reserve(reg.tools.size());
  // The display name falls back to the id; is_default goes out as 1 or 0.
  for (const auto& tool : reg.tools) {
    t.tools.push_back(proto::ToolDef{tool.id, tool.name.value_or(tool.id), std::string(brush_text(tool.brush)),
                                     static_cast<std::uint8_t>(tool.is_default ? 1 : 0)});
  }

  // 3. Actions.
  for (const auto& a : reg.actions) t.actions.push_back(proto::ActionDef{a.id, a.description, a.mod_id, a.default_key});
  log::info(TARGET, "action table built", {{"actions", t.actions.size()}});

  // 4. Settings, at most a screen's worth.
  if (reg.settings.size() > SETTINGS_CAP) {
    log::warn(TARGET, "more mod settings than a screen holds; the rest are dropped",
              {{"declared", reg.settings.size()}, {"cap", SETTINGS_CAP}});
  }
  // Only the first SETTINGS_CAP settings in registration order are kept: of 65 declared, the 65th
  // is dropped.
  for (std::size_t i = 0; i < std::min(reg.settings.size(), SETTINGS_CAP); ++i) {
    const auto& s = reg.settings[i];
    // The wire counts a choice's options from one, the host from zero; past the last option
    // reads as the last.
    const std::uint32_t last = static_cast<std::uint32_t>(std::min<std::size_t>(s.options.size(), UINT32_MAX) - 1);
    // A toggle (no options) sends its value as held. For options {a, b} with a held default of
    // 4,000,000,000, last is 1, the min gives 1 and 2 is sent. last is only used when options
    // exist, and the min with UINT32_MAX keeps its cast in range.
    const std::uint32_t default_value = s.options.empty() ? s.default_ : std::min(s.default_, last) + 1;
    t.settings.push_back(proto::SettingDef{s.mod_id, s.id, s.name, s.description, s.options, default_value});
  }
  log::info(TARGET, "mod setting table built", {{"settings", t.settings.size()}});

  // 5. Sounds.
  for (const auto& s : reg.sounds) {
    // Kept with an empty hash when the file is missing, like every file-backed table here.
    proto::SoundDef row{s.id, s.mod_id, hash_of(index, s.mod_id, s.path), s.gain, s.pitch_variance};
    if (!row.hash) {
      log::error(TARGET, "sound declares a file that is not in the mod directory; clients will play nothing",
                 {{"mod_id", s.mod_id}, {"path", s.path}, {"sound", s.id}});
    }
    t.sounds.push_back(std::move(row));
  }
  log::info(TARGET, "sound table built", {{"sounds", t.sounds.size()}});

  // 6-7. Fonts and pictures, counted before the theme adds its own.
  t.fonts = file_rows<proto::FontDef>(
      reg.fonts, index, "font declares a file that is not in the mod directory; clients will draw in their own font",
      "font");
  // Logged before the theme appends its engine:theme_ fonts.
  log::info(TARGET, "font table built", {{"fonts", t.fonts.size()}});
  t.pictures = file_rows<proto::PictureDef>(
      reg.pictures, index, "picture declares a file that is not in the mod directory; clients will draw nothing",
      "picture");
  log::info(TARGET, "picture table built", {{"pictures", t.pictures.size()}});

  // 8. Models.
  for (const auto& m : reg.models) {
    // The texture starts empty and is filled below only when the model names one.
    proto::ModelDef row{m.id, m.mod_id, hash_of(index, m.mod_id, m.file), m.scale, std::nullopt};
    if (!row.hash) {
      log::error(TARGET,
                 "model declares a file that is not in the mod directory; clients will draw nothing for "
                 "entities that name it",
                 {{"mod_id", m.mod_id}, {"path", m.file}, {"model", m.id}});
    }
    if (m.texture) {
      row.texture = hash_of(index, m.mod_id, *m.texture);
      if (!row.texture) {
        // Logged at WARN rather than ERROR, matching the matte-white fallback the message
        // announces.
        log::warn(TARGET, "model declares a texture that is not in the mod directory; it will be drawn matte white",
                  {{"mod_id", m.mod_id}, {"path", *m.texture}, {"model", m.id}});
      }
    }
    t.models.push_back(std::move(row));
  }
  log::info(TARGET, "model table built", {{"models", t.models.size()}});

  // 9. Blocks naming a model nobody registered.
  for (const auto& r : reg.rules) {
    if (!r.model) continue;
    // Checks against the model rows already built, so a model registered with a missing file still
    // counts as known. This is a linear scan for each rule that names a model.
    const bool known = std::any_of(t.models.begin(), t.models.end(), [&](const auto& m) { return m.id == *r.model; });
    if (!known) {
      log::error(TARGET, "block names a model nobody registered; clients will draw nothing for it",
                 {{"block", r.block}, {"model", *r.model}});
    }
  }

  // 10. Theme.
  t.theme = build_theme(load_order, index, t.fonts, t.pictures);

  // 11. Clouds.
  t.clouds = reg.clouds;
  // The cloud layer is copied unchanged; only its presence is logged.
  log::info(TARGET, "cloud deck built", {{"clouds", t.clouds.has_value()}});

  // 12. Cue bindings.
  for (const auto& b : reg.bindings) t.bindings.push_back(proto::SoundBinding{b.cue, b.sound, b.mod_id});
  log::info(TARGET, "cue bindings built", {{"bindings", t.bindings.size()}});

  // 13. HUD scripts.
  for (const auto& h : reg.hud_scripts) {
    // By the path the index resolved from the one registered: "./hud.lua" is "hud.lua".
    proto::HudScriptDef row{h.mod_id, index.hud_script_hash(h.mod_id, h.path), h.reserve};
    if (!row.hash) {
      log::error(TARGET, "HUD script is not in the mod directory; clients will draw nothing for it",
                 {{"mod_id", h.mod_id}, {"path", h.path}});
    }
    t.hud_scripts.push_back(std::move(row));
  }
  log::info(TARGET, "HUD script table built", {{"hud_scripts", t.hud_scripts.size()}});

  // 14. The material count.
  const auto textured =
      std::count_if(t.materials.begin(), t.materials.end(), [](const auto& m) { return m.texture.has_value(); });
  // Logged last although built first, with how many rows got a texture hash; rows whose texture
  // file is missing count as untextured.
  log::info(TARGET, "material table built", {{"materials", t.materials.size()}, {"textured", textured}});
  return t;
}

}  // namespace vossik_server::handle
