// The login tables from recorded registry answers: rows and their hashes, what an empty host
// gives, the settings cap, world ids through the material map, and the theme choice.
#include "server/handle/client_tables.hpp"

#include <gtest/gtest.h>

#include "core/test_support/log_capture.hpp"
#include "core/test_support/temp_dir.hpp"

namespace vossik_server::handle {
namespace {

using vossik_core::content::ContentIndex;
using vossik_core::persist::MaterialMap;
using vossik_core::test_support::TempDir;
using Capture = vossik_core::test_support::LogCapture;
namespace vm = vossik_core::script::vm;

// One mod "a" whose directory holds stone.png, font.ttf and sheet.png.
struct Files {
  TempDir dir{"vossik-tables"};
  ContentIndex index;
  Files() {
    dir.write("a/stone.png", "stone");
    dir.write("a/font.ttf", "font");
    dir.write("a/sheet.png", "sheet");
    // An empty script list means no HUD script is registered with the index for mod a.
    EXPECT_TRUE(index.add_mod_with("a", dir.path() / "a", {}));
  }
  // The hash mod a's file has in the index, or empty if it is not indexed; tests compare rows
  // against it.
  [[nodiscard]] std::optional<vossik_core::proto::Hash> hash(std::string_view path) const {
    return index.hash_of("a", path);
  }
};

// Builds on what a fresh Registry already holds. The first test shows that is engine:air and
// engine:unknown at runtime ids 0 and 1, so the given names start at 2.
vossik_core::material::Registry registry_of(std::initializer_list<const char*> names) {
  vossik_core::material::Registry r;
  for (const char* n : names) EXPECT_TRUE(r.register_name(n));
  return r;
}

// An empty Registered and an empty index: only materials produce rows, each with MaterialDef's
// defaults, and every table still logs its zero count once.
TEST(ClientTables, WithoutAHostOnlyTheMaterialTableHasRows) {
  const auto registry = registry_of({"extra:x"});
  const ContentIndex index;
  Capture capture;
  // Identity map over all three ids, so world ids equal runtime ids 0, 1 and 2.
  const auto t = build_client_tables({}, registry, MaterialMap::identity(registry.size()), index, {});
  ASSERT_EQ(t.materials.size(), 3U);
  for (std::size_t i = 0; i < 3; ++i) {
    const auto& m = t.materials[i];
    EXPECT_EQ(m.material, i);
    // No item names are registered, so every material is a block (1).
    EXPECT_EQ(m.block, 1);
    EXPECT_FALSE(m.texture);
    EXPECT_EQ(m.friction, 1.0F);
    EXPECT_FALSE(m.transparent || m.passable || m.whole || m.tint || m.model || m.step_sound);
  }
  EXPECT_EQ(t.materials[2].id, "extra:x");
  EXPECT_TRUE(t.tools.empty() && t.actions.empty() && t.settings.empty() && t.sounds.empty() && t.fonts.empty() &&
              t.pictures.empty() && t.models.empty() && t.bindings.empty() && t.hud_scripts.empty());
  EXPECT_FALSE(t.theme);
  EXPECT_FALSE(t.clouds);
  for (const char* line :
       {"action table built actions=0", "mod setting table built settings=0", "sound table built sounds=0",
        "font table built fonts=0", "picture table built pictures=0", "model table built models=0",
        "theme chosen theme=none", "cloud deck built clouds=false", "cue bindings built bindings=0",
        "HUD script table built hud_scripts=0", "material table built materials=3 textured=0"}) {
    // Each table's INFO line appears exactly once, including the theme line for no theme.
    EXPECT_EQ(capture.count(line), 1U) << line;
  }
}

// The map reorders rows and drops a:gone. gem is an item whose texture file is missing; stone has
// full rules and a texture that is found.
TEST(ClientTables, MaterialRowsCarryWorldIdsRulesItemsAndTextures) {
  Files files;
  const auto registry = registry_of({"a:stone", "a:gem", "a:gone"});
  Registered reg;
  reg.textures = {{"a:stone", "a", "stone.png"}, {"a:gem", "a", "missing.png"}};
  vm::BlockRules stone;
  stone.block = "a:stone";
  stone.billboard = true;
  stone.billboard_cross = true;
  stone.friction = 0.5F;
  stone.tint = vm::BlockTint{9, 16, {1, 2, 3}, {4, 5, 6}};
  reg.rules = {stone};
  reg.items = {"a:gem"};
  // a:stone (runtime 2) is world 4, a:gem (runtime 3) is world 2, a:gone has no world id.
  const MaterialMap map({0, 1, 4, 2, MaterialMap::UNMAPPED}, {{0, 0}, {1, 1}, {2, 3}, {4, 2}}, {});
  Capture capture;
  const auto t = build_client_tables(reg, registry, map, files.index, {});

  // Five runtime materials, but a:gone has no world id, so there are four rows.
  ASSERT_EQ(t.materials.size(), 4U);
  std::vector<std::pair<std::uint16_t, std::string>> order;
  for (const auto& m : t.materials) order.emplace_back(m.material, m.id);
  // Sorted by world id: gem (world 2) comes before stone (world 4) though its runtime id is
  // higher.
  EXPECT_EQ(order, (std::vector<std::pair<std::uint16_t, std::string>>{
                       {0, "engine:air"}, {1, "engine:unknown"}, {2, "a:gem"}, {4, "a:stone"}}));
  const auto& gem = t.materials[2];
  // gem is in the items list, so block 0; missing.png is not in the directory, so it has no
  // texture.
  EXPECT_EQ(gem.block, 0);
  EXPECT_FALSE(gem.texture);
  const auto& s = t.materials[3];
  EXPECT_EQ(s.block, 1);
  EXPECT_EQ(s.texture, files.hash("stone.png"));
  // billboard_cross alone would set both flags; here both are set.
  EXPECT_TRUE(s.billboard && s.cross);
  EXPECT_EQ(s.friction, 0.5F);
  ASSERT_TRUE(s.tint);
  EXPECT_EQ(s.tint->high, (vossik_core::proto::Rgb{4, 5, 6}));
  // One error for gem's missing texture, carrying its mod, path and block.
  EXPECT_EQ(capture.count("block declares a texture that is not in the mod directory"), 1U);
  EXPECT_EQ(capture.count("mod_id=a path=missing.png block=a:gem"), 1U);
  // Only stone's row has a texture hash.
  EXPECT_EQ(capture.count("material table built materials=4 textured=1"), 1U);
}

// The cap is inclusive: 64 settings pass without a warning, while 65 keep the first 64 and warn
// once with the declared count.
TEST(ClientTables, SettingsStopAtAScreensWorth) {
  struct Case {
    const char* name;
    std::size_t declared;
    std::size_t kept;
    std::size_t warnings;
  };
  for (const Case& c : {Case{"exactly 64", 64, 64, 0}, Case{"65", 65, 64, 1}}) {
    Registered reg;
    for (std::size_t i = 0; i < c.declared; ++i) {
      // Three options and a held default of 1 make the wire default 2.
      reg.settings.push_back(vm::Setting{"m:s" + std::to_string(i), "m", "S", "", {"x", "y", "z"}, 1});
    }
    const vossik_core::material::Registry registry;
    Capture capture;
    // A fresh registry holds two materials, matched by an identity map of size 2.
    const auto t = build_client_tables(reg, registry, MaterialMap::identity(2), ContentIndex{}, {});
    EXPECT_EQ(t.settings.size(), c.kept) << c.name;
    // The last setting kept is the one at index kept minus one, for example m:s63.
    EXPECT_EQ(t.settings.back().id, "m:s" + std::to_string(c.kept - 1)) << c.name;
    EXPECT_EQ(t.settings.back().default_value, 2U) << c.name;
    EXPECT_EQ(capture.count("more mod settings than a screen holds; the rest are dropped declared=65 cap=64"),
              c.warnings)
        << c.name;
  }
}

// Toggles pass through unchanged, while choices add one. An out-of-range default is first clamped
// to the last option, so {"a","b"} with 4,000,000,000 sends 2.
TEST(ClientTables, ChoiceDefaultsCountFromOneOnTheWire) {
  struct Case {
    const char* name;
    std::vector<std::string> options;
    std::uint32_t held;  // as the script host keeps it
    std::uint32_t sent;
  };
  const Case cases[] = {
      {"a toggle's 1 stays 1", {}, 1, 1},
      {"a toggle's 0 stays 0", {}, 0, 0},
      {"a choice's first option is 1", {"gentle", "ordinary", "unfair"}, 0, 1},
      {"a choice's zero-based 1 is 2", {"gentle", "ordinary", "unfair"}, 1, 2},
      {"past the last option reads as the last", {"a", "b"}, 4'000'000'000U, 2},
  };
  for (const Case& c : cases) {
    Registered reg;
    reg.settings.push_back(vm::Setting{"m:s", "m", "S", "", c.options, c.held});
    const vossik_core::material::Registry registry;
    const auto t = build_client_tables(reg, registry, MaterialMap::identity(2), ContentIndex{}, {});
    ASSERT_EQ(t.settings.size(), 1U) << c.name;
    EXPECT_EQ(t.settings[0].default_value, c.sent) << c.name;
  }
}

// Every file-backed table keeps its row when the file is missing and logs one ERROR naming the
// mod, path and id.
TEST(ClientTables, MissingFilesKeepTheirRowsWithoutAHash) {
  Files files;
  Registered reg;
  reg.sounds = {{"a:step", "a", "gone.ogg", 0.5F, 0.1F}};
  reg.fonts = {{"a:f", "a", "font.ttf"}, {"a:g", "a", "gone.ttf"}};
  reg.pictures = {{"a:p", "a", "gone.png"}};
  // The model's own file is missing but its texture stone.png exists, so only the file error
  // fires.
  reg.models = {{"a:cow", "a", "gone.glb", 2.0F, std::string("stone.png")}};
  // hud.lua is neither in the directory nor registered with the index.
  reg.hud_scripts = {{"a", "hud.lua", 40}};
  vm::BlockRules block;
  block.block = "a:b";
  // a:pig is not among the registered models, which triggers the unregistered-model error.
  block.model = "a:pig";
  reg.rules = {block};
  Capture capture;
  const auto t = build_client_tables(reg, vossik_core::material::Registry{}, MaterialMap::identity(2), files.index, {});

  ASSERT_EQ(t.sounds.size(), 1U);
  EXPECT_EQ(t.sounds[0].mod_id, "a");
  EXPECT_FALSE(t.sounds[0].hash);
  EXPECT_EQ(t.sounds[0].gain, 0.5F);
  ASSERT_EQ(t.fonts.size(), 2U);
  EXPECT_EQ(t.fonts[0].hash, files.hash("font.ttf"));
  // The second font names gone.ttf and keeps its row without a hash.
  EXPECT_FALSE(t.fonts[1].hash);
  ASSERT_EQ(t.models.size(), 1U);
  EXPECT_FALSE(t.models[0].hash);
  EXPECT_EQ(t.models[0].texture, files.hash("stone.png"));
  ASSERT_EQ(t.hud_scripts.size(), 1U);
  EXPECT_EQ(t.hud_scripts[0].reserve, 40);
  for (const char* line :
       {"ERROR vossik_server::handle: sound declares a file that is not in the mod directory; clients will play "
        "nothing mod_id=a path=gone.ogg sound=a:step",
        "ERROR vossik_server::handle: font declares a file that is not in the mod directory; clients will draw in "
        "their own font mod_id=a path=gone.ttf font=a:g",
        "ERROR vossik_server::handle: picture declares a file that is not in the mod directory; clients will draw "
        "nothing mod_id=a path=gone.png picture=a:p",
        "ERROR vossik_server::handle: model declares a file that is not in the mod directory",
        "ERROR vossik_server::handle: HUD script is not in the mod directory; clients will draw nothing for it "
        "mod_id=a path=hud.lua",
        "ERROR vossik_server::handle: block names a model nobody registered; clients will draw nothing for it "
        "block=a:b model=a:pig"}) {
    EXPECT_EQ(capture.count(line), 1U) << line;
  }
  // The model's texture was found, so no texture warning is logged.
  EXPECT_EQ(capture.count("model declares a texture"), 0U);
}

// A HUD script is sent with the hash of the file the index resolved from the path the mod
// registered, however that path is spelt.
TEST(ClientTables, AHudScriptIsFoundByThePathItsIndexResolved) {
  struct Case {
    const char* name;
    std::string registered;
  };
  const Case cases[] = {
      {"as indexed", "hud/main.lua"},
      {"from the mod's own directory", "./hud/main.lua"},
      {"through a step out and back", "hud/../hud/main.lua"},
      {"with backslashes", "hud\\main.lua"},
  };
  for (const Case& c : cases) {
    TempDir dir{"vossik-tables-hud"};
    dir.write("a/hud/main.lua", "return 1");
    ContentIndex index;
    const std::vector<std::string> scripts{c.registered};
    // The index is given the registered spelling, and resolves each form to hud/main.lua.
    ASSERT_TRUE(index.add_mod_with("a", dir.path() / "a", scripts)) << c.name;
    Registered reg;
    reg.hud_scripts = {{"a", c.registered, 12}};
    Capture capture;
    const auto t = build_client_tables(reg, vossik_core::material::Registry{}, MaterialMap::identity(2), index, {});
    ASSERT_EQ(t.hud_scripts.size(), 1U) << c.name;
    // Every spelling ends at the same hash as the plainly indexed path.
    EXPECT_EQ(t.hud_scripts[0].hash, index.hash_of("a", "hud/main.lua")) << c.name;
    EXPECT_TRUE(t.hud_scripts[0].hash) << c.name;
    EXPECT_EQ(capture.count("HUD script is not in the mod directory"), 0U) << c.name;
  }
}

// c declares a theme but failed and b has none, so walking back from the end picks a.
TEST(Theme, TheLastLoadedModWithAThemeWinsAndItsFilesJoinTheTables) {
  Files files;
  vossik_core::modload::manifest::Theme good;
  good.font = "gone.ttf";  // missing: no font row, no font id
  good.text_font = "font.ttf";
  good.sheet = "sheet.png";
  good.colours.text = "#102030";
  good.colours.heading = "#10203040";
  good.colours.background = "#1020";  // wrong length: absent, silently
  good.colours.button = "red";        // a name: absent, silently
  vossik_core::modload::manifest::Theme failed_theme;
  failed_theme.sheet = "sheet.png";
  const std::vector<ThemeSource> order{{"a", false, good}, {"b", false, std::nullopt}, {"c", true, failed_theme}};
  // Eight existing font rows show that theme fonts are appended after them rather than replacing
  // them.
  std::vector<vossik_core::proto::FontDef> fonts(8, vossik_core::proto::FontDef{"m:f", "m", std::nullopt});
  std::vector<vossik_core::proto::PictureDef> pictures;
  Capture capture;
  const auto theme = build_theme(order, files.index, fonts, pictures);

  ASSERT_TRUE(theme);
  EXPECT_EQ(theme->mod_id, "a");
  // font names gone.ttf, so it gets no id and no row; only text_font adds one, making nine rows.
  EXPECT_FALSE(theme->font);
  EXPECT_EQ(theme->text_font, "engine:theme_text_font");
  EXPECT_EQ(theme->sheet, files.hash("sheet.png"));
  EXPECT_FALSE(theme->button);
  // Six hex digits get alpha 255, while eight digits carry their own alpha.
  EXPECT_EQ(theme->text_colour, (vossik_core::proto::Rgba{0x10, 0x20, 0x30, 255}));
  EXPECT_EQ(theme->heading_colour, (vossik_core::proto::Rgba{0x10, 0x20, 0x30, 0x40}));
  EXPECT_FALSE(theme->background_colour);
  EXPECT_FALSE(theme->button_colour);
  ASSERT_EQ(fonts.size(), 9U);
  EXPECT_EQ(fonts.back().id, "engine:theme_text_font");
  EXPECT_EQ(fonts.back().mod_id, "a");
  ASSERT_EQ(pictures.size(), 1U);
  EXPECT_EQ(pictures[0].id, "engine:theme_sheet");
  EXPECT_EQ(capture.count("theme names a file that is not in the mod directory; that part of the look will be the "
                          "client's own mod_id=a path=gone.ttf what=font"),
            1U);
  // The rejected colours produce no warning.
  EXPECT_EQ(capture.count("WARN"), 0U);
  EXPECT_EQ(capture.count("theme chosen theme=a"), 1U);
}

// Both fonts are found (the same file twice), adding two rows to the eight. There is no sheet or
// button, so no pictures are added.
TEST(Theme, BothThemeFontsMakeTenFontRows) {
  Files files;
  vossik_core::modload::manifest::Theme both;
  both.font = "font.ttf";
  both.text_font = "font.ttf";
  const std::vector<ThemeSource> order{{"a", false, both}};
  std::vector<vossik_core::proto::FontDef> fonts(8, vossik_core::proto::FontDef{"m:f", "m", std::nullopt});
  std::vector<vossik_core::proto::PictureDef> pictures;
  const auto theme = build_theme(order, files.index, fonts, pictures);
  ASSERT_TRUE(theme);
  EXPECT_EQ(theme->font, "engine:theme_font");
  EXPECT_EQ(fonts.size(), 10U);
  EXPECT_TRUE(pictures.empty());
}

}  // namespace
}  // namespace vossik_server::handle
