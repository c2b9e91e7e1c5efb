/*
 * Tests opening a world file: the schema and facts a new world gets, what a reopen writes, and how
 * an older or foreign file is upgraded or refused. Meta reads, the write-ahead log and directory
 * creation are covered as well. Most tests open once to create the file and close it by leaving a
 * scope. They then change the file through poke on a second connection, reopen it, and check the
 * result. every_row and table_sql take snapshots of a file's rows and table definitions, so a
 * refused open can be shown to have left the file unchanged.
 */
#include "core/persist/world_db.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

#include "core/persist/open.hpp"
#include "core/persist/schema.hpp"
#include "core/persist/test_support.hpp"

namespace vossik_core::persist {
namespace {

using testing::open_wal;
using testing::TempDir;

// This gives the raw bytes of a string, for comparing against text kept as meta blobs.
std::vector<std::uint8_t> bytes_of(std::string_view s) { return {s.begin(), s.end()}; }
// This gives eight bytes with the lowest byte first, after a cast to unsigned so that a negative
// value shifts by defined rules. For example, le8(1) gives 01 followed by seven zeros, and le8(-2)
// gives FE followed by seven FF.
std::vector<std::uint8_t> le8(std::int64_t v) {
  std::vector<std::uint8_t> b(8);
  for (int i = 0; i < 8; ++i)
    b[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(static_cast<std::uint64_t>(v) >> (8 * i));
  return b;
}

class WorldDbTest : public ::testing::Test {
 protected:
  material::Registry registry_with(std::initializer_list<const char*> names) {
    material::Registry r;
    // A failed registration counts as a test failure, but the registry is still returned.
    for (const char* n : names) EXPECT_TRUE(r.register_name(n));
    return r;
  }
  // On failure, the whole error chain is reported as a test failure.
  WorldDb open(material::Registry& reg) {
    auto db = open_world_file(dir.path(), reg);
    if (!db) ADD_FAILURE() << display_chain(db.error());
    return std::move(*db);
  }
  std::string file() const { return dir.file("world.sqlite"); }
  // Runs SQL on a second connection, as an older engine or a damaged file would have.
  void poke(const char* sql) {
    // The second connection lives only for this call, so it is closed before the next open.
    auto c = open_wal(file());
    ASSERT_TRUE(c.execute_batch(sql)) << sql;
  }
  // This returns the first column of the first row as an integer, for COUNT queries.
  static std::int64_t count(WorldDb& db, const char* sql) {
    auto s = db.connection().prepare(sql);
    EXPECT_TRUE(s) << sql;
    EXPECT_TRUE(*s->step());
    return **s->column_i64(0);
  }
  TempDir dir;
};

TEST_F(WorldDbTest, ANewWorldHasTheWholeSchemaAndItsFacts) {
  auto reg = registry_with({"m:stone", "m:dirt"});
  WorldDb db = open(reg);

  std::vector<std::string> tables, indexes;
  // Objects whose names begin with sqlite_ are left out. Sorting by name makes the comparison with
  // fixed lists independent of creation order.
  auto s = db.connection().prepare("SELECT type, name FROM sqlite_master WHERE name NOT LIKE 'sqlite_%' ORDER BY name");
  while (*s->step()) {
    auto type = **s->column_text(0);
    (type == "table" ? tables : indexes).push_back(**s->column_text(1));
  }
  EXPECT_EQ(tables, (std::vector<std::string>{"chunk_fluid", "chunk_summaries", "chunks", "containers", "entities",
                                              "entities_aside", "fluid_ids", "id_map", "meta", "mod_maps", "mod_plans", "mod_storage",
                                              "player_keys", "player_names", "players", "stamps"}));
  EXPECT_EQ(indexes, (std::vector<std::string>{"chunk_summaries_by_pos", "entities_by_chunk", "player_keys_by_uuid"}));

  EXPECT_EQ(*db.read_meta_i64("schema_version"), 1);
  EXPECT_EQ(*db.read_meta_i64("summary_rule"), 3);
  EXPECT_EQ(**db.meta("engine_version"), bytes_of("0.4.2"));
  EXPECT_EQ(**db.meta("schema_version"), le8(1));
  // Ids 0 and 1 hold the two engine entries, and the registered materials follow in registration
  // order.
  EXPECT_EQ(db.id_table().by_id(), (std::map<std::uint16_t, std::string>{
                                       {0, "engine:air"}, {1, "engine:unknown"}, {2, "m:stone"}, {3, "m:dirt"}}));
  EXPECT_TRUE(db.material_map().is_identity());
  EXPECT_EQ(count(db, "SELECT COUNT(*) FROM fluid_ids"), 0);
  EXPECT_EQ(db.summary_rows(), 0u);
  EXPECT_FALSE(db.fluid_id_map());

  // In write-ahead-log mode, with the log beside the file.
  auto mode = db.connection().prepare("PRAGMA journal_mode");
  ASSERT_TRUE(*mode->step());
  EXPECT_EQ(**mode->column_text(0), "wal");
  auto wal = db.wal_bytes();
  ASSERT_TRUE(wal);
  // Opening leaves a log file with content beside the world file, so its size is above zero.
  EXPECT_GT(*wal, 0u);
}

TEST_F(WorldDbTest, ReopeningWritesOnlyTheEngineVersion) {
  std::vector<std::uint16_t> first_map;
  {
    auto reg = registry_with({"m:stone", "m:dirt"});
    WorldDb db = open(reg);
    first_map = db.material_map().runtime_to_world();
    // An old engine version is written, so the reopen has exactly one thing to change.
    ASSERT_TRUE(db.set_meta("engine_version", bytes_of("0.1.0")));
  }
  auto reg = registry_with({"m:stone", "m:dirt"});
  WorldDb db = open(reg);
  // sqlite3_total_changes64 counts the rows this connection has changed since it opened. A count
  // of one means the reopen rewrote only the engine_version row.
  EXPECT_EQ(sqlite3_total_changes64(db.connection().handle()), 1);
  EXPECT_EQ(**db.meta("engine_version"), bytes_of("0.4.2"));
  // The same names registered in the same order give the same mapping again.
  EXPECT_EQ(db.material_map().runtime_to_world(), first_map);
}

// A world whose containers table was made before the maker and the size were kept beside each
// row gains both columns when it opens, its rows kept with neither; a save fills them in.
TEST_F(WorldDbTest, AnOlderContainersTableGainsTheMakerAndSizeColumns) {
  {
    auto reg = registry_with({});
    open(reg);
  }
  // The table is rebuilt without the maker and size columns, holding one row.
  poke(
      "DROP TABLE containers;"
      "CREATE TABLE containers (name TEXT PRIMARY KEY, version INT NOT NULL, data BLOB NOT NULL);"
      "INSERT INTO containers VALUES ('old', 2, X'0200');");
  auto reg = registry_with({});
  WorldDb db = open(reg);
  // The old row reads back with an empty maker and no size.
  EXPECT_EQ(*db.container_owners(), (std::vector<ContainerOwner>{{"old", "", std::nullopt}}));
  ASSERT_EQ(db.load_containers()->size(), 1U);
  ASSERT_TRUE(db.save_container("new", 2, std::vector<std::uint8_t>{2, 0}, "m", 3));
  // Saving under an existing name overwrites that row and fills in both new columns.
  ASSERT_TRUE(db.save_container("old", 2, std::vector<std::uint8_t>{2, 0}, "n", 256));
  auto owners = *db.container_owners();
  // The test sorts by name rather than rely on the order container_owners returns.
  std::sort(owners.begin(), owners.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
  EXPECT_EQ(owners, (std::vector<ContainerOwner>{{"new", "m", 3}, {"old", "n", 256}}));
}

TEST_F(WorldDbTest, AnotherSchemaVersionIsRefused) {
  {
    auto reg = registry_with({});
    open(reg);
  }
  // Version 2 is written in le8 form. containers is dropped, so the check afterwards shows what
  // the open did before it refused the file.
  poke(
      "UPDATE meta SET value = X'0200000000000000' WHERE key = 'schema_version';"
      "DROP TABLE containers;");
  auto reg = registry_with({});
  auto db = open_world_file(dir.path(), reg);
  ASSERT_FALSE(db);
  // The outer error carries the WorldError as its source.
  const auto* world = dynamic_cast<const WorldError*>(db.error().source());
  ASSERT_NE(world, nullptr);
  EXPECT_EQ(world->kind, WorldError::Kind::SchemaVersion);
  EXPECT_EQ(world->found, 2);
  EXPECT_EQ(world->expected, 1);
  // display_chain puts each cause on its own indented line after the outer message.
  EXPECT_EQ(display_chain(db.error()),
            fmt::format("world database at `{}`\n  caused by: world uses schema version 2, but "
                        "this build understands 1 \u2014 the world was created by a different "
                        "engine version",
                        file()));
  // The refused world kept its version; the script had already added the missing table.
  auto c = open_wal(file());
  auto s = c.prepare("SELECT value FROM meta WHERE key = 'schema_version'");
  ASSERT_TRUE(*s->step());
  EXPECT_EQ(**s->column_blob(0), le8(2));
  auto t = c.prepare("SELECT COUNT(*) FROM sqlite_master WHERE name = 'containers'");
  ASSERT_TRUE(*t->step());
  EXPECT_EQ(**t->column_i64(0), 1);
}

TEST_F(WorldDbTest, AnIntegerFactThatIsNotEightBytesIsAbsent) {
  {
    auto reg = registry_with({});
    open(reg);
  }
  // A four-byte version is not read as an integer. Open treats it as absent and writes le8(1), as
  // the check below shows.
  poke("UPDATE meta SET value = X'02000000' WHERE key = 'schema_version';");
  auto reg = registry_with({});
  WorldDb db = open(reg);
  EXPECT_EQ(**db.meta("schema_version"), le8(1));
  ASSERT_TRUE(db.set_meta("x", std::vector<std::uint8_t>(9, 0)));
  // Nine bytes are also absent rather than an error.
  EXPECT_EQ(*db.read_meta_i64("x"), std::nullopt);
  ASSERT_TRUE(db.write_meta_i64("x", -2));
  EXPECT_EQ(**db.meta("x"), (std::vector<std::uint8_t>{0xFE, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}));
  EXPECT_EQ(*db.read_meta_i64("x"), -2);
}

TEST_F(WorldDbTest, AChangedSummaryRuleDropsEverySummary) {
  // These three cases are a different value, a missing row, and a one-byte value. Each one counts
  // as a changed rule.
  const char* rules[] = {
      "UPDATE meta SET value = X'0200000000000000' WHERE key = 'summary_rule';",
      "DELETE FROM meta WHERE key = 'summary_rule';",
      "UPDATE meta SET value = X'03' WHERE key = 'summary_rule';",
  };
  for (const char* rule : rules) {
    {
      auto reg = registry_with({});
      open(reg);
    }
    // There are three summaries across two domains and two levels, and every one must be dropped.
    poke(
        "INSERT OR REPLACE INTO chunk_summaries (domain, level, x, y, z, data) VALUES "
        "('overworld', 1, 0, 0, 0, X'01'), ('overworld', 2, 0, 0, 0, X'01'), ('d', 1, 5, 5, 5, X'01');");
    poke(rule);
    auto reg = registry_with({});
    WorldDb db = open(reg);
    EXPECT_EQ(count(db, "SELECT COUNT(*) FROM chunk_summaries"), 0) << rule;
    EXPECT_EQ(db.summary_rows(), 0u) << rule;
    // Open writes the current rule back after dropping the summaries.
    EXPECT_EQ(*db.read_meta_i64("summary_rule"), 3) << rule;
  }
  // With the rule in place, stored summaries are kept and counted.
  poke(
      "INSERT INTO chunk_summaries (domain, level, x, y, z, data) VALUES ('overworld', 1, 0, 0, 0, X'01'), ('overworld', 2, 0, 0, 0, X'01');");
  auto reg = registry_with({});
  WorldDb db = open(reg);
  EXPECT_EQ(db.summary_rows(), 2u);
}

TEST_F(WorldDbTest, MetaReadsBlobsOnly) {
  auto reg = registry_with({});
  WorldDb db = open(reg);
  // A missing key is a success holding no value, not an error.
  EXPECT_EQ(*db.meta("nothing"), std::nullopt);
  ASSERT_TRUE(db.set_meta("empty", {}));
  // An empty blob is a present value, distinct from a missing key.
  EXPECT_EQ(**db.meta("empty"), std::vector<std::uint8_t>{});
  // A text value makes the blob read fail with SQLITE_MISMATCH, which surfaces as an Sql-kind
  // WorldError.
  ASSERT_TRUE(db.connection().execute_batch("INSERT INTO meta (key, value) VALUES ('t', 'text')"));
  auto t = db.meta("t");
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error().kind, WorldError::Kind::Sql);
  EXPECT_EQ(t.error().message(), "world database error");
  const auto* sql_err = dynamic_cast<const sql::SqlError*>(t.error().source());
  ASSERT_NE(sql_err, nullptr);
  EXPECT_EQ(sql_err->code, SQLITE_MISMATCH);
  // read_meta_i64 passes the same failure on instead of treating it as absent.
  EXPECT_FALSE(db.read_meta_i64("t"));
}

TEST_F(WorldDbTest, AnOlderWorldGainsTheNewTablesEmpty) {
  {
    // This builds an older file by hand, holding only meta and id_map and version 1.
    auto c = open_wal(file());
    ASSERT_TRUE(
        c.execute_batch("CREATE TABLE meta (key TEXT PRIMARY KEY, value BLOB);"
                        "CREATE TABLE id_map (string_id TEXT PRIMARY KEY, numeric_id INTEGER UNIQUE NOT NULL);"
                        "INSERT INTO meta VALUES ('schema_version', X'0100000000000000');"
                        "INSERT INTO id_map VALUES ('engine:air', 0), ('engine:unknown', 1), ('m:old', 2);"));
  }
  auto reg = registry_with({"m:new"});
  WorldDb db = open(reg);
  for (const char* t : {"mod_storage", "mod_maps", "mod_plans", "containers"}) {
    EXPECT_EQ(count(db, fmt::format("SELECT COUNT(*) FROM {}", t).c_str()), 0);
  }
  // The missing index is created along with the missing tables.
  EXPECT_EQ(count(db, "SELECT COUNT(*) FROM sqlite_master WHERE name = 'chunk_summaries_by_pos'"), 1);
  EXPECT_EQ(*db.read_meta_i64("schema_version"), 1);
  // m:old is a placeholder (runtime 3), m:new takes world id 3.
  EXPECT_EQ(db.material_map().to_world(2), 3);
  EXPECT_EQ(db.material_map().to_world(3), 2);
}

// Every row of every table, as text, so that two states of a file can be compared.
std::vector<std::string> every_row(sql::Connection& c) {
  std::vector<std::string> tables;
  {
    auto s = c.prepare("SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name");
    while (*s->step()) tables.push_back(**s->column_text(0));
  }
  std::vector<std::string> rows;
  for (const auto& t : tables) {
    // The raw handle is used because the table names and column counts vary from table to table.
    sqlite3_stmt* st = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(c.handle(), fmt::format("SELECT * FROM \"{}\"", t).c_str(), -1, &st, nullptr),
              SQLITE_OK);
    while (sqlite3_step(st) == SQLITE_ROW) {
      std::string row = t;
      for (int i = 0; i < sqlite3_column_count(st); ++i) {
        const auto* b = static_cast<const char*>(sqlite3_column_blob(st, i));
        row += '|';
        row += sqlite3_column_type(st, i) == SQLITE_NULL ? "NULL" : std::string(b, b + sqlite3_column_bytes(st, i));
      }
      rows.push_back(std::move(row));
    }
    sqlite3_finalize(st);
  }
  std::sort(rows.begin(), rows.end());
  return rows;
}

// The table as its CREATE statement stands in the file, columns added since included.
std::string table_sql(sql::Connection& c, const char* table) {
  // The table name is formatted straight into the query. The tests pass only fixed names.
  auto s = c.prepare(fmt::format("SELECT sql FROM sqlite_master WHERE name = '{}'", table));
  EXPECT_TRUE(s && *s->step()) << table;
  return **s->column_text(0);
}

TEST_F(WorldDbTest, AFileOfAnotherSchemaVersionIsRefusedWithItsTablesUnaltered) {
  // A containers table from before its maker and slot count were kept, in a file of version 2.
  const char* old_containers = "CREATE TABLE containers (name TEXT PRIMARY KEY, version INT NOT NULL, data BLOB NOT NULL)";
  {
    auto reg = registry_with({});
    open(reg);
  }
  poke(fmt::format("UPDATE meta SET value = X'0200000000000000' WHERE key = 'schema_version';"
                   "DROP TABLE containers; {}; INSERT INTO containers VALUES ('chest', 1, X'00');",
                   old_containers)
           .c_str());
  std::vector<std::string> rows;
  {
    // The snapshot is taken before the open that is expected to be refused.
    auto c = open_wal(file());
    rows = every_row(c);
    ASSERT_EQ(table_sql(c, "containers"), old_containers);
  }
  auto reg = registry_with({});
  auto db = open_world_file(dir.path(), reg);
  ASSERT_FALSE(db);
  const auto* world = dynamic_cast<const WorldError*>(db.error().source());
  ASSERT_NE(world, nullptr);
  EXPECT_EQ(world->kind, WorldError::Kind::SchemaVersion);
  auto c = open_wal(file());
  EXPECT_EQ(table_sql(c, "containers"), old_containers);
  // Here the containers table exists in its old form. Matching rows and definition therefore show
  // that no column was added before the version was checked.
  EXPECT_EQ(every_row(c), rows);
}

TEST_F(WorldDbTest, AStoredUnmappedMarkIsRefusedAndNothingIsWritten) {
  {
    auto reg = registry_with({"m:stone", "m:gem"});
    open(reg);
  }
  poke(
      "UPDATE id_map SET numeric_id = 65535 WHERE string_id = 'm:gem';"
      "INSERT INTO meta VALUES ('note', X'01');");
  std::vector<std::string> before;
  {
    auto c = open_wal(file());
    before = every_row(c);
  }
  ASSERT_FALSE(before.empty());

  auto reg = registry_with({"m:stone", "m:gem", "m:new"});
  // m:new would need a new id row if the open got that far.
  auto db = open_world_file(dir.path(), reg);
  ASSERT_FALSE(db);
  const auto* world = dynamic_cast<const WorldError*>(db.error().source());
  ASSERT_NE(world, nullptr);
  EXPECT_EQ(world->kind, WorldError::Kind::Materials);
  // The chain has three levels: the outer error, the Materials WorldError, and the IdMapError.
  const auto* ids = dynamic_cast<const IdMapError*>(world->source());
  ASSERT_NE(ids, nullptr);
  EXPECT_EQ(ids->kind, IdMapError::Kind::UnmappedMarkStored);
  EXPECT_EQ(ids->name, "m:gem");
  EXPECT_EQ(ids->id, 65535);
  EXPECT_EQ(display_chain(db.error()),
            fmt::format("world database at `{}`\n  caused by: material id mapping failed\n  caused "
                        "by: material `m:gem` has stored numeric id 65535, which this engine keeps "
                        "to mark a material without a world id; the world's id table is damaged or "
                        "was written by another build",
                        file()));
  // Not even the new material got a row.
  auto c = open_wal(file());
  EXPECT_EQ(every_row(c), before);
}

TEST_F(WorldDbTest, WalBytesOfAMissingLogIsNone) {
  auto c = open_wal(file());
  auto reg = registry_with({});
  // The path given points elsewhere, so no log file exists beside it.
  auto db = WorldDb::from_connection(std::move(c), dir.path() / "elsewhere.sqlite", reg);
  ASSERT_TRUE(db);
  EXPECT_EQ(db->wal_bytes(), std::nullopt);
  // A passive checkpoint still succeeds without that log file.
  EXPECT_TRUE(db->checkpoint_passive());
}

TEST(OpenWorldFile, CreatesTheDirectoryAndReportsWhatFails) {
  TempDir dir;
  material::Registry reg;
  // Missing parent directories are created, two levels deep here.
  auto db = open_world_file(dir.path() / "a" / "b", reg);
  ASSERT_TRUE(db) << display_chain(db.error());
  EXPECT_TRUE(std::filesystem::exists(dir.path() / "a" / "b" / "world.sqlite"));
  EXPECT_EQ(db->path(), dir.path() / "a" / "b" / "world.sqlite");
  auto timeout = db->connection().prepare("PRAGMA busy_timeout");
  ASSERT_TRUE(*timeout->step());
  EXPECT_EQ(**timeout->column_i64(0), 5000);

  // A world path below a regular file cannot be created.
  std::ofstream(dir.path() / "plain") << "x";
  auto bad = open_world_file(dir.path() / "plain" / "w", reg);
  ASSERT_FALSE(bad);
  const auto* world = dynamic_cast<const WorldError*>(bad.error().source());
  ASSERT_NE(world, nullptr);
  const auto* sql_err = dynamic_cast<const sql::SqlError*>(world->source());
  ASSERT_NE(sql_err, nullptr);
  // A failure to create the directory is reported as an SqlError with SQLITE_CANTOPEN.
  EXPECT_EQ(sql_err->code, SQLITE_CANTOPEN);
  EXPECT_TRUE(sql_err->message().starts_with("could not create world directory: ")) << sql_err->message();
  EXPECT_TRUE(display_chain(bad.error())
                  .starts_with(fmt::format("world database at `{}`\n  caused by: world database error\n  caused by: "
                                           "could not create world directory: ",
                                           (dir.path() / "plain" / "w" / "world.sqlite").string())));
}

}  // namespace
}  // namespace vossik_core::persist
