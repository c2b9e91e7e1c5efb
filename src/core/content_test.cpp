/*
 * Tests the content index. The content hash is checked against the tag-framing rule, with an
 * external b3sum as an independent oracle where installed. Further tests cover the extension
 * filter, index order, key conversion, directory walking with links, mod hashes, HUD script
 * resolution, deduplication, lookup spelling, both size limits and the grow-while-reading guard.
 * Filesystem tests use ContentTest, which gives each test a fresh temporary directory to write
 * files under. Expected mod hashes are rebuilt by concatenating the tag, mod id, keys and content
 * hashes in index order, then handing those bytes to b3sum.
 */
#include "core/content.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/test_support/b3sum_oracle.hpp"
#include "core/blake3.hpp"
#include "core/test_support/temp_dir.hpp"

namespace vossik_core::content {
namespace {

namespace fs = std::filesystem;

// Raw bytes of a string, used both as file content and as input to the hashes built by hand.
std::vector<std::uint8_t> bytes_of(std::string_view s) { return {s.begin(), s.end()}; }

// Parses two hex digits per byte. The expectation flags a wrong length, and the loop bound stops
// at the shorter of the array and the string, so a short string is never read past its end.
ContentHash from_hex(const std::string& hex) {
  ContentHash h{};
  EXPECT_EQ(hex.size(), 64u) << hex;
  for (std::size_t i = 0; i < h.size() && 2 * i + 1 < hex.size(); ++i)
    h[i] = static_cast<std::uint8_t>(std::stoi(hex.substr(2 * i, 2), nullptr, 16));
  return h;
}

// b3sum's hash of some bytes, failing the test when b3sum cannot be run.
ContentHash b3sum(const std::vector<std::uint8_t>& bytes) {
  const auto hex = b3sum_oracle::hex_of(bytes);
  EXPECT_TRUE(hex.has_value());
  return hex ? from_hex(*hex) : ContentHash{};
}

// Build the byte sequence a mod hash covers: string bytes and raw 32-byte hashes appended with
// nothing between them.
void append(std::vector<std::uint8_t>& out, std::string_view s) { out.insert(out.end(), s.begin(), s.end()); }
void append(std::vector<std::uint8_t>& out, const ContentHash& h) { out.insert(out.end(), h.begin(), h.end()); }

// A fresh directory per test, removed afterwards.
class ContentTest : public testing::Test {
 protected:
  fs::path write(const fs::path& relative, std::string_view content) { return tmp_.write(relative, content); }

  // A sparse file of `size` zero bytes: costs no disk and no time to create.
  fs::path sparse(const fs::path& relative, std::uint64_t size) {
    const fs::path p = write(relative, "");
    // resize_file extends the empty file with zero bytes, so two sparse files of one size have
    // equal content and share one index item.
    fs::resize_file(p, size);
    return p;
  }

