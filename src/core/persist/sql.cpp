/*
 * Wraps the SQLite C interface: SqlError carries an extended result code and its text, Statement
 * owns one prepared handle, Connection owns the database handle and a cache of statements keyed by
 * their SQL text, and Transaction ends a transaction or savepoint. A "whole" transaction switches
 * on failure tracking in the connection's shared ConnectionState: the first error is recorded, and
 * every later statement, batch and commit is refused until the transaction ends. Commits reach the
 * listener through ended(true) from Transaction; rollbacks reach it through the SQLite rollback
 * hook.
 */
#include "core/persist/sql.hpp"

#include <fmt/format.h>

namespace vossik_core::persist::sql {

// Takes the connection's extended code only when its primary code (the low byte) matches rc. For
// example, rc SQLITE_BUSY (5) while the connection last recorded an SQLITE_IOERR code (low byte
// 10) keeps 5 and uses the generic text.
SqlError SqlError::from(sqlite3* db, int rc) {
  int extended = rc;
  std::string text;
  if (db != nullptr) {
    extended = sqlite3_extended_errcode(db);
    // The connection's last error may belong to another call when rc did not come from it.
    if ((extended & 0xff) != (rc & 0xff))
      extended = rc;
    else
      text = sqlite3_errmsg(db);
  }
  // Used when there is no connection or the codes disagreed, so the text never describes an
  // unrelated call.
  if (text.empty()) text = sqlite3_errstr(extended);
  return SqlError(extended, std::move(text));
}

std::string SqlError::message() const { return text; }

// ---- ConnectionState

Result<void> ConnectionState::admit(sqlite3* db) {
  // Outside a whole transaction, every statement is admitted.
  if (!whole) return {};
  // Autocommit back on during a whole transaction means the transaction already ended under the
  // caller. An abort is recorded so later statements fail instead of running one by one in
  // autocommit.
  if (!failure && db != nullptr && sqlite3_get_autocommit(db) != 0) {
    failure = SqlError(SQLITE_ABORT, "the transaction was ended by a failure before this statement");
  }
  // A recorded failure refuses every later statement until begin_whole or release_whole clears it.
  if (failure) return std::unexpected(*failure);
  return {};
}

void ConnectionState::failed(const SqlError& e) {
  // Only the first failure is kept, so the error reported later is the cause and not a consequence
  // of it.
  if (whole && !failure) failure = e;
}

// ---- Statement

Statement& Statement::operator=(Statement&& o) noexcept {
  // Only db_ and the handle move; the source's handle is nulled so its destructor does not
  // finalize what this object now owns.
  if (this != &o) {
    if (stmt_ != nullptr) sqlite3_finalize(stmt_);
    db_ = o.db_;
    stmt_ = o.stmt_;
    o.stmt_ = nullptr;
  }
  return *this;
}

Statement::~Statement() {
  if (stmt_ != nullptr) sqlite3_finalize(stmt_);
}

Result<void> Statement::check(int rc) const {
  if (rc == SQLITE_OK) return {};
  return std::unexpected(SqlError::from(db_, rc));
}

Result<void> Statement::bind(int index, std::int64_t value) { return check(sqlite3_bind_int64(stmt_, index, value)); }

Result<void> Statement::bind(int index, std::string_view text) {
  // Empty text must still be TEXT, not NULL: an empty view may hold no pointer at all.
  return check(sqlite3_bind_text64(stmt_, index, text.data() != nullptr ? text.data() : "", text.size(),
                                   SQLITE_TRANSIENT, SQLITE_UTF8));
}

Result<void> Statement::bind_blob(int index, std::span<const std::uint8_t> bytes) {
  // A zero-length blob must still be a BLOB, not NULL: give SQLite a valid pointer.
  static const std::uint8_t empty = 0;
  const void* p = bytes.empty() ? &empty : bytes.data();
  return check(sqlite3_bind_blob64(stmt_, index, p, bytes.size(), SQLITE_TRANSIENT));
}

Result<void> Statement::bind_null(int index) { return check(sqlite3_bind_null(stmt_, index)); }

// Returns true for a row and false when done. The statement is admitted before it runs, and a step
// error is recorded for a whole transaction.
Result<bool> Statement::step() {
  if (state_ != nullptr) {
    if (auto admitted = state_->admit(db_); !admitted) return std::unexpected(std::move(admitted.error()));
  }
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  // The error is built before the reset, so its code and text still describe this step. The reset
  // lets the statement run again.
  SqlError e = SqlError::from(db_, rc);
  sqlite3_reset(stmt_);
  if (state_ != nullptr) state_->failed(e);
  return std::unexpected(std::move(e));
}

// Steps until done and discards rows. sqlite3_changes64 counts the most recent INSERT, UPDATE or
// DELETE on the connection, so a statement that changes nothing reports the previous one's count.
Result<std::uint64_t> Statement::execute() {
  for (;;) {
    auto row = step();
    if (!row) return std::unexpected(row.error());
    if (!*row) break;
  }
  auto n = sqlite3_changes64(db_);
  return n < 0 ? 0 : static_cast<std::uint64_t>(n);
}

void Statement::reset() {
  if (stmt_ == nullptr) return;
  sqlite3_reset(stmt_);
  // Clearing bindings makes a reused statement start with every parameter NULL instead of the last
  // values.
  sqlite3_clear_bindings(stmt_);
}

namespace {
const char* type_name(int type) {
  switch (type) {
    case SQLITE_INTEGER: return "INTEGER";
    case SQLITE_FLOAT: return "REAL";
    case SQLITE_TEXT: return "TEXT";
    case SQLITE_BLOB: return "BLOB";
    default: return "NULL";
  }
}
}  // namespace

SqlError Statement::mismatch(int column, const char* wanted) const {
  const char* name = sqlite3_column_name(stmt_, column);
  return SqlError(SQLITE_MISMATCH,
                  fmt::format("column {} (`{}`) holds {} where {} was expected", column, name != nullptr ? name : "?",
                              type_name(sqlite3_column_type(stmt_, column)), wanted));
}

// NULL is an empty optional rather than an error; any other non-integer type is a mismatch instead
// of being converted, as sqlite3_column_int64 alone would do.
Result<std::optional<std::int64_t>> Statement::column_i64(int column) const {
  int type = sqlite3_column_type(stmt_, column);
  if (type == SQLITE_NULL) return std::optional<std::int64_t>{};
  if (type != SQLITE_INTEGER) return std::unexpected(mismatch(column, "INTEGER"));
  return std::optional<std::int64_t>{sqlite3_column_int64(stmt_, column)};
}

Result<std::optional<std::string>> Statement::column_text(int column) const {
  int type = sqlite3_column_type(stmt_, column);
  if (type == SQLITE_NULL) return std::optional<std::string>{};
  if (type != SQLITE_TEXT) return std::unexpected(mismatch(column, "TEXT"));
  // The text is fetched before the byte count so that the count measures the text as returned.
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, column));
  int n = sqlite3_column_bytes(stmt_, column);
  return std::optional<std::string>{std::string(p != nullptr ? p : "", static_cast<std::size_t>(n))};
}

