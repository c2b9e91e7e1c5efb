// Input actions and player settings: what register_action stores, what game.setting answers
// from a player's answers and the declared defaults, and which answers the host keeps; and
// which mistake a late registration or a chat line reports first.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <string>
#include <vector>

#include "core/identity.hpp"
#include "core/script/lua_vm.hpp"
#include "core/script/lua_vm/test_support.hpp"

namespace vossik_core::script::lua_vm {
namespace {

using testing::entry;
using testing::error_of;
using testing::eval;
using testing::load;
using testing::make_vm;
using testing::named;

// An id whose bytes are all 0xab except the first, which is `first`, so each number gives a
// different player.
identity::PlayerUuid player(std::uint8_t first) {
  identity::PlayerUuid id;
  id.bytes.fill(0xab);
  id.bytes[0] = first;
  return id;
}

TEST(RegisterAction, AppendsEveryCallInOrder) {
  LuaVm vm = make_vm();
  // A bare id is stored qualified with the registering mod, so both calls yield m:jump. The second
  // is appended beside the first rather than replacing it, and fields left out, such as
  // description, are absent from the stored entry.
  load(vm, "m", R"(
    game.register_action{id = 'jump'}
    game.register_action{id = 'm:jump', description = 'Jump higher', default_key = 'Space'}
  )");
  EXPECT_EQ(named(vm, "vossik.actions"),
            "{1={id=\"m:jump\",mod_id=\"m\"},2={default_key=\"Space\",description=\"Jump higher\",id=\"m:jump\","
            "mod_id=\"m\"}}");
  struct Case {
    const char* name;
    const char* call;
    const char* want;
  };
  // Each rejected call leaves vossik.actions as it was, which the two entries read back after the
  // freeze confirm.
  const Case cases[] = {
      {"another namespace", "game.register_action{id = 'other:jump'}",
       "mod `m` may not register into namespace `other`: a mod owns only its own id as a namespace"},
      {"no id", "game.register_action{}", "error converting Lua nil to string"},
      {"a description that is no text", "game.register_action{id = 'x', description = {}}",
       "error converting Lua table to string"},
      {"not a table", "game.register_action('jump')",
       "bad argument #1 to `register_action`: error converting Lua string to table"},
  };
  for (const Case& c : cases) EXPECT_EQ(error_of(vm, "m", c.call), c.want) << c.name;
  // Freezing closes registration, and after it every register_action call is refused.
  ASSERT_TRUE(vm.freeze());
  EXPECT_EQ(error_of(vm, "m", "game.register_action{id = 'late'}"), "mod `m`: registration is closed");
  // The host's copy holds the same two entries; vm::Action is built here as id, description,
  // owning mod, default key.
  const auto actions = vm.registered_actions();
  ASSERT_EQ(actions.size(), 2u);
  EXPECT_EQ(actions[1], (vm::Action{"m:jump", "Jump higher", "m", "Space"}));
}

// Mod `m` declares the toggle m:nameplates (default on) and the choice m:difficulty (default
// "ordinary"); game.setting is asked from mod `reader`.
class Setting : public ::testing::Test {
 protected:
  // A setting without options is a toggle and one with options is a choice. Both defaults are 1,
  // which reads as true for the toggle and as 'ordinary' for the choice, so choice answers index
  // the options from 0.
  void SetUp() override {
    load(vm_, "m", R"(
      game.register_setting{id = 'nameplates', default = 1}
      game.register_setting{id = 'difficulty', options = {'gentle', 'ordinary', 'unfair'}, default = 1}
    )");
    // An empty second mod, so game.setting is asked from outside the declaring mod and must use
    // qualified ids.
    load(vm_, "reader", "");
    ASSERT_TRUE(vm_.freeze());
  }
  // `who` is the player's hex text; the answer comes back printed, with strings in quotes.
  std::string ask(const std::string& who, const std::string& id) {
    return eval(vm_, "reader", "return game.setting('" + who + "', '" + id + "')");
  }
  LuaVm vm_ = make_vm();
};

// The cases share one player and run in order, so each answer stays until the next one for the
// same id, and the choice's default is asked before any difficulty answer is sent. A toggle reads
// any nonzero answer as true (5 gives true), and a choice answer past the last option reads as the
// last one (9 of three options gives 'unfair').
TEST_F(Setting, AnswersFollowThePlayersChoiceOrTheDefault) {
  const auto p = player(1);
  const std::string hex = p.to_hex();
  struct Case {
    const char* name;
    const char* id;
    std::optional<std::uint32_t> answer;  // sent before asking, when set
    const char* want;
  };
  const Case cases[] = {
      {"a toggle's default", "m:nameplates", std::nullopt, "true"},
      {"a toggle answered 0", "m:nameplates", 0, "false"},
      {"a toggle answered 5", "m:nameplates", 5, "true"},
      {"a choice's default", "m:difficulty", std::nullopt, "\"ordinary\""},
      {"a choice answered 2", "m:difficulty", 2, "\"unfair\""},
      {"a choice answered past its end", "m:difficulty", 9, "\"unfair\""},
      {"a choice answered 0", "m:difficulty", 0, "\"gentle\""},
  };
  for (const Case& c : cases) {
    if (c.answer) vm_.set_player_setting(p, c.id, *c.answer);
    EXPECT_EQ(ask(hex, c.id), c.want) << c.name;
  }
}

TEST_F(Setting, WhatNoDeclaredSettingOrNoAnswerReads) {
  const auto p = player(2);
  vm_.set_player_setting(p, "m:nameplates", 0);
  vm_.set_player_setting(p, "m:difficulty", 2);
  // The same id in uppercase hex; asking with it finds none of the answers just sent and falls
  // back to the default.
  std::string upper = p.to_hex();
  std::transform(upper.begin(), upper.end(), upper.begin(), [](unsigned char ch) { return std::toupper(ch); });
  EXPECT_EQ(ask(upper, "m:nameplates"), "true") << "answers are kept under the lowercase form";
  // player(3) never had an answer, so each setting reads its declared default.
  EXPECT_EQ(ask(player(3).to_hex(), "m:difficulty"), "\"ordinary\"") << "a player who never connected";
  // A bare name is not qualified with the asking mod or any other, so it names no setting.
  EXPECT_EQ(ask(p.to_hex(), "nameplates"), "nil") << "a bare name is never qualified";
  EXPECT_EQ(ask(p.to_hex(), "m:unknown"), "nil");
  // Each argument is converted to text, and the message names the argument that failed.
  EXPECT_EQ(error_of(vm_, "reader", "game.setting(nil, 'm:nameplates')"),
            "bad argument #1 to `setting`: error converting Lua nil to string");
  EXPECT_EQ(error_of(vm_, "reader", "game.setting('x')"),
            "bad argument #2 to `setting`: error converting Lua nil to string");
}

TEST_F(Setting, UndeclaredAnswersAreNotKeptAndDoNotGrowTheState) {
  const auto p = player(4);
  // An answer for an id no mod declared is dropped outright; not even an empty entry for the
  // player appears.
  vm_.set_player_setting(p, "m:never_declared", 1);
  EXPECT_EQ(named(vm_, "vossik.answers"), "{}");
  EXPECT_EQ(ask(p.to_hex(), "m:never_declared"), "nil");

  // A full collection before each measurement keeps leftover garbage out of the comparison.
  lua_gc(vm_.lua(), LUA_GCCOLLECT);
  const std::uint64_t before = vm_.memory_used();
  for (int i = 0; i < 10'000; ++i) {
    // Each id is distinct and about 110 bytes long, and none is declared.
    vm_.set_player_setting(p, "m:answer_" + std::to_string(i) + std::string(100, 'x'), static_cast<std::uint32_t>(i));
  }
  lua_gc(vm_.lua(), LUA_GCCOLLECT);
  // None of those answers made an entry for the player.
  EXPECT_EQ(entry(vm_, "vossik.answers", p.to_hex()), "nil");
  // 10,000 kept answers of 110-byte ids would take well over a megabyte.
  EXPECT_LT(vm_.memory_used(), before + 4096);

  // A declared id creates the player's entry, holding just that answer.
  vm_.set_player_setting(p, "m:nameplates", 0);
  EXPECT_EQ(entry(vm_, "vossik.answers", p.to_hex()), "{m:nameplates=0}");
}

// Answers are checked against the settings declared at the moment they arrive, even before the
// freeze. m:later is dropped because no mod has declared it (n's `later` becomes n:later, not
// m:later), while n:later and m:early are both declared by the time they are sent.
TEST(SettingBeforeTheFreeze, DeclaredIdsAreReadAsTheyStand) {
  LuaVm vm = make_vm();
  load(vm, "m", "game.register_setting{id = 'early'}");
  const auto p = player(5);
  vm.set_player_setting(p, "m:later", 1);
  load(vm, "n", "game.register_setting{id = 'later'}");
  vm.set_player_setting(p, "n:later", 1);
  vm.set_player_setting(p, "m:early", 1);
  EXPECT_EQ(entry(vm, "vossik.answers", p.to_hex()), "{m:early=1,n:later=1}");
}

// Which mistake a call reports when it makes several: a registration after the freeze hears
// that registration is closed whatever its argument, and a call naming a player reads the
// player before anything else.
TEST(ArgumentOrder, AfterTheFreezeTheWindowIsLookedAtFirst) {
  LuaVm vm = make_vm();
  load(vm, "m", "");
  ASSERT_TRUE(vm.freeze());
  struct Case {
    const char* name;
    std::string call;
    std::string want;
  };
  const std::string closed = "mod `m`: registration is closed";
  // What chat_to raises for a player text that is not an id in hex.
  const std::string player = "chat_to takes a player UUID in hex, as a hook event reports one";
  // 64 hex digits, accepted as a player id.
  const std::string valid = "'" + std::string(64, 'a') + "'";
  // Every call, whatever is wrong with its argument, hears only that registration is closed, so
  // the closed window is checked before the argument is read.
  const Case cases[] = {
      {"an action without a table", "game.register_action('jump')", closed},
      {"an action without an id", "game.register_action{}", closed},
      {"a sky without a table", "game.register_sky(42)", closed},
      {"a sky with an unknown field", "game.register_sky{bogus = 1}", closed},
      {"clouds without a table", "game.register_clouds('grey')", closed},
      {"clouds with an unknown field", "game.register_clouds{bogus = 1}", closed},
  };
  for (const Case& c : cases) EXPECT_EQ(error_of(vm, "m", c.call), c.want) << c.name;

  // chat_to is no registration: it works after the freeze and reads its player first.
  const Case chats[] = {
      {"a table for the player and the line", "game.chat_to({}, {})",
       "bad argument #1 to `chat_to`: error converting Lua table to string"},
      {"no player and a table for the line", "game.chat_to('nobody', {})", player},
      {"a player and a table for the line", "game.chat_to(" + valid + ", {})",
       "bad argument #2 to `chat_to`: error converting Lua table to string"},
  };
  // The three cases show the order: argument 1 is converted to text, then parsed as a player, and
  // only then is argument 2 converted.
  for (const Case& c : chats) EXPECT_EQ(error_of(vm, "m", c.call), c.want) << c.name;
  // A well-formed call raises nothing; error_of reports that along with the call's answer, false,
  // since this VM has no server attached.
  EXPECT_EQ(error_of(vm, "m", "game.chat_to(" + valid + ", 'hello')"), "no error: false") << "no server to tell";
}

}  // namespace
}  // namespace vossik_core::script::lua_vm
