// The id rules of registration and the material ids blocks and items share.
//
// Every registration function names what it registers by an id that `qualify_id` puts into
// the registering mod's namespace; names that refer to a thing, which may be another mod's,
// go through `named_block`. Blocks and items draw their material ids from one counter
// ("vossik.next_material") and sit in one table ("vossik.blocks", id -> material), kept
// beside a reverse index ("vossik.block_names", material -> id) that is written in the same
// step, so a material is found by its number without a walk. Ids 0 ("engine:air") and 1
// ("engine:unknown") belong to the engine and are never handed out.
#pragma once

#include <lua.h>

#include <expected>
#include <string>
#include <string_view>

#include "core/material.hpp"

namespace vossik_core::script::lua_vm {

// The last material id registration hands out; blocks and items share the ids 2..=65535.
inline constexpr lua_Integer LAST_MATERIAL = 65535;

// `id` in mod `mod`'s namespace: a bare name gets "{mod}:" in front, an id whose text before
// its first ':' is the mod id stays as it is, and any other namespace is refused with
// "mod `{mod}` may not register into namespace `{ns}`: a mod owns only its own id as a namespace".
[[nodiscard]] std::expected<std::string, std::string> qualify_id(std::string_view mod, std::string_view id);

// A name that refers to a thing of any mod: unchanged when it holds a ':' anywhere, else
// "{mod}:{name}". Nothing is refused or looked up.
[[nodiscard]] std::string named_block(std::string_view mod, std::string_view name);

// A texture path of material `id` made relative to the mod's directory (backslashes become
// "/"), or the refusal "register_block(\"{id}\"): texture path `{path}` {reason}. Paths are
// relative to your mod's own directory." for an empty, absolute or escaping path. Block and
// item registration both use it.
[[nodiscard]] std::expected<std::string, std::string> validate_texture_path(std::string_view id, std::string_view path);

// Pushes the registry table `name`; raises the binding's conversion error when the value
// there is not a table.
void push_registry_table(lua_State* L, std::string_view name);

// Charges the running call for walking one table entry whose key or value is at `idx`,
// with the bytes of a text it copies: the native loops of the block and item functions
// pay for their work as they go, since the count hook sees each of them as one instruction.
void charge_entry(lua_State* L, int idx);

// Hands out the next free material id to `qualified`: reads "vossik.next_material" (an id
// below 2 or already in use is passed over), enters the id in "vossik.blocks" and the
// reverse index, and stores the id + 1 as the counter. With no id left it raises
// `exhausted` and changes nothing. The caller has checked that `qualified` is not
// registered. Raises (registry reads, allocation).
material::MaterialId claim_material(lua_State* L, std::string_view qualified, std::string_view exhausted);

// Enters `qualified`'s texture, a path checked by validate_texture_path inside `mod`, in
// "vossik.block_textures". Raises (registry reads, allocation).
void store_texture(lua_State* L, std::string_view qualified, std::string_view mod, std::string_view path);

// The text of the refusal when no material id is left; `caller` is "register_block" or
// "register_item", `id` the id as the mod wrote it.
[[nodiscard]] std::string no_material_left(std::string_view caller, std::string_view id);

}  // namespace vossik_core::script::lua_vm
