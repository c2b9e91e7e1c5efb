#include "core/persist/sql.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "core/persist/test_support.hpp"

namespace vossik_core::persist::sql {
namespace {

using testing::open_wal;
using testing::TempDir;

class SqlTest : public ::testing::Test {
 protected:
  void SetUp() override {
    conn = open_wal(dir.file("t.sqlite"));
    ASSERT_TRUE(conn.execute_batch("CREATE TABLE t (k INTEGER PRIMARY KEY, v ANY)"));
  }
  std::int64_t count() {
    auto s = conn.prepare("SELECT COUNT(*) FROM t");
    EXPECT_TRUE(s);
    EXPECT_TRUE(*s->step());
    return **s->column_i64(0);
  }
  TempDir dir;
  Connection conn;
};

TEST_F(SqlTest, TypedReadsAreStrictAndNullIsAbsent) {
  auto ins = conn.prepare("INSERT INTO t (k, v) VALUES (?1, ?2)");
  ASSERT_TRUE(ins);
  const std::vector<std::uint8_t> bytes{1, 2, 3};
  ASSERT_TRUE(ins->bind_all(std::int64_t{1}, std::string_view("text")));
  ASSERT_TRUE(ins->execute());
  ins->reset();
  ASSERT_TRUE(ins->bind_all(std::int64_t{2}, bytes));
  ASSERT_TRUE(ins->execute());
  ins->reset();
  ASSERT_TRUE(ins->bind(1, std::int64_t{3}));
  ASSERT_TRUE(ins->bind_null(2));
  ASSERT_TRUE(ins->execute());
  ins->reset();
  ASSERT_TRUE(ins->bind_all(std::int64_t{4}, std::span<const std::uint8_t>()));
  ASSERT_TRUE(ins->execute());

  auto sel = conn.prepare("SELECT v FROM t WHERE k = ?1");
  ASSERT_TRUE(sel);
  auto row = [&](std::int64_t k) {
    sel->reset();
    EXPECT_TRUE(sel->bind(1, k));
    EXPECT_TRUE(*sel->step());
  };

  row(1);
  EXPECT_EQ(**sel->column_text(0), "text");
  auto wrong = sel->column_blob(0);
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().code, SQLITE_MISMATCH);
  EXPECT_EQ(wrong.error().message(), "column 0 (`v`) holds TEXT where BLOB was expected");

  row(2);
  EXPECT_EQ(**sel->column_blob(0), bytes);
  EXPECT_FALSE(sel->column_text(0));
  EXPECT_FALSE(sel->column_i64(0));

  row(3);
  EXPECT_FALSE(sel->column_blob(0)->has_value());
  EXPECT_FALSE(sel->column_i64(0)->has_value());

  row(4);  // an empty byte string is stored as an empty BLOB, not NULL
  auto empty = sel->column_blob(0);
  ASSERT_TRUE(empty && empty->has_value());
  EXPECT_TRUE((*empty)->empty());
}

TEST_F(SqlTest, ErrorsKeepCodesAndText) {
  auto bad = conn.prepare("SELECT nope FROM t");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().code, SQLITE_ERROR);
  EXPECT_EQ(bad.error().message(), "no such column: nope");

  auto ins = conn.prepare("INSERT INTO t (k, v) VALUES (?1, ?2)");
  ASSERT_TRUE(ins->bind_all(std::int64_t{1}, std::int64_t{1}));
  ASSERT_TRUE(ins->execute());
  ins->reset();
  ASSERT_TRUE(ins->bind_all(std::int64_t{1}, std::int64_t{2}));
  auto dup = ins->execute();
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().code, SQLITE_CONSTRAINT);
  EXPECT_EQ(dup.error().extended_code, SQLITE_CONSTRAINT_PRIMARYKEY);
}

TEST_F(SqlTest, TransactionRollsBackUnlessCommitted) {
  auto ins = [&](std::int64_t k) {
    auto s = conn.prepare_cached("INSERT INTO t (k, v) VALUES (?1, 0)");
    EXPECT_TRUE(s);
    EXPECT_TRUE((*s)->bind(1, k));
    return (*s)->execute();
  };
  {
    auto tx = Transaction::begin(conn);
    ASSERT_TRUE(tx);
    ASSERT_TRUE(ins(1));
    ASSERT_TRUE(ins(2));
    ASSERT_FALSE(ins(1));  // the first failure: the holder gives up
  }
  EXPECT_EQ(count(), 0);
  EXPECT_TRUE(sqlite3_get_autocommit(conn.handle()));
  {
    auto tx = Transaction::begin(conn);
    ASSERT_TRUE(ins(1));
    ASSERT_TRUE(tx->commit());
  }
  EXPECT_EQ(count(), 1);
}

