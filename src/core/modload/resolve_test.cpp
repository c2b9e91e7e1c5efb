/*
 * Exercises resolve through ModSpec records turned into DiscoveredMod lists, checking load order,
 * stood-aside mods, each error kind with its exact message, and which failure wins when several
 * apply. mods_of keeps the spec order, which decides duplicate reporting and which provider
 * answers an alias. error_of reduces a run to one string so cases compare messages directly. The
 * last case goes through a real directory scan.
 */
#include "core/modload/resolve.hpp"

#include <gtest/gtest.h>

#include "core/modload/test_support.hpp"

namespace vossik_core::modload::resolve {
namespace {

using manifest::DiscoveredMod;
using Kind = ResolveError::Kind;

// Field defaults give a plain ordinary mod at version 1.0.0 with no relations, so designated
// initializers name only what a case needs.
struct ModSpec {
  std::string id;
  std::string version = "1.0.0";
  std::vector<std::string> depends = {};
  std::vector<std::string> optional_depends = {};
  std::vector<std::string> provides = {};
  std::vector<std::string> conflicts = {};
  bool reference = false;
  std::string dir = {};  // defaults to "mods/<id>"
};

// The manifest name copies the id, and the path becomes mods/<dir>, falling back to mods/<id> when
// `dir` is empty.
std::vector<DiscoveredMod> mods_of(const std::vector<ModSpec>& specs) {
  std::vector<DiscoveredMod> out;
  for (const ModSpec& s : specs) {
    DiscoveredMod d;
    d.manifest.id = s.id;
    d.manifest.name = s.id;
    d.manifest.version = s.version;
    d.manifest.depends = s.depends;
    d.manifest.optional_depends = s.optional_depends;
    d.manifest.provides = s.provides;
    d.manifest.conflicts = s.conflicts;
    d.manifest.reference = s.reference;
    d.path = std::filesystem::path("mods") / (s.dir.empty() ? s.id : s.dir);
    out.push_back(std::move(d));
  }
  return out;
}

std::vector<std::string> order_of(const ResolvedSet& set) {
  std::vector<std::string> out;
  for (const ResolvedMod& m : set.mods) out.push_back(m.id);
  return out;
}

// The "(resolved)" text makes an unexpected success fail the message comparison visibly rather
// than crash on error().
std::string error_of(const std::vector<ModSpec>& specs) {
  auto r = resolve(mods_of(specs));
  return r ? "(resolved)" : r.error().message();
}

using Ids = std::vector<std::string>;

TEST(Resolve, EmptyListGivesEmptySet) {
  auto r = resolve({});
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(r->mods.empty());
  EXPECT_TRUE(r->aside.empty());
}

TEST(Resolve, OrdersByDependenciesReferenceModsFirst) {
  // Without dependencies: reference mods first, each group ascending.
  auto r = resolve(
      mods_of({{.id = "a"}, {.id = "core_a", .reference = true}, {.id = "core_b", .reference = true}, {.id = "z"}}));
  ASSERT_TRUE(r.has_value());
  // No edges, so only the ready ordering applies: reference mods ahead of ordinary ones, each
  // group ascending by id.
  EXPECT_EQ(order_of(*r), (Ids{"core_a", "core_b", "a", "z"}));

  // A reference mod that depends on an ordinary mod loads after it; dependencies come out
  // ascending, resolved through aliases, never the mod itself.
  r = resolve(mods_of({{.id = "alpha", .depends = {"zed", "base"}},
                       {.id = "base", .provides = {"base_api"}},
                       {.id = "core", .depends = {"base_api >=1"}, .reference = true},
                       {.id = "self_ref", .depends = {"self_ref", "self_alias"}, .provides = {"self_alias"}},
                       {.id = "zed", .optional_depends = {"absent", "core"}}}));
  ASSERT_TRUE(r.has_value()) << r.error().message();
  // Ready starts with base and self_ref (its own entries are dropped); base readies core, a
  // reference mod that jumps ahead; core readies zed; alpha waits for zed.
  EXPECT_EQ(order_of(*r), (Ids{"base", "core", "self_ref", "zed", "alpha"}));
  // alpha lists zed before base, yet dependencies come out ascending.
  EXPECT_EQ(r->mods[4].dependencies, (Ids{"base", "zed"}));
  EXPECT_EQ(r->mods[1].dependencies, (Ids{"base"}));
  EXPECT_TRUE(r->mods[2].dependencies.empty());
  // zed's optional `absent` is skipped, and its optional `core` is present and kept.
  EXPECT_EQ(r->mods[3].dependencies, (Ids{"core"}));
}

TEST(Resolve, ResolvedModsCarryTheirManifestData) {
  auto list = mods_of({{.id = "core", .version = "0.3.1-beta.2+build", .reference = true, .dir = "core_dir"}});
  list[0].manifest.theme = manifest::Theme{};
  list[0].manifest.theme->colours.accent = "#B08D57";
  auto r = resolve(list);
  ASSERT_TRUE(r.has_value());
  ASSERT_EQ(r->mods.size(), 1u);
  const ResolvedMod& m = r->mods[0];
  EXPECT_EQ(m.path, std::filesystem::path("mods/core_dir"));
  // The version round-trips with its pre-release and build parts intact.
  EXPECT_EQ(m.version.to_string(), "0.3.1-beta.2+build");
  EXPECT_TRUE(m.reference);
  ASSERT_TRUE(m.theme.has_value());
  EXPECT_EQ(m.theme->colours.accent, "#B08D57");
}

TEST(Resolve, ReferenceModsStandAsideForTheirReplacers) {
  struct Case {
    std::string_view name;
    std::vector<ModSpec> mods;
    Ids order;
    std::vector<Aside> aside;
  };
  const std::vector<Case> cases = {
      {"conflicts with it",
       {{.id = "core_ui", .reference = true}, {.id = "my_ui", .conflicts = {"core_ui"}}},
       {"my_ui"},
       {{"core_ui", "my_ui"}}},
      {"provides it",
       {{.id = "core_ui", .reference = true}, {.id = "my_ui", .provides = {"core_ui"}}},
       {"my_ui"},
       {{"core_ui", "my_ui"}}},
      {"conflicts with its alias",
       {{.id = "core_ui", .provides = {"ui"}, .reference = true}, {.id = "my_ui", .conflicts = {"ui"}}},
       {"my_ui"},
       {{"core_ui", "my_ui"}}},
      {"provides its alias",
       {{.id = "core_ui", .provides = {"ui"}, .reference = true}, {.id = "my_ui", .provides = {"ui"}}},
       {"my_ui"},
       {{"core_ui", "my_ui"}}},
      {"two replacers: the smaller id",
       {{.id = "core_ui", .reference = true},
        {.id = "b_ui", .conflicts = {"core_ui"}},
        {.id = "a_ui", .conflicts = {"core_ui"}}},
       {"a_ui", "b_ui"},
       {{"core_ui", "a_ui"}}},
      {"asides ascending",
       {{.id = "core_z", .reference = true},
        {.id = "core_a", .reference = true},
        {.id = "mine", .conflicts = {"core_z", "core_a"}}},
       {"mine"},
       {{"core_a", "mine"}, {"core_z", "mine"}}},
      {"an ordinary mod with the same id leaves with it",
       {{.id = "core_ui", .reference = true, .dir = "ref"},
        {.id = "core_ui", .dir = "ordinary"},
        {.id = "my_ui", .conflicts = {"core_ui"}}},
       {"my_ui"},
       {{"core_ui", "my_ui"}}},
      {"the replacer may depend on the name it took over",
       {{.id = "core_ui", .reference = true},
        {.id = "my_ui", .provides = {"core_ui"}},
        {.id = "game", .depends = {"core_ui"}}},
       {"my_ui", "game"},
       {{"core_ui", "my_ui"}}},
      {"nothing stands aside between reference mods",
       {{.id = "core_a", .provides = {"x"}, .reference = true}, {.id = "core_b", .provides = {"x"}, .reference = true}},
       {"core_a", "core_b"},
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name));
    auto r = resolve(mods_of(c.mods));
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ(order_of(*r), c.order);
    EXPECT_EQ(r->aside, c.aside);
  }
  // A game needing the reference mod that stood aside for a mere conflict finds nothing.
  EXPECT_EQ(error_of({{.id = "core_ui", .reference = true},
                      {.id = "game", .depends = {"core_ui >=1"}},
                      {.id = "my_ui", .conflicts = {"core_ui"}}}),
            "mod `game` requires `core_ui >=1`, but no mod provides `core_ui` (installed: game, my_ui)");
}

TEST(Resolve, AliasesAndLookups) {
  // An alias equal to a kept id is ignored: the entry reaches that mod.
  auto r = resolve(mods_of({{.id = "base", .version = "2.0.0"},
                            {.id = "fake", .version = "1.0.0", .provides = {"base"}},
                            {.id = "game", .depends = {"base >=2"}}}));
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(r->mods.back().dependencies, (Ids{"base"}));

  // Two providers of one alias: the later in list order answers it.
  r = resolve(mods_of({{.id = "a_impl", .provides = {"api"}},
                       {.id = "b_impl", .provides = {"api"}},
                       {.id = "game", .depends = {"api"}}}));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->mods.back().id, "game");
  EXPECT_EQ(r->mods.back().dependencies, (Ids{"b_impl"}));

