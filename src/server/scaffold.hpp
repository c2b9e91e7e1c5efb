// The mod scaffold: a new mod written from the template the executable carries, then checked
// by itself the way the mods check would check a directory.
//
// `NewMod::with_defaults` fills in the new mod's description, `create` writes the template
// into a new directory named after the id with the id, name, licence and holder filled into
// its text files, and `check_alone` runs the mods check over a private copy of that one
// directory. Nothing here prints or logs: every outcome is returned to the caller. A
// directory that already exists is never written into.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "core/error.hpp"
#include "server/checkmods.hpp"

namespace vossik_server::scaffold {

// The description of the mod to write.
struct NewMod {
  std::string id;         // as typed
  std::string name;       // the display name
  std::string license;    // an SPDX licence identifier
  std::string copyright;  // the copyright holder

  // The name defaults to `title_of(id)`, the licence to "MIT" and the holder to the name
  // followed by " authors". Never fails and does not test the id.
  static NewMod with_defaults(std::string id, std::optional<std::string> name, std::optional<std::string> license,
                              std::optional<std::string> copyright);
};

class ScaffoldError final : public vossik_core::Error {
 public:
  enum class Kind { NotAnId, BadField, Exists, Write };

  static ScaffoldError not_an_id(std::string id) { return {Kind::NotAnId, std::move(id), {}}; }
  // `label` is "name", "licence" or "copyright holder".
  static ScaffoldError bad_field(std::string label) { return {Kind::BadField, std::move(label), {}}; }
  static ScaffoldError exists(std::filesystem::path dir) { return {Kind::Exists, {}, std::move(dir)}; }
  static ScaffoldError write(std::filesystem::path path, std::string io_error) {
    return {Kind::Write, std::move(io_error), std::move(path)};
  }

  [[nodiscard]] Kind kind() const { return kind_; }
  // The id of `NotAnId`, the label of `BadField`, the I/O error of `Write`.
  [[nodiscard]] const std::string& text() const { return text_; }
  // The directory of `Exists`, the path of `Write`.
  [[nodiscard]] const std::filesystem::path& path() const { return path_; }
  [[nodiscard]] std::string message() const override;

 private:
  ScaffoldError(Kind kind, std::string text, std::filesystem::path path)
      : kind_(kind), text_(std::move(text)), path_(std::move(path)) {}
  Kind kind_;
  std::string text_;
  std::filesystem::path path_;
};

// The display name made from an id: the pieces between underscores, empty ones dropped,
// each with its first letter in upper case, joined by one space ("glow_moss" is "Glow Moss").
[[nodiscard]] std::string title_of(std::string_view id);

// Writes the template for `new_mod` into `into` joined with the id, creating `into` when it is
// missing. Answers the new directory. Fails before writing anything when the id, name,
// licence or holder is unfit or the directory exists; a write that fails part way leaves
// what was written.
[[nodiscard]] std::expected<std::filesystem::path, ScaffoldError> create(const NewMod& new_mod,
                                                                         const std::filesystem::path& into);

// Runs the mods check over a copy of `mod_dir` alone, made in a private scratch directory
// that is removed afterwards, so that no mod beside it can change the result. Answers the
// check's report, or why the check could not run.
[[nodiscard]] std::expected<checkmods::CheckReport, std::string> check_alone(const std::filesystem::path& mod_dir);

// Copies the tree at `from` to `to` (created with its missing parents): directories by the
// same procedure, anything else as a file with its contents and permission bits, following
// links. Answers the first I/O error.
[[nodiscard]] std::expected<void, std::error_code> copy_tree(const std::filesystem::path& from,
                                                             const std::filesystem::path& to);

}  // namespace vossik_server::scaffold