// Inside an open transaction a transaction is a savepoint: its failure undoes its own writes
// only, and nothing is durable until the enclosing one commits.
TEST_F(SqlTest, ATransactionInsideAnotherIsASavepointOfIt) {
  auto ins = [&](std::int64_t k) {
    auto s = conn.prepare_cached("INSERT INTO t (k, v) VALUES (?1, 0)");
    EXPECT_TRUE(s);
    EXPECT_TRUE((*s)->bind(1, k));
    return (*s)->execute();
  };
  {
    auto outer = Transaction::begin(conn);
    ASSERT_TRUE(outer);
    EXPECT_FALSE(outer->nested());
    ASSERT_TRUE(ins(1));
    {
      auto kept = Transaction::begin(conn);
      ASSERT_TRUE(kept);
      EXPECT_TRUE(kept->nested());
      ASSERT_TRUE(ins(2));
      ASSERT_TRUE(kept->commit());
    }
    {
      auto undone = Transaction::begin(conn);
      ASSERT_TRUE(ins(3));
      ASSERT_FALSE(ins(1));  // dropped without a commit: only 3 goes
    }
    EXPECT_FALSE(sqlite3_get_autocommit(conn.handle())) << "the enclosing transaction stays open";
    EXPECT_EQ(count(), 2);
  }
  EXPECT_EQ(count(), 0) << "the enclosing transaction was dropped: nothing of it stays";
  {
    auto outer = Transaction::begin(conn);
    {
      auto inner = Transaction::begin(conn);
      ASSERT_TRUE(ins(4));
      ASSERT_TRUE(inner->commit());
    }
    ASSERT_TRUE(outer->commit());
  }
  EXPECT_EQ(count(), 1);
  EXPECT_TRUE(sqlite3_get_autocommit(conn.handle()));
}

