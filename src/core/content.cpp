/*
 * Builds the in-memory index of downloadable mod files. A mod directory is walked for
 * distributable regular files, and the HUD scripts the mod names are resolved and added. The list
 * is then sorted into index order, and each file is size-checked, read, hashed and stored.
 * Per-file content hashes feed a running mod hash in sorted order, so the mod hash depends on
 * every key and content but not on directory listing order. Three maps share the results: content
 * by hash (first file wins), hash by (mod, key), and HUD script to key. read_checked guards each
 * read against a file that grew after its size was taken.
 */
#include "core/content.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include <fmt/format.h>

#include "core/blake3.hpp"
#include "core/compact.hpp"
#include "core/text.hpp"

namespace vossik_core::content {
namespace {

namespace fs = std::filesystem;

// Turns an errno value into a shared error whose text is the system message followed by the
// number, so code 2 ends in "(os error 2)".
ErrorPtr os_error(int code) {
  return share_error(MessageError(fmt::format("{} (os error {})", std::system_category().message(code), code)));
}

// Same text for a std::error_code, as filled by the non-throwing std::filesystem overloads used in
// this file.
ErrorPtr os_error(const std::error_code& ec) {
  return share_error(MessageError(fmt::format("{} (os error {})", ec.message(), ec.value())));
}

// Used for HUD script paths, keys and lookups, so a registered "hud\\main.lua" and a stored key
// "hud/main.lua" meet on the same spelling.
std::string backslashes_to_slashes(std::string_view text) {
  std::string s(text);
  std::replace(s.begin(), s.end(), '\\', '/');
  return s;
}

// Recursive step of collect. `dir` is the real directory read, and `relative_dir` is its path
// relative to the collect root, so each file is pushed as relative_dir/name. The first error
// anywhere stops the whole walk, leaving already pushed entries in `out`.
Result<void> walk(const fs::path& dir, const fs::path& relative_dir, std::vector<fs::path>& out) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return std::unexpected(ContentError::read(dir, os_error(ec)));
  // increment(ec) sets ec instead of throwing. The error is caught at the top of the next pass, or
  // after the loop when the iterator has reached its end.
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return std::unexpected(ContentError::read(dir, os_error(ec)));
    const fs::directory_entry& entry = *it;
    const fs::path relative = relative_dir / entry.path().filename();
    // The type as the listing reports it: a symbolic link is a link, never its target.
    const fs::file_status status = entry.symlink_status(ec);
    if (ec) return std::unexpected(ContentError::read(entry.path(), os_error(ec)));
    // Symbolic links, sockets and other types match neither branch and are skipped, so recursion
    // only enters real directories.
    if (status.type() == fs::file_type::directory) {
      auto walked = walk(entry.path(), relative, out);
      if (!walked) return walked;
    } else if (status.type() == fs::file_type::regular) {
      if (is_distributable(entry.path())) out.push_back(relative);
    }
  }
  // Catches an increment error that ended the loop.
  if (ec) return std::unexpected(ContentError::read(dir, os_error(ec)));
  return {};
}

// Whether `path` is `dir` or lies under it, comparing whole components.
bool is_under(const fs::path& path, const fs::path& dir) {
  auto p = path.begin();
  // Walks both paths in step, and every non-empty component of `dir` must equal the component of
  // `path` at the same position. For example, "/m/hud/a.lua" is under "/m", while "/mod/a.lua" is
  // not because "mod" differs from "m", although a plain string prefix test would accept it.
  for (auto d = dir.begin(); d != dir.end(); ++d, ++p) {
    if (d->empty()) continue;  // the empty last element of a path ending in a separator
    if (p == path.end() || *p != *d) return false;
  }
  return true;
}

// The HUD script's path relative to the canonical mod directory, or none when it is not a
// regular file inside the mod.
std::optional<fs::path> hud_script_relative(const fs::path& canonical_dir, std::string_view script) {
  std::error_code ec;
  // canonical resolves links and "..", so "../secret.lua" or a link leading outside ends up
  // outside canonical_dir and is refused by is_under. A missing file sets ec.
  const fs::path file = fs::canonical(canonical_dir / backslashes_to_slashes(script), ec);
  if (ec) return std::nullopt;
  if (!is_under(file, canonical_dir)) return std::nullopt;
  const fs::file_status status = fs::status(file, ec);
  if (ec || status.type() != fs::file_type::regular) return std::nullopt;
  // Taken relative to the canonical directory, so a link inside the mod is keyed by its target:
  // "alias.lua" pointing at hud/main.lua yields "hud/main.lua".
  fs::path relative = file.lexically_relative(canonical_dir);
  if (relative.empty()) return std::nullopt;
  return relative;
}

}  // namespace

ContentError ContentError::read(std::filesystem::path path, ErrorPtr cause) {
  ContentError e(Kind::Read);
  e.path = std::move(path);
  e.set_cause(std::move(cause));
  return e;
}