Result<std::optional<std::vector<std::uint8_t>>> Statement::column_blob(int column) const {
  int type = sqlite3_column_type(stmt_, column);
  if (type == SQLITE_NULL) return std::optional<std::vector<std::uint8_t>>{};
  if (type != SQLITE_BLOB) return std::unexpected(mismatch(column, "BLOB"));
  const auto* p = static_cast<const std::uint8_t*>(sqlite3_column_blob(stmt_, column));
  int n = sqlite3_column_bytes(stmt_, column);
  std::vector<std::uint8_t> out;
  // A zero-length blob can come back as a null pointer; the result is then a present but empty
  // vector, which stays distinct from NULL.
  if (p != nullptr && n > 0) out.assign(p, p + n);
  return std::optional<std::vector<std::uint8_t>>{std::move(out)};
}

// ---- CachedStatement

CachedStatement::~CachedStatement() {
  // Returns the statement to its connection's cache unless it was moved out; the connection must
  // still exist at this point.
  if (owner_ != nullptr && stmt_.handle() != nullptr) {
    owner_->give_back(std::move(sql_), std::move(stmt_));
  }
}

// ---- Connection

Connection::Connection(Connection&& o) noexcept
    : db_(o.db_), cache_(std::move(o.cache_)), state_(std::move(o.state_)) {
  // A moved-from map is in an unspecified state, so it is cleared, and the null handle makes the
  // source's close do nothing.
  o.db_ = nullptr;
  o.cache_.clear();
}

