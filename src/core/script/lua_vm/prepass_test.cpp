// The world pre-pass and stored maps: which pre-passes run and in what order, their budget,
// failures, and the maps that go in and come back out, past the memory limit too.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <tuple>
#include <vector>

#include "core/script/lua_vm.hpp"
#include "core/script/lua_vm/test_support.hpp"
#include "core/test_support/log_capture.hpp"

namespace vossik_core::script::lua_vm {
namespace {

using detgen::map::Map;
using testing::load;
using testing::make_vm;
using Capture = vossik_core::test_support::LogCapture;

Map filled(std::uint32_t side, float value, std::int32_t origin_x = 0) {
  Map m;
  m.side = side;
  m.scale = 4;
  m.origin_x = origin_x;
  m.samples.assign(std::size_t{side} * side, value);
  m.version = 7;
  return m;
}

// (mod, name, side, first sample, origin x), sorted: take_maps answers in no set order.
std::vector<std::tuple<std::string, std::string, std::uint32_t, float, std::int32_t>> summary(
    const std::vector<StoredMap>& maps) {
  std::vector<std::tuple<std::string, std::string, std::uint32_t, float, std::int32_t>> out;
  for (const auto& m : maps) out.emplace_back(m.mod_id, m.name, m.map.side, m.map.samples.at(0), m.map.origin_x);
  std::sort(out.begin(), out.end());
  return out;
}

TEST(WorldPrePass, FailingModIsDisabledAndTheOthersRun) {
  auto vm = make_vm();
  load(vm, "a", "game.register_on_world_init(function() ran = (ran or '') .. 'a' end)");
  load(vm, "b", "game.register_on_world_init(function() error('no rivers') end)");
  load(vm, "c", "game.register_on_world_init(function() ran = 'c' end)");
  ASSERT_TRUE(vm.freeze());
  Capture capture;
  auto failures = vm.world_init();
  ASSERT_TRUE(failures);
  ASSERT_EQ(failures->size(), 1u);
  EXPECT_EQ(failures->at(0).first, "b");
  EXPECT_EQ(failures->at(0).second.kind(), vm::ScriptError::Kind::Runtime);
  EXPECT_EQ(vm.faulted_mods(), std::vector<std::string>{"b"});
  EXPECT_EQ(testing::eval(vm, "a", "return ran"), "\"a\"");
  EXPECT_EQ(testing::eval(vm, "c", "return ran"), "\"c\"");
  EXPECT_EQ(capture.count("disabling mod after a world pre-pass failure"), 1u);
  EXPECT_EQ(capture.count("mod_id=b"), 1u);
}

TEST(WorldPrePass, SecondRegistrationRunsOnceAtTheFirstsPlace) {
  auto vm = make_vm();
  load(vm, "a",
       "game.register_on_world_init(function() order = (order or '') .. 'first' end)\n"
       "game.register_on_world_init(function() trace = (trace or '') .. 'a2 ' end)");
  load(vm, "b", "game.register_on_world_init(function() trace = (trace or '') .. 'b ' end)");
  ASSERT_TRUE(vm.freeze());
  EXPECT_EQ(testing::named(vm, "vossik.world_init"), "{1=\"a\",2=\"b\"}");
  ASSERT_TRUE(vm.world_init());
  EXPECT_EQ(testing::eval(vm, "a", "return trace"), "\"a2 \"");
  EXPECT_EQ(testing::eval(vm, "a", "return order"), "nil");
}

TEST(WorldPrePass, BudgetIsAThousandAndTwentyFourCalls) {
  EXPECT_EQ(LuaVm::pre_pass_budget(1'000), 1'024'000u);
  EXPECT_EQ(LuaVm::pre_pass_budget(4'194'303), 4'294'966'272u);
  EXPECT_EQ(LuaVm::pre_pass_budget(4'194'304), 4'294'967'295u);
  EXPECT_EQ(LuaVm::pre_pass_budget(20'000'000), 4'294'967'295u);

  // A pre-pass may spend far more than one call's budget, but not without end.
  auto vm = make_vm(1'000);
  load(vm, "long", "game.register_on_world_init(function() for i = 1, 100000 do end done = true end)");
  load(vm, "endless", "game.register_on_world_init(function() while true do end end)");
  ASSERT_TRUE(vm.freeze());
  auto failures = vm.world_init();
  ASSERT_TRUE(failures);
  ASSERT_EQ(failures->size(), 1u);
  EXPECT_EQ(failures->at(0).second.kind(), vm::ScriptError::Kind::BudgetExceeded);
  EXPECT_EQ(testing::eval(vm, "long", "return done"), "true");
}

TEST(StoredMaps, LoadKeepsTheLaterOfTwoEqualKeysAndTakeReturnsEveryMap) {
  auto vm = make_vm();
  load(vm, "m",
       "game.register_on_world_init(function()\n"
       "  game.map{name = 'made', side = 2}\n"
       "end)");
  ASSERT_TRUE(vm.freeze());
  EXPECT_TRUE(vm.take_maps().empty());
  std::vector<StoredMap> stored;
  stored.push_back({"m", "height", filled(4, 1.0f)});
  stored.push_back({"m", "height", filled(8, 2.0f)});
  stored.push_back({"other", "untouched", filled(2, 3.0f, -16)});
  vm.load_maps(std::move(stored));
  // game.map finds a loaded map only with matching side, scale and origins.
  EXPECT_EQ(testing::eval(vm, "m", "return game.map{name = 'height', side = 8, scale = 4}:side()"), "8");

  ASSERT_TRUE(vm.world_init());
  using Row = std::tuple<std::string, std::string, std::uint32_t, float, std::int32_t>;
  const std::vector<Row> expected = {
      {"m", "height", 8, 2.0f, 0}, {"m", "made", 2, 0.0f, 0}, {"other", "untouched", 2, 3.0f, -16}};
  const auto taken = vm.take_maps();
  EXPECT_EQ(summary(taken), expected);
  // Full copies: the version comes along, and the host keeps its own maps.
  for (const auto& m : taken) {
    if (m.name == "untouched") {
      EXPECT_EQ(m.map.version, 7u);
    }
  }
  EXPECT_EQ(summary(vm.take_maps()), expected);
}

// The world's maps are part of the world: a host installs every one of them even when they
// add up to more than its memory limit.
TEST(StoredMaps, LoadInstallsMapsPastTheMemoryLimit) {
  auto made = LuaVm::create(8ull * 1024 * 1024, 1'000'000);
  ASSERT_TRUE(made);
  LuaVm vm = std::move(*made);
  load(vm, "m", "");
  ASSERT_TRUE(vm.freeze());
  std::vector<StoredMap> stored;
  for (int i = 0; i < 3; ++i) stored.push_back({"m", "big" + std::to_string(i), filled(1024, float(i))});
  Capture capture;
  vm.load_maps(std::move(stored));
  EXPECT_EQ(capture.count("could not install a saved map"), 0u);
  EXPECT_GT(vm.memory_used(), vm.memory_limit());
  EXPECT_EQ(vm.take_maps().size(), 3u);
}

TEST(FluidIds, StoredForModsAndReplacedByTheNextCall) {
  auto vm = make_vm();
  load(vm, "m", "");
  ASSERT_TRUE(vm.freeze());
  EXPECT_EQ(testing::named(vm, "vossik.fluid_ids"), "nil");
  vm.set_fluid_ids({{"m:water", 1}, {"m:brine", 3}});
  EXPECT_EQ(testing::named(vm, "vossik.fluid_ids"), "{m:brine=3,m:water=1}");
  vm.set_fluid_ids({{"m:lava", 2}});
  EXPECT_EQ(testing::named(vm, "vossik.fluid_ids"), "{m:lava=2}");
}

}  // namespace
}  // namespace vossik_core::script::lua_vm
