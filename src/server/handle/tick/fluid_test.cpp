/*
 * Tests the fluid tick phase and relighting through the shared fixture. `light_changed` and
 * `soak_target` are checked with tables of cases. `run_fluid` is checked on parity, part and count
 * recording, chunk payloads and domain order, with broadcasts drained from a receiver subscribed
 * in `SetUp`. A `Relighting` fixture installs light tables with one emitting material to check
 * that `relight_changed` relights and sends only the domain that changed.
 */
#include <gtest/gtest.h>

#include <optional>
#include <set>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "core/fluid/layer.hpp"
#include "server/handle/tick/test_support.hpp"
#include "server/handle/tick/world_steps.hpp"

namespace vossik_server::handle {
namespace {

using testing::LogCapture;
using vossik_core::coords::BlockPos;
using vossik_core::coords::ChunkPos;
using vossik_core::fluid::make_state;
using vossik_core::material::MaterialId;
namespace proto = vossik_core::proto;
using Receiver = sync::Broadcast<transport::endpoint::Broadcast>::Receiver;

// Every broadcast since the receiver was made, as (domain, message). (g++ 12 takes the message
// variant inside the received item for uninitialised here; it is not.)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
std::vector<transport::endpoint::Broadcast> received(Receiver& receiver) {
  std::vector<transport::endpoint::Broadcast> out;
  // Drains the receiver until `try_recv` yields nothing, so each call returns only what arrived
  // since the previous call.
  for (;;) {
    auto item = receiver.try_recv();
    if (!item.has_value()) break;
    out.push_back(std::move(item.value()));
  }
  return out;
}
#pragma GCC diagnostic pop

TEST(LightChanged, OnlyAFluidThatCameOrWentIsRelit) {
  struct Case {
    const char* name;
    std::set<vossik_core::fluid::FluidId> light;
    vossik_core::fluid::Fluid old_state, new_state;
    bool relit;
  };
  // A fluid counts as lit only when it is in the set, so only a change in that membership between
  // old and new state relights; a volume change from 4 to 27 of fluid 1 does not.
  const Case cases[] = {
      {"a glowing fluid fills an empty block", {1}, 0, make_state(1, 27), true},
      {"a glowing fluid drains away", {1}, make_state(1, 4), 0, true},
      {"only its volume changes", {1}, make_state(1, 4), make_state(1, 27), false},
      {"one glowing fluid replaces another", {1, 2}, make_state(1, 4), make_state(2, 4), false},
      {"a dark fluid replaces a glowing one", {1}, make_state(1, 4), make_state(2, 4), true},
      {"a fluid outside the set arrives", {1}, 0, make_state(2, 27), false},
      {"no fluid gives light", {}, 0, make_state(1, 27), false},
  };
  for (const Case& c : cases) EXPECT_EQ(light_changed(c.light, c.old_state, c.new_state), c.relit) << c.name;
}

class FluidPhase : public testing::SimFixture {
 protected:
  void SetUp() override {
    SimFixture::SetUp();
    set_up_env();
    // The receiver is subscribed before anything runs, so every broadcast of the test is seen by
    // `received`.
    receiver.emplace(shared->subscribe_broadcasts());
    // Someone at the origin of the overworld and of the caves, to be told of the changes there.
    for (const auto& [who, domain] :
         {std::pair{testing::uuid(201), "overworld"}, std::pair{testing::uuid(202), "caves"}}) {
      // Each player is added at spawn and then moved to its domain, so the audience of both
      // domains holds the origin chunk.
      shared->add_player(who, shared->spawn());
      shared->player_table()->records.at(who).domain = domain;
    }
  }
  // A resident air chunk whose fluid is loaded.
  void resident(std::string_view domain, ChunkPos pos) {
    ASSERT_TRUE(world().chunk(domain, pos, *env->source));
    // Registers the chunk with the fluid world as loaded with an empty layer, so the solver treats
    // it as resident.
    env->ponds->write()->of(domain).chunk_loaded(pos, {}, world::resident_map(world(), domain));
  }
  [[nodiscard]] std::vector<std::string_view> parts() const {
    std::vector<std::string_view> out;
    for (const auto& p : env->phases.parts) {
      if (p.phase == phase::FLUID) out.push_back(p.part);
    }
    return out;
  }
  // Gives the first count recorded under the fluid phase with that label, or none when the phase
  // never counted it.
  [[nodiscard]] std::optional<std::uint64_t> count(std::string_view label) const {
    for (const auto& c : env->phases.counts) {
      if (c.phase == phase::FLUID && c.label == label) return c.number;
    }
    return std::nullopt;
  }
  // The fluid payloads sent, by domain and chunk.
  std::vector<std::tuple<std::string, ChunkPos, std::vector<std::uint8_t>>> fluid_sent() {
    std::vector<std::tuple<std::string, ChunkPos, std::vector<std::uint8_t>>> out;
    for (auto& b : received(*receiver)) {
      if (const auto* f = std::get_if<proto::server::ChunkFluid>(&b.message)) {
        out.emplace_back(b.domain.value_or(""), f->pos, f->fluid);
      }
    }
    return out;
  }
  // Counts and parts are reset first so each check sees only this call; the fluid tick passed on
  // is `n >> 1`.
  void fluid_tick(std::uint64_t n) {
    env->phases.reset();
    run_fluid(*env, world(), n);
  }

