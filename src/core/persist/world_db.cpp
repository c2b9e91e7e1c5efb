/*
 * Opens a world on an SQLite connection and reads or writes its meta table. `from_connection` runs
 * its steps in a fixed order: settings, schema, version check, engine version, summary rule,
 * material and fluid id tables, then the summary row count. It stops at the first failure, and it
 * fills a `WorldDb` only after every step has succeeded. The meta helpers share two cached
 * statements and keep integers as 8-byte little-endian blobs; the public meta methods forward to
 * them.
 */
#include "core/persist/row_reads.hpp"
#include "core/persist/world_db.hpp"

#include <cstring>
#include <system_error>

#include "core/persist/schema.hpp"
#include "core/step_probe.hpp"

namespace vossik_core::persist {

namespace {

constexpr std::string_view READ_META = "SELECT value FROM meta WHERE key = ?1";
// An upsert: a key already stored keeps its row and only its value changes.
constexpr std::string_view WRITE_META =
    "INSERT INTO meta (key, value) VALUES (?1, ?2) "
    "ON CONFLICT(key) DO UPDATE SET value = excluded.value";

std::expected<std::optional<std::vector<std::uint8_t>>, sql::SqlError> read_meta_raw(sql::Connection& conn,
                                                                                     std::string_view key) {
  // The cached statement is reused across calls, so its parameters are bound afresh each time.
  auto stmt = conn.prepare_cached(READ_META);
  if (!stmt) return std::unexpected(stmt.error());
  if (auto b = (*stmt)->bind(1, key); !b) return std::unexpected(b.error());
  auto row = (*stmt)->step();
  if (!row) return std::unexpected(row.error());
  // No row gives an empty optional, which callers read as a key never set rather than as an error.
  if (!*row) return std::optional<std::vector<std::uint8_t>>{};
  auto blob = (*stmt)->column_blob(0);
  if (!blob) return std::unexpected(blob.error());
  // A row whose value is NULL is reported as a type mismatch instead of reading as absent.
  if (!blob->has_value()) {
    return std::unexpected(sql::SqlError(SQLITE_MISMATCH, "column 0 (`value`) holds NULL where BLOB was expected"));
  }
  return std::move(*blob);
}

std::expected<void, sql::SqlError> write_meta_raw(sql::Connection& conn, std::string_view key,
                                                  std::span<const std::uint8_t> value) {
  auto stmt = conn.prepare_cached(WRITE_META);
  if (!stmt) return std::unexpected(stmt.error());
  if (auto b = (*stmt)->bind(1, key); !b) return b;
  if (auto b = (*stmt)->bind_blob(2, value); !b) return b;
  auto n = (*stmt)->execute();
  if (!n) return std::unexpected(n.error());
  return {};
}

std::expected<std::optional<std::int64_t>, sql::SqlError> read_i64(sql::Connection& conn, std::string_view key) {
  auto raw = read_meta_raw(conn, key);
  if (!raw) return std::unexpected(raw.error());
  // A value of any length but 8 reads as absent, not as an error, so a malformed integer fact
  // behaves like a missing one.
  if (!raw->has_value() || (*raw)->size() != 8) return std::optional<std::int64_t>{};
  std::uint64_t v = 0;
  // Walking from byte 7 down to byte 0 puts byte 0 in the lowest bits: bytes 01 00 00 00 00 00 00
  // 00 give 1.
  for (int i = 7; i >= 0; --i) v = (v << 8) | (**raw)[static_cast<std::size_t>(i)];
  return std::optional<std::int64_t>{static_cast<std::int64_t>(v)};
}

std::expected<void, sql::SqlError> write_i64(sql::Connection& conn, std::string_view key, std::int64_t value) {
  std::uint8_t bytes[8];
  // Going through the unsigned type makes the shifts well defined for negative values: -1 is
  // written as eight 0xff bytes and reads back as -1.
  auto v = static_cast<std::uint64_t>(value);
  for (auto& b : bytes) {
    b = static_cast<std::uint8_t>(v & 0xff);
    v >>= 8;
  }
  return write_meta_raw(conn, key, bytes);
}

}  // namespace

std::expected<WorldDb, WorldError> WorldDb::from_connection(sql::Connection conn, std::filesystem::path path,
                                                            material::Registry& registry) {
  // 1-2. Connection settings and the schema.
  if (auto r = schema::apply_pragmas(conn); !r) return std::unexpected(sql_error(r.error()));
  step_probe::mark("world pragmas");
  if (auto r = conn.execute_batch(schema::SCRIPT); !r) return std::unexpected(sql_error(r.error()));
  step_probe::mark("world schema");

  // 3. Schema version: absent is a new world; anything but ours is refused, before anything
  // alters a table of it.
  auto version = read_i64(conn, "schema_version");
  if (!version) return std::unexpected(sql_error(version.error()));
  // An absent version marks a new world, which gets the current version stamped in.
  if (!version->has_value()) {
    if (auto w = write_i64(conn, "schema_version", schema::SCHEMA_VERSION); !w) {
      return std::unexpected(sql_error(w.error()));
    }
  } else if (**version != schema::SCHEMA_VERSION) {
    // A stored version of any other value fails here, before `add_columns` changes any table.
    return std::unexpected(WorldError::schema_version(**version, schema::SCHEMA_VERSION));
  }
  // Columns later builds keep in tables of this version.
  if (auto r = schema::add_columns(conn); !r) return std::unexpected(sql_error(r.error()));

  // 4. The engine version, whatever was stored before.
  const std::string_view engine = schema::ENGINE_VERSION;
  if (auto w =
          write_meta_raw(conn, "engine_version", {reinterpret_cast<const std::uint8_t*>(engine.data()), engine.size()});
      !w) {
    return std::unexpected(sql_error(w.error()));
  }

  // 5. Summaries made by another rule are dropped.
  auto rule = read_i64(conn, "summary_rule");
  if (!rule) return std::unexpected(sql_error(rule.error()));
  // An absent rule differs from every value too, so a world without one loses its summaries and
  // gets the rule written.
  if (*rule != schema::SUMMARY_RULE) {
    if (auto r = conn.execute_batch("DELETE FROM chunk_summaries"); !r) {
      return std::unexpected(sql_error(r.error()));
    }
    if (auto w = write_i64(conn, "summary_rule", schema::SUMMARY_RULE); !w) {
      return std::unexpected(sql_error(w.error()));
    }
  }

  step_probe::mark("world meta rows");

  // 6-7. Materials.
  auto ids = IdTable::load(conn);
  if (!ids) return std::unexpected(WorldError(WorldError::Kind::Materials, share_error(ids.error())));
  auto map = ids->reconcile(conn, registry);
  if (!map) return std::unexpected(WorldError(WorldError::Kind::Materials, share_error(map.error())));

  step_probe::mark("material ids");

  // 8. Fluids: loaded now, reconciled once the mods' fluids are known.
  auto fluids = FluidIdTable::load(conn);
  if (!fluids) {
    return std::unexpected(WorldError(WorldError::Kind::Fluids, share_error(fluids.error())));
  }

  // 9. The summary rows, counted once.
  std::uint64_t summaries = 0;
  {
    auto stmt = conn.prepare("SELECT COUNT(*) FROM chunk_summaries");
    if (!stmt) return std::unexpected(sql_error(stmt.error()));
    auto row = stmt->step();
    if (!row) return std::unexpected(sql_error(row.error()));
    if (!*row) {
      return std::unexpected(sql_error(sql::SqlError(SQLITE_ERROR, "COUNT(*) returned no row")));
    }
    auto n = stmt->column_i64(0);
    if (!n) return std::unexpected(sql_error(n.error()));
    // A NULL or negative count is taken as 0 rows.
    summaries = n->value_or(0) < 0 ? 0 : static_cast<std::uint64_t>(n->value_or(0));
  }

  step_probe::mark("fluid ids and summaries");

  // Members are moved in only here, after every fallible step, so a failed open leaves no
  // half-built world.
  WorldDb db;
  db.path_ = std::move(path);
  db.material_map_ = std::move(*map);
  db.conn_ = std::move(conn);
  db.id_table_ = std::move(*ids);
  db.fluid_id_table_ = std::move(*fluids);
  // Shared, so that the connection's transaction listener can hold the same count as the world.
  db.summary_rows_ = std::make_shared<SummaryRows>();
  db.summary_rows_->stored = summaries;
  // Must follow the move of `conn` into `conn_`, so that the listener goes on the connection the
  // world keeps.
  db.follow_transactions();
  return db;
}

std::expected<std::optional<std::vector<std::uint8_t>>, WorldError> WorldDb::meta(std::string_view key) {
  auto r = read_meta_raw(conn_, key);
  if (!r) return std::unexpected(sql_error(r.error()));
  return std::move(*r);
}

std::expected<void, WorldError> WorldDb::set_meta(std::string_view key, std::span<const std::uint8_t> value) {
  if (auto w = write_meta_raw(conn_, key, value); !w) return std::unexpected(sql_error(w.error()));
  return {};
}

std::expected<std::optional<std::int64_t>, sql::SqlError> WorldDb::read_meta_i64(std::string_view key) {
  return read_i64(conn_, key);
}

std::expected<void, sql::SqlError> WorldDb::write_meta_i64(std::string_view key, std::int64_t value) {
  return write_i64(conn_, key, value);
}

std::optional<std::uint64_t> WorldDb::wal_bytes() const {
  std::filesystem::path wal = path_;
  // SQLite keeps the write-ahead log beside the database, under the database's path with "-wal"
  // appended.
  wal += "-wal";
  std::error_code ec;
  auto size = std::filesystem::file_size(wal, ec);
  // A missing or unreadable log gives none, not an error.
  if (ec) return std::nullopt;
  return static_cast<std::uint64_t>(size);
}

std::expected<void, WorldError> WorldDb::reconcile_fluids(fluid::Fluids& fluids) {
  auto map = fluid_id_table_.reconcile(conn_, fluids);
  if (!map) return std::unexpected(WorldError(WorldError::Kind::Fluids, share_error(map.error())));
  // Assigned only after a successful reconcile, so a failure keeps the previous map.
  fluid_id_map_ = *map;
  return {};
}

std::expected<void, WorldError> WorldDb::checkpoint_passive() {
  if (auto r = schema::checkpoint_passive(conn_); !r) return std::unexpected(sql_error(r.error()));
  return {};
}

}  // namespace vossik_core::persist
