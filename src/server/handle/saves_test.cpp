/*
 * Tests the batched saves against a fixture world database. An SQLite trace records every
 * statement a save sends, and triggers that raise ABORT on chosen inserts force failures where
 * needed. Each test then checks what was committed or rolled back, which keys or names were marked
 * again, and how many timed calls the call log holds under each label.
 */
#include <gtest/gtest.h>

#include <sqlite3.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/fluid/layer.hpp"
#include "server/handle/saves.hpp"
#include "server/world/test_support.hpp"

namespace vossik_server::handle {
namespace {

using vossik_core::ent::Entity;
using vossik_core::fluid::layer::FluidLayer;
using vossik_core::inventory::slots::View;
using vossik_core::storage::Value;
using world::testing::LogCapture;
namespace fluid_layer = vossik_core::fluid::layer;

// The first block holds fluid 1 at `volume` and every other block is empty, so two layers differ
// only by volume.
FluidLayer wet(std::uint16_t volume = 27) {
  std::vector<vossik_core::fluid::Fluid> states(fluid_layer::BLOCKS, 0);
  states[0] = vossik_core::fluid::make_state(1, volume);
  return FluidLayer::from_blocks(states);
}

Entity mob(std::string model) {
  Entity e;
  e.model = std::move(model);
  e.source = "m";
  return e;
}

// Every statement the connection starts, as written.
class StatementLog {
 public:
  // With SQLITE_TRACE_STMT the callback's last argument is the statement text as prepared; it is
  // copied because SQLite owns that memory.
  explicit StatementLog(sqlite3* db) : db_(db) {
    sqlite3_trace_v2(
        db_, SQLITE_TRACE_STMT,
        [](unsigned, void* self, void*, void* text) {
          static_cast<StatementLog*>(self)->sql.emplace_back(static_cast<const char*>(text));
          return 0;
        },
        this);
  }
  // Unregisters the callback so the connection never calls into a destroyed log.
  ~StatementLog() { sqlite3_trace_v2(db_, 0, nullptr, nullptr); }
  // Copies are refused because the callback holds this object's address.
  StatementLog(const StatementLog&) = delete;
  StatementLog& operator=(const StatementLog&) = delete;
  std::vector<std::string> sql;

