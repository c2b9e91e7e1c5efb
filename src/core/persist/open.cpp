/*
 * Opens the world database at start-up and turns every failure into a WorldOpenError naming the
 * file. SQL errors are first wrapped as WorldError. The directory is created, then the connection
 * is opened and given a busy timeout, and WorldDb is built over it. Fluids are reconciled through
 * a separate call on the opened database.
 */
#include "core/persist/open.hpp"

#include <system_error>

#include <fmt/format.h>

#include "core/step_probe.hpp"
#include "core/text.hpp"

namespace vossik_core::persist {

std::string WorldOpenError::message() const { return fmt::format("world database at `{}`", text::display_path(path)); }

std::expected<WorldDb, WorldOpenError> open_world_file(const std::filesystem::path& world_path,
                                                       material::Registry& registry) {
  std::filesystem::path file = world_path / WORLD_FILE;
  // SQL failures are wrapped twice, first as a WorldError and then with the file path.
  auto fail = [&](const sql::SqlError& e) {
    return std::unexpected(WorldOpenError(file, share_error(WorldError::sql(share_error(e)))));
  };
  std::filesystem::path parent = file.parent_path();
  // The parent is empty only when `world_path` is empty, and then there is no directory to create.
  if (!parent.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(parent, ec);
    if (ec) {
      // A filesystem error is reported as SQLITE_CANTOPEN so it travels the same path as an open
      // failure.
      return fail(sql::SqlError(SQLITE_CANTOPEN, fmt::format("could not create world directory: {}", ec.message())));
    }
  }
  auto conn = sql::Connection::open(file.string(),
                                    SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX);
  if (!conn) return fail(conn.error());
  // Calls that meet a locked database wait up to 5000 ms before failing.
  if (auto t = conn->busy_timeout(5000); !t) return fail(t.error());
  step_probe::mark("world file opened");
  // The connection is moved into the WorldDb, which owns it from here on.
  auto db = WorldDb::from_connection(std::move(*conn), file, registry);
  if (!db) return std::unexpected(WorldOpenError(file, share_error(db.error())));
  return std::move(*db);
}

std::expected<void, WorldOpenError> reconcile_world_fluids(WorldDb& db, fluid::Fluids& fluids) {
  auto r = db.reconcile_fluids(fluids);
  if (!r) return std::unexpected(WorldOpenError(db.path(), share_error(r.error())));
  return {};
}

}  // namespace vossik_core::persist
