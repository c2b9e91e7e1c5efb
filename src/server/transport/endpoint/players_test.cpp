/*
 * Tests Players and PlayerSlot through one shared Players built by make_players, with a single
 * operator, a player limit and a start tick. They check where a fresh record lands, the empty
 * answers for players without a record, who may fly, which inputs are accepted, and how claims and
 * releases count connections and register names and records. Claims are also tested racing across
 * threads, as two connections of one player, and on moved slots.
 */
#include "server/transport/endpoint/players.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <limits>
#include <thread>
#include <vector>

namespace vossik_server::transport::endpoint {
namespace {

using vossik_core::coords::BlockPos;
using vossik_core::coords::ChunkPos;
using vossik_core::identity::PlayerUuid;
using vossik_core::phys::Intent;

// Builds ids that differ only in their first byte, so small numbers give distinct players.
PlayerUuid player(std::uint8_t n) {
  PlayerUuid p;
  p.bytes[0] = n;
  return p;
}

// The only operator of every Players built here; the flight tests tell it apart from player(1).
const PlayerUuid OPERATOR = player(200);

// The start tick sets the first input number a new record expects, as the first test checks with
// seq 100.
std::shared_ptr<Players> make_players(std::uint32_t max_players = 8, std::uint64_t tick = 100) {
  auto control = std::make_shared<sim::Control>();
  control->tick = tick;
  return std::make_shared<Players>(std::set<PlayerUuid>{OPERATOR}, control, max_players);
}

// Spawn block (-1, 1, 0) lies in chunk (-1, 0, 0); by the expected numbers the feet sit at that
// block's middle in x and z (46.5, 1.5) and on its floor in y (3.0).
TEST(Players, ARecordStartsInTheMiddleOfTheSpawnBlocksFloor) {
  auto p = make_players(8, 100);
  p->add_player(player(1), BlockPos{-1, 1, 0});
  auto state = p->player_state(player(1));
  ASSERT_TRUE(state);
  EXPECT_EQ(state->origin, (ChunkPos{-1, 0, 0}));
  EXPECT_EQ(state->position, (Vec3{46.5F, 3.0F, 1.5F}));
  EXPECT_EQ(state->velocity, (Vec3{}));
  EXPECT_EQ(state->seq, 100u) << "inputs start at the tick the player joined";
  EXPECT_FALSE(state->riding);

  auto aim = p->player_aim(player(1));
  ASSERT_TRUE(aim);
  // The eye is the feet raised by EYE_HEIGHT.
  EXPECT_EQ(aim->eye, (Vec3{46.5F, 3.0F + EYE_HEIGHT, 1.5F}));
  auto boxes = p->body_boxes();
  ASSERT_EQ(boxes.size(), 1u);
  // The box spans BODY_HALF_WIDTH either side of the feet in x and z, and BODY_HEIGHT up from the
  // feet in y.
  EXPECT_EQ(boxes[0].box,
            (std::array<float, 6>{46.5F - 0.9F, 3.0F, 1.5F - 0.9F, 46.5F + 0.9F, 3.0F + 5.4F, 1.5F + 0.9F}));
}

TEST(Players, PlayersWithoutARecordGetTheEmptyAnswer) {
  auto p = make_players();
  p->add_player(player(1), p->spawn());
  EXPECT_EQ(p->player_domain(player(2)), "overworld");
  EXPECT_FALSE(p->player_aim(player(2)));
  EXPECT_FALSE(p->player_eye(player(2)));
  EXPECT_FALSE(p->player_chunk(player(2)));
  EXPECT_FALSE(p->player_place(player(2)));
  EXPECT_FALSE(p->player_state(player(2)));
  EXPECT_FALSE(p->queue_input(player(2), 101, Intent{}, 0));
  // Domains match exactly: "Overworld" counts no one.
  EXPECT_EQ(p->players_in("overworld"), 1u);
  EXPECT_EQ(p->players_in("Overworld"), 0u);
  p->remove_player(player(1));
  EXPECT_EQ(p->players_in("overworld"), 0u);
  EXPECT_TRUE(p->player_centres().empty());
}

// With no abilities only operators fly. Once abilities are set they decide alone: fly lets anyone
// fly, operator_fly lets only operators fly, and with both off even the operator may not. Without
// a record, being an operator is all that counts.
TEST(Players, MayFly) {
  struct Case {
    const char* name;
    PlayerUuid who;
    bool has_record;
    std::optional<Abilities> abilities;
    bool may_fly;
  };
  const std::vector<Case> cases = {
      {"operator without abilities", OPERATOR, true, std::nullopt, true},
      {"player without abilities", player(1), true, std::nullopt, false},
      {"operator with flight off for everyone", OPERATOR, true, Abilities{.fly = false, .operator_fly = false}, false},
      {"operator with operator flight", OPERATOR, true, Abilities{.fly = false, .operator_fly = true}, true},
      {"player with operator flight only", player(1), true, Abilities{.fly = false, .operator_fly = true}, false},
      {"player with flight", player(1), true, Abilities{.fly = true}, true},
      {"operator who left", OPERATOR, false, std::nullopt, true},
      {"player who left", player(1), false, std::nullopt, false},
  };
  for (const auto& c : cases) {
    auto p = make_players();
    if (c.has_record) {
      p->add_player(c.who, p->spawn());
      // Edits the record under the table's lock, as the tick does; at() finds the record because
      // add_player just made it.
      std::lock_guard lock(p->player_table()->mutex);
      p->player_table()->records.at(c.who).abilities = c.abilities;
    }
    EXPECT_EQ(p->may_fly(c.who), c.may_fly) << c.name;
  }
}

// The look follows the highest input number seen so far. 105 is accepted but is older than 110, so
// the look stays 0xAAAA. A repeat of 110 is refused, yet it still replaces the look.
TEST(Players, QueueInputKeepsTheNewestLook) {
  auto p = make_players(8, 100);
  p->add_player(player(1), p->spawn());
  EXPECT_TRUE(p->queue_input(player(1), 110, Intent{}, 0xAAAA));
  EXPECT_TRUE(p->queue_input(player(1), 105, Intent{}, 0xBBBB)) << "an older input is still offered";
  EXPECT_EQ(p->player_aim(player(1))->look, 0xAAAAu);
  EXPECT_FALSE(p->queue_input(player(1), 110, Intent{}, 0xCCCC)) << "a duplicate is refused";
  EXPECT_EQ(p->player_aim(player(1))->look, 0xCCCCu) << "its look still counts as the newest";
}

TEST(Players, QueueInputWindow) {
  const std::uint64_t MAX = std::numeric_limits<std::uint64_t>::max();
  struct Case {
    std::uint64_t seq;
    bool accepted;
  };
  // At tick 100 the window is 101 through 164: the tick itself, anything older, 165 and the
  // largest number are all refused.
  const std::vector<Case> cases = {{101, true}, {164, true}, {100, false}, {165, false}, {99, false}, {MAX, false}};
  for (const auto& c : cases) {
    auto p = make_players(8, 100);
    p->add_player(player(1), p->spawn());
    EXPECT_EQ(p->queue_input(player(1), c.seq, Intent{}, 0), c.accepted) << c.seq;
  }
}

TEST(PlayerSlot, ClaimRegistersAndReleaseRemoves) {
  auto p = make_players();
  {
    auto slot = PlayerSlot::claim(p, player(1), "ada");
    ASSERT_TRUE(slot);
    EXPECT_EQ(p->online(), 1u);
    EXPECT_TRUE(p->is_online(player(1)));
    EXPECT_EQ(p->online_players(), (std::vector<std::pair<PlayerUuid, std::string>>{{player(1), "ada"}}));
    // A claimed player gets a record at the world spawn, whose chunk is (0, 0, 0).
    EXPECT_EQ(p->player_chunk(player(1)), (ChunkPos{0, 0, 0}));
  }
  EXPECT_EQ(p->online(), 0u);
  EXPECT_FALSE(p->is_online(player(1)));
  EXPECT_FALSE(p->player_state(player(1)));
}

TEST(PlayerSlot, AFullServerRefusesAndRegistersNothing) {
  auto p = make_players(2);
  auto a = PlayerSlot::claim(p, player(1), "a");
  auto b = PlayerSlot::claim(p, player(2), "b");
  ASSERT_TRUE(a && b);
  EXPECT_FALSE(PlayerSlot::claim(p, player(3), "c"));
  EXPECT_EQ(p->online(), 2u);
  EXPECT_FALSE(p->is_online(player(3)));
  EXPECT_FALSE(p->player_state(player(3)));
  // Releasing one slot frees one place under the limit of 2.
  a->release();
  EXPECT_TRUE(PlayerSlot::claim(p, player(3), "c")) << "a released place can be taken again";
}

// Two of the three places are taken and eight threads race for the last one; twenty rounds make an
// interleaving that lets two threads win more likely to appear.
TEST(PlayerSlot, ThreadsRacingForTheLastPlaceGetExactlyOne) {
  for (int round = 0; round < 20; ++round) {
    auto p = make_players(3);
    auto a = PlayerSlot::claim(p, player(1), "a");
    auto b = PlayerSlot::claim(p, player(2), "b");
    std::atomic<int> won{0};
    // Each thread writes only its own element, and the winning slot lives until the end of the
    // round, so online still counts it at the check.
    std::vector<std::optional<PlayerSlot>> slots(8);
    std::vector<std::thread> threads;
    for (std::uint8_t t = 0; t < 8; ++t) {
      threads.emplace_back([&, t] {
        slots[t] = PlayerSlot::claim(p, player(static_cast<std::uint8_t>(10 + t)), "x");
        if (slots[t]) won.fetch_add(1);
      });
    }
    for (auto& th : threads) th.join();
    ASSERT_EQ(won.load(), 1);
    EXPECT_EQ(p->online(), 3u);
    EXPECT_EQ(p->online_players().size(), 3u);
  }
}

TEST(PlayerSlot, TwoConnectionsOfOnePlayer) {
  for (bool first_goes_first : {true, false}) {
    SCOPED_TRACE(first_goes_first ? "older released first" : "newer released first");
    auto p = make_players();
    auto older = PlayerSlot::claim(p, player(1), "old name");
    {
      // The domain is set to "nether" so that the fresh record made by the second claim shows up
      // as "overworld".
      std::lock_guard lock(p->player_table()->mutex);
      p->player_table()->records.at(player(1)).domain = "nether";
    }
    auto newer = PlayerSlot::claim(p, player(1), "new name");
    ASSERT_TRUE(older && newer);
    // online counts connections (2), while online_players lists the player once, under the newest
    // name.
    EXPECT_EQ(p->online(), 2u);
    EXPECT_EQ(p->online_players(), (std::vector<std::pair<PlayerUuid, std::string>>{{player(1), "new name"}}));
    EXPECT_EQ(p->player_domain(player(1)), "overworld") << "the second claim starts a fresh record";

    (first_goes_first ? older : newer)->release();
    EXPECT_EQ(p->online(), 1u);
    EXPECT_TRUE(p->is_online(player(1))) << "the other connection still holds the player";
    EXPECT_TRUE(p->player_state(player(1)));

    (first_goes_first ? newer : older)->release();
    EXPECT_EQ(p->online(), 0u);
    EXPECT_FALSE(p->is_online(player(1)));
    EXPECT_FALSE(p->player_state(player(1)));
  }
}

TEST(PlayerSlot, MovedSlotsReleaseOnce) {
  auto p = make_players();
  auto slot = PlayerSlot::claim(p, player(1), "a");
  ASSERT_TRUE(slot);
  // The moved-from slot must not release when it is reset: online stays at 1.
  PlayerSlot moved = std::move(*slot);
  slot.reset();
  EXPECT_EQ(p->online(), 1u);
  auto other = PlayerSlot::claim(p, player(2), "b");
  // Move-assigning releases the player the target held, then takes over player 2's slot; the
  // moved-from slot in `other` releases nothing when it is destroyed.
  moved = std::move(*other);  // releases player 1
  EXPECT_EQ(p->online(), 1u);
  EXPECT_FALSE(p->is_online(player(1)));
  EXPECT_TRUE(p->is_online(player(2)));
}

}  // namespace
}  // namespace vossik_server::transport::endpoint