 private:
  sqlite3* db_;
};

class Saves : public world::testing::WorldFixture {
 protected:
  // The trigger is named after the table, so a table takes one refusal at a time and tests drop it
  // by that name; a `when` of "1" refuses every insert.
  void refuse(const std::string& table, const std::string& when) {
    exec("CREATE TRIGGER refuse_" + table + " BEFORE INSERT ON " + table + " WHEN " + when +
         " BEGIN SELECT RAISE(ABORT, 'refused'); END");
  }
  // One summary row per level from 1 to `levels`.
  void put_summaries(const std::string& domain, ChunkPos pos, int levels) {
    for (int level = 1; level <= levels; ++level) {
      ASSERT_TRUE(world->db().save_summaries(domain, pos,
                                             std::vector<std::pair<std::uint8_t, std::vector<std::uint8_t>>>{
                                                 {static_cast<std::uint8_t>(level), {1, 2, 3}}}));
    }
  }
  std::int64_t fluid_rows(const std::string& domain) {
    return count("SELECT COUNT(*) FROM chunk_fluid WHERE domain = '" + domain + "'");
  }
  std::int64_t summary_rows(const std::string& domain) {
    return count("SELECT COUNT(*) FROM chunk_summaries WHERE domain = '" + domain + "'");
  }
};

// Empty lists send not even a BEGIN and make no timed call.
TEST_F(Saves, EmptyListsSendNoStatement) {
  StatementLog statements(world->db().connection().handle());
  EXPECT_EQ(save_fluid_by_domain(*world, {}), 0u);
  EXPECT_EQ(save_entities_by_domain(*world, {}), 0u);
  EXPECT_TRUE(statements.sql.empty());
  EXPECT_EQ(labelled("save fluid") + labelled("save entities"), 0u);
}

TEST_F(Saves, FluidIsStoredAndADryChunkLosesItsRows) {
  const ChunkPos a{0, 0, 0}, b{1, 0, 0};
  std::vector<fluid::DirtyChunk> dirty{{"overworld", a, wet()}, {"overworld", b, wet(5)}};
  ASSERT_EQ(save_fluid_by_domain(*world, dirty), 2u);
  EXPECT_EQ(fluid_rows("overworld"), 2);
  auto back = world->load_fluid("overworld", b);
  ASSERT_TRUE(back && *back);
  EXPECT_EQ(**back, wet(5));

  put_summaries("overworld", a, 3);
  put_summaries("overworld", b, 2);
  // Three summaries for a and two for b make 5.
  ASSERT_EQ(world->db().summary_rows(), 5u);
  // A default layer is dry, so chunk a's fluid row must be deleted.
  dirty = {{"overworld", a, FluidLayer{}}, {"overworld", b, wet(9)}};
  (void)world->calls().take();
  std::vector<std::string> sent;
  {
    StatementLog statements(world->db().connection().handle());
    ASSERT_EQ(save_fluid_by_domain(*world, dirty), 2u);
    sent = statements.sql;
  }
  // The dry chunk lost its fluid row; both lost their summaries, which depend on the fluid.
  EXPECT_EQ(fluid_rows("overworld"), 1);
  EXPECT_EQ(summary_rows("overworld"), 0);
  EXPECT_EQ(world->db().summary_rows(), 0u);
  // Both chunks share one domain, so one timed batch.
  EXPECT_EQ(labelled("save fluid"), 1u);
  ASSERT_FALSE(sent.empty());
  // The whole batch is one transaction.
  EXPECT_EQ(sent.front(), "BEGIN DEFERRED");
  EXPECT_EQ(sent.back(), "COMMIT");
}

// The summary rows go inside the transaction; the count of stored summaries follows only
// once the commit succeeded.
TEST_F(Saves, TheSummaryCountDropsOnlyAfterTheCommit) {
  const ChunkPos a{0, 0, 0}, b{1, 0, 0};
  put_summaries("overworld", a, 2);
  // Only chunk b, at x = 1, is refused, so the batch fails partway through.
  refuse("chunk_fluid", "NEW.x = 1");
  std::optional<std::expected<std::uint64_t, WorldError>> saved;
  std::vector<std::string> sent;
  {
    StatementLog statements(world->db().connection().handle());
    saved =
        save_fluid_by_domain(*world, std::vector<fluid::DirtyChunk>{{"overworld", a, wet()}, {"overworld", b, wet()}});
    sent = statements.sql;
  }
  ASSERT_FALSE(*saved);
  EXPECT_NE(vossik_core::display_chain((*saved).error()).find("refused"), std::string::npos);
  ASSERT_FALSE(sent.empty());
  EXPECT_EQ(sent.back(), "ROLLBACK");
  // The rollback restores the summary rows and their count, and chunk a's fluid row is undone as
  // well.
  EXPECT_EQ(summary_rows("overworld"), 2);
  EXPECT_EQ(world->db().summary_rows(), 2u);
  EXPECT_EQ(fluid_rows("overworld"), 0);
  // The failed attempt is still timed.
  EXPECT_EQ(labelled("save fluid"), 1u);  // the failed attempt is timed too
}

// Encoding comes first: a fluid this world has no id for fails its domain before the
// transaction begins.
TEST_F(Saves, AnUnnamedFluidWritesNothing) {
  vossik_core::fluid::Fluids fluids;
  vossik_core::fluid::Registered water;
  water.name = "m:water";
  ASSERT_TRUE(fluids.register_fluid(water));
  ASSERT_TRUE(world->db().reconcile_fluids(fluids));
  std::vector<vossik_core::fluid::Fluid> states(fluid_layer::BLOCKS, 0);
  // The second chunk holds fluid 2, which was never registered, so it has no world id.
  states[7] = vossik_core::fluid::make_state(2, 3);
  const std::vector<fluid::DirtyChunk> dirty{{"overworld", {0, 0, 0}, wet()},
                                             {"overworld", {1, 0, 0}, FluidLayer::from_blocks(states)}};
  StatementLog statements(world->db().connection().handle());
  auto saved = save_fluid_by_domain(*world, dirty);
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().kind, vossik_core::persist::WorldError::Kind::FluidId);
  // Not even the first chunk's statements are sent, because the whole domain is encoded first.
  EXPECT_TRUE(statements.sql.empty());
  EXPECT_EQ(fluid_rows("overworld"), 0);
}

TEST_F(Saves, DomainsAreSavedInOrderAndStopAtTheFirstFailure) {
  const ChunkPos p{0, 0, 0};
  struct Case {
    const char* name;
    const char* refused;
    std::int64_t a_rows, b_rows, attempts;
  };
  const Case cases[] = {
      {"the second fails: the first stays committed", "b", 1, 0, 2},
      {"the first fails: the second is not attempted", "a", 0, 0, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts with empty tables and an empty call log.
    exec("DELETE FROM chunk_fluid; DELETE FROM entities;");
    (void)world->calls().take();
    refuse("chunk_fluid", std::string("NEW.domain = '") + c.refused + "'");
    refuse("entities", std::string("NEW.domain = '") + c.refused + "'");
    // Listed out of order: the domains still go in byte order.
    const std::vector<fluid::DirtyChunk> fluid{{"b", p, wet()}, {"a", p, wet()}};
    EXPECT_FALSE(save_fluid_by_domain(*world, fluid));
    EXPECT_EQ(fluid_rows("a"), c.a_rows);
    EXPECT_EQ(fluid_rows("b"), c.b_rows);
    // Refusing b lets a commit after two attempts; refusing a stops after one, so b is never
    // tried.
    EXPECT_EQ(static_cast<std::int64_t>(labelled("save fluid")), c.attempts);
    const std::vector<DirtyEntities> entities{{"b", p, {mob("m:cow")}}, {"a", p, {mob("m:cow")}}};
    EXPECT_FALSE(save_entities_by_domain(*world, entities));
    EXPECT_EQ(count("SELECT COUNT(*) FROM entities WHERE domain = 'a'"), c.a_rows);
    EXPECT_EQ(count("SELECT COUNT(*) FROM entities WHERE domain = 'b'"), c.b_rows);
    EXPECT_EQ(static_cast<std::int64_t>(labelled("save entities")), c.attempts);
    // Dropped so the next case can create triggers with the same names.
    exec("DROP TRIGGER refuse_chunk_fluid; DROP TRIGGER refuse_entities;");
  }
}

TEST_F(Saves, EntitiesReplaceTheirChunksRowsAtVersion4) {
  const ChunkPos a{0, 0, 0}, b{0, 1, 0};
  const std::vector<DirtyEntities> first{{"overworld", a, {mob("m:cow"), mob("m:pig")}},
                                         {"overworld", b, {mob("m:hen")}}};
  EXPECT_EQ(save_entities_by_domain(*world, first), 3u);
  EXPECT_EQ(count("SELECT COUNT(*) FROM entities WHERE version = 4"), 3);
  EXPECT_EQ(count("SELECT COUNT(*) FROM entities WHERE version <> 4"), 0);
  EXPECT_EQ(labelled("save entities"), 1u);

  // Every entity of a has left; b holds another now.
  const std::vector<DirtyEntities> second{{"overworld", a, {}}, {"overworld", b, {mob("m:fox")}}};
  // Only b's one entity counts; a's empty list just deletes its rows.
  EXPECT_EQ(save_entities_by_domain(*world, second), 1u);
  auto in_a = world->db().load_chunk_entities_in("overworld", a);
  auto in_b = world->db().load_chunk_entities_in("overworld", b);
  ASSERT_TRUE(in_a && in_b);
  EXPECT_TRUE(in_a->empty());
  ASSERT_EQ(in_b->size(), 1u);
  EXPECT_EQ(in_b->front().model, "m:fox");
}

TEST_F(Saves, TheTimeOfDayIsEightBytesAndComesBackWithinTheDay) {
  // Each call builds fresh shared state whose clock starts at 0.
  auto state = [](std::uint32_t day_length) {
    transport::endpoint::Startup s;
    s.control = std::make_shared<sim::Control>();
    s.day_length = day_length;
    return transport::endpoint::Shared::create(std::move(s));
  };
  auto shared = state(0);
  save_time_of_day(*world, *shared);
  // A clock at 0 stores eight zero bytes even without a day cycle.
  EXPECT_EQ(world->db().meta("time_of_day"), std::vector<std::uint8_t>(8, 0));
  EXPECT_EQ(labelled("time of day"), 1u);

  struct Case {
    std::uint64_t stored;
    std::uint32_t day_length;
    bool set;
    std::uint64_t restored;
  };
  // Without a day cycle the clock stays where it starts.
  const Case cases[] = {{0x0102030405060708, 0, false, 0}, {25'000, 24'000, true, 1'000}, {7, 24'000, true, 7}};
  for (const Case& c : cases) {
    shared->day_tick = c.stored;
    save_time_of_day(*world, *shared);
    auto later = state(c.day_length);
    EXPECT_EQ(restore_time_of_day(*world, *later), c.set) << c.stored;
    EXPECT_EQ(later->day_tick.load(), c.restored) << c.stored;
  }
  // The last stored value, 7, in little-endian order.
  EXPECT_EQ(world->db().meta("time_of_day"), (std::vector<std::uint8_t>{7, 0, 0, 0, 0, 0, 0, 0}));

  // Any other length keeps the clock where it starts.
  ASSERT_TRUE(world->db().set_meta("time_of_day", std::vector<std::uint8_t>{1, 2, 3}));
  auto later = state(100);
  later->day_tick = 42;
  EXPECT_EQ(restore_time_of_day(*world, *later), false);
  EXPECT_EQ(later->day_tick.load(), 42u);

  // Makes the next meta write fail so the error is logged.
  exec("CREATE TRIGGER refuse_meta BEFORE INSERT ON meta BEGIN SELECT RAISE(ABORT, 'refused'); END");
  LogCapture logs;
  save_time_of_day(*world, *shared);
  EXPECT_EQ(logs.count("ERROR vossik_server::handle: could not save the time of day: "), 1u);
}

TEST_F(Saves, FailedStorageKeysAreMarkedAgain) {
  storage::Shared store;
  store.set("a", "x", Value::number(1));
  store.set("b", "y", Value::text("one"));
  store.set("b", "z", Value::boolean(true));
  refuse("mod_storage", "NEW.mod_id = 'b'");
  LogCapture logs;
  flush_mod_storage(*world, store);
  EXPECT_EQ(logs.count("ERROR vossik_server::handle: could not save storage for mod `b`: "), 1u);
  // One timed call per mod, the refused one included.
  EXPECT_EQ(labelled("save mod storage"), 2u);
  EXPECT_EQ(world->load_mod_storage("a")->size(), 1u);
  EXPECT_TRUE(world->load_mod_storage("b")->empty());

  // The keys are marked, not the values: the next flush writes what they hold then.
  store.set("b", "z", std::nullopt);
  exec("DROP TRIGGER refuse_mod_storage");
  flush_mod_storage(*world, store);
  auto b = world->load_mod_storage("b");
  ASSERT_TRUE(b);
  // Only y remains, because z was marked dirty as a key and its deletion was written.
  EXPECT_EQ(*b, (vossik_core::storage::KeyValues{{"y", Value::text("one")}}));
  // Nothing is left pending after the successful flush.
  EXPECT_TRUE(store.with_store([](storage::ModStorage& s) { return s.take_dirty(); }).empty());
}

// A container table as the flush sees it.
struct Table {
  // Taking empties the pending names, as the concept requires.
  PendingContainers take_pending() { return std::exchange(pending, {}); }
  // Appends rather than replaces, so names made pending meanwhile are kept.
  void put_back(const PendingContainers& taken) {
    pending.changed.insert(pending.changed.end(), taken.changed.begin(), taken.changed.end());
    pending.removed.insert(pending.removed.end(), taken.removed.begin(), taken.removed.end());
  }
  const View* find(std::string_view name) const {
    auto it = views.find(std::string(name));
    return it == views.end() ? nullptr : &it->second;
  }
  std::string_view mod_of(std::string_view name) const { return name == "chest" ? "m" : ""; }
  bool stored_as_earlier(std::string_view, const View&) const { return false; }
  PendingContainers pending;
  std::map<std::string, View> views;
};

TEST_F(Saves, ContainersAreSavedForgottenOrSkipped) {
  std::mutex mutex;
  Table table;
  table.views.emplace("chest", View::empty("chest", 4));
  table.views.emplace("old", View::empty("old", 4));
  // "gone" has no view, so the flush skips it without a write.
  table.pending = {{"chest", "gone", "old"}, {}};
  flush_containers(*world, mutex, table);
  EXPECT_EQ(count("SELECT COUNT(*) FROM containers"), 2);
  EXPECT_EQ(labelled("save container"), 2u);  // "gone" is no longer in the table
  // Each row keeps its maker and size beside it.
  EXPECT_EQ(count("SELECT COUNT(*) FROM containers WHERE name = 'chest' AND mod_id = 'm' AND slots = 4"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM containers WHERE name = 'old' AND mod_id = '' AND slots = 4"), 1);

  // A failed save is logged and ends the flush, whose save will not commit: it and the
  // removal not tried after it are marked again for the next flush.
  table.views.erase("old");
  table.pending = {{"chest"}, {"old"}};
  // A condition of "1" refuses every container insert.
  refuse("containers", "1");
  LogCapture logs;
  const FlushedContainers flushed = flush_containers(*world, mutex, table);
  EXPECT_EQ(logs.count("ERROR vossik_server::handle: could not save container `chest`: "), 1u);
  // After the chest failure no removal is attempted.
  EXPECT_EQ(logs.count("could not forget container"), 0u);
  // The delete never ran, and the refused insert left the earlier chest row in place.
  EXPECT_EQ(count("SELECT COUNT(*) FROM containers WHERE name = 'old'"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM containers WHERE name = 'chest'"), 1);
  EXPECT_EQ(flushed.taken.changed, std::vector<std::string>{"chest"});
  EXPECT_EQ(flushed.failed.changed, std::vector<std::string>{"chest"});
  // The untried removal is reported as failed too, so it is put back.
  EXPECT_EQ(flushed.failed.removed, std::vector<std::string>{"old"});
  // The failed names were put back, so the next take finds both.
  const PendingContainers again = table.take_pending();
  EXPECT_EQ(again.changed, std::vector<std::string>{"chest"});
  EXPECT_EQ(again.removed, std::vector<std::string>{"old"});
}

}  // namespace
}  // namespace vossik_server::handle