ContentError ContentError::file_too_large(std::filesystem::path path, std::uint64_t size) {
  ContentError e(Kind::FileTooLarge);
  e.path = std::move(path);
  e.bytes = size;
  return e;
}

ContentError ContentError::mod_too_large(std::string mod_id, std::uint64_t total) {
  ContentError e(Kind::ModTooLarge);
  e.mod_id = std::move(mod_id);
  e.bytes = total;
  return e;
}

std::string ContentError::message() const {
  switch (kind) {
    case Kind::Read: return fmt::format("could not read `{}`", text::display_path(path));
    case Kind::FileTooLarge:
      return fmt::format(
          "`{}` is {} bytes, over the {}-byte per-file limit. Shipping it would make every "
          "joining player download it before they could play.",
          text::display_path(path), bytes, MAX_FILE_BYTES);
    case Kind::ModTooLarge:
      return fmt::format("mod `{}` has {} bytes of content, over the {}-byte limit", mod_id, bytes, MAX_MOD_BYTES);
  }
  // Reached only if `kind` holds a value outside the enumerators.
  return "content error";
}

bool is_distributable(const std::filesystem::path& path) {
  // The last component must be a plain name. A trailing separator or "." adds no
  // component; a last component of "..", a root, or nothing at all is not a name.
  std::string name;
  bool any = false;
  for (const fs::path& element : path) {
    const std::string& text = element.native();
    if (text.empty() || text == ".") continue;
    name = text;
    any = true;
  }
  // "a.png/.." ends in "..", and "/" is the root directory element on POSIX; neither is a file
  // name.
  if (!any || name == ".." || name == "/") return false;
  const std::size_t dot = name.rfind('.');
  // No dot, or only a leading dot as in ".png", means no extension. "..png" has its last dot at
  // index 1 and goes on with "png".
  if (dot == std::string::npos || dot == 0) return false;
  std::string ext = name.substr(dot + 1);
  if (ext.empty() || !text::is_valid_utf8(ext)) return false;
  // Only ASCII A-Z are folded, so "PNG" and "Ogg" match, while any non-ASCII extension stays as it
  // is and never matches.
  for (char& c : ext)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  static constexpr std::string_view allowed[] = {"png",  "jpg",  "jpeg", "ogg", "wav", "glb",
                                                 "gltf", "json", "toml", "ttf", "otf", "ttc"};
  return std::find(std::begin(allowed), std::end(allowed), ext) != std::end(allowed);
}

ContentHash hash_bytes(std::span<const std::uint8_t> bytes) {
  blake3::Hasher h;
  h.update(CONTENT_TAG);
  h.update(bytes);
  return h.finalize();
}

Result<void> collect(const std::filesystem::path& root, const std::filesystem::path& dir,
                     std::vector<std::filesystem::path>& out) {
  fs::path relative_dir;
  // When dir is root, relative_dir stays empty so entries are bare names. lexically_relative
  // answers "." for the same directory spelled differently, such as "m/" against "m", which is
  // cleared for the same reason.
  if (dir != root) {
    relative_dir = dir.lexically_relative(root);
    if (relative_dir == ".") relative_dir.clear();
  }
  return walk(dir, relative_dir, out);
}

bool index_order_less(const std::filesystem::path& a, const std::filesystem::path& b) {
  auto ia = a.begin();
  auto ib = b.begin();
  for (; ia != a.end() && ib != b.end(); ++ia, ++ib) {
    // std::string compares its bytes as unsigned values, so this is a byte-string order.
    const int c = ia->native().compare(ib->native());
    if (c != 0) return c < 0;
  }
  // All shared components are equal, so the shorter path sorts first ("a" before "a/b"). Equal
  // paths compare false, as a strict weak order requires.
  return ia == a.end() && ib != b.end();
}

std::string key_of(const std::filesystem::path& relative) {
  return backslashes_to_slashes(text::lossy_utf8(relative.native()));
}

