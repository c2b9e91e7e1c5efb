#include "core/script/dismount.hpp"
#include "core/script/lua_vm.hpp"

namespace vossik_core::script::lua_vm {

// No handler hears an ended ride yet: every ride ends with the allowed outcome.
HookOutcome LuaVm::dismounted(const vm::DismountEvent& event) {
  static_cast<void>(event);
  return {};
}

}  // namespace vossik_core::script::lua_vm
