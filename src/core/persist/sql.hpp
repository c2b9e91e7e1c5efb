// A small RAII layer over the SQLite C API: a connection, prepared statements with numbered
// parameters (?1 to ?n), a per-connection cache of prepared statements, a deferred
// transaction that rolls back unless committed, and strict typed column reads. Every
// failure is a value (`SqlError`) that keeps SQLite's result code, extended code and text.
//
// A whole transaction (`Transaction::begin_whole`) is all or nothing: from the first statement
// of the connection that fails inside it, or the first one that finds SQLite ended it on its
// own, every later statement is refused with that failure until it is dropped, so that nothing
// after a failure can commit piece by piece outside it.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/error.hpp"

namespace vossik_core::persist::sql {

struct SqlError final : ErrorWithSource {
  int code = SQLITE_ERROR;           // the primary result code (extended & 0xff)
  int extended_code = SQLITE_ERROR;  // the extended result code
  std::string text;                  // SQLite's message, or ours for a type mismatch

  SqlError() = default;
  SqlError(int extended, std::string t) : code(extended & 0xff), extended_code(extended), text(std::move(t)) {}
  // The error the connection reports for a failed call that returned `rc`.
  static SqlError from(sqlite3* db, int rc);
  [[nodiscard]] std::string message() const override;
};

template <class T>
using Result = std::expected<T, SqlError>;

class Connection;

// What a connection keeps on the heap, where its statements and SQLite's hooks find it however
// the connection moves.
struct ConnectionState {
  std::function<void(bool)> listener;  // see Connection::on_transaction_end
  bool whole = false;                  // a whole transaction is open
  std::optional<SqlError> failure;     // its first failure, while it is open

  // Whether a statement may run now; when not, the failure that refuses it. A whole
  // transaction that SQLite ended on its own fails here at the very next statement.
  Result<void> admit(sqlite3* db);
  // Notes a failed call, inside a whole transaction, as its first failure.
  void failed(const SqlError& e);
};

// One prepared statement. Parameters are numbered from 1, columns from 0.
class Statement {
 public:
  Statement() = default;
  Statement(sqlite3* db, sqlite3_stmt* stmt, ConnectionState* state = nullptr) : db_(db), stmt_(stmt), state_(state) {}
  Statement(Statement&& o) noexcept : db_(o.db_), stmt_(o.stmt_), state_(o.state_) { o.stmt_ = nullptr; }
  Statement& operator=(Statement&& o) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement();

  Result<void> bind(int index, std::int64_t value);
  Result<void> bind(int index, std::string_view text);
  Result<void> bind_blob(int index, std::span<const std::uint8_t> bytes);
  Result<void> bind_null(int index);

  // Binds the arguments to ?1, ?2, ... in order (integers, text, byte spans).
  template <class... Args>
  Result<void> bind_all(const Args&... args) {
    int index = 0;
    Result<void> out;
    ((out = out ? bind_one(++index, args) : out), ...);
    return out;
  }

  // Advances to the next row: true when a row is ready, false when the statement is done.
  Result<bool> step();
  // Steps to the end, for statements that return no rows; gives the number of rows changed.
  Result<std::uint64_t> execute();
  // Makes the statement ready to run again and clears its bindings.
  void reset();

  // Strict typed reads of the current row: NULL is an absent value, any other storage
  // class than the one asked for is an error (SQLITE_MISMATCH).
  Result<std::optional<std::int64_t>> column_i64(int column) const;
  Result<std::optional<std::string>> column_text(int column) const;
  Result<std::optional<std::vector<std::uint8_t>>> column_blob(int column) const;

  [[nodiscard]] sqlite3_stmt* handle() const { return stmt_; }

 private:
  Result<void> bind_one(int i, std::int64_t v) { return bind(i, v); }
  Result<void> bind_one(int i, std::int32_t v) { return bind(i, static_cast<std::int64_t>(v)); }
  Result<void> bind_one(int i, std::uint8_t v) { return bind(i, static_cast<std::int64_t>(v)); }
  Result<void> bind_one(int i, std::uint16_t v) { return bind(i, static_cast<std::int64_t>(v)); }
  Result<void> bind_one(int i, std::uint32_t v) { return bind(i, static_cast<std::int64_t>(v)); }
  Result<void> bind_one(int i, std::string_view v) { return bind(i, v); }
  Result<void> bind_one(int i, const std::string& v) { return bind(i, std::string_view(v)); }
  Result<void> bind_one(int i, const char* v) { return bind(i, std::string_view(v)); }
  Result<void> bind_one(int i, std::span<const std::uint8_t> v) { return bind_blob(i, v); }
  Result<void> bind_one(int i, const std::vector<std::uint8_t>& v) { return bind_blob(i, v); }
  Result<void> check(int rc) const;
  SqlError mismatch(int column, const char* wanted) const;