  std::optional<Receiver> receiver;
};

TEST_F(FluidPhase, RunsOnEvenTicksOnlyAndRecordsEveryPartOfADomainWithoutFlows) {
  fluid_tick(0);
  EXPECT_TRUE(parts().empty()) << "no domain has a fluid world";
  EXPECT_TRUE(env->phases.counts.empty());

  resident("overworld", ChunkPos{0, 0, 0});
  // Tick 1 is odd, so `run_fluid` returns before reading any domain even though one now has fluid.
  fluid_tick(1);
  EXPECT_TRUE(parts().empty()) << "an odd tick";
  EXPECT_TRUE(env->phases.counts.empty());

  // With a domain but no flows, all four parts and all five counts are still recorded, and no
  // payload is sent.
  fluid_tick(2);
  EXPECT_EQ(parts(), (std::vector<std::string_view>{"solver", "broadcast", "edits", "hooks"}));
  for (const char* c : {"active", "carried", "deferred", "evaporating", "chunks"}) EXPECT_EQ(count(c), 0U) << c;
  EXPECT_TRUE(fluid_sent().empty());
  // Only `relight_changed` marks the phase, so the fluid pass alone leaves the phase list empty.
  EXPECT_TRUE(env->phases.phases.empty()) << "the label is relighting's";
}

TEST_F(FluidPhase, AWriteIsSentWholeAndADrainedChunkGoesAsTheOneByteDryPayload) {
  resident("overworld", ChunkPos{0, 0, 0});
  env->light_fluids = {1};
  const BlockPos at{3, 3, 3};
  // A single cell cannot spread: the solver leaves it where it is.
  env->ponds->write()->of("overworld").set(at, make_state(1, 1));
  // Tick 4 is fluid tick 2; the flow on the cell touches one chunk, whose whole encoded layer is
  // sent.
  fluid_tick(4);
  const auto sent = fluid_sent();
  ASSERT_EQ(sent.size(), 1U);
  EXPECT_EQ(std::get<0>(sent[0]), "overworld");
  EXPECT_EQ(std::get<1>(sent[0]), (ChunkPos{0, 0, 0}));
  // An encoded layer is longer than the one byte that stands for a chunk with no layer.
  EXPECT_GT(std::get<2>(sent[0]).size(), 1U);
  EXPECT_EQ(count("chunks"), 1U);
  EXPECT_NE(std::ranges::find(env->changed_blocks, light::ChangedBlock{"overworld", at}), env->changed_blocks.end())
      << "a glowing fluid arrived";

  // The list is cleared so the next pass can be checked on its own.
  env->changed_blocks.clear();
  {
    auto ponds = env->ponds->write();
    auto& wet = ponds->of("overworld");
    for (int x = 0; x < 16; ++x)
      for (int y = 0; y < 16; ++y)
        for (int z = 0; z < 16; ++z) wet.set(BlockPos{x, y, z}, 0);
  }
  // Clearing every cell of the chunk is expected to leave no layer, so the encoded layer is
  // replaced by the single byte 0 in the payload.
  fluid_tick(6);
  const auto dry = fluid_sent();
  ASSERT_EQ(dry.size(), 1U);
  EXPECT_EQ(std::get<2>(dry[0]), std::vector<std::uint8_t>{0});
}

TEST_F(FluidPhase, TwoDomainsAddToTheSameEntries) {
  resident("caves", ChunkPos{0, 0, 0});
  resident("overworld", ChunkPos{0, 0, 0});
  // Nobody is in the deep, nobody near the overworld's far chunk: their flows are told to nobody.
  resident("deep", ChunkPos{0, 0, 0});
  // Block x 1601 lies in chunk x 100 (1601 / 16 = 100), far from the player at the overworld
  // origin.
  resident("overworld", ChunkPos{100, 0, 0});
  for (const char* d : {"caves", "overworld", "deep"}) {
    env->ponds->write()->of(d).set(BlockPos{1, 1, 1}, make_state(1, 1));
  }
  env->ponds->write()->of("overworld").set(BlockPos{1601, 1, 1}, make_state(1, 1));
  // Tick 0 is even, so all three domains step; four chunks are touched, but only the two at the
  // origins of domains with players are sent.
  fluid_tick(0);
  EXPECT_EQ(count("chunks"), 4U);
  // Three domains each add four parts, yet the list keeps four entries, so repeated parts must
  // fold into one per name.
  EXPECT_EQ(parts().size(), 4U) << "each part once, summed";
  const auto sent = fluid_sent();
  ASSERT_EQ(sent.size(), 2U);
  // Domains are stepped in the order `wet_domains` gives, which puts caves before overworld here.
  EXPECT_EQ(std::get<0>(sent[0]), "caves") << "domains in name order";
  EXPECT_EQ(std::get<0>(sent[1]), "overworld");
}

TEST_F(FluidPhase, APouredChunkThatIsNotResidentIsBroughtIn) {
  const BlockPos at{40, 2, 2};
  {
    auto ponds = env->ponds->write();
    auto& wet = ponds->of("overworld");
    // Setting fluid in a chunk that is not resident records it as poured into while unloaded.
    wet.set(at, make_state(1, 1));  // poured while away
    ASSERT_EQ(wet.poured_into_unloaded(), std::vector<ChunkPos>{at.chunk()});
  }
  // The pass loads the chunk from the world and then registers it with the fluid world, keeping
  // the poured layer.
  fluid_tick(0);
  EXPECT_NE(world().resident("overworld", at.chunk()), nullptr);
  auto ponds = env->ponds->read();
  EXPECT_TRUE(ponds->find("overworld")->loaded().contains(at.chunk()));
  EXPECT_NE(ponds->find("overworld")->layer(at.chunk()), nullptr) << "the poured fluid is kept";
}

TEST_F(FluidPhase, ASoakedBlockTurnsOnlyWhereItsRuleApplies) {
  constexpr MaterialId SPONGE = 3, WET_SPONGE = 4, PICKY = 5, SLOW = 6, BARREN = 7;
  // The table is indexed by material id, so it is sized 8 to cover ids up to 7.
  fluid::Absorbs absorbs(8);
  absorbs[SPONGE] = fluid::AbsorbRule{WET_SPONGE, 2, std::nullopt};
  absorbs[PICKY] = fluid::AbsorbRule{WET_SPONGE, 2, vossik_core::fluid::FluidId{2}};
  absorbs[SLOW] = fluid::AbsorbRule{WET_SPONGE, 0, std::nullopt};
  absorbs[BARREN] = fluid::AbsorbRule{std::nullopt, 2, std::nullopt};
  fluid::Fluidics wet;
  wet.set_materials(absorbs, std::make_shared<const std::vector<MaterialId>>(),
                    std::make_shared<const std::vector<MaterialId>>());
  using vossik_core::block::BlockValue;
  vossik_core::chunk::Chunk here = vossik_core::chunk::Chunk::uniform({0, 0, 0}, vossik_core::material::AIR);
  const auto put = [&](std::uint32_t x, BlockValue value) { here.set_block_local(x, 0, 0, value); };
  put(0, BlockValue(vossik_core::block::Whole{SPONGE}));
  put(1, BlockValue(vossik_core::block::Partial{SPONGE, 0x7}));
  vossik_core::block::Cells cells{};
  cells.fill(SPONGE);
  cells[0] = WET_SPONGE;
  // A mixed block is neither whole nor partial, so `soak_target` gives none for it whatever its
  // cells hold.
  put(2, BlockValue(vossik_core::block::Mixed{cells}));
  put(3, BlockValue(vossik_core::block::Whole{PICKY}));
  put(4, BlockValue(vossik_core::block::Whole{SLOW}));
  put(5, BlockValue(vossik_core::block::Whole{BARREN}));
  put(6, BlockValue(vossik_core::block::Whole{testing::STONE}));
  world::World::space_of(world().spaces(), "overworld")
      .resident_chunks.insert_or_assign(ChunkPos{0, 0, 0}, std::move(here));

  struct Case {
    const char* name;
    BlockPos block;
    vossik_core::fluid::FluidId fluid;
    std::optional<MaterialId> becomes;
  };
  // A rule applies only with a nonzero rate, a material to become, and either no fluid restriction
  // or a restriction to the fluid that arrived.
  const Case cases[] = {
      {"a whole block", {0, 0, 0}, 1, WET_SPONGE},
      {"a partial block", {1, 0, 0}, 1, WET_SPONGE},
      {"a mixed block is skipped", {2, 0, 0}, 1, std::nullopt},
      {"a rule for another fluid", {3, 0, 0}, 1, std::nullopt},
      {"a rule for this fluid", {3, 0, 0}, 2, WET_SPONGE},
      {"a zero rate", {4, 0, 0}, 1, std::nullopt},
      {"nothing to become", {5, 0, 0}, 1, std::nullopt},
      {"no rule", {6, 0, 0}, 1, std::nullopt},
      {"a chunk that is not resident", {100, 0, 0}, 1, std::nullopt},
  };
  // Block x 100 lies in chunk x 6, which is not resident, and `soak_target` only looks at resident
  // chunks.
  for (const Case& c : cases) EXPECT_EQ(soak_target(wet, world(), "overworld", c.block, c.fluid), c.becomes) << c.name;
  // Confirms that the lookup for block x 100 did not pull chunk x 6 in.
  EXPECT_EQ(world().resident("overworld", ChunkPos{6, 0, 0}), nullptr) << "nothing was loaded";
}

class Relighting : public FluidPhase {
 protected:
  static constexpr MaterialId LAMP = 3;
  void SetUp() override {
    FluidPhase::SetUp();
    light::LightTables tables;
    // Only `LAMP` (id 3) emits; material 0 passes light, so light from the lamp can spread through
    // air.
    tables.emission = {0, 0, 0, 0x0F00};
    tables.passes_light = {1, 0, 0, 0};
    tables.falloff = {0, 0, 0, 0};
    *env->lights->write() = light::Lights(tables);
  }
  // The light the players holding the chunk in "caves" and in the overworld received, as
  // (domain, chunk); none goes on the broadcast channel.
  std::vector<std::pair<std::string, ChunkPos>> light_sent() {
    std::vector<std::pair<std::string, ChunkPos>> out;
    for (auto& b : received(*receiver)) EXPECT_FALSE(std::holds_alternative<proto::server::ChunkLight>(b.message));
    // Light goes to each player through `take_light`, not as a broadcast, so the players holding
    // the chunk are asked directly.
    for (const auto& who : {IN_CAVES, IN_OVERWORLD}) {
      auto letters = env->shared->take_light(who);
      for (const auto& [pos, payload] : letters.chunks) out.emplace_back(letters.domain, pos);
    }
    return out;
  }
  static inline const vossik_core::identity::PlayerUuid IN_CAVES{{1}};
  static inline const vossik_core::identity::PlayerUuid IN_OVERWORLD{{2}};
};

TEST_F(Relighting, AnEditInCavesIsRelitAndSentInCavesOnceHoweverOftenItIsListed) {
  const BlockPos at{4, 4, 4};
  {
    auto lights = env->lights->write();
    for (const char* d : {"caves", "overworld"}) {
      ASSERT_TRUE(world().chunk(d, at.chunk(), *env->source));
      static_cast<void>(lights->of(d).chunk_loaded_with_fluid(d, world(), at.chunk(), light::Dry()));
    }
  }
  // Each player holds the same chunk position, but in a different domain, so a leak into the
  // overworld would show as a second entry.
  env->shared->hold_light(IN_CAVES, "caves", at.chunk());
  env->shared->hold_light(IN_OVERWORLD, "overworld", at.chunk());
  // The lamp is written straight into the resident chunk, so only the relight pass can make it
  // shine.
  world()
      .spaces()
      .find("caves")
      ->second.resident_chunks.at(at.chunk())
      .set_block_local(4, 4, 4, vossik_core::block::BlockValue(vossik_core::block::Whole{LAMP}));
  // Drains anything sent during set-up so the next check sees only the relight.
  static_cast<void>(light_sent());
  const std::uint16_t overworld_before = env->lights->read()->find("overworld")->at({6, 4, 4});
  env->phases.reset();
  // The same block is listed twice; the count follows the list length (2) but the chunk is sent
  // once.
  env->changed_blocks = {{"caves", at}, {"caves", at}};
  relight_changed(*env, world());
  EXPECT_EQ(light_sent(), (std::vector<std::pair<std::string, ChunkPos>>{{"caves", at.chunk()}}));
  EXPECT_EQ(count("relit"), 2U);
  EXPECT_TRUE(env->changed_blocks.empty());
  EXPECT_EQ(parts(), std::vector<std::string_view>{"relight"});
  EXPECT_EQ(labels(), std::vector<std::string_view>{phase::FLUID});
  EXPECT_NE(env->lights->read()->find("caves")->at({6, 4, 4}) & 0x0F00, 0) << "lit in caves";
  // The same position in the overworld keeps the value read before the relight.
  EXPECT_EQ(env->lights->read()->find("overworld")->at({6, 4, 4}), overworld_before) << "and only there";
}

TEST_F(Relighting, AnEmptyListRecordsThePartAndNoCount) {
  env->phases.reset();
  relight_changed(*env, world());
  EXPECT_EQ(parts(), std::vector<std::string_view>{"relight"});
  // With nothing changed, the relight block is skipped, so no `relit` count appears, though the
  // part and phase mark are still recorded.
  EXPECT_EQ(count("relit"), std::nullopt);
  EXPECT_EQ(labels(), std::vector<std::string_view>{phase::FLUID});
}

}  // namespace
}  // namespace vossik_server::handle