// The listener hears every end of a transaction once, however it ends, and nothing of the
// savepoints inside one or of statements run outside any.
TEST_F(SqlTest, TheListenerHearsEachTransactionEndOnce) {
  std::vector<bool> ends;
  conn.on_transaction_end([&](bool committed) { ends.push_back(committed); });
  auto ins = [&](std::int64_t k) {
    auto s = conn.prepare_cached("INSERT INTO t (k, v) VALUES (?1, 0)");
    EXPECT_TRUE(s);
    EXPECT_TRUE((*s)->bind(1, k));
    return (*s)->execute();
  };
  // The database is full once a 100 kB value comes: SQLite rolls the whole transaction back.
  auto fill = [&] {
    std::int64_t used = 0;
    {
      auto pages = conn.prepare("PRAGMA page_count");
      EXPECT_TRUE(*pages->step());
      used = **pages->column_i64(0);
    }
    const std::string limit = "PRAGMA max_page_count = " + std::to_string(used + 1);
    EXPECT_TRUE(conn.execute_batch(limit.c_str()));
    EXPECT_FALSE(conn.execute_batch("INSERT INTO t (k, v) VALUES (100, zeroblob(100000))"));
    EXPECT_TRUE(conn.execute_batch("PRAGMA max_page_count = 4294967294"));
  };
  struct Case {
    const char* name;
    std::function<void()> run;
    std::vector<bool> heard;
    std::int64_t rows;  // in the table afterwards
  };
  const Case cases[] = {
      {"a commit with savepoints kept and undone inside",
       [&] {
         auto outer = Transaction::begin(conn);
         ASSERT_TRUE(ins(1));
         {
           auto kept = Transaction::begin(conn);
           ASSERT_TRUE(ins(2));
           ASSERT_TRUE(kept->commit());
         }
         {
           auto undone = Transaction::begin(conn);
           ASSERT_TRUE(ins(3));
         }
         ASSERT_TRUE(outer->commit());
       },
       {true},
       2},
      {"a transaction dropped",
       [&] {
         auto tx = Transaction::begin(conn);
         ASSERT_TRUE(ins(4));
       },
       {false},
       2},
      {"a ROLLBACK statement", [&] { ASSERT_TRUE(conn.execute_batch("BEGIN; INSERT INTO t VALUES (5, 0); ROLLBACK")); },
       {false},
       2},
      {"SQLite's own rollback after SQLITE_FULL, then the holder's commit fails",
       [&] {
         auto tx = Transaction::begin(conn);
         ASSERT_TRUE(ins(6));
         fill();
         EXPECT_FALSE(conn.in_transaction());
         EXPECT_FALSE(tx->commit());
       },
       {false},
       2},
      {"statements outside a transaction", [&] { ASSERT_TRUE(ins(7)); }, {}, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ends.clear();
    c.run();
    EXPECT_EQ(ends, c.heard);
    EXPECT_EQ(count(), c.rows);
  }
  // A moved connection keeps its listener.
  Connection moved = std::move(conn);
  ends.clear();
  {
    auto tx = Transaction::begin(moved);
    ASSERT_TRUE(moved.execute_batch("INSERT INTO t VALUES (8, 0)"));
  }
  EXPECT_EQ(ends, std::vector<bool>{false});
}

// A whole transaction commits all or nothing: from its first failure, whether SQLite kept the
// transaction open or ended it on its own, every later statement of the connection is refused
// with that failure (prepared, cached or a script, a savepoint inside it included) and none
// runs as a transaction of its own; its commit answers the failure. Once it is dropped the
// connection works as before.
TEST_F(SqlTest, AWholeTransactionRefusesEveryStatementAfterItsFirstFailure) {
  auto ins = [&](std::int64_t k) {
    auto s = conn.prepare_cached("INSERT INTO t (k, v) VALUES (?1, 0)");
    EXPECT_TRUE(s);
    EXPECT_TRUE((*s)->bind(1, k));
    return (*s)->execute();
  };
  auto limit_pages = [&](std::int64_t more) {
    auto pages = conn.prepare("PRAGMA page_count");
    EXPECT_TRUE(*pages->step());
    const std::string limit = "PRAGMA max_page_count = " + std::to_string(**pages->column_i64(0) + more);
    EXPECT_TRUE(conn.execute_batch(limit.c_str()));
  };
  ASSERT_TRUE(conn.execute_batch("CREATE TABLE u (k INTEGER PRIMARY KEY CHECK (k < 100))"));
  struct Case {
    const char* why;
    const char* fail;     // the statement that fails
    bool rolls_back;      // a trigger ends the transaction
    bool ends_by_itself;  // SQLite ends the transaction on its own
    int code;             // the failure's primary code
  };
  const Case cases[] = {
      {"a statement fails and the transaction stays open", "INSERT INTO u VALUES (100)", false, false,
       SQLITE_CONSTRAINT},
      {"a trigger rolls the transaction back", "INSERT INTO u VALUES (5)", true, true, SQLITE_CONSTRAINT},
      {"the disk is full", "INSERT INTO t (k, v) VALUES (100, zeroblob(100000))", false, true, SQLITE_FULL},
  };
  std::int64_t k = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    ASSERT_TRUE(conn.execute_batch("DROP TRIGGER IF EXISTS gone"));
    if (c.rolls_back) {
      ASSERT_TRUE(conn.execute_batch("CREATE TRIGGER gone BEFORE INSERT ON u BEGIN SELECT RAISE(ROLLBACK, 'gone'); END"));
    }
    const std::int64_t before = count();
    {
      auto whole = Transaction::begin_whole(conn);
      ASSERT_TRUE(whole);
      ASSERT_TRUE(ins(++k));
      if (c.code == SQLITE_FULL) limit_pages(1);
      auto failed = conn.execute_batch(c.fail);
      ASSERT_FALSE(failed);
      EXPECT_EQ(failed.error().code, c.code);
      EXPECT_EQ(conn.in_transaction(), !c.ends_by_itself);
      EXPECT_FALSE(whole->active());

      auto refused = ins(++k);
      ASSERT_FALSE(refused);
      EXPECT_EQ(refused.error().code, c.code) << "refused with the first failure";
      EXPECT_FALSE(conn.execute_batch("INSERT INTO t (k, v) VALUES (1000, 0)"));
      auto nested = Transaction::begin(conn);
      EXPECT_FALSE(nested) << "no savepoint, nor a fresh transaction in place of the ended one";
      auto read = conn.prepare("SELECT COUNT(*) FROM t");
      ASSERT_TRUE(read);
      EXPECT_FALSE(read->step());
      auto committed = whole->commit();
      ASSERT_FALSE(committed);
      EXPECT_EQ(committed.error().code, c.code);
    }
    EXPECT_FALSE(conn.in_transaction());
    ASSERT_TRUE(conn.execute_batch("PRAGMA max_page_count = 4294967294"));
    EXPECT_EQ(count(), before) << "nothing of it was committed";
    ASSERT_TRUE(ins(++k)) << "the connection works again once it is dropped";
    EXPECT_EQ(count(), before + 1);
  }
  // One without a failure commits; a whole transaction does not begin inside another.
  {
    auto whole = Transaction::begin_whole(conn);
    ASSERT_TRUE(whole);
    ASSERT_TRUE(ins(++k));
    EXPECT_FALSE(Transaction::begin_whole(conn));
    EXPECT_TRUE(whole->active()) << "a refused begin is no failure of the open one";
    ASSERT_TRUE(whole->commit());
  }
  EXPECT_EQ(count(), 4);
}

TEST_F(SqlTest, CachedStatementsAreReusedAndComeBackReset) {
  sqlite3_stmt* first = nullptr;
  {
    auto s = conn.prepare_cached("SELECT ?1");
    ASSERT_TRUE(s);
    first = (*s)->handle();
    ASSERT_TRUE((*s)->bind(1, std::int64_t{5}));
    ASSERT_TRUE(*(*s)->step());  // left in the middle of its rows
  }
  {
    auto s = conn.prepare_cached("SELECT ?1");
    EXPECT_EQ((*s)->handle(), first);
    ASSERT_TRUE(*(*s)->step());
    EXPECT_FALSE((*s)->column_i64(0)->has_value());  // bindings were cleared
    // A second borrower of the same text while the first is out gets its own statement.
    auto t = conn.prepare_cached("SELECT ?1");
    EXPECT_NE((*t)->handle(), first);
  }
}

TEST(SqlOpen, FailureCarriesTheCannotOpenCode) {
  auto c = Connection::open("/nonexistent-dir-vossik/x/y.sqlite", SQLITE_OPEN_READWRITE);
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().code, SQLITE_CANTOPEN);
}

}  // namespace
}  // namespace vossik_core::persist::sql
