/*
 * Turns Lua arguments and table fields into the world values that the `game` readers take: block
 * coordinates, float points, a domain name and an entity id. Each reader either returns a value or
 * raises the binding's error in the calling script, so callers never see a partial result.
 * `block_of` and `point_of` push and pop each field themselves and leave the stack as they found
 * it. `domain_of`, by contrast, leaves one value pushed.
 */
#include "core/script/lua_vm/world_args.hpp"

#include <string>

#include "core/script/binding.hpp"
#include "core/script/lua_vm/registration.hpp"
#include "core/script/readers.hpp"

namespace vossik_core::script::lua_vm::world_args {

namespace {

// Field names read in order, so index 0, 1 and 2 of each result array are x, y and z.
constexpr std::array<const char*, 3> AXES = {"x", "y", "z"};
}  // namespace

void need_table(lua_State* L, int idx, std::string_view function) {
  // Any table passes, including one with no coordinate fields; the readers below then raise on the
  // missing fields.
  if (lua_type(L, idx) == LUA_TTABLE) return;
  binding::raise(L, binding::LuaError::bad_argument(idx, {}, function,
                                                    binding::LuaError::from_lua(binding::kind_name(L, idx), "table")));
}

coords::BlockPos block_of(lua_State* L, int table) {
  std::array<std::int32_t, 3> v{};
  for (std::size_t a = 0; a < 3; ++a) {
    lua_getfield(L, table, AXES[a]);
    // Fast path for plain integers that fit in 32 bits. Anything else, such as a float, a string
    // or an out-of-range integer like 2^40, falls through to the binding's own conversion, which
    // either converts it or raises.
    if (lua_isinteger(L, -1)) {
      const lua_Integer i = lua_tointeger(L, -1);
      if (i >= INT32_MIN && i <= INT32_MAX) {
        v[a] = static_cast<std::int32_t>(i);
        lua_pop(L, 1);
        continue;
      }
    }
    auto read = binding::from_lua<std::int32_t>(L, -1);
    if (!read) binding::raise(L, read.error());
    v[a] = *read;
    lua_pop(L, 1);
  }
  return coords::BlockPos{v[0], v[1], v[2]};
}

std::array<double, 3> point_of(lua_State* L, int table) {
  std::array<double, 3> v{};
  for (std::size_t a = 0; a < 3; ++a) {
    lua_getfield(L, table, AXES[a]);
    auto read = binding::from_lua<double>(L, -1);
    if (!read) binding::raise(L, read.error());
    v[a] = *read;
    lua_pop(L, 1);
  }
  return v;
}

std::string_view domain_of(lua_State* L, int table) {
  // The field stays pushed on every path, nil included, so the stack grows by one. The returned
  // view points into that pushed string and is valid only while it remains there.
  const int type = lua_getfield(L, table, "domain");
  if (type == LUA_TNIL) return "overworld";
  if (type == LUA_TNUMBER) {
    lua_pushvalue(L, -1);
    lua_replace(L, -2);  // convert the copy left on the stack, never the field
  } else if (type == LUA_TSTRING) {
    auto text = binding::from_lua<std::string>(L, -1);  // checks the text is UTF-8
    if (!text) binding::raise(L, text.error());
  } else {
    binding::raise(L, binding::LuaError::from_lua(binding::kind_name(L, -1), binding::type_name<std::string>));
  }
  std::size_t len = 0;
  const char* data = lua_tolstring(L, -1, &len);
  // An empty string maps to the same default as a missing field.
  if (len == 0) return "overworld";
  return {data, len};
}

ent::EntityId entity_id_of(lua_State* L, int idx) {
  auto bits = bits_from_lua(L, idx, "an entity id");
  // The error text is raised as a plain message rather than a bad-argument error.
  if (!bits) raise_text(L, bits.error());
  return ent::EntityId{*bits};
}

}  // namespace vossik_core::script::lua_vm::world_args
