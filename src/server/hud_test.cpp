// The HUD functions of the `game` table over the server's HUD object and a real transport
// state with one joined player: what a set becomes on the wire, the texts of the refusals,
// the answers for an absent player and an empty slot, and a chat line that cannot be queued.
#include "server/hud.hpp"

#include <gtest/gtest.h>

#include <string>
#include <variant>

#include "core/proto/error.hpp"
#include "core/script/lua_vm/test_support.hpp"

namespace vossik_server::hud {
namespace {

namespace vmtest = vossik_core::script::lua_vm::testing;
namespace server = vossik_core::proto::server;
using transport::endpoint::PlayerSlot;
using vossik_core::identity::PlayerUuid;

// Only byte 0 varies, so ADA, BOB and OPERATOR differ there, as 1, 2 and 7.
PlayerUuid player(std::uint8_t n) {
  PlayerUuid p;
  p.bytes[0] = n;
  return p;
}

const PlayerUuid ADA = player(1);       // joined
const PlayerUuid BOB = player(2);       // never joined
const PlayerUuid OPERATOR = player(7);  // configured, offline

// A server's transport state with Ada joined, and a VM whose mod "m" reaches it.
class Hud : public ::testing::Test {
 protected:
  // Only Ada claims a slot, so she alone is online. Bob never joins, and the operator is
  // configured but offline. The mod gets ADA and BOB as hex-string globals, the form its `game`
  // calls take.
  void SetUp() override {
    transport::endpoint::Startup s;
    s.control = std::make_shared<sim::Control>();
    s.max_players = 4;
    s.material_map = vossik_core::persist::MaterialMap::identity(4);
    s.operators = {OPERATOR};
    shared = transport::endpoint::Shared::create(std::move(s));
    slot = PlayerSlot::claim(shared, ADA, "ada");
    ASSERT_TRUE(slot);
    vmtest::load(vm, "m", "ADA = '" + ADA.to_hex() + "' BOB = '" + BOB.to_hex() + "'");
    vm.set_hud_access(std::make_shared<Shared>(shared));
  }
  std::string eval(const std::string& lua) { return vmtest::eval(vm, "m", lua); }
  std::string error_of(const std::string& call) { return vmtest::error_of(vm, "m", call); }
  // Each call drains what waits for the player, so a second call right after answers empty until a
  // new set is stored.
  std::vector<server::HudValues> sent(const PlayerUuid& p = ADA) { return shared->unsent_hud_values(p); }

  std::shared_ptr<transport::endpoint::Shared> shared;
  std::optional<PlayerSlot> slot;
  vossik_core::script::lua_vm::LuaVm vm = vmtest::make_vm();
};

// The keys are given as hp, name, up, ratio, but the expected order is hp, name, ratio, up: the
// values reach the wire sorted by name.
TEST_F(Hud, ASetReachesTheWireOnceInNameOrder) {
  EXPECT_EQ(eval("return game.set_hud(ADA, {hp = 7, name = 'ada', up = true, ratio = 0.5})"), "true");
  auto out = sent();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].mod_id, "m");
  using V = vossik_core::hud::state::Value;
  const std::vector<std::pair<std::string, V>> want = {
      {"hp", V{7.0}}, {"name", V{std::string("ada")}}, {"ratio", V{0.5}}, {"up", V{true}}};
  EXPECT_EQ(out[0].values, want) << "the integer 7 travels as the number 7.0";

  // Stores the identical set again, and nothing new waits. The empty set after it does differ from
  // the stored one, so it is sent.
  EXPECT_EQ(eval("return game.set_hud(ADA, {hp = 7, name = 'ada', up = true, ratio = 0.5})"), "true");
  EXPECT_TRUE(sent().empty()) << "the same set again sends nothing";
  EXPECT_EQ(eval("return game.set_hud(ADA, {})"), "true");
  out = sent();
  ASSERT_EQ(out.size(), 1u) << "an empty set replaces a full one";
  EXPECT_TRUE(out[0].values.empty());

  EXPECT_EQ(eval("return game.set_hud(BOB, {hp = 1})"), "false") << "a player who is not connected";
  EXPECT_TRUE(sent(BOB).empty());
}

