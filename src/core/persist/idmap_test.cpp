/*
 * Checks how a world's stored material and fluid id tables are reconciled with the ids the running
 * registries hand out, and how the resulting maps translate ids. Each fixture test opens a fresh
 * database in its own temporary directory and runs the schema script. The `reconcile` helper then
 * loads an IdTable from that connection and reconciles it against a registry. Reconciling may
 * register the world's unknown names as placeholders and may write the new rows. The last two
 * tests build MaterialMap values directly to check bulk translation and the cutcells conversions
 * of cut-block cells and stored stacks.
 */
#include "core/persist/idmap.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/persist/cutcells.hpp"
#include "core/persist/schema.hpp"
#include "core/persist/test_support.hpp"

namespace vossik_core::persist {
namespace {

using testing::open_wal;
using testing::TempDir;

class IdMapTest : public ::testing::Test {
 protected:
  // Runs before every test, so each test starts from an empty schema in a new file; an ASSERT
  // failure here stops the test before its body runs.
  void SetUp() override {
    conn = open_wal(dir.file("world.sqlite"));
    ASSERT_TRUE(conn.execute_batch(schema::SCRIPT));
  }
  // The failing SQL text is streamed into the failure message, so a broken setup statement shows
  // up as itself.
  void exec(const std::string& sql) { ASSERT_TRUE(conn.execute_batch(sql.c_str())) << sql; }
  // The total number of rows changed on this connection since it opened; comparing two readings
  // shows whether a call wrote anything.
  std::int64_t changes() { return sqlite3_total_changes64(conn.handle()); }
  // Names enter the registry in argument order, and each registration is expected to succeed. In
  // these tests they follow the two engine entries, which hold ids 0 and 1.
  static material::Registry registry(std::initializer_list<const char*> names) {
    material::Registry r;
    for (const char* n : names) EXPECT_TRUE(r.register_name(n));
    return r;
  }
  // A load error is passed on unchanged. Reconciling can add placeholder names to `reg`, so the
  // caller's registry may grow.
  std::expected<MaterialMap, IdMapError> reconcile(material::Registry& reg) {
    auto t = IdTable::load(conn);
    if (!t) return std::unexpected(t.error());
    return t->reconcile(conn, reg);
  }
  TempDir dir;
  sql::Connection conn;
};

// On an empty table every registered name is written with its runtime id, so the map is the
// identity. Here m:stone is 2 and m:dirt is 3, and runtime 4 has no world id because only four
// names exist.
TEST_F(IdMapTest, ANewWorldNumbersLikeTheRegistry) {
  auto reg = registry({"m:stone", "m:dirt"});
  auto map = reconcile(reg);
  ASSERT_TRUE(map);
  auto t = IdTable::load(conn);
  EXPECT_EQ(t->by_name(), (std::map<std::string, std::uint16_t, std::less<>>{
                              {"engine:air", 0}, {"engine:unknown", 1}, {"m:dirt", 3}, {"m:stone", 2}}));
  EXPECT_TRUE(map->is_identity());
  for (std::uint16_t i = 0; i < 4; ++i) {
    EXPECT_EQ(map->to_world(i), i);
    EXPECT_EQ(map->to_runtime(i), i);
  }
  EXPECT_EQ(map->to_world(4), std::nullopt);
  EXPECT_TRUE(map->placeholders().empty());
}

TEST_F(IdMapTest, SwappedMaterialsTranslateAndWriteNothing) {
  // The stored table has dirt and stone the other way round from the registry.
  exec("INSERT INTO id_map VALUES ('engine:air', 0), ('engine:unknown', 1), ('m:dirt', 2), ('m:stone', 3)");
  auto before = changes();
  auto reg = registry({"m:stone", "m:dirt"});
  auto map = reconcile(reg);
  ASSERT_TRUE(map);
  // Every registered name already has a row, so no row is changed; the swap lives only in the
  // returned map.
  EXPECT_EQ(changes(), before);
  EXPECT_EQ(map->to_world(2), 3);
  EXPECT_EQ(map->to_world(3), 2);
  EXPECT_EQ(map->to_runtime(3), 2);
  EXPECT_EQ(map->to_runtime(2), 3);
  EXPECT_FALSE(map->is_identity());
  // A copy is independent and equal.
  MaterialMap copy = map->clone();
  EXPECT_EQ(copy.runtime_to_world(), map->runtime_to_world());
  EXPECT_EQ(copy.world_to_runtime(), map->world_to_runtime());
}

// The stored ids are 0, 1, 2, 7 and 9, and only m:stone is registered among the mod names. So
// m:dirt is new and z:gem and a:ore are unknown to the registry.
TEST_F(IdMapTest, StoredNamesNoModRegistersBecomePlaceholders) {
  exec(
      "INSERT INTO id_map VALUES ('engine:air', 0), ('engine:unknown', 1), ('m:stone', 2), "
      "('z:gem', 7), ('a:ore', 9)");
  auto reg = registry({"m:stone", "m:dirt"});
  auto map = reconcile(reg);
  ASSERT_TRUE(map);
  // m:dirt got the first free world id; a:ore then z:gem registered in name order.
  EXPECT_EQ(map->to_world(3), 3);
  EXPECT_EQ(reg.id_of("a:ore"), 4);
  EXPECT_EQ(reg.id_of("z:gem"), 5);
  // a:ore keeps its stored world id 9 and z:gem keeps 7. The six runtime ids are the two engine
  // names, stone, dirt and these two placeholders.
  EXPECT_EQ(map->to_world(4), 9);
  EXPECT_EQ(map->to_world(5), 7);
  EXPECT_EQ(map->to_runtime(7), 5);
  EXPECT_EQ(map->placeholders(), (std::set<MaterialId>{4, 5}));
  EXPECT_EQ(map->runtime_to_world().size(), 6u);
}

// Stored ids 2, 3 and 5 leave 4 and 6 as the first free ones, so m:new1 takes 4 and m:new2 takes
// 6, in registration order.
TEST_F(IdMapTest, NewNamesFillTheGapsFromTwo) {
  exec(
      "INSERT INTO id_map VALUES ('engine:air', 0), ('engine:unknown', 1), ('m:a', 2), "
      "('m:b', 3), ('m:c', 5)");
  auto reg = registry({"m:a", "m:b", "m:c", "m:new1", "m:new2"});
  auto map = reconcile(reg);
  ASSERT_TRUE(map);
  EXPECT_EQ(map->to_world(*reg.id_of("m:new1")), 4);
  EXPECT_EQ(map->to_world(*reg.id_of("m:new2")), 6);
}

TEST_F(IdMapTest, OutOfRangeIdsRefuseTheTable) {
  // 70000 is above the largest 16-bit id and -1 is below zero; both are refused with the offending
  // value quoted back.
  for (const char* value : {"70000", "-1"}) {
    exec("DELETE FROM id_map");
    exec(fmt::format("INSERT INTO id_map VALUES ('m:bad', {})", value));
    auto t = IdTable::load(conn);
    ASSERT_FALSE(t);
    EXPECT_EQ(t.error().kind, IdMapError::Kind::IdOutOfRange);
    EXPECT_EQ(t.error().message(),
              fmt::format("material `m:bad` has stored numeric id {}, which is out of range", value));
  }
  exec("DELETE FROM id_map");
  // A text value where an id belongs fails while reading the row, which surfaces as an SQL error
  // rather than a range error.
  exec("INSERT INTO id_map VALUES ('m:text', 'two')");
  auto t = IdTable::load(conn);
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error().kind, IdMapError::Kind::Sql);
}

// Rows in any stored order give the same table; in a table without its key constraints
// (damaged, or written by another program) the later of two rows for one name or one id wins.
TEST_F(IdMapTest, LoadEntersRowsInAnyOrderAndTheLaterOfTwoWins) {
  using ByName = std::map<std::string, std::uint16_t, std::less<>>;
  using ById = std::map<std::uint16_t, std::string>;
  // Each case pairs the inserted rows with the two maps a load is expected to build from them.
  struct Case {
    const char* why;
    const char* rows;
    ByName by_name;
    ById by_id;
  };
  const Case cases[] = {
      {"ids stored out of order",
       "('m:c', 4), ('m:a', 2), ('engine:air', 0), ('m:b', 3)",
       {{"engine:air", 0}, {"m:a", 2}, {"m:b", 3}, {"m:c", 4}},
       {{0, "engine:air"}, {2, "m:a"}, {3, "m:b"}, {4, "m:c"}}},
      {"one name twice",
       "('m:a', 2), ('m:b', 3), ('m:a', 5)",
       {{"m:a", 5}, {"m:b", 3}},
       {{2, "m:a"}, {3, "m:b"}, {5, "m:a"}}},
      {"one id twice",
       "('m:b', 7), ('m:a', 7), ('m:c', 2)",
       {{"m:a", 7}, {"m:b", 7}, {"m:c", 2}},
       {{2, "m:c"}, {7, "m:a"}}},
  };
  // The table is rebuilt without any key constraints, so duplicate names and duplicate ids can be
  // inserted.
  exec("DROP TABLE id_map");
  exec("CREATE TABLE id_map (string_id TEXT, numeric_id INTEGER)");
  // In the "one id twice" case both names keep id 7 in by_name. In by_id, id 7 goes to m:a, the
  // later row.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    exec("DELETE FROM id_map");
    exec(fmt::format("INSERT INTO id_map VALUES {}", c.rows));
    auto t = IdTable::load(conn);
    ASSERT_TRUE(t);
    EXPECT_EQ(t->by_name(), c.by_name);
    EXPECT_EQ(t->by_id(), c.by_id);
  }
}

