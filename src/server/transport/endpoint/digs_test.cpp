/*
 * Tests the dig operations through a Shared built by make. make gives a pick of speed 2 as the
 * default tool, a hammer, a pick speed of 0.5 on ore, a drops rule of 10 gems per ore block, two
 * block ids and a hardness table. The tests follow a dig from start to finish and check tool
 * speeds, retargeting with an owed yield, that a player without a tool cannot dig, hook drop
 * overrides, would_yield and block hardness.
 */
#include "server/transport/endpoint/shared.hpp"

#include "core/test_support/log_capture.hpp"

#include <gtest/gtest.h>

namespace vossik_server::transport::endpoint {
namespace {

using vossik_core::block::BlockValue;
using vossik_core::coords::SubNodePos;
using vossik_core::identity::PlayerUuid;
using vossik_core::script::vm::Brush;
using vossik_core::script::vm::Tool;

// These are the material ids the tables in make refer to; the identity material map of 16 covers
// them.
constexpr std::uint16_t STONE = 5;
constexpr std::uint16_t ORE = 6;
constexpr std::uint16_t GEM = 7;

PlayerUuid player(std::uint8_t n) {
  PlayerUuid p;
  p.bytes[0] = n;
  return p;
}

Stack plain(std::uint16_t m, std::uint32_t units) { return Stack{m, units, {}, {}, {}}; }

// with_default false leaves new players without a tool, which NoToolNoDig needs. The hammer's
// speed is left unset here.
std::shared_ptr<Shared> make(bool with_default = true) {
  Startup s;
  s.control = std::make_shared<sim::Control>();
  s.max_players = 8;
  s.material_map = vossik_core::persist::MaterialMap::identity(16);
  Tool pick;
  pick.id = "m:pick";
  pick.speed = 2;
  s.tools.emplace(pick.id, pick);
  Tool hammer;
  hammer.id = "m:hammer";
  s.tools.emplace(hammer.id, hammer);
  if (with_default) s.default_tool = "m:pick";
  s.dig_tables.tool_speeds["m:pick"][ORE] = 0.5F;
  s.dig_tables.block_drops[ORE] = {{GEM, 10}};
  s.dig_tables.block_ids = {{"m:stone", STONE}, {"m:gem", GEM}};
  // Each entry is hardness then dominance, as the row comments in BlockHardness read. Stone's
  // hardness of 0 exercises the raise to the least hardness.
  s.dig_tables.hardness = {{STONE, {0.0F, 1.0F}}, {ORE, {1.5F, 1.0F}}, {GEM, {0.5F, 3.0F}}};
  return Shared::create(std::move(s));
}

// -1 stands for no dig, so a missing dig is told apart from progress 0.
float progress(const Shared& shared, const PlayerUuid& p) {
  auto m = shared.dig_progress(p);
  return m ? std::get<vossik_core::proto::server::DigProgress>(*m).progress : -1.0F;
}

TEST(SharedDigs, ProgressRunsFromZeroToExactlyOne) {
  auto shared = make();
  const PlayerUuid p = player(1);
  shared->add_player(p, shared->spawn());
  EXPECT_FALSE(shared->dig_progress(p));
  shared->set_dig(p, DigStart{{3, 4, 5}});
  EXPECT_EQ(progress(*shared, p), 0.0F);
  // A full block of hardness 1 at the pick's speed 2: 10 ticks.
  const auto first = shared->advance_dig(p, 27, STONE, 1.0F);
  ASSERT_TRUE(first);
  // 27 cells spread over 10 ticks: the first tick takes 2 and is marked as the dig's first.
  EXPECT_EQ(*first, (DigStep{2, false, true}));
  // Eight more ticks make nine of ten done, which is progress 0.9.
  for (int i = 0; i < 8; ++i) shared->advance_dig(p, 27, STONE, 1.0F);
  EXPECT_FLOAT_EQ(progress(*shared, p), 0.9F);
  const auto last = shared->advance_dig(p, 27, STONE, 1.0F);
  ASSERT_TRUE(last);
  // The tenth tick takes the last 3 cells and finishes the dig; it is not marked first.
  EXPECT_EQ(*last, (DigStep{3, true, false}));
  EXPECT_EQ(progress(*shared, p), 1.0F);
  // A finished dig stays in progress, no longer fresh, until it is cancelled.
  const auto entries = shared->digs_in_progress();
  ASSERT_EQ(entries.size(), 1U);
  EXPECT_FALSE(entries[0].fresh);
  shared->set_dig(p, DigCancel{});
  EXPECT_FALSE(shared->dig_progress(p));
}

TEST(SharedDigs, ToolSpeedForTheMaterialOrTheMultiplier) {
  auto shared = make();
  const PlayerUuid p = player(2);
  shared->add_player(p, shared->spawn());
  shared->set_dig(p, DigStart{{0, 0, 0}});
  shared->make_dig_whole(p);
  shared->advance_dig(p, 27, ORE, 1.0F);  // speed 0.5 on ore: 40 ticks
  // This is 1 of 40 ticks at ore's speed of 0.5. The stone dig after it uses the pick's own speed
  // of 2, because the pick has no stone entry.
  EXPECT_FLOAT_EQ(progress(*shared, p), 1.0F / 40.0F);
  shared->set_dig(p, DigCancel{});
  shared->set_dig(p, DigStart{{0, 0, 0}});
  shared->make_dig_whole(p);
  shared->advance_dig(p, 27, STONE, 1.0F);  // the multiplier 2: 10 ticks
  EXPECT_FLOAT_EQ(progress(*shared, p), 0.1F);
}

TEST(SharedDigs, RetargetKeepsOrResetsProgressAndTheYield) {
  auto shared = make();
  const PlayerUuid p = player(3);
  shared->add_player(p, shared->spawn());
  // Each run cancels first, so it begins with a new dig and an empty yield. It then takes one tick
  // of ore, pays 9 cells and retargets.
  auto owed_after = [&](SubNodePos second, bool whole) {
    shared->set_dig(p, DigCancel{});
    shared->set_dig(p, DigStart{{0, 0, 0}});
    if (whole) shared->make_dig_whole(p);
    shared->advance_dig(p, 27, ORE, 1.0F);
    shared->yield_of(p, {plain(ORE, 9)});  // owes 9/27 of a gem
    shared->set_dig(p, DigStart{second});
    // Nine more cells pay 3 when the 9/27 owed stayed, 3 as well when it was cleared, but
    // 18 more pay 7 against 6.
    return shared->would_yield(p, {plain(ORE, 18)});
  };
  // The same cell keeps the third of a gem that is owed, so 18 more cells pay 6.67 plus 0.33,
  // which is exactly 7.
  EXPECT_EQ(owed_after({0, 0, 0}, false), (std::vector<Stack>{plain(GEM, 7)})) << "the same cell keeps it";
  // A whole dig treats {2,1,0} as the same block as {0,0,0} and keeps what is owed.
  EXPECT_EQ(owed_after({2, 1, 0}, true), (std::vector<Stack>{plain(GEM, 7)})) << "whole: same block keeps it";
  // A cell dig moved to another cell drops what is owed and pays only 6.
  EXPECT_EQ(owed_after({1, 0, 0}, false), (std::vector<Stack>{plain(GEM, 6)})) << "another cell clears it";
  // The move to another cell also restarted the progress.
  EXPECT_EQ(progress(*shared, p), 0.0F);
}

TEST(SharedDigs, NoToolNoDig) {
  auto shared = make(false);
  const PlayerUuid p = player(4);
  shared->add_player(p, shared->spawn());
  // Without a default tool, the start is ignored.
  shared->set_dig(p, DigStart{{1, 1, 1}});
  EXPECT_FALSE(shared->dig_progress(p));
  EXPECT_FALSE(shared->advance_dig(p, 1, STONE, 1.0F));
  shared->select_tool(p, "m:hammer");
  EXPECT_FALSE(shared->advance_dig(p, 1, STONE, 1.0F)) << "a tool but no dig";
  shared->set_dig(p, DigStart{{1, 1, 1}});
  // With the hammer selected the dig starts, and it is reported fresh until a tick counts.
  EXPECT_TRUE(shared->dig_progress(p));
  EXPECT_TRUE(shared->digs_in_progress()[0].fresh);
  shared->select_tool(p, "m:hammer");
  EXPECT_FALSE(shared->dig_progress(p)) << "selecting a tool stops the dig";
  // A player with no record gets no step.
  EXPECT_FALSE(shared->advance_dig(player(9), 1, STONE, 1.0F));
}

TEST(SharedDigs, HookDropsLeaveOutUnregisteredBlocksAndKeepWhatIsOwed) {
  vossik_core::test_support::LogCapture capture;
  auto shared = make();
  const PlayerUuid p = player(5);
  shared->add_player(p, shared->spawn());
  shared->set_dig(p, DigStart{{0, 0, 0}});
  // m:stone resolves and pays 27 stone per block; m:nope is left out with one warning.
  shared->set_dig_drops(p, std::vector<std::pair<std::string, std::uint32_t>>{{"m:stone", 27}, {"m:nope", 5}});
  EXPECT_EQ(capture.count("WARN vossik_server::transport::endpoint: a dig hook's `drops` names a block nobody "
                          "registered; left out block=m:nope"),
            1U);
  // No other warning is logged.
  EXPECT_EQ(capture.count("WARN"), 1U);
  EXPECT_EQ(shared->yield_of(p, {plain(ORE, 9)}), (std::vector<Stack>{plain(STONE, 9)})) << "the override pays";
  // This is a second payment under the override. Clearing the override with nullopt then brings
  // back ore's rule of 10 gems a block, so 9 cells pay 3.
  shared->yield_of(p, {plain(ORE, 9)});
  shared->set_dig_drops(p, std::nullopt);
  EXPECT_EQ(shared->yield_of(p, {plain(ORE, 9)}), (std::vector<Stack>{plain(GEM, 3)})) << "the block's own rule again";
  EXPECT_EQ(shared->yield_of(p, {plain(STONE, 4)}), (std::vector<Stack>{plain(STONE, 4)})) << "no rule: itself";
}

TEST(SharedDigs, WouldYieldRecordsNothing) {
  auto shared = make();
  const PlayerUuid p = player(6);
  shared->add_player(p, shared->spawn());
  const std::vector<Stack> removed{plain(ORE, 9), plain(STONE, 2)};
  const auto first = shared->would_yield(p, removed);
  // Ore pays 3 gems, and stone, which has no drops rule, pays itself. This player has no dig, yet
  // the yield is still computed.
  EXPECT_EQ(first, (std::vector<Stack>{plain(STONE, 2), plain(GEM, 3)}));
  // The copy taken by would_yield is not written back, so repeating the call gives the same
  // stacks.
  EXPECT_EQ(shared->would_yield(p, removed), first);
  EXPECT_EQ(shared->would_yield(player(9), removed), removed) << "no record: unchanged";
}

TEST(SharedDigs, BlockHardness) {
  auto shared = make();
  vossik_core::block::Mixed mix;
  for (int i = 0; i < 9; ++i) {
    mix.cells[static_cast<std::size_t>(i)] = ORE;      // hardness 1.5, dominance 1
    mix.cells[static_cast<std::size_t>(i + 9)] = GEM;  // hardness 0.5, dominance 3
  }
  struct Row {
    const char* why;
    BlockValue block;
    float hardness;
  };
  // Mixed cells left unset are air and are skipped. The 18 filled ones give weights 9 x 1 + 9 x 3
  // = 36 and rates 9 / 1.5 + 9 x 3 / 0.5 = 60.
  const Row rows[] = {
      {"hardness 0 is raised to the least", vossik_core::block::Whole{STONE}, 0.0001F},
      {"air", vossik_core::block::Whole{0}, 0.0F},
      {"no entry", vossik_core::block::Whole{9}, 0.75F},
      {"a partial block reads its material", vossik_core::block::Partial{ORE, 1}, 1.5F},
      {"the dominance-weighted mix: 36 / 60", mix, 0.6F},
      {"no filled cell", vossik_core::block::Mixed{}, 0.0F},
  };
  // EXPECT_FLOAT_EQ allows for float rounding in results such as 36 / 60.
  for (const Row& r : rows) EXPECT_FLOAT_EQ(shared->block_hardness_of(r.block), r.hardness) << r.why;
}

}  // namespace
}  // namespace vossik_server::transport::endpoint
