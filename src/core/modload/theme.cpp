/*
 * Checks a mod's theme settings and parses colour strings. Theme::validate checks the four file
 * keys in a fixed order. Each path must first be a kind of file clients are sent, and then must
 * stay inside the mod's directory. After that, each colour that is present must parse. The first
 * failure is returned as a bad_theme error naming the mod.
 */
#include <fmt/format.h>

#include "core/content.hpp"
#include "core/modload/manifest.hpp"

namespace vossik_core::modload::manifest {
namespace {

// Absolute, drive-prefixed, or stepping up with a ".." segment (either separator).
bool leaves_mod_directory(std::string_view path) {
  // A leading slash or backslash makes the path absolute.
  if (!path.empty() && (path[0] == '/' || path[0] == '\\')) return true;
  // A letter followed by ':' is a drive prefix, with or without a separator after it, e.g.
  // "C:frame.png".
  if (path.size() >= 2 && path[1] == ':' &&
      ((path[0] >= 'a' && path[0] <= 'z') || (path[0] >= 'A' && path[0] <= 'Z'))) {
    return true;
  }
  // Walks the segments between separators. A segment fails only if it is exactly "..", so
  // "..frame.png" passes. Because the loop runs while pos <= size, a trailing separator still
  // yields a final empty segment, and pos = size + 1 ends the loop.
  std::size_t pos = 0;
  while (pos <= path.size()) {
    std::size_t sep = path.find_first_of("/\\", pos);
    if (sep == std::string_view::npos) sep = path.size();
    if (path.substr(pos, sep - pos) == "..") return true;
    pos = sep + 1;
  }
  return false;
}

// Gives the digit's value 0 to 15, or -1 for any character that is not a hex digit.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::optional<std::array<std::uint8_t, 4>> parse_colour(std::string_view text) {
  // Only '#' followed by 6 or 8 digits is accepted; "#fff" and "#e8dcc0f" are rejected.
  if (text.empty() || text[0] != '#' || (text.size() != 7 && text.size() != 9)) return std::nullopt;
  // Every digit is checked before conversion, so byte_at never meets -1. A second '#' fails here.
  for (char c : text.substr(1)) {
    if (hex_value(c) < 0) return std::nullopt;
  }
  const auto byte_at = [&](std::size_t i) {
    return static_cast<std::uint8_t>(hex_value(text[i]) * 16 + hex_value(text[i + 1]));
  };
  // For example, "#1A151280" gives 0x1a, 0x15, 0x12, 0x80. With six digits, alpha is 255.
  return std::array<std::uint8_t, 4>{byte_at(1), byte_at(3), byte_at(5),
                                     text.size() == 9 ? byte_at(7) : std::uint8_t{255}};
}

Result<void> Theme::validate(std::string_view mod_id) const {
  const std::pair<std::string_view, const std::optional<std::string>*> files[] = {
      {"font", &font}, {"text_font", &text_font}, {"sheet", &sheet}, {"button", &button}};
  // Absent keys are skipped. The kind check runs before the directory check, so
  // "art/button.png/.." fails on its kind.
  for (const auto& [key, value] : files) {
    if (!*value) continue;
    const std::string& path = **value;
    if (!content::is_distributable(std::filesystem::path(path))) {
      return std::unexpected(ManifestError::bad_theme(
          std::string(mod_id), fmt::format("`{} = \"{}\"` is not a kind of file clients are sent", key, path)));
    }
    if (leaves_mod_directory(path)) {
      return std::unexpected(ManifestError::bad_theme(
          std::string(mod_id), fmt::format("`{} = \"{}\"` must be inside the mod's own directory", key, path)));
    }
  }
  const std::pair<std::string_view, const std::optional<std::string>*> colour_keys[] = {
      {"text", &colours.text},
      {"heading", &colours.heading},
      {"background", &colours.background},
      {"button", &colours.button},
      {"accent", &colours.accent}};
  // Colours are checked only after every file key has passed.
  for (const auto& [key, value] : colour_keys) {
    if (*value && !parse_colour(**value)) {
      return std::unexpected(ManifestError::bad_theme(
          std::string(mod_id), fmt::format("`colours.{} = \"{}\"` is not `#rrggbb` or `#rrggbbaa`", key, **value)));
    }
  }
  return {};
}

}  // namespace vossik_core::modload::manifest