// The reserved id 0 is stored under m:stone.
TEST_F(IdMapTest, AReservedIdHeldByAnotherNameIsRefusedAndKept) {
  exec("INSERT INTO id_map VALUES ('m:stone', 0), ('engine:unknown', 1)");
  auto reg = registry({"m:stone"});
  auto map = reconcile(reg);
  ASSERT_FALSE(map);
  EXPECT_EQ(map.error().kind, IdMapError::Kind::ReservedIdTaken);
  EXPECT_EQ(map.error().message(),
            "world material id 0 belongs to `m:stone`, but it is reserved for `engine:air`; the "
            "world's id table is damaged");
  // The refusal writes nothing: reloading still finds m:stone at 0 and no engine:air row.
  auto t = IdTable::load(conn);
  EXPECT_EQ(t->by_name().at("m:stone"), 0);
  EXPECT_FALSE(t->by_name().contains("engine:air"));
}

// The new rows of one reconciliation are written together: one refused row leaves the
// table as it was, in the file and in memory, and the next attempt writes them all.
TEST_F(IdMapTest, AFailedWriteLeavesNoNewRow) {
  exec("INSERT INTO id_map VALUES ('engine:air', 0), ('engine:unknown', 1), ('m:old', 2)");
  // This trigger aborts the insert of m:c only, so the first two new rows are written before the
  // failure.
  exec(
      "CREATE TRIGGER refuse BEFORE INSERT ON id_map WHEN NEW.string_id = 'm:c' "
      "BEGIN SELECT RAISE(ABORT, 'refused'); END");
  auto t = IdTable::load(conn);
  ASSERT_TRUE(t);
  auto reg = registry({"m:a", "m:b", "m:c"});
  auto refused = t->reconcile(conn, reg);
  ASSERT_FALSE(refused);
  const std::map<std::string, std::uint16_t, std::less<>> before{
      {"engine:air", 0}, {"engine:unknown", 1}, {"m:old", 2}};
  // Neither the file nor the already loaded table `t` keeps m:a or m:b after the refusal.
  EXPECT_EQ(IdTable::load(conn)->by_name(), before);
  EXPECT_EQ(t->by_name(), before);

  // With the trigger gone, the same table object reconciles against a fresh registry.
  exec("DROP TRIGGER refuse");
  auto reg2 = registry({"m:a", "m:b", "m:c"});
  ASSERT_TRUE(t->reconcile(conn, reg2));
  EXPECT_EQ(IdTable::load(conn)->by_name(), t->by_name());
  // There are six names: the three original rows plus m:a, m:b and m:c.
  EXPECT_EQ(t->by_name().size(), 6U);
}

