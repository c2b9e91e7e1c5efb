// Containers across a restart: made and filled by a mod, written by the periodic save,
// closed into the table when their holder leaves, and put back by the next set-up.
#include <gtest/gtest.h>

#include "server/containers/containers.hpp"
#include "server/handle/tick/test_support.hpp"

namespace vossik_server::handle {
namespace {

using vossik_core::identity::PlayerUuid;
using vossik_core::inventory::Stack;

constexpr std::uint16_t STONE_ID = 2;

PlayerUuid player(std::uint8_t n) {
  PlayerUuid p;
  p.bytes[0] = n;
  return p;
}

class ContainersSaved : public testing::SimFixture {
 protected:
  // The set-up with the terrain mod's host over the world in `dir`.
  void set_up_with_mods() {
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
  std::int64_t rows(const std::string& sql) {
    auto s = world().db().connection().prepare(sql);
    EXPECT_TRUE(s);
    EXPECT_TRUE(*s->step());
    return **s->column_i64(0);
  }
};

TEST_F(ContainersSaved, MadeFilledSavedClosedAtALeaveAndRestored) {
  const PlayerUuid a = player(1);
  set_up_with_mods();
  {
    containers::Shared access(env->containers, shared);
    shared->ensure_inventory(a);
    ASSERT_TRUE(access.ensure("chest", 4));
    ASSERT_EQ(access.give("chest", 0, Stack{STONE_ID, 100, {}, {}, {}}).units, 100u);
    ASSERT_TRUE(access.ensure("again", 2));
    ASSERT_TRUE(access.ensure("gone", 2));
    save_step(*env, world());
    EXPECT_EQ(rows("SELECT count(*) FROM containers"), 3);

    // Removed and made again before one flush: the new one is written, not deleted.
    EXPECT_TRUE(access.remove("again").empty());
    ASSERT_TRUE(access.ensure("again", 2));
    ASSERT_EQ(access.give("again", 1, Stack{STONE_ID, 5, {}, {}, {}}).units, 5u);
    EXPECT_TRUE(access.remove("gone").empty());

    // The holder moves the stack within the chest and leaves with it open.
    ASSERT_TRUE(access.open("chest", a));
    ASSERT_TRUE(shared->click_slot(a, "chest", 0, transport::endpoint::CLICK_LEFT, std::nullopt));
    ASSERT_TRUE(shared->click_slot(a, "chest", 3, transport::endpoint::CLICK_LEFT, std::nullopt));
    save_step(*env, world());  // held: not written yet
    close_containers_of(*env, a);
    EXPECT_EQ(shared->slots_of(a)->views.size(), 1u);
    save_step(*env, world());
    EXPECT_EQ(rows("SELECT count(*) FROM containers"), 2);
  }
  ASSERT_TRUE(shut_down(*env));
  env.reset();

  set_up_with_mods();
  std::lock_guard lock(env->containers->mutex);
  const auto& table = env->containers->table;
  EXPECT_EQ(table.names(""), (std::vector<std::string>{"again", "chest"}));
  const auto* chest = table.find("chest");
  ASSERT_NE(chest, nullptr);
  EXPECT_FALSE(chest->slots[0].has_value());
  ASSERT_TRUE(chest->slots[3].has_value());
  EXPECT_EQ(chest->slots[3]->units, 100u);
  const auto* again = table.find("again");
  ASSERT_NE(again, nullptr);
  ASSERT_TRUE(again->slots[1].has_value());
  EXPECT_EQ(again->slots[1]->units, 5u);
}

// Without mods nothing is loaded, and the stamp queue still exists for the tick to pump.
TEST_F(ContainersSaved, WithoutModsTheTableStartsEmpty) {
  set_up_env();
  std::lock_guard lock(env->containers->mutex);
  EXPECT_TRUE(env->containers->table.names("").empty());
  ASSERT_TRUE(env->stamps);
  EXPECT_EQ(env->stamps->waiting(), 0u);
}

}  // namespace
}  // namespace vossik_server::handle
