// Mod storage rows: one row per key of a mod, the value in its compact encoding.
#include "core/persist/row_reads.hpp"
#include "core/persist/world_db.hpp"

namespace vossik_core::persist {

namespace {
constexpr std::string_view LOAD_STORAGE = "SELECT key, value FROM mod_storage WHERE mod_id = ?1 ORDER BY key";
constexpr std::string_view UPSERT = "INSERT OR REPLACE INTO mod_storage (mod_id, key, value) VALUES (?1, ?2, ?3)";
constexpr std::string_view REMOVE_STORAGE = "DELETE FROM mod_storage WHERE mod_id = ?1 AND key = ?2";

}  // namespace

// Bytes after a decoded value are not checked, so a row with trailing bytes still loads. Any row
// that fails, as SQL or as decoding, fails the whole load and returns no partial result.
std::expected<storage::KeyValues, WorldError> WorldDb::load_mod_storage(std::string_view mod_id) {
  auto stmt = conn_.prepare(LOAD_STORAGE);
  if (!stmt) return std::unexpected(sql_error(stmt.error()));
  if (auto b = stmt->bind(1, mod_id); !b) return std::unexpected(sql_error(b.error()));
  storage::KeyValues out;
  for (;;) {
    // step gives an error, false once the rows run out, or true when a row is ready to read.
    auto row = stmt->step();
    if (!row) return std::unexpected(sql_error(row.error()));
    if (!*row) break;
    // A value column holding text rather than a blob fails here as an SQL error, not as a decode
    // error.
    auto key = row_reads::text(*stmt, 0);
    if (!key) return std::unexpected(sql_error(key.error()));
    auto blob = row_reads::blob(*stmt, 1);
    if (!blob) return std::unexpected(sql_error(blob.error()));
    compact::Reader r(*blob);
    auto value = storage::Value::decode(r);
    if (!value) {
      // The error names both the mod and the key, so the one bad row can be found.
      return std::unexpected(WorldError::mod_storage(std::string(mod_id), *key, value.error().message()));
    }
    out.insert_or_assign(std::move(*key), std::move(*value));
  }
  return out;
}

std::expected<void, WorldError> WorldDb::save_mod_storage_changes(std::string_view mod_id,
                                                                  std::span<const storage::Change> changes) {
  // Every early return below leaves the transaction uncommitted. The tests show that a failed save
  // keeps none of its changes and leaves no transaction open.
  auto tx = sql::Transaction::begin(conn_);
  if (!tx) return std::unexpected(sql_error(tx.error()));
  auto upsert = conn_.prepare(UPSERT);
  if (!upsert) return std::unexpected(sql_error(upsert.error()));
  auto remove = conn_.prepare(REMOVE_STORAGE);
  if (!remove) return std::unexpected(sql_error(remove.error()));
  for (const auto& [key, value] : changes) {
    // Changes run in list order. For the same key, a set followed by a removal leaves no row, and
    // a removal followed by a set leaves one.
    sql::Statement& stmt = value ? *upsert : *remove;
    // Both statements are prepared once and reused for every change, so each must be reset before
    // it is bound again.
    stmt.reset();
    std::expected<void, sql::SqlError> bound;
    if (value) {
      bound = stmt.bind_all(mod_id, std::string_view(key), value->encoded());
    } else {
      bound = stmt.bind_all(mod_id, std::string_view(key));
    }
    if (!bound) return std::unexpected(sql_error(bound.error()));
    if (auto n = stmt.execute(); !n) return std::unexpected(sql_error(n.error()));
  }
  if (auto c = tx->commit(); !c) return std::unexpected(sql_error(c.error()));
  return {};
}

}  // namespace vossik_core::persist