  // An entry satisfied through an alias checks the provider's version.
  EXPECT_EQ(error_of({{.id = "game", .depends = {"api >=2"}}, {.id = "impl", .version = "1.5.0", .provides = {"api"}}}),
            "mod `game` requires `api >=2`, but `impl` is installed at version 1.5.0");
}

TEST(Resolve, ConflictsDuplicatesAndMissingDependencies) {
  const std::string beside =
      "; enable one or the other (`enabled_mods` in the server's config, or the mod list when a world is made)";
  struct Case {
    std::string_view name;
    std::vector<ModSpec> mods;
    std::string message;
    Kind kind;
  };
  // The last three cases pin down precedence: each would also fail a later stage, but the earlier
  // stage is reported.
  const std::vector<Case> cases = {
      {"ordinary conflict",
       {{.id = "a", .conflicts = {"b"}}, {.id = "b"}},
       "mod `a` cannot load beside `b`, and `b` is here as well" + beside,
       Kind::Conflict},
      {"conflict through an alias",
       {{.id = "a", .conflicts = {"api"}}, {.id = "impl", .provides = {"api"}}},
       "mod `a` cannot load beside `api`, and `impl` is here as well" + beside,
       Kind::Conflict},
      {"reference mod names a reference mod",
       {{.id = "core_a", .conflicts = {"core_b"}, .reference = true}, {.id = "core_b", .reference = true}},
       "mod `core_a` cannot load beside `core_b`, and `core_b` is here as well" + beside,
       Kind::Conflict},
      {"reference mod names an ordinary mod",
       {{.id = "core", .conflicts = {"mine"}, .reference = true}, {.id = "mine"}},
       "mod `core` cannot load beside `mine`, and `mine` is here as well" + beside,
       Kind::Conflict},
      {"duplicate ids, earlier directory first",
       {{.id = "a", .dir = "first"}, {.id = "a", .dir = "second"}, {.id = "b", .conflicts = {"a"}}},
       "mod id `a` is claimed by both `mods/first` and `mods/second`",
       Kind::DuplicateId},
      {"missing dependency lists every kept id",
       {{.id = "core_ui", .reference = true},
        {.id = "game", .depends = {"core", "physics >=1"}},
        {.id = "core"},
        {.id = "my_ui", .conflicts = {"core_ui"}}},
       "mod `game` requires `physics >=1`, but no mod provides `physics` (installed: core, game, my_ui)",
       Kind::MissingDependency},
      {"missing dependency, only the requirer",
       {{.id = "solo", .depends = {"  other  "}}},
       "mod `solo` requires `  other  `, but no mod provides `other` (installed: solo)",
       Kind::MissingDependency},
      {"bare requirement against a pre-release",
       {{.id = "core", .version = "0.2.0-dev"}, {.id = "game", .depends = {"core"}}},
       "mod `game` requires `core`, but `core` is installed at version 0.2.0-dev",
       Kind::VersionConflict},
      {"optional dependency present at the wrong version",
       {{.id = "core", .version = "0.9.0"}, {.id = "game", .optional_depends = {"core >=1"}}},
       "mod `game` requires `core >=1`, but `core` is installed at version 0.9.0",
       Kind::VersionConflict},
      {"a mod naming itself must match its own version",
       {{.id = "a", .version = "1.0.0+b7", .depends = {"a >=2"}}},
       "mod `a` requires `a >=2`, but `a` is installed at version 1.0.0+b7",
       Kind::VersionConflict},
      {"unparseable requirement",
       {{.id = "a", .depends = {"b>=1"}}, {.id = "b"}},
       "mod `a` declares an unparseable requirement `b>=1`",
       Kind::BadRequirement},
      {"unparseable version",
       {{.id = "a", .version = "1.0"}},
       "mod `a` has version `1.0`, which is not valid semver",
       Kind::BadVersion},
      // Earlier steps win: duplicates before conflicts, conflicts before dependencies,
      // dependencies before cycles.
      {"duplicate before conflict",
       {{.id = "a", .conflicts = {"b"}}, {.id = "b", .dir = "b1"}, {.id = "b", .dir = "b2"}},
       "mod id `b` is claimed by both `mods/b1` and `mods/b2`",
       Kind::DuplicateId},
      {"conflict before dependency",
       {{.id = "a", .depends = {"missing"}}, {.id = "b", .conflicts = {"a"}}},
       "mod `b` cannot load beside `a`, and `a` is here as well" + beside,
       Kind::Conflict},
      {"dependency before cycle",
       {{.id = "a", .depends = {"b"}}, {.id = "b", .depends = {"a"}}, {.id = "c", .depends = {"nope"}}},
       "mod `c` requires `nope`, but no mod provides `nope` (installed: a, b, c)",
       Kind::MissingDependency},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name));
    auto r = resolve(mods_of(c.mods));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, c.kind);
    EXPECT_EQ(r.error().message(), c.message);
    // Resolve errors are expected to carry no source error.
    EXPECT_EQ(r.error().source(), nullptr);
  }
}

