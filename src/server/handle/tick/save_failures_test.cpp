// A save meets real failures of the database: a disk that fills, a file it may no longer write,
// and a statement of each part in turn that SQLite answers by ending the transaction itself.
// After each, the file holds the last committed moment exactly, every row of it, and the next
// save commits the moment the world holds then, whole.
#include <sqlite3.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "server/containers/containers.hpp"
#include "server/handle/tick/frame.hpp"
#include "server/handle/tick/test_support.hpp"
#include "server/handle/tick/world_steps.hpp"

namespace vossik_server::handle {
namespace {

using testing::LogCapture;
using vossik_core::coords::BlockPos;
using vossik_core::coords::ChunkPos;
using vossik_core::identity::PlayerUuid;
using vossik_core::inventory::Stack;
using vossik_core::inventory::slots::Slots;
using vossik_core::inventory::slots::View;
namespace endpoint = transport::endpoint;

// Material id of the stacks given to containers and the player, and of the stamp's one entry.
constexpr std::uint16_t STONE_ID = 2;

// Units in a row of slots; an empty slot adds 0.
std::uint32_t units(const std::vector<std::optional<Stack>>& row) {
  std::uint32_t n = 0;
  for (const auto& slot : row) n += slot ? slot->units : 0;
  return n;
}
// The cursor's units plus those of every view.
std::uint32_t units(const Slots& slots) {
  std::uint32_t n = slots.held ? slots.held->units : 0;
  for (const View& view : slots.views) n += units(view.slots);
  return n;
}

class SaveFailures : public testing::SimFixture {
 protected:
  void SetUp() override {
    SimFixture::SetUp();
    // TerrainMods supplies the database, fluids and mod host the simulation is built from.
    testing::TerrainMods mods(dir);
    shared = testing::shared_state(control, 24'000);
    SimulationInputs in(std::move(*mods.db), shared, control);
    in.seed = 3;
    in.fluids = mods.spec.fluids;
    in.host = std::move(mods.host);
    in.clock = &clock;
    env = set_up(in);
    ASSERT_TRUE(env);
  }
  void TearDown() override { slots.clear(); }
  // Seats the player, then runs the join step so the simulation takes the join in before any save.
  void connect(const PlayerUuid& p) {
    testing::seat(shared, slots, p, "Ann");
    sync_joins_and_leaves(*env, world());
  }
  // The raw handle, for the direct SQLite calls every_row makes.
  sqlite3* db() { return world().db().connection().handle(); }
  // Every row of every table, as text: two states of the file compare equal only when the same.
  std::vector<std::string> every_row() {
    std::vector<std::string> tables;
    {
      auto s = world().db().connection().prepare("SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name");
      while (*s->step()) tables.push_back(**s->column_text(0));
    }
    std::vector<std::string> rows;
    for (const auto& t : tables) {
      sqlite3_stmt* st = nullptr;
      // The table name is quoted as an identifier.
      EXPECT_EQ(sqlite3_prepare_v2(db(), ("SELECT * FROM \"" + t + "\"").c_str(), -1, &st, nullptr), SQLITE_OK);
      while (sqlite3_step(st) == SQLITE_ROW) {
        std::string row = t;
        for (int i = 0; i < sqlite3_column_count(st); ++i) {
          // For a number, sqlite3_column_blob gives its text form, so every column compares as
          // bytes; column_bytes is called after it, the order that gives the length of those
          // bytes.
          const auto* b = static_cast<const char*>(sqlite3_column_blob(st, i));
          row += '|';
          row += sqlite3_column_type(st, i) == SQLITE_NULL ? "NULL" : std::string(b, b + sqlite3_column_bytes(st, i));
        }
        rows.push_back(std::move(row));
      }
      sqlite3_finalize(st);
    }
    // Sorted so that two snapshots compare equal whatever order the rows come back in.
    std::ranges::sort(rows);
    return rows;
  }
  containers::Shared access() { return containers::Shared(env->containers, shared); }
  std::uint32_t stored_units(const std::string& container) {
    // Each is read back at the size it was made with.
    auto loaded = world().load_containers(
        [](std::string_view name) -> std::optional<std::size_t> { return name == "a" ? 2048 : 3; });
    EXPECT_TRUE(loaded);
    if (!loaded) return 0;
    // Returns 0 when the container has no stored view.
    for (const auto& [name, view] : loaded->views) {
      if (name == container) return units(view.slots);
    }
    return 0;
  }
  std::uint32_t record_units(const PlayerUuid& p) {
    // fresh_slots is the layout the record is read into; a record is expected to exist.
    auto loaded = world().load_player_slots(p, shared->fresh_slots());
    EXPECT_TRUE(loaded && *loaded);
    return loaded && *loaded ? units((*loaded)->slots) : 0;
  }

  std::map<PlayerUuid, endpoint::PlayerSlot> slots;
};

TEST_F(SaveFailures, AFailedSaveLeavesTheLastMomentExactlyAndTheNextSaveWritesTheCurrentOneWhole) {
  struct Case {
    const char* why;
    std::function<std::string()> fail;  // the SQL that makes the save fail
    const char* mend;
  };
  // RAISE(ROLLBACK) in the trigger rolls the whole transaction back from within SQLite, so the
  // save finds its transaction ended by the database.
  const auto refuse_insert = [](const char* table) {
    return [table] {
      return std::string("CREATE TRIGGER refuse BEFORE INSERT ON ") + table +
             " BEGIN SELECT RAISE(ROLLBACK, 'refused'); END";
    };
  };
  const char* drop = "DROP TRIGGER refuse";
  // Each case breaks one thing before a save and mends it after. The page cap is set to the
  // current page count, so no page can be added; query_only makes the file read-only; each trigger
  // refuses the first insert into one table.
  const Case cases[] = {
      {"the disk fills (a large container needs new pages)",
       [this] { return "PRAGMA max_page_count = " + std::to_string(number("PRAGMA page_count")); },
       "PRAGMA max_page_count = 4294967294"},
      {"the file may no longer be written", [] { return std::string("PRAGMA query_only = 1"); },
       "PRAGMA query_only = 0"},
      {"the chunks", refuse_insert("chunks"), drop},
      {"the plans", refuse_insert("mod_plans"), drop},
      {"the waiting stamps", refuse_insert("stamps"), drop},
      {"the mods' storage", refuse_insert("mod_storage"), drop},
      {"the time of day", refuse_insert("meta"), drop},
      {"the containers", refuse_insert("containers"), drop},
      {"the inventories", refuse_insert("players"), drop},
      {"the entities", refuse_insert("entities"), drop},
      {"the fluid", refuse_insert("chunk_fluid"), drop},
  };
  // A one-cell plan, saved under a new name each round.
  vossik_core::plan::Plan plan;
  plan.size = {1, 1, 1};
  ASSERT_TRUE(plan.set({0, 0, 0}, "m:stone", 0x7FFFFFF));
  const PlayerUuid p = testing::uuid(1);
  connect(p);
  ASSERT_TRUE(access().ensure("a", 2048));
  ASSERT_TRUE(access().ensure("b", 3));
  // A first save commits the containers and the join, the moment the first failure must leave
  // intact.
  ASSERT_TRUE(save_step(*env, world()));

  // Running totals of what b and p's record must hold once a save commits.
  std::uint32_t in_b = 0;
  std::uint32_t in_record = 0;  // a fresh inventory has no record yet
  std::int32_t round = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    // round numbers every change of the round: block x, plan and room names, storage value, day
    // tick, and the entity and fluid chunks, so each save has something new to write to every
    // table.
    ++round;
    // A change in every part of the save.
    const BlockPos block{round, 1, 1};
    ASSERT_TRUE(world().apply("overworld", world::edit::Block{block, testing::STONE}, *env->source));
    ASSERT_TRUE(world().save_plan("m", "p" + std::to_string(round), plan)->saved);
    // The last round's stamp is dropped (its row goes) and a new one waits (its row comes).
    const std::string room = "room" + std::to_string(round);
    // Dropping the last round's room removes its stamp; in round 1, room0 does not exist.
    env->stamps->drop_domain("room" + std::to_string(round - 1));
    ASSERT_TRUE(env->stamps->enqueue(room, BlockPos{0, 0, 0},
                                     plans::Schematic{{0, 0, 0, STONE_ID, vossik_core::plan::FULL_MASK}}));
    env->storage.set("m", "round", vossik_core::storage::Value::number(round));
    shared->day_tick.store(static_cast<std::uint64_t>(100 * round));
    for (std::size_t slot = 0; slot < 2048; ++slot) {
      // Every slot gets 1 to 60 units, varying by round: in round 1, slot 0 gets 2 and slot 1 gets
      // 9. The check after the save reads the live container rather than predicting these sums.
      const auto n = static_cast<std::uint32_t>(1 + (slot * 7 + static_cast<std::size_t>(round)) % 60);
      ASSERT_EQ(access().give("a", slot, Stack{STONE_ID, n, {}, {}, {}}).units, n);
    }
    ASSERT_EQ(access().give("b", 0, Stack{STONE_ID, 3, {}, {}, {}}).units, 3u);
    in_b += 3;
    shared->credit(p, {Stack{STONE_ID, 1, {}, {}, {}}});
    in_record += 1;
    // A new chunk with one cow each round, marked dirty, so the entity rows grow by one per round.
    const ChunkPos mob{round, 0, 5};
    {
      auto population = env->population->write();
      population->chunk_loaded("overworld", mob, {});
      vossik_core::ent::Entity cow;
      cow.transform.chunk = mob;
      cow.source = "m:cow";
      population->entities.spawn(cow);
      population->dirty_chunk("overworld", mob);
    }
    const ChunkPos wet{round, 5, 0};
    ASSERT_TRUE(world().chunk("overworld", wet, *env->source));
    // One fluid cell in this round's chunk; in round 2 it sits at block (33, 81, 1).
    env->ponds->write()->of("overworld").set(BlockPos{wet.x * 16 + 1, wet.y * 16 + 1, 1},
                                             vossik_core::fluid::make_state(1, 27));

    // The file's content before the failing save, to compare against afterwards.
    const std::vector<std::string> last = every_row();
    exec(c.fail());
    {
      // The capture keeps the failed save's error lines out of the output.
      LogCapture logs;
      EXPECT_FALSE(save_step(*env, world()));
    }
    // Whether SQLite or the save ended it, no transaction is left open.
    EXPECT_FALSE(world().db().connection().in_transaction());
    // Lifts the failure so the next save can commit.
    exec(c.mend);
    EXPECT_EQ(every_row(), last) << "the file holds the last committed moment, every row of it";

    // This save must also write the failed round's changes, which the failure put back to wait.
    ASSERT_TRUE(save_step(*env, world()));
    auto chunk = world().db().load_chunk_in("overworld", block.chunk());
    ASSERT_TRUE(chunk && *chunk);
    EXPECT_EQ((*chunk)->get_block(block)->cell(13), testing::STONE);
    // One plan per round so far, the failed rounds' plans included.
    EXPECT_EQ(number("SELECT COUNT(*) FROM mod_plans WHERE mod_id = 'm'"), round);
    // Only the current room's stamp remains.
    EXPECT_EQ(number("SELECT COUNT(*) FROM stamps"), 1);
    EXPECT_EQ(number("SELECT COUNT(*) FROM stamps WHERE domain = '" + room + "'"), 1);
    auto storage = world().db().load_mod_storage("m");
    ASSERT_TRUE(storage);
    EXPECT_EQ(storage->size(), 1u);
    EXPECT_EQ(*world().db().read_meta_i64("time_of_day"), std::optional<std::int64_t>{100 * round});
    // Container a is compared with what it holds live.
    EXPECT_EQ(stored_units("a"), units(access().slots("a")));
    EXPECT_EQ(stored_units("b"), in_b);
    EXPECT_EQ(record_units(p), in_record);
    // One cow per round, none lost to a failed save.
    EXPECT_EQ(number("SELECT COUNT(*) FROM entities"), round);
    EXPECT_EQ(number("SELECT COUNT(*) FROM chunk_fluid WHERE x = " + std::to_string(round)), 1);
  }
}

}  // namespace
}  // namespace vossik_server::handle
