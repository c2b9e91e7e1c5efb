// The functions that act on a player's body, its abilities and its rides, over a recording
// entity object: the checks and their messages, what each call hands over, the refusals of a
// seat, and the on_dismount handlers of every mod hearing an ended ride.
#include <gtest/gtest.h>

#include <array>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/ent/access.hpp"
#include "core/script/dismount.hpp"
#include "core/script/lua_vm.hpp"
#include "core/script/lua_vm/test_support.hpp"

namespace vossik_core::script::lua_vm {
namespace {

using testing::error_of;
using testing::eval;
using testing::load;

// The hex text of the Recording's connected player, whose last byte is 0xab. HEX_OTHER differs
// only in its last byte, so it names a player who is not connected.
#define HEX_A "00000000000000000000000000000000000000000000000000000000000000ab"
#define HEX_OTHER "00000000000000000000000000000000000000000000000000000000000000ac"

// One connected player (…ab), every call kept.
struct Recording final : ent::access::Access {
  identity::PlayerUuid connected = [] {
    identity::PlayerUuid p;
    p.bytes[31] = 0xab;
    return p;
  }();
  // Each recorded argument is optional, so a test can tell a call that never came from one that
  // did.
  std::optional<std::array<double, 3>> moved;
  std::optional<std::uint16_t> selected;
  std::optional<std::array<float, 3>> shoved;
  // The outer optional is set once set_abilities is called; the inner one holds the given
  // abilities, or none for a return to defaults.
  std::optional<std::optional<ent::access::PlayerAbilities>> abilities;
  std::optional<ent::mount::SeatOptions> seat;
  // What mount answers, whatever the player; a test sets the refusal codes through it.
  std::uint8_t mount_answer = ent::access::BOARDED;
  // Counts calls to player, move_player, select_slot, shove_player, set_abilities and mount;
  // dismount and mounted are not counted. A count of 0 after a run of failing calls shows every
  // check ran before the access object was reached.
  int calls = 0;

