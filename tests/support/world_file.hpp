// The world file beside a test's server, read and written with SQLite directly, the way an
// operator's tool or a damaged disk would meet it. Each call opens the file, waits up to five
// seconds for the server's lock, and closes it again.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <filesystem>
#include <optional>

namespace vossik_test {

// Runs `sql` on the world file; false when it could not be opened or the statements failed.
inline bool run_sql(const std::filesystem::path& world, const char* sql) {
  sqlite3* db = nullptr;
  if (sqlite3_open(world.c_str(), &db) != SQLITE_OK) {
    sqlite3_close(db);
    return false;
  }
  sqlite3_busy_timeout(db, 5000);
  const bool ok = sqlite3_exec(db, sql, nullptr, nullptr, nullptr) == SQLITE_OK;
  sqlite3_close(db);
  return ok;
}

// The single number `query` (a `SELECT count(*)`) answers; none when the file could not be
// opened or the query gave no row.
inline std::optional<std::int64_t> count_of(const std::filesystem::path& world, const char* query) {
  sqlite3* db = nullptr;
  if (sqlite3_open(world.c_str(), &db) != SQLITE_OK) {
    sqlite3_close(db);
    return std::nullopt;
  }
  sqlite3_busy_timeout(db, 5000);
  std::optional<std::int64_t> n;
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(db, query, -1, &stmt, nullptr) == SQLITE_OK && sqlite3_step(stmt) == SQLITE_ROW) {
    n = sqlite3_column_int64(stmt, 0);
  }
  sqlite3_finalize(stmt);
  sqlite3_close(db);
  return n;
}

}  // namespace vossik_test