  sqlite3* db_ = nullptr;
  sqlite3_stmt* stmt_ = nullptr;
  ConnectionState* state_ = nullptr;  // the owning connection's, when it made the statement
};

// A statement borrowed from a connection's cache: reset and handed back when it goes out
// of scope. It must not outlive the connection.
class CachedStatement {
 public:
  CachedStatement(Connection* owner, std::string sql, Statement stmt)
      : owner_(owner), sql_(std::move(sql)), stmt_(std::move(stmt)) {}
  CachedStatement(CachedStatement&&) noexcept = default;
  CachedStatement& operator=(CachedStatement&&) = delete;
  CachedStatement(const CachedStatement&) = delete;
  ~CachedStatement();

  Statement* operator->() { return &stmt_; }
  Statement& operator*() { return stmt_; }

 private:
  Connection* owner_;
  std::string sql_;
  Statement stmt_;
};

// One database connection. Closing happens when it is destroyed.
class Connection {
 public:
  Connection() = default;
  Connection(Connection&& o) noexcept;
  Connection& operator=(Connection&& o) noexcept;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection();

  // Opens `path` with `flags` (SQLITE_OPEN_*) and extended result codes switched on.
  static Result<Connection> open(const std::string& path, int flags);

  // Runs a script of one or more statements, ignoring any rows they return.
  Result<void> execute_batch(const char* sql);
  // Prepares a statement the caller owns.
  Result<Statement> prepare(std::string_view sql);
  // Takes a prepared statement from the cache (preparing it the first time).
  Result<CachedStatement> prepare_cached(std::string_view sql);
  Result<void> busy_timeout(int milliseconds);
  // Rows changed by the most recent statement.
  [[nodiscard]] std::uint64_t changes() const;
  [[nodiscard]] bool is_open() const { return db_ != nullptr; }
  [[nodiscard]] sqlite3* handle() const { return db_; }
  // Whether a transaction is open (begun and neither committed nor rolled back yet).
  [[nodiscard]] bool in_transaction() const { return db_ != nullptr && !sqlite3_get_autocommit(db_); }

  // Calls `listener` once as each transaction of this connection ends: with true when a
  // `Transaction` committed it, with false when it was rolled back, whether by a
  // `Transaction`, by a ROLLBACK statement or by SQLite itself after an error (SQLITE_FULL,
  // SQLITE_IOERR, SQLITE_NOMEM, ...). A savepoint's release or rollback ends nothing, and a
  // statement run outside any transaction commits on its own unreported. One listener per
  // connection, replacing the last; it runs inside SQLite's call and must not use the
  // connection.
  void on_transaction_end(std::function<void(bool committed)> listener);

 private:
  friend class CachedStatement;
  friend class Transaction;
  void give_back(std::string sql, Statement stmt);
  void close();
  void ended(bool committed);
  // Runs a script without the whole transaction's admission: its own BEGIN, COMMIT and ROLLBACK.
  Result<void> execute_unguarded(const char* sql);

  sqlite3* db_ = nullptr;
  std::unordered_map<std::string, Statement> cache_;
  std::unique_ptr<ConnectionState> state_ = std::make_unique<ConnectionState>();
};

// A deferred transaction: begun on creation, rolled back when dropped without `commit`.
// Begun while the connection is already inside a transaction, it is a savepoint of that one
// instead: its commit releases the savepoint, its rollback undoes only its own statements, and
// nothing it wrote is durable before the enclosing transaction commits.
class Transaction {
 public:
  static Result<Transaction> begin(Connection& conn);
  // An outermost transaction that is all or nothing (see the top of this file); an error when
  // the connection is already inside a transaction.
  static Result<Transaction> begin_whole(Connection& conn);
  Transaction(Transaction&& o) noexcept : conn_(o.conn_), nested_(o.nested_), whole_(o.whole_) { o.conn_ = nullptr; }
  Transaction& operator=(Transaction&&) = delete;
  Transaction(const Transaction&) = delete;
  ~Transaction();

  // A whole transaction that met a failure does not commit: it answers that failure.
  Result<void> commit();
  [[nodiscard]] bool nested() const { return nested_; }
  // Whether the transaction is still open: SQLite ends one on its own after some failures
  // (a full disk, an I/O error, no memory), and a nested one ends with its outer one. A whole
  // transaction that met a failure counts as ended.
  [[nodiscard]] bool active() const;

 private:
  Transaction(Connection* conn, bool nested, bool whole = false) : conn_(conn), nested_(nested), whole_(whole) {}
  // Leaves the connection's whole state when this transaction held it.
  void release_whole();
  Connection* conn_;
  bool nested_;
  bool whole_;
};

}  // namespace vossik_core::persist::sql