Connection& Connection::operator=(Connection&& o) noexcept {
  if (this != &o) {
    // This connection closes its own database before it takes over the other one's.
    close();
    db_ = o.db_;
    cache_ = std::move(o.cache_);
    state_ = std::move(o.state_);
    o.db_ = nullptr;
    o.cache_.clear();
  }
  return *this;
}

Connection::~Connection() { close(); }

void Connection::close() {
  // Cached statements are finalized before the close, so sqlite3_close_v2 does not have to keep
  // the database alive for them.
  cache_.clear();  // finalizes the cached statements first
  if (db_ != nullptr) {
    // Closing rolls back an open transaction unreported.
    sqlite3_rollback_hook(db_, nullptr, nullptr);
    sqlite3_close_v2(db_);
    db_ = nullptr;
  }
}

// The state is allocated on first use and held through a pointer, so its address, which the hook
// holds, stays the same when the Connection moves. On a closed connection only the listener is
// stored.
void Connection::on_transaction_end(std::function<void(bool committed)> listener) {
  if (!state_) state_ = std::make_unique<ConnectionState>();
  state_->listener = std::move(listener);
  if (db_ != nullptr) {
    sqlite3_rollback_hook(
        db_,
        [](void* state) {
          if (const auto& heard = static_cast<ConnectionState*>(state)->listener) heard(false);
        },
        state_.get());
  }
}

void Connection::ended(bool committed) {
  if (state_ && state_->listener) state_->listener(committed);
}

Result<Connection> Connection::open(const std::string& path, int flags) {
  sqlite3* db = nullptr;
  // A failed open can still allocate a handle, which carries the error text and must be closed.
  int rc = sqlite3_open_v2(path.c_str(), &db, flags, nullptr);
  if (rc != SQLITE_OK) {
    SqlError e = db != nullptr ? SqlError::from(db, rc) : SqlError(rc, sqlite3_errstr(rc));
    if (db != nullptr) sqlite3_close_v2(db);
    return std::unexpected(std::move(e));
  }
  // From here on, rc values carry extended codes, which SqlError::from compares by their low byte.
  sqlite3_extended_result_codes(db, 1);
  Connection c;
  c.db_ = db;
  return c;
}

Result<void> Connection::execute_batch(const char* sql) {
  if (state_) {
    if (auto admitted = state_->admit(db_); !admitted) return admitted;
  }
  auto r = execute_unguarded(sql);
  if (!r && state_) state_->failed(r.error());
  return r;
}

// Skips admission and failure recording; Transaction uses it for BEGIN and for a whole commit,
// which it admits itself.
Result<void> Connection::execute_unguarded(const char* sql) {
  int rc = sqlite3_exec(db_, sql, nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) return std::unexpected(SqlError::from(db_, rc));
  return {};
}

// A statement prepared before any state exists carries a null state pointer and is never admitted
// or recorded. SQL that is empty or only a comment prepares with SQLITE_OK but no handle.
Result<Statement> Connection::prepare(std::string_view sql) {
  sqlite3_stmt* stmt = nullptr;
  int rc = sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT, &stmt, nullptr);
  if (rc != SQLITE_OK) return std::unexpected(SqlError::from(db_, rc));
  if (stmt == nullptr) return std::unexpected(SqlError(SQLITE_MISUSE, "empty statement"));
  return Statement(db_, stmt, state_.get());
}

Result<CachedStatement> Connection::prepare_cached(std::string_view sql) {
  std::string key(sql);
  auto it = cache_.find(key);
  // The statement leaves the cache while it is lent out, so a second user of the same SQL gets a
  // fresh statement rather than sharing this one.
  if (it != cache_.end()) {
    Statement s = std::move(it->second);
    cache_.erase(it);
    return CachedStatement(this, std::move(key), std::move(s));
  }
  auto s = prepare(sql);
  if (!s) return std::unexpected(s.error());
  return CachedStatement(this, std::move(key), std::move(*s));
}

void Connection::give_back(std::string sql, Statement stmt) {
  stmt.reset();
  // When a statement for this SQL is already back in the cache, try_emplace keeps it and this one
  // is finalized as it goes out of scope.
  cache_.try_emplace(std::move(sql), std::move(stmt));
}

