// Input actions: `register_action` records an action a mod offers (jump, open the map) with
// a description and a suggested key in "vossik.actions", in call order across all mods.
// The engine binds keys to it; presses come back through the `on_action` hooks.
#include "core/script/binding.hpp"
#include "core/script/lua_vm.hpp"
#include "core/script/lua_vm/blocks.hpp"
#include "core/script/lua_vm/registration.hpp"

namespace vossik_core::script::lua_vm {

namespace {

// Field `key` of the definition table as an optional text, copied into the entry at `entry`.
void copy_optional_text(lua_State* L, int entry, const char* key) {
  auto text = binding::field<std::optional<std::string>>(L, 1, key);
  if (!text) binding::raise(L, text.error());
  if (!*text) return;
  binding::push(L, **text);
  lua_setfield(L, entry, key);
}

int register_action(lua_State* L, const std::string& mod) {
  check_window(L, mod);
  expect_spec(L, "register_action");
  auto written = binding::field<std::string>(L, 1, "id");
  if (!written) binding::raise(L, written.error());
  auto qualified = qualify_id(mod, *written);
  if (!qualified) raise_text(L, qualified.error());
  lua_createtable(L, 0, 4);
  const int entry = lua_gettop(L);
  binding::push(L, *qualified);
  lua_setfield(L, entry, "id");
  binding::push(L, mod);
  lua_setfield(L, entry, "mod_id");
  copy_optional_text(L, entry, "description");
  copy_optional_text(L, entry, "default_key");
  push_registry_table(L, "vossik.actions");
  const auto next = static_cast<lua_Integer>(lua_rawlen(L, -1)) + 1;
  lua_insert(L, entry);
  lua_rawseti(L, entry, next);
  return 0;
}

}  // namespace

void LuaVm::action_registrar(lua_State* L, std::string_view mod_id) {
  binding::push_closure(L, [mod = std::string(mod_id)](lua_State* s) { return register_action(s, mod); });
}

}  // namespace vossik_core::script::lua_vm
