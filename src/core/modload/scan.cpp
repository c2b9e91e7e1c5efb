/*
 * Lists the entries of a mods directory and keeps each one that is a directory holding a regular
 * mod.toml. It loads each kept manifest and returns the mods sorted by manifest id. An unreadable
 * directory, a failed iteration step or the first manifest that fails to load ends the scan with
 * an error instead of a partial list.
 */
#include <algorithm>

#include <fmt/format.h>

#include "core/modload/manifest.hpp"

namespace vossik_core::modload::manifest {
namespace {

// Wraps an OS error as a message with its numeric code, e.g. "No such file or directory (os error
// 2)".
ErrorPtr io_error(const std::error_code& ec) {
  return std::make_shared<const MessageError>(fmt::format("{} (os error {})", ec.message(), ec.value()));
}

}  // namespace

Result<std::vector<DiscoveredMod>> scan_directory(const std::filesystem::path& mods_dir) {
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::directory_iterator it(mods_dir, ec);
  if (ec) return std::unexpected(ManifestError::scan(mods_dir, io_error(ec)));
  std::vector<DiscoveredMod> found;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    // Built from the entry's name so that a relative mods directory gives relative mod paths and
    // symbolic links stay unresolved.
    const fs::path path = mods_dir / it->path().filename();
    // Both tests follow symbolic links; an entry they cannot reach is not a mod.
    std::error_code probe;
    if (!fs::is_directory(path, probe) || !fs::is_regular_file(path / "mod.toml", probe)) continue;
    found.push_back(DiscoveredMod{VOSSIK_TRY(ModManifest::load(path)), path});
  }
  if (ec) return std::unexpected(ManifestError::scan(mods_dir, io_error(ec)));
  // Stable sort, so mods that share an id sit next to each other in the order the directory listed
  // them.
  std::stable_sort(found.begin(), found.end(),
                   [](const DiscoveredMod& a, const DiscoveredMod& b) { return a.manifest.id < b.manifest.id; });
  return found;
}

}  // namespace vossik_core::modload::manifest
