// Translation between block ids and numeric materials for the host's own code: the reading
// of a material argument given either way, and the id of a number. Both read the registry
// as it is at the call, so in the registration window they see what is registered so far.
#pragma once

#include <lua.h>

#include <optional>
#include <string>
#include <utility>

#include "core/material.hpp"
#include "core/script/binding.hpp"

namespace vossik_core::script::lua_vm {

// The material named by the value at `idx`: a Lua integer 0..=65535 as it is (registered or
// not), or a registered block id. Raises "material id {} is out of range", "no block
// registered with id `{}`" or "material must be a block id or a numeric material, got {}"
// (the Lua type; a float is "number" even when whole), or a conversion error for a string
// that is not UTF-8 or an unreadable registry.
material::MaterialId material_of(lua_State* L, int idx);

// Pushes the id of `material` and answers true, or pushes nothing and answers false when no
// block or item has that number. Raises when the registry cannot be read.
bool push_block_name(lua_State* L, material::MaterialId material);

// The id of `material`, or nothing when no block or item has that number. Raises when the
// registry cannot be read.
[[nodiscard]] std::optional<std::string> block_name_of(lua_State* L, material::MaterialId material);

// Walks "vossik.blocks" and calls `f(id, material)` for every pair that reads as a text and
// a material; other pairs are passed over, and so is a registry value that is no table.
// Needs a protected context; the stack is left as it was.
template <class F>
void for_each_material(lua_State* L, F&& f) {
  if (binding::push_named(L, "vossik.blocks") != LUA_TTABLE) {
    lua_pop(L, 1);
    return;
  }
  const int blocks = lua_gettop(L);
  lua_pushnil(L);
  while (lua_next(L, blocks) != 0) {
    auto name = binding::from_lua<std::string>(L, -2);  // a number key is read as its text, not changed
    auto material = binding::from_lua<material::MaterialId>(L, -1);
    lua_pop(L, 1);
    if (name && material) f(std::move(*name), *material);
  }
  lua_pop(L, 1);
}

}  // namespace vossik_core::script::lua_vm
