/*
 * Tests the join and leave sync of the players phase. Each test seats or removes players through
 * the fixture, runs only sync_joins_and_leaves, and then checks the bodies, the joined list, what
 * leave handlers heard, the held inventories and what save_step writes. Mods are small Lua scripts
 * written to a temporary directory: one logs every leave it hears, and an optional one raises.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/persist/open.hpp"
#include "core/persist/playerdata.hpp"
#include "core/script/host.hpp"
#include "server/handle/tick/frame.hpp"
#include "server/handle/tick/test_support.hpp"

namespace vossik_server::handle {
namespace {

using testing::LogCapture;
using testing::TempDir;
using testing::uuid;
using vossik_core::coords::ChunkPos;
using vossik_core::identity::PlayerUuid;
namespace endpoint = transport::endpoint;

// Two mods: `rec` logs every leave it hears, `bad` (loaded first when asked for) raises.
std::optional<vossik_core::script::host::ModHost> leave_mods(const TempDir& mods, bool with_bad) {
  // Writes a mod as a directory named after its id, holding a manifest with that id as its name
  // and a given version, and its init script.
  const auto write = [&](const std::string& id, const std::string& init) {
    mods.write(id + "/mod.toml", "id = \"" + id + "\"\nname = \"" + id + "\"\nversion = \"1.0.0\"\n");
    mods.write(id + "/init.lua", init);
  };
  std::vector<std::string> selected;
  // `bad` enters `selected` ahead of `rec`, so its raising leave handler runs first and the tests
  // can show `rec` is still heard afterwards.
  if (with_bad) {
    write("bad", "game.register_on_player_leave(function(e) error('no leaving for ' .. e.name) end)\n");
    selected.push_back("bad");
  }
  // The logged line, "left <hex> [<name>]", is what the tests count to learn whether, for whom and
  // how often a leave was heard.
  write("rec",
        "game.register_on_player_leave(function(e)\n"
        "  game.log('left ' .. e.player .. ' [' .. e.name .. ']')\n"
        "  return false\n"
        "end)\n");
  selected.push_back("rec");
  auto loaded = vossik_core::script::host::ModHost::load_selected_with_options(mods.path(), 64ULL << 20, 10'000'000,
                                                                               selected, {});
  // A load failure fails the test here, and the empty optional lets the caller's ASSERT stop it.
  if (!loaded) {
    ADD_FAILURE() << loaded.error().message();
    return std::nullopt;
  }
  EXPECT_TRUE(loaded->vm.freeze());
  loaded->frozen = true;
  return std::move(*loaded);
}

// Drives only the players phase. `slots` holds the connection slots that keep seated players in
// the shared table, so erasing one makes that player absent at the next sync.
class JoinsTest : public testing::SimFixture {
 protected:
  // Drops every remaining connection slot at the end of each test.
  void TearDown() override { slots.clear(); }

  // Sets the simulation up with the leave mods, or without mods.
  void start(bool mods, bool with_bad = false) {
    SimulationInputs in = inputs();
    if (mods) {
      in.host = leave_mods(mods_dir, with_bad);
      ASSERT_TRUE(in.host);
    }
    env = set_up(in);
    ASSERT_TRUE(env);
  }
  // A connection of the player under `name`.
  void connect(const PlayerUuid& p, std::string name) { testing::seat(shared, slots, p, std::move(name)); }
  void disconnect(const PlayerUuid& p) { slots.erase(p); }
  // Runs the players sync alone, not a full tick, so nothing is saved unless a test calls
  // save_step itself.
  void tick() { sync_joins_and_leaves(*env, world()); }
  bool has_body(const PlayerUuid& p) { return env->population->read()->players.contains(p); }
  // Reads the player's raw stored row. An empty optional means no row exists, and a failing read
  // also fails the test.
  std::optional<std::vector<std::uint8_t>> stored(const PlayerUuid& p) {
    auto row = world().db().load_player(p.to_hex());
    EXPECT_TRUE(row);
    return row ? *row : std::nullopt;
  }
  std::vector<std::pair<PlayerUuid, std::string>> joined() const {
    std::vector<std::pair<PlayerUuid, std::string>> out;
    for (const auto& j : env->joined) out.emplace_back(j.player, j.name);
    return out;
  }

  TempDir mods_dir{"vossik-leave-mods"};
  std::map<PlayerUuid, endpoint::PlayerSlot> slots;
};

// Two syncs while connected and two after leaving show that a second sync neither joins the player
// again nor runs the leave handler again. The chunk under the spawn becomes resident at the join.
TEST_F(JoinsTest, APlayerIsSetUpOnceAndTornDownOnce) {
  start(true);
  const PlayerUuid p = uuid(1);
  LogCapture logs;
  connect(p, "Ann");
  tick();
  EXPECT_EQ(joined(), (std::vector<std::pair<PlayerUuid, std::string>>{{p, "Ann"}}));
  EXPECT_TRUE(has_body(p));
  EXPECT_NE(world().resident("overworld", ChunkPos{0, 0, 0}), nullptr);
  tick();
  EXPECT_TRUE(joined().empty());
  disconnect(p);
  tick();
  EXPECT_TRUE(joined().empty());
  EXPECT_FALSE(has_body(p));
  EXPECT_TRUE(env->known_players.empty());
  EXPECT_TRUE(env->known_names.empty());
  tick();
  // Exactly one leave line in all, so the fourth sync heard no second leave.
  EXPECT_EQ(logs.count("left " + p.to_hex() + " [Ann]"), 1U);
  EXPECT_EQ(logs.count("left "), 1U);
  // sync_joins_and_leaves marks the players phase as its last step.
  EXPECT_EQ(env->phases.phases.back().label, phase::PLAYERS);
}

// uuid(1) enters the table through add_player without a seat, so it has no name: it joins with ""
// and is heard leaving as "[]". It is listed first because the present players form a std::set
// ordered by key.
TEST_F(JoinsTest, JoinersComeInKeyOrderAndANamelessLeaverIsHeardWithAnEmptyName) {
  start(true);
  LogCapture logs;
  connect(uuid(2), "Bob");
  shared->add_player(uuid(1), shared->spawn());  // in the table, with no name
  tick();
  EXPECT_EQ(joined(), (std::vector<std::pair<PlayerUuid, std::string>>{{uuid(1), ""}, {uuid(2), "Bob"}}));
  shared->remove_player(uuid(1));
  tick();
  EXPECT_EQ(logs.count("left " + uuid(1).to_hex() + " []"), 1U);
  EXPECT_EQ(env->known_players, (std::set<PlayerUuid>{uuid(2)}));
}

// Leaving and coming back between two syncs keeps the player present at the second sync, so no
// leave handler runs and no join is reported.
TEST_F(JoinsTest, APlayerBackWithinTheSameTickIsNeitherLeaverNorJoiner) {
  start(true);
  LogCapture logs;
  connect(uuid(1), "Ann");
  tick();
  disconnect(uuid(1));
  connect(uuid(1), "Ann");
  tick();
  EXPECT_TRUE(joined().empty());
  EXPECT_EQ(logs.count("left "), 0U);
}

TEST_F(JoinsTest, ARaisingLeaveHandlerIsLoggedAndTheInventoryIsStillSaved) {
  start(true, true);
  const PlayerUuid p = uuid(1);
  connect(p, "Ann");
  tick();
  // No save has run yet, so the player has no row.
  ASSERT_FALSE(stored(p));
  LogCapture logs;
  disconnect(p);
  tick();
  EXPECT_EQ(logs.count("ERROR vossik_server::handle: mod disabled after an on_player_leave failure: mod `bad` errored "
                       "in on_player_leave mod_id=bad"),
            1U);
  // The next mod still heard it: the refusal of `bad` was no answer.
  EXPECT_EQ(logs.count("left " + p.to_hex() + " [Ann]"), 1U);
  // The leave released the shared inventory; it waits in left_inventories until save_step writes
  // it.
  EXPECT_FALSE(shared->slots_of(p));
  save_step(*env, world());
  EXPECT_TRUE(stored(p));
}

TEST_F(JoinsTest, WithoutModsLeavesStillSaveAndReleaseInventories) {
  start(false);
  const PlayerUuid p = uuid(1);
  connect(p, "Ann");
  tick();
  disconnect(p);
  tick();
  EXPECT_FALSE(shared->slots_of(p));
  EXPECT_TRUE(env->known_players.empty());
  save_step(*env, world());
  EXPECT_TRUE(stored(p));
}

// A leaver's inventory waits for the next save, which writes it with the blocks of the same
// moment; a player back before that save takes the held one, not the older stored row.
TEST_F(JoinsTest, ALeaversInventoryIsHeldForTheNextSaveAndTakenBackByARejoin) {
  start(false);
  const PlayerUuid p = uuid(1);
  const vossik_core::inventory::Stack stone{testing::STONE, 5, {}, {}, {}};
  connect(p, "Ann");
  tick();
  // The first save writes the fresh inventory, giving a row to compare the later rows with.
  save_step(*env, world());
  const auto fresh_row = stored(p);
  shared->credit(p, {stone});
  const auto carried = shared->inventory_of(p);
  disconnect(p);
  tick();
  EXPECT_EQ(stored(p), fresh_row) << "nothing is written at the leave";
  EXPECT_TRUE(env->left_inventories.contains(p));

  connect(p, "Ann");
  tick();
  EXPECT_EQ(shared->inventory_of(p), carried) << "the held inventory, not the stored row";
  EXPECT_FALSE(env->left_inventories.contains(p));
  save_step(*env, world());
  EXPECT_NE(stored(p), fresh_row) << "a connected player's changed inventory is saved";

  shared->credit(p, {stone});
  const auto more = shared->inventory_of(p);
  disconnect(p);
  tick();
  // This time the save comes before the rejoin. It writes the held inventory and drops it from
  // both left_inventories and stored_inventories, so the rejoin reads the row back.
  save_step(*env, world());
  EXPECT_TRUE(env->left_inventories.empty());
  EXPECT_FALSE(env->stored_inventories.contains(p));
  connect(p, "Ann");
  tick();
  EXPECT_EQ(shared->inventory_of(p), more) << "read back from the row the save wrote";
}

// Ann's dialog was shown under her id in capital digits; her leave forgets it all the same.
TEST_F(JoinsTest, ALeaversDialogsAreForgotten) {
  start(false);
  env->screens = std::make_shared<Screens>(shared);
  const PlayerUuid ann = uuid(0xAB);
  connect(ann, "Ann");
  connect(uuid(2), "Bob");
  tick();
  for (const PlayerUuid& p : {ann, uuid(2)}) {
    vossik_core::ui::host::ShowRequest r;
    r.player = p.to_hex();
    // Ann's id is upper-cased in her request, so the test shows that forgetting a leaver's dialogs
    // does not depend on the case of the hex digits.
    if (p == ann)
      std::ranges::transform(r.player, r.player.begin(),
                             [](char c) { return static_cast<char>(std::toupper(static_cast<unsigned char>(c))); });
    r.form = "m:menu";
    r.tree.nodes.push_back({vossik_core::ui::tree::widget::Label{"hi"}, "", {}, {}, 0, {}, {}, 0, 0});
    ASSERT_TRUE(env->screens->show(std::move(r)));
  }
  disconnect(ann);
  tick();
  EXPECT_EQ(env->screens->open_count(), 1U);
  EXPECT_TRUE(env->screens->owner_of(uuid(2), "m:menu"));
}

TEST_F(JoinsTest, AStoredInventoryTheDecoderRefusesIsKeptThroughALeaveAndARestart) {
  start(false);
  const PlayerUuid p = uuid(1);
  // The row carries the current version byte followed by bytes the decoder refuses, so the join
  // logs one read error and marks the inventory unreadable.
  const std::vector<std::uint8_t> row{vossik_core::persist::playerdata::VERSION, 0xFF, 0xFF, 0xFF, 0xFF};
  ASSERT_TRUE(world().db().save_player(p.to_hex(), vossik_core::persist::playerdata::VERSION, row));
  LogCapture logs;
  connect(p, "Ann");
  tick();
  EXPECT_EQ(logs.count("could not read a saved inventory: "), 1U);
  EXPECT_EQ(logs.count("player=" + p.to_hex()), 1U);
  disconnect(p);
  tick();
  EXPECT_EQ(
      logs.count("kept the stored inventory of a player whose saved inventory could not be read player=" + p.to_hex()),
      1U);
  // The leave kept the row as it was instead of writing the fresh inventory made at the join.
  EXPECT_EQ(stored(p), row);
  EXPECT_FALSE(shared->slots_of(p));
  // The leave cleared the unreadable mark along with the shared inventory.
  EXPECT_TRUE(env->unreadable_inventories.empty());
  // The row is unchanged after shut_down and a reopened database, and the "kept" warning is still
  // counted once, so shutting down logged no second one.
  ASSERT_TRUE(shut_down(*env));
  env.reset();
  auto reopened = testing::world_db(dir);
  auto again = reopened.load_player(p.to_hex());
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, row);
  EXPECT_EQ(logs.count("kept the stored inventory"), 1U);
}

// An inventory credited before the first sync is written by the save after the leave and comes
// back at the next join, with no warning or error logged.
TEST_F(JoinsTest, AStoredInventoryIsRestoredAtTheJoin) {
  start(false);
  const PlayerUuid p = uuid(1);
  connect(p, "Ann");
  shared->credit(p, {vossik_core::inventory::Stack{testing::STONE, 5, {}, {}, {}}});
  const auto carried = shared->inventory_of(p);
  ASSERT_FALSE(carried.empty());
  tick();
  disconnect(p);
  tick();
  save_step(*env, world());
  LogCapture logs;
  connect(p, "Ann");
  // Seating alone gives an empty inventory; the restore happens only in the sync.
  EXPECT_TRUE(shared->inventory_of(p).empty());
  tick();
  EXPECT_EQ(shared->inventory_of(p), carried);
  EXPECT_EQ(logs.count("WARN"), 0U);
  EXPECT_EQ(logs.count("ERROR"), 0U);
}

}  // namespace
}  // namespace vossik_server::handle
