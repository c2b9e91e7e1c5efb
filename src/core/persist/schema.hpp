// The world file's schema (the script is the file format) and the connection settings.
#pragma once

#include <cstdint>
#include <expected>

#include "core/persist/sql.hpp"

namespace vossik_core::persist::schema {

// The schema version this build writes and accepts.
inline constexpr std::int64_t SCHEMA_VERSION = 1;
// The rule by which summaries are made; stored summaries made by another rule are dropped.
inline constexpr std::int64_t SUMMARY_RULE = 3;
// The engine version written at every open.
inline constexpr const char* ENGINE_VERSION = "0.4.2";

// Every table and index, each "IF NOT EXISTS": running it on an existing world changes
// nothing, and on an older world adds what it lacks, empty.
extern const char* const SCRIPT;

// Adds the columns later builds keep beside older tables' rows (the maker and slot count of a
// container) to a world made without them; a world that has them is left as it is.
std::expected<void, sql::SqlError> add_columns(sql::Connection& conn);

// Write-ahead logging, synchronous NORMAL, foreign keys on, a busy timeout of 5000 ms.
std::expected<void, sql::SqlError> apply_pragmas(sql::Connection& conn);
// A passive checkpoint of the write-ahead log.
std::expected<void, sql::SqlError> checkpoint_passive(sql::Connection& conn);

}  // namespace vossik_core::persist::schema
