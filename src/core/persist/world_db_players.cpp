// Player records and identity rows: stored and returned as they are; the callers render and
// parse uuids, keys and names.
#include "core/persist/row_reads.hpp"
#include "core/persist/world_db.hpp"

namespace vossik_core::persist {

namespace {

// Reads the one stored blob for a player. The upsert below names uuid as its conflict target,
// which SQLite allows only on a unique key, so this finds at most one row.
constexpr std::string_view LOAD_PLAYER = "SELECT data FROM players WHERE uuid = ?1";
// A second save for the same uuid replaces both the version and the data as a whole. In the test,
// saving {3, 1, 2} and then {3, 9} loads back {3, 9}.
constexpr std::string_view SAVE_PLAYER =
    "INSERT INTO players (uuid, version, data) VALUES (?1, ?2, ?3) "
    "ON CONFLICT(uuid) DO UPDATE SET version = excluded.version, data = excluded.data";
// On a repeated (uuid, pubkey) only next_key_hash is overwritten, and a NULL hash overwrites a
// stored one. added_at, added_by_pubkey and revoked_at keep their first values, so a revoked key
// that is added again stays revoked.
constexpr std::string_view ADD_KEY =
    "INSERT INTO player_keys (uuid, pubkey, next_key_hash, added_at, added_by_pubkey) "
    "VALUES (?1, ?2, ?3, ?4, ?5) "
    "ON CONFLICT(uuid, pubkey) DO UPDATE SET next_key_hash = excluded.next_key_hash";
// Same upsert as ADD_KEY, but revoked_at is written too. A NULL bound here clears an earlier
// revocation; added_at and added_by_pubkey still keep their first values.
constexpr std::string_view PUT_KEY =
    "INSERT INTO player_keys (uuid, pubkey, next_key_hash, added_at, added_by_pubkey, revoked_at) "
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6) "
    "ON CONFLICT(uuid, pubkey) DO UPDATE SET next_key_hash = excluded.next_key_hash, "
    "revoked_at = excluded.revoked_at";
// The parameters are numbered to match the order revoke_player_key passes them: uuid, pubkey, then
// time. A pair with no row updates nothing, and that is not an error.
constexpr std::string_view REVOKE_KEY = "UPDATE player_keys SET revoked_at = ?3 WHERE uuid = ?1 AND pubkey = ?2";
// The pubkey tie-break gives a fixed order to keys added at the same time. In the test, keys 0x01
// and 0x02 both added at 100 come back with 0x01 first.
constexpr std::string_view ALL_KEYS =
    "SELECT pubkey, next_key_hash, added_at, added_by_pubkey, revoked_at FROM player_keys "
    "WHERE uuid = ?1 ORDER BY added_at, pubkey";
// Lists uuids that own at least one key row. A uuid that only has a player record is not listed,
// and DISTINCT folds a uuid with several keys into one entry.
constexpr std::string_view ALL_UUIDS = "SELECT DISTINCT uuid FROM player_keys ORDER BY uuid";
// Sorted by SQLite's default byte comparison, so capitals come first: "Alice" comes before "bob".
constexpr std::string_view ALL_NAMES = "SELECT server_name, uuid FROM player_names ORDER BY server_name";
// server_name is the conflict key, so binding a name that is already taken moves it to the new
// uuid rather than failing.
constexpr std::string_view SET_NAME =
    "INSERT INTO player_names (server_name, uuid) VALUES (?1, ?2) "
    "ON CONFLICT(server_name) DO UPDATE SET uuid = excluded.uuid";
// Releasing a name that is not bound deletes nothing and still succeeds.
constexpr std::string_view RELEASE_NAME = "DELETE FROM player_names WHERE server_name = ?1";

// An absent optional is stored as SQL NULL, which is kept apart from an empty blob. The readers
// below turn NULL back into nullopt.
sql::Result<void> bind_optional_blob(sql::Statement& s, int index, const std::optional<std::vector<std::uint8_t>>& v) {
  return v ? s.bind_blob(index, *v) : s.bind_null(index);
}

// Prepares, binds and runs a statement that returns no rows.
template <class... Args>
std::expected<void, WorldError> run(sql::Connection& conn, std::string_view text, const Args&... args) {
  // The statement is prepared anew on each call and is not cached. The arguments are bound in
  // order, the first to ?1.
  auto stmt = conn.prepare(text);
  if (!stmt) return std::unexpected(sql_error(stmt.error()));
  if (auto b = stmt->bind_all(args...); !b) return std::unexpected(sql_error(b.error()));
  // The count of changed rows is dropped, so a statement that matches no row still reports
  // success.
  if (auto n = stmt->execute(); !n) return std::unexpected(sql_error(n.error()));
  return {};
}
}  // namespace

