/*
 * Tests the scaffold from outside: `title_of` and `with_defaults`, the refusals and writes of
 * `create`, the stored template bytes, `check_alone` and `copy_tree`. Helpers read whole files,
 * find stored entries by path, and list a tree sorted with "/" after real directories, so listings
 * taken before and after a call can be compared. The template tests decode the stored PNG and WAV
 * by hand, using zlib for CRCs and inflation, and recompute every pixel and sample. `CheckAlone`
 * points TMPDIR at a private directory in SetUp and restores it in TearDown, so `left()` shows any
 * scratch that was not removed.
 */
#include "server/scaffold.hpp"

#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <numbers>
#include <sstream>
#include <string>
#include <vector>

#include "core/test_support/temp_dir.hpp"
#include "server/scaffold/template.hpp"
#include "core/test_paths.hpp"

namespace vossik_server::scaffold {
namespace {

namespace fs = std::filesystem;
using vossik_core::test_support::TempDir;

// Reads in binary mode, so carriage returns and zero bytes come back unchanged.
std::string read(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Files under the source tree's api/ directory, which the two copied template entries must equal
// byte for byte.
std::string api_file(std::string_view relative) { return read(fs::path(vossik_test::source_dir()) / "api" / relative); }

// Throws rather than answering some other entry, so a renamed template file makes the test fail
// loudly.
const TemplateEntry& entry(std::string_view path) {
  for (const TemplateEntry& e : template_entries())
    if (e.path == path) return e;
  throw std::runtime_error("no template entry " + std::string(path));
}

std::string stored(std::string_view path) {
  const TemplateEntry& e = entry(path);
  return {reinterpret_cast<const char*>(e.bytes.data()), e.bytes.size()};
}

// The names under `dir`, sorted, with "/" after a directory.
std::vector<std::string> listing(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::recursive_directory_iterator(dir))
    names.push_back(e.path().lexically_relative(dir).string() + (e.is_directory() && !e.is_symlink() ? "/" : ""));
  std::sort(names.begin(), names.end());
  return names;
}

// The first two lines of a text.
std::string header(const std::string& text) {
  // Ends just after the second line feed, so "a\nb\nc" gives "a\nb\n"; with fewer than two line
  // feeds the end wraps from npos to 0 and the result is empty.
  const auto first = text.find('\n');
  return text.substr(0, text.find('\n', first + 1) + 1);
}

TEST(TitleOf, PiecesBetweenUnderscoresStartUpperCaseAndJoinWithOneSpace) {
  // Covers runs of underscores, leading and trailing underscores, a digit after a letter, and the
  // empty id.
  const std::pair<const char*, const char*> cases[] = {
      {"glow_moss", "Glow Moss"}, {"a", "A"}, {"a__b_", "A B"}, {"ore2_x", "Ore2 X"}, {"_x", "X"}, {"", ""},
  };
  for (const auto& [id, name] : cases) EXPECT_EQ(title_of(id), name) << id;
}

TEST(NewModDefaults, NameFromTheIdLicenceMitAndHolderFromTheFinalName) {
  const NewMod plain = NewMod::with_defaults("glow_moss", std::nullopt, std::nullopt, std::nullopt);
  EXPECT_EQ(plain.id, "glow_moss");
  EXPECT_EQ(plain.name, "Glow Moss");
  EXPECT_EQ(plain.license, "MIT");
  EXPECT_EQ(plain.copyright, "Glow Moss authors");

  // The holder follows a given name; given values are kept exactly, spaces included.
  const NewMod named = NewMod::with_defaults("glow_moss", " Moss ", "Apache-2.0", std::nullopt);
  EXPECT_EQ(named.name, " Moss ");
  EXPECT_EQ(named.license, "Apache-2.0");
  // Two spaces: the given name's own trailing space and the one before "authors".
  EXPECT_EQ(named.copyright, " Moss  authors");
  EXPECT_EQ(NewMod::with_defaults("x", std::nullopt, std::nullopt, "Ada").copyright, "Ada");
  // The id is not tested here.
  EXPECT_EQ(NewMod::with_defaults("Bad Id", std::nullopt, std::nullopt, std::nullopt).name, "Bad Id");
}

struct Refused {
  const char* why;
  NewMod mod;
  ScaffoldError::Kind kind;
  std::string message;
};

// Every case gets a fresh directory that must still be empty afterwards, so any partial write
// shows. The cases named "before" put two unfit values in one mod to pin down which one is
// reported first.
TEST(Create, UnfitValuesAreRefusedInOrderBeforeAnythingIsWritten) {
  const auto mod = [](std::string id, std::string name, std::string license, std::string holder) {
    return NewMod{std::move(id), std::move(name), std::move(license), std::move(holder)};
  };
  const std::string bad_name = "the name must be one line, not empty, with no double quote in it";
  const std::string bad_licence = "the licence must be one line, not empty, with no double quote in it";
  const std::string bad_holder = "the copyright holder must be one line, not empty, with no double quote in it";
  const std::string not_an_id = " is not a mod id: lowercase letters, digits and underscores, starting with a letter";
  const Refused cases[] = {
      {"an upper-case letter", mod("Glow", "Glow", "MIT", "x"), ScaffoldError::Kind::NotAnId, "`Glow`" + not_an_id},
      {"a digit first", mod("2fast", "F", "MIT", "x"), ScaffoldError::Kind::NotAnId, "`2fast`" + not_an_id},
      {"an empty id", mod("", "F", "MIT", "x"), ScaffoldError::Kind::NotAnId, "``" + not_an_id},
      {"the id before the name", mod("a-b", "\"", "MIT", "x"), ScaffoldError::Kind::NotAnId, "`a-b`" + not_an_id},
      {"a name of spaces", mod("a", "   ", "MIT", "x"), ScaffoldError::Kind::BadField, bad_name},
      {"an empty name", mod("a", "", "MIT", "x"), ScaffoldError::Kind::BadField, bad_name},
      {"a name with a double quote", mod("a", "Say \"hi\"", "MIT", "x"), ScaffoldError::Kind::BadField, bad_name},
      {"a name with a line feed", mod("a", "A\nB", "MIT", "x"), ScaffoldError::Kind::BadField, bad_name},
      {"the name before the licence", mod("a", "", "", ""), ScaffoldError::Kind::BadField, bad_name},
      {"a licence of white space", mod("a", "A", " \t\r ", "x"), ScaffoldError::Kind::BadField, bad_licence},
      {"a holder of wide spaces", mod("a", "A", "MIT", "\u3000\u00a0"), ScaffoldError::Kind::BadField, bad_holder},
      {"the licence before the holder", mod("a", "A", "M\"IT", "\n"), ScaffoldError::Kind::BadField, bad_licence},
      {"a holder with a line feed", mod("a", "A", "MIT", "Ada\n"), ScaffoldError::Kind::BadField, bad_holder},
  };
  for (const Refused& c : cases) {
    SCOPED_TRACE(c.why);
    TempDir into("vossik-scaffold");
    auto made = create(c.mod, into.path());
    ASSERT_FALSE(made);
    EXPECT_EQ(made.error().kind(), c.kind);
    EXPECT_EQ(made.error().message(), c.message);
    // Nothing may be made on a refusal, not even the mod's directory.
    EXPECT_TRUE(fs::is_empty(into.path()));
  }
}

TEST(Create, AnythingAlreadyAtTheNewPathIsLeftAsItWas) {
  // Three kinds of thing at the target: a directory, a regular file, and a dangling link that only
  // `symlink_status` sees.
  const std::function<void(const fs::path&)> plants[] = {
      [](const fs::path& at) { fs::create_directory(at); },
      [](const fs::path& at) { std::ofstream(at) << "mine"; },
      [](const fs::path& at) { fs::create_symlink("nowhere", at); },
  };
  for (const auto& plant : plants) {
    TempDir into("vossik-scaffold");
    const fs::path at = into.path() / "glow_moss";
    plant(at);
    // Taken before the call, so it can be compared with the listing afterwards.
    const auto before = listing(into.path());
    auto made = create(NewMod::with_defaults("glow_moss", {}, {}, {}), into.path());
    ASSERT_FALSE(made);
    EXPECT_EQ(made.error().kind(), ScaffoldError::Kind::Exists);
    EXPECT_EQ(made.error().message(), "`" + at.string() + "` already exists; a template never overwrites");
    EXPECT_EQ(listing(into.path()), before);
    // Only the regular file has contents to compare; the other two are checked through the
    // listing.
    if (fs::is_regular_file(fs::symlink_status(at))) {
      EXPECT_EQ(read(at), "mine");
    }
  }
}

TEST(Create, AWriteThatFailsNamesThePathAndTheSystemError) {
  TempDir into("vossik-scaffold");
  // A regular file given as `into`, so neither `into` nor the mod directory under it can be made.
  const fs::path file = into.write("plain", "not a directory");
  auto made = create(NewMod::with_defaults("a", {}, {}, {}), file);
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error().kind(), ScaffoldError::Kind::Write);
  // The message names the would-be mod directory, not the file, and ends with the system's text
  // and number for the failure.
  EXPECT_EQ(made.error().message(), "cannot write `" + (file / "a").string() + "`: Not a directory (os error 20)");
  // The file in the way keeps its contents.
  EXPECT_EQ(read(file), "not a directory");
}

TEST(Create, GlowMossByDefaultIsTheWholeTemplateFilledInWithMitAndGlowMossAuthors) {
  TempDir into("vossik-scaffold");
  auto made = create(NewMod::with_defaults("glow_moss", {}, {}, {}), into.path());
  ASSERT_TRUE(made) << made.error().message();
  EXPECT_EQ(*made, into.path() / "glow_moss");
  // All eight entries, plus the three subdirectories they need, in sorted order.
  EXPECT_EQ(listing(*made), (std::vector<std::string>{".luarc.json", "AGENTS.md", "README.md", "init.lua", "mod.toml",
                                                      "sounds/", "sounds/ping.wav", "stubs/", "stubs/game.lua",
                                                      "textures/", "textures/block.png"}));

  const std::string manifest = read(*made / "mod.toml");
  // Each line is searched with the line feeds around it, so a match inside some other line cannot
  // pass.
  for (const char* line :
       {"\nid = \"glow_moss\"\n", "\nname = \"Glow Moss\"\n", "\nversion = \"0.1.0\"\n", "\nlicense = \"MIT\"\n"})
    EXPECT_NE(manifest.find(line), std::string::npos) << line;
  EXPECT_TRUE(manifest.starts_with("# Glow Moss: a Vossik mod, started from the engine's template.\n"));
  // The id marker is also filled inside running text, such as the block's name.
  EXPECT_NE(manifest.find("`glow_moss:beacon`"), std::string::npos);
  EXPECT_EQ(header(read(*made / "init.lua")),
            "-- SPDX-FileCopyrightText: Glow Moss authors\n-- SPDX-License-Identifier: MIT\n");
  EXPECT_EQ(header(read(*made / "README.md")),
            "<!-- SPDX-FileCopyrightText: Glow Moss authors -->\n<!-- SPDX-License-Identifier: MIT -->\n");
  EXPECT_NE(read(*made / "README.md").find("\n# Glow Moss\n"), std::string::npos);
  EXPECT_NE(read(*made / "init.lua").find("\"Glow Moss is loaded: press the wave key, or place a beacon.\""),
            std::string::npos);

  // Every marker is filled in; the entries written as they are keep their bytes.
  for (const TemplateEntry& e : template_entries()) {
    SCOPED_TRACE(std::string(e.path));
    const std::string written = read(*made / e.path);
    if (e.substituted) {
      // No "{{" is left anywhere, so a marker that `substitute` does not know would fail here.
      EXPECT_EQ(written.find("{{"), std::string::npos);
    } else {
      EXPECT_EQ(written, std::string(reinterpret_cast<const char*>(e.bytes.data()), e.bytes.size()));
    }
  }
  // The copied API files match their sources on disk, not only the stored bytes.
  EXPECT_EQ(read(*made / "stubs/game.lua"), api_file("stubs/game.lua"));
  EXPECT_EQ(read(*made / "AGENTS.md"), api_file("AGENTS.md"));
}

// The stub and guide files are not substituted, so they keep the template's holder and MIT even
// while the mod's own headers change.
TEST(Create, ALicenceAndHolderRewriteTheModsOwnHeadersOnly) {
  TempDir into("vossik-scaffold");
  auto made = create(NewMod::with_defaults("glow_moss", {}, "Apache-2.0", "Ada"), into.path());
  ASSERT_TRUE(made) << made.error().message();
  EXPECT_EQ(header(read(*made / "init.lua")),
            "-- SPDX-FileCopyrightText: Ada\n-- SPDX-License-Identifier: Apache-2.0\n");
  EXPECT_EQ(header(read(*made / "README.md")),
            "<!-- SPDX-FileCopyrightText: Ada -->\n<!-- SPDX-License-Identifier: Apache-2.0 -->\n");
  EXPECT_NE(read(*made / "mod.toml").find("\nlicense = \"Apache-2.0\"\n"), std::string::npos);
  EXPECT_EQ(header(read(*made / "stubs/game.lua")),
            "-- SPDX-FileCopyrightText: Vossik engine authors\n-- SPDX-License-Identifier: MIT\n");
  EXPECT_EQ(header(read(*made / "AGENTS.md")),
            "<!-- SPDX-FileCopyrightText: Vossik engine authors -->\n<!-- SPDX-License-Identifier: MIT -->\n");
}

TEST(Create, ANameHoldingTheLicenceMarkerHasItReplacedAndCarriageReturnsAndTabsAreKept) {
  TempDir into("vossik-scaffold");
  // The name carries a marker, a tab and a carriage return, all of which `fit_field` allows; the
  // marker is filled because the name goes in before "{{LICENSE}}" is replaced.
  auto made = create(NewMod::with_defaults("a", "Moss {{LICENSE}}\t\r", "0BSD", {}), into.path());
  ASSERT_TRUE(made) << made.error().message();
  EXPECT_NE(read(*made / "mod.toml").find("\nname = \"Moss 0BSD\t\r\"\n"), std::string::npos);
  // Here the name's carriage return is followed by the template's line feed and still survives,
  // because CRLF was turned into LF before the name went in.
  EXPECT_NE(read(*made / "README.md").find("\n# Moss 0BSD\t\r\n"), std::string::npos);
  // The holder goes in after the markers were replaced, so it stands as it was given.
  EXPECT_EQ(header(read(*made / "init.lua")),
            "-- SPDX-FileCopyrightText: Moss {{LICENSE}}\t\r authors\n-- SPDX-License-Identifier: 0BSD\n");
}

TEST(Create, AMissingTargetDirectoryIsCreatedWithTheMod) {
  TempDir into("vossik-scaffold");
  // Two missing levels below the test directory.
  auto made = create(NewMod::with_defaults("a", {}, {}, {}), into.path() / "x" / "y");
  ASSERT_TRUE(made) << made.error().message();
  EXPECT_EQ(*made, into.path() / "x" / "y" / "a");
  // The default name for "a" is "A".
  EXPECT_NE(read(*made / "mod.toml").find("\nname = \"A\"\n"), std::string::npos);
}

// The template as stored: the order, the flags, the line ends and the two binary files.
TEST(Template, EightEntriesInOrderWithLfTextsAndHeaders) {
  const auto entries = template_entries();
  // Asserted first, so the loop below can index `expected` by the entries' count.
  ASSERT_EQ(entries.size(), 8u);
  const std::pair<const char*, bool> expected[] = {
      {"mod.toml", true},
      {"init.lua", true},
      {"README.md", true},
      {".luarc.json", true},
      {"textures/block.png", false},
      {"sounds/ping.wav", false},
      {"stubs/game.lua", false},
      {"AGENTS.md", false},
  };
  for (std::size_t i = 0; i < entries.size(); ++i) {
    EXPECT_EQ(entries[i].path, expected[i].first);
    EXPECT_EQ(entries[i].substituted, expected[i].second) << expected[i].first;
  }
  // Every text file is stored with LF ends only and ends with a line feed.
  for (const char* text : {"mod.toml", "init.lua", "README.md", ".luarc.json", "stubs/game.lua", "AGENTS.md"}) {
    const std::string s = stored(text);
    EXPECT_EQ(s.find('\r'), std::string::npos) << text;
    EXPECT_TRUE(s.ends_with('\n')) << text;
  }
  EXPECT_EQ(header(stored("init.lua")),
            "-- SPDX-FileCopyrightText: Vossik engine authors\n-- SPDX-License-Identifier: MIT\n");
  EXPECT_EQ(header(stored("README.md")),
            "<!-- SPDX-FileCopyrightText: Vossik engine authors -->\n<!-- SPDX-License-Identifier: MIT -->\n");
  EXPECT_EQ(stored("stubs/game.lua"), api_file("stubs/game.lua"));
  EXPECT_EQ(stored("AGENTS.md"), api_file("AGENTS.md"));
}

TEST(Template, LuarcHoldsItsKeysInOrderWithTwoSpaceIndent) {
  const std::string json = stored(".luarc.json");
  const char* keys[] = {"\n  \"$schema\": \"", "\n  \"runtime.version\": \"Lua 5.4\",\n",
                        "\n  \"workspace.library\": [\"stubs\"],\n", "\n  \"workspace.checkThirdParty\": false,\n",
                        "\n  \"diagnostics.globals\": [\"game\"]\n}\n"};
  std::size_t at = 0;
  for (const char* key : keys) {
    const std::size_t found = json.find(key);
    ASSERT_NE(found, std::string::npos) << key;
    EXPECT_GE(found, at) << key;
    at = found;
  }
  EXPECT_TRUE(json.starts_with("{\n"));
  // Seven line feeds: one after "{", one after each of the five keys, and one after "}".
  EXPECT_EQ(std::count(json.begin(), json.end(), '\n'), 7);
}

// Big-endian 32-bit read, the byte order PNG uses for chunk lengths, sizes and CRCs.
std::uint32_t be32(const std::string& s, std::size_t at) {
  return (std::uint32_t{static_cast<std::uint8_t>(s[at])} << 24) |
         (std::uint32_t{static_cast<std::uint8_t>(s[at + 1])} << 16) |
         (std::uint32_t{static_cast<std::uint8_t>(s[at + 2])} << 8) |
         std::uint32_t{static_cast<std::uint8_t>(s[at + 3])};
}

// Little-endian read of `bytes` bytes, as WAV stores its numbers: the bytes 0x10 0x00 give 16.
std::uint32_t le(const std::string& s, std::size_t at, int bytes) {
  std::uint32_t v = 0;
  for (int i = bytes - 1; i >= 0; --i) v = (v << 8) | static_cast<std::uint8_t>(s[at + static_cast<std::size_t>(i)]);
  return v;
}

TEST(Template, TheBlockFaceIsA106BytePngOfBorderFillCyanAndCore) {
  const std::string png = stored("textures/block.png");
  ASSERT_EQ(png.size(), 106u);
  ASSERT_EQ(png.substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
  // Chunks in order, each with a good CRC.
  std::vector<std::string> kinds;
  std::string idat;
  std::size_t at = 8;
  // Each chunk is 4 length bytes, 4 type bytes, `length` data bytes and a 4-byte CRC, hence the
  // step of 12 + length.
  while (at < png.size()) {
    ASSERT_LE(at + 12, png.size());
    const std::uint32_t length = be32(png, at);
    ASSERT_LE(at + 12 + length, png.size());
    const std::string kind = png.substr(at + 4, 4);
    // The CRC covers the type and the data, which is why the body starts at at + 4 and spans 4 +
    // length bytes.
    const std::string body = png.substr(at + 4, 4 + length);
    EXPECT_EQ(be32(png, at + 8 + length),
              crc32(0, reinterpret_cast<const Bytef*>(body.data()), static_cast<uInt>(body.size())))
        << kind;
    if (kind == "IHDR") {
      ASSERT_EQ(length, 13u);
      // The IHDR fields start at at + 8, just after the length and type.
      EXPECT_EQ(be32(png, at + 8), 16u);   // width
      EXPECT_EQ(be32(png, at + 12), 16u);  // height
      EXPECT_EQ(png[at + 16], 8);          // bit depth
      EXPECT_EQ(png[at + 17], 6);          // colour type: RGBA
      EXPECT_EQ(png[at + 18], 0);          // compression
      EXPECT_EQ(png[at + 19], 0);          // filter method
      EXPECT_EQ(png[at + 20], 0);          // not interlaced
    }
    // IDAT data is joined in case it spans several chunks; the order check below then allows only
    // one.
    if (kind == "IDAT") idat += png.substr(at + 8, length);
    kinds.push_back(kind);
    at += 12 + length;
  }
  EXPECT_EQ(kinds, (std::vector<std::string>{"IHDR", "IDAT", "IEND"}));

  // Each of the 16 rows is one filter byte plus 16 RGBA pixels of 4 bytes, 65 bytes in all, 1040
  // for the image, with one spare byte of room.
  std::vector<std::uint8_t> raw(16 * 65 + 1);
  uLongf size = raw.size();
  ASSERT_EQ(uncompress(raw.data(), &size, reinterpret_cast<const Bytef*>(idat.data()), idat.size()), Z_OK);
  ASSERT_EQ(size, 16u * 65u);
  for (int y = 0; y < 16; ++y) {
    // Filter type 0 on every row means the row's bytes are the pixels as stored.
    EXPECT_EQ(raw[static_cast<std::size_t>(y) * 65], 0) << "row " << y << " filter";
    for (int x = 0; x < 16; ++x) {
      // The fill colour by default. The border is the outer ring, the core is the 4x4 square at 6
      // to 9, and cyan is the 8x8 square at 4 to 11; the core is tested before cyan, so it wins.
      std::array<int, 3> rgb{150, 150, 158};
      if (x == 0 || x == 15 || y == 0 || y == 15)
        rgb = {110, 110, 120};
      else if (x >= 6 && x <= 9 && y >= 6 && y <= 9)
        rgb = {220, 255, 255};
      else if (x >= 4 && x <= 11 && y >= 4 && y <= 11)
        rgb = {90, 220, 230};
      // 65 bytes a row, then the filter byte, then 4 bytes a pixel: pixel (1,2) starts at 2*65 + 1
      // + 4 = 135.
      const std::size_t p = static_cast<std::size_t>(y) * 65 + 1 + static_cast<std::size_t>(x) * 4;
      EXPECT_EQ((std::array<int, 4>{raw[p], raw[p + 1], raw[p + 2], raw[p + 3]}),
                (std::array<int, 4>{rgb[0], rgb[1], rgb[2], 255}))
          << "pixel " << x << "," << y;
    }
  }
}

TEST(Template, TheSoundIsAFadingToneSampleForSample) {
  const std::string wav = stored("sounds/ping.wav");
  // A 44-byte header plus 2646 two-byte samples: 44 + 5292 = 5336.
  ASSERT_EQ(wav.size(), 5336u);
  EXPECT_EQ(wav.substr(0, 4), "RIFF");
  // The RIFF size counts everything after its first 8 bytes: 5336 - 8 = 5328.
  EXPECT_EQ(le(wav, 4, 4), 5328u);
  EXPECT_EQ(wav.substr(8, 8), "WAVEfmt ");
  EXPECT_EQ(le(wav, 16, 4), 16u);     // fmt size
  EXPECT_EQ(le(wav, 20, 2), 1u);      // PCM
  EXPECT_EQ(le(wav, 22, 2), 1u);      // one channel
  EXPECT_EQ(le(wav, 24, 4), 22050u);  // samples a second
  // 22050 samples a second times 2 bytes a sample.
  EXPECT_EQ(le(wav, 28, 4), 44100u);  // bytes a second
  EXPECT_EQ(le(wav, 32, 2), 2u);      // block align
  EXPECT_EQ(le(wav, 34, 2), 16u);     // bits a sample
  EXPECT_EQ(wav.substr(36, 4), "data");
  EXPECT_EQ(le(wav, 40, 4), 5292u);
  int mismatches = 0;
  // 2646 samples at 22050 a second last 0.12 s. Each sample is an 880 Hz sine at 0.6 of full
  // scale, faded by the square of a ramp from 1 to 0 and truncated toward zero.
  for (int n = 0; n < 2646; ++n) {
    const double fade = 1.0 - n / 2646.0;
    const auto expected = static_cast<std::int16_t>(
        std::trunc(0.6 * 32767.0 * std::sin(2.0 * std::numbers::pi * 880.0 * n / 22050.0) * (fade * fade)));
    // The two bytes are read unsigned, then cast to int16 to get the sign back.
    const auto got = static_cast<std::int16_t>(le(wav, 44 + 2 * static_cast<std::size_t>(n), 2));
    // Only the first four mismatches are reported, but every mismatch is counted.
    if (got != expected && ++mismatches < 5) ADD_FAILURE() << "sample " << n << ": " << got << " not " << expected;
  }
  EXPECT_EQ(mismatches, 0);
}

// Checks run in a temporary directory of their own, so that what they leave behind shows.
class CheckAlone : public ::testing::Test {
 protected:
  void SetUp() override {
    // Remembers a TMPDIR that was set, so TearDown can put it back; otherwise TearDown unsets it.
    if (const char* old = std::getenv("TMPDIR")) saved_ = old;
    ::setenv("TMPDIR", tmp_.path().c_str(), 1);
  }
  void TearDown() override {
    if (saved_)
      ::setenv("TMPDIR", saved_->c_str(), 1);
    else
      ::unsetenv("TMPDIR");
  }
  // What the checks left in the temporary directory.
  [[nodiscard]] std::vector<std::string> left() const { return listing(tmp_.path()); }

  // `tmp_` is the temporary directory check_alone sees; `work_` holds the mods and the victim
  // directory.
  TempDir tmp_{"vossik-scratch"};
  TempDir work_{"vossik-scaffold"};
  std::optional<std::string> saved_;
};

TEST_F(CheckAlone, PathsWithoutAPlainLastNameCannotBeChecked) {
  // For each of these, once "." parts and trailing separators are skipped, the last component is
  // the root, "..", or nothing at all.
  for (const char* path : {"/", "..", "mods/..", ".", "./"}) {
    auto report = check_alone(path);
    ASSERT_FALSE(report) << path;
    EXPECT_EQ(report.error(), "`" + std::string(path) + "` has no name to check under");
  }
  // Refused before mkdtemp, so nothing was made.
  EXPECT_TRUE(left().empty());
}

TEST_F(CheckAlone, AModThatCannotBeCopiedGivesTheCopyErrorAndLeavesNoScratch) {
  // Gets past plain_name and mkdtemp, but copy_tree fails on the missing source; the scratch is
  // removed all the same.
  auto report = check_alone(work_.path() / "missing");
  ASSERT_FALSE(report);
  EXPECT_EQ(report.error(), "cannot copy the mod out to check it: No such file or directory (os error 2)");
  EXPECT_TRUE(left().empty());
}

TEST_F(CheckAlone, OnlyTheNewModIsCheckedAmongOthersAndTheScratchIsRemoved) {
  work_.write("broken/mod.toml", "id = \"broken\"\nname = \"Broken\"\nversion = \"1.0.0\"\n");
  work_.write("broken/init.lua", "error('broken on purpose')\n");
  // A second mod with the new mod's id would make the set fail to resolve.
  work_.write("twin/mod.toml", "id = \"glow_moss\"\nname = \"Twin\"\nversion = \"9.0.0\"\n");
  work_.write("twin/init.lua", "\n");
  auto made = create(NewMod::with_defaults("glow_moss", {}, {}, {}), work_.path());
  ASSERT_TRUE(made) << made.error().message();

  // Through a trailing separator the last name is still the mod's.
  auto report = check_alone(made->string() + "/");
  ASSERT_TRUE(report) << report.error();
  // Only glow_moss loads: neither the broken mod nor the twin with the same id was in the copy.
  EXPECT_EQ(report->loaded, std::vector<std::string>{"glow_moss 0.1.0"});
  for (const auto& [name, reason] : report->failed) EXPECT_NE(name, "broken") << reason;
  EXPECT_TRUE(left().empty());
  // Removing the scratch leaves the mod itself untouched.
  EXPECT_TRUE(fs::exists(*made / "init.lua"));
}

TEST_F(CheckAlone, ALinkPlantedAtTheOldPredictableNameIsNeitherFollowedNorRemoved) {
  work_.write("mods/plain/mod.toml", "id = \"plain\"\nname = \"Plain\"\nversion = \"1.0.0\"\n");
  work_.write("mods/plain/init.lua", "game.register_block({ id = \"stone\" })\n");
  const fs::path victim = work_.path() / "victim";
  work_.write("victim/keep.txt", "precious");
  // A link at the name the pattern gives without mkdtemp's random suffix, pointing at a directory
  // with a file to keep.
  const fs::path planted = tmp_.path() / ("vossik-create-mod-plain-" + std::to_string(::getpid()));
  fs::create_directory_symlink(victim, planted);

  auto report = check_alone(work_.path() / "mods" / "plain");
  ASSERT_TRUE(report) << report.error();
  EXPECT_TRUE(report->passed());
  EXPECT_EQ(report->blocks, std::vector<std::string>{"plain:stone"});
  // The link and its target are unchanged, and the link is the only thing left in the temporary
  // directory, so the scratch was made elsewhere and then removed.
  EXPECT_TRUE(fs::is_symlink(planted));
  EXPECT_EQ(listing(victim), std::vector<std::string>{"keep.txt"});
  EXPECT_EQ(read(victim / "keep.txt"), "precious");
  EXPECT_EQ(left(), std::vector<std::string>{planted.filename().string()});
}

// Waits for `game.register_action`: the template's init.lua registers its action at load.
TEST_F(CheckAlone, ANewModFromTheTemplatePassesAndRegistersItsBeacon) {
  auto made = create(NewMod::with_defaults("glow_moss", {}, {}, {}), work_.path());
  ASSERT_TRUE(made) << made.error().message();
  auto report = check_alone(*made);
  ASSERT_TRUE(report) << report.error();
  for (const auto& [name, reason] : report->failed) ADD_FAILURE() << name << ": " << reason;
  EXPECT_EQ(report->loaded, std::vector<std::string>{"glow_moss 0.1.0"});
  // The template registers one block, under the new mod's id.
  EXPECT_EQ(report->blocks, std::vector<std::string>{"glow_moss:beacon"});
  // No warnings either, beyond the empty list of failures.
  EXPECT_TRUE(report->warnings.empty());
}

TEST(CopyTree, CopiesNestedFilesWithTheirModesAndFollowsLinksToFiles) {
  TempDir dir("vossik-copy");
  dir.write("from/a.txt", "a");
  dir.write("from/deep/er/b.bin", std::string("\0b", 2));
  // Read and execute for the owner only, so a copy made with default modes would differ.
  fs::permissions(dir.path() / "from/a.txt", fs::perms::owner_read | fs::perms::owner_exec);
  // A link to a file, which must be copied as a regular file holding the target's contents.
  fs::create_symlink(dir.path() / "from/a.txt", dir.path() / "from/link");
  // An empty directory, which must still appear in the copy.
  fs::create_directory(dir.path() / "from/empty");

  // `to/new` has a missing parent, which is made along the way.
  ASSERT_TRUE(copy_tree(dir.path() / "from", dir.path() / "to/new"));
  const fs::path to = dir.path() / "to/new";
  EXPECT_EQ(listing(to), (std::vector<std::string>{"a.txt", "deep/", "deep/er/", "deep/er/b.bin", "empty/", "link"}));
  EXPECT_EQ(read(to / "deep/er/b.bin"), std::string("\0b", 2));
  EXPECT_EQ(fs::status(to / "a.txt").permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_exec);
  EXPECT_FALSE(fs::is_symlink(to / "link"));
  EXPECT_EQ(read(to / "link"), "a");
}

TEST(CopyTree, AMissingSourceIsTheFirstError) {
  TempDir dir("vossik-copy");
  auto copied = copy_tree(dir.path() / "missing", dir.path() / "to");
  ASSERT_FALSE(copied);
  // The error comes from opening the directory iterator on the missing `from`, after `to` was
  // already made.
  EXPECT_EQ(copied.error(), std::errc::no_such_file_or_directory);
}

}  // namespace
}  // namespace vossik_server::scaffold