TEST_F(Hud, TheFirstSetOfAModIsSentEvenWhenEmpty) {
  EXPECT_EQ(eval("return game.set_hud(ADA, {})"), "true");
  const auto out = sent();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_TRUE(out[0].values.empty());
}

// Integer key 1 and string key '1' both become the name "1", so only one pair survives. The
// expected value is whichever one the `pairs` traversal visits last.
TEST_F(Hud, KeysConvertedToOneNameKeepTheLaterPair) {
  // Which pair the traversal meets last is the table's business; ask it the same way.
  const std::string table = "local t = {[1] = 'int', ['1'] = 'text'} ";
  const std::string last = eval(table + "local l for _, v in pairs(t) do l = v end return l");
  EXPECT_EQ(eval(table + "return game.set_hud(ADA, t)"), "true");
  const auto out = sent();
  ASSERT_EQ(out.size(), 1u);
  ASSERT_EQ(out[0].values.size(), 1u);
  EXPECT_EQ(out[0].values[0].first, "1");
  // eval renders a string result with quotes, so the stored text is quoted before it is compared.
  EXPECT_EQ("\"" + std::get<std::string>(out[0].values[0].second) + "\"", last);
}

TEST_F(Hud, RefusalsNameTheValueAndStoreNothing) {
  struct Case {
    const char* why;
    std::string call;
    std::string answer;
  };
  // Builds exactly 32 values, v1 to v32, the largest set accepted. Adding `extra` makes 33, which
  // is refused.
  const std::string values32 = "local t = {} for i = 1, 32 do t['v' .. i] = i end ";
  const Case cases[] = {
      {"32 values", values32 + "return game.set_hud(ADA, t)", "true"},
      {"33 values", values32 + "t.extra = 1 return select(2, pcall(game.set_hud, ADA, t))",
       "\"game.set_hud takes at most 32 values\""},
      {"a 32-byte name", "return game.set_hud(ADA, {[string.rep('n', 32)] = 1})", "true"},
      {"a 33-byte name", "return select(2, pcall(game.set_hud, ADA, {[string.rep('n', 33)] = 1}))",
       "\"game.set_hud value names are at most 32 bytes, and `" + std::string(33, 'n') + "` is longer\""},
      {"a 64-byte text", "return game.set_hud(ADA, {s = string.rep('x', 64)})", "true"},
      {"a 65-byte text", "return select(2, pcall(game.set_hud, ADA, {s = string.rep('x', 65)}))",
       "\"game.set_hud text is at most 64 bytes, and `s`'s is longer\""},
      {"NaN", "return select(2, pcall(game.set_hud, ADA, {hp = 0/0}))",
       "\"game.set_hud was given `hp` as a number that is not one\""},
      {"infinity", "return select(2, pcall(game.set_hud, ADA, {hp = math.huge}))",
       "\"game.set_hud was given `hp` as a number that is not one\""},
      {"minus infinity", "return select(2, pcall(game.set_hud, ADA, {hp = -math.huge}))",
       "\"game.set_hud was given `hp` as a number that is not one\""},
      {"a table", "return select(2, pcall(game.set_hud, ADA, {bar = {}}))",
       "\"game.set_hud takes numbers, strings and booleans; `bar` is a table\""},
      {"a function", "return select(2, pcall(game.set_hud, ADA, {f = game.is_operator}))",
       "\"game.set_hud takes numbers, strings and booleans; `f` is a function\""},
      {"a malformed player", "return select(2, pcall(game.set_hud, 'ada', {}))",
       "\"set_hud takes a player UUID in hex, as a hook event reports one\""},
      {"is_operator's malformed player", "return select(2, pcall(game.is_operator, 'ada'))",
       "\"is_operator takes a player UUID in hex, as a hook event reports one\""},
      {"chat_to's malformed player", "return select(2, pcall(game.chat_to, string.rep('a', 63), 'hi'))",
       "\"chat_to takes a player UUID in hex, as a hook event reports one\""},
      {"a 512-byte line", "return game.chat_to(ADA, string.rep('l', 512))", "true"},
      {"a 513-byte line", "return select(2, pcall(game.chat_to, ADA, string.rep('l', 513)))",
       "\"chat_to: a line is at most 512 bytes\""},
      {"an empty line", "return game.chat_to(ADA, '')", "true"},
      {"a line to a player who is not here", "return game.chat_to(BOB, 'hi')", "false"},
      {"an offline operator", "return game.is_operator('" + OPERATOR.to_hex() + "')", "true"},
      {"a joined player who is no operator", "return game.is_operator(ADA)", "false"},
  };
  // sent() drains after every case, so each case's check sees only what that case stored.
  for (const auto& c : cases) {
    EXPECT_EQ(eval(c.call), c.answer) << c.why;
    const auto out = sent();
    // Only a successful set_hud leaves a message. The is_operator and chat_to cases that answer
    // "true" store no HUD values, so they fall to the branch that expects none.
    if (c.answer == "true" && c.call.find("set_hud") != std::string::npos) {
      EXPECT_EQ(out.size(), 1u) << c.why;
    } else {
      EXPECT_TRUE(out.empty()) << c.why << ": a refused call stores nothing";
    }
  }
  // Only the two chat_to lines that succeeded reach Ada's notices, in order: the 512-byte line,
  // then the empty one. The 513-byte line was refused before queueing, and the line to Bob
  // answered false.
  EXPECT_EQ(shared->take_notices(ADA), (std::vector<std::string>{std::string(512, 'l'), ""}));
  EXPECT_TRUE(shared->take_notices(BOB).empty());
}

