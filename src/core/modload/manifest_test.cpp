/*
 * Tests for manifest loading and its rules. Most tests write a mod directory with `TempDir::mod`
 * (a directory name, the `mod.toml` text, and a flag that, when false, leaves out `init.lua`) and
 * then call `ModManifest::load`. They compare parsed fields, error kinds and the full message
 * text; for `Read` and `Parse` errors they also look for part of the cause's message.
 * `EveryMessage` is table-driven, with one small manifest per message, and its cases also pin down
 * the order in which `validate` reports faults. The remaining tests cover inputs the rules accept,
 * what counts as an entry script, the I/O cause chain, path rendering, and the id, requirement and
 * world-option helpers called directly.
 */
#include "core/modload/manifest.hpp"

#include <gtest/gtest.h>

#include "core/modload/test_support.hpp"
#include "core/text.hpp"

namespace vossik_core::modload::manifest {
namespace {

using testing::TempDir;
using Kind = ManifestError::Kind;

// A valid head that most cases append to. Appending a second `name` line makes a duplicate key,
// which the parser rejects.
constexpr std::string_view kHead = "id = \"my_mod\"\nname = \"My Mod\"\nversion = \"0.1.0\"\n";

// The search resumes just past the inserted text, so text that itself contains `from` is never
// rescanned. For example, each "{dir}" is replaced exactly once.
std::string replace_all(std::string s, std::string_view from, std::string_view to) {
  for (std::size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) {
    s.replace(at, from.size(), to);
  }
  return s;
}

// Every optional key left out gives an empty list, false, an empty string or no theme.
TEST(Manifest, MinimalManifestLoadsWithDefaults) {
  TempDir tmp;
  const auto dir = tmp.mod("m", kHead);
  auto m = ModManifest::load(dir);
  ASSERT_TRUE(m.has_value()) << display_chain(m.error());
  EXPECT_EQ(m->id, "my_mod");
  EXPECT_EQ(m->name, "My Mod");
  EXPECT_EQ(m->version, "0.1.0");
  EXPECT_TRUE(m->depends.empty() && m->optional_depends.empty() && m->provides.empty() && m->conflicts.empty());
  EXPECT_FALSE(m->reference);
  EXPECT_EQ(m->description, "");
  EXPECT_EQ(m->license, "");
  EXPECT_TRUE(m->world_option.empty() && m->setting.empty());
  EXPECT_FALSE(m->theme.has_value());
}

// The world option and the setting both use the id "biome", which is allowed because each kind
// keeps its own set of seen ids. Theme values keep their case, such as "#B08D57", and keys left
// out stay empty.
TEST(Manifest, FullManifestKeepsEveryField) {
  TempDir tmp;
  const auto dir = tmp.mod("full", std::string(kHead) + R"(
depends = ["core >=0.1", "some_world >=0.2, <1"]
optional_depends = ["extras"]
provides = ["my_alias"]
conflicts = ["old_mod"]
reference = true
description = "does things"
license = "MIT"

[[world_option]]
id = "biome"
name = "Biome"
options = ["Forest", "Desert"]
default = 2

[[world_option]]
id = "caves"
name = "Caves"
default = 1

[[setting]]
id = "biome"
name = "Show biome"
description = "shows the biome"

[theme]
font = "fonts/title.ttf"
[theme.colours]
accent = "#B08D57"
)");
  auto m = ModManifest::load(dir);
  ASSERT_TRUE(m.has_value()) << display_chain(m.error());
  EXPECT_EQ(m->depends, (std::vector<std::string>{"core >=0.1", "some_world >=0.2, <1"}));
  EXPECT_EQ(m->optional_depends, std::vector<std::string>{"extras"});
  EXPECT_EQ(m->provides, std::vector<std::string>{"my_alias"});
  EXPECT_EQ(m->conflicts, std::vector<std::string>{"old_mod"});
  EXPECT_TRUE(m->reference);
  EXPECT_EQ(m->description, "does things");
  EXPECT_EQ(m->license, "MIT");
  ASSERT_EQ(m->world_option.size(), 2u);
  EXPECT_EQ(m->world_option[0].id, "biome");
  EXPECT_EQ(m->world_option[0].options, (std::vector<std::string>{"Forest", "Desert"}));
  EXPECT_EQ(m->world_option[0].default_, 2u);
  EXPECT_EQ(m->world_option[1].id, "caves");
  EXPECT_EQ(m->world_option[1].default_, 1u);
  ASSERT_EQ(m->setting.size(), 1u);
  EXPECT_EQ(m->setting[0].description, "shows the biome");
  ASSERT_TRUE(m->theme.has_value());
  EXPECT_EQ(m->theme->font, "fonts/title.ttf");
  EXPECT_EQ(m->theme->colours.accent, "#B08D57");
  EXPECT_FALSE(m->theme->sheet.has_value());
  EXPECT_FALSE(m->theme->colours.text.has_value());
  // A world without a stored answer gets the second option.
  EXPECT_EQ(m->world_option[0].resolve(std::nullopt), WorldOptionValue{WorldOptionValue::Choice{"Desert"}});
}

// One small manifest per message. "{dir}" stands for the mod directory.
struct MessageCase {
  std::string_view name;
  std::string body;  // appended to kHead unless `whole`
  std::string expected;
  Kind kind;
  // Replaces `kHead` with `body`, for cases where the id, name or version under test lives in the
  // head.
  bool whole = false;
  // False leaves out `init.lua`, so the case can show which faults are reported before the missing
  // entry script.
  bool entry = true;
  std::string_view cause = {};  // a part of the cause's message, when there must be one
};

// Every case gets a fresh `TempDir`, so cases cannot see each other's files.
TEST(Manifest, EveryMessage) {
  const std::string head(kHead);
  // Spelled out here because `kIdRule` is internal to the manifest source; any change to its
  // wording has to be made in both places.
  const std::string id_rule =
      "ids must be lowercase, start with a letter, and contain only letters, digits and underscores";
  const std::string parse = "could not parse `{dir}/mod.toml`";
  const std::string index_rule =
      "`default` is a one-based index into `options`, so it must be at least 1 and at most their count";
  // Several cases carry two faults to fix the reporting order. "digit first" also has a bad
  // version, yet the id wins. "depends reported first" puts `depends` ahead of `optional_depends`.
  // "world options before settings" and "theme after settings" show that world options come before
  // settings, and settings before the theme. "no init.lua, bad theme" shows the entry script is
  // checked last. "huge default" uses 4294967296, one past the largest `u32`.
  const std::vector<MessageCase> cases = {
      // Reading and parsing.
      {"no version", "id = \"a\"\nname = \"A\"\n", parse, Kind::Parse, true, true, "missing field `version`"},
      {"no id", "name = \"A\"\nversion = \"0.1.0\"\n", parse, Kind::Parse, true, true, "missing field `id`"},
      {"unknown key", "author = \"me\"\n", parse, Kind::Parse, false, true, "unknown field `author`"},
      {"unknown setting key", "[[setting]]\nid = \"s\"\nname = \"S\"\nlabel = \"x\"\n", parse, Kind::Parse, false, true,
       "unknown field `label`"},
      {"unknown world option key", "[[world_option]]\nid = \"o\"\nname = \"O\"\nvalues = []\n", parse, Kind::Parse,
       false, true, "unknown field `values`"},
      {"theme colour without s", "[theme]\ncolour = \"#ffffff\"\n", parse, Kind::Parse, false, true,
       "unknown field `colour`"},
      {"unknown theme colour", "[theme.colours]\nfg = \"#ffffff\"\n", parse, Kind::Parse, false, true,
       "unknown field `fg`"},
      {"number as font", "[theme]\nfont = 3\n", parse, Kind::Parse, false, true, "invalid type: integer `3`"},
      {"string as colours", "[theme]\ncolours = \"#fff\"\n", parse, Kind::Parse, false, true, "expected a table"},
      {"negative default", "[[world_option]]\nid = \"o\"\nname = \"O\"\ndefault = -1\n", parse, Kind::Parse, false,
       true, "invalid value: integer `-1`, expected u32"},
      {"huge default", "[[setting]]\nid = \"o\"\nname = \"O\"\ndefault = 4294967296\n", parse, Kind::Parse, false, true,
       "expected u32"},
      {"text as list", "depends = \"core\"\n", parse, Kind::Parse, false, true, "expected a sequence"},
      {"text as boolean", "reference = \"yes\"\n", parse, Kind::Parse, false, true, "expected a boolean"},
      {"number in list", "provides = [\"a\", 2]\n", parse, Kind::Parse, false, true, "expected a string"},
      {"world option not a table", "world_option = 1\n", parse, Kind::Parse, false, true, "expected a sequence"},
      {"bad syntax", "name = \n", parse, Kind::Parse, false, true, "line"},
      {"key twice", "name = \"again\"\n", parse, Kind::Parse, false, true, "name"},
      {"not utf-8", "description = \"\xFF\"\n", "could not read `{dir}/mod.toml`", Kind::Read, false, true,
       "stream did not contain valid UTF-8"},
      // Ids.
      {"uppercase id", "id = \"My_Mod\"\nname = \"A\"\nversion = \"0.1.0\"\n",
       "mod at `{dir}` has id `My_Mod`: " + id_rule, Kind::BadId, true},
      {"hyphen in id", "id = \"my-mod\"\nname = \"A\"\nversion = \"0.1.0\"\n",
       "mod at `{dir}` has id `my-mod`: " + id_rule, Kind::BadId, true},
      {"digit first", "id = \"1mod\"\nname = \"A\"\nversion = \"bad\"\n", "mod at `{dir}` has id `1mod`: " + id_rule,
       Kind::BadId, true},
      {"bad provides", "provides = [\"ok\", \"Core\"]\n", "mod at `{dir}` has id `Core`: " + id_rule, Kind::BadId},
      {"bad conflicts", "conflicts = [\"bad.id\"]\n", "mod at `{dir}` has id `bad.id`: " + id_rule, Kind::BadId},
      {"conflicts with itself", "conflicts = [\"other\", \"my_mod\"]\n", "mod `my_mod` lists itself in `conflicts`",
       Kind::ConflictsWithItself},
      // Version and requirements.
      {"two-number version", "id = \"my_mod\"\nname = \"A\"\nversion = \"0.1\"\n",
       "mod `my_mod` has version `0.1`, which is not valid semver", Kind::BadVersion, true},
      {"no white space before requirement", "depends = [\"core\", \"core>=0.1\"]\n",
       "mod `my_mod` declares dependency `core>=0.1`, which is not a valid requirement", Kind::BadRequirement},
      {"empty requirement", "depends = [\"\"]\n",
       "mod `my_mod` declares dependency ``, which is not a valid requirement", Kind::BadRequirement},
      {"bad version requirement", "depends = [\"core >=0.1, <\"]\n",
       "mod `my_mod` declares dependency `core >=0.1, <`, which is not a valid requirement", Kind::BadRequirement},
      {"optional after depends", "depends = [\"a\", \"b >=1\"]\noptional_depends = [\"c >=y\"]\n",
       "mod `my_mod` declares dependency `c >=y`, which is not a valid requirement", Kind::BadRequirement},
      {"depends reported first", "depends = [\"B\"]\noptional_depends = [\"C\"]\n",
       "mod `my_mod` declares dependency `B`, which is not a valid requirement", Kind::BadRequirement},
      // World options.
      {"option id", "[[world_option]]\nid = \"Biome\"\nname = \"B\"\n",
       "mod `my_mod` declares world option `Biome` wrongly: " + id_rule, Kind::BadWorldOption},
      {"option name of spaces", "[[world_option]]\nid = \"biome\"\nname = \" \\u3000\\t\"\n",
       "mod `my_mod` declares world option `biome` wrongly: it needs a `name` for the screen to show",
       Kind::BadWorldOption},
      {"option text of spaces",
       "[[world_option]]\nid = \"biome\"\nname = \"B\"\noptions = [\"a\", \"  \"]\ndefault = 1\n",
       "mod `my_mod` declares world option `biome` wrongly: an option's text cannot be empty", Kind::BadWorldOption},
      {"toggle default 2", "[[world_option]]\nid = \"caves\"\nname = \"C\"\ndefault = 2\n",
       "mod `my_mod` declares world option `caves` wrongly: a toggle's `default` is 0 or 1", Kind::BadWorldOption},
      {"choice without default", "[[world_option]]\nid = \"biome\"\nname = \"B\"\noptions = [\"a\", \"b\"]\n",
       "mod `my_mod` declares world option `biome` wrongly: " + index_rule, Kind::BadWorldOption},
      {"choice default past the end",
       "[[world_option]]\nid = \"biome\"\nname = \"B\"\noptions = [\"a\", \"b\"]\ndefault = 3\n",
       "mod `my_mod` declares world option `biome` wrongly: " + index_rule, Kind::BadWorldOption},
      {"option twice",
       "[[world_option]]\nid = \"a\"\nname = \"A\"\n[[world_option]]\nid = \"b\"\nname = \"B\"\n"
       "[[world_option]]\nid = \"a\"\nname = \"A2\"\n",
       "mod `my_mod` declares world option `a` wrongly: declared twice", Kind::BadWorldOption},
      // Settings.
      {"setting id", "[[setting]]\nid = \"\"\nname = \"S\"\n", "mod `my_mod` declares setting `` wrongly: " + id_rule,
       Kind::BadSetting},
      {"setting name", "[[setting]]\nid = \"s\"\nname = \"\"\n",
       "mod `my_mod` declares setting `s` wrongly: it needs a `name` for the screen to show", Kind::BadSetting},
      {"setting option", "[[setting]]\nid = \"s\"\nname = \"S\"\noptions = [\"\"]\ndefault = 1\n",
       "mod `my_mod` declares setting `s` wrongly: an option's text cannot be empty", Kind::BadSetting},
      {"setting toggle", "[[setting]]\nid = \"s\"\nname = \"S\"\ndefault = 7\n",
       "mod `my_mod` declares setting `s` wrongly: a toggle's `default` is 0 or 1", Kind::BadSetting},
      {"setting choice", "[[setting]]\nid = \"s\"\nname = \"S\"\noptions = [\"x\"]\ndefault = 0\n",
       "mod `my_mod` declares setting `s` wrongly: " + index_rule, Kind::BadSetting},
      {"setting twice", "[[setting]]\nid = \"s\"\nname = \"S\"\n[[setting]]\nid = \"s\"\nname = \"S\"\n",
       "mod `my_mod` declares setting `s` wrongly: declared twice", Kind::BadSetting},
      {"world options before settings",
       "[[setting]]\nid = \"S\"\nname = \"S\"\n[[world_option]]\nid = \"o\"\nname = \"\"\n",
       "mod `my_mod` declares world option `o` wrongly: it needs a `name` for the screen to show",
       Kind::BadWorldOption},
      // Theme.
      {"theme font kind", "[theme]\nfont = \"fonts/title.lua\"\n",
       "mod `my_mod` declares its theme wrongly: `font = \"fonts/title.lua\"` is not a kind of file clients are sent",
       Kind::BadTheme},
      {"theme sheet outside", "[theme]\nsheet = \"../shared/frame.png\"\n",
       "mod `my_mod` declares its theme wrongly: `sheet = \"../shared/frame.png\"` must be inside the mod's own "
       "directory",
       Kind::BadTheme},
      {"theme colour", "[theme.colours]\nheading = \"#e8dcgg\"\n",
       "mod `my_mod` declares its theme wrongly: `colours.heading = \"#e8dcgg\"` is not `#rrggbb` or `#rrggbbaa`",
       Kind::BadTheme},
      {"theme font before colour", "[theme]\nfont = \"x.lua\"\n[theme.colours]\ntext = \"red\"\n",
       "mod `my_mod` declares its theme wrongly: `font = \"x.lua\"` is not a kind of file clients are sent",
       Kind::BadTheme},
      {"theme after settings", "[[setting]]\nid = \"s\"\nname = \"\"\n[theme]\nfont = \"x.lua\"\n",
       "mod `my_mod` declares setting `s` wrongly: it needs a `name` for the screen to show", Kind::BadSetting},
      // The entry script, looked for last.
      {"no init.lua", "", "mod `my_mod` at `{dir}` has no init.lua", Kind::MissingEntry, false, false},
      {"no init.lua, bad theme", "[theme.colours]\ntext = \"#fff\"\n",
       "mod `my_mod` declares its theme wrongly: `colours.text = \"#fff\"` is not `#rrggbb` or `#rrggbbaa`",
       Kind::BadTheme, false, false},
  };
  for (const auto& c : cases) {
    // Labels any failure with the case's name, since every case runs through the same assertions.
    SCOPED_TRACE(std::string(c.name));
    TempDir tmp;
    // The directory is always named "some_dir"; what varies is whether the body follows the head
    // or stands alone.
    const auto dir = tmp.mod("some_dir", c.whole ? c.body : head + c.body, c.entry);
    auto m = ModManifest::load(dir);
    ASSERT_FALSE(m.has_value());
    EXPECT_EQ(m.error().kind, c.kind);
    // The temp path is plain ASCII, so its `string()` should be the same text that `display_path`
    // prints.
    EXPECT_EQ(m.error().message(), replace_all(c.expected, "{dir}", dir.string()));
    // An empty `cause` means the error must have no source; that is true of every kind raised
    // after parsing.
    if (c.cause.empty()) {
      EXPECT_EQ(m.error().source(), nullptr);
    } else {
      ASSERT_NE(m.error().source(), nullptr);
      EXPECT_NE(m.error().source()->message().find(c.cause), std::string::npos) << m.error().source()->message();
      // `display_chain` adds one "\n  caused by: " line for each cause, so a cause attached as
      // source must appear in the chain.
      EXPECT_NE(display_chain(m.error()).find("\n  caused by: "), std::string::npos);
    }
  }
}

// An empty mod `name` passes, because no rule covers the mod's own name, unlike declaration names.
// Theme files need not exist: only their form is checked, so "..b.PNG" is accepted as a plain file
// name rather than a step up to a parent. A requirement entry may be padded with U+00A0.
TEST(Manifest, AcceptsWhatTheRulesAllow) {
  const std::vector<std::pair<std::string_view, std::string>> cases = {
      {"pre-release version", "id = \"m\"\nname = \"\"\nversion = \"0.1.0-alpha.1+b\"\n"},
      {"bare dependency", std::string(kHead) + "depends = [\"core\"]\n"},
      {"spaced requirement", std::string(kHead) + "depends = [\"  core \\u00a0>=0.1, <2  \"]\n"},
      {"wildcard requirement", std::string(kHead) + "optional_depends = [\"core *\"]\n"},
      {"self in provides and depends", std::string(kHead) + "provides = [\"my_mod\"]\ndepends = [\"my_mod\"]\n"},
      {"repeated entries", std::string(kHead) + "conflicts = [\"x\", \"x\"]\n"},
      {"option and setting share an id",
       std::string(kHead) + "[[world_option]]\nid = \"a\"\nname = \"A\"\n[[setting]]\nid = \"a\"\nname = \"A\"\n"},
      {"choice default at the count",
       std::string(kHead) + "[[setting]]\nid = \"a\"\nname = \"A\"\noptions = [\"x\", \"y\"]\ndefault = 2\n"},
      {"toggle on", std::string(kHead) + "[[setting]]\nid = \"a\"\nname = \"A\"\ndefault = 1\n"},
      {"theme colours only", std::string(kHead) + "[theme.colours]\naccent = \"#B08D57\"\n"},
      {"theme files that do not exist",
       std::string(kHead) + "[theme]\nfont = \"a.ttf\"\ntext_font = \"./b.otf\"\nsheet = \"art/./s.png\"\n"
                            "button = \"..b.PNG\"\n[theme.colours]\ntext = \"#1A151280\"\n"},
  };
  for (const auto& [name, text] : cases) {
    TempDir tmp;
    auto m = ModManifest::load(tmp.mod("d", text));
    // gtest evaluates streamed text only when the expectation fails, so `m.error()` is never
    // reached when loading succeeds.
    EXPECT_TRUE(m.has_value()) << name << ": " << display_chain(m.error());
  }
}

// Covers three cases: a directory named `init.lua` is rejected, a symlink to a real file is
// accepted, and a dangling symlink is rejected.
TEST(Manifest, EntryScriptMustBeARegularFile) {
  TempDir tmp;
  const auto as_dir = tmp.mod("as_dir", kHead, false);
  std::filesystem::create_directories(as_dir / "init.lua");
  EXPECT_EQ(ModManifest::load(as_dir).error().kind, Kind::MissingEntry);

  const auto linked = tmp.mod("linked", kHead, false);
  tmp.write("elsewhere/real.lua", "");
  std::filesystem::create_symlink(tmp.path() / "elsewhere/real.lua", linked / "init.lua");
  EXPECT_TRUE(ModManifest::load(linked).has_value());

  const auto dangling = tmp.mod("dangling", kHead, false);
  std::filesystem::create_symlink(tmp.path() / "nowhere.lua", dangling / "init.lua");
  EXPECT_EQ(ModManifest::load(dangling).error().kind, Kind::MissingEntry);
}

TEST(Manifest, ReadFailureKeepsTheIoError) {
  TempDir tmp;
  const auto dir = tmp.path() / "empty";
  std::filesystem::create_directories(dir);
  auto m = ModManifest::load(dir);
  ASSERT_FALSE(m.has_value());
  // The missing `mod.toml` surfaces as a `Read` error whose chain ends with the `os_error`
  // rendering of ENOENT.
  EXPECT_EQ(display_chain(m.error()), "could not read `" + (dir / "mod.toml").string() +
                                          "`\n  caused by: No such file or directory (os error 2)");
}

TEST(Manifest, PathsInMessagesAreLossyUtf8) {
  TempDir tmp;
  // The 0xFF byte makes the directory name invalid UTF-8, and the id "Bad" guarantees a message
  // that includes the path.
  const auto dir = tmp.mod("bad\xFFname", "id = \"Bad\"\nname = \"\"\nversion = \"1.0.0\"\n");
  auto m = ModManifest::load(dir);
  ASSERT_FALSE(m.has_value());
  EXPECT_EQ(m.error().message(), "mod at `" + text::lossy_utf8(dir.string()) +
                                     "` has id `Bad`: ids must be lowercase, start with a letter, and contain "
                                     "only letters, digits and underscores");
  // Confirms that the bad byte became the replacement character rather than being dropped or
  // copied raw.
  EXPECT_NE(m.error().message().find("bad\uFFFDname"), std::string::npos);
}

// Shows that underscores may repeat or end an id but not start it, and that non-ASCII letters and
// NUL bytes are rejected.
TEST(ManifestIds, ValidIds) {
  const std::pair<std::string_view, bool> cases[] = {
      {"a", true},
      {"core", true},
      {"my_mod_2", true},
      {"a__", true},
      {"", false},
      {"_a", false},
      {"2a", false},
      {"Core", false},
      {"my-mod", false},
      {"my.mod", false},
      {"caf\xC3\xA9", false},
      {"a b", false},
      {std::string_view("a\0b", 3), false},
  };
  for (const auto& [text, valid] : cases) EXPECT_EQ(is_valid_id(text), valid) << text;
  // Ten thousand characters pass, because `is_valid_id` applies no length limit.
  EXPECT_TRUE(is_valid_id(std::string(10000, 'a')));
}

TEST(ManifestRequirements, ParsesEntries) {
  struct Case {
    std::string_view entry;
    std::optional<std::string_view> id;
    std::string_view req;
  };
  // An entry with no requirement prints as "*". A bare "1.2" prints back as "^1.2" in the semver
  // library's rendering. Trailing text with no operator, as in "core >=", fails to parse.
  const Case cases[] = {
      {"core", "core", "*"},
      {"core >=0.1", "core", ">=0.1"},
      {"  some_world   >=0.2, <1 ", "some_world", ">=0.2, <1"},
      {"core\t1.2", "core", "^1.2"},
      {"core\u3000=1.0.0", "core", "=1.0.0"},
      {"core *", "core", "*"},
      {"core>=0.1", std::nullopt, ""},
      {"", std::nullopt, ""},
      {"   ", std::nullopt, ""},
      {"Core >=1", std::nullopt, ""},
      {"core >=", std::nullopt, ""},
      {"core 1 2", std::nullopt, ""},
  };
  for (const auto& c : cases) {
    auto r = parse_requirement(c.entry);
    ASSERT_EQ(r.has_value(), c.id.has_value()) << c.entry;
    if (!r) continue;
    EXPECT_EQ(r->id, *c.id);
    EXPECT_EQ(r->req.to_string(), c.req);
  }
}

// `toggle_off` has no options and `default_` 0. `choice_zero` and `choice_past` hold defaults that
// `validate` would reject, to show that `resolve` falls back on its own.
TEST(ManifestWorldOptions, ResolveStoredChoices) {
  using Toggle = WorldOptionValue::Toggle;
  using Choice = WorldOptionValue::Choice;
  WorldOption toggle_off;
  toggle_off.id = "caves";
  WorldOption toggle_on = toggle_off;
  toggle_on.default_ = 1;
  WorldOption choice;
  choice.options = {"Forest", "Desert", "Tundra"};
  choice.default_ = 2;
  WorldOption choice_zero = choice;
  choice_zero.default_ = 0;
  WorldOption choice_past = choice;
  choice_past.default_ = 9;

  struct Case {
    const WorldOption* option;
    std::optional<std::string_view> stored;
    WorldOptionValue expected;
  };
  // Matching is exact: "TRUE", "True" and " false" fall back to the default toggle. "forest" and
  // "Jungle" fall back to the default choice, Desert.
  const Case cases[] = {
      {&toggle_off, "true", {Toggle{true}}},        {&toggle_on, "false", {Toggle{false}}},
      {&toggle_off, std::nullopt, {Toggle{false}}}, {&toggle_on, std::nullopt, {Toggle{true}}},
      {&toggle_off, "TRUE", {Toggle{false}}},       {&toggle_on, "True", {Toggle{true}}},
      {&toggle_on, " false", {Toggle{true}}},       {&choice, "Tundra", {Choice{"Tundra"}}},
      {&choice, std::nullopt, {Choice{"Desert"}}},  {&choice, "Jungle", {Choice{"Desert"}}},
      {&choice, "forest", {Choice{"Desert"}}},      {&choice_zero, std::nullopt, {Choice{"Forest"}}},
      {&choice_past, "nope", {Choice{"Forest"}}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.option->resolve(c.stored), c.expected) << c.stored.value_or("(none)");
  }
}

}  // namespace
}  // namespace vossik_core::modload::manifest
