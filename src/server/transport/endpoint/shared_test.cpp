#include "server/transport/endpoint/shared.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace vossik_server::transport::endpoint {
namespace {

using vossik_core::identity::PlayerUuid;

PlayerUuid player(std::uint8_t n) {
  PlayerUuid p;
  p.bytes[0] = n;
  return p;
}

std::shared_ptr<Shared> make_shared_state(std::uint32_t max_players) {
  Startup s;
  s.control = std::make_shared<sim::Control>();
  s.max_players = max_players;
  s.material_map = vossik_core::persist::MaterialMap::identity(8);
  s.whole_materials = {{3, FULL_BLOCK_MASK}};
  s.day_tick = 600;
  return Shared::create(std::move(s));
}

TEST(Shared, StartsFromItsStartupRecord) {
  auto shared = make_shared_state(2);
  EXPECT_EQ(shared->spawn(), (vossik_core::coords::BlockPos{0, 1, 0}));
  EXPECT_EQ(shared->max_players(), 2u);
  EXPECT_EQ(shared->online(), 0u);
  EXPECT_EQ(shared->day_tick.load(), 600u);
  EXPECT_TRUE(shared->material_map().is_identity());
  plans::EditQueue& edits = *shared;
  EXPECT_TRUE(edits.is_whole(3));
  EXPECT_FALSE(edits.is_whole(4));
}

// What a mod stores for a player racing the player's removal is forgotten: the next
// connection of the same player starts with nothing from the earlier one.
TEST(Shared, NothingStoredAfterTheLastReleaseReachesTheNextConnection) {
  auto shared = make_shared_state(4);
  const PlayerUuid p = player(1);
  vossik_core::particle::Burst burst;
  {
    auto slot = PlayerSlot::claim(shared, p, "ada");
    ASSERT_TRUE(slot);
    auto second = PlayerSlot::claim(shared, p, "ada");
    shared->set_hud_values(p, "m", {{"hp", 1.0}});
    second.reset();
    EXPECT_EQ(shared->unsent_hud_values(p).size(), 1U) << "another connection still holds the player";
  }
  // Stored by mods after the last release, with the online check passed just before.
  shared->queue_particles(p, burst);
  shared->set_hud_values(p, "m", {{"hp", 2.0}});
  shared->set_rainbow(p, vossik_core::atmosphere::Rainbow{});
  vossik_core::particle::Badge badge;
  shared->queue_badge(p, badge);
  auto again = PlayerSlot::claim(shared, p, "ada");
  ASSERT_TRUE(again);
  EXPECT_TRUE(shared->take_particles(p).empty());
  EXPECT_TRUE(shared->unsent_hud_values(p).empty());
  EXPECT_FALSE(shared->unsent_rainbow(p));
  EXPECT_TRUE(shared->take_badges(p).empty());

  shared->queue_particles(p, burst);
  shared->set_clouds(p, vossik_core::atmosphere::Clouds{});
  again.reset();
  EXPECT_TRUE(shared->take_particles(p).empty()) << "the last release forgets them";
  EXPECT_FALSE(shared->unsent_clouds(p));

  shared->add_player(p, shared->spawn());
  shared->queue_particles(p, burst);
  shared->remove_player(p);
  EXPECT_TRUE(shared->take_particles(p).empty());
}

}  // namespace
}  // namespace vossik_server::transport::endpoint