Result<void> Connection::busy_timeout(int milliseconds) {
  int rc = sqlite3_busy_timeout(db_, milliseconds);
  if (rc != SQLITE_OK) return std::unexpected(SqlError::from(db_, rc));
  return {};
}

std::uint64_t Connection::changes() const {
  auto n = sqlite3_changes64(db_);
  return n < 0 ? 0 : static_cast<std::uint64_t>(n);
}

// ---- Transaction

namespace {
// One fixed name is enough: RELEASE and ROLLBACK TO act on the most recent savepoint with that
// name.
constexpr const char* SAVEPOINT = "SAVEPOINT vossik_nested";
constexpr const char* RELEASE = "RELEASE vossik_nested";
// ROLLBACK TO alone leaves the savepoint open, so it is then released.
constexpr const char* ROLLBACK_NESTED = "ROLLBACK TO vossik_nested; RELEASE vossik_nested";
}  // namespace

Result<Transaction> Transaction::begin(Connection& conn) {
  // An open transaction turns this one into a savepoint inside it. DEFERRED takes no lock until
  // the first read or write.
  const bool nested = conn.is_open() && !sqlite3_get_autocommit(conn.handle());
  auto r = conn.execute_batch(nested ? SAVEPOINT : "BEGIN DEFERRED");
  if (!r) return std::unexpected(r.error());
  return Transaction(&conn, nested);
}

Result<Transaction> Transaction::begin_whole(Connection& conn) {
  if (!conn.is_open()) return std::unexpected(SqlError(SQLITE_MISUSE, "the connection is closed"));
  if (!sqlite3_get_autocommit(conn.handle())) {
    return std::unexpected(SqlError(SQLITE_MISUSE, "a whole transaction began inside another transaction"));
  }
  // Admission is skipped because whole is not set yet; afterwards any failure left over from
  // before is cleared.
  if (auto r = conn.execute_unguarded("BEGIN DEFERRED"); !r) return std::unexpected(r.error());
  if (conn.state_) {
    conn.state_->whole = true;
    conn.state_->failure.reset();
  }
  // Without a state, which only on_transaction_end creates, no failures are tracked for this
  // transaction.
  return Transaction(&conn, false, true);
}

void Transaction::release_whole() {
  if (whole_ && conn_ != nullptr && conn_->state_) {
    conn_->state_->whole = false;
    conn_->state_->failure.reset();
  }
}

Result<void> Transaction::commit() {
  Connection* c = conn_;
  if (whole_) {
    if (c->state_) {
      // A refused commit keeps conn_ set, so the destructor still rolls the transaction back.
      if (auto admitted = c->state_->admit(c->handle()); !admitted) return admitted;  // the destructor rolls back
    }
    auto r = c->execute_unguarded("COMMIT");
    if (!r) {
      if (c->state_) c->state_->failed(r.error());
      return r;
    }
    // Tracking is switched off before the listener runs, so the listener can start new statements.
    release_whole();
    conn_ = nullptr;
    c->ended(true);
    return {};
  }
  auto r = c->execute_batch(nested_ ? RELEASE : "COMMIT");
  if (!r) return r;  // still open: the destructor rolls it back
  conn_ = nullptr;
  // Releasing a savepoint does not end the outer transaction, so the listener is not told.
  if (!nested_) c->ended(true);
  return {};
}

bool Transaction::active() const {
  if (conn_ == nullptr || !conn_->is_open() || sqlite3_get_autocommit(conn_->handle()) != 0) return false;
  // A whole transaction with a recorded failure reports inactive even though SQLite still has it
  // open.
  return !whole_ || !conn_->state_ || !conn_->state_->failure;
}

Transaction::~Transaction() {
  if (conn_ == nullptr) return;
  release_whole();
  // If SQLite has already ended the transaction, there is nothing to roll back. Errors from the
  // rollback are ignored, and a full rollback reaches the listener through the hook.
  if (!conn_->is_open() || sqlite3_get_autocommit(conn_->handle())) return;
  sqlite3_exec(conn_->handle(), nested_ ? ROLLBACK_NESTED : "ROLLBACK", nullptr, nullptr, nullptr);
}

}  // namespace vossik_core::persist::sql