TEST_F(IdMapTest, TheLastWorldIdIsNeverHandedOut) {
  // Ids 0 to 65,534 all taken: one more name finds no id, because 65,535 marks "unmapped".
  exec("BEGIN");
  exec("INSERT INTO id_map VALUES ('engine:air', 0), ('engine:unknown', 1)");
  {
    auto ins = conn.prepare("INSERT INTO id_map VALUES (?1, ?2)");
    for (std::int64_t id = 2; id <= 65534; ++id) {
      // Resetting the prepared statement is needed before it can be bound and stepped again.
      ins->reset();
      ASSERT_TRUE(ins->bind_all(fmt::format("m:{}", id), id));
      ASSERT_TRUE(ins->execute());
    }
  }
  exec("COMMIT");
  // m:2 already has a stored id; m:fresh needs a new one and none is left.
  auto reg = registry({"m:2", "m:fresh"});
  auto map = reconcile(reg);
  ASSERT_FALSE(map);
  EXPECT_EQ(map.error().kind, IdMapError::Kind::Exhausted);
  EXPECT_EQ(map.error().message(), "world material id space is exhausted");
}

// Builds a fluid registry in which each name is registered with a default Registered record apart
// from its name.
class FluidIdTest : public IdMapTest {
 protected:
  static fluid::Fluids fluids(std::initializer_list<const char*> names) {
    fluid::Fluids f;
    for (const char* n : names) {
      fluid::Registered r;
      r.name = n;
      EXPECT_TRUE(f.register_fluid(r));
    }
    return f;
  }
};

