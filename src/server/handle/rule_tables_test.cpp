// The per-material rule tables: what each block rule turns into, which ids the indexed lists
// grow to, and the drops that name unregistered materials.
#include "server/handle/rule_tables.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>

#include "core/test_support/log_capture.hpp"

namespace vossik_server::handle {
namespace {

using vossik_core::persist::MaterialMap;
using vossik_core::script::vm::BlockRules;
using Capture = vossik_core::test_support::LogCapture;

// A registry holding "m:b2" .. "m:b<last>" at ids 2 .. last.
vossik_core::material::Registry registry_to(MaterialId last) {
  vossik_core::material::Registry r;
  // A fresh registry already holds the engine's two names at 0 and 1, so each new name must come
  // back as the next id from 2 on; a mismatch fails the test instead of silently shifting every
  // later id.
  for (MaterialId id = 2; id <= last; ++id) EXPECT_EQ(r.register_name("m:b" + std::to_string(id)), id);
  return r;
}

// Every field keeps its default, so the rule names the block `registry_to` put at `id` and nothing
// more; each test sets only what it checks.
BlockRules rules_of(MaterialId id) {
  BlockRules r;
  r.block = "m:b" + std::to_string(id);
  return r;
}

TEST(RuleTables, WithoutRulesOnlyTheNameTablesHaveEntries) {
  vossik_core::material::Registry registry;
  ASSERT_TRUE(registry.register_name("extra:name"));
  // With an identity map every registered material has a world id, so both name tables end up
  // equal.
  const auto t = build_rule_tables({}, {}, registry, MaterialMap::identity(registry.size()));
  const std::map<std::string, MaterialId, std::less<>> names{
      {"engine:air", 0}, {"engine:unknown", 1}, {"extra:name", 2}};
  EXPECT_EQ(t.world_names, names);
  EXPECT_EQ(t.material_names, (std::map<std::string, std::uint16_t, std::less<>>(names.begin(), names.end())));
  EXPECT_TRUE(t.resistance.empty());
  EXPECT_TRUE(t.whole_shapes.empty());
  EXPECT_TRUE(t.drops.empty());
  EXPECT_TRUE(t.emission.empty());
  EXPECT_TRUE(t.falloff.empty());
  EXPECT_TRUE(t.friction.empty());
}

TEST(RuleTables, LightListsGrowOnlyToTheIdsTheyHold) {
  const auto registry = registry_to(40);
  std::vector<BlockRules> rules;
  auto red = rules_of(5);
  red.light_emit = {20, 0, 0};  // clamped to 15
  rules.push_back(red);
  auto mixed = rules_of(6);
  mixed.light_emit = {1, 2, 3};
  rules.push_back(mixed);
  auto dark = rules_of(30);  // all zero: no entry, no growth
  dark.transparent = true;
  rules.push_back(dark);
  auto falloff = rules_of(40);
  falloff.light_falloff = 3;
  rules.push_back(falloff);
  const auto t = build_rule_tables(rules, {}, registry, MaterialMap::identity(registry.size()));

  // Id 30 is transparent but emits nothing, so emission grows only to the highest emitting id, 6,
  // plus one.
  ASSERT_EQ(t.emission.size(), 7U);
  // Red 20 is clamped to 15, and 15 * 256 = 3840.
  EXPECT_EQ(t.emission[5], 3840);
  // 1 * 256 + 2 * 16 + 3 packs to 0x123.
  EXPECT_EQ(t.emission[6], 0x123);
  EXPECT_EQ(t.emission[2], 0);
  ASSERT_EQ(t.falloff.size(), 41U);
  EXPECT_EQ(t.falloff[40], 3);
  // The list holds 41 entries and only index 40 was written, so exactly 40 stay 0.
  EXPECT_EQ(std::count(t.falloff.begin(), t.falloff.end(), 0), 40);
  ASSERT_EQ(t.light_passing.size(), 31U);
  EXPECT_EQ(t.light_passing[30], 1);
}

TEST(RuleTables, FrictionWholeShapesAndUnknownBlocks) {
  const auto registry = registry_to(5);
  std::vector<BlockRules> rules;
  rules.push_back(rules_of(2));  // friction 1: not listed
  auto slick = rules_of(3);
  slick.friction = 0.6F;
  slick.whole = true;  // no shape given: every cell
  rules.push_back(slick);
  auto still = rules_of(4);
  still.whole = true;
  still.sweeps = false;
  still.shape = 0b111;
  still.friction = std::numeric_limits<float>::quiet_NaN();
  rules.push_back(still);
  BlockRules stranger;  // a block the registry never heard of
  stranger.block = "m:nobody";
  stranger.passable = true;
  stranger.friction = 0.1F;
  rules.push_back(stranger);
  const auto t = build_rule_tables(rules, {}, registry, MaterialMap::identity(registry.size()));

  // Block 2 keeps friction 1 and is left out; NaN counts as differing from 1; the stranger has no
  // id, so neither its friction nor its passable flag lands anywhere.
  ASSERT_EQ(t.friction.size(), 2U);
  EXPECT_EQ(t.friction[0], (std::pair<std::uint16_t, float>{3, 0.6F}));
  // Only the id is compared, since NaN never equals itself.
  EXPECT_EQ(t.friction[1].first, 4);
  // A whole block without a shape keeps the default mask, which is 2^27 - 1, one bit per cell;
  // block 4 keeps the mask it was given.
  EXPECT_EQ(t.whole_shapes, (std::map<MaterialId, std::uint32_t>{{3, 134'217'727}, {4, 0b111}}));
  EXPECT_EQ(t.whole_without_sweep, std::set<MaterialId>{4});
  EXPECT_TRUE(t.passable.empty());
  // Every registered rule gets a resistance entry, whatever else it sets.
  EXPECT_EQ(t.resistance.size(), 3U);
}

TEST(RuleTables, DropsKeepWhatResolvesAndWarnOncePerUnknownMaterial) {
  const auto registry = registry_to(4);
  std::vector<BlockRules> rules;
  auto mixed = rules_of(2);
  mixed.drops = std::vector<std::pair<std::string, std::uint32_t>>{{"m:b3", 2}, {"m:ghost", 1}};
  rules.push_back(mixed);
  auto nothing = rules_of(3);
  nothing.drops = std::vector<std::pair<std::string, std::uint32_t>>{};
  rules.push_back(nothing);
  rules.push_back(rules_of(4));  // no drops key: no entry
  Capture capture;
  const auto t = build_rule_tables(rules, {}, registry, MaterialMap::identity(registry.size()));

  using Pairs = std::vector<std::pair<MaterialId, std::uint32_t>>;
  // Block 2 keeps its resolvable drop and loses the ghost; block 3's empty list still makes an
  // entry; block 4 has none.
  EXPECT_EQ(t.drops, (std::map<MaterialId, Pairs>{{2, Pairs{{3, 2}}}, {3, Pairs{}}}));
  EXPECT_EQ(capture.count("a block's `drops` names a material nobody registered; left out"), 1U);
  // The warning's fields are written as key=value after the message.
  EXPECT_EQ(capture.count("block=m:b2 drop=m:ghost"), 1U);
}

TEST(RuleTables, AMaterialWithoutAWorldIdIsLeftOutOfTheWorldNames) {
  const auto registry = registry_to(3);
  // Runtime 2 has no world id; runtime 3 is stored as world 2.
  const MaterialMap map({0, 1, MaterialMap::UNMAPPED, 2}, {{0, 0}, {1, 1}, {2, 3}}, {});
  const std::vector<std::string> items{"m:b3", "m:unregistered"};
  const auto t = build_rule_tables({}, items, registry, map);
  EXPECT_FALSE(t.world_names.contains("m:b2"));
  // The table maps to the runtime id, not the stored world id 2.
  EXPECT_EQ(t.world_names.at("m:b3"), 3);
  EXPECT_EQ(t.material_names.size(), 4U);
  // An item name the registry never heard of is skipped.
  EXPECT_EQ(t.items, std::set<MaterialId>{3});
}

}  // namespace
}  // namespace vossik_server::handle
