/*
 * Tests of the script phase: which blocks get random ticks, the order and failures of the lent
 * hooks, the slot selections and abilities sent to clients, how doomed instances are destroyed and
 * how their rows leave the file, and how transfers land entities. The ModsTurn fixture builds a
 * simulation whose hooks a RecordingSource answers and records. Each test drives run_mods,
 * apply_transfer or a save step on that shared env, then checks what the recorder heard, what the
 * player outboxes hold, the captured log lines or the rows in the world's database. Tests that
 * make instances use a fresh id for each case, because earlier cases leave their state in the same
 * fixture.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "core/domain.hpp"
#include "server/handle/tick/hooks_test_support.hpp"
#include "server/handle/tick/mods_turn.hpp"
#include "server/handle/tick/test_support.hpp"
#include "server/handle/tick/world_steps.hpp"
#include "server/plans/shared.hpp"
#include "server/plans/stamps.hpp"

namespace vossik_server::handle {
namespace {

using testing::LogCapture;
using testing::RecordingSource;
using testing::STONE;
using testing::uuid;
using vossik_core::coords::BlockPos;
using vossik_core::coords::ChunkPos;
using vossik_core::identity::PlayerUuid;
namespace endpoint = transport::endpoint;
namespace proto = vossik_core::proto;

// A second material that no test lists as random-ticking. It serves as the unlisted material and
// as half the cells of the mixed block.
constexpr vossik_core::material::MaterialId DIRT = 3;

// Listed as an operator in SetUp, so the abilities tests see it fly without a stored record.
const PlayerUuid OP = uuid(0xA0);

// A simulation without mods whose hooks a RecordingSource answers, with OP as operator and a
// domain template "dungeon" with the instance "dungeon/a".
class ModsTurn : public testing::SimFixture {
 protected:
  // The endpoint state is built first, because set_up takes it through SimulationInputs. The
  // RecordingSource replaces env->source only after set_up, so every hook a test triggers is
  // answered and recorded by it. domain_access wraps the same domain table that shared holds.
  void SetUp() override {
    SimFixture::SetUp();
    endpoint::Startup s;
    s.control = control;
    s.max_players = 8;
    s.material_map = vossik_core::persist::MaterialMap::identity(8);
    s.day_length = 24'000;
    s.operators = {OP};
    shared = endpoint::Shared::create(std::move(s));
    SimulationInputs in(testing::world_db(dir), shared, control);
    // collect_random_ticks draws its cells from world.seed(), so a fixed seed makes the draws
    // repeat from run to run.
    in.seed = 7;
    in.clock = &clock;
    vossik_core::domain::Spec dungeon;
    dungeon.instanced = true;
    // An instanced template, so domain_access->create("dungeon", key) can make instances of it.
    in.domains.emplace_back("dungeon", dungeon);
    env = set_up(in);
    ASSERT_TRUE(env);
    auto recording = std::make_unique<RecordingSource>();
    source = recording.get();
    // env takes ownership of the recorder, and the raw `source` keeps pointing at it for as long
    // as env lives.
    env->source = std::move(recording);
    env->domain_access = std::make_shared<domains::Shared>(shared->domains());
  }

  // A resident uniform chunk of `material`.
  void resident(std::string_view domain, ChunkPos pos, vossik_core::material::MaterialId material) {
    // insert_or_assign replaces any chunk already at `pos`, so a test can swap the chunk at one
    // position between cases.
    world::World::space_of(world().spaces(), domain)
        .resident_chunks.insert_or_assign(pos, vossik_core::chunk::Chunk::uniform(pos, material));
  }
  // The messages are taken, so each call returns only what arrived since the previous one. The
  // tests that run run_mods twice rely on this.
  std::vector<proto::ServerMessage> sent_to(const PlayerUuid& p) { return shared->take_entity_messages(p); }
  template <class M>
  std::vector<M> of_kind(const std::vector<proto::ServerMessage>& messages) {
    std::vector<M> out;
    for (const auto& m : messages) {
      if (const auto* hit = std::get_if<M>(&m)) out.push_back(*hit);
    }
    return out;
  }
  // Spawns a bare entity under the write lock and files it under `domain`. That is how the
  // occupancy and transfer tests put something inside a domain.
  vossik_core::ent::EntityId spawn_in(std::string_view domain) {
    auto population = env->population->write();
    vossik_core::ent::Entity e;
    e.source = "m";
    const auto id = population->entities.spawn(std::move(e));
    population->set_domain(id, domain);
    return id;
  }

  RecordingSource* source = nullptr;
};

// ---- random ticks

TEST_F(ModsTurn, RandomTicksReachOnlyTheLowest512OverworldChunks) {
  // 600 overworld chunks in a row along x, and some chunks of another domain.
  for (std::int32_t x = -300; x < 300; ++x) resident("overworld", ChunkPos{x, 0, 0}, STONE);
  // These instance chunks must draw nothing, because collect_random_ticks reads only the OVERWORLD
  // space.
  for (std::int32_t x = 0; x < 8; ++x) resident("dungeon/a", ChunkPos{x, 0, 0}, STONE);

  // Only the 512 lowest x positions, -300 through 211, are kept. Each chunk is uniform STONE, so
  // every drawn cell counts, giving 512 × 3 = 1536 events.
  const auto ticks = collect_random_ticks(world(), {STONE}, 5);
  ASSERT_EQ(ticks.size(), 512U * 3U);
  for (const auto& t : ticks) {
    // An arithmetic shift floors negative values, so block -1 lands in chunk -1 and block -16 in
    // chunk -1, matching the chunk positions.
    const std::int32_t chunk_x = t.x >> 4;
    EXPECT_GE(chunk_x, -300);
    EXPECT_LT(chunk_x, -300 + 512) << "a chunk past the 512th drew a block";
    EXPECT_EQ(t.y >> 4, 0);
    EXPECT_EQ(t.material, STONE);
  }
  // With no material listed, the function returns before it looks at any space.
  EXPECT_TRUE(collect_random_ticks(world(), {}, 5).empty()) << "no handler: nothing is read";
}

TEST_F(ModsTurn, TheSameSeedAndTickDrawTheSameBlocksAndTheNextTickOthers) {
  resident("overworld", ChunkPos{1, 2, 3}, STONE);
  const auto a = collect_random_ticks(world(), {STONE}, 40);
  const auto b = collect_random_ticks(world(), {STONE}, 40);
  const auto c = collect_random_ticks(world(), {STONE}, 41);
  const auto blocks = [](const auto& ticks) {
    std::vector<std::array<std::int32_t, 3>> out;
    for (const auto& t : ticks) out.push_back({t.x, t.y, t.z});
    return out;
  };
  // The single chunk draws its three cells. The next comparisons show the draw depends only on
  // seed, tick number and position: tick 40 repeats, while tick 41 picks other blocks for this
  // chunk.
  ASSERT_EQ(a.size(), 3U);
  EXPECT_EQ(blocks(a), blocks(b));
  EXPECT_NE(blocks(a), blocks(c));
}

TEST_F(ModsTurn, RandomTicksSkipMixedAirAndUnlistedBlocks) {
  struct Case {
    const char* why;
    std::function<vossik_core::chunk::Chunk(ChunkPos)> make;
    std::size_t expected;
  };
  const ChunkPos at{0, 0, 0};
  // Chunk::uniform takes only a material, so a chunk of Partial or Mixed blocks is made from air
  // by setting each of its 16 × 16 × 16 cells.
  const auto filled = [](ChunkPos pos, const vossik_core::block::BlockValue& value) {
    auto chunk = vossik_core::chunk::Chunk::uniform(pos, vossik_core::material::AIR);
    for (std::uint32_t x = 0; x < 16; ++x)
      for (std::uint32_t y = 0; y < 16; ++y)
        for (std::uint32_t z = 0; z < 16; ++z) chunk.set_block_local(x, y, z, value);
    return chunk;
  };
  vossik_core::block::Mixed mixed;
  // The cells alternate between STONE and DIRT. The listed STONE is not enough, because
  // collect_random_ticks skips any view that is neither Whole nor Partial before it looks at
  // materials.
  for (std::size_t i = 0; i < mixed.cells.size(); ++i) mixed.cells[i] = i % 2 == 0 ? STONE : DIRT;
  const std::vector<Case> cases = {
      {"a whole listed block ticks", [](ChunkPos p) { return vossik_core::chunk::Chunk::uniform(p, STONE); }, 3},
      {"a partial block of a listed material ticks",
       [&](ChunkPos p) {
         // Only the material, STONE, is read from a Partial, so this chunk ticks like the whole
         // one.
         return filled(p, vossik_core::block::Partial{STONE, 0b111});
       },
       3},
      {"air never ticks", [](ChunkPos p) { return vossik_core::chunk::Chunk::uniform(p, vossik_core::material::AIR); },
       0},
      {"a material without a handler does not tick",
       [](ChunkPos p) { return vossik_core::chunk::Chunk::uniform(p, DIRT); }, 0},
      {"a mixed block never ticks, though its cells are listed", [&](ChunkPos p) { return filled(p, mixed); }, 0},
  };
  // Each case replaces the chunk at the same position, so exactly one chunk is resident while a
  // case counts its events.
  for (const Case& c : cases) {
    world::World::space_of(world().spaces(), "overworld").resident_chunks.insert_or_assign(at, c.make(at));
    EXPECT_EQ(collect_random_ticks(world(), {STONE}, 9).size(), c.expected) << c.why;
  }
}

// Inside the random_tick hook, the lease must hold the world. After run_mods, env->world must hold
// it again, because the Loan gives it back when its scope ends.
TEST_F(ModsTurn, TheRandomTickHandlersRunWithTheWorldLent) {
  resident("overworld", ChunkPos{0, 0, 0}, STONE);
  env->random_tick_materials = {STONE};
  bool lent = false;
  source->during["random_tick"] = [&] {
    std::lock_guard lock(env->lease.refs().world->mutex);
    // The OR keeps the flag true if any of the three calls saw the world lent.
    lent = lent || env->lease.refs().world->world.has_value();
  };
  run_mods(*env, world(), 3);
  EXPECT_EQ(source->random_ticks.size(), 3U);
  EXPECT_TRUE(lent);
  EXPECT_TRUE(env->world.has_value());
}

// ---- joins and moves

TEST_F(ModsTurn, AJoinIsHeardBeforeTheMoveAndALeaverHearsNoMove) {
  // `gone` is never added, so player_chunk finds no record for it and its move is skipped without
  // a hook.
  const PlayerUuid a = uuid(1);
  const PlayerUuid gone = uuid(2);
  shared->add_player(a, shared->spawn());
  env->joined = {{a, "ann"}};
  env->block_moves = {
      BlockMove{"overworld", std::nullopt, a, BlockPos{0, 1, 0}},
      BlockMove{"overworld", BlockPos{0, 1, 0}, gone, BlockPos{0, 2, 0}},
  };
  run_mods(*env, world(), 0);
  // Joins come before moves because run_lent_hooks loops over env.joined before env.block_moves.
  EXPECT_EQ(source->heard, (std::vector<std::string>{"join " + a.short_hex(), "move " + a.short_hex()}));
  ASSERT_EQ(source->move_froms.size(), 1U);
  EXPECT_EQ(source->move_froms[0], std::nullopt);
}

TEST_F(ModsTurn, HookFailuresAreLoggedPerMod) {
  LogCapture logs;
  const PlayerUuid a = uuid(1);
  env->joined = {{a, "ann"}};
  // A failure answer for the join hook. log_mod_failures writes one error line per failed mod, and
  // the count matches the fixed part of that line, before the message.
  source->answers["join"].failures = testing::failed("bad");
  run_mods(*env, world(), 0);
  EXPECT_EQ(logs.count("mod disabled after an on_player_join failure: "), 1U);
}

// ---- slot selections and abilities

// Pushed unchecked in order; a selection the client has not taken yet is replaced by the next,
// so the newest waits. Nothing waits for a player who is not in the world.
TEST_F(ModsTurn, SlotSelectionsArePushedUncheckedAndTheNewestWaits) {
  // `nobody` is queued a selection but never added to the world.
  const PlayerUuid joined = uuid(8), nobody = uuid(9);
  shared->add_player(joined, shared->spawn());
  ASSERT_TRUE(env->entity_access->queue_selection(joined, 4));
  ASSERT_TRUE(env->entity_access->queue_selection(nobody, 4));
  run_mods(*env, world(), 0);
  auto picked = of_kind<proto::server::SlotSelected>(sent_to(joined));
  ASSERT_EQ(picked.size(), 1U);
  EXPECT_EQ(picked[0].slot, 4);
  EXPECT_TRUE(sent_to(nobody).empty());
  // The offer to a player not in the world is not Full, so send_selections drops it from
  // owed_selections and no outbox is left held for it.
  EXPECT_EQ(shared->held_outboxes().outboxes, 0U);
  ASSERT_TRUE(env->entity_access->queue_selection(joined, 5));
  // Both are merged into owed_selections by insert_or_assign before anything is offered, so only
  // 400, the latest, is sent.
  ASSERT_TRUE(env->entity_access->queue_selection(joined, 400));
  run_mods(*env, world(), 1);
  picked = of_kind<proto::server::SlotSelected>(sent_to(joined));
  ASSERT_EQ(picked.size(), 1U);
  EXPECT_EQ(picked[0].slot, 400);
}

// A selection refused for the outbox's bytes is owed, not lost: it goes once the client has made
// room, the latest one asked for. The control has room at once.
TEST_F(ModsTurn, ASlotSelectionRefusedForTheOutboxsBytesArrivesOnceThereIsRoom) {
  // The control run comes first, and each run uses its own player, so the records and outboxes of
  // the two runs do not mix.
  for (const bool full : {false, true}) {
    SCOPED_TRACE(full ? "the outbox full" : "room at once (control)");
    const PlayerUuid p = uuid(full ? 7 : 6);
    shared->add_player(p, shared->spawn());
    if (full) {
      // The chat text is shortened until the encoded message fits MAX_OUTBOX_BYTES. Queued, it
      // leaves the outbox with no room, so the selection offer that follows comes back Full.
      std::string fill(endpoint::MAX_OUTBOX_BYTES, 'x');
      proto::ServerMessage chat = proto::server::Chat{std::nullopt, fill};
      while (proto::encoded_size(chat) > endpoint::MAX_OUTBOX_BYTES) {
        fill.pop_back();
        chat = proto::server::Chat{std::nullopt, fill};
      }
      ASSERT_EQ(shared->offer_entity_messages(p, std::span<proto::ServerMessage>(&chat, 1)).outcome,
                endpoint::Offer::Outcome::Queued);
    }
    ASSERT_TRUE(env->entity_access->queue_selection(p, 2));
    ASSERT_TRUE(env->entity_access->queue_selection(p, 3));
    // In the full case, the first run is refused and the selection stays owed. sent_to then drains
    // the chat, and the second run sends 3. In the control, the first run sends 3 and the second
    // sends nothing. Either way the player sees exactly {3}.
    run_mods(*env, world(), 0);
    std::vector<std::uint16_t> picked;
    for (const auto& s : of_kind<proto::server::SlotSelected>(sent_to(p))) picked.push_back(s.slot);
    run_mods(*env, world(), 1);
    for (const auto& s : of_kind<proto::server::SlotSelected>(sent_to(p))) picked.push_back(s.slot);
    EXPECT_EQ(picked, std::vector<std::uint16_t>{3});
    EXPECT_TRUE(env->owed_selections.empty());
  }
}

// In each case the later fields come from Abilities' own defaults, because `with` sets only speed,
// gravity and wind_sky.
TEST_F(ModsTurn, EffectiveAbilitiesClampAndDefault) {
  struct Case {
    const char* why;
    std::optional<endpoint::Abilities> stored;
    bool op;
    proto::AbilitiesDef expected;
  };
  const auto with = [](float speed, float gravity) {
    endpoint::Abilities a;
    a.speed = speed;
    a.gravity = gravity;
    a.wind_sky = true;
    return a;
  };
  // clamped tests isfinite before clamping, so NaN speed and a gravity of -inf both become 1, not
  // 0 or the upper bound.
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  // Only operator_fly is set, so fly = fly || (op && operator_fly) is true only for the operator
  // cases.
  endpoint::Abilities op_fly = with(1, 1);
  op_fly.operator_fly = true;
  const std::vector<Case> cases = {
      {"speed 20 is sent as 16, gravity 9 as 4", with(20, 9), false, {false, 16, true, true, 4}},
      {"speed -1 is sent as 0", with(-1, 1), false, {false, 0, true, true, 1}},
      {"a speed of NaN is sent as 1", with(nan, -inf), false, {false, 1, true, true, 1}},
      {"an operator without a record flies", std::nullopt, true, {true, 1, true, true, 1}},
      {"anyone else without a record does not", std::nullopt, false, {false, 1, true, true, 1}},
      {"operator_fly lets an operator fly", op_fly, true, {true, 1, true, true, 1}},
      {"operator_fly does nothing for others", op_fly, false, {false, 1, true, true, 1}},
  };
  for (const Case& c : cases) {
    const proto::AbilitiesDef got = effective_abilities(c.stored, c.op);
    EXPECT_EQ(got.fly, c.expected.fly) << c.why;
    EXPECT_EQ(got.speed, c.expected.speed) << c.why;
    EXPECT_EQ(got.sprint, c.expected.sprint) << c.why;
    EXPECT_EQ(got.wind_sky, c.expected.wind_sky) << c.why;
    EXPECT_EQ(got.gravity, c.expected.gravity) << c.why;
  }
}

// A record added by add_player gets one Abilities message on the next run. abilities_sent then
// stays true, so the second run sends nothing.
TEST_F(ModsTurn, AbilitiesAreSentOnceAfterJoiningAndOnceAfterEachChange) {
  const PlayerUuid a = uuid(1);
  shared->add_player(a, shared->spawn());
  shared->add_player(OP, shared->spawn());
  run_mods(*env, world(), 0);
  // `a` is no operator and has no stored abilities, so effective_abilities gives it the defaults,
  // with fly off.
  const auto first = of_kind<proto::server::Abilities>(sent_to(a));
  ASSERT_EQ(first.size(), 1U) << "a new player is told the defaults once";
  EXPECT_FALSE(first[0].abilities.fly);
  const auto op_first = of_kind<proto::server::Abilities>(sent_to(OP));
  ASSERT_EQ(op_first.size(), 1U);
  EXPECT_TRUE(op_first[0].abilities.fly);

  run_mods(*env, world(), 1);
  EXPECT_TRUE(of_kind<proto::server::Abilities>(sent_to(a)).empty()) << "nothing changed";

  vossik_core::ent::access::PlayerAbilities fast;
  fast.speed = 2;
  ASSERT_TRUE(env->entity_access->set_abilities(a, fast));
  // Each setting only makes the record due again. send_abilities sends at most one message per
  // record per run, with the values read at that moment, so two settings before one run yield one
  // message.
  ASSERT_TRUE(env->entity_access->set_abilities(a, fast));
  run_mods(*env, world(), 2);
  const auto changed = of_kind<proto::server::Abilities>(sent_to(a));
  ASSERT_EQ(changed.size(), 1U) << "two equal settings send one message";
  EXPECT_EQ(changed[0].abilities.speed, 2);
}

// ---- doomed instances and the instances write

TEST_F(ModsTurn, AnOccupiedInstanceIsKeptWithItsCounts) {
  struct Case {
    const char* why;
    const char* key;
    bool entity;
    bool player;
    const char* bodies;
    const char* players;
  };
  const std::vector<Case> cases = {
      {"one entity inside", "ent", true, false, "1", "0"},
      {"one player inside", "pl", false, true, "0", "1"},
  };
  for (const Case& c : cases) {
    auto key = env->domain_access->create("dungeon", c.key);
    ASSERT_TRUE(key) << c.why;
    std::optional<vossik_core::ent::EntityId> body;
    // An entity filed in the instance counts among the bodies through population occupants().
    if (c.entity) body = spawn_in(*key);
    if (c.player) {
      shared->add_player(uuid(7), shared->spawn());
      std::lock_guard lock(shared->player_table()->mutex);
      // Setting the record's domain is what players_in(domain) reads, so this player counts as
      // inside.
      shared->player_table()->records.at(uuid(7)).domain = *key;
    }
    LogCapture logs;
    ASSERT_TRUE(env->domain_access->destroy(*key));
    run_mods(*env, world(), 1);
    const auto warned = logs.with("a domain was not destroyed; something is still in it");
    ASSERT_EQ(warned.size(), 1U) << c.why;
    EXPECT_NE(warned[0].find(std::string("bodies=") + c.bodies), std::string::npos) << warned[0];
    EXPECT_NE(warned[0].find(std::string("players=") + c.players), std::string::npos) << warned[0];
    EXPECT_TRUE(env->domain_access->exists(*key)) << c.why;
    // The occupants are removed so the next case starts with nothing inside any instance.
    if (body) static_cast<void>(env->population->write()->despawn(*body));
    shared->remove_player(uuid(7));
  }
}

TEST_F(ModsTurn, ASecondDestroyInOneTickWarnsWithNothingInside) {
  auto key = env->domain_access->create("dungeon", "x");
  ASSERT_TRUE(key);
  ASSERT_TRUE(env->domain_access->destroy(*key));
  // The first request destroys the empty instance. The second finds nothing inside, so its warning
  // carries zero counts, and the instance is gone.
  ASSERT_TRUE(env->domain_access->destroy(*key));
  LogCapture logs;
  run_mods(*env, world(), 1);
  const auto warned = logs.with("a domain was not destroyed; something is still in it");
  ASSERT_EQ(warned.size(), 1U);
  EXPECT_NE(warned[0].find("bodies=0"), std::string::npos);
  EXPECT_NE(warned[0].find("players=0"), std::string::npos);
  EXPECT_FALSE(env->domain_access->exists(*key));
}

// The phase destroys and the save writes: the lists and the destroyed instance's rows reach
// the file with the moment they belong to, and the tick owes that save at its end.
TEST_F(ModsTurn, AnInstanceDestroyedInThePhaseIsLeftOutOfTheListsTheSaveWrites) {
  auto kept = env->domain_access->create("dungeon", "kept");
  auto doomed = env->domain_access->create("dungeon", "doomed");
  ASSERT_TRUE(kept && doomed);
  ASSERT_TRUE(env->domain_access->destroy(*doomed));
  run_mods(*env, world(), 1);
  // run_mods destroys but writes no instance list. The list and the rows wait for the save the
  // tick now owes.
  EXPECT_TRUE(world().db().domain_instances()->empty()) << "nothing written outside a save";
  EXPECT_TRUE(env->save_owed);
  // The id is refused while the destroyed instance's rows remain in the file.
  EXPECT_FALSE(env->domain_access->create("dungeon", "doomed")) << "its rows are not gone yet";
  ASSERT_TRUE(save_step(*env, world()));
  auto stored = world().db().domain_instances();
  ASSERT_TRUE(stored);
  std::vector<std::string> ids;
  for (const auto& [id, tmpl] : *stored) ids.push_back(id);
  // The committed list holds only the instance that was kept.
  EXPECT_EQ(ids, std::vector<std::string>{*kept});
  EXPECT_TRUE(env->domain_access->create("dungeon", "doomed")) << "usable again once the save committed";
}

TEST_F(ModsTurn, AFailingInstancesWriteFailsItsSaveAndIsWrittenByTheNextWithOneError) {
  auto& db = world().db();
  // The trigger aborts only the meta insert keyed domain_instances, so each save fails at the
  // instance list while other meta rows still go in.
  ASSERT_TRUE(db.connection().execute_batch(
      "CREATE TRIGGER refuse_meta BEFORE INSERT ON meta WHEN NEW.key = 'domain_instances' "
      "BEGIN SELECT RAISE(ABORT, 'refused'); END"));
  auto key = env->domain_access->create("dungeon", "k");
  ASSERT_TRUE(key);
  LogCapture logs;
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(save_step(*env, world()));
  // Three failed saves in a row log one error in all.
  EXPECT_EQ(logs.count("could not write the world's domain instances"), 1U) << "one ERROR for the run";
  // The change stays pending after each failure, so the next save after the trigger is dropped
  // still writes the list.
  EXPECT_TRUE(env->domain_access->changed());
  ASSERT_TRUE(world().db().connection().execute_batch("DROP TRIGGER refuse_meta"));
  ASSERT_TRUE(save_step(*env, world()));
  EXPECT_FALSE(env->domain_access->changed());
  auto stored = world().db().domain_instances();
  ASSERT_TRUE(stored);
  ASSERT_EQ(stored->size(), 1U);
  EXPECT_EQ((*stored)[0].first, *key);
}

// An entity moved out of an instance destroyed in the same tick: a save that does not commit
// leaves the file as it was (the instance, and the entity in it), and the next one holds the
// entity in the overworld and nothing of the instance.
TEST_F(ModsTurn, AnInstanceDestroyedAfterATransferOutLosesNothingWhenItsSaveFails) {
  auto key = env->domain_access->create("dungeon", "d");
  ASSERT_TRUE(key);
  const ChunkPos at{0, 0, 0};
  const auto id = spawn_in(*key);
  // This save puts the entity's row under the instance, so there is something to lose when the
  // next save fails.
  ASSERT_TRUE(save_step(*env, world()));
  const auto stored_in = [&](std::string_view domain) {
    auto rows = world().db().load_chunk_entities_in(domain, at);
    EXPECT_TRUE(rows);
    return rows ? rows->size() : 0;
  };
  ASSERT_EQ(stored_in(*key), 1U);

  env->population->write()->move_to_domain(id, "overworld", at, {1, 1, 1});
  ASSERT_TRUE(env->domain_access->destroy(*key));
  run_mods(*env, world(), 1);
  ASSERT_FALSE(env->domain_access->exists(*key));
  // The trigger inserts a guard row with a deferred reference to an empty parent table. The insert
  // succeeds, but the transaction fails at its commit, so the save's writes are rolled back
  // together rather than stopping part way.
  ASSERT_TRUE(world().db().connection().execute_batch(
      "CREATE TABLE parent (id INTEGER PRIMARY KEY);"
      "CREATE TABLE guard (id INTEGER REFERENCES parent(id) DEFERRABLE INITIALLY DEFERRED);"
      "CREATE TRIGGER refuse AFTER INSERT ON entities BEGIN INSERT INTO guard VALUES (1); END;"));
  EXPECT_FALSE(save_step(*env, world()));
  // The rollback leaves the file as it was before the failed save: the entity still under the
  // instance, nothing in the overworld and the instance still listed.
  EXPECT_EQ(stored_in(*key), 1U) << "the instance's rows stay until a save commits their removal";
  EXPECT_EQ(stored_in("overworld"), 0U);
  EXPECT_EQ(world().db().domain_instances()->size(), 1U);

  ASSERT_TRUE(world().db().connection().execute_batch("DROP TRIGGER refuse"));
  ASSERT_TRUE(save_step(*env, world()));
  EXPECT_EQ(stored_in(*key), 0U);
  EXPECT_EQ(stored_in("overworld"), 1U);
  EXPECT_TRUE(world().db().domain_instances()->empty());
  // After the commit, no destroyed instance is left waiting for its rows to be deleted.
  EXPECT_TRUE(env->domain_access->awaiting_removal().empty());
}

// From its destruction nothing reaches an instance: a write queued into it before, a stamp in
// progress there and a write queued after are dropped and counted, nothing loads or makes its
// space again, its rows are deleted by the save and never written back, and an instance made
// again under its id starts empty.
TEST_F(ModsTurn, ADestroyedInstanceStaysDestroyedAndItsIdStartsEmpty) {
  auto key = env->domain_access->create("dungeon", "d");
  ASSERT_TRUE(key);
  const BlockPos old_block{1, 1, 1};
  // One block edit gives the instance a chunk, so the save leaves one chunk row to be deleted
  // later.
  ASSERT_TRUE(world().apply(*key, world::edit::Block{old_block, STONE}, *env->source));
  ASSERT_TRUE(save_step(*env, world()));
  // Counts one table's rows for this instance's domain, or returns -1 when the statement cannot be
  // made.
  const auto rows_of = [&](std::string_view table) {
    auto s = world().db().connection().prepare(fmt::format("SELECT COUNT(*) FROM {} WHERE domain = ?1", table));
    EXPECT_TRUE(s && s->bind(1, *key));
    EXPECT_TRUE(s && *s->step());
    return s ? **s->column_i64(0) : -1;
  };
  ASSERT_EQ(rows_of("chunks"), 1);
  // Finds the number a phase counted under a label, or 0 when nothing was counted.
  const auto count = [&](std::string_view phase_label, std::string_view label) -> std::uint64_t {
    for (const auto& c : env->phases.counts) {
      if (c.phase == phase_label && c.label == label) return c.number;
    }
    return 0;
  };

  env->stamps = std::make_shared<plans::Stamps>(
      std::make_shared<const plans::Names>(plans::Names::ByName{{"m:stone", STONE}}));
  plans::Schematic row;
  // 600 entries along x, so one pump cannot finish the stamp and it is still waiting when the
  // instance is destroyed.
  for (std::int32_t x = 0; x < 600; ++x) row.push_back({x, 2, 2, STONE, (1U << 27) - 1});
  ASSERT_TRUE(env->stamps->enqueue(*key, BlockPos{0, 0, 0}, std::move(row)));
  pump_stamps(*env, world());  // in progress: the first entries are queued, the rest wait
  ASSERT_EQ(env->stamps->waiting(), 1U);
  // This write is queued before the destruction. It must be dropped when the writes are settled,
  // like the one queued after.
  ASSERT_EQ(shared->queue_seed(*key, endpoint::BlockWrite{0, STONE, {2, 2, 2}, 0}), plans::QueueAnswer::Queued);
  ASSERT_TRUE(env->domain_access->destroy(*key));
  // The counts are cleared so the check below sees only what this run_mods dropped.
  env->phases.reset();
  run_mods(*env, world(), 1);
  ASSERT_FALSE(env->domain_access->exists(*key));
  EXPECT_EQ(env->stamps->waiting(), 0U);
  // drop_domain discarded the one waiting stamp, and destroy_doomed_instances counted it under the
  // MODS phase.
  EXPECT_EQ(count(phase::MODS, "stamps into destroyed instances"), 1U);
  EXPECT_TRUE(world().is_destroyed(*key));

  // A write queued after the destruction, and a reader: neither makes its space again.
  ASSERT_EQ(shared->queue_seed(*key, endpoint::BlockWrite{0, STONE, {3, 3, 3}, 0}), plans::QueueAnswer::Queued);
  auto read = world().chunk(*key, ChunkPos{0, 0, 0}, *env->source);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().kind, vossik_core::persist::WorldError::Kind::Destroyed);
  env->phases.reset();
  // Settling drops both writes queued into the destroyed instance and counts them under the fluid
  // phase, without making the instance's space again.
  ASSERT_TRUE(settle_writes_for_save(*env, world()));
  EXPECT_GE(count(phase::FLUID, "writes into destroyed instances"), 2U);
  EXPECT_FALSE(world().spaces().contains(*key));
  ASSERT_TRUE(save_step(*env, world()));
  // The save deletes every row the instance had across these tables.
  for (const char* table : {"chunks", "chunk_fluid", "entities", "chunk_summaries"}) {
    EXPECT_EQ(rows_of(table), 0) << table;
  }
  EXPECT_FALSE(world().is_destroyed(*key)) << "its id is free once the save committed";

  // Made again, the instance starts empty: nothing of the old one comes back.
  ASSERT_EQ(env->domain_access->create("dungeon", "d"), key);
  // A full tick loads the recreated instance from nothing. The old edit, both queued writes and
  // the stamp's first entry must all read back as 0 there.
  run_tick(*env, 2);
  auto fresh = world().chunk(*key, ChunkPos{0, 0, 0}, *env->source);
  ASSERT_TRUE(fresh);
  EXPECT_EQ(fresh->get().get_block(old_block)->cell(13), 0);
  EXPECT_EQ(fresh->get().get_block(BlockPos{2, 2, 2})->cell(13), 0);
  EXPECT_EQ(fresh->get().get_block(BlockPos{3, 3, 3})->cell(13), 0);
  EXPECT_EQ(fresh->get().get_block(BlockPos{0, 2, 2})->cell(13), 0);
}

// A stamp only ever writes into a domain that exists. One queued before its instance is
// destroyed goes with it; one asked for after the destruction, in a later hook of the same tick
// or while the save that deletes the instance's rows is held back, is refused. Either way its
// charge is given back, no save stores a row aimed at the instance, nothing makes its space
// again, and an instance made again under its id starts empty.
TEST_F(ModsTurn, AStampNeverWritesIntoADestroyedInstance) {
  struct Case {
    const char* why;
    bool queued_before;  // queued before the destruction, else asked for after it
    bool held_back;      // the save after the destruction fails once
  };
  // The three cases differ in when the stamp is asked for and in whether the save after the
  // destruction fails once.
  const Case cases[] = {
      {"queued before the destruction", true, false},
      {"asked for later in the tick of the destruction", false, false},
      {"asked for while the save that deletes the instance is held back", false, true},
  };
  const auto names = std::make_shared<const plans::Names>(plans::Names::ByName{{"m:stone", STONE}});
  const BlockPos stamped{0, 2, 2};
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.why);
    auto key = env->domain_access->create("dungeon", fmt::format("s{}", i));
    ASSERT_TRUE(key);
    const auto rows_of = [&](std::string_view table) {
      auto s = world().db().connection().prepare(fmt::format("SELECT COUNT(*) FROM {} WHERE domain = ?1", table));
      EXPECT_TRUE(s && s->bind(1, *key));
      EXPECT_TRUE(s && *s->step());
      return s ? **s->column_i64(0) : -1;
    };
    env->stamps = std::make_shared<plans::Stamps>(names);
    // Stamps reach the world through plans::Shared, which also sees domain_access, so it can
    // refuse a domain that no longer exists.
    plans::Shared access(env->lease.refs().world, names, env->stamps, nullptr, env->domain_access);
    int charged = 0;
    // Each charge taken raises the counter and its release lowers it again, so 0 at the end means
    // every charge was given back.
    const auto charge = [&charged] {
      ++charged;
      return vossik_core::plan::Charge([&charged] { --charged; });
    };
    plans::Schematic row;
    for (std::int32_t x = 0; x < 600; ++x) row.push_back({x, stamped.y, stamped.z, STONE, (1U << 27) - 1});
    vossik_core::plan::Plan one;
    one.size = {1, 1, 1};
    // A one-block plan, so the refusal of a plain stamp is checked next to that of a schematic.
    ASSERT_TRUE(one.set({0, 0, 0}, "m:stone", vossik_core::plan::FULL_MASK));

    if (c.queued_before) {
      ASSERT_TRUE(access.stamp_schematic(*key, BlockPos{0, 0, 0}, row, charge()));
      pump_stamps(*env, world());
      ASSERT_EQ(env->stamps->waiting(), 1U);
    }
    ASSERT_TRUE(env->domain_access->destroy(*key));
    run_mods(*env, world(), 1);
    ASSERT_FALSE(env->domain_access->exists(*key));
    if (c.held_back) {
      // The trigger aborts every meta insert, so the save fails and the instance stays listed as
      // awaiting removal when the stamps are asked for.
      exec("CREATE TRIGGER refuse_meta BEFORE INSERT ON meta BEGIN SELECT RAISE(ABORT, 'refused'); END");
      EXPECT_FALSE(save_step(*env, world()));
      exec("DROP TRIGGER refuse_meta");
      ASSERT_EQ(env->domain_access->awaiting_removal(), std::vector<std::string>{*key});
    }
    if (!c.queued_before) {
      // Both refusals come after the destruction, whether or not the save that deletes the rows
      // has committed.
      EXPECT_FALSE(access.stamp_schematic(*key, BlockPos{0, 0, 0}, row, charge()));
      EXPECT_FALSE(access.stamp(*key, BlockPos{0, 0, 0}, one, charge()));
    }
    EXPECT_EQ(env->stamps->waiting(), 0U);
    EXPECT_EQ(charged, 0) << "the charge is given back";

    // The saves that delete the instance's rows and those after them, with stamping between.
    for (int tick = 0; tick < 4; ++tick) {
      pump_stamps(*env, world());
      apply_edits(*env, world());
      ASSERT_TRUE(save_step(*env, world()));
      EXPECT_EQ(rows_of("stamps"), 0) << "no row aimed at the instance, save " << tick;
      EXPECT_EQ(rows_of("chunks"), 0) << "no chunk of the instance, save " << tick;
      EXPECT_FALSE(world().spaces().contains(*key)) << "its space is not made again, save " << tick;
    }

    ASSERT_EQ(env->domain_access->create("dungeon", fmt::format("s{}", i)), key);
    run_tick(*env, 2);
    for (const std::int32_t x : {0, 300, 599}) {
      const BlockPos block{x, stamped.y, stamped.z};
      auto fresh = world().chunk(*key, block.chunk(), *env->source);
      ASSERT_TRUE(fresh);
      EXPECT_EQ(fresh->get().get_block(block)->cell(13), 0) << "an instance made again starts empty, x " << x;
    }
  }
}

TEST_F(ModsTurn, ARestartFindsAnInstanceTheTickWrote) {
  auto key = env->domain_access->create("dungeon", "k");
  ASSERT_TRUE(key);
  // run_mods writes no instance list itself, as an earlier test checks, so the row found after the
  // restart is the one written on the way through shut_down.
  run_mods(*env, world(), 1);
  ASSERT_TRUE(shut_down(*env));
  env.reset();

  // The restart builds its endpoint state afresh over the same database directory, with the
  // dungeon template declared again.
  auto shared2 = testing::shared_state(control, 24'000);
  SimulationInputs in(testing::world_db(dir), shared2, control);
  vossik_core::domain::Spec dungeon;
  dungeon.instanced = true;
  in.domains.emplace_back("dungeon", dungeon);
  in.clock = &clock;
  env = set_up(in);
  ASSERT_TRUE(env);
  std::shared_lock lock(shared2->domains()->mutex);
  EXPECT_TRUE(shared2->domains()->registry.is_live(*key));
}

// ---- transfers

TEST_F(ModsTurn, TransferLandingsAndTheWorldBound) {
  struct Case {
    const char* why;
    std::array<double, 3> pos;
    ChunkPos chunk;
    std::array<float, 3> local;
    bool inside;
  };
  // The expected locals are three times the offset into the chunk. For example, -0.5 lies 15.5
  // past chunk -1's start at -16, so its local is 46.5, and y 64 starts chunk 4 with local 0.
  // Together, the ±60,000 cases put the bound at chunks -3750 through 3749.
  const std::vector<Case> cases = {
      {"a negative fraction floors into the chunk below", {-0.5, 64, 15.99}, {-1, 4, 0}, {46.5F, 0, 47.97F}, true},
      {"59,999 lies in the last chunk", {59'999, 0, 0}, {3749, 0, 0}, {45, 0, 0}, true},
      {"60,000 lies past the bound", {60'000, 0, 0}, {3750, 0, 0}, {0, 0, 0}, false},
      {"-60,000 is the first block", {-60'000, 0, 0}, {-3750, 0, 0}, {0, 0, 0}, true},
      {"NaN gives chunk 0", {std::nan(""), 0, 0}, {0, 0, 0}, {std::nanf(""), 0, 0}, true},
      {"a huge value saturates and is outside", {1e300, 0, 0}, {2147483647, 0, 0}, {0, 0, 0}, false},
  };
  for (const Case& c : cases) {
    const Landing l = landing_of(c.pos);
    EXPECT_EQ(l.chunk, c.chunk) << c.why;
    EXPECT_EQ(within_world(l.chunk), c.inside) << c.why;
    // NaN cases skip the local check, because NaN compares unequal to everything.
    if (c.inside && !std::isnan(c.pos[0])) {
      for (std::size_t i = 0; i < 3; ++i) EXPECT_NEAR(l.local[i], c.local[i], 1e-3) << c.why;
    }
  }
}

TEST_F(ModsTurn, TransfersAskBothSidesAndMoveTheEntity) {
  struct Case {
    const char* why;
    std::optional<bool> exit_allows;  // none: allowed
    std::optional<bool> enter_allows;
    std::string to;
    std::vector<std::string> heard;
    bool moved;
  };
  const std::vector<Case> cases = {
      {"both sides agree",
       std::nullopt,
       std::nullopt,
       "dungeon/t1",
       {"on_domain_exit overworld>dungeon/t1", "on_domain_enter overworld>dungeon/t1"},
       true},
      {"a refused exit asks no enter hook",
       false,
       std::nullopt,
       "dungeon/t2",
       {"on_domain_exit overworld>dungeon/t2"},
       false},
      {"a refused enter keeps it where it was",
       std::nullopt,
       false,
       "dungeon/t3",
       {"on_domain_exit overworld>dungeon/t3", "on_domain_enter overworld>dungeon/t3"},
       false},
      {"the domain it is in already: nothing at all", std::nullopt, std::nullopt, "overworld", {}, false},
  };
  for (const Case& c : cases) {
    source->heard.clear();
    source->answers.clear();
    // No answer means the hook allows the move. Only the cases that refuse set proceed.
    if (c.exit_allows) source->answers["on_domain_exit"].proceed = *c.exit_allows;
    if (c.enter_allows) source->answers["on_domain_enter"].proceed = *c.enter_allows;
    const auto id = spawn_in("overworld");
    apply_transfer(*env, world(), ent::TransferRequest{c.to, id, {-0.5, 64, 15.99}});
    EXPECT_EQ(source->heard, c.heard) << c.why;
    const auto population = env->population->read();
    const auto* e = population->entities.get(id);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(population->domain_of(id), c.moved ? c.to : "overworld") << c.why;
    // An entity that did not move keeps the default chunk it was spawned with.
    EXPECT_EQ(e->transform.chunk, (c.moved ? ChunkPos{-1, 4, 0} : ChunkPos{})) << c.why;
    // The destination chunk is made resident only when the entity actually lands there.
    EXPECT_EQ(world().resident(c.to, ChunkPos{-1, 4, 0}) != nullptr, c.moved) << c.why;
  }
}

TEST_F(ModsTurn, ASparseDestinationMovesTheEntityWithoutLoadingAChunk) {
  world().sparse_domains().insert("void");
  const auto id = spawn_in("overworld");
  // A sparse destination takes the entity without making any chunk of "void" resident.
  apply_transfer(*env, world(), ent::TransferRequest{"void", id, {8, 8, 8}});
  EXPECT_EQ(env->population->read()->domain_of(id), "void");
  EXPECT_TRUE(world().resident_positions("void").empty());
}

TEST_F(ModsTurn, TwoRequestsApplyInOrderAndOutOfBoundIsAbandoned) {
  const auto id = spawn_in("overworld");
  ASSERT_TRUE(env->entity_access->queue_transfer({"dungeon/a", id, {1, 1, 1}}));
  ASSERT_TRUE(env->entity_access->queue_transfer({"dungeon/b", id, {2, 2, 2}}));
  // The third destination lies past the bound, so it is abandoned before any hook hears of it.
  ASSERT_TRUE(env->entity_access->queue_transfer({"dungeon/c", id, {60'000, 2, 2}}));
  LogCapture logs;
  run_mods(*env, world(), 1);
  // The requests run in queue order, so the second exit is heard from dungeon/a, where the first
  // left the entity.
  EXPECT_EQ(source->heard,
            (std::vector<std::string>{"on_domain_exit overworld>dungeon/a", "on_domain_enter overworld>dungeon/a",
                                      "on_domain_exit dungeon/a>dungeon/b", "on_domain_enter dungeon/a>dungeon/b"}))
      << "no hook hears of a move past the bound, which never happens";
  EXPECT_EQ(env->population->read()->domain_of(id), "dungeon/b");
  EXPECT_TRUE(logs.snapshot().empty()) << "a destination past the bound is abandoned silently";
}

// A transfer moves an entity between domains and leaves the world's total as it was, so the
// world's bound never refuses one: at the bound an entity and a player's body both go, and
// their hooks hear each move. What a hook spawns meets the bound at its own spawn.
TEST_F(ModsTurn, AtTheWorldsBoundTransfersGoAndSpawnsInTheirHooksAreRefused) {
  std::optional<vossik_core::ent::EntityId> spare;
  {
    auto population = env->population->write();
    // This fills the world with MAX_WORLD_ENTITIES - 1 entities split across two instances. The
    // last one is kept as `spare` for the second part.
    for (std::size_t i = 0; i + 1 < ent::MAX_WORLD_ENTITIES; ++i) {
      vossik_core::ent::Entity e;
      e.source = "m";
      const auto id = population->entities.spawn(std::move(e));
      population->set_domain(id, i % 2 == 0 ? "dungeon/a" : "dungeon/b");
      spare = id;
    }
  }
  world().sparse_domains().insert("dungeon/c");
  const auto mob = spawn_in("overworld");
  const PlayerUuid a = uuid(1);
  shared->add_player(a, shared->spawn());
  const auto body = spawn_in("overworld");
  {
    auto population = env->population->write();
    population->players[a] = body;
    population->bodies.insert(body);
  }
  // The body is listed in `bodies` and is not counted by mobs(). So the bound is reached as the
  // MAX - 1 fillers plus `mob`.
  ASSERT_EQ(env->population->read()->mobs(), ent::MAX_WORLD_ENTITIES);
  vossik_core::ent::Entity one;
  one.source = "m";
  EXPECT_FALSE(env->entity_access->spawn(one).has_value()) << "no spawn at the bound";

  std::vector<std::optional<vossik_core::ent::EntityId>> spawned;
  // Each enter hook tries to spawn, which checks whether a spawn made inside a hook still meets
  // the bound.
  source->during["on_domain_enter"] = [&] { spawned.push_back(env->entity_access->spawn(one)); };
  for (const auto id : {mob, body}) ASSERT_TRUE(env->entity_access->queue_transfer({"dungeon/c", id, {1, 1, 1}}));
  LogCapture logs;
  run_mods(*env, world(), 1);
  {
    const auto population = env->population->read();
    EXPECT_EQ(population->domain_of(mob), "dungeon/c") << "a transfer adds no entity";
    EXPECT_EQ(population->domain_of(body), "dungeon/c");
    EXPECT_EQ(population->mobs(), ent::MAX_WORLD_ENTITIES);
  }
  EXPECT_EQ(source->heard, (std::vector<std::string>{
                               "on_domain_exit overworld>dungeon/c",
                               "on_domain_enter overworld>dungeon/c",
                               "on_domain_exit overworld>dungeon/c",
                               "on_domain_enter overworld>dungeon/c",
                           }));
  EXPECT_EQ(spawned, (std::vector<std::optional<vossik_core::ent::EntityId>>{std::nullopt, std::nullopt}))
      << "a hook's spawn at the bound is refused at that spawn";
  // Neither transfer was refused for the bound, so no such line was logged.
  EXPECT_EQ(logs.count("refused a mod's transfer: the world holds as many entities as it may"), 0U);

  // One below the bound, a hook's spawn fits and fills the world; its move still goes.
  ASSERT_TRUE(env->entity_access->despawn(*spare));
  spawned.clear();
  ASSERT_TRUE(env->entity_access->queue_transfer({"dungeon/a", mob, {1, 1, 1}}));
  run_mods(*env, world(), 2);
  ASSERT_EQ(spawned.size(), 1U);
  EXPECT_TRUE(spawned[0].has_value()) << "the hook's spawn fit";
  EXPECT_EQ(env->population->read()->domain_of(mob), "dungeon/a");
  EXPECT_EQ(env->population->read()->mobs(), ent::MAX_WORLD_ENTITIES);
}

TEST_F(ModsTurn, AnEntityDespawnedByAHookGetsNoDomainEntry) {
  const auto id = spawn_in("overworld");
  // The enter hook despawns the entity, so apply_transfer must not leave a domain entry for an id
  // that is gone.
  source->during["on_domain_enter"] = [&] { static_cast<void>(env->population->write()->despawn(id)); };
  apply_transfer(*env, world(), ent::TransferRequest{"dungeon/a", id, {1, 1, 1}});
  EXPECT_FALSE(env->population->read()->domains.contains(id));
}

TEST_F(ModsTurn, APlayersBodyTakesItsRecordAlong) {
  const PlayerUuid a = uuid(1);
  shared->add_player(a, shared->spawn());
  {
    std::lock_guard lock(shared->player_table()->mutex);
    auto& sim = shared->player_table()->records.at(a);
    // This gives the record a last block and a velocity, so the transfer can be seen clearing
    // them.
    sim.last_block = BlockPos{0, 1, 0};
    sim.velocity = {1, 2, 3};
  }
  const auto body = spawn_in("overworld");
  env->population->write()->players[a] = body;
  apply_transfer(*env, world(), ent::TransferRequest{"dungeon/a", body, {-0.5, 64, 15.99}});
  std::lock_guard lock(shared->player_table()->mutex);
  const auto& sim = shared->player_table()->records.at(a);
  EXPECT_EQ(sim.domain, "dungeon/a");
  // The cleared last block means the next move event carries no `from`.
  EXPECT_EQ(sim.last_block, std::nullopt) << "the next move event has no `from`";
  EXPECT_EQ(sim.chunk, (ChunkPos{-1, 4, 0}));
  // The body's record takes the same landing as the entity: chunk (-1, 4, 0) and local x 46.5, as
  // in the landing cases above.
  EXPECT_NEAR(sim.position[0], 46.5F, 1e-4);
  EXPECT_EQ(sim.velocity, (endpoint::Vec3{0, 0, 0}));
}

TEST_F(ModsTurn, AMovedEntityIsSavedInItsDestinationChunk) {
  const auto id = spawn_in("overworld");
  apply_transfer(*env, world(), ent::TransferRequest{"dungeon/a", id, {-0.5, 64, 15.99}});
  // The moved entity's row goes into its destination chunk, and its old overworld chunk is left
  // with no row.
  save_changed_entities(*env, world());
  auto stored = world().db().load_chunk_entities_in("dungeon/a", ChunkPos{-1, 4, 0});
  ASSERT_TRUE(stored);
  ASSERT_EQ(stored->size(), 1U);
  EXPECT_NEAR((*stored)[0].transform.local[2], 47.97F, 1e-3);
  auto left = world().db().load_chunk_entities_in("overworld", ChunkPos{0, 0, 0});
  ASSERT_TRUE(left);
  EXPECT_TRUE(left->empty());
}

}  // namespace
}  // namespace vossik_server::handle
