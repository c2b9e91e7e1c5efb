// The database failure as a WorldError, and column reads of a row whose columns are NOT NULL: a NULL is a type mismatch like any other.
#pragma once

#include <fmt/format.h>

#include <string>
#include <vector>

#include "core/persist/error.hpp"
#include "core/persist/sql.hpp"

namespace vossik_core::persist {

// A failure of the database itself, as the world's error.
inline WorldError sql_error(const sql::SqlError& e) { return WorldError::sql(share_error(e)); }

}  // namespace vossik_core::persist

namespace vossik_core::persist::row_reads {

inline sql::SqlError null_in(int column, const char* wanted) {
  return sql::SqlError(SQLITE_MISMATCH, fmt::format("column {} holds NULL where {} was expected", column, wanted));
}

inline sql::Result<std::vector<std::uint8_t>> blob(const sql::Statement& s, int column) {
  auto v = s.column_blob(column);
  if (!v) return std::unexpected(v.error());
  if (!v->has_value()) return std::unexpected(null_in(column, "BLOB"));
  return std::move(**v);
}

inline sql::Result<std::string> text(const sql::Statement& s, int column) {
  auto v = s.column_text(column);
  if (!v) return std::unexpected(v.error());
  if (!v->has_value()) return std::unexpected(null_in(column, "TEXT"));
  return std::move(**v);
}

inline sql::Result<std::int64_t> i64(const sql::Statement& s, int column) {
  auto v = s.column_i64(column);
  if (!v) return std::unexpected(v.error());
  if (!v->has_value()) return std::unexpected(null_in(column, "INTEGER"));
  return **v;
}

}  // namespace vossik_core::persist::row_reads