// The bare VM has no HUD access set, so the three calls made while the mod loads answer false.
// Argument checks still run first, as the two errors below show.
TEST_F(Hud, AnEmptySlotAnswersFalseAfterTheArgumentsAreChecked) {
  auto bare = vmtest::make_vm();
  vmtest::load(bare, "m",
               R"(
    local p = ')" + ADA.to_hex() +
                   R"('
    during_load = {game.set_hud(p, {hp = 1}), game.is_operator(p), game.chat_to(p, 'hi')}
  )");
  EXPECT_EQ(vmtest::eval(bare, "m", "return during_load"), "{1=false,2=false,3=false}");
  // 64 'a' characters is a well-formed hex id (the 63-character one above is refused), so the only
  // fault left to report is the 513-byte line.
  EXPECT_EQ(vmtest::error_of(bare, "m", "game.chat_to(string.rep('a', 64), string.rep('l', 513))"),
            "chat_to: a line is at most 512 bytes");
  EXPECT_EQ(vmtest::error_of(bare, "m", "game.set_hud(string.rep('a', 64), {t = {}})"),
            "game.set_hud takes numbers, strings and booleans; `t` is a table");
}

// Sixteen lines fill Ada's notices, and the seventeenth answers false. Taking the notices empties
// the queue, so the next line is queued again.
TEST_F(Hud, ChatToAnswersWhetherTheLineWasQueued) {
  for (int i = 0; i < 16; ++i) EXPECT_EQ(eval("return game.chat_to(ADA, 'line')"), "true") << i;
  EXPECT_EQ(eval("return game.chat_to(ADA, 'one too many')"), "false") << "16 notices already wait";
  EXPECT_EQ(shared->take_notices(ADA).size(), 16u);
  EXPECT_EQ(eval("return game.chat_to(ADA, 'again')"), "true") << "the connection took them";
}

// The largest set allowed: a 64-byte mod id and 32 values, each with a 32-byte name and a 64-byte
// text. The "{:0>32}" format pads the index with zeros, so 5 becomes 31 zeros followed by "5".
TEST_F(Hud, TheLargestSetFitsOneFrame) {
  server::HudValues largest{std::string(64, 'm'), {}};
  for (int i = 0; i < 32; ++i) {
    largest.values.emplace_back(fmt::format("{:0>32}", i), vossik_core::hud::state::Value{std::string(64, 'x')});
  }
  const auto bytes = vossik_core::proto::encode_server_message(largest);
  EXPECT_LT(bytes.size(), vossik_core::proto::MAX_MESSAGE / 100) << bytes.size();
}

}  // namespace
}  // namespace vossik_server::hud
