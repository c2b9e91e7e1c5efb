// Test helpers: a temporary directory removed with its contents at the end of a test.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <string>

#include "core/persist/sql.hpp"
#include "core/test_support/temp_dir.hpp"

namespace vossik_core::persist::testing {

using TempDir = test_support::TempDir;

// A connection on a fresh file in write-ahead-log mode.
inline sql::Connection open_wal(const std::string& path) {
  auto c =
      sql::Connection::open(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX);
  if (!c) std::abort();
  if (!c->execute_batch("PRAGMA journal_mode = WAL")) std::abort();
  return std::move(*c);
}

}  // namespace vossik_core::persist::testing