Result<ContentHash> ContentIndex::add_mod_with(std::string_view mod_id, const std::filesystem::path& dir,
                                               std::span<const std::string> hud_scripts) {
  std::vector<fs::path> list;
  // Passing dir as both root and dir lists paths relative to the mod directory itself.
  auto collected = collect(dir, dir, list);
  if (!collected) return std::unexpected(std::move(collected).error());

  if (!hud_scripts.empty()) {
    std::error_code ec;
    // Canonicalised once for containment checks. If this fails, every HUD script is skipped
    // silently while the plain file list is still indexed.
    const fs::path canonical_dir = fs::canonical(dir, ec);
    if (!ec) {
      for (const std::string& script : hud_scripts) {
        std::optional<fs::path> relative = hud_script_relative(canonical_dir, script);
        if (!relative) continue;
        // Recorded even when the file was already listed, so hud_script_hash answers for every
        // spelling that resolved. A later call for the same mod and script replaces it.
        hud_keys_.insert_or_assign(std::pair(std::string(mod_id), script), key_of(*relative));
        // The linear search keeps a script that collect already found from being hashed and
        // counted against the limits twice.
        if (std::find(list.begin(), list.end(), *relative) == list.end()) list.push_back(std::move(*relative));
      }
    }
  }

  // Fixes the order in which the mod hash consumes files, so the result does not depend on the
  // order the directory listing returned.
  std::stable_sort(list.begin(), list.end(), index_order_less);

  blake3::Hasher mod_hash;
  mod_hash.update(MOD_CONTENT_TAG);
  mod_hash.update(mod_id);
  std::uint64_t total = 0;
  for (const fs::path& relative : list) {
    const fs::path full = dir / relative;
    struct stat st {};
    // Reads through dir / relative as the caller gave it, so a mod directory that is itself a link
    // is read through that link. Only the size is taken here, so an oversize file is refused
    // before any byte of it is read.
    if (::stat(full.c_str(), &st) != 0) return std::unexpected(ContentError::read(full, os_error(errno)));
    const auto size = static_cast<std::uint64_t>(st.st_size);
    // Both limits use strict greater-than, so a file of exactly MAX_FILE_BYTES or a total of
    // exactly MAX_MOD_BYTES passes. The total also counts files whose content another file already
    // stored.
    if (size > MAX_FILE_BYTES) return std::unexpected(ContentError::file_too_large(full, size));
    total += size;
    if (total > MAX_MOD_BYTES) return std::unexpected(ContentError::mod_too_large(std::string(mod_id), total));
    // Refuses a file that grew after stat, so the bytes hashed never exceed the size the limits
    // were checked against.
    auto bytes = detail::read_checked(full, size);
    if (!bytes) return std::unexpected(std::move(bytes).error());

    const ContentHash hash = hash_bytes(*bytes);
    std::string key = key_of(relative);
    mod_hash.update(key);
    mod_hash.update(hash);
    // A second add_mod_with for the same mod id replaces hashes for keys it finds again; keys no
    // longer present keep their old entries.
    by_path_.insert_or_assign(std::pair(std::string(mod_id), key), hash);
    // The first file with a given content keeps the item, so identical files within or across mods
    // are stored once under the first name.
    if (!by_hash_.contains(hash)) {
      by_hash_.emplace(hash, ContentItem{std::string(mod_id), std::move(key), std::move(*bytes), hash});
    }
  }

  const ContentHash result = mod_hash.finalize();
  // Reached only when every file succeeded. A repeated mod id adds another entry rather than
  // replacing one.
  mods_.emplace_back(std::string(mod_id), result);
  return result;
}

std::optional<ContentHash> ContentIndex::hash_of(std::string_view mod_id, std::string_view path) const {
  const auto it = by_path_.find(std::pair(std::string(mod_id), backslashes_to_slashes(path)));
  if (it == by_path_.end()) return std::nullopt;
  return it->second;
}

std::optional<ContentHash> ContentIndex::hud_script_hash(std::string_view mod_id, std::string_view script) const {
  const auto key = hud_keys_.find(std::pair(std::string(mod_id), std::string(script)));
  if (key == hud_keys_.end()) return std::nullopt;
  // Looks up the stored key, so the answer is whatever by_path_ holds for that key at the time of
  // the call.
  return hash_of(mod_id, key->second);
}

const ContentItem* ContentIndex::get(const ContentHash& hash) const {
  const auto it = by_hash_.find(hash);
  return it == by_hash_.end() ? nullptr : &it->second;
}

std::uint64_t ContentIndex::total_bytes() const {
  std::uint64_t total = 0;
  for (const auto& [hash, item] : by_hash_) total += item.bytes.size();
  return total;
}

namespace detail {
namespace {
// Closes the descriptor on every return path of read_checked. Copying is deleted so the descriptor
// is closed exactly once.
struct FdCloser {
  int fd;
  explicit FdCloser(int f) : fd(f) {}
  FdCloser(const FdCloser&) = delete;
  FdCloser& operator=(const FdCloser&) = delete;
  ~FdCloser() { ::close(fd); }
};
}  // namespace

Result<std::vector<std::uint8_t>> read_checked(const std::filesystem::path& path, std::uint64_t checked_size) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(ContentError::read(path, os_error(errno)));
  const FdCloser closer{fd};
  // One byte beyond the checked size tells a file that grew from one that did not.
  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(checked_size) + 1);
  std::size_t got = 0;
  // Loops because read may return fewer bytes than asked; EINTR restarts the call and 0 means end
  // of file. With checked_size 9 on a 10-byte file, all ten slots fill and the read is refused.
  // With checked_size 20, it stops at 10 and returns ten bytes.
  while (got < bytes.size()) {
    const ssize_t n = ::read(fd, bytes.data() + got, bytes.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(ContentError::read(path, os_error(errno)));
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  if (got > checked_size) {
    return std::unexpected(ContentError::read(
        path, share_error(MessageError(
                  fmt::format("the file grew past the {} bytes it held when its size was checked", checked_size)))));
  }
  // Drops the spare byte, or the unfilled tail when the file shrank.
  bytes.resize(got);
  return bytes;
}

}  // namespace detail

}  // namespace vossik_core::content
