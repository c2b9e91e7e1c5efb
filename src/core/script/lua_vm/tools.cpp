// `game.register_tool`, the read-back of every tool, and `game.get_tool`/`game.set_tool`,
// which reach the players' held tools through the tools access slot.
#include <fmt/format.h>
#include <lauxlib.h>

#include <algorithm>
#include <array>
#include <cmath>

#include "core/dig/tools.hpp"
#include "core/script/binding.hpp"
#include "core/script/budget.hpp"
#include "core/script/lua_vm.hpp"
#include "core/script/lua_vm/blocks.hpp"
#include "core/script/lua_vm/charges.hpp"
#include "core/script/lua_vm/registration.hpp"
#include "core/script/lua_vm/stacks.hpp"
#include "core/script/readers.hpp"

namespace vossik_core::script::lua_vm {

namespace {

// The spec keys handed to check_spec_fields as the ones register_tool knows.
constexpr std::array<std::string_view, 6> TOOL_FIELDS = {"id",     "name",   "brush", "speed_multiplier",
                                                         "speeds", "default"};

// Rejects zero, negatives, NaN and both infinities.
bool positive(float v) { return std::isfinite(v) && v > 0.0f; }

// The spec table is argument 1. The raw `id` is read before the field check, so the check's
// messages can name the tool as written.
int register_tool(lua_State* L, const std::string& mod) {
  expect_spec(L, "register_tool");
  check_window(L, mod);
  auto written = binding::field<std::string>(L, 1, "id");
  if (!written) raise_text(L, "register_tool: missing required field `id`");
  check_spec_fields(L, 1, TOOL_FIELDS, fmt::format("register_tool(\"{}\"): ", *written));
  auto qualified = qualify_id(mod, *written);
  if (!qualified) raise_text(L, qualified.error());
  const std::string& id = *qualified;

  // An absent brush means "block". Only "block" and "subnode" pass, and registered_tools applies
  // the same rule when reading back.
  const std::string brush = binding::field<std::string>(L, 1, "brush").value_or("block");
  if (brush != "block" && brush != "subnode") {
    raise_text(L, fmt::format("register_tool(\"{}\"): unknown brush `{}`. The engine implements `block` and `subnode`.",
                              id, brush));
  }
  // Any truthy value marks the tool as default. Absent, nil and false all give false.
  lua_getfield(L, 1, "default");
  const bool is_default = lua_toboolean(L, -1) != 0;
  lua_pop(L, 1);
  // An absent multiplier means 1.0. The positive check then rejects 0, negatives and non-finite
  // values.
  const float speed = binding::field<float>(L, 1, "speed_multiplier").value_or(1.0f);
  if (!positive(speed)) {
    raise_text(L, fmt::format("register_tool(\"{}\"): speed_multiplier must be a positive number, got {}. A tool that "
                              "digs at zero speed never finishes, which reads as a hung client rather than as a "
                              "mistake in a mod.",
                              id, float_text(speed)));
  }
  push_registry_table(L, "vossik.tools");
  const int tools = lua_gettop(L);
  binding::push(L, id);
  // The duplicate check uses the qualified id with a raw read, so two mods may each register the
  // same written id.
  if (lua_rawget(L, tools) != LUA_TNIL) raise_text(L, fmt::format("tool `{}` is already registered", id));
  lua_pop(L, 1);

  // A fresh table receives the checked and re-keyed entries; the spec's own `speeds` table is not
  // stored.
  lua_newtable(L);
  const int speeds = lua_gettop(L);
  lua_getfield(L, 1, "speeds");
  const int given = lua_gettop(L);
  if (!lua_isnil(L, given)) {
    if (lua_type(L, given) != LUA_TTABLE) raise_not_table(L, given);
    lua_pushnil(L);
    while (lua_next(L, given) != 0) {
      // Each entry is charged to the budget before it is read, so a huge speeds table spends
      // budget.
      charge_entry(L, -2);
      auto key = binding::from_lua<std::string>(L, -2);
      if (!key) binding::raise(L, key.error());
      auto value = binding::from_lua<float>(L, -1);
      if (!value) binding::raise(L, value.error());
      if (!positive(*value)) {
        raise_text(L, fmt::format("register_tool(\"{}\"): speeds[\"{}\"] must be a positive number, got {}", id, *key,
                                  float_text(*value)));
      }
      // Tags and names in full stay names until the server resolves them.
      std::string stored = *key;
      // Only bare names are qualified with the registering mod. Keys starting with '#' or already
      // containing ':' are stored as written.
      if (!stored.starts_with('#') && stored.find(':') == std::string::npos) {
        auto named = qualify_id(mod, stored);
        if (!named) raise_text(L, named.error());
        stored = std::move(*named);
      }
      binding::push(L, stored);
      lua_pushnumber(L, static_cast<lua_Number>(*value));
      lua_rawset(L, speeds);
      // The value is popped and the key kept, as lua_next needs to continue.
      lua_pop(L, 1);
    }
  }
  // Pops the spec's `speeds` value, a table or nil, leaving the new speeds table below.
  lua_pop(L, 1);

  binding::push(L, id);
  lua_createtable(L, 0, 5);
  binding::push(L, brush);
  lua_setfield(L, -2, "brush");
  lua_pushnumber(L, static_cast<lua_Number>(speed));
  lua_setfield(L, -2, "speed");
  lua_pushvalue(L, speeds);
  lua_setfield(L, -2, "speeds");
  lua_pushboolean(L, is_default ? 1 : 0);
  lua_setfield(L, -2, "default");
  // A name that does not read as a string is left out, not refused.
  if (auto name = binding::field<std::optional<std::string>>(L, 1, "name"); name && *name) {
    binding::push(L, **name);
    lua_setfield(L, -2, "name");
  }
  // Stores tools[id] = record. The id and record pushed just above are consumed, leaving the tools
  // and speeds tables on the stack.
  lua_rawset(L, tools);
  return 0;
}

}  // namespace

void LuaVm::install_tool_registration(lua_State* L, std::string_view mod_id, int game) {
  game = lua_absindex(L, game);
  // Each closure keeps its own copy of the mod id, so registrations are qualified with that mod.
  binding::push_closure(L, [mod = std::string(mod_id)](lua_State* s) { return register_tool(s, mod); });
  lua_setfield(L, game, "register_tool");
}

void LuaVm::install_tools(const std::shared_ptr<vm::AccessSlot<dig::Tools>>& slot, lua_State* L, int game) {
  game = lua_absindex(L, game);
  // The object is taken out of the slot and called without the slot's lock: the slot is
  // filled on the thread that runs the hooks, and no lock order arises with the server's.
  binding::push_closure(L, [slot](lua_State* s) {
    // The lookup cost is charged before the player argument is read, so even a call with bad
    // arguments is charged.
    budget::charge(s, charges::LOOKUP_CALL);
    const identity::PlayerUuid player = player_of(s, 1, "get_tool");
    const std::shared_ptr<dig::Tools> tools = slot->get();
    // An empty slot gives nil rather than an error.
    if (!tools) {
      lua_pushnil(s);
      return 1;
    }
    binding::push(s, tools->tool(player));
    return 1;
  });
  lua_setfield(L, game, "get_tool");
  binding::push_closure(L, [slot](lua_State* s) {
    budget::charge(s, charges::LOOKUP_CALL);
    const identity::PlayerUuid player = player_of(s, 1, "set_tool");
    // A nil second argument passes no tool to set_tool.
    const auto tool = binding::arg<std::optional<std::string>>(s, 2, "set_tool");
    const std::shared_ptr<dig::Tools> tools = slot->get();
    // Returns set_tool's result, or false when the slot holds no Tools object.
    binding::push(s, tools ? tools->set_tool(player, tool) : false);
    return 1;
  });
  lua_setfield(L, game, "set_tool");
}

std::vector<vm::Tool> LuaVm::registered_tools() {
  std::vector<vm::Tool> out;
  (void)read_armed([&](lua_State* L) {
    if (binding::push_named(L, "vossik.tools") != LUA_TTABLE) return;
    const int tools = lua_gettop(L);
    lua_pushnil(L);
    while (lua_next(L, tools) != 0) {
      auto id = binding::from_lua<std::string>(L, -2);
      const int record = lua_gettop(L);
      auto brush = lua_type(L, record) == LUA_TTABLE ? binding::field<std::string>(L, record, "brush")
                                                     : std::expected<std::string, binding::LuaError>{};
      // Records are skipped silently when the key is not a string, the value is not a table, or
      // the brush is missing or unknown. An unreadable speed is skipped in the same way.
      if (!id || lua_type(L, record) != LUA_TTABLE || !brush || (*brush != "block" && *brush != "subnode")) {
        lua_pop(L, 1);
        continue;
      }
      auto speed = binding::field<float>(L, record, "speed");
      if (!speed) {
        lua_pop(L, 1);
        continue;
      }
      vm::Tool tool;
      tool.id = std::move(*id);
      tool.brush = *brush == "subnode" ? vm::Brush::Subnode : vm::Brush::Block;
      tool.speed = *speed;
      if (lua_getfield(L, record, "speeds") == LUA_TTABLE) {
        const int speeds = lua_gettop(L);
        lua_pushnil(L);
        while (lua_next(L, speeds) != 0) {
          auto key = binding::from_lua<std::string>(L, -2);
          auto value = binding::from_lua<float>(L, -1);
          // Speed entries whose key or value does not convert are left out without notice.
          if (key && value) tool.speeds.emplace_back(std::move(*key), *value);
          lua_pop(L, 1);
        }
      }
      // Pops the `speeds` field value whatever its type, since lua_getfield always pushes one.
      lua_pop(L, 1);
      lua_getfield(L, record, "default");
      tool.is_default = lua_toboolean(L, -1) != 0;
      lua_pop(L, 1);
      // A name that fails to read leaves the tool's default name. A nil name stores an empty
      // optional.
      if (auto name = binding::field<std::optional<std::string>>(L, record, "name")) tool.name = std::move(*name);
      out.push_back(std::move(tool));
      lua_pop(L, 1);
    }
  });
  // lua_next visits keys in no fixed order, so sorting by id gives callers a stable list.
  std::sort(out.begin(), out.end(), [](const vm::Tool& a, const vm::Tool& b) { return a.id < b.id; });
  return out;
}

}  // namespace vossik_core::script::lua_vm
