// HUD scripts: the one Lua file of a mod that clients run, to draw the mod's part of the
// heads-up display. `register_hud_script` keeps one record per mod in "vossik.hud_scripts"
// (the file as written and the pixels to keep clear at the bottom of the canvas), at the
// place of the mod's first call; start-up reads them back to send the files to clients.
// Nothing here looks at the disk.
#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "core/script/binding.hpp"
#include "core/script/lua_vm.hpp"
#include "core/script/lua_vm/blocks.hpp"
#include "core/script/lua_vm/registration.hpp"

namespace vossik_core::script::lua_vm {

namespace {

// The most virtual pixels a HUD may keep clear: half the canvas's height.
constexpr double MAX_RESERVE = 540;

// A reserve clamped to 0..=540 with its fraction dropped; NaN gives 0.
lua_Integer clamp_reserve(double reserve) {
  if (std::isnan(reserve)) return 0;
  return static_cast<lua_Integer>(std::trunc(std::clamp(reserve, 0.0, MAX_RESERVE)));
}

int register_hud_script(lua_State* L, const std::string& mod) {
  check_window(L, mod);
  std::string file;
  lua_Integer reserve = 0;
  switch (lua_type(L, 1)) {
    case LUA_TSTRING: {
      auto text = binding::from_lua<std::string>(L, 1);
      if (!text) binding::raise(L, text.error());
      file = std::move(*text);
      break;
    }
    case LUA_TTABLE: {
      auto text = binding::field<std::string>(L, 1, "file");
      if (!text) binding::raise(L, text.error());
      file = std::move(*text);
      auto given = binding::field<std::optional<double>>(L, 1, "reserve");
      if (!given) binding::raise(L, given.error());
      reserve = clamp_reserve(given->value_or(0));
      break;
    }
    default:
      raise_text(L, fmt::format("mod `{}`: register_hud_script wants a file name or a table with one in it, not a {}",
                                mod, binding::kind_name(L, 1)));
  }
  lua_settop(L, 1);

  push_registry_table(L, "vossik.hud_scripts");
  const int list = lua_gettop(L);
  lua_Integer i = 1;
  for (; lua_rawgeti(L, list, i) != LUA_TNIL; ++i) {
    charge_entry(L, -1);
    if (lua_type(L, -1) == LUA_TTABLE) {
      auto owner = binding::field<std::string>(L, -1, "mod_id");
      if (owner && *owner == mod) {
        binding::push(L, file);
        lua_setfield(L, -2, "file");
        lua_pushinteger(L, reserve);
        lua_setfield(L, -2, "reserve");
        return 0;
      }
    }
    lua_pop(L, 1);
  }
  lua_pop(L, 1);  // the nil past the end
  lua_createtable(L, 0, 3);
  binding::push(L, mod);
  lua_setfield(L, -2, "mod_id");
  binding::push(L, file);
  lua_setfield(L, -2, "file");
  lua_pushinteger(L, reserve);
  lua_setfield(L, -2, "reserve");
  lua_rawseti(L, list, static_cast<lua_Integer>(lua_rawlen(L, list)) + 1);
  return 0;
}

}  // namespace

void LuaVm::install_hud_script(lua_State* L, std::string_view mod_id, int game) {
  game = lua_absindex(L, game);
  binding::push_closure(L, [mod = std::string(mod_id)](lua_State* s) { return register_hud_script(s, mod); });
  lua_setfield(L, game, "register_hud_script");
}

std::vector<vm::HudScript> LuaVm::registered_hud_scripts() {
  std::vector<vm::HudScript> out;
  (void)read_armed([&](lua_State* L) {
    if (binding::push_named(L, "vossik.hud_scripts") != LUA_TTABLE) return;
    const int list = lua_gettop(L);
    for (lua_Integer i = 1; lua_rawgeti(L, list, i) != LUA_TNIL; ++i) {
      const int entry = lua_gettop(L);
      if (lua_type(L, entry) == LUA_TTABLE) {
        auto mod_id = binding::field<std::string>(L, entry, "mod_id");
        auto file = binding::field<std::string>(L, entry, "file");
        if (mod_id && file) {
          auto reserve = binding::field<std::optional<std::uint16_t>>(L, entry, "reserve");
          out.push_back({std::move(*mod_id), std::move(*file), reserve ? reserve->value_or(0) : std::uint16_t{0}});
        }
      }
      lua_pop(L, 1);
    }
  });
  return out;
}

}  // namespace vossik_core::script::lua_vm
