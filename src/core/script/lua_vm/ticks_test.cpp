/*
 * Tests of the per-step handlers: tick handlers, entity steppers, world-init callbacks and random
 * ticks. Each test builds a fresh VM with make_vm, loads mods from source text with load, and
 * reads their globals back through eval. KeptGlobals holds a mod's globals after a fault makes the
 * host let go of them. The tests check three things: a repeat registration keeps one listing per
 * mod with the newer callback; a failing handler is logged, reported once and skipped afterwards
 * while other mods still run; and ids, dt and event fields reach Lua as integers.
 */
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/log.hpp"
#include "core/script/lua_vm.hpp"
#include "core/script/lua_vm/test_support.hpp"
#include "core/test_support/log_capture.hpp"

namespace vossik_core::script::lua_vm {
namespace {

using testing::eval;
using testing::KeptGlobals;
using testing::load;
using testing::make_vm;
using testing::named;

using Captured = vossik_core::test_support::LogCapture;
using vossik_core::test_support::log_lines;

// A mod that counts its tick calls in `calls` and keeps the last argument in `last`.
std::string ticker(const std::string& extra = "") {
  // The extra text runs after the counting, so a handler that errors or loops has already counted
  // the call. With dt 3, last becomes "integer3".
  return "calls, last = 0, nil game.register_on_tick(function(dt) calls = calls + 1 last = math.type(dt) .. dt " +
         extra + " end)";
}

// ---- Ticks ----

TEST(Tick, NoHandlersCallsNothing) {
  // An empty mod registers no ticker, so tick answers an empty failure list, not an error.
  LuaVm vm = make_vm();
  load(vm, "a", "");
  auto failures = vm.tick(1);
  ASSERT_TRUE(failures);
  EXPECT_TRUE(failures->empty());
}

TEST(Tick, AFailingHandlerIsDisabledAndTheOthersRun) {
  // Trace with a budget of 200,000. The first tick faults b after its count reaches 1. On the
  // second tick d's count reaches 2 and it loops until the budget runs out. The third tick, with
  // dt 3, runs only a and c. That gives counts a 3, b 1, c 3, d 2. Returning false or a string
  // changes nothing for a or c.
  LuaVm vm = make_vm(200'000);
  load(vm, "a", ticker("return false"));
  load(vm, "b", ticker("error('tick broke')"));
  load(vm, "c", ticker("return 'ignored'"));
  load(vm, "d", ticker("if calls == 2 then while true do end end"));
  // The host lets go of a faulted mod's globals; the test keeps every mod's to count calls.
  std::map<std::string, std::unique_ptr<KeptGlobals>> kept;
  // The globals are kept before any tick, while every mod still has an environment.
  for (const char* mod : {"a", "b", "c", "d"}) kept.emplace(mod, std::make_unique<KeptGlobals>(vm, mod));
  Captured captured;

  auto first = vm.tick(1);
  ASSERT_TRUE(first);
  // Only b fails on the first tick; d has not yet reached its loop.
  ASSERT_EQ(first->size(), 1u);
  EXPECT_EQ((*first)[0].first, "b");
  const auto* runtime = (*first)[0].second.get_if<ScriptError::Runtime>();
  ASSERT_NE(runtime, nullptr);
  EXPECT_EQ(runtime->mod_id, "b");
  EXPECT_EQ(runtime->context, "on_tick");
  EXPECT_NE(runtime->detail.find("tick broke"), std::string::npos);
  EXPECT_EQ(log_lines(), (std::vector<std::string>{"ERROR vossik_core::script::lua_vm: disabling mod after tick "
                                                   "failure mod_id=b error=mod `b` errored in on_tick"}));

  auto second = vm.tick(1);
  ASSERT_TRUE(second);
  // A budget overrun is reported as BudgetExceeded in the on_tick context, and only d fails this
  // tick, since b is no longer called.
  EXPECT_EQ(*second, (Failures{{"d", ScriptError::BudgetExceeded{"d", "on_tick"}}}));
  ASSERT_TRUE(vm.tick(3));
  for (const auto& [mod, calls] :
       std::vector<std::pair<const char*, const char*>>{{"a", "3"}, {"b", "1"}, {"c", "3"}, {"d", "2"}}) {
    EXPECT_EQ(kept.at(mod)->eval("return calls"), calls) << mod;
  }
  EXPECT_EQ(eval(vm, "a", "return last"), "\"integer3\"");
  // Both faulted mods are listed: b from the first tick and d from the second.
  EXPECT_EQ(vm.faulted_mods(), (std::vector<std::string>{"b", "d"}));
  // The host's own environment for b is gone, and only the kept copy could still read it.
  EXPECT_EQ(eval(vm, "b", "return calls"), "no environment");
}

TEST(Tick, ASecondRegistrationKeepsOneListingAndTheNewerCallback) {
  LuaVm vm = make_vm();
  load(vm, "a", R"(
    calls = ''
    game.register_on_tick(function() calls = calls .. 'old' end)
    game.register_on_tick(function() calls = calls .. 'new' end)
  )");
  // Two registrations by the same mod leave a single listing.
  EXPECT_EQ(named(vm, "vossik.tickers"), R"({1="a"})");
  ASSERT_TRUE(vm.tick(1));
  // Only the newer callback runs, so "old" never appears.
  EXPECT_EQ(eval(vm, "a", "return calls"), "\"new\"");
}

TEST(Tick, ListEntriesThatAreNoTextAreSkipped) {
  LuaVm vm = make_vm();
  load(vm, "a", ticker());
  // This puts a table at 2 and a second "a" at 3, after the registered "a" at 1. The table is
  // skipped and "a" is listed twice, so one tick calls its handler twice.
  ASSERT_TRUE(binding::protect(vm.lua(), [](lua_State* L) {
    binding::push_named(L, "vossik.tickers");
    lua_newtable(L);
    lua_rawseti(L, -2, 2);
    binding::push(L, "a");
    lua_rawseti(L, -2, 3);
  }));
  ASSERT_TRUE(vm.tick(1));
  EXPECT_EQ(eval(vm, "a", "return calls"), "2");
}

TEST(Tick, AListedModWithoutAHandlerIsAVmError) {
  LuaVm vm = make_vm();
  // This lists a mod that never registered a tick callback.
  ASSERT_TRUE(binding::protect(vm.lua(), [](lua_State* L) {
    binding::push_named(L, "vossik.tickers");
    binding::push(L, "ghost");
    lua_rawseti(L, -2, 1);
  }));
  auto failed = vm.tick(1);
  ASSERT_FALSE(failed);
  // The missing handler fails the whole tick with a VM error instead of faulting a mod.
  EXPECT_EQ(failed.error().kind(), ScriptError::Kind::Vm);
}

// ---- Entity steps ----

TEST(EntityStep, StopsAtTheFailingEntityAndSkipsTheModAfterwards) {
  // With ids 5, 9 and 12, the handler records each call before it errors on 9, so 12 is never
  // stepped.
  LuaVm vm = make_vm();
  load(vm, "m", R"(
    seen = ''
    game.register_on_entity_step(function(id, dt)
      seen = seen .. math.type(id) .. ':' .. id .. '/' .. math.type(dt) .. ':' .. dt .. ' '
      if id == 9 then error('stuck') end
    end)
  )");
  load(vm, "n", "game.register_on_entity_step(function() end)");
  KeptGlobals m(vm, "m");
  Captured captured;
  const std::vector<std::uint64_t> ids = {5, 9, 12};
  auto stepped = vm.entity_step("m", ids, 1);
  ASSERT_TRUE(stepped);
  ASSERT_TRUE(stepped->has_value());
  EXPECT_EQ((*stepped)->first, "m");
  const auto* runtime = (*stepped)->second.get_if<ScriptError::Runtime>();
  ASSERT_NE(runtime, nullptr);
  EXPECT_EQ(runtime->context, "on_entity_step");
  // Ids and dt both arrive as Lua integers.
  EXPECT_EQ(m.eval("return seen"), "\"integer:5/integer:1 integer:9/integer:1 \"");
  EXPECT_EQ(log_lines(), (std::vector<std::string>{"ERROR vossik_core::script::lua_vm: disabling mod after an "
                                                   "entity step failure mod_id=m error=mod `m` errored in "
                                                   "on_entity_step"}));

  // Faulted: nothing is called, though the mod is still listed.
  auto next = vm.entity_step("m", ids, 1);
  ASSERT_TRUE(next);
  EXPECT_FALSE(next->has_value());
  // Each record, such as "integer:5/integer:1 ", is 20 characters long, so 40 means the second
  // batch added nothing.
  EXPECT_EQ(m.eval("return #seen"), "40");
  // A fault does not remove the mod from the stepper list.
  EXPECT_EQ(vm.entity_steppers(), (std::vector<std::string>{"m", "n"}));
}

TEST(EntityStep, IdsKeepAllBitsAndEachCallHasItsOwnBudget) {
  // Eight calls of some 40,000 instructions come to about 320,000, over the budget of 100,000, yet
  // all succeed, since each call is armed with the budget on its own.
  LuaVm vm = make_vm(100'000);
  load(vm, "m", R"(
    seen = {}
    game.register_on_entity_step(function(id)
      seen[#seen + 1] = id
      local n = 0
      for i = 1, 20000 do n = n + i end  -- some 40,000 instructions per call
    end)
  )");
  const std::vector<std::uint64_t> ids = {0xFFFFFFFFFFFFFFFFull, 0x8000000000000000ull, 3, 4, 5, 6, 7, 8};
  auto stepped = vm.entity_step("m", ids, 1);
  ASSERT_TRUE(stepped);
  EXPECT_FALSE(stepped->has_value());
  // The two highest ids arrive with all their bits kept, as -1 and the most negative integer.
  EXPECT_EQ(eval(vm, "m", "return table.concat(seen, ',')"), "\"-1,-9223372036854775808,3,4,5,6,7,8\"");
}

TEST(EntityStep, NothingToDo) {
  LuaVm vm = make_vm();
  load(vm, "m", "calls = 0 game.register_on_entity_step(function() calls = calls + 1 end)");
  const std::vector<std::uint64_t> none;
  const std::vector<std::uint64_t> one = {1};
  // An empty id list calls nothing.
  auto empty = vm.entity_step("m", none, 1);
  ASSERT_TRUE(empty);
  EXPECT_FALSE(empty->has_value());
  // A mod with no step callback is not a failure, and m's handler is not called either.
  auto no_handler = vm.entity_step("other", one, 1);
  ASSERT_TRUE(no_handler);
  EXPECT_FALSE(no_handler->has_value());
  EXPECT_EQ(eval(vm, "m", "return calls"), "0");
}

TEST(EntityStep, ASecondRegistrationKeepsItsFirstPlaceAndTheNewerCallback) {
  LuaVm vm = make_vm();
  load(vm, "a", R"(
    got = ''
    game.register_on_entity_step(function() got = got .. 'old' end)
  )");
  load(vm, "b", "game.register_on_entity_step(function() end)");
  // Registering again after b is listed keeps a in first place, and the registration returns
  // nothing, shown as nil.
  EXPECT_EQ(testing::error_of(vm, "a", "game.register_on_entity_step(function() got = got .. 'new' end)"),
            "no error: nil");
  EXPECT_EQ(vm.entity_steppers(), (std::vector<std::string>{"a", "b"}));
  const std::vector<std::uint64_t> ids = {1};
  ASSERT_TRUE(vm.entity_step("a", ids, 1));
  EXPECT_EQ(eval(vm, "a", "return got"), "\"new\"");
}

TEST(WorldInit, OneListingPerModWithTheLastCallback) {
  LuaVm vm = make_vm();
  load(vm, "a", "game.register_on_world_init(print) game.register_on_world_init(function() return 2 end)");
  load(vm, "b", "game.register_on_world_init(print)");
  // a registered twice yet is listed once, ahead of b.
  EXPECT_EQ(named(vm, "vossik.world_init"), R"({1="a",2="b"})");
  int answer = 0;
  // Nothing here runs world init, so the stored callback is called directly. It is a's second one,
  // which returns 2.
  ASSERT_TRUE(binding::protect(vm.lua(), [&](lua_State* L) {
    binding::push_named(L, "vossik.on_world_init.a");
    lua_call(L, 0, 1);
    answer = static_cast<int>(lua_tointeger(L, -1));
  }));
  EXPECT_EQ(answer, 2);
}

// ---- Random ticks ----

TEST(RandomTick, RegistrationAndTheMaterialList) {
  LuaVm vm = make_vm();
  load(vm, "a", R"(
    game.register_random_tick(12, print)
    game.register_random_tick(3, print)
    game.register_random_tick(7, print)
    game.register_random_tick(500, print)
  )");
  load(vm, "b", "");
  // Material 7 already belongs to a, so b's registration is refused: there is one handler per
  // material across all mods.
  EXPECT_EQ(testing::error_of(vm, "b", "game.register_random_tick(7, print)"),
            "mod `b`: a random tick is already registered for that material; one handler per material");
  // The materials were registered as 12, 3, 7, 500, and the list comes back sorted.
  EXPECT_EQ(vm.random_tick_materials(), (std::vector<material::MaterialId>{3, 7, 12, 500}));
  // show sorts keys as text, so "12" comes before "3" and "500" before "7".
  EXPECT_EQ(named(vm, "vossik.random_tick_owners"), R"({12="a",3="a",500="a",7="a"})");
}

TEST(RandomTick, ByBlockIdAndTheEventTable) {
  LuaVm vm = make_vm();
  load(vm, "m", R"(
    local id = game.register_block{id = 'crop'}
    got = ''
    game.register_random_tick('m:crop', function(e)
      got = table.concat({math.type(e.x), e.x, math.type(e.y), e.y, math.type(e.z), e.z,
        math.type(e.material), e.material}, ' ')
      return false
    end)
  )");
  // The block is registered by its full id, and its numeric id is read back to compare with the
  // material list.
  const auto crop = static_cast<material::MaterialId>(std::stoi(eval(vm, "m", "return game.get_block_id('m:crop')")));
  EXPECT_EQ(vm.random_tick_materials(), std::vector<material::MaterialId>{crop});
  // The event is x 10, y -20, z 30 and the crop's id. The handler's false return still leaves
  // proceed true.
  const HookOutcome outcome = vm.random_tick({10, -20, 30, crop});
  EXPECT_TRUE(outcome.proceed);
  EXPECT_TRUE(outcome.failures.empty());
  EXPECT_EQ(eval(vm, "m", "return got"), "\"integer 10 integer -20 integer 30 integer " + std::to_string(crop) + "\"");

  // No handler for the material: nothing happens.
  EXPECT_TRUE(vm.random_tick({0, 0, 0, 999}).failures.empty());
}

TEST(RandomTick, AFailureFaultsTheOwnerForAllItsMaterials) {
  LuaVm vm = make_vm();
  load(vm, "m", R"(
    calls = 0
    game.register_random_tick(4, function() calls = calls + 1 error('wilted') end)
    game.register_random_tick(5, function() calls = calls + 1 end)
  )");
  KeptGlobals m(vm, "m");
  Captured captured;
  // Material 4's handler counts the call, then errors, which faults m.
  const HookOutcome outcome = vm.random_tick({0, 0, 0, 4});
  ASSERT_EQ(outcome.failures.size(), 1u);
  EXPECT_EQ(outcome.failures[0].first, "m");
  const auto* runtime = outcome.failures[0].second.get_if<ScriptError::Runtime>();
  ASSERT_NE(runtime, nullptr);
  EXPECT_EQ(runtime->context, "random_tick");
  EXPECT_EQ(log_lines(), (std::vector<std::string>{"ERROR vossik_core::script::lua_vm: disabling mod after a "
                                                   "random_tick failure mod_id=m error=mod `m` errored in "
                                                   "random_tick"}));
  // Material 5 has a working handler, but its owner m is faulted, so it is not called and calls
  // stays 1.
  EXPECT_TRUE(vm.random_tick({0, 0, 0, 5}).failures.empty());
  EXPECT_EQ(m.eval("return calls"), "1");
  // Both materials stay in the list after the fault.
  EXPECT_EQ(vm.random_tick_materials(), (std::vector<material::MaterialId>{4, 5}));
}

}  // namespace
}  // namespace vossik_core::script::lua_vm