// The outer expected carries SQL failures. The inner optional is empty only when no row exists, so
// a stored empty blob loads as an empty vector.
std::expected<std::optional<std::vector<std::uint8_t>>, WorldError> WorldDb::load_player(std::string_view uuid) {
  auto stmt = conn_.prepare(LOAD_PLAYER);
  if (!stmt) return std::unexpected(sql_error(stmt.error()));
  if (auto b = stmt->bind(1, uuid); !b) return std::unexpected(sql_error(b.error()));
  auto row = stmt->step();
  if (!row) return std::unexpected(sql_error(row.error()));
  if (!*row) return std::optional<std::vector<std::uint8_t>>{};
  // A data column that does not hold a BLOB fails here. In the test, a row whose data is the text
  // 'text' gives an error of Kind::Sql.
  auto data = row_reads::blob(*stmt, 0);
  if (!data) return std::unexpected(sql_error(data.error()));
  return std::optional<std::vector<std::uint8_t>>{std::move(*data)};
}

std::expected<void, WorldError> WorldDb::save_player(std::string_view uuid, std::uint8_t version,
                                                     std::span<const std::uint8_t> data) {
  // The version byte is stored next to the data and never read back by load_player; callers query
  // it separately.
  return run(conn_, SAVE_PLAYER, uuid, version, data);
}

std::expected<void, WorldError> WorldDb::add_player_key(const PlayerKeyRow& row) {
  // Each bind runs only if every earlier one succeeded, so the first failure is the one reported.
  // The NULL-able columns go through bind_optional_blob.
  auto stmt = conn_.prepare(ADD_KEY);
  if (!stmt) return std::unexpected(sql_error(stmt.error()));
  sql::Result<void> b = stmt->bind(1, std::string_view(row.uuid));
  if (b) b = stmt->bind_blob(2, row.pubkey);
  if (b) b = bind_optional_blob(*stmt, 3, row.next_key_hash);
  // added_at only matters when the row is new; on conflict ADD_KEY leaves it as stored.
  if (b) b = stmt->bind(4, row.added_at);
  if (b) b = bind_optional_blob(*stmt, 5, row.added_by_pubkey);
  if (!b) return std::unexpected(sql_error(b.error()));
  if (auto n = stmt->execute(); !n) return std::unexpected(sql_error(n.error()));
  return {};
}

std::expected<void, WorldError> WorldDb::put_player_key(const PlayerKeyRow& row,
                                                        std::optional<std::int64_t> revoked_at) {
  // Unlike add_player_key, this also sets revoked_at. Passing nullopt binds NULL, which un-revokes
  // an existing key.
  auto stmt = conn_.prepare(PUT_KEY);
  if (!stmt) return std::unexpected(sql_error(stmt.error()));
  sql::Result<void> b = stmt->bind(1, std::string_view(row.uuid));
  if (b) b = stmt->bind_blob(2, row.pubkey);
  if (b) b = bind_optional_blob(*stmt, 3, row.next_key_hash);
  if (b) b = stmt->bind(4, row.added_at);
  if (b) b = bind_optional_blob(*stmt, 5, row.added_by_pubkey);
  if (b) b = revoked_at ? stmt->bind(6, *revoked_at) : stmt->bind_null(6);
  if (!b) return std::unexpected(sql_error(b.error()));
  if (auto n = stmt->execute(); !n) return std::unexpected(sql_error(n.error()));
  return {};
}

