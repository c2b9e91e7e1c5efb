/*
 * Exercises the world's record calls on a fixture world: containers and player slots pass through
 * encoded rows whose first byte is a version, bad container rows are skipped while bad player rows
 * are errors naming the player, plan saves are held to a per-mod byte quota and staged until
 * store_staged_plans writes them, and each database call lands in the call log under its label.
 * exec and count reach the file directly to plant rows and read columns back.
 */
#include <gtest/gtest.h>

#include "core/identity.hpp"
#include "server/world/test_support.hpp"
#include "server/world/world.hpp"

namespace vossik_server::world {
namespace {

using testing::DIRT;
using testing::LogCapture;
using testing::STONE;
using testing::WorldFixture;
using vossik_core::inventory::Stack;
using vossik_core::inventory::slots::Slots;
using vossik_core::inventory::slots::View;

Stack stack(std::uint16_t material, std::uint32_t units) {
  Stack s;
  s.material = material;
  s.units = units;
  return s;
}

class WorldRecords : public WorldFixture {
 protected:
  static vossik_core::identity::PlayerUuid player() {
    // Sixty-four hex 'a' digits; store_player_row writes under the same key, so load_player_slots
    // finds the planted row.
    return *vossik_core::identity::PlayerUuid::from_hex(std::string(64, 'a'));
  }
  void store_player_row(const std::string& hex_data) {
    // The version column is always 3 here; loading decodes by the data's first byte, so each case
    // picks its version through hex_data.
    exec("INSERT OR REPLACE INTO players (uuid, version, data) VALUES ('" + std::string(64, 'a') + "', 3, x'" +
         hex_data + "')");
  }
};

TEST_F(WorldRecords, ContainerOfUnnamedMaterialsIsWrittenEmptyWithOneWarning) {
  // Materials 900 and 901 are ones this world cannot name: both stacks drop, one warning reports
  // dropped=2, and the row is still written with the version column at 2. Loading with no size_of
  // gives 256 empty slots.
  reopen_shuffled();
  View box = View::empty("chest", 4);
  box.slots[0] = stack(900, 27);
  box.slots[2] = stack(901, 5);
  LogCapture logs;
  ASSERT_TRUE(world->save_container("chest", box));
  EXPECT_EQ(logs.count("some stacks hold a material this world cannot name and were not saved"), 1u);
  EXPECT_EQ(logs.count("dropped=2"), 1u);
  auto loaded = world->load_containers(nullptr);
  ASSERT_TRUE(loaded);
  ASSERT_EQ(loaded->views.size(), 1u);
  EXPECT_EQ(loaded->views[0].second.slots.size(), 256u);
  for (const auto& slot : loaded->views[0].second.slots) EXPECT_FALSE(slot.has_value());
  EXPECT_EQ(count("SELECT version FROM containers"), 2);
}

TEST_F(WorldRecords, UnreadableContainerRowsAreSkippedAndTheRestLoad) {
  View box = View::empty("good", 3);
  box.slots[1] = stack(STONE, 9);
  ASSERT_TRUE(world->save_container("good", box));
  // An empty row and a row whose first byte is 9 sit beside a good one; each bad row is logged
  // once and skipped, the good one loads with the 3 slots size_of gives it, and the single read is
  // one labelled call.
  exec("INSERT INTO containers (name, version, data) VALUES ('empty', 2, x'')");
  exec("INSERT INTO containers (name, version, data) VALUES ('future', 9, x'0900')");
  LogCapture logs;
  auto loaded = world->load_containers([](std::string_view name) -> std::optional<std::size_t> {
    return name == "good" ? std::optional<std::size_t>(3) : std::nullopt;
  });
  ASSERT_TRUE(loaded);
  ASSERT_EQ(loaded->views.size(), 1u);
  EXPECT_EQ(loaded->views[0].first, "good");
  EXPECT_EQ(loaded->views[0].second.slots, box.slots);
  EXPECT_EQ(loaded->dropped, 0u);
  EXPECT_EQ(logs.count("a container row is empty and was skipped container=empty"), 1u);
  EXPECT_EQ(logs.count("could not read a container: "), 1u);
  EXPECT_EQ(logs.count("container=future"), 1u);
  EXPECT_EQ(labelled("load containers"), 1u);
}

TEST_F(WorldRecords, PlayerSlotsRoundTrip) {
  Slots slots = Slots::for_player_sized(std::nullopt, {});
  slots.views[0].slots[3] = stack(DIRT, 54);
  slots.held = stack(STONE, 1);
  ASSERT_TRUE(world->save_player_slots(player(), slots));
  EXPECT_EQ(count("SELECT version FROM players"), 3);
  auto back = world->load_player_slots(player(), Slots::for_player_sized(std::nullopt, {}));
  ASSERT_TRUE(back && *back);
  EXPECT_EQ((*back)->slots, slots);
  EXPECT_EQ((*back)->dropped, 0u);
  // Exactly two calls, in order: encoding and decoding are not timed apart from their database
  // calls.
  auto calls = world->calls().take();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].label, "save player");
  EXPECT_EQ(calls[1].label, "load player");
}

