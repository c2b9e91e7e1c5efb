/*
 * Tests the shutdown steps that concern players and the mod host by driving `shut_down` on a
 * fixture set up through `SimFixture`. The first test checks that every player with an inventory
 * runs the leave hooks and that the host and stamps are released. The other two reopen the world
 * database after shutdown to check that only known, readable inventories are written over stored
 * rows.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/script/host.hpp"
#include "server/handle/tick/test_support.hpp"
#include "server/handle/tick/world_steps.hpp"

namespace vossik_server::handle {
namespace {

using testing::LogCapture;
using testing::TempDir;
using testing::uuid;
using vossik_core::identity::PlayerUuid;

// `bad` raises in every leave handler; `rec`, loaded after it, logs each leave it hears.
std::optional<vossik_core::script::host::ModHost> leave_mods(const TempDir& mods) {
  // Each mod gets a manifest whose id and name are both the directory name, plus an `init.lua`
  // holding the given script.
  const auto write = [&](const std::string& id, const std::string& init) {
    mods.write(id + "/mod.toml", "id = \"" + id + "\"\nname = \"" + id + "\"\nversion = \"1.0.0\"\n");
    mods.write(id + "/init.lua", init);
  };
  write("bad", "game.register_on_player_leave(function(e) error('no leaving for ' .. e.name) end)\n");
  write("rec",
        "game.register_on_player_leave(function(e) game.log('left ' .. e.player .. ' [' .. e.name .. ']') end)\n");
  // The selected list puts `bad` before `rec`, so a leave reaches the failing handler first; the
  // test expects `rec` still to log afterwards.
  auto loaded = vossik_core::script::host::ModHost::load_selected_with_options(
      mods.path(), 64ULL << 20, 10'000'000, std::vector<std::string>{"bad", "rec"}, {});
  if (!loaded) {
    ADD_FAILURE() << loaded.error().message();
    return std::nullopt;
  }
  // The host is frozen and flagged as frozen before it is handed to the simulation, as the set-up
  // expects of a loaded host.
  EXPECT_TRUE(loaded->vm.freeze());
  loaded->frozen = true;
  return std::move(*loaded);
}

class FinalSaves : public testing::SimFixture {
 protected:
  // Yields the stored inventory bytes, or none when the load fails or the player has no row; a
  // failed load also fails the test.
  std::optional<std::vector<std::uint8_t>> stored(const PlayerUuid& p) {
    auto row = world().db().load_player(p.to_hex());
    EXPECT_TRUE(row);
    return row ? *row : std::nullopt;
  }
  TempDir mods_dir{"vossik-final-leave-mods"};
};

// Two players leave but the error is expected only once, so `bad` must drop out after the first
// leave it fails.
TEST_F(FinalSaves, EveryPlayerWithAnInventoryLeavesAndAFailingModIsDisabledAtItsFirstFailure) {
  SimulationInputs in = inputs();
  in.host = leave_mods(mods_dir);
  ASSERT_TRUE(in.host);
  env = set_up(in);
  ASSERT_TRUE(env);
  const PlayerUuid ann = uuid(1), nameless = uuid(2);
  shared->ensure_inventory(ann);
  shared->ensure_inventory(nameless);
  // Only `ann` gets a name; `nameless` must reach the hooks with an empty name.
  env->known_names[ann] = "Ann";

  LogCapture logs;
  EXPECT_TRUE(shut_down(*env));
  EXPECT_EQ(logs.count("left " + ann.to_hex() + " [Ann]"), 1U);
  EXPECT_EQ(logs.count("left " + nameless.to_hex() + " []"), 1U) << "no known name: the empty text";
  // The count of 1 with two leaving players is what shows that the failing mod was disabled and
  // not called again.
  EXPECT_EQ(logs.count("ERROR vossik_server::handle: mod disabled after an on_player_leave failure at shutdown: "), 1U);
  EXPECT_NE(logs.with("at shutdown").at(0).find("mod_id=bad"), std::string::npos);
  EXPECT_FALSE(env->source) << "the host is released";
  EXPECT_FALSE(env->stamps);
}

TEST_F(FinalSaves, AnUnreadableInventoryKeepsItsStoredRowAndTheStopStaysClean) {
  set_up_env();
  const PlayerUuid kept = uuid(1), saved = uuid(2);
  // A row of three bytes stands for an earlier save that must survive.
  ASSERT_TRUE(world().db().save_player(kept.to_hex(), 1, std::vector<std::uint8_t>{7, 7, 7}));
  shared->ensure_inventory(kept);
  shared->ensure_inventory(saved);
  env->known_players = {kept, saved};
  // Marking `kept` unreadable makes shutdown warn and leave its row alone, while `saved` is
  // written normally.
  env->unreadable_inventories.insert(kept);
  const auto before = stored(kept);

  LogCapture logs;
  EXPECT_TRUE(shut_down(*env));
  EXPECT_EQ(logs.count("WARN vossik_server::handle: kept the stored inventory of a player whose saved inventory "
                       "could not be read player=" +
                       kept.to_hex()),
            1U);
  // The shutdown closed the world; read what it left through a fresh connection.
  auto reopened = testing::world_db(dir);
  auto kept_row = reopened.load_player(kept.to_hex());
  ASSERT_TRUE(kept_row);
  // The row read back must equal the one taken before shutdown, byte for byte.
  EXPECT_EQ(*kept_row, before);
  auto saved_row = reopened.load_player(saved.to_hex());
  ASSERT_TRUE(saved_row);
  EXPECT_TRUE(saved_row->has_value());
}

// Only the players the tick set up are written at shutdown, as at every save: an inventory made
// for a player who joined in the last tick, or joined and left within one, is a fresh one that
// would replace what the player has stored.
TEST_F(FinalSaves, OnlyThePlayersTheTickSetUpHaveTheirInventoriesWritten) {
  set_up_env();
  const PlayerUuid known = uuid(1), fresh = uuid(2);
  const std::vector<std::uint8_t> stored_row{7, 7, 7};
  ASSERT_TRUE(world().db().save_player(fresh.to_hex(), 1, stored_row));
  shared->ensure_inventory(known);
  shared->ensure_inventory(fresh);
  // Only `known` is listed, so `fresh` has an in-memory inventory but must not overwrite its
  // stored row.
  env->known_players = {known};
  EXPECT_TRUE(shut_down(*env));

  auto reopened = testing::world_db(dir);
  auto known_row = reopened.load_player(known.to_hex());
  ASSERT_TRUE(known_row);
  EXPECT_TRUE(known_row->has_value());
  auto fresh_row = reopened.load_player(fresh.to_hex());
  ASSERT_TRUE(fresh_row && fresh_row->has_value());
  // `fresh_row` holds a load result wrapping an optional row, so it is dereferenced twice to reach
  // the bytes.
  EXPECT_EQ(**fresh_row, stored_row) << "the stored inventory is not replaced by an empty one";
}

}  // namespace
}  // namespace vossik_server::handle