  test_support::TempDir tmp_{"vossik-content"};
  // Initialised after tmp_ because members initialise in declaration order.
  const fs::path root_ = tmp_.path();
};

TEST(ContentHash, IsBlake3OfTheTagFollowedDirectlyByTheBytes) {
  // Independent of b3sum being installed: `printf 'vossik:content:v1' | b3sum`.
  EXPECT_EQ(blake3::to_hex(hash_bytes({})), "e724f47f24bed24e4ae188d592eeee53800654e5a2e5507b22356c6a0e89f5ce");
  // Everything below needs the external b3sum tool.
  if (!b3sum_oracle::available()) GTEST_SKIP() << "b3sum is not installed";
  std::vector<std::uint8_t> big(300'000);
  // 300000 bytes with a position-dependent pattern, long enough to span many 1024-byte BLAKE3
  // chunks and so exercise its tree hashing.
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<std::uint8_t>(i * 7 + (i >> 9));
  // Each content is framed by hand as tag plus bytes before b3sum sees it. The empty case checks
  // that framing adds nothing after the tag.
  for (const auto& content : {std::vector<std::uint8_t>{}, bytes_of("hello"), big}) {
    std::vector<std::uint8_t> framed = bytes_of(CONTENT_TAG);
    framed.insert(framed.end(), content.begin(), content.end());
    EXPECT_EQ(hash_bytes(content), b3sum(framed)) << content.size();
  }
}

TEST(ContentDistributable, LooksOnlyAtTheExtensionOfTheLastComponent) {
  const struct {
    const char* path;
    bool expected;
  } cases[] = {
      {"mod.toml", true},   {".luarc.json", true}, {"Photo.PNG", true}, {"a/b/c.Ogg", true}, {"x.jpeg", true},
      {"x.jpg", true},      {"x.wav", true},       {"x.glb", true},     {"x.gltf", true},    {"x.ttf", true},
      {"x.otf", true},      {"x.ttc", true},       {"..png", true},     {"dir.png/", true},  {"a.b.png", true},
      {".png", false},      {"README", false},     {"main.lua", false}, {"name.", false},    {"x.pngx", false},
      {"png/file", false},  {"a.png/..", false},   {"/", false},        {"", false},         {".", false},
      {"x.p\xffng", false}, {"x.\xc3\xa9", false},
  };
  // is_distributable only looks at strings, so none of these paths needs to exist. ".luarc.json"
  // and "..png" pass because their last dot is not at index 0, "dir.png/" passes because a
  // trailing separator adds no component, and "png/file" fails on its last component.
  for (const auto& c : cases) EXPECT_EQ(is_distributable(c.path), c.expected) << c.path;
}

TEST(ContentOrder, ComparesComponentByComponentAsBytes) {
  // Whole-string order would put "a.png" first, since '.' is byte 0x2e and '/' is 0x2f. By
  // components, "a" is a prefix of "a.png" and comes first.
  EXPECT_TRUE(index_order_less("a/b.png", "a.png"));
  EXPECT_FALSE(index_order_less("a.png", "a/b.png"));
  EXPECT_TRUE(index_order_less("a", "a/b"));
  EXPECT_TRUE(index_order_less("ab/c", "abc"));
  EXPECT_TRUE(index_order_less("B.png", "a.png"));         // bytes, not letters
  EXPECT_TRUE(index_order_less("z.png", "\xc3\xa9.png"));  // bytes above 0x7f are large
  EXPECT_FALSE(index_order_less("a/b", "a/b"));

  std::vector<fs::path> paths = {"a.png", "b.png", "a/z.png", "a/b.png", "a-b.png"};
  std::stable_sort(paths.begin(), paths.end(), index_order_less);
  // The component "a" is a prefix of "a-b.png", so everything under a/ comes first.
  EXPECT_EQ(paths, (std::vector<fs::path>{"a/b.png", "a/z.png", "a-b.png", "a.png", "b.png"}));
}

TEST(ContentKey, UsesSlashesAndReplacesInvalidUtf8) {
  EXPECT_EQ(key_of("a/b.png"), "a/b.png");
  // The backslash is an ordinary file name byte on POSIX, yet the key turns it into a separator.
  EXPECT_EQ(key_of("hud\\main.lua"), "hud/main.lua");
  EXPECT_EQ(key_of("x\xff.png"), "x\xEF\xBF\xBD.png");
  // A truncated multi-byte sequence is one replacement, then the next byte stands alone.
  EXPECT_EQ(key_of("\xe2\x82.png"), "\xEF\xBF\xBD.png");
  // Here each of the three bytes is replaced separately, giving three replacement characters.
  EXPECT_EQ(key_of("\xed\xa0\x80.png"), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD.png");
  EXPECT_EQ(key_of("\xc3\xa9.png"), "\xc3\xa9.png");
}

TEST_F(ContentTest, CollectWalksDotDirectoriesAndNeverFollowsSymlinks) {
  const fs::path mod = root_ / "m";
  write("m/a.png", "a");
  write("m/.hidden/b.json", "b");
  write("m/deep/er/c.ogg", "c");
  write("m/deep/skip.lua", "x");
  write("m/README", "x");
  write("outside/t.png", "t");
  // Four links: to a directory inside, to a directory outside, to a file with an allowed
  // extension, and one that dangles. None of them may appear in the result.
  fs::create_directory_symlink(mod / "deep", mod / "link-dir");
  fs::create_directory_symlink(root_ / "outside", mod / "link-out");
  fs::create_symlink(mod / "a.png", mod / "link-file.png");
  fs::create_symlink(mod / "missing.png", mod / "dangling.png");

  std::vector<fs::path> out;
  ASSERT_TRUE(collect(mod, mod, out).has_value());
  // Listing order is unspecified, so the result is sorted before comparing.
  std::sort(out.begin(), out.end());
  EXPECT_EQ(out, (std::vector<fs::path>{".hidden/b.json", "a.png", "deep/er/c.ogg"}));

  out.clear();
  // Walking a subdirectory still yields paths relative to the root, keeping the "deep/" prefix.
  // skip.lua is left out for its extension.
  ASSERT_TRUE(collect(mod, mod / "deep", out).has_value());
  EXPECT_EQ(out, (std::vector<fs::path>{"deep/er/c.ogg"}));

  ContentIndex index;
  ASSERT_TRUE(index.add_mod_with("m", mod, {}));
  // Three files: a.png, .hidden/b.json and deep/er/c.ogg. None of the link names is indexed.
  EXPECT_EQ(index.file_count(), 3u);
  EXPECT_FALSE(index.hash_of("m", "link-file.png"));
  EXPECT_FALSE(index.hash_of("m", "link-dir/er/c.ogg"));
  EXPECT_FALSE(index.hash_of("m", "link-out/t.png"));
}

TEST_F(ContentTest, CollectOfAMissingDirectoryIsAReadError) {
  std::vector<fs::path> out;
  const auto r = collect(root_, root_ / "nope", out);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, ContentError::Kind::Read);
  // The message shows the directory that failed to open, and the operating system error is
  // attached as the source.
  EXPECT_EQ(r.error().message(), "could not read `" + (root_ / "nope").string() + "`");
  ASSERT_NE(r.error().source(), nullptr);

  ContentIndex index;
  const auto added = index.add_mod_with("m", root_ / "nope", {});
  ASSERT_FALSE(added.has_value());
  EXPECT_EQ(added.error().kind, ContentError::Kind::Read);
  // A failed add leaves no entry in mods().
  EXPECT_TRUE(index.mods().empty());
}

TEST_F(ContentTest, ModContentHashAgreesWithB3sum) {
  if (!b3sum_oracle::available()) GTEST_SKIP() << "b3sum is not installed";
  const fs::path dir = root_ / "mymod";
  write("mymod/a.png", "first");
  write("mymod/a/b.png", "second");
  // Empty content with an upper-case extension: z.OGG is distributable and keeps its case in the
  // key.
  write("mymod/sounds/z.OGG", "");
  write("mymod/mod.toml", "id = \"mymod\"");
  write("mymod/hud/main.lua", "return 1");
  write("mymod/init.lua", "-- not shipped");
  write("mymod/README", "not shipped");

  ContentIndex index;
  // Registered with a backslash. main.lua has no allowed extension, so only this registration
  // ships it.
  const std::vector<std::string> hud = {"hud\\main.lua"};
  const auto got = index.add_mod_with("mymod", dir, hud);
  ASSERT_TRUE(got.has_value()) << display_chain(got.error());

  // Content hashes straight from b3sum over the tag and each file's bytes.
  const auto content_hash = [](std::string_view content) {
    std::vector<std::uint8_t> framed = bytes_of(CONTENT_TAG);
    append(framed, content);
    return b3sum(framed);
  };
  std::vector<std::uint8_t> seq = bytes_of(MOD_CONTENT_TAG);
  append(seq, "mymod");
  // Expected order follows index_order_less, with "a/b.png" before "a.png". init.lua and README
  // are absent.
  for (const auto& [key, content] : std::vector<std::pair<std::string, std::string>>{{"a/b.png", "second"},
                                                                                     {"a.png", "first"},
                                                                                     {"hud/main.lua", "return 1"},
                                                                                     {"mod.toml", "id = \"mymod\""},
                                                                                     {"sounds/z.OGG", ""}}) {
    append(seq, key);
    append(seq, content_hash(content));
    EXPECT_EQ(index.hash_of("mymod", key), content_hash(content)) << key;
  }
  EXPECT_EQ(*got, b3sum(seq));
  EXPECT_EQ(index.mods(), (std::vector<std::pair<std::string, ContentHash>>{{"mymod", *got}}));
  EXPECT_EQ(index.file_count(), 5u);
  // Distinct contents are "first" (5 bytes), "second" (6), "return 1" (8), the mod.toml text (12)
  // and the empty file (0).
  EXPECT_EQ(index.total_bytes(), 5u + 6u + 8u + 12u);

  // get returns the stored item, which names the file it was first indexed from.
  const ContentItem* item = index.get(content_hash("second"));
  ASSERT_NE(item, nullptr);
  EXPECT_EQ(item->mod_id, "mymod");
  EXPECT_EQ(item->path, "a/b.png");
  EXPECT_EQ(item->bytes, bytes_of("second"));
  EXPECT_EQ(item->hash, content_hash("second"));
}

TEST_F(ContentTest, AModWithNothingToShipHashesItsTagAndIdAlone) {
  write("empty/init.lua", "x");
  // Neither .lua nor .txt is an allowed extension, so the walk finds nothing to index.
  write("empty/notes.txt", "x");
  ContentIndex index;
  const auto got = index.add_mod_with("empty", root_ / "empty", {});
  ASSERT_TRUE(got.has_value());
  // `printf 'vossik:mod-content:v1empty' | b3sum`
  EXPECT_EQ(blake3::to_hex(*got), "b36313730e4051a99c6a0a195845a664eb69eb0e59a42c6248e46b83ab882c76");
  EXPECT_EQ(index.file_count(), 0u);
  EXPECT_EQ(index.total_bytes(), 0u);
}

TEST_F(ContentTest, RenamingOrMovingAFileChangesTheModHash) {
  write("m/a.png", "same");
  ContentIndex index;
  // Each call adds another entry for "m"; only the three returned hashes are compared.
  const auto before = index.add_mod_with("m", root_ / "m", {});
  // Same bytes under a new name: the key changes, so the mod hash must change too.
  fs::rename(root_ / "m/a.png", root_ / "m/b.png");
  const auto renamed = index.add_mod_with("m", root_ / "m", {});
  fs::create_directory(root_ / "m/sub");
  // Moving into sub/ changes the key to "sub/b.png".
  fs::rename(root_ / "m/b.png", root_ / "m/sub/b.png");
  const auto moved = index.add_mod_with("m", root_ / "m", {});
  ASSERT_TRUE(before && renamed && moved);
  EXPECT_NE(*before, *renamed);
  EXPECT_NE(*renamed, *moved);
  EXPECT_NE(*before, *moved);
}

TEST_F(ContentTest, HudScriptsAreFoundKeyedAndListedOnce) {
  write("m/hud/main.lua", "main");
  write("m/ui/layout.json", "{}");
  write("secret.lua", "outside");
  write("m/notes.txt", "plain");
  // escape.lua leads outside the mod, while alias.lua leads to a file inside it.
  fs::create_symlink(root_ / "secret.lua", root_ / "m/escape.lua");
  fs::create_symlink(root_ / "m/hud/main.lua", root_ / "m/alias.lua");

  ContentIndex index;
  const std::vector<std::string> hud = {
      "hud\\main.lua",   // backslashes read as slashes
      "ui/layout.json",  // already listed as a distributable file
      "../secret.lua",   // outside the mod
      "escape.lua",      // a link leading outside the mod
      "missing.lua",     // not there
      "hud",             // a directory
      "hud/main.lua",    // the same file again
      "alias.lua",       // a link inside the mod: listed as its target
      "notes.txt",       // any regular file inside the mod may be a HUD script
  };
  const auto got = index.add_mod_with("m", root_ / "m", hud);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(index.file_count(), 3u);
  EXPECT_TRUE(index.hash_of("m", "hud/main.lua"));
  // hash_of turns the backslash into a slash, so this matches the key hud/main.lua.
  EXPECT_TRUE(index.hash_of("m", "hud\\main.lua"));
  EXPECT_TRUE(index.hash_of("m", "ui/layout.json"));
  EXPECT_TRUE(index.hash_of("m", "notes.txt"));
  EXPECT_FALSE(index.hash_of("m", "escape.lua"));
  // alias.lua is indexed under its target's key, not under its own name.
  EXPECT_FALSE(index.hash_of("m", "alias.lua"));
  EXPECT_FALSE(index.hash_of("m", "../secret.lua"));
  // The content of the outside file was never read into the index.
  EXPECT_EQ(index.get(hash_bytes(bytes_of("outside"))), nullptr);
  // A registered path finds the file it resolved to; one that resolved to none finds nothing.
  EXPECT_EQ(index.hud_script_hash("m", "alias.lua"), index.hash_of("m", "hud/main.lua"));
  EXPECT_EQ(index.hud_script_hash("m", "hud\\main.lua"), index.hash_of("m", "hud/main.lua"));
  EXPECT_TRUE(index.hud_script_hash("m", "notes.txt"));
  EXPECT_FALSE(index.hud_script_hash("m", "escape.lua"));
  // missing.lua failed to resolve, so no registration was recorded for it.
  EXPECT_FALSE(index.hud_script_hash("m", "missing.lua"));
  EXPECT_FALSE(index.hud_script_hash("m", "hud/other.lua")) << "never registered";
  EXPECT_FALSE(index.hud_script_hash("n", "hud/main.lua")) << "registered by another mod";

  // The same mod through a path that is itself a link: HUD scripts are still found, and
  // files are read through the path the caller gave.
  fs::create_directory_symlink(root_ / "m", root_ / "m-link");
  ContentIndex linked;
  const auto via_link = linked.add_mod_with("m", root_ / "m-link", hud);
  ASSERT_TRUE(via_link.has_value());
  // Keys come from the canonical directory, so the mod hash equals the one built through the real
  // path.
  EXPECT_EQ(*via_link, *got);
}

TEST_F(ContentTest, EqualContentIsStoredOnceAndNamesTheFirstFile) {
  write("one/x.png", "shared bytes");
  write("one/y.png", "shared bytes");
  write("two/z.png", "shared bytes");
  write("two/w.png", "own");
  ContentIndex index;
  ASSERT_TRUE(index.add_mod_with("one", root_ / "one", {}));
  ASSERT_TRUE(index.add_mod_with("two", root_ / "two", {}));
  const ContentHash shared = hash_bytes(bytes_of("shared bytes"));
  EXPECT_EQ(index.hash_of("one", "x.png"), shared);
  EXPECT_EQ(index.hash_of("one", "y.png"), shared);
  EXPECT_EQ(index.hash_of("two", "z.png"), shared);
  EXPECT_EQ(index.file_count(), 4u);
  // Four indexed files but two distinct contents: 12 shared bytes plus the 3 bytes of "own".
  EXPECT_EQ(index.total_bytes(), 12u + 3u);
  const ContentItem* item = index.get(shared);
  ASSERT_NE(item, nullptr);
  // The item names the first file indexed with this content: mod "one", where x.png sorts before
  // y.png.
  EXPECT_EQ(item->mod_id, "one");
  EXPECT_EQ(item->path, "x.png");
  EXPECT_EQ(index.mods().size(), 2u);
  EXPECT_EQ(index.mods()[1].first, "two");
}

TEST_F(ContentTest, HashOfDoesNoNormalisationBeyondBackslashes) {
  write("m/dir/a.png", "a");
  write("m/init.lua", "x");
  ContentIndex index;
  ASSERT_TRUE(index.add_mod_with("m", root_ / "m", {}));
  EXPECT_TRUE(index.hash_of("m", "dir/a.png"));
  EXPECT_TRUE(index.hash_of("m", "dir\\a.png"));
  EXPECT_FALSE(index.hash_of("m", "./dir/a.png"));
  EXPECT_FALSE(index.hash_of("m", "dir//a.png"));
  EXPECT_FALSE(index.hash_of("m", "DIR/a.png"));
  // init.lua exists but was never indexed, having no allowed extension.
  EXPECT_FALSE(index.hash_of("m", "init.lua"));
  // Keys are scoped by mod id, so another mod finds nothing at the same path.
  EXPECT_FALSE(index.hash_of("other", "dir/a.png"));
}

TEST_F(ContentTest, PerFileLimitIsExactAndOversizedFilesAreNeverRead) {
  // Exactly at the per-file limit is accepted, and the whole file is read.
  sparse("ok/big.png", MAX_FILE_BYTES);
  ContentIndex index;
  const auto ok = index.add_mod_with("ok", root_ / "ok", {});
  ASSERT_TRUE(ok.has_value()) << display_chain(ok.error());
  EXPECT_EQ(index.total_bytes(), MAX_FILE_BYTES);

  sparse("over/a.png", 3);
  // Index order is a.png, big.png, c.png: a.png is indexed, big.png fails on its stat size before
  // being read, and c.png is never reached.
  sparse("over/big.png", MAX_FILE_BYTES + 1);
  sparse("over/c.png", 5);
  const auto over = index.add_mod_with("over", root_ / "over", {});
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error().kind, ContentError::Kind::FileTooLarge);
  EXPECT_EQ(over.error().bytes, MAX_FILE_BYTES + 1);
  EXPECT_EQ(over.error().message(), "`" + (root_ / "over/big.png").string() +
                                        "` is 16777217 bytes, over the 16777216-byte per-file limit. Shipping it would "
                                        "make every joining player download it before they could play.");
  // The file before the failing one stays indexed; the one after was never reached, and
  // the failed mod has no mod content hash.
  EXPECT_TRUE(index.hash_of("over", "a.png"));
  EXPECT_FALSE(index.hash_of("over", "big.png"));
  EXPECT_FALSE(index.hash_of("over", "c.png"));
  ASSERT_EQ(index.mods().size(), 1u);
  EXPECT_EQ(index.mods()[0].first, "ok");
}

TEST_F(ContentTest, PerModLimitIsExactOverTheRunningTotal) {
  // Files of 16 MiB, 16 MiB - 1 and 1 byte make exactly 128 MiB. Zero-filled files of one
  // length share one item, so the test holds little in memory.
  for (int i = 0; i < 7; ++i) sparse(fmt::format("ok/f{}.png", i), MAX_FILE_BYTES);
  sparse("ok/f7.png", MAX_FILE_BYTES - 1);
  sparse("ok/g.png", 1);
  ContentIndex index;
  const auto ok = index.add_mod_with("ok", root_ / "ok", {});
  ASSERT_TRUE(ok.has_value()) << display_chain(ok.error());
  EXPECT_EQ(index.file_count(), 9u);

  // Renaming keeps the nine files under a new mod id, and one more byte puts the running total at
  // 134217729.
  fs::rename(root_ / "ok", root_ / "over");
  sparse("over/h.png", 1);
  const auto over = index.add_mod_with("over", root_ / "over", {});
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error().kind, ContentError::Kind::ModTooLarge);
  EXPECT_EQ(over.error().bytes, MAX_MOD_BYTES + 1);
  EXPECT_EQ(over.error().message(), "mod `over` has 134217729 bytes of content, over the 134217728-byte limit");
  // Index order is f0..f7, g, h: h is the file that passes the limit.
  EXPECT_TRUE(index.hash_of("over", "g.png"));
  EXPECT_FALSE(index.hash_of("over", "h.png"));
  EXPECT_EQ(index.mods().size(), 1u);
}

TEST_F(ContentTest, AFileThatGrewSinceItsSizeWasCheckedIsRefused) {
  const fs::path p = write("grown.png", "0123456789");
  // Checked size equals the file size, so all ten bytes are read and returned.
  const auto same = detail::read_checked(p, 10);
  ASSERT_TRUE(same.has_value());
  EXPECT_EQ(*same, bytes_of("0123456789"));

  // Checked size larger than the file: reading stops at end of file and returns ten bytes.
  const auto shrank = detail::read_checked(p, 20);
  ASSERT_TRUE(shrank.has_value());
  EXPECT_EQ(shrank->size(), 10u);

  // Checked size 9 with ten bytes present fills the spare tenth slot, so the read is refused.
  const auto grew = detail::read_checked(p, 9);
  ASSERT_FALSE(grew.has_value());
  EXPECT_EQ(grew.error().kind, ContentError::Kind::Read);
  EXPECT_EQ(grew.error().message(), "could not read `" + p.string() + "`");
  ASSERT_NE(grew.error().source(), nullptr);
  EXPECT_EQ(grew.error().source()->message(), "the file grew past the 9 bytes it held when its size was checked");

  // open fails on a missing file, giving a Read error before any byte is read.
  const auto missing = detail::read_checked(root_ / "missing.png", 0);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind, ContentError::Kind::Read);
}

TEST(ContentErrorMessage, PathsWithInvalidUtf8AreShownWithReplacements) {
  // The path holds byte 0xff, which is not valid UTF-8, and display_path shows it as the
  // replacement character.
  const ContentError e = ContentError::read("mods/x\xff.png", nullptr);
  EXPECT_EQ(e.message(), "could not read `mods/x\xEF\xBF\xBD.png`");
}

}  // namespace
}  // namespace vossik_core::content
