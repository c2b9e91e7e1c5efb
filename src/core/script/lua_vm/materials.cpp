// Material lookups: the `game` functions that translate between block ids and numeric
// materials (`get_block_id`, `block_of`, `hardness`, `tags`, `tagged`), the host routines
// behind them, and the read-backs of the id table. A number is found through the reverse
// index "vossik.block_names", written with "vossik.blocks" by registration.
#include "core/script/lua_vm/materials.hpp"

#include <fmt/format.h>
#include <lauxlib.h>

#include <algorithm>
#include <utility>
#include <vector>

#include "core/script/binding.hpp"
#include "core/script/lua_vm.hpp"
#include "core/script/lua_vm/blocks.hpp"

namespace vossik_core::script::lua_vm {

using binding::LuaError;
using material::MaterialId;

namespace {

// Hardness of a material whose rules give none, in seconds.
constexpr lua_Number DEFAULT_HARDNESS = 0.75;

using binding::convert;

[[noreturn]] void not_registered(lua_State* L, std::string_view id) {
  binding::raise(L, std::string_view(fmt::format("no block registered with id `{}`", id)));
}

// Pushes the rules table of the id on top of the stack, replacing the id, or nil when it
// has none. Raises the conversion error for rules that are not a table.
bool push_rules_of_name(lua_State* L) {
  push_registry_table(L, "vossik.block_rules");
  lua_rotate(L, -2, 1);  // the rules table below the id
  const int type = lua_rawget(L, -2);
  lua_remove(L, -2);
  if (type == LUA_TNIL) return false;
  if (type != LUA_TTABLE) binding::raise(L, LuaError::from_lua(binding::kind_name(L, -1), "table"));
  return true;
}

// Pushes the id of the material argument's number and its rules: answers false (nothing
// pushed) when no block or item has the number.
bool push_rules_of_material(lua_State* L, const char* function) {
  const auto material = binding::arg<MaterialId>(L, 1, function);
  if (!push_block_name(L, material)) return false;
  push_rules_of_name(L);
  return true;
}

int get_block_id(lua_State* L) {
  charge_entry(L, 1);
  const std::string id = binding::arg<std::string>(L, 1, "get_block_id");
  push_registry_table(L, "vossik.blocks");
  binding::push(L, id);
  lua_rawget(L, -2);
  const auto material = convert<std::optional<MaterialId>>(L, -1);
  if (!material) not_registered(L, id);
  lua_pushinteger(L, *material);
  return 1;
}

int block_of(lua_State* L) {
  const auto material = binding::arg<MaterialId>(L, 1, "block_of");
  if (!push_block_name(L, material)) lua_pushnil(L);
  return 1;
}

int hardness(lua_State* L) {
  if (!push_rules_of_material(L, "hardness")) {
    lua_pushnil(L);
    return 1;
  }
  lua_Number answer = DEFAULT_HARDNESS;
  if (lua_type(L, -1) == LUA_TTABLE) {
    lua_getfield(L, -1, "hardness");
    // A value that is no number is ignored; a number is answered with 32-bit precision.
    if (auto h = binding::from_lua<std::optional<float>>(L, -1); h && *h) answer = static_cast<lua_Number>(**h);
  }
  lua_pushnumber(L, answer);
  return 1;
}

int tags(lua_State* L) {
  if (!push_rules_of_material(L, "tags")) {
    lua_pushnil(L);
    return 1;
  }
  const int rules = lua_gettop(L);
  lua_newtable(L);
  const int out = lua_gettop(L);
  if (lua_type(L, rules) != LUA_TTABLE) return 1;
  if (lua_getfield(L, rules, "tags") != LUA_TTABLE) {
    lua_pop(L, 1);
    return 1;
  }
  const int list = lua_gettop(L);
  for (lua_Integer i = 1; lua_rawgeti(L, list, i) != LUA_TNIL; ++i) {
    charge_entry(L, -1);
    const std::string tag = convert<std::string>(L, -1);
    lua_pop(L, 1);
    binding::push(L, tag);
    lua_rawseti(L, out, i);
  }
  lua_settop(L, out);
  return 1;
}

// Whether the tag list of the rules at `rules` holds `tag`; entries that are not text are
// passed over.
bool has_tag(lua_State* L, int rules, std::string_view tag) {
  if (lua_getfield(L, rules, "tags") != LUA_TTABLE) {
    lua_pop(L, 1);
    return false;
  }
  const int list = lua_gettop(L);
  bool found = false;
  for (lua_Integer i = 1; !found && lua_rawgeti(L, list, i) != LUA_TNIL; ++i) {
    charge_entry(L, -1);
    auto entry = binding::from_lua<std::string>(L, -1);
    found = entry && *entry == tag;
    lua_pop(L, 1);
  }
  lua_settop(L, list - 1);
  return found;
}

int tagged(lua_State* L) {
  charge_entry(L, 1);
  const std::string tag = binding::arg<std::string>(L, 1, "tagged");
  push_registry_table(L, "vossik.blocks");
  const int blocks = lua_gettop(L);
  push_registry_table(L, "vossik.block_rules");
  const int rules = lua_gettop(L);
  push_registry_table(L, "vossik.items");
  const int items = lua_gettop(L);
  std::vector<std::pair<MaterialId, std::string>> found;
  lua_pushnil(L);
  while (lua_next(L, blocks) != 0) {
    charge_entry(L, -2);
    std::string name = convert<std::string>(L, -2);
    const auto material = convert<MaterialId>(L, -1);
    lua_pop(L, 1);
    binding::push(L, name);
    const bool item = lua_rawget(L, items) != LUA_TNIL;
    lua_pop(L, 1);
    if (item) continue;
    binding::push(L, name);
    const int type = lua_rawget(L, rules);
    if (type != LUA_TNIL && type != LUA_TTABLE) {
      binding::raise(L, LuaError::from_lua(binding::kind_name(L, -1), "table"));
    }
    if (type == LUA_TTABLE && has_tag(L, lua_gettop(L), tag)) found.emplace_back(material, std::move(name));
    lua_pop(L, 1);
  }
  std::stable_sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  lua_createtable(L, static_cast<int>(std::min<std::size_t>(found.size(), material::MAX_MATERIALS)), 0);
  lua_Integer i = 0;
  for (const auto& [material, name] : found) {
    binding::push(L, name);
    lua_rawseti(L, -2, ++i);
  }
  return 1;
}

}  // namespace

MaterialId material_of(lua_State* L, int idx) {
  idx = lua_absindex(L, idx);
  switch (lua_type(L, idx)) {
    case LUA_TNUMBER:
      if (lua_isinteger(L, idx)) {
        const lua_Integer n = lua_tointeger(L, idx);
        if (n < 0 || n > LAST_MATERIAL) {
          binding::raise(L, std::string_view(fmt::format("material id {} is out of range", n)));
        }
        return static_cast<MaterialId>(n);
      }
      break;
    case LUA_TSTRING: {
      charge_entry(L, idx);
      const std::string id = convert<std::string>(L, idx);
      push_registry_table(L, "vossik.blocks");
      lua_pushvalue(L, idx);
      lua_rawget(L, -2);
      const auto material = convert<std::optional<MaterialId>>(L, -1);
      lua_pop(L, 2);
      if (!material) not_registered(L, id);
      return *material;
    }
    default: break;
  }
  binding::raise(L, std::string_view(fmt::format("material must be a block id or a numeric material, got {}",
                                                 binding::kind_name(L, idx))));
}

bool push_block_name(lua_State* L, MaterialId material) {
  push_registry_table(L, "vossik.block_names");
  const int type = lua_rawgeti(L, -1, material);
  if (type == LUA_TSTRING) {
    lua_remove(L, -2);
    return true;
  }
  if (type != LUA_TNIL) binding::raise(L, LuaError::from_lua(binding::kind_name(L, -1), "string"));
  lua_pop(L, 2);
  return false;
}

std::optional<std::string> block_name_of(lua_State* L, MaterialId material) {
  if (!push_block_name(L, material)) return std::nullopt;
  std::size_t len = 0;
  const char* data = lua_tolstring(L, -1, &len);
  std::string name(data, len);
  lua_pop(L, 1);
  return name;
}

void LuaVm::install_material_lookups(lua_State* L, int game) {
  game = lua_absindex(L, game);
  static constexpr std::pair<const char*, lua_CFunction> lookups[] = {
      {"get_block_id", get_block_id},
      {"block_of", block_of},
      {"hardness", hardness},
      {"tags", tags},
      {"tagged", tagged},
  };
  for (const auto& [name, function] : lookups) {
    // As closures, so that a C++ exception (memory) leaves as a Lua error.
    binding::push_closure(L, [function](lua_State* s) { return function(s); });
    lua_setfield(L, game, name);
  }
}

std::map<std::string, MaterialId> LuaVm::block_ids() {
  std::map<std::string, MaterialId> ids;
  (void)read_armed([&](lua_State* L) {
    for_each_material(L, [&](std::string name, MaterialId material) { ids.emplace(std::move(name), material); });
  });
  return ids;
}

std::vector<std::pair<std::string, MaterialId>> LuaVm::registered_blocks() {
  std::vector<std::pair<std::string, MaterialId>> blocks;
  (void)read_armed([&](lua_State* L) {
    for_each_material(L,
                      [&](std::string name, MaterialId material) { blocks.emplace_back(std::move(name), material); });
  });
  std::stable_sort(blocks.begin(), blocks.end(), [](const auto& a, const auto& b) { return a.second < b.second; });
  return blocks;
}

}  // namespace vossik_core::script::lua_vm
