// The join, move and chat entries as two mods' handlers meet them: the event tables, how
// each answer decides the outcome and who is asked next, and an event table that cannot be
// built.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/script/lua_vm.hpp"
#include "core/script/lua_vm/test_support.hpp"

namespace vossik_core::script::lua_vm {
namespace {

using testing::eval;
using testing::load;
using testing::make_vm;

// The one player every event here names; handlers see it as its hex text, which the expected
// records build from to_hex().
const identity::PlayerUuid PLAYER{{0xAB, 0x01}};

// A mod whose `hook` handler appends its id and the event's fields to the global `heard`
// (a list shared through the registry) and then runs `body`.
std::string mod_source(const std::string& hook, const std::string& id, const std::string& body) {
  // Keys are sorted before printing so a record does not depend on table traversal order, and a
  // table value, which here can only be `from`, prints as {x,y,z}. HEARD is a global of whichever
  // mod runs the handler, so heard(vm, "b") reads only b's record. The record is written before
  // `body` runs, so a handler that refuses or raises is still recorded.
  return "game.register_" + hook + "(function(e) local t = {} for k, v in pairs(e) do t[#t + 1] = k end " +
         "table.sort(t) local r = {} for _, k in ipairs(t) do local v = e[k] " +
         "if type(v) == 'table' then v = '{' .. v.x .. ',' .. v.y .. ',' .. v.z .. '}' end " +
         "r[#r + 1] = k .. '=' .. tostring(v) end " + "HEARD = (HEARD or '') .. '" + id +
         "(' .. table.concat(r, ' ') .. ')' " + body + " end)";
}

// What mod `id` heard so far.
std::string heard(LuaVm& vm, const std::string& id) { return eval(vm, id, "return HEARD"); }

// Only the mod ids, in the order failures lists them, so a case can compare them against a plain
// vector.
std::vector<std::string> failed(const HookOutcome& outcome) {
  std::vector<std::string> out;
  for (const auto& [mod, error] : outcome.failures) out.push_back(mod);
  return out;
}

// One mod registers all three hooks, so the record shows the events in call order; no handler
// answers, so each call proceeds.
TEST(PlayerEvents, EachEntryFillsItsTable) {
  LuaVm vm = make_vm();
  load(vm, "a",
       mod_source("on_player_join", "j", "") + "\n" + mod_source("on_player_move", "m", "") + "\n" +
           mod_source("on_chat", "c", ""));
  const std::string hex = PLAYER.to_hex();
  EXPECT_TRUE(vm.player_join(vm::JoinEvent{PLAYER, "ada"}).proceed);
  // A `from` position makes the table carry a `from` key with its own x, y and z.
  EXPECT_TRUE(vm.player_move(vm::MoveEvent{PLAYER, "m:cave", 1, -2, 3, coords::BlockPos{1, -1, 3}}).proceed);
  // No `from` leaves the key out entirely, as the second m(...) record shows.
  EXPECT_TRUE(vm.player_move(vm::MoveEvent{PLAYER, "overworld", 4, 5, 6, std::nullopt}).proceed);
  EXPECT_TRUE(vm.chat(vm::ChatEvent{PLAYER, "hello"}).proceed);
  // eval hands back HEARD as a quoted Lua string, hence the outer quotes.
  EXPECT_EQ(heard(vm, "a"), "\"j(name=ada player=" + hex + ")m(domain=m:cave from={1,-1,3} player=" + hex +
                                " x=1 y=-2 z=3)m(domain=overworld player=" + hex + " x=4 y=5 z=6)c(player=" + hex +
                                " text=hello)\"");
}

// Each case runs twice, once through chat and once through join, which answer alike. b is
// registered after a, so whether b was asked shows whether a's answer stopped the chain.
TEST(PlayerEvents, ChatAndJoinAnswersDecideWhoIsAskedNext) {
  struct Case {
    const char* why;
    std::string a;  // the first mod's handler body
    bool b_asked;
    bool proceed;
    std::optional<std::string> reason;
    std::vector<std::string> failures;
  };
  // false and any string refuse and stop the chain, and a string becomes the reason; the empty
  // string still refuses, with "" rather than no reason. Any other answer lets the event go on,
  // and a raise counts as a failure of that mod without stopping the next.
  const Case cases[] = {
      {"false refuses without a reason", "return false", false, false, std::nullopt, {}},
      {"a string is the reason", "return 'not here'", false, false, "not here", {}},
      {"the empty string refuses silently", "return ''", false, false, "", {}},
      {"nil goes on", "return nil", true, true, std::nullopt, {}},
      {"true goes on", "return true", true, true, std::nullopt, {}},
      {"a number goes on", "return 7", true, true, std::nullopt, {}},
      {"a raise faults the mod, the next still runs", "error('boom')", true, true, std::nullopt, {"a"}},
  };
  for (const char* hook : {"on_chat", "on_player_join"}) {
    for (const auto& c : cases) {
      // A fresh VM per case keeps faults and HEARD from one case out of the next.
      LuaVm vm = make_vm();
      load(vm, "a", mod_source(hook, "a", c.a));
      load(vm, "b", mod_source(hook, "b", ""));
      ASSERT_TRUE(vm.freeze());
      const HookOutcome outcome = std::string(hook) == "on_chat" ? vm.chat(vm::ChatEvent{PLAYER, "hi"})
                                                                 : vm.player_join(vm::JoinEvent{PLAYER, "ada"});
      const std::string why = std::string(hook) + ": " + c.why;
      EXPECT_EQ(outcome.proceed, c.proceed) << why;
      EXPECT_EQ(outcome.reason, c.reason) << why;
      EXPECT_EQ(failed(outcome), c.failures) << why;
      EXPECT_FALSE(outcome.drops) << why;
      // heard reads b's HEARD, which stays nil unless b's handler ran.
      EXPECT_EQ(heard(vm, "b") != "nil", c.b_asked) << why;
      // The mods whose handlers raised are the ones the VM lists as faulted.
      EXPECT_EQ(vm.faulted_mods(), c.failures) << why;
    }
  }
}

// A move goes through observe_hook: a refusal, a reason or a raise from a leaves the event going
// on and b still asked. Only the raise shows up, as one failure.
TEST(PlayerEvents, AMoveAsksEveryModAndRefusesNothing) {
  for (const char* answer : {"return false", "return 'no'", "error('boom')"}) {
    LuaVm vm = make_vm();
    load(vm, "a", mod_source("on_player_move", "a", answer));
    load(vm, "b", mod_source("on_player_move", "b", ""));
    const HookOutcome outcome = vm.player_move(vm::MoveEvent{PLAYER, "overworld", 0, 0, 0, std::nullopt});
    EXPECT_TRUE(outcome.proceed) << answer;
    EXPECT_FALSE(outcome.reason) << answer;
    EXPECT_NE(heard(vm, "b"), "nil") << answer;
    EXPECT_EQ(failed(outcome).size(), std::string(answer).starts_with("error") ? 1u : 0u) << answer;
  }
}

// The VM is made with 8 MiB as its first limit, half the 16 MiB text sent below, so an event table
// holding that text cannot be built.
TEST(PlayerEvents, AnEventTableThatCannotBeBuiltAsksNobody) {
  auto made = LuaVm::create(8ull * 1024 * 1024, 20'000'000);
  ASSERT_TRUE(made);
  LuaVm vm = std::move(*made);
  // Both handlers refuse, so an outcome that proceeds can only mean no handler was asked.
  load(vm, "a", mod_source("on_player_join", "a", "return false") + "\n" + mod_source("on_chat", "a", "return false"));
  const std::string huge(16u * 1024 * 1024, 'n');
  for (const HookOutcome& outcome :
       {vm.player_join(vm::JoinEvent{PLAYER, huge}), vm.chat(vm::ChatEvent{PLAYER, huge})}) {
    EXPECT_TRUE(outcome.proceed);
    EXPECT_FALSE(outcome.reason);
    EXPECT_TRUE(outcome.failures.empty());
  }
  // a's HEARD is still nil: neither handler ran.
  EXPECT_EQ(heard(vm, "a"), "nil");
  EXPECT_TRUE(vm.faulted_mods().empty());
  // After the failed builds a small event is built and a's refusal comes through, so the VM is
  // still usable.
  EXPECT_FALSE(vm.player_join(vm::JoinEvent{PLAYER, "ada"}).proceed) << "a table that fits is built again";
}

}  // namespace
}  // namespace vossik_core::script::lua_vm