TEST_F(FluidIdTest, MilkAndOilKeepTheirIdsWhenOnlyOilIsRegistered) {
  // Milk is stored at world id 1 and oil at world id 2.
  exec("INSERT INTO fluid_ids VALUES ('m:milk', 1), ('m:oil', 2)");
  auto t = FluidIdTable::load(conn);
  ASSERT_TRUE(t);
  auto f = fluids({"m:oil"});
  auto map = t->reconcile(conn, f);
  ASSERT_TRUE(map);
  // Oil, the only registered fluid, takes runtime id 1. Reconciling then registers milk as
  // placeholder runtime 2, so the two ids swap in both directions, and runtime 3, with no fluid,
  // reads as 0.
  EXPECT_EQ(f.id_of("m:oil"), 1);
  EXPECT_EQ(f.id_of("m:milk"), 2);
  EXPECT_TRUE(f.is_placeholder(2));
  EXPECT_EQ(map->runtime_to_world[1], 2);
  EXPECT_EQ(map->runtime_to_world[2], 1);
  EXPECT_EQ(map->world_to_runtime[2], 1);
  EXPECT_EQ(map->world_to_runtime[1], 2);
  EXPECT_EQ(map->runtime_to_world[3], 0);
}

TEST_F(FluidIdTest, NewFluidsTakeTheSmallestFreeIdAndTheSixteenthIsRefused) {
  // Only world id 2 is taken. m:b, registered first, gets 1, m:c gets 3, and m:a keeps 2.
  exec("INSERT INTO fluid_ids VALUES ('m:a', 2)");
  auto t = FluidIdTable::load(conn);
  auto f = fluids({"m:b", "m:a", "m:c"});
  auto map = t->reconcile(conn, f);
  ASSERT_TRUE(map);
  EXPECT_EQ(t->by_name().at("m:b"), 1);
  EXPECT_EQ(t->by_name().at("m:c"), 3);

  exec("DELETE FROM fluid_ids");
  std::string rows;
  // The loop builds one comma-separated VALUES list that fills world ids 1 through 15.
  for (int i = 1; i <= 15; ++i) rows += fmt::format("{}('old:{}', {})", i > 1 ? "," : "", i, i);
  exec("INSERT INTO fluid_ids VALUES " + rows);
  auto full = FluidIdTable::load(conn);
  ASSERT_TRUE(full);
  auto g = fluids({"m:sixteenth"});
  auto refused = full->reconcile(conn, g);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, FluidMapError::Kind::Exhausted);
  EXPECT_EQ(refused.error().message(),
            "this world has already used all 15 fluid ids, so `m:sixteenth` cannot be given one. "
            "Fluid ids are four bits and a world's history shares them with the current mod set; "
            "an id already in use cannot be reassigned without changing what stored chunks mean.");
}

TEST_F(FluidIdTest, StoredIdsOutsideOneToFifteenAreRefused) {
  // 0 and 16 lie just outside the valid fluid ids 1 to 15.
  for (int id : {0, 16}) {
    exec("DELETE FROM fluid_ids");
    exec(fmt::format("INSERT INTO fluid_ids VALUES ('m:w', {})", id));
    auto t = FluidIdTable::load(conn);
    ASSERT_FALSE(t);
    EXPECT_EQ(t.error().kind, FluidMapError::Kind::IdOutOfRange);
    EXPECT_EQ(t.error().message(), fmt::format("the world stores fluid `m:w` as id {}, which is outside 1..=15", id));
  }
}

