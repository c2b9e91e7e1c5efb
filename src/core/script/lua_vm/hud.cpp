// The HUD functions of the `game` table: `set_hud` hands the server a mod's whole set of named
// values for one player, `is_operator` reads the server's operator list, and `chat_to` sends
// one private line to a connected player. Arguments are read and checked completely first;
// then the object is taken out of the HUD slot and called without the slot's lock. An empty
// slot (loading, a generation worker, the mod checker) answers false.
#include <fmt/format.h>

#include <cmath>
#include <string>
#include <string_view>

#include "core/hud/state.hpp"
#include "core/script/budget.hpp"
#include "core/script/lua_vm.hpp"
#include "core/script/lua_vm/call_meter.hpp"
#include "core/script/lua_vm/charges.hpp"
#include "core/script/lua_vm/registration.hpp"
#include "core/script/lua_vm/stacks.hpp"
#include "core/script/lua_vm/walk.hpp"
#include "core/script/lua_vm/world_args.hpp"
#include "core/text.hpp"

namespace vossik_core::script::lua_vm {

namespace {

using HudSlot = std::shared_ptr<vm::AccessSlot<hud::state::Access>>;

// The longest line `chat_to` sends, in bytes.
constexpr std::size_t MAX_LINE = 512;

// Charges copying or scanning the text at `idx`, when it is one.
void charge_text(lua_State* L, int idx) {
  if (lua_type(L, idx) == LUA_TSTRING) budget::charge(L, lua_rawlen(L, idx) / budget::BYTES_PER_UNIT);
}

// A text at `idx` as the binding reads one, without copying it: a UTF-8 string as it is;
// none for a number, whose text the caller makes. Anything else, and a string that is not
// UTF-8, raises the binding's conversion error.
std::optional<std::string_view> text_view(lua_State* L, int idx) {
  const int type = lua_type(L, idx);
  if (type == LUA_TNUMBER) return std::nullopt;
  constexpr std::string_view target = binding::type_name<std::string>;
  if (type != LUA_TSTRING) binding::raise(L, binding::LuaError::from_lua(binding::kind_name(L, idx), target));
  std::size_t len = 0;
  const char* data = lua_tolstring(L, idx, &len);
  const std::string_view text(data, len);
  if (!text::is_valid_utf8(text)) {
    binding::raise(L, binding::LuaError::from_lua("string", target, "invalid utf-8 sequence"));
  }
  return text;
}

// The value at `idx` of the pair named `name`.
hud::state::Value value_of(lua_State* L, int idx, std::string_view name) {
  switch (lua_type(L, idx)) {
    case LUA_TBOOLEAN: return lua_toboolean(L, idx) != 0;
    case LUA_TNUMBER: {
      if (lua_isinteger(L, idx)) return static_cast<double>(lua_tointeger(L, idx));
      const double number = lua_tonumber(L, idx);
      if (!std::isfinite(number)) {
        raise_text(L, fmt::format("game.set_hud was given `{}` as a number that is not one", name));
      }
      return number;
    }
    case LUA_TSTRING: {
      const std::string_view text = *text_view(L, idx);
      if (text.size() > hud::state::MAX_TEXT) {
        raise_text(
            L, fmt::format("game.set_hud text is at most {} bytes, and `{}`'s is longer", hud::state::MAX_TEXT, name));
      }
      return std::string(text);
    }
    default:
      raise_text(L, fmt::format("game.set_hud takes numbers, strings and booleans; `{}` is a {}", name,
                                binding::kind_name(L, idx)));
  }
}

// The value set of the table at `table`, walked in its traversal order. A number key is
// named by its Lua text, made apart from the key so that the walk goes on undisturbed.
hud::state::Values values_of(lua_State* L, int table) {
  hud::state::Values values;
  walk::raw_pairs(L, table, [&](int key, int value) {
    charge_text(L, key);
    charge_text(L, value);
    budget::charge(L, charges::LIST_READ.instructions);
    std::string number_name;
    std::string_view name;
    if (const auto text = text_view(L, key)) {
      name = *text;
    } else {
      number_name = binding::number_text(L, key);
      name = number_name;
    }
    if (values.size() >= hud::state::MAX_VALUES) {
      raise_text(L, fmt::format("game.set_hud takes at most {} values", hud::state::MAX_VALUES));
    }
    if (name.size() > hud::state::MAX_NAME) {
      raise_text(L, fmt::format("game.set_hud value names are at most {} bytes, and `{}` is longer",
                                hud::state::MAX_NAME, name));
    }
    hud::state::Value state_value = value_of(L, value, name);
    values.insert_or_assign(std::string(name), std::move(state_value));
  });
  return values;
}

int set_hud(lua_State* L, const std::string& mod, const vm::AccessSlot<hud::state::Access>& slot) {
  budget::charge(L, charges::SPEC_CALL + charges::MESSAGE);
  world_args::need_table(L, 2, "set_hud");
  const identity::PlayerUuid player = player_of(L, 1, "set_hud");
  hud::state::Values values = values_of(L, 2);
  const std::shared_ptr<hud::state::Access> access = slot.get();
  lua_pushboolean(L, access && access->set_hud(mod, player, std::move(values)) ? 1 : 0);
  return 1;
}

int is_operator(lua_State* L, const vm::AccessSlot<hud::state::Access>& slot) {
  budget::charge(L, charges::LOOKUP_CALL);
  const identity::PlayerUuid player = player_of(L, 1, "is_operator");
  const std::shared_ptr<hud::state::Access> access = slot.get();
  lua_pushboolean(L, access && access->is_operator(player) ? 1 : 0);
  return 1;
}

int chat_to(lua_State* L, const vm::AccessSlot<hud::state::Access>& slot) {
  const identity::PlayerUuid player = player_of(L, 1, "chat_to");
  charge_text(L, 2);
  const std::string line = binding::arg<std::string>(L, 2, "chat_to");
  if (line.size() > MAX_LINE) raise_text(L, fmt::format("chat_to: a line is at most {} bytes", MAX_LINE));
  const std::shared_ptr<hud::state::Access> access = slot.get();
  budget::charge(L, charges::SPEC_CALL);
  if (access) charge_messages(L, 1, line.size());
  lua_pushboolean(L, access && access->chat_to(player, line) ? 1 : 0);
  return 1;
}

}  // namespace

void LuaVm::install_hud_api(lua_State* L, std::string_view mod_id, int game, const HudSlot& slot) {
  game = lua_absindex(L, game);
  binding::push_closure(L, [mod = std::string(mod_id), slot](lua_State* s) { return set_hud(s, mod, *slot); });
  lua_setfield(L, game, "set_hud");
  binding::push_closure(L, [slot](lua_State* s) { return is_operator(s, *slot); });
  lua_setfield(L, game, "is_operator");
  binding::push_closure(L, [slot](lua_State* s) { return chat_to(s, *slot); });
  lua_setfield(L, game, "chat_to");
}

}  // namespace vossik_core::script::lua_vm
