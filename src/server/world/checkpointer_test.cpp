#include "server/world/checkpointer.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "core/persist/test_support.hpp"
#include "server/world/test_support.hpp"
#include "server/world/world.hpp"

namespace vossik_server::world {
namespace {

namespace sql = vossik_core::persist::sql;
using testing::LogCapture;
using testing::TempDir;
using testing::WorldFixture;

constexpr std::string_view FAILED = "could not checkpoint the world's write-ahead log";

// Threads of this process named as the checkpointer's.
int checkpoint_threads() {
  int n = 0;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    std::getline(comm, name);
    n += name == Checkpointer::THREAD_NAME ? 1 : 0;
  }
  return n;
}

// Polls until `n` threads carry the checkpointer's name (a thread names itself once it runs);
// false after 10 s.
bool checkpoint_threads_become(int n) {
  for (int i = 0; i < 10'000; ++i) {
    if (checkpoint_threads() == n) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return false;
}

// Polls until every checkpoint asked for has run; false after 30 s.
bool settles(const Checkpointer& c) {
  for (int i = 0; i < 30'000; ++i) {
    if (c.idle()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return false;
}

std::int64_t pragma_i64(sql::Connection& conn, const char* pragma) {
  auto stmt = conn.prepare(pragma);
  EXPECT_TRUE(stmt && *stmt->step()) << pragma;
  return stmt->column_i64(0)->value_or(-1);
}

// A 64 KiB value whose every byte differs from the value before: each write of it commits at
// least 16 pages (log frames), as SQLite leaves unchanged pages alone.
std::vector<std::uint8_t> big_value() {
  static std::uint8_t fill = 0;
  return std::vector<std::uint8_t>(64 * 1024, ++fill);
}
constexpr std::int64_t FRAMES_PER_WRITE = 16;

using WorldCheckpoints = WorldFixture;

// Without the checkpointer the log would hold every frame written. With it, the writer starts
// the log over once a checkpoint has copied all of it, between rounds of writes as between save
// ticks; frames left under the threshold wait for the next round. So the log never holds more
// than a round's frames plus a threshold's: the file stops growing.
TEST_F(WorldCheckpoints, TheLogStopsGrowingOnceTheCheckpointerHasRun) {
  const Checkpointer* ckpt = world->checkpointer();
  ASSERT_NE(ckpt, nullptr);
  auto& db = world->db();
  const std::int64_t frame_bytes = pragma_i64(db.connection(), "PRAGMA page_size") + 24;
  constexpr std::int64_t WRITES_PER_ROUND = Checkpointer::FRAMES / FRAMES_PER_WRITE + 20;
  constexpr int ROUNDS = 6;
  for (int round = 0; round < ROUNDS; ++round) {
    for (std::int64_t i = 0; i < WRITES_PER_ROUND; ++i) ASSERT_TRUE(db.set_meta("big", big_value()));
    ASSERT_TRUE(settles(*ckpt)) << "round " << round;
  }
  EXPECT_GE(ckpt->runs(), static_cast<std::uint64_t>(ROUNDS));
  const auto wal = db.wal_bytes();
  ASSERT_TRUE(wal);
  const std::int64_t written = ROUNDS * WRITES_PER_ROUND * FRAMES_PER_WRITE * frame_bytes;
  const std::int64_t bound = 3 * Checkpointer::FRAMES * frame_bytes;
  ASSERT_LT(bound, written / 2);  // the bound tells the two apart
  EXPECT_LE(static_cast<std::int64_t>(*wal), bound) << "after writing " << written << " bytes of frames";

  // The close still checkpoints on its own connection and answers its result.
  EXPECT_TRUE(World::close(std::move(*world)));
  world.reset();
}

// The thread lives as long as the world, however the world ends, and the connection takes its
// automatic checkpoint back.
TEST(Checkpointer, StopsWithTheWorldAndGivesTheConnectionItsCheckpointBack) {
  for (const bool closed : {true, false}) {
    SCOPED_TRACE(closed ? "closed" : "dropped");
    TempDir dir;
    const int before = checkpoint_threads();
    {
      vossik_core::material::Registry registry;
      auto db = vossik_core::persist::open_world_file(dir.path(), registry);
      ASSERT_TRUE(db);
      auto opened = World::open(std::move(*db), 1);
      ASSERT_TRUE(opened);
      World world = std::move(*opened);
      EXPECT_TRUE(checkpoint_threads_become(before + 1));
      EXPECT_EQ(pragma_i64(world.db().connection(), "PRAGMA wal_autocheckpoint"), 0);
      if (closed) {
        EXPECT_TRUE(World::close(std::move(world)));
      } else {
        World moved = std::move(world);  // a moved world hands its checkpointer on
        EXPECT_EQ(checkpoint_threads(), before + 1);
      }
    }
    EXPECT_EQ(checkpoint_threads(), before);
  }

  TempDir dir;
  auto conn = vossik_core::persist::testing::open_wal((dir.path() / "w.sqlite").string());
  auto ckpt = Checkpointer::start(conn, (dir.path() / "w.sqlite").string());
  ASSERT_NE(ckpt, nullptr);
  ckpt.reset();
  EXPECT_EQ(pragma_i64(conn, "PRAGMA wal_autocheckpoint"), 1000);
}

TEST(Checkpointer, DoesNotStartWithoutAWriteAheadLog) {
  TempDir dir;
  const std::string file = (dir.path() / "rollback.sqlite").string();
  struct Case {
    const char* name;
    std::string path;
    const char* mode;
  };
  const Case cases[] = {
      {"a database in memory", ":memory:", "PRAGMA journal_mode = WAL"},
      {"a file with a rollback journal", file, "PRAGMA journal_mode = DELETE"},
  };
  const int before = checkpoint_threads();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto conn = sql::Connection::open(c.path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX);
    ASSERT_TRUE(conn);
    ASSERT_TRUE(conn->execute_batch(c.mode));
    EXPECT_EQ(Checkpointer::start(*conn, c.path), nullptr);
    EXPECT_EQ(checkpoint_threads(), before);
    EXPECT_NE(pragma_i64(*conn, "PRAGMA wal_autocheckpoint"), 0);
  }
}

// The second connection cannot open: each due checkpoint fails, one WARN tells it, and every
// commit still lands.
TEST(Checkpointer, AFailingCheckpointIsLoggedOnceAndSavingGoesOn) {
  TempDir dir;
  auto conn = vossik_core::persist::testing::open_wal((dir.path() / "w.sqlite").string());
  ASSERT_TRUE(conn.execute_batch("CREATE TABLE t (v BLOB)"));
  constexpr int FRAMES = 64;
  auto ckpt = Checkpointer::start(conn, (dir.path() / "missing" / "w.sqlite").string(), FRAMES);
  ASSERT_NE(ckpt, nullptr);

  LogCapture logs;
  constexpr int ROUNDS = 3;
  constexpr int WRITES = FRAMES / FRAMES_PER_WRITE + 2;
  for (int round = 0; round < ROUNDS; ++round) {
    for (int i = 0; i < WRITES; ++i) {
      auto insert = conn.prepare("INSERT INTO t (v) VALUES (?1)");
      ASSERT_TRUE(insert && insert->bind_blob(1, big_value()) && insert->execute());
    }
    ASSERT_TRUE(settles(*ckpt));
  }
  EXPECT_GE(ckpt->runs(), static_cast<std::uint64_t>(ROUNDS));
  EXPECT_EQ(pragma_i64(conn, "SELECT COUNT(*) FROM t"), ROUNDS * WRITES);
  ckpt.reset();
  EXPECT_EQ(logs.count(FAILED), 1u);
  EXPECT_EQ(logs.count("WARN vossik_server::world: could not checkpoint the world's write-ahead log: unable to open "
                       "database file path="),
            1u);
}

}  // namespace
}  // namespace vossik_server::world
