// The downloadable content of the mods: which files of a mod clients may fetch, the content
// hash that names each file, the mod content hash over all of a mod's files, and the bytes
// of every distinct file kept in memory so that transfers never touch the disk.
//
// A content hash is BLAKE3 over "vossik:content:v1" followed directly by the file's bytes.
// A mod content hash is BLAKE3 over "vossik:mod-content:v1", the mod id, then for every
// indexed file in index order its key and its content hash, all without separators.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.hpp"

namespace vossik_core::content {

using ContentHash = std::array<std::uint8_t, 32>;

// The largest file that may be indexed; a file of exactly this size is accepted.
inline constexpr std::uint64_t MAX_FILE_BYTES = 16'777'216;
// The largest running total of one mod's indexed file sizes; exactly this is accepted.
inline constexpr std::uint64_t MAX_MOD_BYTES = 134'217'728;

inline constexpr std::string_view CONTENT_TAG = "vossik:content:v1";
inline constexpr std::string_view MOD_CONTENT_TAG = "vossik:mod-content:v1";

// One distinct content. `mod_id` and `path` name the file first indexed with it.
struct ContentItem {
  std::string mod_id;
  std::string path;
  std::vector<std::uint8_t> bytes;
  ContentHash hash{};
};

struct ContentError final : ErrorWithSource {
  enum class Kind {
    Read,          // `path` (a directory or a file) could not be read; the cause says why
    FileTooLarge,  // `path` (the full path) is `bytes` long, over MAX_FILE_BYTES
    ModTooLarge,   // mod `mod_id` reached a running total of `bytes`, over MAX_MOD_BYTES
  };
  Kind kind;
  std::filesystem::path path;
  std::string mod_id;
  std::uint64_t bytes = 0;

  static ContentError read(std::filesystem::path path, ErrorPtr cause);
  static ContentError file_too_large(std::filesystem::path path, std::uint64_t size);
  static ContentError mod_too_large(std::string mod_id, std::uint64_t total);

  [[nodiscard]] std::string message() const override;

 private:
  explicit ContentError(Kind k) : kind(k) {}
};

template <class T>
using Result = std::expected<T, ContentError>;

// Whether clients may download the file at `path`; only the last component is looked at,
// and only its extension (ASCII case ignored) decides.
[[nodiscard]] bool is_distributable(const std::filesystem::path& path);

// The content hash of `bytes`.
[[nodiscard]] ContentHash hash_bytes(std::span<const std::uint8_t> bytes);

// Appends to `out` the path, relative to `root`, of every distributable regular file under
// `dir` (which lies under `root`), depth first in listing order. Symbolic links are never
// followed and never listed; names beginning with a dot are walked like any other.
[[nodiscard]] Result<void> collect(const std::filesystem::path& root, const std::filesystem::path& dir,
                                   std::vector<std::filesystem::path>& out);

// Orders relative paths component by component, each component as a byte string, a
// component that is a prefix of the other first: "a/b.png" sorts before "a.png".
[[nodiscard]] bool index_order_less(const std::filesystem::path& a, const std::filesystem::path& b);

// The key of a relative path: "/" separators, invalid UTF-8 replaced by U+FFFD, every
// backslash turned into "/".
[[nodiscard]] std::string key_of(const std::filesystem::path& relative);

// The server's one index of downloadable mod files. Filled during start-up, read-only
// afterwards, so connections read it without a lock.
class ContentIndex {
 public:
  // Indexes the distributable files of one mod and the given HUD scripts (paths relative
  // to `dir`, which need no distributable extension but must be regular files inside the
  // mod directory; others are left out silently), and answers the mod content hash.
  // On failure the files indexed before the failing one stay in the index and the mod
  // gets no entry in `mods()`.
  [[nodiscard]] Result<ContentHash> add_mod_with(std::string_view mod_id, const std::filesystem::path& dir,
                                                 std::span<const std::string> hud_scripts);

  // The content hash of an indexed file, by mod id and path relative to the mod directory
  // (a backslash read as "/"; no other normalisation).
  [[nodiscard]] std::optional<ContentHash> hash_of(std::string_view mod_id, std::string_view path) const;

  // The content hash of a HUD script given to add_mod_with, by mod id and the path exactly as
  // the mod registered it ("./hud.lua" finds the file indexed as "hud.lua"); none when that
  // path named no regular file inside the mod directory.
  [[nodiscard]] std::optional<ContentHash> hud_script_hash(std::string_view mod_id, std::string_view script) const;
  // The item holding the content with this hash.
  [[nodiscard]] const ContentItem* get(const ContentHash& hash) const;

  // The bytes of every distinct content, each counted once.
  [[nodiscard]] std::uint64_t total_bytes() const;

  // The number of indexed files over all mods, files of equal content each counted.
  [[nodiscard]] std::size_t file_count() const { return by_path_.size(); }

  // (mod id, mod content hash) of every mod indexed successfully, in call order.
  [[nodiscard]] const std::vector<std::pair<std::string, ContentHash>>& mods() const { return mods_; }

 private:
  std::vector<std::pair<std::string, ContentHash>> mods_;
  std::map<ContentHash, ContentItem> by_hash_;
  std::map<std::pair<std::string, std::string>, ContentHash> by_path_;
  // (mod id, HUD script as registered) to the key the script is indexed under.
  std::map<std::pair<std::string, std::string>, std::string> hud_keys_;
};

namespace detail {
// Reads a file whose size was checked as `checked_size`, reading at most one byte more, so
// a file that grew since the check is refused instead of read whole. A file that shrank
// gives what it holds now.
[[nodiscard]] Result<std::vector<std::uint8_t>> read_checked(const std::filesystem::path& path,
                                                             std::uint64_t checked_size);
}  // namespace detail

}  // namespace vossik_core::content
