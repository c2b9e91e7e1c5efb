// Mod manifests ("mod.toml"): reading and validating them, the rules for mod ids,
// requirement entries and world options, the mod theme, and the scan of a mods directory.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/error.hpp"
#include "core/semver.hpp"

namespace vossik_core::modload::manifest {

class ManifestError final : public ErrorWithSource {
 public:
  enum class Kind {
    ConflictsWithItself,  // id
    Read,                 // path (the manifest file); the I/O error is the cause
    Parse,                // path (the manifest file); the TOML reader's error is the cause
    BadId,                // path (the mod directory), id (the offending text)
    BadTheme,             // id, reason
    BadWorldOption,       // id, subject (the option's id), reason
    BadSetting,           // id, subject (the setting's id), reason
    BadVersion,           // id, subject (the version as written)
    BadRequirement,       // id, subject (the entry as written)
    MissingEntry,         // id, path (the mod directory)
    Scan,                 // path (the mods directory); the I/O error is the cause
  };

  Kind kind;
  std::string id;
  std::filesystem::path path;
  std::string subject;
  std::string reason;

  static ManifestError conflicts_with_itself(std::string id);
  static ManifestError read(std::filesystem::path manifest, ErrorPtr cause);
  static ManifestError parse(std::filesystem::path manifest, ErrorPtr cause);
  static ManifestError bad_id(std::filesystem::path dir, std::string id);
  static ManifestError bad_theme(std::string id, std::string reason);
  static ManifestError bad_world_option(std::string id, std::string option, std::string reason);
  static ManifestError bad_setting(std::string id, std::string setting, std::string reason);
  static ManifestError bad_version(std::string id, std::string version);
  static ManifestError bad_requirement(std::string id, std::string requirement);
  static ManifestError missing_entry(std::string id, std::filesystem::path dir);
  static ManifestError scan(std::filesystem::path mods_dir, ErrorPtr cause);

  [[nodiscard]] std::string message() const override;

 private:
  explicit ManifestError(Kind k) : kind(k) {}
};

template <class T>
using Result = std::expected<T, ManifestError>;

// The answer of one world option for a world.
struct WorldOptionValue {
  struct Toggle {
    bool on;
    friend bool operator==(const Toggle&, const Toggle&) = default;
  };
  struct Choice {
    std::string text;
    friend bool operator==(const Choice&, const Choice&) = default;
  };
  std::variant<Toggle, Choice> value;
  friend bool operator==(const WorldOptionValue&, const WorldOptionValue&) = default;
};

// The fields shared by a world option and a player setting. Without `options` the
// declaration is a toggle and `default_` is 0 (off) or 1 (on); with options it is a choice
// and `default_` is the one-based position of the preselected option.
struct Declaration {
  std::string id;
  std::string name;
  std::string description;
  std::vector<std::string> options;
  std::uint32_t default_ = 0;  // the key `default`
  friend bool operator==(const Declaration&, const Declaration&) = default;
};

// An option chosen once when a world is made.
struct WorldOption : Declaration {
  // The value scripts read, from the text the world stored under the option's key.
  [[nodiscard]] WorldOptionValue resolve(std::optional<std::string_view> chosen) const;
};

// A player setting shown under the mod.
struct ManifestSetting : Declaration {};

struct ThemeColours {
  std::optional<std::string> text;
  std::optional<std::string> heading;
  std::optional<std::string> background;
  std::optional<std::string> button;
  std::optional<std::string> accent;
  friend bool operator==(const ThemeColours&, const ThemeColours&) = default;
};

// The mod's look for the client's own screens: file paths relative to the mod directory and
// colours, kept as written.
struct Theme {
  std::optional<std::string> font;
  std::optional<std::string> text_font;
  std::optional<std::string> sheet;
  std::optional<std::string> button;
  ThemeColours colours;

  // The first bad file path or colour, as `BadTheme`.
  [[nodiscard]] Result<void> validate(std::string_view mod_id) const;
  friend bool operator==(const Theme&, const Theme&) = default;
};

// "#rrggbb" or "#rrggbbaa" (either letter case) as red, green, blue, alpha; alpha 255 when
// absent.
[[nodiscard]] std::optional<std::array<std::uint8_t, 4>> parse_colour(std::string_view text);

struct ModManifest {
  std::string id;
  std::string name;
  std::string version;
  std::vector<std::string> depends;
  std::vector<std::string> optional_depends;
  std::vector<std::string> provides;
  std::vector<std::string> conflicts;
  bool reference = false;
  std::string description;
  std::string license;
  std::vector<WorldOption> world_option;
  std::vector<ManifestSetting> setting;
  std::optional<Theme> theme;

  // Reads "mod.toml" in `dir` and validates it.
  [[nodiscard]] static Result<ModManifest> load(const std::filesystem::path& dir);
  // Reads manifest text without validating it; failures are `Parse` naming `manifest_path`.
  [[nodiscard]] static Result<ModManifest> parse(std::string_view text, const std::filesystem::path& manifest_path);
  // The first rule the manifest breaks; `dir` is the mod directory.
  [[nodiscard]] Result<void> validate(const std::filesystem::path& dir) const;
};

// Lowercase ASCII letter first, then lowercase ASCII letters, digits and "_".
[[nodiscard]] bool is_valid_id(std::string_view text);

struct Requirement {
  std::string id;
  semver::VersionReq req;
};

// A requirement entry: a mod id, optionally followed by white space and a version
// requirement; an id alone accepts any version.
[[nodiscard]] std::optional<Requirement> parse_requirement(std::string_view entry);

// One mod found by a scan.
struct DiscoveredMod {
  ModManifest manifest;
  std::filesystem::path path;  // the mods directory as given, joined with the entry's name
};

// Every mod of a mods directory, sorted by id, or the first error.
[[nodiscard]] Result<std::vector<DiscoveredMod>> scan_directory(const std::filesystem::path& mods_dir);

}  // namespace vossik_core::modload::manifest
