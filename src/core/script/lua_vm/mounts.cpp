// `game.mount`, `game.dismount` and `game.mounted`: seating a connected player on an entity
// through the entity slot. Every refusal of a seat is an answer, nil and its reason, since
// each can come from another player's doing in the same tick.
#include <fmt/format.h>
#include <lauxlib.h>

#include <array>
#include <cmath>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/ent/access.hpp"
#include "core/script/binding.hpp"
#include "core/script/budget.hpp"
#include "core/script/lua_vm.hpp"
#include "core/script/lua_vm/players.hpp"
#include "core/script/lua_vm/registration.hpp"
#include "core/script/lua_vm/walk.hpp"
#include "core/script/lua_vm/world_args.hpp"
#include "core/script/readers.hpp"

namespace vossik_core::script::lua_vm {

namespace {

using Slot = std::shared_ptr<vm::AccessSlot<ent::access::Access>>;

constexpr std::string_view MOUNT_OPTIONS = R"(["seat", "sneak_dismounts"])";
// How far a seat may be from the mount's feet, in blocks.
constexpr float SEAT_REACH = 16.0F;

// The reason of a refused seat, by its code.
std::string_view refusal_reason(std::uint8_t code) {
  switch (code) {
    case 0: return "not connected";
    case 1: return "no such entity";
    case 2: return "a player";
    case 3: return "no collider";
    case 4: return "another domain";
    case 5: return "already riding";
    case 6: return "ridden";
    default: return "refused";
  }
}

// A float in a list as a debugger writes it: always with a fraction or a word.
std::string float_item(float value) {
  std::string text = float_text(value);
  if (text.find_first_not_of("-0123456789") == std::string::npos) text += ".0";
  return text;
}

// The key on top of the stack as a message names it: a string as it is, anything else as
// Lua writes the value.
std::string key_text(lua_State* L) {
  switch (lua_type(L, -1)) {
    case LUA_TSTRING: {
      std::size_t length = 0;
      const char* text = lua_tolstring(L, -1, &length);
      return std::string(text, length);
    }
    case LUA_TNUMBER:
      if (lua_isinteger(L, -1)) return fmt::format("{}", lua_tointeger(L, -1));
      return float_text(static_cast<double>(lua_tonumber(L, -1)));
    case LUA_TBOOLEAN: return lua_toboolean(L, -1) ? "true" : "false";
    default: return std::string(luaL_typename(L, -1));
  }
}

// The request of the options table at `options`.
ent::mount::SeatOptions seat_options_of(lua_State* L, int options) {
  options = lua_absindex(L, options);
  walk::raw_pairs(L, options, [&](int k, int) {
    const bool known = lua_type(L, k) == LUA_TSTRING && (std::string_view(lua_tostring(L, k)) == "seat" ||
                                                         std::string_view(lua_tostring(L, k)) == "sneak_dismounts");
    if (!known) {
      lua_pushvalue(L, k);
      binding::raise(L, std::string_view(fmt::format("game.mount: unknown option `{}`. The options are {}.",
                                                     key_text(L), MOUNT_OPTIONS)));
    }
  });
  ent::mount::SeatOptions out;
  const int seat = lua_getfield(L, options, "seat");
  if (seat != LUA_TNIL) {
    if (seat != LUA_TTABLE) raise_not_table(L, -1);
    const int at = lua_gettop(L);
    std::array<float, 3> cells{};
    constexpr std::array<const char*, 3> AXES = {"x", "y", "z"};
    for (std::size_t i = 0; i < 3; ++i) {
      auto value = binding::field<std::optional<double>>(L, at, AXES[i]);
      if (!value) binding::raise(L, value.error());
      cells[i] = to_f32(value->value_or(0.0) * 3.0);
    }
    const float reach = SEAT_REACH * 3.0F;
    for (const float c : cells) {
      if (!std::isfinite(c) || std::fabs(c) > reach) {
        binding::raise(L, std::string_view(fmt::format(
                              "game.mount: `seat` is {{ x, y, z }} in blocks from the mount's feet, each a number no "
                              "further than {} away, got [{}, {}, {}] blocks",
                              float_text(SEAT_REACH), float_item(cells[0] / 3.0F), float_item(cells[1] / 3.0F),
                              float_item(cells[2] / 3.0F))));
      }
    }
    out.seat = cells;
  }
  lua_pop(L, 1);
  const int sneak = lua_getfield(L, options, "sneak_dismounts");
  out.sneak_dismounts = sneak == LUA_TNIL || lua_toboolean(L, -1) != 0;
  lua_pop(L, 1);
  return out;
}

}  // namespace

void LuaVm::install_mount(lua_State* L, int game, const Slot& slot) {
  game = lua_absindex(L, game);
  binding::push_closure(L, [slot](lua_State* s) {
    budget::charge(s, charges::SPEC_CALL);
    binding::check_text_arg(s, 1, "mount");
    const int type = lua_type(s, 3);
    if (type != LUA_TNIL && type != LUA_TNONE && type != LUA_TTABLE) world_args::need_table(s, 3, "mount");
    const identity::PlayerUuid player = world_args::player_of(s, 1, "game.mount");
    const ent::EntityId id = world_args::entity_id_of(s, 2);
    ent::mount::SeatOptions options;
    options.sneak_dismounts = true;
    if (type == LUA_TTABLE) options = seat_options_of(s, 3);
    const std::shared_ptr<ent::access::Access> access = slot->get();
    const std::uint8_t code = access ? access->mount(player, id, options) : 0;
    if (code == ent::access::BOARDED) {
      lua_pushboolean(s, 1);
      return 1;
    }
    return refusal(s, refusal_reason(code));
  });
  lua_setfield(L, game, "mount");

  binding::push_closure(L, [slot](lua_State* s) {
    budget::charge(s, charges::LOOKUP_CALL);
    binding::check_text_arg(s, 1, "dismount");
    const identity::PlayerUuid player = world_args::player_of(s, 1, "game.dismount");
    const std::shared_ptr<ent::access::Access> access = slot->get();
    lua_pushboolean(s, access && access->dismount(player) ? 1 : 0);
    return 1;
  });
  lua_setfield(L, game, "dismount");

  binding::push_closure(L, [slot](lua_State* s) {
    budget::charge(s, charges::LOOKUP_CALL);
    binding::check_text_arg(s, 1, "mounted");
    const identity::PlayerUuid player = world_args::player_of(s, 1, "game.mounted");
    const std::shared_ptr<ent::access::Access> access = slot->get();
    const std::optional<ent::EntityId> ridden = access ? access->mounted(player) : std::nullopt;
    if (ridden) {
      lua_pushinteger(s, static_cast<lua_Integer>(ridden->value));
    } else {
      lua_pushnil(s);
    }
    return 1;
  });
  lua_setfield(L, game, "mounted");
}

}  // namespace vossik_core::script::lua_vm