TEST(Resolve, AcceptsWhatIsNoConflict) {
  // A conflict with nothing present, or reaching the declarer through its own alias.
  auto r = resolve(mods_of({{.id = "a", .provides = {"api"}, .conflicts = {"api", "ghost"}}}));
  ASSERT_TRUE(r.has_value()) << r.error().message();
  // A pre-release accepted by a requirement naming it.
  r = resolve(mods_of({{.id = "core", .version = "0.2.0-dev"}, {.id = "game", .depends = {"core >=0.2.0-dev"}}}));
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(order_of(*r), (Ids{"core", "game"}));
  EXPECT_EQ(r->mods[0].version.to_string(), "0.2.0-dev");
}

TEST(Resolve, ReportsCycles) {
  // The walk starts at a, goes to b, and returns to a.
  EXPECT_EQ(error_of({{.id = "a", .depends = {"b"}}, {.id = "b", .depends = {"a"}}}), "dependency cycle: a -> b -> a");
  EXPECT_EQ(error_of({{.id = "a", .depends = {"b"}}, {.id = "b", .depends = {"c"}}, {.id = "c", .depends = {"b"}}}),
            "dependency cycle: b -> c -> b");
  // Through an optional dependency and an alias, with a placed mod beside it.
  auto r = resolve(mods_of({{.id = "free"},
                            {.id = "x", .depends = {"free", "y_api"}},
                            {.id = "y", .optional_depends = {"z"}, .provides = {"y_api"}},
                            {.id = "z", .depends = {"x"}}}));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, Kind::Cycle);
  EXPECT_EQ(r.error().cycle, (Ids{"x", "y", "z", "x"}));
  EXPECT_EQ(r.error().message(), "dependency cycle: x -> y -> z -> x");
}

