/*
 * Tests fluids_from_rules over small material registries. It checks that ids follow the order of
 * the rules, that a rule with an unregistered block leaves no gap, that rule fields reach the
 * registry, and that the registry's refusals, a sixteenth fluid and a taken name, are logged while
 * the other rules still register.
 */
#include "server/fluid/rules.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/test_support/log_capture.hpp"

namespace vossik_server::fluid {
namespace {

using vossik_core::script::vm::FluidRules;
using Capture = vossik_core::test_support::LogCapture;

// A rule with only its fluid name and block name set; every other field keeps its default.
FluidRules rule(std::string id, std::string material) {
  FluidRules r;
  r.id = std::move(id);
  r.material = std::move(material);
  return r;
}

// Registers the block names in order, expecting each to be accepted.
vossik_core::material::Registry blocks(const std::vector<std::string>& names) {
  vossik_core::material::Registry registry;
  for (const auto& name : names) EXPECT_TRUE(registry.register_name(name));
  return registry;
}

TEST(FluidsFromRules, IdsFollowNameOrderAndUnknownBlocksAreSkipped) {
  const auto materials = blocks({"b:water_block", "a:lava_block"});
  // The rules come in name order; "a:oil" names a block that was never registered.
  std::vector<FluidRules> rules = {rule("a:lava", "a:lava_block"), rule("a:oil", "a:nobody"),
                                   rule("b:water", "b:water_block")};
  rules[2].tick_rate = 3;
  rules[2].opacity = 0.5f;
  Capture capture;
  const auto fluids = fluids_from_rules(rules, materials);
  ASSERT_EQ(fluids.size(), 2u);
  EXPECT_EQ(fluids.id_of("a:lava"), 1);
  EXPECT_EQ(fluids.id_of("b:water"), 2);  // the skipped fluid leaves no gap
  EXPECT_FALSE(fluids.id_of("a:oil"));
  // Id 2 is water, and it must carry its block's material and the tick rate and opacity set on its
  // rule.
  const auto* water = fluids.get(2);
  ASSERT_NE(water, nullptr);
  EXPECT_EQ(water->material, materials.id_of("b:water_block"));
  EXPECT_EQ(water->tick_rate, 3);
  EXPECT_EQ(water->opacity, 0.5f);
  EXPECT_EQ(capture.count("WARN vossik_server::fluid: a fluid names a block nothing registered; it will not be drawn "
                          "fluid=a:oil material=a:nobody"),
            1u);
}

TEST(FluidsFromRules, TheSixteenthFluidIsRefusedWithAWarning) {
  const auto materials = blocks({"m:block"});
  std::vector<FluidRules> rules;
  // "a" to "p" makes sixteen rules: the first fifteen take ids 1 to 15, so "m:o" gets 15 and "m:p"
  // is refused.
  for (char c = 'a'; c <= 'p'; ++c) rules.push_back(rule(std::string("m:") + c, "m:block"));
  // A seventeenth rule reuses "m:a", and the expected warning names the taken name rather than the
  // full registry.
  rules.push_back(rule("m:a", "m:block"));
  Capture capture;
  const auto fluids = fluids_from_rules(rules, materials);
  EXPECT_EQ(fluids.size(), 15u);
  EXPECT_EQ(fluids.id_of("m:o"), 15);
  EXPECT_EQ(capture.count("could not register a fluid: cannot register m:p: only 15 fluids fit in a block's four id "
                          "bits fluid=m:p"),
            1u);
  EXPECT_EQ(capture.count("could not register a fluid: a fluid named m:a is already registered fluid=m:a"), 1u);
}

}  // namespace
}  // namespace vossik_server::fluid
