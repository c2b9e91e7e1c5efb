// The player events' entries: a join, a move into another block and a chat line, each told
// to the mods through one event table. A table that cannot be built (memory) runs no handler
// and answers the allowed outcome, so the tick goes on as if no mod had objected.
#include "core/script/binding.hpp"
#include "core/script/dialog_event.hpp"
#include "core/script/lua_vm.hpp"

namespace vossik_core::script::lua_vm {

namespace {

// hook_event's table for `player`, filled by `fill(L, table index)` in one protected call;
// none when a Lua error stops either step.
template <class Fill>
std::optional<TableRef> player_event(LuaVm& vm, const identity::PlayerUuid& player, Fill&& fill) {
  auto table = vm.hook_event(player);
  if (!table) return std::nullopt;
  auto filled = binding::protect(vm.lua(), [&](lua_State* L) {
    table->push(L);
    fill(L, lua_gettop(L));
  });
  if (!filled) return std::nullopt;
  return std::move(*table);
}

void set_int_field(lua_State* L, int table, const char* key, std::int32_t value) {
  lua_pushinteger(L, value);
  lua_setfield(L, table, key);
}

}  // namespace

HookOutcome LuaVm::player_join(const vm::JoinEvent& event) {
  auto table = player_event(*this, event.player, [&](lua_State* L, int at) {
    binding::push(L, event.name);
    lua_setfield(L, at, "name");
  });
  if (!table) return {};
  return run_hook("on_player_join", "vossik.joiners", *table);
}

HookOutcome LuaVm::player_move(const vm::MoveEvent& event) {
  auto table = player_event(*this, event.player, [&](lua_State* L, int at) {
    set_int_field(L, at, "x", event.x);
    set_int_field(L, at, "y", event.y);
    set_int_field(L, at, "z", event.z);
    binding::push(L, event.domain);
    lua_setfield(L, at, "domain");
    if (event.from) {
      lua_createtable(L, 0, 3);
      const int from = lua_gettop(L);
      set_int_field(L, from, "x", event.from->x);
      set_int_field(L, from, "y", event.from->y);
      set_int_field(L, from, "z", event.from->z);
      lua_setfield(L, at, "from");
    }
  });
  if (!table) return {};
  return observe_hook("on_player_move", "vossik.movers", *table);
}

HookOutcome LuaVm::chat(const vm::ChatEvent& event) {
  auto table = player_event(*this, event.player, [&](lua_State* L, int at) {
    binding::push(L, event.text);
    lua_setfield(L, at, "text");
  });
  if (!table) return {};
  return run_hook("on_chat", "vossik.chatters", *table);
}

}  // namespace vossik_core::script::lua_vm
