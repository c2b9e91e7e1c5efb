/*
 * Checks scan_directory against real temporary directories. The cases cover sorting by manifest
 * id, entries that must be skipped, followed symbolic links, relative mods directories, load and
 * parse failures that abort the whole scan, and missing or plain-file targets. It also checks
 * duplicate ids, which are kept rather than rejected.
 */
#include <gtest/gtest.h>

#include "core/modload/manifest.hpp"
#include "core/modload/test_support.hpp"

namespace vossik_core::modload::manifest {
namespace {

using testing::TempDir;

// The smallest manifest these tests need: the given id plus a fixed name and version.
std::string manifest(std::string_view id) {
  return "id = \"" + std::string(id) + "\"\nname = \"N\"\nversion = \"1.0.0\"\n";
}

// Pairs each mod's id with the last part of its path, so one comparison checks both the order and
// which directory each id came from.
std::vector<std::pair<std::string, std::string>> ids_and_dirs(const std::vector<DiscoveredMod>& mods) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& m : mods) out.emplace_back(m.manifest.id, m.path.filename().string());
  return out;
}

TEST(Scan, FixtureDirectorySortedById) {
  TempDir tmp;
  const auto mods = tmp.path() / "mods";
  tmp.mod("mods/zeta_dir", manifest("alpha"));  // directory names do not count
  tmp.mod("mods/b", manifest("beta"));
  tmp.mod("mods/.hidden", manifest("hidden_mod"));  // names beginning with a dot are mods too
  tmp.mod("mods/core", manifest("core"));
  tmp.mod("mods/core_ui", manifest("core_ui"));
  tmp.write("mods/assets/readme.txt", "no manifest here");
  tmp.write("mods/mod.toml", manifest("stray"));  // a file directly in the mods directory
  // A mod.toml that is itself a directory is not a regular file, so toml_is_dir is skipped.
  std::filesystem::create_directories(mods / "toml_is_dir/mod.toml");
  // A link whose target does not exist fails the directory test and is left out without an error.
  std::filesystem::create_symlink(tmp.path() / "nowhere", mods / "dangling");
  tmp.mod("elsewhere/linked", manifest("linked"));
  // A link to a mod directory outside the mods directory is followed and counts as a mod.
  std::filesystem::create_symlink(tmp.path() / "elsewhere/linked", mods / "link");

  auto found = scan_directory(mods);
  ASSERT_TRUE(found.has_value()) << display_chain(found.error());
  // Order follows the ids, so zeta_dir comes first. The assets entry, the stray file, toml_is_dir
  // and dangling are all absent.
  EXPECT_EQ(ids_and_dirs(*found), (std::vector<std::pair<std::string, std::string>>{
                                      {"alpha", "zeta_dir"},
                                      {"beta", "b"},
                                      {"core", "core"},
                                      {"core_ui", "core_ui"},
                                      {"hidden_mod", ".hidden"},
                                      {"linked", "link"},
                                  }));
  // The path is the mods directory as given joined with the entry's name, links unresolved.
  EXPECT_EQ((*found)[5].path, mods / "link");

  // Relative mods directories stay relative.
  const auto cwd = std::filesystem::current_path();
  // Changes the process's working directory. It is restored on the next line, before any assertion
  // can return early.
  std::filesystem::current_path(tmp.path());
  auto relative = scan_directory("mods");
  std::filesystem::current_path(cwd);
  ASSERT_TRUE(relative.has_value());
  // Index 0 is zeta_dir because its id "alpha" sorts first.
  EXPECT_EQ((*relative)[0].path, std::filesystem::path("mods") / "zeta_dir");
}

// The broken mod has a manifest but no init.lua. The good mod is then lost too, because the whole
// result is the error.
TEST(Scan, ReportsTheFirstBrokenModAndDropsTheRest) {
  TempDir tmp;
  tmp.mod("mods/good", manifest("good"));
  const auto broken = tmp.mod("mods/broken", manifest("broken"), false);
  auto found = scan_directory(tmp.path() / "mods");
  ASSERT_FALSE(found.has_value());
  EXPECT_EQ(found.error().kind, ManifestError::Kind::MissingEntry);
  EXPECT_EQ(found.error().message(), "mod `broken` at `" + broken.string() + "` has no init.lua");

  TempDir other;
  other.mod("mods/a", manifest("a"));
  // The expected message shows that an `author` key makes this manifest fail to parse.
  other.mod("mods/b", "id = \"b\"\nname = \"B\"\nversion = \"1.0.0\"\nauthor = \"x\"\n");
  auto parse_fail = scan_directory(other.path() / "mods");
  ASSERT_FALSE(parse_fail.has_value());
  EXPECT_EQ(parse_fail.error().message(), "could not parse `" + (other.path() / "mods/b/mod.toml").string() + "`");
}

// An empty directory gives an empty list, not an error.
TEST(Scan, EmptyAndMissingDirectories) {
  TempDir tmp;
  std::filesystem::create_directories(tmp.path() / "empty");
  auto empty = scan_directory(tmp.path() / "empty");
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->empty());

  const auto missing = tmp.path() / "missing";
  auto err = scan_directory(missing);
  ASSERT_FALSE(err.has_value());
  EXPECT_EQ(err.error().kind, ManifestError::Kind::Scan);
  // display_chain puts the io_error message on a "caused by" line under the scan error.
  EXPECT_EQ(display_chain(err.error()), "could not scan mod directory `" + missing.string() +
                                            "`\n  caused by: No such file or directory (os error 2)");

  // A plain file is no directory to scan either.
  const auto file = tmp.write("file", "x");
  // Opening a plain file as a directory fails, giving the same Scan kind.
  EXPECT_EQ(scan_directory(file).error().kind, ManifestError::Kind::Scan);
}

// Duplicate ids are not rejected here; the stable sort only puts them side by side.
TEST(Scan, DuplicateIdsComeBackAdjacent) {
  TempDir tmp;
  tmp.mod("mods/one", manifest("same"));
  tmp.mod("mods/two", manifest("same"));
  tmp.mod("mods/a", manifest("aaa"));
  tmp.mod("mods/z", manifest("zzz"));
  auto found = scan_directory(tmp.path() / "mods");
  ASSERT_TRUE(found.has_value());
  ASSERT_EQ(found->size(), 4u);
  EXPECT_EQ((*found)[0].manifest.id, "aaa");
  EXPECT_EQ((*found)[1].manifest.id, "same");
  EXPECT_EQ((*found)[2].manifest.id, "same");
  EXPECT_NE((*found)[1].path, (*found)[2].path);
  EXPECT_EQ((*found)[3].manifest.id, "zzz");
}

}  // namespace
}  // namespace vossik_core::modload::manifest