  std::optional<ent::EntityId> spawn(ent::Entity) override { return std::nullopt; }
  bool despawn(ent::EntityId) override { return false; }
  std::optional<ent::Entity> get(ent::EntityId) override { return std::nullopt; }
  bool patch(ent::EntityId, const ent::access::Patch&) override { return false; }
  // The connected player's body is EntityId::of(7, 2); any other player is not connected.
  std::optional<ent::EntityId> player(const identity::PlayerUuid& p) override {
    ++calls;
    if (p != connected) return std::nullopt;
    return ent::EntityId::of(7, 2);
  }
  Nearby within(std::array<double, 3>, double, std::optional<std::string>) override { return {}; }
  // The position is recorded even for a player who is not connected; only the answer depends on
  // the player.
  bool move_player(const identity::PlayerUuid& p, std::array<double, 3> pos) override {
    ++calls;
    moved = pos;
    return p == connected;
  }
  bool select_slot(const identity::PlayerUuid& p, std::uint16_t slot) override {
    ++calls;
    selected = slot;
    return p == connected;
  }
  bool shove_player(const identity::PlayerUuid& p, std::array<float, 3> impulse) override {
    ++calls;
    shoved = impulse;
    return p == connected;
  }
  bool transfer(ent::EntityId, std::string, std::array<double, 3>) override { return false; }
  bool set_abilities(const identity::PlayerUuid& p, const std::optional<ent::access::PlayerAbilities>& a) override {
    ++calls;
    abilities = a;
    return p == connected;
  }
  std::uint8_t mount(const identity::PlayerUuid&, ent::EntityId, const ent::mount::SeatOptions& options) override {
    ++calls;
    seat = options;
    return mount_answer;
  }
  bool dismount(const identity::PlayerUuid& p) override { return p == connected; }
  std::optional<ent::EntityId> mounted(const identity::PlayerUuid& p) override {
    if (p != connected) return std::nullopt;
    return ent::EntityId::of(3, 1);
  }
};

// A VM with one empty mod `a`. With filled false the entity slot is left empty, which is how the
// empty-slot answers are reached.
struct Host {
  LuaVm vm = testing::make_vm();
  std::shared_ptr<Recording> bodies = std::make_shared<Recording>();
  explicit Host(bool filled = true) {
    load(vm, "a", "");
    if (filled) vm.set_entity_access(bodies);
  }
  std::string run(const std::string& source) { return eval(vm, "a", source); }
  std::string error(const std::string& call) { return error_of(vm, "a", call); }
};

struct Raised {
  const char* name;
  const char* call;
  const char* message;
};

// Each call breaks one rule and must raise before any access call; the final check, calls == 0,
// covers all of them together.
TEST(PlayerLookup, ArgumentsAreCheckedBeforeAnythingIsCalled) {
  Host h;
  const Raised cases[] = {
      {"slot past a u16", "game.select_slot('" HEX_A "', 65536)",
       "game.select_slot: slot must be 0 or more and fit in a u16, got 65536"},
      {"negative slot", "game.select_slot('" HEX_A "', -1)",
       "game.select_slot: slot must be 0 or more and fit in a u16, got -1"},
      {"the player before the slot", "game.select_slot('zz', -1)",
       "select_slot takes a player UUID in hex, as a hook event reports one"},
      {"NaN position", "game.move_player('" HEX_A "', {x = 0/0, y = 0, z = 0})",
       "game.move_player was given a position that is not a number"},
      {"impulse past a float", "game.push_player('" HEX_A "', {x = 1e39, y = 0, z = 0})",
       "game.push_player was given an impulse that is not a number"},
      {"negative speed", "game.set_player_abilities('" HEX_A "', {speed = -1})",
       "set_player_abilities: `speed` is a multiplier of 0 or more, got -1. 1 is unchanged and 0 is rooted."},
      {"infinite gravity", "game.set_player_abilities('" HEX_A "', {gravity = math.huge})",
       "set_player_abilities: `gravity` is a multiplier of 0 or more, got inf. 1 is unchanged and 0 floats."},
      {"gravity that is no number", "game.set_player_abilities('" HEX_A "', {gravity = 'heavy'})",
       "set_player_abilities: `gravity` must be a number: "},
      {"an unknown field", "game.set_player_abilities('" HEX_A "', {flying = true})",
       "set_player_abilities: unknown field `flying`. The fields are [\"fly\", \"operator_fly\", \"speed\", "
       "\"sprint\", \"wind_sky\", \"gravity\"]."},
  };
  for (const Raised& c : cases) {
    const std::string got = h.error(c.call);
    // Matched as a substring, so the message may carry a prefix or, in the gravity case, the
    // reader's error text after it.
    EXPECT_NE(got.find(c.message), std::string::npos) << c.name << ": " << got;
  }
  EXPECT_EQ(h.bodies->calls, 0);
}

TEST(PlayerLookup, CallsHandOnWhatTheModAsked) {
  Host h;
  // The entity id reaches Lua as one integer: EntityId::of(7, 2) reads as (2 << 32) | 7.
  EXPECT_EQ(h.run("return game.player_entity('" HEX_A "') == ((2 << 32) | 7)"), "true");
  EXPECT_EQ(h.run("return game.player_entity('" HEX_OTHER "')"), "nil");
  // 65535, the largest u16, is accepted and handed on as it is.
  EXPECT_EQ(h.run("return game.select_slot('" HEX_A "', 65535)"), "true");
  EXPECT_EQ(h.bodies->selected, 65535);
  // The position keeps its doubles, the half included.
  EXPECT_EQ(h.run("return game.move_player('" HEX_A "', {x = 59999.5, y = 2, z = -3})"), "true");
  EXPECT_EQ(h.bodies->moved, (std::array<double, 3>{59999.5, 2, -3}));
  EXPECT_EQ(h.run("return game.push_player('" HEX_A "', {x = 0, y = 0.9, z = 0})"), "true");
  // The impulse arrives as floats, so 0.9 is compared as 0.9F.
  EXPECT_EQ(h.bodies->shoved, (std::array<float, 3>{0, 0.9F, 0}));
}

// want lists speed, gravity, fly, operator_fly, sprint, wind_sky. Speed has no upper bound here
// and gravity is capped at 4. An unreadable speed is 1, flags follow truthiness with 0 true, a
// non-string key is skipped, and -0.0 is not negative.
TEST(PlayerLookup, AbilitiesAreReadWithTheirDefaults) {
  struct Case {
    const char* name;
    const char* table;
    ent::access::PlayerAbilities want;
  } cases[] = {
      {"speed 20 is handed on, the server clamps it", "{speed = 20}", {20, 1, false, true, true, true}},
      {"gravity 9 is lowered to 4", "{gravity = 9}", {1, 4, false, true, true, true}},
      {"a speed that is no number is 1", "{speed = 'fast'}", {1, 1, false, true, true, true}},
      {"fly = 0 is true", "{fly = 0}", {1, 1, true, true, true, true}},
      {"flags by truthiness",
       "{operator_fly = false, sprint = false, wind_sky = false}",
       {1, 1, false, false, false, false}},
      {"an integer key is ignored", "{[1] = 'x'}", {1, 1, false, true, true, true}},
      {"negative zero passes", "{speed = -0.0}", {-0.0F, 1, false, true, true, true}},
  };
  for (const Case& c : cases) {
    // A fresh host per case, so each recorded value comes from that case alone.
    Host h;
    EXPECT_EQ(h.run(std::string("return game.set_player_abilities('" HEX_A "', ") + c.table + ")"), "true") << c.name;
    ASSERT_TRUE(h.bodies->abilities.has_value() && h.bodies->abilities->has_value()) << c.name;
    EXPECT_EQ(**h.bodies->abilities, c.want) << c.name;
  }
  Host h;
  // nil as the table reaches the access object as no abilities at all, not as a table of defaults.
  EXPECT_EQ(h.run("return game.set_player_abilities('" HEX_A "', nil)"), "true");
  ASSERT_TRUE(h.bodies->abilities.has_value());
  EXPECT_FALSE(h.bodies->abilities->has_value()) << "nil returns the player to the defaults";
}

TEST(PlayerLookup, AnEmptySlotAnswersNilOrFalse) {
  Host h(false);
  EXPECT_EQ(h.run("return game.player_entity('" HEX_A "')"), "nil");
  EXPECT_EQ(h.run("return game.move_player('" HEX_A "', {x = 0, y = 0, z = 0})"), "false");
  EXPECT_EQ(h.run("return game.select_slot('" HEX_A "', 1)"), "false");
  EXPECT_EQ(h.run("return game.push_player('" HEX_A "', {x = 0, y = 0, z = 0})"), "false");
  EXPECT_EQ(h.run("return game.set_player_abilities('" HEX_A "', {})"), "false");
  // mount answers two values even with an empty slot: nothing first and the reason text second,
  // here 'not connected'.
  EXPECT_EQ(h.run("return select('#', game.mount('" HEX_A "', 1)) .. ' ' .. select(2, game.mount('" HEX_A "', 1))"),
            "\"2 not connected\"");
  EXPECT_EQ(h.run("return game.dismount('" HEX_A "')"), "false");
  EXPECT_EQ(h.run("return game.mounted('" HEX_A "')"), "nil");
}

// The seat offset is given in blocks and handed on in cells, three to a block, so y = 16 arrives
// as 48. A seat left out is handed on as none, and sneak_dismounts is on unless given, counted by
// truthiness.
TEST(Mounts, TheSeatIsCheckedInBlocksAndHandedOnInCells) {
  Host h;
  EXPECT_EQ(h.run("return game.mount('" HEX_A "', 5, {seat = {y = 16}})"), "true");
  ASSERT_TRUE(h.bodies->seat.has_value());
  EXPECT_EQ(h.bodies->seat->seat, (std::array<float, 3>{0, 48, 0}));
  EXPECT_TRUE(h.bodies->seat->sneak_dismounts);
  EXPECT_EQ(h.run("return game.mount('" HEX_A "', 5, {sneak_dismounts = 0})"), "true");
  EXPECT_FALSE(h.bodies->seat->seat.has_value());
  EXPECT_TRUE(h.bodies->seat->sneak_dismounts) << "0 is true";
  EXPECT_EQ(h.run("return game.mount('" HEX_A "', 5, {sneak_dismounts = false})"), "true");
  EXPECT_FALSE(h.bodies->seat->sneak_dismounts);

  // Reset so the count below covers only the calls that must raise.
  h.bodies->calls = 0;
  // 16 blocks is the furthest a seat may sit, so 16.5 is refused. Unlike abilities, mount's
  // options refuse a non-string key: {true} is reported as option `1`.
  const Raised cases[] = {
      {"a seat 16.5 blocks up", "game.mount('" HEX_A "', 5, {seat = {y = 16.5}})",
       "game.mount: `seat` is { x, y, z } in blocks from the mount's feet, each a number no further than 16 away, "
       "got [0.0, 16.5, 0.0] blocks"},
      {"an unknown option", "game.mount('" HEX_A "', 5, {speed = 2})",
       "game.mount: unknown option `speed`. The options are [\"seat\", \"sneak_dismounts\"]."},
      {"an integer key", "game.mount('" HEX_A "', 5, {true})",
       "game.mount: unknown option `1`. The options are [\"seat\", \"sneak_dismounts\"]."},
      {"a bad player", "game.mount('x', 5)", "game.mount takes a player UUID in hex, as a hook event reports one"},
  };
  for (const Raised& c : cases) {
    const std::string got = h.error(c.call);
    EXPECT_NE(got.find(c.message), std::string::npos) << c.name << ": " << got;
  }
  EXPECT_EQ(h.bodies->calls, 0);
}

// Each code the access object's mount returns becomes nil and its reason text, 0 through 6 in this
// order.
TEST(Mounts, EveryRefusalIsNilAndItsReason) {
  const std::pair<std::uint8_t, const char*> codes[] = {
      {0, "not connected"},  {1, "no such entity"}, {2, "a player"}, {3, "no collider"},
      {4, "another domain"}, {5, "already riding"}, {6, "ridden"},
  };
  Host h;
  for (const auto& [code, reason] : codes) {
    h.bodies->mount_answer = code;
    EXPECT_EQ(h.run("local ok, why = game.mount('" HEX_A "', 5) return tostring(ok) .. ' ' .. why"),
              std::string("\"nil ") + reason + "\"");
  }
  // Both answers reach Lua for the connected player: dismount gives true, and mounted gives the
  // packed id of EntityId::of(3, 1).
  EXPECT_EQ(h.run("return game.dismount('" HEX_A "')"), "true");
  EXPECT_EQ(h.run("return game.mounted('" HEX_A "') == ((1 << 32) | 3)"), "true");
}

// first raises, yet second must still hear the ride end. The outcome lists first as its one
// failure, and the VM marks it faulted.
TEST(Mounts, EveryModHearsAnEndedRideThoughAnEarlierOneFails) {
  LuaVm vm = testing::make_vm();
  load(vm, "first", "game.register_on_dismount(function(e) error('first fails') end)");
  load(vm, "second", R"(
    heard = {}
    game.register_on_dismount(function(e)
      heard[#heard + 1] = e.player .. ' ' .. e.entity .. ' ' .. e.reason .. ' ' .. e.domain .. ' ' ..
                          e.x .. ' ' .. e.y .. ' ' .. e.z
    end))");
  ASSERT_TRUE(vm.freeze());
  // The ended ride: entity 9, reason code 1, which handlers read as 'dismount', and a position
  // whose whole numbers still print with .0, as floats do.
  vm::DismountEvent event;
  event.player.bytes[31] = 0xab;
  event.entity = ent::EntityId{9};
  event.reason = 1;
  event.domain = "overworld";
  event.pos = {1.5, 2, -3};
  const HookOutcome outcome = vm.dismounted(event);
  ASSERT_EQ(outcome.failures.size(), 1U);
  EXPECT_EQ(outcome.failures[0].first, "first");
  EXPECT_EQ(vm.faulted_mods(), std::vector<std::string>{"first"});
  // Everything second heard, joined: the player's hex, the entity as its number, the reason text,
  // the domain and the position.
  EXPECT_EQ(eval(vm, "second", "return heard[1]"), "\"" HEX_A " 9 dismount overworld 1.5 2.0 -3.0\"");
}

}  // namespace
}  // namespace vossik_core::script::lua_vm
