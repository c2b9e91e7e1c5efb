/*
 * Reads a mod directory's "mod.toml" and checks it. `load` reads the file's bytes with POSIX
 * calls, rejects text that is not UTF-8, and parses it with the tomlx wrappers into a
 * `ModManifest`. That parse stage fails only on TOML syntax, keys outside each table's allowed
 * list, wrong value types or missing required keys. `validate` then applies the content rules in a
 * fixed order and stops at the first one broken; `init.lua` is checked last. Every failure is a
 * `ManifestError` whose kind decides which fields `message` prints; I/O and parser errors ride
 * along as its cause.
 */
#include "core/modload/manifest.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <set>

#include <fmt/format.h>

#include "core/compact.hpp"
#include "core/text.hpp"
#include "core/tomlx.hpp"

namespace vossik_core::modload::manifest {
namespace {

// Shared by `check_declaration` and `ManifestError::message`, so a bad mod id, alias or
// declaration id all explain the rule in the same words.
constexpr std::string_view kIdRule =
    "ids must be lowercase, start with a letter, and contain only letters, digits and underscores";

// Turns an errno value into the `strerror` text followed by the number; for example, a missing
// file gives "No such file or directory (os error 2)", which is what the read-failure test
// expects.
ErrorPtr os_error(int code) {
  return std::make_shared<const MessageError>(fmt::format("{} (os error {})", std::strerror(code), code));
}

// The whole file as text; an I/O failure or bytes that are not UTF-8 give the cause.
std::expected<std::string, ErrorPtr> read_text(const std::filesystem::path& path) {
  // `O_CLOEXEC` keeps the descriptor out of any program this process later starts with exec; the
  // loop below reads until `read` reports end of file with 0.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(os_error(errno));
  std::string out;
  char buf[16384];
  while (true) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      // A read interrupted by a signal has consumed nothing, so the same call is simply retried.
      if (errno == EINTR) continue;
      // errno is copied before `close`, because `close` may overwrite it.
      const int code = errno;
      ::close(fd);
      return std::unexpected(os_error(code));
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  // The UTF-8 check runs on the whole text after reading. A bad byte anywhere therefore surfaces
  // as a `Read` error and never reaches the TOML parser.
  if (!text::is_valid_utf8(out)) {
    return std::unexpected(std::make_shared<const MessageError>("stream did not contain valid UTF-8"));
  }
  return out;
}

// Fills the fields shared by world options and settings. `id` and `name` are required;
// `description` defaults to empty and `default` to 0. `default` must fit a `std::uint32_t`, so -1
// or 4294967296 fail as parse errors.
template <class D>
tomlx::Result<D> read_declaration(const tomlx::Table& t) {
  D d;
  d.id = VOSSIK_TRY(t.string("id"));
  d.name = VOSSIK_TRY(t.string("name"));
  d.description = VOSSIK_TRY(t.string_or("description", ""));
  d.options = VOSSIK_TRY(t.strings("options"));
  d.default_ = VOSSIK_TRY(t.integer_or<std::uint32_t>("default", 0));
  return d;
}

template <class D>
tomlx::Result<std::vector<D>> read_declarations(const tomlx::Table& root, std::string_view key) {
  std::vector<D> out;
  // Each entry of the array of tables under `key` may only use these five keys. An absent key
  // yields no entries, which is how a minimal manifest ends up with empty lists.
  for (const tomlx::Table& t : VOSSIK_TRY(root.tables(key, {"id", "name", "description", "options", "default"}))) {
    out.push_back(VOSSIK_TRY(read_declaration<D>(t)));
  }
  return out;
}

// No `[theme]` table means no theme. A `[theme.colours]` table alone still creates a theme,
// because TOML makes the parent table implicitly. Values are stored as written; their rules are
// applied by `Theme::validate`.
tomlx::Result<std::optional<Theme>> read_theme(const tomlx::Table& root) {
  auto table = VOSSIK_TRY(root.table("theme", {"font", "text_font", "sheet", "button", "colours"}));
  if (!table) return std::optional<Theme>{};
  Theme theme;
  theme.font = VOSSIK_TRY(table->optional_string("font"));
  theme.text_font = VOSSIK_TRY(table->optional_string("text_font"));
  theme.sheet = VOSSIK_TRY(table->optional_string("sheet"));
  theme.button = VOSSIK_TRY(table->optional_string("button"));
  auto colours = VOSSIK_TRY(table->table("colours", {"text", "heading", "background", "button", "accent"}));
  if (colours) {
    theme.colours.text = VOSSIK_TRY(colours->optional_string("text"));
    theme.colours.heading = VOSSIK_TRY(colours->optional_string("heading"));
    theme.colours.background = VOSSIK_TRY(colours->optional_string("background"));
    theme.colours.button = VOSSIK_TRY(colours->optional_string("button"));
    theme.colours.accent = VOSSIK_TRY(colours->optional_string("accent"));
  }
  return std::optional<Theme>(std::move(theme));
}

// The first failing read, in field order, ends the parse. Top-level keys outside this list, such
// as `author`, are rejected.
tomlx::Result<ModManifest> read_manifest(std::string_view text) {
  const toml::table doc = VOSSIK_TRY(tomlx::parse(text));
  const tomlx::Table root = VOSSIK_TRY(
      tomlx::Table::open(doc, {"id", "name", "version", "depends", "optional_depends", "provides", "conflicts",
                               "reference", "description", "license", "world_option", "setting", "theme"}));
  ModManifest m;
  m.id = VOSSIK_TRY(root.string("id"));
  m.name = VOSSIK_TRY(root.string("name"));
  m.version = VOSSIK_TRY(root.string("version"));
  m.depends = VOSSIK_TRY(root.strings("depends"));
  m.optional_depends = VOSSIK_TRY(root.strings("optional_depends"));
  m.provides = VOSSIK_TRY(root.strings("provides"));
  m.conflicts = VOSSIK_TRY(root.strings("conflicts"));
  m.reference = VOSSIK_TRY(root.boolean_or("reference", false));
  m.description = VOSSIK_TRY(root.string_or("description", ""));
  m.license = VOSSIK_TRY(root.string_or("license", ""));
  m.world_option = VOSSIK_TRY(read_declarations<WorldOption>(root, "world_option"));
  m.setting = VOSSIK_TRY(read_declarations<ManifestSetting>(root, "setting"));
  m.theme = VOSSIK_TRY(read_theme(root));
  return m;
}

// The reason a declaration is wrong, or nothing; a good id joins `seen`.
std::optional<std::string_view> check_declaration(const Declaration& d, std::set<std::string>& seen) {
  if (!is_valid_id(d.id)) return kIdRule;
  if (text::trim(d.name).empty()) return "it needs a `name` for the screen to show";
  for (const std::string& option : d.options) {
    if (text::trim(option).empty()) return "an option's text cannot be empty";
  }
  if (d.options.empty()) {
    if (d.default_ > 1) return "a toggle's `default` is 0 or 1";
  } else if (d.default_ == 0 || d.default_ > d.options.size()) {
    return "`default` is a one-based index into `options`, so it must be at least 1 and at most their count";
  }
  // `insert` returns false in `.second` when the id is already present. `validate` keeps separate
  // sets for world options and settings, so one id may name both.
  if (!seen.insert(d.id).second) return "declared twice";
  return std::nullopt;
}

}  // namespace

// Each factory sets only the fields its kind documents. The constructor is private, so these
// factories are the only way to build the error.
ManifestError ManifestError::conflicts_with_itself(std::string id) {
  ManifestError e(Kind::ConflictsWithItself);
  e.id = std::move(id);
  return e;
}
ManifestError ManifestError::read(std::filesystem::path manifest, ErrorPtr cause) {
  ManifestError e(Kind::Read);
  e.path = std::move(manifest);
  e.set_cause(std::move(cause));
  return e;
}
ManifestError ManifestError::parse(std::filesystem::path manifest, ErrorPtr cause) {
  ManifestError e(Kind::Parse);
  e.path = std::move(manifest);
  e.set_cause(std::move(cause));
  return e;
}
ManifestError ManifestError::bad_id(std::filesystem::path dir, std::string id) {
  ManifestError e(Kind::BadId);
  e.path = std::move(dir);
  e.id = std::move(id);
  return e;
}
ManifestError ManifestError::bad_theme(std::string id, std::string reason) {
  ManifestError e(Kind::BadTheme);
  e.id = std::move(id);
  e.reason = std::move(reason);
  return e;
}
ManifestError ManifestError::bad_world_option(std::string id, std::string option, std::string reason) {
  ManifestError e(Kind::BadWorldOption);
  e.id = std::move(id);
  e.subject = std::move(option);
  e.reason = std::move(reason);
  return e;
}
ManifestError ManifestError::bad_setting(std::string id, std::string setting, std::string reason) {
  ManifestError e(Kind::BadSetting);
  e.id = std::move(id);
  e.subject = std::move(setting);
  e.reason = std::move(reason);
  return e;
}
ManifestError ManifestError::bad_version(std::string id, std::string version) {
  ManifestError e(Kind::BadVersion);
  e.id = std::move(id);
  e.subject = std::move(version);
  return e;
}
ManifestError ManifestError::bad_requirement(std::string id, std::string requirement) {
  ManifestError e(Kind::BadRequirement);
  e.id = std::move(id);
  e.subject = std::move(requirement);
  return e;
}
ManifestError ManifestError::missing_entry(std::string id, std::filesystem::path dir) {
  ManifestError e(Kind::MissingEntry);
  e.id = std::move(id);
  e.path = std::move(dir);
  return e;
}
ManifestError ManifestError::scan(std::filesystem::path mods_dir, ErrorPtr cause) {
  ManifestError e(Kind::Scan);
  e.path = std::move(mods_dir);
  e.set_cause(std::move(cause));
  return e;
}

// Paths go through `text::display_path`; the tests show that bytes which are not UTF-8 come out as
// U+FFFD. The text after the switch covers an enum value outside the listed kinds.
std::string ManifestError::message() const {
  const std::string p = text::display_path(path);
  switch (kind) {
    case Kind::ConflictsWithItself: return fmt::format("mod `{}` lists itself in `conflicts`", id);
    case Kind::Read: return fmt::format("could not read `{}`", p);
    case Kind::Parse: return fmt::format("could not parse `{}`", p);
    case Kind::BadId: return fmt::format("mod at `{}` has id `{}`: {}", p, id, kIdRule);
    case Kind::BadTheme: return fmt::format("mod `{}` declares its theme wrongly: {}", id, reason);
    case Kind::BadWorldOption:
      return fmt::format("mod `{}` declares world option `{}` wrongly: {}", id, subject, reason);
    case Kind::BadSetting: return fmt::format("mod `{}` declares setting `{}` wrongly: {}", id, subject, reason);
    case Kind::BadVersion: return fmt::format("mod `{}` has version `{}`, which is not valid semver", id, subject);
    case Kind::BadRequirement:
      return fmt::format("mod `{}` declares dependency `{}`, which is not a valid requirement", id, subject);
    case Kind::MissingEntry: return fmt::format("mod `{}` at `{}` has no {}", id, p, "init.lua");
    case Kind::Scan: return fmt::format("could not scan mod directory `{}`", p);
  }
  return "invalid mod manifest";
}

// The first-character test also rejects the empty string. Bytes of 0x80 and above fail the range
// checks, so "café" in UTF-8 is invalid, and so is an embedded NUL.
bool is_valid_id(std::string_view text) {
  if (text.empty() || text[0] < 'a' || text[0] > 'z') return false;
  for (char c : text) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_')) return false;
  }
  return true;
}

