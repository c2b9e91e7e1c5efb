/*
 * Shared checks and error raising for the registration functions. expect_spec makes sure argument
 * 1 is a table and trims the stack down to it. unknown_key walks that table, charging each entry,
 * and reports the first string key outside the allowed names. check_spec_fields, raise_not_table,
 * raise_text and qualified turn a bad outcome into a Lua error through binding::raise. So the
 * raising helpers end the running Lua call instead of returning to their caller.
 */
#include "core/script/lua_vm/registration.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "core/script/binding.hpp"
#include "core/script/lua_vm/blocks.hpp"
#include "core/script/lua_vm/walk.hpp"
#include "core/text.hpp"

namespace vossik_core::script::lua_vm {

void expect_spec(lua_State* L, std::string_view function) {
  if (lua_type(L, 1) != LUA_TTABLE) {
    binding::raise(L, binding::LuaError::bad_argument(1, {}, function,
                                                      binding::LuaError::from_lua(binding::kind_name(L, 1), "table")));
  }
  // Drops any extra arguments so the table sits alone at index 1 and later pushes start at index
  // 2.
  lua_settop(L, 1);
}

std::optional<std::string> unknown_key(lua_State* L, int table, std::span<const std::string_view> fields) {
  std::optional<std::string> unknown;
  walk::raw_pairs(L, table, [&](int k, int) {
    // Charged before the type test, so keys that are passed over still cost the call.
    charge_entry(L, k);
    if (lua_type(L, k) != LUA_TSTRING) return true;
    std::size_t len = 0;
    const char* data = lua_tolstring(L, k, &len);
    const std::string_view key(data, len);
    if (std::find(fields.begin(), fields.end(), key) != fields.end()) return true;
    // The view points into the Lua string, which is valid only while the key is on the stack, so
    // it is copied out before returning false stops the walk.
    unknown = text::lossy_utf8(key);
    return false;
  });
  return unknown;
}

void check_spec_fields(lua_State* L, int table, std::span<const std::string_view> fields, std::string_view prefix) {
  if (auto key = unknown_key(L, table, fields)) raise_text(L, fmt::format("{}unknown field `{}`", prefix, *key));
}

void raise_not_table(lua_State* L, int idx) {
  binding::raise(L, binding::LuaError::from_lua(binding::kind_name(L, idx), "table"));
}

void raise_text(lua_State* L, const std::string& text) { binding::raise(L, std::string_view(text)); }

std::string qualified(lua_State* L, std::string_view mod, std::string_view id) {
  auto q = qualify_id(mod, id);
  // raise_text does not return, so the dereference below runs only on success.
  if (!q) raise_text(L, q.error());
  return std::move(*q);
}

}  // namespace vossik_core::script::lua_vm