TEST_F(WorldRecords, UnreadablePlayerRowsAreErrorsNamingThePlayer) {
  const std::string id(64, 'a');
  struct Case {
    const char* name;
    std::string row;
    std::string reason;
  };
  // The first hex byte is the version: 04 is later than this build's 3, and 03 with an ffffffff
  // body is a known version that fails to decode.
  const std::vector<Case> cases = {
      {"empty_row", "", "the stored row is empty"},
      {"later_version", "04aabb", "player data is version 4; this build writes 3"},
      {"known_version_that_does_not_decode", "03ffffffff", "player data version 3 did not decode"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    store_player_row(c.row);
    auto got = world->load_player_slots(player(), Slots::for_player_sized(std::nullopt, {}));
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().kind, WorldError::Kind::Player);
    EXPECT_EQ(got.error().message(), "player `" + id + "`: " + c.reason);
  }
  // With no row at all the answer is an empty optional, not an error.
  exec("DELETE FROM players");
  auto absent = world->load_player_slots(player(), Slots::for_player_sized(std::nullopt, {}));
  ASSERT_TRUE(absent);
  EXPECT_FALSE(absent->has_value());
}

// A mod's stored plans keep within their quota of stored bytes: a save past it is refused with
// what is held and what it would take, replacing a plan counts only its new bytes, forgetting
// one gives its bytes back, and other mods have quotas of their own. A reopened world reads
// each mod's total back from its rows.
TEST_F(WorldRecords, PlansStayWithinTheirModsQuota) {
  vossik_core::plan::Plan p;
  p.size = {8, 8, 8};
  for (std::uint16_t i = 0; i < 200; ++i) {
    ASSERT_TRUE(p.set(
        {static_cast<std::uint16_t>(i % 8), static_cast<std::uint16_t>(i / 8 % 8), static_cast<std::uint16_t>(i / 64)},
        "m:stone_" + std::to_string(i), static_cast<std::uint32_t>(i + 1)));
  }
  // size is one encoded row of p and quota is two and a half of them. Traced: a sees held 0; b
  // sees size; c sees twice size, more than quota minus size, and is refused; mod n starts at 0;
  // replacing a sees twice size minus size.
  const std::uint64_t size = world->db().plan_row("m", "a", p)->size();
  const std::uint64_t quota = 2 * size + size / 2;
  struct Step {
    const char* why;
    const char* mod;
    const char* name;
    bool saved;
    std::uint64_t held;
  };
  const Step steps[] = {
      {"the first plan", "m", "a", true, 0},
      {"a second fits", "m", "b", true, size},
      {"a third would pass the quota", "m", "c", false, 2 * size},
      {"another mod has its own", "n", "c", true, 0},
      {"replacing a plan counts its new bytes only", "m", "a", true, size},
  };
  for (const Step& s : steps) {
    auto saved = world->save_plan(s.mod, s.name, p, quota);
    ASSERT_TRUE(saved) << s.why;
    EXPECT_EQ(saved->saved, s.saved) << s.why;
    EXPECT_EQ(saved->held, s.held) << s.why;
    EXPECT_EQ(saved->size, size) << s.why;
  }
  EXPECT_FALSE(world->load_plan("m", "c")->has_value()) << "a refused plan is not stored";
  // Forgetting b brings m's total down to size, so c fits and the total returns to twice size.
  ASSERT_EQ(world->delete_plan("m", "b"), true);
  EXPECT_TRUE(world->save_plan("m", "c", p, quota)->saved) << "a forgotten plan gave its bytes back";

  // Writing and reopening drops the cached totals; the reopened world sums m's stored rows, a and
  // c, and finds d would pass the quota.
  world->store_staged_plans();
  world.reset();
  open_world();
  const auto again = world->save_plan("m", "d", p, quota);
  ASSERT_TRUE(again);
  EXPECT_FALSE(again->saved);
  EXPECT_EQ(again->held, 2 * size);
}

