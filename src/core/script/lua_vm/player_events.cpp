// The player events' entries. Their handlers are not wired yet: each answers the allowed
// outcome without running one.
#include "core/script/dialog_event.hpp"
#include "core/script/lua_vm.hpp"

namespace vossik_core::script::lua_vm {

HookOutcome LuaVm::player_join(const vm::JoinEvent& event) {
  static_cast<void>(event);
  return {};
}

HookOutcome LuaVm::player_move(const vm::MoveEvent& event) {
  static_cast<void>(event);
  return {};
}

HookOutcome LuaVm::chat(const vm::ChatEvent& event) {
  static_cast<void>(event);
  return {};
}

}  // namespace vossik_core::script::lua_vm
