// `game.register_item`: an item is a material that is never in the world. It takes its id
// from the counter blocks use, sits in "vossik.blocks" beside them, and is listed in
// "vossik.items"; its only rule is an optional display name.
#include <fmt/format.h>
#include <lauxlib.h>

#include <algorithm>
#include <array>

#include "core/script/binding.hpp"
#include "core/script/lua_vm.hpp"
#include "core/script/lua_vm/blocks.hpp"
#include "core/script/lua_vm/registration.hpp"
#include "core/text.hpp"

namespace vossik_core::script::lua_vm {

namespace {

using binding::LuaError;

// The only keys an item table may hold. Any other key is refused, with a message saying an item is
// not a block.
constexpr std::array<std::string_view, 4> ITEM_FIELDS = {"id", "name", "texture", "description"};

int register_item(lua_State* L, const std::string& mod) {
  if (lua_type(L, 1) != LUA_TTABLE) {
    binding::raise(
        L, LuaError::bad_argument(1, {}, "register_item", LuaError::from_lua(binding::kind_name(L, 1), "table")));
  }
  // Any extra arguments are dropped, so the table sits at index 1 and at the top for the relative
  // indexes below.
  lua_settop(L, 1);
  check_window(L, mod);

  lua_getfield(L, 1, "id");
  charge_entry(L, -1);
  auto written = binding::from_lua<std::string>(L, -1);
  lua_pop(L, 1);
  // Raised when `id` is absent or not convertible to text, before any registry is touched.
  if (!written) binding::raise(L, "register_item: missing required field `id`");
  const std::string& id = *written;

  if (auto key = unknown_key(L, 1, ITEM_FIELDS)) {
    raise_text(L, fmt::format("register_item(\"{}\"): unknown field `{}`. An item is not a block: it has no "
                              "hardness, no drops and no light, because it is never in the world.",
                              id, *key));
  }

  auto qualified = qualify_id(mod, id);
  if (!qualified) raise_text(L, qualified.error());

  auto texture = binding::field<std::optional<std::string>>(L, 1, "texture");
  if (!texture) binding::raise(L, texture.error());
  std::optional<std::string> path;
  if (*texture) {
    auto normalised = validate_texture_path(*qualified, **texture);
    if (!normalised) raise_text(L, normalised.error());
    path = std::move(*normalised);
  }

  push_registry_table(L, "vossik.blocks");
  binding::push(L, *qualified);
  // A qualified id already present as a block or an item is refused before a material is claimed.
  if (lua_rawget(L, -2) != LUA_TNIL) raise_text(L, fmt::format("`{}` is already registered", *qualified));
  lua_pop(L, 2);
  // Every refusal above runs before this claim, so a refused call takes no id from the counter
  // shared with blocks.
  const material::MaterialId material = claim_material(L, *qualified, no_material_left("register_item", id));

  push_registry_table(L, "vossik.items");
  binding::push(L, *qualified);
  // `vossik.items` maps each qualified id to true.
  lua_pushboolean(L, 1);
  lua_rawset(L, -3);
  lua_pop(L, 1);

  if (path) store_texture(L, *qualified, mod, *path);

  // Read last: a name of the wrong type is refused with the item already registered.
  auto name = binding::field<std::optional<std::string>>(L, 1, "name");
  if (!name) binding::raise(L, name.error());
  if (*name) {
    push_registry_table(L, "vossik.block_rules");
    const int rules = lua_gettop(L);
    binding::push(L, *qualified);
    // Fetches this id's rules table, creating and storing an empty one when none is a table yet.
    // Either way the table is left on top.
    if (lua_rawget(L, rules) != LUA_TTABLE) {
      lua_pop(L, 1);
      lua_newtable(L);
      binding::push(L, *qualified);
      lua_pushvalue(L, -2);
      lua_rawset(L, rules);
    }
    binding::push(L, **name);
    lua_setfield(L, -2, "name");
    // Pops the id's rules table and `vossik.block_rules`.
    lua_pop(L, 2);
  }
  // The claimed material id is the call's one result.
  lua_pushinteger(L, material);
  return 1;
}

}  // namespace

void LuaVm::install_item_registration(lua_State* L, std::string_view mod_id, int game) {
  game = lua_absindex(L, game);
  // The closure keeps its own copy of the mod id, so `mod_id`'s text need not outlive this call.
  binding::push_closure(L, [mod = std::string(mod_id)](lua_State* s) { return register_item(s, mod); });
  lua_setfield(L, game, "register_item");
}

}  // namespace vossik_core::script::lua_vm