// The entry is split at its first white space, which the tests show includes tab, U+00A0 and
// U+3000. Everything after the split is trimmed and parsed as a version requirement. With no white
// space, the whole entry is the id and any version is accepted. For example, "core>=0.1" fails
// because the id would be "core>=0.1", and "core 1 2" fails because "1 2" is not a requirement.
std::optional<Requirement> parse_requirement(std::string_view entry) {
  const std::string_view trimmed = text::trim(entry);
  const std::size_t space = text::find_white_space(trimmed);
  std::string_view id = trimmed;
  std::string_view req_text = "*";
  if (space != std::string_view::npos) {
    id = trimmed.substr(0, space);
    req_text = text::trim(trimmed.substr(space));
  }
  if (!is_valid_id(id)) return std::nullopt;
  auto req = semver::VersionReq::parse(req_text);
  if (!req) return std::nullopt;
  return Requirement{std::string(id), std::move(*req)};
}

// Does not rely on `validate`. For a toggle, only exactly "true" or "false" override the default.
// For a choice, only an exact, case-sensitive match is taken; otherwise the one-based `default_`
// is used, with 0 or an out-of-range value falling back to the first option. For example, options
// Forest, Desert, Tundra with default 2 give index 1, Desert; default 9 gives index 8, which is
// past the end, so Forest.
WorldOptionValue WorldOption::resolve(std::optional<std::string_view> chosen) const {
  if (options.empty()) {
    if (chosen == "true") return {WorldOptionValue::Toggle{true}};
    if (chosen == "false") return {WorldOptionValue::Toggle{false}};
    return {WorldOptionValue::Toggle{default_ != 0}};
  }
  if (chosen) {
    for (const std::string& option : options) {
      if (option == *chosen) return {WorldOptionValue::Choice{option}};
    }
  }
  std::size_t index = default_ == 0 ? 0 : default_ - 1;
  if (index >= options.size()) index = 0;
  return {WorldOptionValue::Choice{options[index]}};
}

