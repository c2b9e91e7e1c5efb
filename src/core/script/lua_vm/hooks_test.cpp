/*
 * Tests the hook machinery of the Lua VM: how mods register per-hook callbacks, how runs over the
 * registered mods turn each handler's answer into a HookOutcome, how event tables are built, and
 * how hostile handlers are stopped. Each test builds a fresh VM with make_vm or LuaVm::create and
 * loads mods by their init code. It may call freeze, then drives run_hook, observe_hook,
 * run_owner_hook, run_hook_over or a typed event entry, and checks the outcome's proceed, reason,
 * drops and failures together with captured log lines. The second namespace times the host's walk
 * of a `drops` table through `__pairs` in thread CPU time, with the CPU limit set on the VM's
 * budget counter for the one run.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <limits>
#include <string>
#include <vector>

#include "core/log.hpp"
#include "core/script/budget.hpp"
#include "core/script/lua_vm.hpp"
#include "core/script/lua_vm/test_support.hpp"
#include "core/test_support/armed_call.hpp"
#include "core/test_support/log_capture.hpp"
#include "core/test_support/watchdog.hpp"

namespace vossik_core::script::lua_vm {
namespace {

using testing::error_of;
using testing::eval;
using testing::load;
using testing::make_vm;
using testing::named;

using Captured = vossik_core::test_support::LogCapture;
using vossik_core::test_support::log_lines;

// Every byte is derived from its index, so each call gives the same non-zero id and tests can
// compare it with `to_hex` of a second call.
identity::PlayerUuid player() {
  identity::PlayerUuid p;
  for (std::size_t i = 0; i < p.bytes.size(); ++i) p.bytes[i] = static_cast<std::uint8_t>(i * 7 + 0xa0);
  return p;
}

// Aborts instead of failing an expectation, because no caller can go on without the table; the
// optional's content is moved out so the caller holds the only reference.
TableRef event(LuaVm& vm) {
  auto table = vm.hook_event(player());
  if (!table) std::abort();
  return std::move(*table);
}

// Field `key` of the event table, through `show`.
std::string field(LuaVm& vm, const TableRef& table, const char* key) {
  // Stays empty if the protected call fails; that failure is reported by the EXPECT_TRUE around
  // it.
  std::string out;
  // Pushing and reading run inside binding::protect, so a Lua error becomes a false return rather
  // than unwinding the test. `show` renders strings quoted, so a seen of ab comes back as
  // "\"ab\"".
  EXPECT_TRUE(binding::protect(vm.lua(), [&](lua_State* L) {
    table.push(L);
    lua_getfield(L, -1, key);
    out = testing::show(L, -1);
  }));
  return out;
}

// Keeps the failing mods' names in order and drops their errors, so a case can compare against a
// plain list of names.
std::vector<std::string> hooks_failed_mods(const HookOutcome& outcome) {
  std::vector<std::string> out;
  for (const auto& [mod, error] : outcome.failures) out.push_back(mod);
  return out;
}

// A mod whose handler of `hook` notes its name in the event's `seen`, then runs `body`.
std::string handler(const std::string& hook, const std::string& name, const std::string& body) {
  // For example, handler("on_place", "a", "return false") gives
  // "game.register_on_place(function(e) e.seen = (e.seen or '') .. 'a' return false end)". The
  // note comes before `body`, so a mod that raises or refuses still leaves its letter, and the
  // letters in `seen` show which mods were asked and in what order.
  return "game.register_" + hook + "(function(e) e.seen = (e.seen or '') .. '" + name + "' " + body + " end)";
}

// ---- Registration ----

struct RefusalCase {
  // Printed with a failing expectation to tell the cases apart.
  const char* name;
  const char* setup;  // init.lua of mod `m`
  // Run as mod `m` by error_of after `setup` has loaded.
  const char* call;
  // The expected error text; "no error: nil" is what error_of gives for a call that succeeds.
  const char* want;
};

TEST(HookRegistration, Refusals) {
  const std::vector<RefusalCase> cases = {
      {"no callback", "", "game.register_on_place()",
       "bad argument #1 to `register_on_place`: error converting Lua nil to function"},
      {"options not a table", "", "game.register_on_use(print, 5)",
       "bad argument #2 to `register_on_use`: error converting Lua integer to table"},
      {"on_place twice", "game.register_on_place(print)", "game.register_on_place(print)",
       "mod `m` already registered `on_place`. One callback per hook per mod \u2014 combine them into one function."},
      {"unlisted on_use twice", "game.register_on_use(print) game.register_on_use(print, {materials = {'x'}})",
       "game.register_on_use(print)",
       "mod `m` already registered an unlisted `on_use` (one with no `materials`). `on_use` may be registered twice "
       "\u2014 once with `materials`, once without \u2014 and no more; combine your unlisted handlers into the one "
       "call."},
      {"listed on_use twice", "game.register_on_use(print, {materials = {'x'}})",
       "game.register_on_use(print, {materials = {'y'}})",
       "mod `m` already registered a listed `on_use` (one with `materials`). `on_use` may be registered twice "
       "\u2014 once with `materials`, once without \u2014 and no more; combine your listed handlers into the one "
       "call."},
      {"anywhere an integer", "", "game.register_on_use(print, {anywhere = 1})",
       "mod `m`: `anywhere` is true or false, not integer"},
      {"anywhere a float", "", "game.register_on_use(print, {anywhere = 1.5})",
       "mod `m`: `anywhere` is true or false, not number"},
      {"materials empty", "", "game.register_on_use(print, {materials = {}})",
       "mod `m`: `materials` names no blocks; leave it out to hear every use"},
      {"materials a string", "", "game.register_on_use(print, {materials = 'stone'})",
       "mod `m`: `materials` is a list of block ids, not string"},
      {"materials holding 7", "", "game.register_on_use(print, {materials = {'a', 7}})",
       "mod `m`: every entry of `materials` is a block id string"},
      {"materials with anywhere", "", "game.register_on_use(print, {materials = {'a'}, anywhere = true})",
       "mod `m`: `anywhere` is for the handler with no `materials` \u2014 a listed `on_use` is asked only at its "
       "blocks, never at nothing"},
      {"options on another hook", "", "game.register_on_chat(print, {})",
       "mod `m`: `register_on_chat` takes no options"},
      {"options used as a list", "", "game.register_on_use(print, {true})",
       "mod `m`: `register_on_use` has no option of type integer"},
      {"an unknown option", "", "game.register_on_use(print, {somewhere = true})",
       "mod `m`: `register_on_use` has no option `somewhere`"},
      {"nil options register", "", "game.register_on_chat(print, nil)", "no error: nil"},
      {"random tick without a function", "", "game.register_random_tick(0, 1)",
       "bad argument #2 to `register_random_tick`: error converting Lua integer to function"},
      {"random tick out of range", "", "game.register_random_tick(70000, print)", "material id 70000 is out of range"},
      {"random tick of a bare name", "game.register_block{id = 'grass'}", "game.register_random_tick('grass', print)",
       "no block registered with id `grass`"},
      {"random tick taken", "game.register_random_tick(500, print)", "game.register_random_tick(500, print)",
       "mod `m`: a random tick is already registered for that material; one handler per material"},
      {"tick without a function", "", "game.register_on_tick(3)",
       "bad argument #1 to `register_on_tick`: error converting Lua integer to function"},
  };
  // A fresh VM per case, so one case's registrations can never turn another's call into a
  // duplicate.
  for (const RefusalCase& c : cases) {
    LuaVm vm = make_vm();
    load(vm, "m", c.setup);
    EXPECT_EQ(error_of(vm, "m", c.call), c.want) << c.name;
  }
}

TEST(HookRegistration, TheWindowClosesAfterTheArgumentCheck) {
  LuaVm vm = make_vm();
  load(vm, "m", "");
  // After the freeze, a call of the wrong argument type still gets the argument error, while every
  // well-typed call gets "registration is closed", even one whose options would be refused before
  // the freeze (the empty `materials`). The type check comes before the window check, and the
  // option checks come after it.
  ASSERT_TRUE(vm.freeze());
  const std::vector<std::pair<const char*, const char*>> cases = {
      {"game.register_on_use(print, {materials = {}})", "mod `m`: registration is closed"},
      {"game.register_on_place(print, {})", "mod `m`: registration is closed"},
      {"game.register_on_place(5)", "bad argument #1 to `register_on_place`: error converting Lua integer to function"},
      {"game.register_random_tick(70000, print)", "mod `m`: registration is closed"},
      {"game.register_on_tick(print)", "mod `m`: registration is closed"},
      {"game.register_on_entity_step(print)", "mod `m`: registration is closed"},
      {"game.register_on_world_init(print)", "mod `m`: registration is closed"},
  };
  for (const auto& [call, want] : cases) EXPECT_EQ(error_of(vm, "m", call), want) << call;
  // None of the refused calls reached a list.
  EXPECT_EQ(named(vm, "vossik.users_scoped"), "{}");
  EXPECT_EQ(named(vm, "vossik.tickers"), "{}");
}

// The walk over a `materials` list is the host's work on the caller's budget: walking one
// prebuilt list again and again through refused registrations ends with the budget error.
TEST(HookRegistration, WalkingMaterialsIsCharged) {
  // The instruction budget is 2'000'000. One registration and 100 refused ones walk 20000 entries
  // each, about two million in all, so the budget runs out only if the host charges each entry it
  // walks.
  LuaVm vm = make_vm(2'000'000);
  auto loaded = vm.load_mod("m", R"(
    local t = {}
    for i = 1, 20000 do t[i] = 'b' end
    game.register_on_use(print, {materials = t})
    for i = 1, 100 do pcall(game.register_on_use, print, {materials = t}) end
    local x = 0
    for i = 1, 100000 do x = x + i end  -- well within the budget of uncharged work
  )",
                            "/nonexistent");
  // The load fails as a whole, and the error names the mod and its init.lua.
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error(), ScriptError(ScriptError::BudgetExceeded{"m", "init.lua"}));
}

TEST(HookRegistration, ListsAndSlots) {
  LuaVm vm = make_vm();
  load(vm, "m", R"(
    game.register_block{id = 'stone'}
    game.register_on_use(function() return 'listed' end, {materials = {'stone', 'other:ore', 'stone'}})
    game.register_on_place(print)
  )");
  load(vm, "n", "game.register_on_use(function() return 'plain' end, {anywhere = true})");
  load(vm, "o", "game.register_on_use(print, {anywhere = false})");
  // A bare name is qualified with the registering mod's id (`stone` becomes `m:stone`), a
  // qualified name is kept as given, and a repeated entry stays in the list in order.
  EXPECT_EQ(named(vm, "vossik.use_materials.m"), R"({1="m:stone",2="other:ore",3="m:stone"})");
  // A listed handler goes to users_scoped and unlisted ones to users. Only an unlisted handler
  // with `anywhere = true` also enters users_anywhere; `anywhere = false` is accepted and changes
  // nothing.
  EXPECT_EQ(named(vm, "vossik.users_scoped"), R"({1="m"})");
  EXPECT_EQ(named(vm, "vossik.users"), R"({1="n",2="o"})");
  EXPECT_EQ(named(vm, "vossik.users_anywhere"), R"({1="n"})");
  EXPECT_EQ(named(vm, "vossik.placers"), R"({1="m"})");
  // The listed handler is stored under `on_use.scoped`, so m's plain `on_use` slot stays empty.
  EXPECT_EQ(named(vm, "vossik.on_use.m"), "nil");
  EXPECT_EQ(named(vm, "vossik.on_use.scoped.m"), "function");

  // The use entry passes its own pairs: m's listed slot, then n's plain one.
  const TableRef table = event(vm);
  // The flag picks the slot for each mod: true asks m's listed handler, false n's plain one.
  const std::vector<std::pair<std::string, bool>> pairs = {{"m", true}, {"n", false}};
  const HookOutcome outcome = vm.run_hook_over("on_use", pairs, table, false);
  // m's string answer ends the run, so n's 'plain' never becomes the reason.
  EXPECT_EQ(outcome.reason, "listed");

  // The freeze warns once, of the block nobody registered.
  Captured captured;
  // `m:stone` was registered through register_block and draws no warning; only `other:ore` does.
  ASSERT_TRUE(vm.freeze());
  EXPECT_EQ(log_lines(), (std::vector<std::string>{
                             " WARN vossik_core::script::lua_vm: `register_on_use` lists a block nobody registered; "
                             "that entry is never asked mod_id=m block=other:ore"}));
}

TEST(HookRegistration, EveryHookIsInstalled) {
  LuaVm vm = make_vm();
  load(vm, "m", "");
  // Every registration function must be present on `game`; the chunk gathers the missing names, so
  // a failure prints them all.
  EXPECT_EQ(eval(vm, "m", R"(
    local names = {'register_on_dig_complete', 'register_on_dig_start', 'register_on_place', 'register_on_punch',
      'register_on_use', 'register_on_use_entity', 'register_on_fluid_flow', 'register_on_player_move',
      'register_on_dismount', 'register_on_player_join', 'register_on_player_leave', 'register_on_domain_exit',
      'register_on_domain_enter', 'register_random_tick', 'register_on_action', 'register_on_chat',
      'register_on_dialog_event', 'register_on_tick', 'register_on_entity_step', 'register_on_world_init'}
    local missing = ''
    for _, name in ipairs(names) do
      if type(game[name]) ~= 'function' then missing = missing .. name .. ' ' end
    end
    return missing)"),
            R"("")");
  // Hooks that take a bare callback, each with the list its registration lands in. Hooks with
  // options, a material or other lists are covered elsewhere.
  const std::vector<std::pair<const char*, const char*>> lists = {
      {"register_on_dig_complete", "vossik.diggers"},
      {"register_on_dig_start", "vossik.dig_starters"},
      {"register_on_punch", "vossik.punchers"},
      {"register_on_use_entity", "vossik.entity_users"},
      {"register_on_fluid_flow", "vossik.flowers"},
      {"register_on_player_move", "vossik.movers"},
      {"register_on_dismount", "vossik.dismounters"},
      {"register_on_player_join", "vossik.joiners"},
      {"register_on_player_leave", "vossik.leavers"},
      {"register_on_domain_exit", "vossik.domain_exiters"},
      {"register_on_domain_enter", "vossik.domain_enterers"},
      {"register_on_action", "vossik.actors"},
      {"register_on_chat", "vossik.chatters"},
      {"register_on_dialog_event", "vossik.dialogists"},
  };
  for (const auto& [function, list] : lists) {
    // `print` serves as a callback here; only the registration is checked.
    EXPECT_EQ(error_of(vm, "m", std::string("game.") + function + "(print)"), "no error: nil") << function;
    EXPECT_EQ(named(vm, list), R"({1="m"})") << function;
  }
}

// ---- Runs ----

struct AnswerCase {
  const char* name;
  // Appended after the seen note, as handler builds it.
  const char* a;  // the body of A's handler
  const char* b;
  // The letters expected in `e.seen` on the first run.
  const char* seen;
  bool proceed;
  // nullopt means no reason; an empty string means a silent refusal.
  std::optional<std::string> reason;
  // The mods expected to fail on the first run.
  std::vector<std::string> failed;
};

TEST(HookRun, AnswersOfTwoMods) {
  // nil and no answer go on, false ends the run with no reason, and any string ends it with that
  // string as the reason, the empty one included. true, a number, a function and a table without
  // `drops` go on. A raise is recorded as a failure, and the run goes on to b.
  const std::vector<AnswerCase> cases = {
      {"nil then false", "return nil", "return false", "ab", false, std::nullopt, {}},
      {"no answer then nothing", "", "", "ab", true, std::nullopt, {}},
      {"a string ends the run", "return 'not here'", "return false", "a", false, "not here", {}},
      {"the empty string refuses silently", "return ''", "", "a", false, "", {}},
      {"true goes on", "return true", "return 'b says no'", "ab", false, "b says no", {}},
      {"a number goes on", "return 5", "", "ab", true, std::nullopt, {}},
      {"a function goes on", "return print", "", "ab", true, std::nullopt, {}},
      {"a raise goes on", "error('boom')", "", "ab", true, std::nullopt, {"a"}},
      {"a table without drops goes on", "return {}", "return false", "ab", false, std::nullopt, {}},
  };
  // Before the freeze each run looks the handlers up by name; after it, the list is
  // resolved once and kept.
  for (const bool frozen : {false, true}) {
    for (const AnswerCase& c : cases) {
      LuaVm vm = make_vm();
      load(vm, "a", handler("on_place", "a", c.a));
      load(vm, "b", handler("on_place", "b", c.b));
      if (frozen) {
        ASSERT_TRUE(vm.freeze());
      }
      // A second run on the same VM shows what the first run's failure left behind.
      for (int run = 0; run < 2; ++run) {
        const TableRef table = event(vm);
        const HookOutcome outcome = vm.run_hook("on_place", "vossik.placers", table);
        const std::string name = std::string(c.name) + (frozen ? ", frozen" : "") + ", run " + std::to_string(run);
        // At the second run a failed A is skipped.
        const std::string seen = run == 1 && !c.failed.empty() ? std::string(c.seen).substr(1) : c.seen;
        EXPECT_EQ(field(vm, table, "seen"), "\"" + seen + "\"") << name;
        EXPECT_EQ(outcome.proceed, c.proceed) << name;
        EXPECT_EQ(outcome.reason, c.reason) << name;
        // A disabled mod is skipped, so it is reported as failed only on the run where it failed.
        EXPECT_EQ(hooks_failed_mods(outcome), run == 0 ? c.failed : std::vector<std::string>{}) << name;
        EXPECT_FALSE(outcome.drops) << name;
      }
    }
  }
}

TEST(HookRun, AFailingModIsDisabledLoggedAndSkippedAfterwards) {
  LuaVm vm = make_vm();
  load(vm, "a", handler("on_place", "a", "error('boom')"));
  load(vm, "b", handler("on_place", "b", ""));
  Captured captured;
  const TableRef first = event(vm);
  const HookOutcome outcome = vm.run_hook("on_place", "vossik.placers", first);
  // One failure: the raise in a. b still ran.
  ASSERT_EQ(outcome.failures.size(), 1u);
  const auto* runtime = outcome.failures[0].second.get_if<ScriptError::Runtime>();
  ASSERT_NE(runtime, nullptr);
  // The runtime error carries the hook's name as context, and its detail keeps the raised message.
  EXPECT_EQ(runtime->context, "on_place");
  EXPECT_NE(runtime->detail.find("boom"), std::string::npos);
  EXPECT_EQ(log_lines(), (std::vector<std::string>{
                             "ERROR vossik_core::script::lua_vm: disabling mod after a on_place failure; the action "
                             "is allowed to proceed mod_id=a error=mod `a` errored in on_place"}));
  // The disabled mod is recorded on the VM, which is what makes later runs skip it.
  EXPECT_EQ(vm.faulted_mods(), std::vector<std::string>{"a"});

  // Cleared so the second run can show it logs nothing.
  log_lines().clear();
  const TableRef second = event(vm);
  const HookOutcome again = vm.run_hook("on_place", "vossik.placers", second);
  // Only b is asked now; a's handler is not called at all.
  EXPECT_EQ(field(vm, second, "seen"), "\"b\"");
  EXPECT_TRUE(again.failures.empty());
  EXPECT_TRUE(log_lines().empty());
}

TEST(HookRun, ReasonsAreCutToWholeCharactersAndMadeUtf8) {
  // A reason is cut to at most 512 bytes at a character boundary, and invalid UTF-8 is replaced
  // with U+FFFD (bytes EF BF BD). A lead byte with nothing after it counts as invalid. 510 x plus
  // the two-byte character is exactly 512 bytes and is kept, while the trailing yy is cut.
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"return string.rep('x', 600)", std::string(512, 'x')},
      {"return string.rep('x', 512)", std::string(512, 'x')},
      // A two-byte character at bytes 511 and 512 does not fit.
      {"return string.rep('x', 511) .. '\\u{e9}' .. 'yy'", std::string(511, 'x')},
      {"return string.rep('x', 510) .. '\\u{e9}' .. 'yy'", std::string(510, 'x') + "\u00e9"},
      {"return 'ab\\xff'", "ab\xef\xbf\xbd"},
      {"return 'ab\\xc3'", "ab\xef\xbf\xbd"},
  };
  for (const auto& [body, want] : cases) {
    LuaVm vm = make_vm();
    // A string answer on `on_chat` refuses, so each case's text arrives as the reason.
    load(vm, "a", std::string("game.register_on_chat(function() ") + body + " end)");
    const TableRef table = event(vm);
    const HookOutcome outcome = vm.run_hook("on_chat", "vossik.chatters", table);
    EXPECT_FALSE(outcome.proceed) << body;
    EXPECT_EQ(outcome.reason, want) << body;
  }
}

struct DropsCase {
  const char* name;
  const char* a;
  const char* b;
  // nullopt when no answer gave valid drops; an empty list when one gave an empty table.
  std::optional<std::vector<std::pair<std::string, std::uint32_t>>> drops;
  std::vector<std::string> failed;
};

TEST(HookRun, Drops) {
  using Drops = std::vector<std::pair<std::string, std::uint32_t>>;
  // The later mod's drops replace the earlier ones wholesale, so a's stone is gone once b answers.
  // Bare keys are qualified with the answering mod's id, integer keys included (5 becomes a:5),
  // and the list is sorted by id. `stone` and `a:stone` both become a:stone and both entries are
  // kept. An answer the engine cannot read fails its mod and leaves the earlier mod's drops
  // standing. Drops are read through `__pairs`, and the answer's `drops` field through `__index`.
  const std::vector<DropsCase> cases = {
      {"the later answer replaces",
       "return {drops = {stone = 27}}",
       "return {drops = {['other:ore'] = 9}}",
       Drops{{"other:ore", 9}},
       {}},
      {"a bare and a qualified name stay apart",
       "return {drops = {stone = 3, ['a:stone'] = 1}}",
       "",
       Drops{{"a:stone", 1}, {"a:stone", 3}},
       {}},
      {"sorted by id",
       "return {drops = {zinc = 1, ['b:coal'] = 2, [5] = 4}}",
       "",
       Drops{{"a:5", 4}, {"a:zinc", 1}, {"b:coal", 2}},
       {}},
      {"an empty table drops nothing", "return {drops = {}}", "", Drops{}, {}},
      {"a negative count",
       "return {drops = {stone = 2}}",
       "return {drops = {stone = -1}}",
       Drops{{"a:stone", 2}},
       {"b"}},
      {"a count that is text",
       "return {drops = {stone = 2}}",
       "return {drops = {stone = 'many'}}",
       Drops{{"a:stone", 2}},
       {"b"}},
      {"drops a number", "return {drops = {stone = 2}}", "return {drops = 5}", Drops{{"a:stone", 2}}, {"b"}},
      {"a table key", "", "return {drops = {[{}] = 1}}", std::nullopt, {"b"}},
      {"through __pairs",
       "return {drops = setmetatable({}, {__pairs = function() "
       "return function(_, k) if k == nil then return 'ore', 4 end end, nil, nil end})}",
       "",
       Drops{{"a:ore", 4}},
       {}},
      {"through __index",
       "return setmetatable({}, {__index = function(_, k) return {gem = 1} end})",
       "",
       Drops{{"a:gem", 1}},
       {}},
  };
  for (const DropsCase& c : cases) {
    LuaVm vm = make_vm();
    load(vm, "a", std::string("game.register_on_dig_complete(function() ") + c.a + " end)");
    load(vm, "b", std::string("game.register_on_dig_complete(function() ") + c.b + " end)");
    Captured captured;
    const TableRef table = event(vm);
    const HookOutcome outcome = vm.run_hook("on_dig_complete", "vossik.diggers", table);
    // A dig_complete run goes on in every case, whatever the drops or failures.
    EXPECT_TRUE(outcome.proceed) << c.name;
    EXPECT_EQ(outcome.drops, c.drops) << c.name;
    EXPECT_EQ(hooks_failed_mods(outcome), c.failed) << c.name;
    if (!c.failed.empty()) {
      ASSERT_EQ(log_lines().size(), 1u) << c.name;
      // A failure to read drops is logged as an unreadable answer, unlike a raise, which is logged
      // as a failure.
      EXPECT_TRUE(log_lines()[0].starts_with(
          "ERROR vossik_core::script::lua_vm: disabling mod after a on_dig_complete answer the engine could not "
          "read; the action is allowed to proceed mod_id=b error=mod `b` errored in on_dig_complete"))
          << c.name << ": " << log_lines()[0];
    }
  }
}

TEST(HookRun, TheDropsErrorNamesTheConversion) {
  LuaVm vm = make_vm();
  load(vm, "a", "game.register_on_dig_complete(function() return {drops = {stone = -1}} end)");
  const TableRef table = event(vm);
  const HookOutcome outcome = vm.run_hook("on_dig_complete", "vossik.diggers", table);
  ASSERT_EQ(outcome.failures.size(), 1u);
  const auto* runtime = outcome.failures[0].second.get_if<ScriptError::Runtime>();
  ASSERT_NE(runtime, nullptr);
  // -1 does not fit an unsigned 32-bit count, and the detail says which conversion failed and what
  // shape `drops` must have.
  EXPECT_NE(runtime->detail.find("`drops` is a table of block id to units per block: error converting Lua integer "
                                 "to u32 (out of range)"),
            std::string::npos)
      << runtime->detail;
}

TEST(HookRun, ObservingHeedsOnlyTables) {
  LuaVm vm = make_vm();
  load(vm, "a", handler("on_player_move", "a", "return false"));
  load(vm, "b", handler("on_player_move", "b", "return 'stop'"));
  load(vm, "c", handler("on_player_move", "c", "return {drops = 5}"));
  load(vm, "d", handler("on_player_move", "d", "return {drops = {x = 1}}"));
  const TableRef table = event(vm);
  // An observed run asks every mod and ignores false and strings, so proceed stays true with no
  // reason. Only a table answer is read: c's unreadable `drops` fails c, and d's drops are kept.
  const HookOutcome outcome = vm.observe_hook("on_player_move", "vossik.movers", table);
  EXPECT_EQ(field(vm, table, "seen"), "\"abcd\"");
  EXPECT_TRUE(outcome.proceed);
  EXPECT_FALSE(outcome.reason);
  EXPECT_EQ(hooks_failed_mods(outcome), std::vector<std::string>{"c"});
  EXPECT_EQ(outcome.drops, (std::vector<std::pair<std::string, std::uint32_t>>{{"d:x", 1}}));
}

// False ends a join run as it does any other run, so b is never asked.
TEST(HookRun, AJoinHandlerAnsweringFalseEndsTheRun) {
  LuaVm vm = make_vm();
  load(vm, "a", handler("on_player_join", "a", "return false"));
  load(vm, "b", handler("on_player_join", "b", ""));
  const TableRef table = event(vm);
  const HookOutcome outcome = vm.run_hook("on_player_join", "vossik.joiners", table);
  EXPECT_FALSE(outcome.proceed);
  EXPECT_EQ(field(vm, table, "seen"), "\"a\"");
}

// A name that holds no table means no handlers, and the action is allowed.
TEST(HookRun, AListThatIsNoTableAllowsTheAction) {
  LuaVm vm = make_vm();
  const TableRef table = event(vm);
  const HookOutcome outcome = vm.run_hook("on_place", "vossik.nothing_here", table);
  EXPECT_TRUE(outcome.proceed);
  EXPECT_TRUE(outcome.failures.empty());
}

// ---- Event tables ----

TEST(HookEvents, PlayerAndDig) {
  LuaVm vm = make_vm();
  // 64 hex digits, which is how the player appears in event tables.
  const std::string hex = player().to_hex();
  ASSERT_EQ(hex.size(), 64u);
  // Fields in order: player, domain, x, y, z, material and a last field. That field's 1 renders as
  // brush="subnode"; its 3 yields no table at all.
  auto dig = vm.dig_event_table(vm::DigEvent{player(), "overworld", -4, 7, 300, 12, 1});
  ASSERT_TRUE(dig);
  std::string shown;
  ASSERT_TRUE(binding::protect(vm.lua(), [&](lua_State* L) {
    dig->push(L);
    shown = testing::show(L, -1);
  }));
  EXPECT_EQ(shown, R"({brush="subnode",domain="overworld",material=12,player=")" + hex + R"(",x=-4,y=7,z=300})");
  EXPECT_FALSE(vm.dig_event_table(vm::DigEvent{player(), "overworld", 0, 0, 0, 0, 3}));
}

TEST(HookEvents, FluidFlowDomainMovesAndActions) {
  LuaVm vm = make_vm();
  load(vm, "m", R"(
    game.register_block{id = 'sand'}
    local function show(v) return math.type(v) or tostring(v) end
    game.register_on_fluid_flow(function(e)
      return table.concat({e.fluid, show(e.volume), show(e.occupancy), show(e.units), tostring(e.block),
        tostring(e.meets), e.from.x .. '/' .. e.from.y .. '/' .. e.from.z, e.into.x .. '/' .. e.into.y .. '/' .. e.into.z,
        tostring(e.player)}, ' ')
    end)
    game.register_on_domain_exit(function(e) return false end)
    game.register_on_domain_enter(function(e)
      return math.type(e.entity) .. ' ' .. e.entity .. ' ' .. e.from .. ' ' .. e.to .. ' ' .. tostring(e.player)
    end)
    game.register_on_action(function(e) return e.player .. ' ' .. e.id .. ' ' .. tostring(e.pressed) end)
  )");
  // The id comes back as text and is parsed below to set the event's block.
  const std::string sand = eval(vm, "m", "return game.get_block_id('m:sand')");

  // With no `meets` and no block, both render as nil; the three numeric fields arrive as Lua
  // integers and the player as nil.
  vm::FluidFlowEvent flow{"m:water", std::nullopt, {1, -2, 3}, {1, -3, 3}, 9, 0b1011, 999};
  EXPECT_EQ(vm.fluid_flow(flow).reason, "m:water integer integer integer nil nil 1/-2/3 1/-3/3 nil");
  flow.meets = "m:lava";
  // The event carries a material id, and the handler sees the block's name `m:sand`.
  flow.block = static_cast<material::MaterialId>(std::stoi(sand));
  EXPECT_EQ(vm.fluid_flow(flow).reason, "m:water integer integer integer m:sand m:lava 1/-2/3 1/-3/3 nil");

  const HookOutcome exit = vm.run_domain_hook("on_domain_exit", "vossik.domain_exiters", {"overworld", "cave/1", 7});
  // False refuses the exit with no reason.
  EXPECT_FALSE(exit.proceed);
  EXPECT_FALSE(exit.reason);
  // The top bit set: the same 64 bits as a negative integer, not a float.
  const HookOutcome enter =
      vm.run_domain_hook("on_domain_enter", "vossik.domain_enterers", {"overworld", "cave/1", 0x8000000000000001ull});
  EXPECT_EQ(enter.reason, "integer -9223372036854775807 overworld cave/1 nil");

  // The handler's string answer echoes the player hex, the action id and the pressed flag.
  const HookOutcome pressed = vm.action(vm::ActionEvent{player(), "m:jump", true});
  EXPECT_EQ(pressed.reason, player().to_hex() + " m:jump true");
}

TEST(HookEvents, TheOwnerOnlyRunAsksOneMod) {
  LuaVm vm = make_vm();
  load(vm, "a", "game.register_on_dialog_event(function(e) e.seen = 'a' return true end)");
  load(vm, "b", "game.register_on_dialog_event(function(e) error('broken') end)");
  Captured captured;
  const TableRef table = event(vm);
  // Only the named mod is asked. Its true answer marks the event as taken.
  const HookOutcome a = vm.run_owner_hook("on_dialog_event", "a", table);
  EXPECT_TRUE(a.taken);
  EXPECT_TRUE(a.failures.empty());
  // A raise leaves the event not taken, fails b, and logs without the "allowed to proceed" part
  // that broadcast runs add.
  const HookOutcome b = vm.run_owner_hook("on_dialog_event", "b", table);
  EXPECT_FALSE(b.taken);
  EXPECT_EQ(hooks_failed_mods(b), std::vector<std::string>{"b"});
  EXPECT_EQ(log_lines(), (std::vector<std::string>{"ERROR vossik_core::script::lua_vm: disabling mod after a "
                                                   "on_dialog_event failure mod_id=b error=mod `b` errored in "
                                                   "on_dialog_event"}));
}

TEST(Refusal, PushesNilAndTheReason) {
  LuaVm vm = make_vm();
  std::string shown;
  ASSERT_TRUE(binding::protect(vm.lua(), [&](lua_State* L) {
    // Returns the count of values it pushed, two: nil and then the reason, so a binding can
    // `return refusal(...)` as its Lua result.
    EXPECT_EQ(refusal(L, "too far"), 2);
    shown = testing::show(L, -2) + " " + testing::show(L, -1);
  }));
  EXPECT_EQ(shown, "nil \"too far\"");
}

// ---- Hostile handlers ----

struct HostileCase {
  const char* name;
  const char* body;
  // The kind of error the hostile handler's failure must have.
  ScriptError::Kind kind;
};

TEST(HookRun, HostileHandlersAreDisabledAndTheOthersStillAsked) {
  const std::vector<HostileCase> cases = {
      {"an endless loop", "while true do end", ScriptError::Kind::BudgetExceeded},
      {"a raise", "error('no')", ScriptError::Kind::Runtime},
      {"a memory bomb", "local t = {} for i = 1, 1e9 do t[i] = string.rep('x', 4096) .. i end",
       ScriptError::Kind::OutOfMemory},
      {"an answer whose __index loops", "return setmetatable({}, {__index = function() while true do end end})",
       ScriptError::Kind::BudgetExceeded},
      {"drops whose __pairs loops", "return {drops = setmetatable({}, {__pairs = function() while true do end end})}",
       ScriptError::Kind::BudgetExceeded},
      {"drops whose iterator loops",
       "return {drops = setmetatable({}, {__pairs = function() "
       "return function() while true do end end end})}",
       ScriptError::Kind::BudgetExceeded},
      // Rendering the error runs its __tostring within the call, which the loop runs out: a call
      // that ran out failed for its budget, whatever error ended it.
      {"an error value whose __tostring loops",
       "error(setmetatable({}, {__tostring = function() while true do end end}))",
       ScriptError::Kind::BudgetExceeded},
      {"a yield at the top", "coroutine.yield(1)", ScriptError::Kind::Runtime},
      {"a registration after the freeze", "game.register_on_tick(print)", ScriptError::Kind::Runtime},
      {"a pcall around the endless loop", "pcall(function() while true do end end) while true do end",
       ScriptError::Kind::BudgetExceeded},
  };
  for (const HostileCase& c : cases) {
    // An 8 MiB memory limit and a 2'000'000-instruction budget for each call.
    auto created = LuaVm::create(8ull * 1024 * 1024, 2'000'000);
    ASSERT_TRUE(created);
    LuaVm vm = std::move(*created);
    load(vm, "h", std::string("game.register_on_place(function(e) ") + c.body + " end)");
    // `calls` is a global of mod g, read back below to count how often g ran.
    load(vm, "g", "calls = 0 game.register_on_place(function(e) calls = calls + 1 end)");
    // Frozen so the registration case fails at run time.
    ASSERT_TRUE(vm.freeze());
    const TableRef table = event(vm);
    const HookOutcome outcome = vm.run_hook("on_place", "vossik.placers", table);
    // Exactly one failure, h's, whatever stopped it. g is still asked in the same run.
    ASSERT_EQ(outcome.failures.size(), 1u) << c.name;
    EXPECT_EQ(outcome.failures[0].first, "h") << c.name;
    EXPECT_EQ(outcome.failures[0].second.kind(), c.kind) << c.name << ": " << outcome.failures[0].second.debug();
    // A hostile handler's failure never blocks the action.
    EXPECT_TRUE(outcome.proceed) << c.name;
    // The VM goes on: the next run asks g alone.
    const HookOutcome again = vm.run_hook("on_place", "vossik.placers", table);
    EXPECT_TRUE(again.failures.empty()) << c.name;
    // 2 means g ran in both runs, so stopping h left the VM usable.
    EXPECT_EQ(eval(vm, "g", "return calls"), "2") << c.name;
  }
}

}  // namespace
}  // namespace vossik_core::script::lua_vm

// The host's walks of the tables a mod hands it, through a hook answer's `drops`: every step
// of a `__pairs` iterator is charged and checks the stop, so an iterator that never ends (a
// native one, which runs no instruction) is stopped like a Lua loop, and what the walk copies
// out is counted against the call's memory.
namespace vossik_core::script::lua_vm::host_walks_test {
namespace {

using test_support::thread_cpu;
using test_support::Watchdog;
using vm::ScriptError;

// Extra CPU time allowed on slow builds when bounding a run's measured time.
constexpr auto SLOW_BUILD_SLACK = test_support::SLOW_BUILD_CPU_SLACK;

// The largest u32 as an instruction budget, so the count never stops a walk and only the clock or
// memory can.
constexpr std::uint32_t UNREACHED = std::numeric_limits<std::uint32_t>::max();
// The CPU limit set for one run in the timed test.
constexpr auto LIMIT = std::chrono::milliseconds(100);

// `drops` through a `__pairs` that answers math.modf as its iterator: modf(3, 0) answers
// 3, 0.0 for ever, without an instruction.
constexpr const char* NATIVE_ENDLESS =
    "return {drops = setmetatable({}, {__pairs = function() return math.modf, 3, 0 end})}";
// The same endless walk with an iterator written in Lua, which does run instructions.
constexpr const char* LUA_ENDLESS =
    "return {drops = setmetatable({}, {__pairs = function() return function() return 3, 0 end end})}";

struct DigRun {
  HookOutcome outcome;
  // Thread CPU time spent in the hook run alone.
  std::chrono::duration<double> cpu{};
};

// Asks mod "a" (whose on_dig_complete answers `answer`) in a VM of `memory` bytes and an
// instruction budget it never reaches, under the CPU limit `cpu_limit`.
DigRun dig(const std::string& answer, std::uint64_t memory, std::chrono::nanoseconds cpu_limit) {
  // Keeps the run's disable log out of the test output.
  vossik_core::test_support::LogCapture captured;
  auto created = LuaVm::create(memory, UNREACHED);
  if (!created) std::abort();
  LuaVm vm = std::move(*created);
  testing::load(vm, "a", "game.register_on_dig_complete(function() " + answer + " end)");
  identity::PlayerUuid player{};
  auto table = vm.hook_event(player);
  if (!table) std::abort();
  budget::counter_of(vm.lua())->cpu_limit = cpu_limit;
  DigRun run;
  // Measured around the run alone, so building the VM and loading the mod are not counted.
  const auto before = thread_cpu();
  run.outcome = vm.run_hook("on_dig_complete", "vossik.diggers", *table);
  run.cpu = thread_cpu() - before;
  budget::counter_of(vm.lua())->cpu_limit = budget::CPU_TIME_LIMIT;
  // The walk's copy is held outside the Lua heap and must be released, even when the walk fails.
  EXPECT_EQ(vm.native_memory(), 0u) << "what the walk held is given back";
  return run;
}

TEST(HostWalks, DropsThroughANativeEndlessPairsAreStoppedWithinTheLimit) {
  struct Row {
    const char* what;
    const char* answer;
  };
  const Row rows[] = {
      {"a native endless __pairs", NATIVE_ENDLESS},
      {"the control: an endless iterator written in Lua", LUA_ENDLESS},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    Watchdog watchdog(row.what, std::chrono::seconds(120));
    // 1 GiB of memory, so in this test the CPU limit, not memory, has to stop both walks.
    const DigRun run = dig(row.answer, 1024ull << 20, LIMIT);
    ASSERT_EQ(run.outcome.failures.size(), 1u);
    EXPECT_EQ(run.outcome.failures[0].second.kind(), ScriptError::Kind::BudgetExceeded)
        << run.outcome.failures[0].second.debug();
    EXPECT_FALSE(run.outcome.drops);
    // The run may pass the limit by up to 100 ms plus the slack, which covers the time between
    // checks.
    EXPECT_LT(run.cpu, LIMIT + std::chrono::milliseconds(100) + SLOW_BUILD_SLACK);
    // Prints the measured time so slow stops show up in the output.
    std::printf("%s: stopped after %.1f ms of CPU (limit %lld ms)\n", row.what, run.cpu.count() * 1e3,
                static_cast<long long>(LIMIT.count()));
  }
}

// With neither the count nor the clock in reach, what the walk copies out is what stops it:
// the copy is held against the VM's memory, and a walk that would pass it fails for memory.
// Control: a native `__pairs` that ends is read as before.
TEST(HostWalks, WhatADropsWalkCopiesIsCountedAgainstTheCallsMemory) {
  Watchdog watchdog("drops against memory", std::chrono::seconds(300));
  // 64 MiB and a 300 s CPU limit: the count and the clock are out of reach, so only memory can end
  // the native walk.
  const DigRun endless = dig(NATIVE_ENDLESS, 64ull << 20, std::chrono::seconds(300));
  ASSERT_EQ(endless.outcome.failures.size(), 1u);
  EXPECT_EQ(endless.outcome.failures[0].second.kind(), ScriptError::Kind::OutOfMemory)
      << endless.outcome.failures[0].second.debug();
  EXPECT_FALSE(endless.outcome.drops);

  // `next` over a two-entry table ends, and its entries come out qualified and sorted by id.
  const DigRun ends = dig("return {drops = setmetatable({}, {__pairs = function() return next, {stone = 2, ore = 1} end})}",
                       64ull << 20, std::chrono::seconds(300));
  EXPECT_TRUE(ends.outcome.failures.empty());
  EXPECT_EQ(ends.outcome.drops, (std::vector<std::pair<std::string, std::uint32_t>>{{"a:ore", 1}, {"a:stone", 2}}));
}

}  // namespace
}  // namespace vossik_core::script::lua_vm::host_walks_test
