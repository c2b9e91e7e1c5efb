/*
 * Reads effect specs from Lua tables into C++ values: optional tables, colour channels, boolean
 * flags, points, particle bursts, player UUIDs and entity ids. The readers turn the index they are
 * given into an absolute one before pushing anything, so relative indices such as -1 still find
 * the table afterwards. Except for push_table_field, a reader that pushes a field pops it before
 * returning. A wrong type or malformed value raises a Lua error through binding::raise or
 * raise_text instead of returning a value.
 */
#include "core/script/lua_vm/effects.hpp"

#include <fmt/format.h>

#include "core/particle/access.hpp"
#include "core/proto/error.hpp"
#include "core/script/lua_vm/registration.hpp"
#include "core/script/readers.hpp"

namespace vossik_core::script::lua_vm {

namespace effects {

// Returns true for a table and false for nil or a missing argument. Any other type raises a
// bad_argument error that names `function` and the argument index.
bool table_or_nil(lua_State* L, int idx, std::string_view function) {
  const int type = lua_type(L, idx);
  if (type == LUA_TTABLE) return true;
  if (type == LUA_TNIL || type == LUA_TNONE) return false;
  binding::raise(L, binding::LuaError::bad_argument(idx, {}, function,
                                                    binding::LuaError::from_lua(binding::kind_name(L, idx), "table")));
}

// The looked-up value stays pushed whether this returns true (a table) or false (nil), so the
// caller pops one slot in both cases. Any other type raises.
bool push_table_field(lua_State* L, int table, std::string_view key) {
  table = lua_absindex(L, table);
  binding::push(L, key);
  const int type = lua_gettable(L, table);
  if (type == LUA_TTABLE) return true;
  if (type != LUA_TNIL) binding::raise(L, binding::LuaError::from_lua(binding::kind_name(L, -1), "table"));
  return false;
}

// A channel comes from its named key first, then from its array slot, then from `absent`. For
// example, {0.5, g = 1} gives r = 0.5 from slot 1, g = 1, and b taken from absent[2].
std::array<float, 3> colour_triple(lua_State* L, int colour, const std::array<float, 3>& absent) {
  colour = lua_absindex(L, colour);
  static constexpr std::array<std::string_view, 3> NAMES = {"r", "g", "b"};
  std::array<float, 3> out = absent;
  for (std::size_t i = 0; i < 3; ++i) {
    auto named = binding::field<std::optional<float>>(L, colour, NAMES[i]);
    if (!named) binding::raise(L, named.error());
    if (*named) {
      out[i] = **named;
      continue;
    }
    lua_geti(L, colour, static_cast<lua_Integer>(i + 1));
    auto element = binding::from_lua<std::optional<float>>(L, -1);
    lua_pop(L, 1);
    if (!element) binding::raise(L, element.error());
    if (*element) out[i] = **element;
  }
  return out;
}

// Only a boolean or nil is accepted; nil yields `absent` and any other type raises.
bool flag(lua_State* L, int table, std::string_view key, bool absent) {
  table = lua_absindex(L, table);
  binding::push(L, key);
  const int type = lua_gettable(L, table);
  bool out = absent;
  if (type == LUA_TBOOLEAN) {
    out = lua_toboolean(L, -1) != 0;
  } else if (type != LUA_TNIL) {
    binding::raise(L, binding::LuaError::from_lua(binding::kind_name(L, -1), "boolean"));
  }
  lua_pop(L, 1);
  return out;
}

// All three coordinates are required through need<double>.
std::array<double, 3> point_of(lua_State* L, int table) {
  return {need<double>(L, table, "x"), need<double>(L, table, "y"), need<double>(L, table, "z")};
}

// A message of exactly proto::MAX_MESSAGE bytes passes; only larger sizes raise.
void check_wire_size(lua_State* L, std::string_view function, std::size_t size) {
  if (size > proto::MAX_MESSAGE) {
    raise_text(L, fmt::format("{}: the message takes {} bytes on the wire, over the limit of {}", function, size,
                              proto::MAX_MESSAGE));
  }
}

// A name that already has a colon is kept as given, so "a:b" stays "a:b". Otherwise the mod prefix
// is added, so mod "m" and name "x" give "m:x".
std::string colon_rule(std::string_view mod, std::string_view name) {
  if (name.find(':') != std::string_view::npos) return std::string(name);
  return fmt::format("{}:{}", mod, name);
}

}  // namespace effects

using effects::or_default;

namespace {

// The vector field `key` ({ x, y, z }, each optional, 0 when absent) of the table at `spec`.
std::array<float, 3> vector_field(lua_State* L, int spec, std::string_view key, std::string_view what) {
  // A missing vector gives {0, 0, 0}, and a missing axis gives 0.
  spec = lua_absindex(L, spec);
  binding::push(L, key);
  const int type = lua_gettable(L, spec);
  std::array<float, 3> out{};
  if (type == LUA_TTABLE) {
    const int v = lua_gettop(L);
    out = {or_default<float>(L, v, "x", 0), or_default<float>(L, v, "y", 0), or_default<float>(L, v, "z", 0)};
  } else if (type != LUA_TNIL) {
    raise_text(L, fmt::format("{}: `{}` is a table {{ x, y, z }}", what, key));
  }
  lua_pop(L, 1);
  return out;
}

}  // namespace

std::array<std::uint8_t, 4> effects::colour_bytes_of(lua_State* L, int spec, std::string_view what) {
  spec = lua_absindex(L, spec);
  // Channels default to 255, i.e. opaque white, when `colour` is absent. When only the key is
  // missing, nullopt is passed to particle::channel_byte, which chooses that channel's byte.
  std::array<std::uint8_t, 4> out{255, 255, 255, 255};
  const int type = lua_getfield(L, spec, "colour");
  if (type == LUA_TTABLE) {
    const int colour = lua_gettop(L);
    static constexpr std::array<std::string_view, 4> NAMES = {"r", "g", "b", "a"};
    for (std::size_t i = 0; i < 4; ++i) {
      out[i] = particle::channel_byte(or_default<std::optional<double>>(L, colour, NAMES[i], std::nullopt));
    }
  } else if (type != LUA_TNIL) {
    raise_text(L, fmt::format("{}: `colour` is a table {{ r, g, b, a }}", what));
  }
  lua_pop(L, 1);
  return out;
}

// Fields that are absent default to size 0.1, lifetime 1, zero velocity, spread, area and gravity,
// and collide true.
particle::Burst burst_of(lua_State* L, int spec, std::string_view what) {
  spec = lua_absindex(L, spec);
  particle::Burst burst;
  burst.colour = effects::colour_bytes_of(L, spec, what);
  burst.size = or_default<float>(L, spec, "size", 0.1F);
  burst.lifetime = or_default<float>(L, spec, "lifetime", 1);
  burst.velocity = vector_field(L, spec, "velocity", what);
  burst.spread = or_default<float>(L, spec, "spread", 0);
  burst.area = vector_field(L, spec, "area", what);
  burst.gravity = or_default<float>(L, spec, "gravity", 0);
  burst.collide = effects::flag(L, spec, "collide", true);
  // lua_getfield always pushes the value, nil or not, so the single pop after the branch balances
  // both paths.
  if (lua_getfield(L, spec, "texture") != LUA_TNIL) {
    auto hash = content_hash(L, spec, "texture");
    if (!hash) raise_text(L, hash.error());
    burst.texture = *hash;
  }
  lua_pop(L, 1);
  return burst;
}

std::optional<identity::PlayerUuid> player_field(lua_State* L, int spec, std::string_view function) {
  // An absent `player` gives nullopt; a string that does not parse as a hex UUID raises.
  const auto text = or_default<std::optional<std::string>>(L, spec, "player", std::nullopt);
  if (!text) return std::nullopt;
  auto player = identity::PlayerUuid::from_hex(*text);
  if (!player) raise_text(L, fmt::format("{}: `player` is a player's UUID in hex, not `{}`", function, *text));
  return *player;
}

std::optional<identity::PlayerUuid> loop_player(lua_State* L, int spec, std::string_view function) {
  return player_field(L, spec, function);
}

std::optional<ent::EntityId> entity_id_in(lua_State* L, int spec) {
  spec = lua_absindex(L, spec);
  std::optional<ent::EntityId> out;
  // The entity value is pushed even when it is nil, and the one pop below covers both branches.
  if (lua_getfield(L, spec, "entity") != LUA_TNIL) {
    auto bits = bits_from_lua(L, -1, "an entity id");
    if (!bits) raise_text(L, bits.error());
    out = ent::EntityId{*bits};
  }
  lua_pop(L, 1);
  return out;
}

}  // namespace vossik_core::script::lua_vm
