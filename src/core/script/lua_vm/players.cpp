// `game.player_entity`, `move_player`, `select_slot`, `push_player` and
// `set_player_abilities`: one connected player's body reached through the entity slot. Each
// reads and checks its arguments, then makes one call; a player who is not connected, or an
// empty slot, answers nil or false.
#include <fmt/format.h>
#include <lauxlib.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/ent/access.hpp"
#include "core/script/binding.hpp"
#include "core/script/budget.hpp"
#include "core/script/lua_vm.hpp"
#include "core/script/lua_vm/players.hpp"
#include "core/script/lua_vm/walk.hpp"
#include "core/script/lua_vm/world_args.hpp"
#include "core/script/readers.hpp"

namespace vossik_core::script::lua_vm {

namespace {

using Slot = std::shared_ptr<vm::AccessSlot<ent::access::Access>>;

// The field list quoted in the unknown-field message. It names the same fields, in the same order,
// as FIELDS in abilities_of, and the two must change together.
constexpr std::string_view ABILITY_FIELDS = R"(["fly", "operator_fly", "speed", "sprint", "wind_sky", "gravity"])";

// Fields `x`, `y`, `z` of the table at `table` as 64-bit floats, in that order; each must be
// there and numeric (the conversion error otherwise).
std::array<double, 3> xyz_of(lua_State* L, int table) {
  // Axes are read in the order x, y, z, so when several fields are bad the message is about the
  // first of them.
  std::array<double, 3> out{};
  constexpr std::array<const char*, 3> AXES = {"x", "y", "z"};
  for (std::size_t i = 0; i < 3; ++i) {
    auto value = binding::field<double>(L, table, AXES[i]);
    if (!value) binding::raise(L, value.error());
    out[i] = *value;
  }
  return out;
}

bool finite(const std::array<double, 3>& v) {
  return std::isfinite(v[0]) && std::isfinite(v[1]) && std::isfinite(v[2]);
}

}  // namespace

// Converting a double outside float's range with static_cast is undefined in C++, so the
// out-of-range cases are settled first. The float spacing at the largest float is 2^104, so a
// value less than half of that (2^103) past it rounds back to the largest float and anything
// further rounds to infinity. For example, 1e39 is far past and gives infinity, which push_player
// then rejects.
float to_f32(double value) {
  constexpr double MAX = std::numeric_limits<float>::max();
  // NaN fails both range comparisons below, so it is answered here.
  if (std::isnan(value)) return std::numeric_limits<float>::quiet_NaN();
  // Past the largest float the nearest is infinity, as a rounding conversion gives.
  if (value > MAX)
    return value - MAX >= 0x1p103 ? std::numeric_limits<float>::infinity() : std::numeric_limits<float>::max();
  // The same rule mirrored for negatives, with lowest() being minus the largest float.
  if (value < -MAX) {
    return -value - MAX >= 0x1p103 ? -std::numeric_limits<float>::infinity() : std::numeric_limits<float>::lowest();
  }
  return static_cast<float>(value);
}

// Works in two passes: first every key is checked, then the known fields are read. Keys that are
// not strings are skipped, so {[1] = 'x'} is accepted.
ent::access::PlayerAbilities abilities_of(lua_State* L, int table) {
  // Made absolute because the walk and getfield calls push onto the stack and would shift a
  // relative index.
  table = lua_absindex(L, table);
  walk::raw_pairs(L, table, [&](int k, int) {
    if (lua_type(L, k) != LUA_TSTRING) return;
    std::size_t length = 0;
    const char* text = lua_tolstring(L, k, &length);
    const std::string_view key(text, length);
    constexpr std::array<std::string_view, 6> FIELDS = {"fly",    "operator_fly", "speed",
                                                        "sprint", "wind_sky",     "gravity"};
    // The first unknown key met raises; when there are several, which one that is depends on
    // traversal order.
    if (std::find(FIELDS.begin(), FIELDS.end(), key) == FIELDS.end()) {
      binding::raise(L, std::string_view(fmt::format("set_player_abilities: unknown field `{}`. The fields are {}.",
                                                     key, ABILITY_FIELDS)));
    }
  });
  ent::access::PlayerAbilities out;
  // A speed that cannot be read as a number leaves the pace as it is.
  auto speed = binding::field<std::optional<double>>(L, table, "speed");
  // Nil and an unreadable value both give 1, so {speed = 'fast'} is speed 1 and not an error.
  out.speed = speed && *speed ? to_f32(**speed) : 1.0F;
  // Checked after conversion, so a double too large for a float, now infinite, is refused too.
  // -0.0 passes because it is not less than 0, and a large finite speed such as 20 is handed on
  // unchanged.
  if (std::isnan(out.speed) || std::isinf(out.speed) || (out.speed < 0.0F)) {
    binding::raise(
        L, std::string_view(fmt::format(
               "set_player_abilities: `speed` is a multiplier of 0 or more, got {}. 1 is unchanged and 0 is rooted.",
               float_text(out.speed))));
  }
  auto gravity = binding::field<std::optional<double>>(L, table, "gravity");
  // Unlike speed, a gravity that cannot be read as a number raises, carrying the reader's own
  // error text.
  if (!gravity) {
    binding::raise(L, std::string_view(
                          fmt::format("set_player_abilities: `gravity` must be a number: {}", gravity.error().text())));
  }
  out.gravity = *gravity ? to_f32(**gravity) : 1.0F;
  if (std::isnan(out.gravity) || std::isinf(out.gravity) || out.gravity < 0.0F) {
    binding::raise(
        L, std::string_view(fmt::format(
               "set_player_abilities: `gravity` is a multiplier of 0 or more, got {}. 1 is unchanged and 0 floats.",
               float_text(out.gravity))));
  }
  // A valid gravity above 4 is lowered to 4, so 9 becomes 4.
  out.gravity = std::fmin(out.gravity, 4.0F);
  // A nil or absent field takes the given default. Any other value counts by Lua truthiness, so
  // only false is false and 0 is true. The pop restores the stack to what it was.
  const auto flag = [&](const char* key, bool absent) {
    const int type = lua_getfield(L, table, key);
    const bool value = type == LUA_TNIL ? absent : lua_toboolean(L, -1) != 0;
    lua_pop(L, 1);
    return value;
  };
  // Defaults: fly off, the other three flags on.
  out.fly = flag("fly", false);
  out.operator_fly = flag("operator_fly", true);
  out.sprint = flag("sprint", true);
  out.wind_sky = flag("wind_sky", true);
  return out;
}

// The closure holds its own reference to the slot and looks up the access object at each call, so
// a slot filled or emptied later is seen. A nil or missing second argument hands on no abilities
// at all, which returns the player to the defaults; a table is read with abilities_of.
void LuaVm::install_abilities(lua_State* L, int game, const Slot& slot) {
  game = lua_absindex(L, game);
  binding::push_closure(L, [slot](lua_State* s) {
    budget::charge(s, charges::SPEC_CALL + charges::MESSAGE);
    binding::check_text_arg(s, 1, "set_player_abilities");
    const int type = lua_type(s, 2);
    // Argument 2's type is checked before the player is parsed, but its contents only after, so a
    // bad player text is reported before a bad field.
    if (type != LUA_TNIL && type != LUA_TNONE && type != LUA_TTABLE)
      world_args::need_table(s, 2, "set_player_abilities");
    const identity::PlayerUuid player = world_args::player_of(s, 1, "set_player_abilities");
    std::optional<ent::access::PlayerAbilities> abilities;
    if (type == LUA_TTABLE) abilities = abilities_of(s, 2);
    const std::shared_ptr<ent::access::Access> access = slot->get();
    // False when the slot is empty or when the access object answers false.
    return binding::push_bool(s, access && access->set_abilities(player, abilities));
  });
  lua_setfield(L, game, "set_player_abilities");
}

void LuaVm::install_player_lookup(lua_State* L, int game, const Slot& slot) {
  game = lua_absindex(L, game);
  binding::push_closure(L, [slot](lua_State* s) {
    budget::charge(s, charges::LOOKUP_CALL);
    binding::check_text_arg(s, 1, "player_entity");
    // player_of raises if the text is not a player id in hex.
    const identity::PlayerUuid player = world_args::player_of(s, 1, "player_entity");
    const std::shared_ptr<ent::access::Access> access = slot->get();
    // No access object and an unknown player both give nil.
    const std::optional<ent::EntityId> id = access ? access->player(player) : std::nullopt;
    if (id) {
      lua_pushinteger(s, static_cast<lua_Integer>(id->value));
    } else {
      lua_pushnil(s);
    }
    return 1;
  });
  lua_setfield(L, game, "player_entity");

  binding::push_closure(L, [slot](lua_State* s) {
    budget::charge(s, charges::SPEC_CALL);
    binding::check_text_arg(s, 1, "move_player");
    // The table check and the player come before the coordinates are read.
    world_args::need_table(s, 2, "move_player");
    const identity::PlayerUuid player = world_args::player_of(s, 1, "move_player");
    const std::array<double, 3> pos = xyz_of(s, 2);
    // The position is handed on as doubles unchanged; only NaN and infinities are refused.
    if (!finite(pos)) binding::raise(s, std::string_view("game.move_player was given a position that is not a number"));
    const std::shared_ptr<ent::access::Access> access = slot->get();
    return binding::push_bool(s, access && access->move_player(player, pos));
  });
  lua_setfield(L, game, "move_player");

  binding::push_closure(L, [slot](lua_State* s) {
    budget::charge(s, charges::LOOKUP_CALL + charges::MESSAGE);
    binding::check_text_arg(s, 1, "select_slot");
    // The slot is read as an integer before the player is parsed, but its range is checked after,
    // so a bad player is reported before a bad slot.
    const auto wanted = binding::arg<std::int64_t>(s, 2, "select_slot");
    const identity::PlayerUuid player = world_args::player_of(s, 1, "select_slot");
    // The slot must be 0 to 65535 inclusive, so 65536 and -1 raise.
    if (wanted < 0 || wanted > std::numeric_limits<std::uint16_t>::max()) {
      binding::raise(s, std::string_view(
                            fmt::format("game.select_slot: slot must be 0 or more and fit in a u16, got {}", wanted)));
    }
    const std::shared_ptr<ent::access::Access> access = slot->get();
    return binding::push_bool(s, access && access->select_slot(player, static_cast<std::uint16_t>(wanted)));
  });
  lua_setfield(L, game, "select_slot");

  binding::push_closure(L, [slot](lua_State* s) {
    budget::charge(s, charges::SPEC_CALL);
    binding::check_text_arg(s, 1, "push_player");
    world_args::need_table(s, 2, "push_player");
    const identity::PlayerUuid player = world_args::player_of(s, 1, "push_player");
    const std::array<double, 3> read = xyz_of(s, 2);
    // Converted to floats before the check, so a component too large for a float becomes infinite
    // and is refused like NaN.
    const std::array<float, 3> impulse = {to_f32(read[0]), to_f32(read[1]), to_f32(read[2])};
    if (!std::isfinite(impulse[0]) || !std::isfinite(impulse[1]) || !std::isfinite(impulse[2])) {
      binding::raise(s, std::string_view("game.push_player was given an impulse that is not a number"));
    }
    const std::shared_ptr<ent::access::Access> access = slot->get();
    return binding::push_bool(s, access && access->shove_player(player, impulse));
  });
  lua_setfield(L, game, "push_player");

  // Abilities and the ride functions go on the same game table with the same slot.
  install_abilities(L, game, slot);
  install_mount(L, game, slot);
}

}  // namespace vossik_core::script::lua_vm