TEST(Resolve, ScannedDirectoryToLoadOrder) {
  testing::TempDir tmp;
  // Builds manifest text holding the id, a fixed name and the version, to which each mod appends
  // its own keys.
  const auto head = [](std::string_view id, std::string_view version) {
    return "id = \"" + std::string(id) + "\"\nname = \"N\"\nversion = \"" + std::string(version) + "\"\n";
  };
  tmp.mod("mods/core", head("core", "0.4.2") + "reference = true\n");
  tmp.mod("mods/core_ui", head("core_ui", "0.4.2") + "reference = true\nprovides = [\"ui\"]\n");
  tmp.mod("mods/fancy", head("fancy_ui", "1.0.0") + "provides = [\"ui\"]\ndepends = [\"core >=0.4\"]\n");
  tmp.mod("mods/game", head("game", "2.1.0") + "depends = [\"ui\", \"core ^0.4.1\"]\n");
  auto found = manifest::scan_directory(tmp.path() / "mods");
  ASSERT_TRUE(found.has_value()) << display_chain(found.error());
  auto r = resolve(*found);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(order_of(*r), (Ids{"core", "fancy_ui", "game"}));
  // fancy_ui provides `ui`, an alias of reference core_ui, so core_ui stands aside and `ui` then
  // resolves to fancy_ui.
  EXPECT_EQ(r->aside, (std::vector<Aside>{{"core_ui", "fancy_ui"}}));
  EXPECT_EQ(r->mods[2].dependencies, (Ids{"core", "fancy_ui"}));
  // The path is the scanned directory, which differs from the id fancy_ui.
  EXPECT_EQ(r->mods[1].path, tmp.path() / "mods/fancy");
}

}  // namespace
}  // namespace vossik_core::modload::resolve