// Plan changes are staged: the readers and the quota see them at once, the file once the save
// writes them. A write that fails keeps its change staged; changes put back after a failed
// commit yield to a change staged since for the same plan.
TEST_F(WorldRecords, PlanChangesAreStagedUntilWrittenAndPutBackBehindNewerOnes) {
  vossik_core::plan::Plan p;
  p.size = {1, 1, 1};
  ASSERT_TRUE(p.set({0, 0, 0}, "m:stone", 0x7FFFFFF));
  vossik_core::plan::Plan q = p;
  q.size = {2, 1, 1};
  ASSERT_TRUE(q.set({1, 0, 0}, "m:dirt", 1));
  const auto names = [&] { return *world->plan_names("m"); };
  const auto in_file = [&] { return *world->db().plan_names("m"); };
  using Names = std::vector<std::string>;

  // Saves are staged: names() sees them at once, the file only after store_staged_plans, which
  // also empties the staging.
  ASSERT_TRUE(world->save_plan("m", "a", p)->saved);
  ASSERT_TRUE(world->save_plan("m", "b", p)->saved);
  EXPECT_EQ(names(), (Names{"a", "b"}));
  EXPECT_TRUE(in_file().empty());
  const StagedPlans first = world->store_staged_plans();
  EXPECT_EQ(in_file(), (Names{"a", "b"}));
  EXPECT_FALSE(world->plans_staged());

  // The commit around that write failed; meanwhile "a" was replaced and "b" forgotten.
  ASSERT_TRUE(world->save_plan("m", "a", q)->saved);
  ASSERT_EQ(world->delete_plan("m", "b"), true);
  EXPECT_EQ(names(), Names{"a"});
  world->put_back_plans(first);
  EXPECT_EQ(world->load_plan("m", "a"), q) << "the newer change stays";
  EXPECT_EQ(world->load_plan("m", "b"), std::nullopt);

  // The trigger makes every insert into mod_plans fail, so the write of a, first in map order,
  // fails and b's deletion is never tried.
  exec("CREATE TRIGGER refuse_plans BEFORE INSERT ON mod_plans BEGIN SELECT RAISE(ABORT, 'refused'); END");
  {
    LogCapture logs;
    const StagedPlans written = world->store_staged_plans();
    EXPECT_EQ(logs.count("ERROR vossik_server::world: could not write plan `a` for mod `m`: "), 1u);
    EXPECT_TRUE(written.empty()) << "nothing is tried after a failed write: its save will not commit";
  }
  EXPECT_TRUE(world->plans_staged());
  EXPECT_EQ(in_file(), (Names{"a", "b"})) << "the stored a is the old one, and b is not forgotten yet";
  EXPECT_EQ(world->load_plan("m", "a"), q);
  // With the trigger gone the same staged changes write: a becomes q and b leaves the file.
  exec("DROP TRIGGER refuse_plans");
  world->store_staged_plans();
  EXPECT_EQ(in_file(), Names{"a"});
  EXPECT_EQ(world->db().load_plan("m", "a"), q);
  EXPECT_FALSE(world->plans_staged());
}

TEST_F(WorldRecords, PassThroughsAreTimedUnderTheirLabels) {
  // Nothing to delete costs only a plan bytes lookup, which is why the label list starts with it.
  EXPECT_EQ(world->delete_plan("m", "nothing"), false);
  EXPECT_TRUE(world->plan_names("m")->empty());
  EXPECT_FALSE(world->load_plan("m", "nothing")->has_value());
  ASSERT_TRUE(world->delete_container("none"));
  const std::vector<vossik_core::storage::Change> changes = {{"k", std::nullopt}};
  ASSERT_TRUE(world->save_mod_storage_changes("m", changes));
  EXPECT_TRUE(world->load_mod_storage("m")->empty());
  std::vector<std::string_view> labels;
  for (const auto& c : world->calls().take()) labels.push_back(c.label);
  EXPECT_EQ(labels, (std::vector<std::string_view>{"plan bytes", "plan names", "load plan", "delete container",
                                                   "save mod storage", "load mod storage"}));
  // A failure is timed like a success.
  exec("DROP TABLE mod_plans");
  EXPECT_FALSE(world->plan_names("m"));
  EXPECT_EQ(labelled("plan names"), 1u);
}

}  // namespace
}  // namespace vossik_server::world