// The row translation agrees with the id-by-id one: ids in the table, in a gap of it,
// beyond it, and a map with no world ids at all.
TEST(MaterialMap, TranslatingManyIdsAgreesWithOneAtATime) {
  // The arguments are runtime-to-world ids, world-to-runtime pairs and placeholders. Here runtime
  // 1 is world 5 and runtime 2 is world 3, so world 4 is a gap and 6 lies beyond.
  const MaterialMap map({0, 5, 3}, {{0, 0}, {5, 1}, {3, 2}}, {});
  const MaterialMap empty({}, {}, {});
  struct Case {
    const char* name;
    const MaterialMap* map;
    std::vector<std::uint16_t> world;
  };
  const Case cases[] = {
      {"all known", &map, {0, 5, 3, 3, 0}}, {"none", &map, {}},
      {"a gap", &map, {0, 4, 5}},           {"just beyond", &map, {3, 6}},
      {"the last id", &map, {65535, 0}},    {"empty map, none", &empty, {}},
      {"empty map, one", &empty, {0}},
  };
  // The expected result comes from translating one id at a time. Misses are filled with 0, and the
  // bulk result is compared only when every id translated.
  for (const Case& c : cases) {
    std::vector<std::uint16_t> want;
    bool all = true;
    for (std::uint16_t w : c.world) {
      const auto r = c.map->to_runtime(w);
      all = all && r.has_value();
      want.push_back(r.value_or(0));
    }
    std::vector<std::uint16_t> got(c.world.size());
    EXPECT_EQ(c.map->to_runtime_all(c.world, got), all) << c.name;
    if (all) {
      EXPECT_EQ(got, want) << c.name;
    }
  }
}

TEST(CutCells, TranslateCellsAndThawStacks) {
  // Runtime 2 <-> world 5, runtime 3 <-> world 4; runtime 4 has no world id.
  MaterialMap map({0, 1, 5, 4, MaterialMap::UNMAPPED}, {{0, 0}, {1, 1}, {5, 2}, {4, 3}}, {});
  inventory::Cells cells{};
  // Empty cells hold 0, which maps to world 0 and stays 0.
  cells[0] = 2, cells[9] = 3;
  auto world = cutcells::to_world(cells, map);
  ASSERT_TRUE(world);
  EXPECT_EQ((*world)[0], 5);
  EXPECT_EQ((*world)[9], 4);
  EXPECT_EQ((*world)[1], 0);
  cells[3] = 4;
  EXPECT_FALSE(cutcells::to_world(cells, map));

  // A vector of 26 entries is refused, while the 27-entry vectors below are accepted in length.
  EXPECT_FALSE(cutcells::to_runtime(std::vector<std::uint16_t>(26, 0), map));
  auto back = cutcells::to_runtime(*world, map);
  ASSERT_TRUE(back);
  EXPECT_EQ((*back)[0], 2);
  std::vector<std::uint16_t> unknown(27, 0);
  // World id 99 has no runtime id in this map.
  unknown[5] = 99;
  EXPECT_FALSE(cutcells::to_runtime(unknown, map));

  using cutcells::StoredStack;
  // The fields in order are material, units, shape, detail and cells.
  StoredStack plain{5, 10, std::nullopt, std::string("d"), std::nullopt};
  auto s = cutcells::thaw(plain, map);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->material, 2);
  EXPECT_EQ(s->units, 10u);
  EXPECT_EQ(s->detail, "d");

  // These stacks are refused for zero units, for unknown world id 77, and for material 0.
  EXPECT_FALSE(cutcells::thaw(StoredStack{5, 0, {}, {}, {}}, map));
  EXPECT_FALSE(cutcells::thaw(StoredStack{77, 3, {}, {}, {}}, map));
  EXPECT_FALSE(cutcells::thaw(StoredStack{0, 3, {}, {}, {}}, map));
  // Each of these stored shape words thaws with no shape; 0x80000007 thaws to shape 7.
  for (std::uint32_t shape : {0u, 0x7FFFFFFu, 0xF8000000u, 0xFFFFFFFFu}) {
    auto t = cutcells::thaw(StoredStack{5, 3, shape, {}, {}}, map);
    ASSERT_TRUE(t);
    EXPECT_FALSE(t->shape) << shape;
  }
  auto cut = cutcells::thaw(StoredStack{5, 3, 0x80000007u, {}, {}}, map);
  EXPECT_EQ(cut->shape, 7u);

  // A stored cut is rebuilt from its cells; the stored material and shape are not used.
  std::vector<std::uint16_t> stored(27, 0);
  stored[0] = 5, stored[1] = 4;
  // With world ids 5 and 4 in cells 0 and 1, the stack comes back as runtime material 2 with shape
  // 3 and its detail kept.
  auto rebuilt = cutcells::thaw(StoredStack{77, 2, 0x1FF, std::string("x"), stored}, map);
  ASSERT_TRUE(rebuilt);
  EXPECT_EQ(rebuilt->material, 2);
  EXPECT_EQ(rebuilt->shape, 3u);
  EXPECT_TRUE(rebuilt->cells);
  EXPECT_EQ(rebuilt->detail, "x");
}

}  // namespace
}  // namespace vossik_core::persist
