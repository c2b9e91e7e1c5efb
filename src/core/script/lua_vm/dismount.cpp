#include <array>
#include <string_view>

#include "core/script/binding.hpp"
#include "core/script/dismount.hpp"
#include "core/script/lua_vm.hpp"

namespace vossik_core::script::lua_vm {

namespace {

std::string_view reason_text(std::uint8_t reason) {
  constexpr std::array<std::string_view, 4> REASONS = {"sneak", "dismount", "gone", "leave"};
  return reason < REASONS.size() ? REASONS[reason] : "gone";
}

}  // namespace

// Every mod's on_dismount handler hears the ended ride; a handler that fails is its own mod's
// failure and the later mods still hear it.
HookOutcome LuaVm::dismounted(const vm::DismountEvent& event) {
  auto table = hook_event(event.player);
  if (!table) return {};
  auto filled = binding::protect(lua(), [&](lua_State* L) {
    table->push(L);
    lua_pushinteger(L, static_cast<lua_Integer>(event.entity.value));
    lua_setfield(L, -2, "entity");
    binding::push(L, reason_text(event.reason));
    lua_setfield(L, -2, "reason");
    binding::push(L, event.domain);
    lua_setfield(L, -2, "domain");
    constexpr std::array<const char*, 3> AXES = {"x", "y", "z"};
    for (std::size_t i = 0; i < 3; ++i) {
      lua_pushnumber(L, event.pos[i]);
      lua_setfield(L, -2, AXES[i]);
    }
    lua_pop(L, 1);
  });
  if (!filled) return {};
  return observe_hook("on_dismount", "vossik.dismounters", *table);
}

}  // namespace vossik_core::script::lua_vm
