/*
 * Writes a new mod directory from the embedded template, and checks one mod directory on its own.
 * `create` validates the id and the three text fields, refuses anything already at the target, and
 * makes the directory with an exclusive mkdir. It then walks `template_entries()` in order:
 * flagged entries pass through `substitute`, and each entry is written by `write_file`.
 * `check_alone` takes the last plain component from `plain_name`, makes a fresh mkdtemp directory
 * under TMPDIR or /tmp, copies the mod there with `copy_tree`, runs `checkmods::check` over that
 * scratch directory, and removes it whatever the outcome.
 */
#include "server/scaffold.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

#include <fmt/format.h>

#include "core/modload/manifest.hpp"
#include "core/text.hpp"
#include "server/scaffold/template.hpp"

namespace vossik_server::scaffold {

namespace fs = std::filesystem;

namespace {

// The holder the template's own files name in their copyright header.
constexpr std::string_view TEMPLATE_HOLDER = "Vossik engine authors";
// The prefixes `substitute` searches for: a header value is rewritten only where it directly
// follows one of these, so the same words elsewhere in a file stay as they are.
constexpr std::string_view COPYRIGHT_HEADER = "SPDX-FileCopyrightText: ";
constexpr std::string_view LICENSE_HEADER = "SPDX-License-Identifier: ";

// Message and number together, as in "No such file or directory (os error 2)", so a caller can
// show both without its own formatting.
std::string io_text(const std::error_code& ec) { return fmt::format("{} (os error {})", ec.message(), ec.value()); }

// Reads errno at the moment of the call, so it must run before any other call that may change
// errno; `write_file` calls it before `close` for that reason.
std::error_code last_error() { return {errno, std::system_category()}; }

// Replaces non-overlapping occurrences from left to right into a new string, so text inserted from
// `to` is never searched again; replacing "{{A}}" by "{{A}}x" in "{{A}}" gives "{{A}}x" and stops.
void replace_all(std::string& text, std::string_view from, std::string_view to) {
  std::string out;
  out.reserve(text.size());
  std::size_t at = 0;
  // Each search resumes at `at`, just past the previous hit.
  for (std::size_t hit = text.find(from); hit != std::string::npos; hit = text.find(from, at)) {
    out.append(text, at, hit - at);
    out += to;
    at = hit + from.size();
  }
  // Copies what follows the last hit, or the whole text when there was none.
  out.append(text, at);
  text = std::move(out);
}

// White space as Unicode counts it: the ASCII kind and the spaces and separators above it.
bool is_white_space(char32_t c) {
  // 0x09 to 0x0D covers tab, line feed, vertical tab, form feed and carriage return.
  return c == ' ' || (c >= 0x09 && c <= 0x0D) || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// Whether `text` holds anything but white space. A byte that starts no well-formed sequence
// counts as something.
bool has_content(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    const auto lead = static_cast<unsigned char>(text[i]);
    // Sequence length from the lead byte: below 0x80 one byte, 0xC0 and up two, 0xE0 and up three,
    // 0xF0 and up four; a continuation byte (0x80 to 0xBF) as a lead gives 0.
    const std::size_t length = lead < 0x80 ? 1 : lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 0;
    // A stray continuation byte, or a sequence cut off at the end of the text, counts as content
    // and returns true at once.
    if (length == 0 || i + length > text.size()) return true;
    // Keeps the payload bits of the lead byte: the mask 0x7F >> length is 0x1F for two bytes, 0x0F
    // for three and 0x07 for four.
    char32_t c = length == 1 ? lead : (lead & (0x7F >> length));
    // Appends six bits from each following byte; "\xE3\x80\x80" gives 3, then 0xC0, then 0x3000,
    // which is white space.
    for (std::size_t k = 1; k < length; ++k) c = (c << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
    if (!is_white_space(c)) return true;
    i += length;
  }
  // Empty text, or text of white space only, has no content.
  return false;
}

// One line, not empty once trimmed, no double quote. A carriage return or a tab is allowed.
bool fit_field(std::string_view value) {
  // The line-feed and quote tests come before the content test; a carriage return or a tab passes
  // here and is judged only as white space.
  if (value.find('\n') != std::string_view::npos || value.find('"') != std::string_view::npos) return false;
  return has_content(value);
}

// Decodes the stored bytes leniently, turns CRLF into LF, fills the three markers and then
// rewrites the two header values. Markers are filled before the holder goes in, so "{{LICENSE}}"
// inside a name becomes the licence, while the same marker inside a holder stays literal.
std::string substitute(std::span<const std::uint8_t> stored, const NewMod& m) {
  std::string text =
      vossik_core::text::lossy_utf8(std::string_view(reinterpret_cast<const char*>(stored.data()), stored.size()));
  // CRLF is replaced first, so a stored file with CRLF ends still comes out with LF only; a
  // carriage return brought in later by a field is kept.
  replace_all(text, "\r\n", "\n");
  replace_all(text, "{{MOD_ID}}", m.id);
  replace_all(text, "{{MOD_NAME}}", m.name);
  replace_all(text, "{{LICENSE}}", m.license);
  replace_all(text, fmt::format("{}{}", COPYRIGHT_HEADER, TEMPLATE_HOLDER),
              fmt::format("{}{}", COPYRIGHT_HEADER, m.copyright));
  replace_all(text, fmt::format("{}MIT", LICENSE_HEADER), fmt::format("{}{}", LICENSE_HEADER, m.license));
  return text;
}

// Creates the file or replaces its contents.
std::expected<void, std::error_code> write_file(const fs::path& path, std::string_view bytes) {
  // O_TRUNC replaces an existing file's contents, the mode 0666 is narrowed by the process umask,
  // and O_CLOEXEC keeps the descriptor out of programs started by exec.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return std::unexpected(last_error());
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      // An interrupted write is retried with the same remaining bytes.
      if (errno == EINTR) continue;
      // Captured before `close`, which can change errno.
      const std::error_code ec = last_error();
      ::close(fd);
      return std::unexpected(ec);
    }
    // A short write advances past the bytes written, and the loop writes the rest.
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  // A failing close is reported too, because some write errors show only when the file is closed.
  if (::close(fd) != 0) return std::unexpected(last_error());
  return {};
}

// The last component of `dir` when it is a plain name: "a/b/" and "a/b/." give "b"; the root,
// "." and a path ending in ".." give none.
std::optional<fs::path> plain_name(const fs::path& dir) {
  // Iterating a path yields its components; a trailing separator yields an empty one, which is
  // skipped like ".".
  std::optional<fs::path> last;
  for (const fs::path& part : dir) {
    if (part.empty() || part == ".") continue;
    last = part;
  }
  // "/" has only the root directory as its last component and is refused; "mods/.." ends in "..",
  // and "." or "./" leaves nothing, so all of these give none.
  if (!last || *last == ".." || *last == dir.root_directory()) return std::nullopt;
  return last;
}

// TMPDIR when it is set and non-empty, else /tmp; the tests point TMPDIR at a directory of their
// own to see what is left behind.
fs::path temporary_directory() {
  const char* tmp = std::getenv("TMPDIR");
  return (tmp != nullptr && *tmp != '\0') ? fs::path(tmp) : fs::path("/tmp");
}

}  // namespace

NewMod NewMod::with_defaults(std::string id, std::optional<std::string> name, std::optional<std::string> license,
                             std::optional<std::string> copyright) {
  NewMod m;
  m.name = name ? std::move(*name) : title_of(id);
  m.id = std::move(id);
  m.license = license ? std::move(*license) : "MIT";
  m.copyright = copyright ? std::move(*copyright) : fmt::format("{} authors", m.name);
  return m;
}

// Each kind reads only the fields its factory set; the final return is reached only by a value
// outside the four kinds.
std::string ScaffoldError::message() const {
  switch (kind_) {
    case Kind::NotAnId:
      return fmt::format("`{}` is not a mod id: lowercase letters, digits and underscores, starting with a letter",
                         text_);
    case Kind::BadField: return fmt::format("the {} must be one line, not empty, with no double quote in it", text_);
    case Kind::Exists:
      return fmt::format("`{}` already exists; a template never overwrites", vossik_core::text::display_path(path_));
    case Kind::Write: return fmt::format("cannot write `{}`: {}", vossik_core::text::display_path(path_), text_);
  }
  return {};
}

// The loop runs while `at <= id.size()`, so the piece after the last underscore, even an empty
// one, is still looked at. Only an ASCII lowercase first letter is raised; "a__b_" gives the
// pieces "a", "", "b", "" and the title "A B".
std::string title_of(std::string_view id) {
  std::string title;
  std::size_t at = 0;
  while (at <= id.size()) {
    std::size_t end = id.find('_', at);
    if (end == std::string_view::npos) end = id.size();
    std::string_view piece = id.substr(at, end - at);
    if (!piece.empty()) {
      if (!title.empty()) title += ' ';
      const char first = piece.front();
      title += (first >= 'a' && first <= 'z') ? static_cast<char>(first - 'a' + 'A') : first;
      title += piece.substr(1);
    }
    // When no underscore was left, `end` is the size and this moves past it, ending the loop.
    at = end + 1;
  }
  return title;
}

// Checks run in a fixed order (id, then name, licence and holder), so only the first unfit value
// is reported, and nothing on disk is touched before all have passed.
std::expected<fs::path, ScaffoldError> create(const NewMod& m, const fs::path& into) {
  if (!vossik_core::modload::manifest::is_valid_id(m.id)) return std::unexpected(ScaffoldError::not_an_id(m.id));
  // The labels are the words the BadField message shows.
  const std::pair<std::string_view, std::string_view> fields[] = {
      {"name", m.name}, {"licence", m.license}, {"copyright holder", m.copyright}};
  for (const auto& [label, value] : fields)
    if (!fit_field(value)) return std::unexpected(ScaffoldError::bad_field(std::string(label)));

  const fs::path dir = into / m.id;
  std::error_code ec;
  // symlink_status, so that a link (even a dangling one) counts as something there.
  if (fs::symlink_status(dir, ec).type() != fs::file_type::not_found && !ec)
    return std::unexpected(ScaffoldError::exists(dir));

  // The new directory itself is made exclusively: something that appeared there since the
  // test above is still never written into.
  fs::create_directories(into, ec);
  // Runs only when `into` exists or was just made; mkdir fails with EEXIST if anything, a dangling
  // link included, appeared at `dir` after the test above.
  if (!ec && ::mkdir(dir.c_str(), 0777) != 0) {
    if (errno == EEXIST) return std::unexpected(ScaffoldError::exists(dir));
    // Any other mkdir failure is turned into an error code and reported below as a Write error for
    // `dir`.
    ec = last_error();
  }
  // Errors from either step name `dir`: when `into` is a regular file, the message is "cannot
  // write `<into>/a`: Not a directory (os error 20)".
  if (ec) return std::unexpected(ScaffoldError::write(dir, io_text(ec)));

  // Entries are written in template order, and the first failure returns at once, leaving the
  // directory and the files already written.
  for (const TemplateEntry& entry : template_entries()) {
    const fs::path path = dir / fs::path(entry.path);
    const fs::path parent = path.parent_path();
    // Makes subdirectories such as textures/ as each entry needs them; a directory that already
    // exists is not an error.
    fs::create_directories(parent, ec);
    if (ec) return std::unexpected(ScaffoldError::write(parent, io_text(ec)));
    // Unflagged entries, which are the two binary files and the two copied API files, are written
    // byte for byte.
    const std::string contents =
        entry.substituted ? substitute(entry.bytes, m)
                          : std::string(reinterpret_cast<const char*>(entry.bytes.data()), entry.bytes.size());
    if (auto written = write_file(path, contents); !written)
      return std::unexpected(ScaffoldError::write(path, io_text(written.error())));
  }
  return dir;
}

std::expected<checkmods::CheckReport, std::string> check_alone(const fs::path& mod_dir) {
  // Worked out first, so a path with no usable name fails before anything is made in the temporary
  // directory.
  const std::optional<fs::path> name = plain_name(mod_dir);
  if (!name)
    return std::unexpected(fmt::format("`{}` has no name to check under", vossik_core::text::display_path(mod_dir)));

  // A fresh directory of our own, never a fixed name in the shared temporary directory: a
  // name known in advance lets another user plant a link there for us to follow or remove.
  std::string pattern = (temporary_directory() / fmt::format("vossik-create-mod-{}-{}-XXXXXX",
                                                             vossik_core::text::lossy_utf8(name->native()), ::getpid()))
                            .native();
  // mkdtemp rewrites the six trailing X characters in place, so it needs a writable,
  // NUL-terminated copy of the pattern.
  std::vector<char> buffer(pattern.begin(), pattern.end());
  buffer.push_back('\0');
  // mkdtemp makes a new directory with mode 0700 and fails rather than reuse a name that already
  // exists.
  if (::mkdtemp(buffer.data()) == nullptr)
    return std::unexpected(fmt::format("cannot copy the mod out to check it: {}", io_text(last_error())));
  const fs::path scratch(buffer.data());

  std::expected<checkmods::CheckReport, std::string> result;
  // The mod is copied under its own last name, so the check sees exactly one mod directory and
  // nothing beside it.
  if (auto copied = copy_tree(mod_dir, scratch / *name); !copied)
    result = std::unexpected(fmt::format("cannot copy the mod out to check it: {}", io_text(copied.error())));
  else
    result = checkmods::check(scratch);
  // Removal runs on both branches and its errors are ignored, so the answer is always the copy
  // error or the check result.
  std::error_code ignored;
  fs::remove_all(scratch, ignored);
  return result;
}

// Makes `to`, then walks `from` one entry at a time: real directories recurse, and everything else
// goes through copy_file, which follows a link and writes the contents of the file it points to.
std::expected<void, std::error_code> copy_tree(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  fs::create_directories(to, ec);
  if (ec) return std::unexpected(ec);
  fs::directory_iterator it(from, ec);
  if (ec) return std::unexpected(ec);
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    const fs::directory_entry& entry = *it;
    const fs::path target = to / entry.path().filename();
    // Judges the entry itself rather than a link's target, so only a real directory is recursed
    // into.
    const fs::file_status own = entry.symlink_status(ec);
    if (ec) return std::unexpected(ec);
    if (own.type() == fs::file_type::directory) {
      if (auto copied = copy_tree(entry.path(), target); !copied) return copied;
    } else if (!fs::copy_file(entry.path(), target, fs::copy_options::overwrite_existing, ec)) {
      return std::unexpected(ec);
    }
  }
  // Reports an error from the last `increment`, which ends the loop by turning the iterator into
  // the end iterator.
  if (ec) return std::unexpected(ec);
  return {};
}

}  // namespace vossik_server::scaffold
