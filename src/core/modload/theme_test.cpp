/*
 * Table tests for parse_colour, plus Theme::validate tests on file paths and on the order in which
 * failures are reported. theme_error reduces a validation to its bare reason, so each case can be
 * compared as a string.
 */
#include <gtest/gtest.h>

#include "core/modload/manifest.hpp"

namespace vossik_core::modload::manifest {
namespace {

TEST(ThemeColour, ParsesSixAndEightDigits) {
  using Rgba = std::array<std::uint8_t, 4>;
  // Accepted cases mix digit case and alpha; rejected ones have a wrong length, stray spaces, a
  // missing or doubled '#', or a non-hex digit.
  const std::pair<std::string_view, std::optional<Rgba>> cases[] = {
      {"#e8dcc0", Rgba{0xe8, 0xdc, 0xc0, 0xff}},
      {"#1A151280", Rgba{0x1a, 0x15, 0x12, 0x80}},
      {"#B08D57", Rgba{0xb0, 0x8d, 0x57, 0xff}},
      {"#000000", Rgba{0, 0, 0, 255}},
      {"#FFFFFF00", Rgba{255, 255, 255, 0}},
      {"#fff", std::nullopt},
      {"e8dcc0", std::nullopt},
      {"#e8dcc0 ", std::nullopt},
      {" #e8dcc0", std::nullopt},
      {"#e8dcgg", std::nullopt},
      {"#e8dcc0f", std::nullopt},
      {"#+8dcc0", std::nullopt},
      {"##e8dcc0", std::nullopt},
      {"", std::nullopt},
      {"#", std::nullopt},
  };
  for (const auto& [text, rgba] : cases) EXPECT_EQ(parse_colour(text), rgba) << text;
}

// Returns only the reason, without the mod prefix, and an empty string when the theme is valid.
std::string theme_error(const Theme& theme) {
  auto r = theme.validate("my_mod");
  return r ? "" : r.error().reason;
}

TEST(ThemeValidate, FilePaths) {
  const std::string kind = "is not a kind of file clients are sent";
  const std::string outside = "must be inside the mod's own directory";
  // An empty tail means the path is accepted. "..frame.png" passes because only a segment that is
  // exactly ".." leaves the directory.
  const std::pair<std::string_view, std::string> sheets[] = {
      {"fonts/title.ttf", ""},
      {"art/./frame.png", ""},
      {"..frame.png", ""},
      {"./frame.PNG", ""},
      {"a//b.jpeg", ""},
      {"frame.gltf", ""},
      {"fonts/title.lua", kind},
      {"", kind},
      {".png", kind},
      {"frame.", kind},
      {"frame", kind},
      {"art/button.png/..", kind},  // the kind of file is checked first
      {"../shared/frame.png", outside},
      {"/frame.png", outside},
      {"\\frame.png", outside},
      {"C:frame.png", outside},
      {"c:/frame.png", outside},
      {"art\\..\\frame.png", outside},
      {"art/../frame.png", outside},
  };
  for (const auto& [path, tail] : sheets) {
    Theme t;
    t.sheet = std::string(path);
    // Rebuilds the whole reason with the key and path quoted.
    const std::string expected = tail.empty() ? "" : "`sheet = \"" + std::string(path) + "\"` " + tail;
    EXPECT_EQ(theme_error(t), expected) << path;
  }
}

// Several faults are set at once and removed one by one, showing that text_font is reported before
// button and that file keys come before colours.
TEST(ThemeValidate, ReportsTheFirstFailureInKeyOrder) {
  Theme t;
  t.button = "b.lua";
  t.text_font = "../t.ttf";
  t.colours.text = "bad";
  EXPECT_EQ(theme_error(t), "`text_font = \"../t.ttf\"` must be inside the mod's own directory");
  t.text_font.reset();
  EXPECT_EQ(theme_error(t), "`button = \"b.lua\"` is not a kind of file clients are sent");
  t.button.reset();
  t.colours.accent = "#12";
  EXPECT_EQ(theme_error(t), "`colours.text = \"bad\"` is not `#rrggbb` or `#rrggbbaa`");
  t.colours.text.reset();
  EXPECT_EQ(theme_error(t), "`colours.accent = \"#12\"` is not `#rrggbb` or `#rrggbbaa`");
  t.colours.accent = "#123456";
  EXPECT_EQ(theme_error(t), "");

  Theme fonts;
  fonts.font = "x.wav";
  // A .wav font is accepted; only the kind of file is judged, not whether it is a font.
  auto err = fonts.validate("m");
  EXPECT_TRUE(err.has_value());
  fonts.font = "x.exe";
  err = fonts.validate("m");
  ASSERT_FALSE(err.has_value());
  // message() puts "mod `m` declares its theme wrongly: " before the bare reason.
  EXPECT_EQ(err.error().message(),
            "mod `m` declares its theme wrongly: `font = \"x.exe\"` is not a kind of file clients are sent");
}

}  // namespace
}  // namespace vossik_core::modload::manifest
