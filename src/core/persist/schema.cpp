/*
 * Holds the world file's SQL schema as one script of CREATE ... IF NOT EXISTS statements, plus the
 * steps that upgrade and tune a connection. add_columns fills in the two containers columns that
 * an older world's table lacks, because the script skips a table that already exists. It reads the
 * table's columns, so it needs the table to exist and runs after the script. apply_pragmas sets
 * logging, syncing, foreign keys and the busy wait, and checkpoint_passive copies the write-ahead
 * log back into the database file without waiting.
 */
#include "core/persist/schema.hpp"

namespace vossik_core::persist::schema {

// A new world gets containers with mod_id and slots already present. The untyped version and data
// columns of entities_aside keep whatever type the moved row had.
const char* const SCRIPT = R"sql(
-- Every domain column defaults to 'overworld': rows written before domains existed belong
-- to it.
CREATE TABLE IF NOT EXISTS meta (
    key   TEXT PRIMARY KEY,
    value BLOB
);
CREATE TABLE IF NOT EXISTS id_map (
    string_id  TEXT PRIMARY KEY,
    numeric_id INTEGER UNIQUE NOT NULL
);
-- Light is never stored: it is recomputed after loading.
CREATE TABLE IF NOT EXISTS chunks (
    domain  TEXT NOT NULL DEFAULT 'overworld',
    x       INT NOT NULL,
    y       INT NOT NULL,
    z       INT NOT NULL,
    version INT NOT NULL,
    data    BLOB NOT NULL,
    PRIMARY KEY (domain, x, y, z)
);
CREATE TABLE IF NOT EXISTS chunk_summaries (
    domain TEXT NOT NULL DEFAULT 'overworld',
    level  INT NOT NULL,
    x      INT NOT NULL,
    y      INT NOT NULL,
    z      INT NOT NULL,
    data   BLOB NOT NULL,
    PRIMARY KEY (domain, level, x, y, z)
);
-- Fluid cannot be derived from terrain, so it is stored, in its own table so that a dry
-- chunk costs nothing: only chunks holding fluid have a row, deleted when the fluid drains.
CREATE TABLE IF NOT EXISTS chunk_fluid (
    domain TEXT NOT NULL DEFAULT 'overworld',
    x      INT NOT NULL,
    y      INT NOT NULL,
    z      INT NOT NULL,
    data   BLOB NOT NULL,
    PRIMARY KEY (domain, x, y, z)
);
-- Fluid ids are four bits (15 usable ids shared by the world's history and the current mod
-- set), material ids sixteen: two id spaces, two tables.
CREATE TABLE IF NOT EXISTS fluid_ids (
    string_id  TEXT PRIMARY KEY,
    numeric_id INTEGER UNIQUE NOT NULL
);
CREATE TABLE IF NOT EXISTS players (
    uuid    TEXT PRIMARY KEY,
    version INT NOT NULL,
    data    BLOB NOT NULL
);
-- An identity is a set of authorised keys: the root key has added_by_pubkey NULL, every
-- other key was added by a signature of an existing key, and next_key_hash commits to the
-- next key for rotation.
CREATE TABLE IF NOT EXISTS player_keys (
    uuid            TEXT NOT NULL,
    pubkey          BLOB NOT NULL,
    next_key_hash   BLOB,
    added_at        INT NOT NULL,
    added_by_pubkey BLOB,
    revoked_at      INT,
    PRIMARY KEY (uuid, pubkey)
);
-- One holder per server name; the identity itself is always the uuid.
CREATE TABLE IF NOT EXISTS player_names (
    server_name TEXT PRIMARY KEY,
    uuid        TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS entities (
    id      INTEGER PRIMARY KEY,
    domain  TEXT NOT NULL DEFAULT 'overworld',
    chunk_x INT NOT NULL,
    chunk_y INT NOT NULL,
    chunk_z INT NOT NULL,
    version INT NOT NULL,
    data    BLOB NOT NULL
);
-- Entity rows that can never be read (a record this build cannot decode, a stack of a material
-- no mod registers any more), moved here as they were when their chunk's entities were next
-- written, with why; the server never reads them.
CREATE TABLE IF NOT EXISTS entities_aside (
    id      INTEGER PRIMARY KEY,
    domain  TEXT NOT NULL,
    chunk_x INT NOT NULL,
    chunk_y INT NOT NULL,
    chunk_z INT NOT NULL,
    version,
    data,
    reason  TEXT NOT NULL
);
-- The stamps waiting in the queue when the world was saved, in queue order (seq), with the
-- entries each had done. The source of a plan (kind 0) is its plan blob, of a schematic
-- (kind 1) its blocks with their material names; a row goes when its stamp is done.
CREATE TABLE IF NOT EXISTS stamps (
    seq      INTEGER PRIMARY KEY,
    domain   TEXT NOT NULL,
    x        INT NOT NULL,
    y        INT NOT NULL,
    z        INT NOT NULL,
    kind     INT NOT NULL,
    source   BLOB NOT NULL,
    progress INT NOT NULL
);
-- Keyed by mod and key, so one mod cannot read another's keys.
CREATE TABLE IF NOT EXISTS mod_storage (
    mod_id TEXT NOT NULL,
    key    TEXT NOT NULL,
    value  BLOB NOT NULL,
    PRIMARY KEY (mod_id, key)
);
-- A map's shape is kept beside its samples (raw little-endian f32, zstd-compressed); the
-- column is "samples" because VALUES is an SQL keyword.
CREATE TABLE IF NOT EXISTS mod_maps (
    mod_id   TEXT NOT NULL,
    name     TEXT NOT NULL,
    side     INTEGER NOT NULL,
    scale    INTEGER NOT NULL,
    origin_x INTEGER NOT NULL,
    origin_z INTEGER NOT NULL,
    samples  BLOB NOT NULL,
    PRIMARY KEY (mod_id, name)
);
-- One compressed blob per plan, with material names (not ids) inside.
CREATE TABLE IF NOT EXISTS mod_plans (
    mod_id TEXT NOT NULL,
    name   TEXT NOT NULL,
    data   BLOB NOT NULL,
    PRIMARY KEY (mod_id, name)
);
-- Inventories that belong to the world, named by the mod that made them. The maker counts
-- them against its quota; the slot count is the size a load gives them back (NULL, and '' for
-- the maker, in rows written before they were kept: such a container has 256 slots).
CREATE TABLE IF NOT EXISTS containers (
    name    TEXT PRIMARY KEY,
    version INT NOT NULL,
    data    BLOB NOT NULL,
    mod_id  TEXT NOT NULL DEFAULT '',
    slots   INT
);
CREATE INDEX IF NOT EXISTS entities_by_chunk ON entities (domain, chunk_x, chunk_y, chunk_z);
-- Every write of a chunk or its fluid deletes all of that chunk's summaries. The primary key
-- leads with level, so without this index each such delete would scan every summary.
CREATE INDEX IF NOT EXISTS chunk_summaries_by_pos ON chunk_summaries (domain, x, y, z);
CREATE INDEX IF NOT EXISTS player_keys_by_uuid ON player_keys (uuid);
)sql";

std::expected<void, sql::SqlError> add_columns(sql::Connection& conn) {
  bool has_mod = false;
  bool has_slots = false;
  {
    auto stmt = conn.prepare("SELECT name FROM pragma_table_info('containers')");
    if (!stmt) return std::unexpected(stmt.error());
    for (;;) {
      auto row = stmt->step();
      if (!row) return std::unexpected(row.error());
      if (!*row) break;
      // The name comes back as an optional string, and a NULL name compares unequal to both names,
      // so it leaves neither flag set.
      auto name = stmt->column_text(0);
      if (!name) return std::unexpected(name.error());
      if (*name == "mod_id") has_mod = true;
      if (*name == "slots") has_slots = true;
    }
  }
  if (!has_mod) {
    // SQLite adds a NOT NULL column only with a non-null default, so existing rows get '' as their
    // maker, which is the value the schema gives old rows.
    if (auto r = conn.execute_batch("ALTER TABLE containers ADD COLUMN mod_id TEXT NOT NULL DEFAULT ''"); !r) return r;
  }
  if (!has_slots) {
    // No default, so existing rows read NULL for the slot count; the schema gives such containers
    // 256 slots.
    if (auto r = conn.execute_batch("ALTER TABLE containers ADD COLUMN slots INT"); !r) return r;
  }
  return {};
}

std::expected<void, sql::SqlError> apply_pragmas(sql::Connection& conn) {
  // The mode the database ends up in is not inspected: a file that cannot switch to
  // write-ahead logging still opens.
  {
    auto stmt = conn.prepare("PRAGMA journal_mode = WAL");
    if (!stmt) return std::unexpected(stmt.error());
    auto row = stmt->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) return std::unexpected(sql::SqlError(SQLITE_ERROR, "PRAGMA journal_mode returned no row"));
  }
  // With write-ahead logging, NORMAL syncs at checkpoints rather than at every commit.
  if (auto r = conn.execute_batch("PRAGMA synchronous = NORMAL"); !r) return r;
  if (auto r = conn.execute_batch("PRAGMA foreign_keys = ON"); !r) return r;
  // A locked database is retried for up to 5000 ms before a statement fails as busy.
  return conn.busy_timeout(5000);
}

// A passive checkpoint copies as much of the log as it can without waiting for readers or writers.
// The row it returns (the busy flag and frame counts) is not examined; only a missing row is an
// error.
std::expected<void, sql::SqlError> checkpoint_passive(sql::Connection& conn) {
  auto stmt = conn.prepare("PRAGMA wal_checkpoint(PASSIVE)");
  if (!stmt) return std::unexpected(stmt.error());
  auto row = stmt->step();
  if (!row) return std::unexpected(row.error());
  if (!*row) return std::unexpected(sql::SqlError(SQLITE_ERROR, "PRAGMA wal_checkpoint returned no row"));
  return {};
}

}  // namespace vossik_core::persist::schema