Result<ModManifest> ModManifest::parse(std::string_view text, const std::filesystem::path& manifest_path) {
  auto m = read_manifest(text);
  // The tomlx error becomes a shared cause under a `Parse` error that names the manifest file.
  if (!m) return std::unexpected(ManifestError::parse(manifest_path, share_error(std::move(m).error())));
  return std::move(*m);
}

// Read, then parse, then validate. Each step's error is returned as it is, so the kind tells which
// stage failed.
Result<ModManifest> ModManifest::load(const std::filesystem::path& dir) {
  const std::filesystem::path manifest_path = dir / "mod.toml";
  auto text = read_text(manifest_path);
  if (!text) return std::unexpected(ManifestError::read(manifest_path, std::move(text).error()));
  ModManifest m = VOSSIK_TRY(parse(*text, manifest_path));
  VOSSIK_TRY_VOID(m.validate(dir));
  return m;
}

// Order of checks: id, version, `depends` entries then `optional_depends` entries, `provides`,
// `conflicts`, world options, settings, theme, and finally `init.lua`. A manifest with several
// faults reports the earliest in this order. `provides` and `depends` may name the mod itself;
// only `conflicts` may not.
Result<void> ModManifest::validate(const std::filesystem::path& dir) const {
  if (!is_valid_id(id)) return std::unexpected(ManifestError::bad_id(dir, id));
  if (!semver::Version::parse(version)) return std::unexpected(ManifestError::bad_version(id, version));
  // Looping over pointers to both lists keeps every `depends` entry ahead of any
  // `optional_depends` entry in the report.
  for (const auto* list : {&depends, &optional_depends}) {
    for (const std::string& entry : *list) {
      if (!parse_requirement(entry)) return std::unexpected(ManifestError::bad_requirement(id, entry));
    }
  }
  for (const std::string& alias : provides) {
    if (!is_valid_id(alias)) return std::unexpected(ManifestError::bad_id(dir, alias));
  }
  for (const std::string& other : conflicts) {
    if (!is_valid_id(other)) return std::unexpected(ManifestError::bad_id(dir, other));
    if (other == id) return std::unexpected(ManifestError::conflicts_with_itself(id));
  }
  std::set<std::string> seen_options;
  for (const WorldOption& option : world_option) {
    if (auto reason = check_declaration(option, seen_options)) {
      return std::unexpected(ManifestError::bad_world_option(id, option.id, std::string(*reason)));
    }
  }
  std::set<std::string> seen_settings;
  for (const ManifestSetting& s : setting) {
    if (auto reason = check_declaration(s, seen_settings)) {
      return std::unexpected(ManifestError::bad_setting(id, s.id, std::string(*reason)));
    }
  }
  if (theme) VOSSIK_TRY_VOID(theme->validate(id));
  // `is_regular_file` follows symlinks, so a link to a file passes while a directory or a dangling
  // link does not. The `error_code` overload turns a filesystem error into `false`, and so into
  // `MissingEntry`, instead of throwing.
  std::error_code ec;
  if (!std::filesystem::is_regular_file(dir / "init.lua", ec)) {
    return std::unexpected(ManifestError::missing_entry(id, dir));
  }
  return {};
}

}  // namespace vossik_core::modload::manifest