std::expected<void, WorldError> WorldDb::revoke_player_key(std::string_view uuid, std::span<const std::uint8_t> pubkey,
                                                           std::int64_t revoked_at) {
  // Returns success whether or not a matching key existed.
  return run(conn_, REVOKE_KEY, uuid, pubkey, revoked_at);
}

// pubkey and added_at are read through row_reads, which fails when they do not read. The other
// three columns are read as optionals, so NULL becomes nullopt. One row that fails ends the whole
// call, and the rows already read are discarded.
std::expected<std::vector<StoredPlayerKey>, WorldError> WorldDb::all_player_keys(std::string_view uuid) {
  auto stmt = conn_.prepare(ALL_KEYS);
  if (!stmt) return std::unexpected(sql_error(stmt.error()));
  if (auto b = stmt->bind(1, uuid); !b) return std::unexpected(sql_error(b.error()));
  std::vector<StoredPlayerKey> out;
  for (;;) {
    auto row = stmt->step();
    if (!row) return std::unexpected(sql_error(row.error()));
    // A step with no row marks the end of the result set, so a uuid without keys gives an empty
    // vector.
    if (!*row) break;
    StoredPlayerKey k;
    auto pubkey = row_reads::blob(*stmt, 0);
    if (!pubkey) return std::unexpected(sql_error(pubkey.error()));
    k.pubkey = std::move(*pubkey);
    auto next = stmt->column_blob(1);
    if (!next) return std::unexpected(sql_error(next.error()));
    k.next_key_hash = std::move(*next);
    auto added_at = row_reads::i64(*stmt, 2);
    if (!added_at) return std::unexpected(sql_error(added_at.error()));
    k.added_at = *added_at;
    auto by = stmt->column_blob(3);
    if (!by) return std::unexpected(sql_error(by.error()));
    k.added_by_pubkey = std::move(*by);
    auto revoked = stmt->column_i64(4);
    if (!revoked) return std::unexpected(sql_error(revoked.error()));
    k.revoked_at = *revoked;
    out.push_back(std::move(k));
  }
  return out;
}

// Each row is read as text. A failure on any row fails the whole listing.
std::expected<std::vector<std::string>, WorldError> WorldDb::all_player_uuids() {
  auto stmt = conn_.prepare(ALL_UUIDS);
  if (!stmt) return std::unexpected(sql_error(stmt.error()));
  std::vector<std::string> out;
  for (;;) {
    auto row = stmt->step();
    if (!row) return std::unexpected(sql_error(row.error()));
    if (!*row) break;
    auto uuid = row_reads::text(*stmt, 0);
    if (!uuid) return std::unexpected(sql_error(uuid.error()));
    out.push_back(std::move(*uuid));
  }
  return out;
}

// Pairs come back as (server_name, uuid) in the name order of ALL_NAMES.
std::expected<std::vector<std::pair<std::string, std::string>>, WorldError> WorldDb::all_name_bindings() {
  auto stmt = conn_.prepare(ALL_NAMES);
  if (!stmt) return std::unexpected(sql_error(stmt.error()));
  std::vector<std::pair<std::string, std::string>> out;
  for (;;) {
    auto row = stmt->step();
    if (!row) return std::unexpected(sql_error(row.error()));
    if (!*row) break;
    auto name = row_reads::text(*stmt, 0);
    if (!name) return std::unexpected(sql_error(name.error()));
    auto uuid = row_reads::text(*stmt, 1);
    if (!uuid) return std::unexpected(sql_error(uuid.error()));
    out.emplace_back(std::move(*name), std::move(*uuid));
  }
  return out;
}

std::expected<void, WorldError> WorldDb::set_name(std::string_view server_name, std::string_view uuid) {
  // Binds or moves the name in one statement, so no separate release is needed first.
  return run(conn_, SET_NAME, server_name, uuid);
}

std::expected<void, WorldError> WorldDb::release_name(std::string_view server_name) {
  return run(conn_, RELEASE_NAME, server_name);
}

}  // namespace vossik_core::persist
