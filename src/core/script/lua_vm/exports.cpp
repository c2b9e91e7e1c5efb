// `game.export` and `game.exports`, the dependencies noted for each mod, and the views and
// wrappers through which values pass from one mod to another.
#include "core/script/lua_vm/exports.hpp"

#include <fmt/format.h>
#include <lauxlib.h>

#include "core/log.hpp"
#include "core/script/binding.hpp"
#include "core/script/budget.hpp"
#include "core/script/lua_vm.hpp"
#include "core/script/lua_vm/log_target.hpp"
#include "core/script/readers.hpp"

namespace vossik_core::script::lua_vm {

namespace {

constexpr std::string_view CROSSED = "vossik.crossed";
// Instructions' worth charged for each entry a view's `__pairs` copies.
constexpr std::uint64_t SNAPSHOT_ENTRY_UNITS = 4;

using Faulted = std::shared_ptr<vm::FaultedSet>;

std::string_view string_at(lua_State* L, int idx) {
  std::size_t len = 0;
  const char* data = lua_tolstring(L, idx, &len);
  return {data, len};
}

// Pushes "vossik.crossed" when it is a table and answers true; otherwise pushes nothing.
bool push_crossed(lua_State* L) {
  if (binding::push_named(L, CROSSED) == LUA_TTABLE) return true;
  lua_pop(L, 1);
  return false;
}

// remember_crossing with the owner's id as the string at `owner`.
void remember_at(lua_State* L, int proxy, int raw, int owner) {
  proxy = lua_absindex(L, proxy);
  raw = lua_absindex(L, raw);
  owner = lua_absindex(L, owner);
  luaL_checkstack(L, 6, "recording a crossing");
  if (!push_crossed(L)) {
    lua_newtable(L);
    // Weak keys: an entry lasts as long as its view or wrapper. Set here, beside the guard
    // that keeps mods' own metatables plain.
    lua_createtable(L, 0, 1);
    lua_pushliteral(L, "k");
    lua_setfield(L, -2, "__mode");
    lua_setmetatable(L, -2);
    lua_pushvalue(L, -1);
    binding::set_named(L, CROSSED);
  }
  lua_pushvalue(L, proxy);
  lua_createtable(L, 0, 2);
  lua_pushvalue(L, raw);
  lua_setfield(L, -2, "raw");
  lua_pushvalue(L, owner);
  lua_setfield(L, -2, "owner");
  lua_rawset(L, -3);
  lua_pop(L, 1);
}

void cross_at(lua_State* L, int value, int owner, int receiver, const Faulted& faulted);

// The faulted set of the views' host functions, shared through one userdata per state:
// views are made at every read of a table field, and a userdata of their own would give
// each a finalizer for the collector to run.
constexpr std::string_view FAULTED_HOLDER = "vossik.faulted_holder";

void push_faulted_holder(lua_State* L, const Faulted& faulted) {
  if (binding::push_named(L, FAULTED_HOLDER) == LUA_TUSERDATA) return;
  lua_pop(L, 1);
  binding::push_object(L, Faulted(faulted));
  lua_pushvalue(L, -1);
  binding::set_named(L, FAULTED_HOLDER);
}

const Faulted& held_faulted(lua_State* L, int idx) { return binding::object_at<Faulted>(L, idx); }

// t[k] with metamethods, for a protected call.
int indexed_read(lua_State* L) {
  lua_gettable(L, 1);
  return 1;
}

// A view's `__index`: upvalues raw table, owner, receiver, faulted holder.
//
// An ordinary read: a metatable the owner put on its own table takes part. Its metamethods
// are the owner's code and run as the owner's exported functions do: a failure in them
// (the budget running out included) is the owner's, which is logged and faulted, and the
// reader gets nil. A faulted owner's metamethods never run again: its data is read raw.
int view_index(lua_State* L) {
  lua_settop(L, 2);
  const Faulted& faulted = held_faulted(L, lua_upvalueindex(4));
  const bool plain = lua_getmetatable(L, lua_upvalueindex(1)) == 0;
  if (!plain) lua_pop(L, 1);
  if (plain || faulted->contains(string_at(L, lua_upvalueindex(2)))) {
    lua_pushvalue(L, 2);
    lua_rawget(L, lua_upvalueindex(1));
  } else {
    luaL_checkstack(L, 6, "reading another mod's table");
    binding::push_message_handler(L);
    lua_pushcfunction(L, indexed_read);
    lua_pushvalue(L, lua_upvalueindex(1));
    lua_pushvalue(L, 2);
    auto read = binding::pcall_with_handler(L, 2, 1);
    // A call past its interval of grace ends here, whichever mod's code it was running.
    budget::check_stop(L);
    if (!read) {
      const std::string owner(string_at(L, lua_upvalueindex(2)));
      log::error(TARGET, "disabling mod after a failure in a metamethod of a table it exported",
                 {{"mod_id", owner}, {"caller", string_at(L, lua_upvalueindex(3))}, {"error", read.error().text()}});
      faulted->insert(owner);
      lua_pushnil(L);
      return 1;
    }
  }
  cross_at(L, 3, lua_upvalueindex(2), lua_upvalueindex(3), faulted);
  return 1;
}

// A view's `__pairs`, with the upvalues of `__index`: a snapshot of the raw table with
// every value crossed, keys unchanged.
int view_pairs(lua_State* L) {
  const Faulted& faulted = held_faulted(L, lua_upvalueindex(4));
  lua_settop(L, 1);
  lua_newtable(L);
  const int snapshot = lua_gettop(L);
  lua_pushnil(L);
  while (lua_next(L, lua_upvalueindex(1)) != 0) {
    budget::charge(L, SNAPSHOT_ENTRY_UNITS);
    cross_at(L, -1, lua_upvalueindex(2), lua_upvalueindex(3), faulted);
    lua_pushvalue(L, -3);
    lua_insert(L, -2);
    lua_rawset(L, snapshot);
    lua_pop(L, 1);
  }
  lua_rawgeti(L, LUA_REGISTRYINDEX, LUA_RIDX_GLOBALS);
  lua_getfield(L, -1, "next");
  lua_remove(L, -2);
  lua_pushvalue(L, snapshot);
  lua_pushnil(L);
  return 3;
}

// A view's `__newindex`: upvalue owner.
int view_newindex(lua_State* L) {
  const std::string key = key_debug(L, 2);
  binding::raise(L,
                 fmt::format("the exports of `{}` are read-only (writing {})", string_at(L, lua_upvalueindex(1)), key));
}

// A view's `__len`: upvalue raw table.
int view_len(lua_State* L) {
  lua_pushinteger(L, static_cast<lua_Integer>(lua_rawlen(L, lua_upvalueindex(1))));
  return 1;
}

// Pushes a new view of the table at `raw`; owner and receiver are strings at their indices.
void view_at(lua_State* L, int raw, int owner, int receiver, const Faulted& faulted) {
  raw = lua_absindex(L, raw);
  owner = lua_absindex(L, owner);
  receiver = lua_absindex(L, receiver);
  luaL_checkstack(L, 10, "making a view");
  lua_createtable(L, 0, 0);
  const int view = lua_gettop(L);
  lua_createtable(L, 0, 5);
  const int meta = lua_gettop(L);
  push_faulted_holder(L, faulted);
  const int holder = lua_gettop(L);
  lua_pushvalue(L, raw);
  lua_pushvalue(L, owner);
  lua_pushvalue(L, receiver);
  lua_pushvalue(L, holder);
  lua_pushcclosure(L, view_index, 4);
  lua_setfield(L, meta, "__index");
  lua_pushvalue(L, owner);
  lua_pushcclosure(L, view_newindex, 1);
  lua_setfield(L, meta, "__newindex");
  lua_pushvalue(L, raw);
  lua_pushcclosure(L, view_len, 1);
  lua_setfield(L, meta, "__len");
  lua_pushvalue(L, raw);
  lua_pushvalue(L, owner);
  lua_pushvalue(L, receiver);
  lua_pushvalue(L, holder);
  lua_pushcclosure(L, view_pairs, 4);
  lua_setfield(L, meta, "__pairs");
  binding::push(L, READ_ONLY_METATABLE);
  lua_setfield(L, meta, "__metatable");
  lua_pop(L, 1);  // the holder
  lua_setmetatable(L, view);
  remember_at(L, view, raw, owner);
}

// A wrapper of another mod's function: upvalues function, owner, receiver.
struct Wrapper {
  Faulted faulted;
  int operator()(lua_State* L) const {
    const int nargs = lua_gettop(L);
    if (faulted->contains(string_at(L, lua_upvalueindex(3)))) {
      // Never called again: the wrapper lets go of the function and what it reaches.
      lua_pushnil(L);
      lua_replace(L, lua_upvalueindex(2));
      return 0;
    }
    // Crossing walks every argument and result: a unit each, beside what the views cost.
    budget::charge(L, static_cast<std::uint64_t>(nargs));
    luaL_checkstack(L, nargs + 16, "calling a function of another mod");
    binding::push_message_handler(L);
    const int first = lua_gettop(L);  // where the results will begin
    lua_pushvalue(L, lua_upvalueindex(2));
    // The arguments go the other way: the caller owns them, the function's mod receives them.
    for (int i = 1; i <= nargs; ++i) cross_at(L, i, lua_upvalueindex(4), lua_upvalueindex(3), faulted);
    auto called = binding::pcall_with_handler(L, nargs, LUA_MULTRET);
    budget::check_stop(L);
    if (!called) {
      const std::string owner(string_at(L, lua_upvalueindex(3)));
      log::error(TARGET, "disabling mod after a failure in a function it exported",
                 {{"mod_id", owner}, {"caller", string_at(L, lua_upvalueindex(4))}, {"error", called.error().text()}});
      faulted->insert(owner);
      return 0;
    }
    const int last = lua_gettop(L);
    const int count = last - first + 1;
    budget::charge(L, static_cast<std::uint64_t>(count));
    luaL_checkstack(L, count + 16, "returning from a function of another mod");
    for (int i = first; i <= last; ++i) cross_at(L, i, lua_upvalueindex(3), lua_upvalueindex(4), faulted);
    return count;
  }
};

// Pushes a new view or wrapper of the value at `raw`, which is no view or wrapper itself.
void cross_fresh(lua_State* L, int raw, int owner, int receiver, const Faulted& faulted) {
  if (lua_type(L, raw) == LUA_TTABLE) {
    view_at(L, raw, owner, receiver, faulted);
    return;
  }
  raw = lua_absindex(L, raw);
  owner = lua_absindex(L, owner);
  luaL_checkstack(L, 8, "wrapping a function");
  lua_pushvalue(L, raw);
  lua_pushvalue(L, owner);
  lua_pushvalue(L, receiver);
  binding::push_closure(L, Wrapper{faulted}, 3);
  remember_at(L, -1, raw, owner);
}

void cross_at(lua_State* L, int value, int owner, int receiver, const Faulted& faulted) {
  const int type = lua_type(L, value);
  // Only tables and functions are ever views or wrappers, or become one.
  if (type != LUA_TTABLE && type != LUA_TFUNCTION) {
    lua_pushvalue(L, value);
    return;
  }
  value = lua_absindex(L, value);
  owner = lua_absindex(L, owner);
  receiver = lua_absindex(L, receiver);
  luaL_checkstack(L, 4, "crossing a value");
  if (!uncross(L, value)) {
    cross_fresh(L, value, owner, receiver, faulted);
    return;
  }
  // raw at -2, its true owner at -1
  const int raw = lua_gettop(L) - 1;
  if (lua_rawequal(L, raw + 1, receiver) != 0) {
    lua_pop(L, 1);  // the receiver gets its own value back
    return;
  }
  cross_fresh(L, raw, raw + 1, receiver, faulted);
  lua_replace(L, raw);
  lua_pop(L, 1);
}

}  // namespace

bool uncross(lua_State* L, int idx) {
  idx = lua_absindex(L, idx);
  const int type = lua_type(L, idx);
  if (type != LUA_TTABLE && type != LUA_TFUNCTION) return false;
  luaL_checkstack(L, 4, "reading a crossing");
  if (!push_crossed(L)) return false;
  lua_pushvalue(L, idx);
  if (lua_rawget(L, -2) == LUA_TNIL) {
    lua_pop(L, 2);
    return false;
  }
  if (lua_type(L, -1) != LUA_TTABLE) binding::raise(L, binding::LuaError::from_lua(binding::kind_name(L, -1), "table"));
  lua_getfield(L, -1, "raw");
  if (lua_getfield(L, -2, "owner") != LUA_TSTRING) {
    binding::raise(L, binding::LuaError::from_lua(binding::kind_name(L, -1), "string"));
  }
  lua_remove(L, -3);  // the entry
  lua_remove(L, -3);  // the table
  return true;
}

void remember_crossing(lua_State* L, int proxy, int raw, std::string_view owner) {
  proxy = lua_absindex(L, proxy);
  raw = lua_absindex(L, raw);
  binding::push(L, owner);
  remember_at(L, proxy, raw, -1);
  lua_pop(L, 1);
}

void cross_table(lua_State* L, int raw, std::string_view owner, std::string_view receiver, const Faulted& faulted) {
  raw = lua_absindex(L, raw);
  luaL_checkstack(L, 3, "making a view");
  binding::push(L, owner);
  binding::push(L, receiver);
  view_at(L, raw, -2, -1, faulted);
  lua_replace(L, -3);
  lua_pop(L, 1);
}

void crossing(lua_State* L, int idx, std::string_view owner, std::string_view receiver, const Faulted& faulted) {
  idx = lua_absindex(L, idx);
  luaL_checkstack(L, 3, "crossing a value");
  binding::push(L, owner);
  binding::push(L, receiver);
  cross_at(L, idx, -2, -1, faulted);
  lua_replace(L, -3);
  lua_pop(L, 1);
}

std::string key_debug(lua_State* L, int idx) {
  const auto ref = [&](std::string_view kind) { return fmt::format("{}(Ref({}))", kind, lua_topointer(L, idx)); };
  switch (lua_type(L, idx)) {
    case LUA_TNIL: return "Nil";
    case LUA_TBOOLEAN: return lua_toboolean(L, idx) != 0 ? "Boolean(true)" : "Boolean(false)";
    case LUA_TNUMBER:
      if (lua_isinteger(L, idx) != 0) return fmt::format("Integer({})", lua_tointeger(L, idx));
      return fmt::format("Number({})", float_text(static_cast<double>(lua_tonumber(L, idx))));
    case LUA_TSTRING: return fmt::format("String({})", vm::debug_quote(string_at(L, idx)));
    case LUA_TTABLE: return ref("Table");
    case LUA_TFUNCTION: return ref("Function");
    case LUA_TTHREAD: return ref("Thread");
    case LUA_TUSERDATA: return ref("AnyUserData");
    case LUA_TLIGHTUSERDATA: return fmt::format("LightUserData({})", lua_touserdata(L, idx));
    default: return "Nil";
  }
}

std::size_t crossed_entries(lua_State* L) {
  std::size_t count = 0;
  if (!push_crossed(L)) return 0;
  lua_pushnil(L);
  while (lua_next(L, -2) != 0) {
    ++count;
    lua_pop(L, 1);
  }
  lua_pop(L, 1);
  return count;
}

// ---- game.export and game.exports ----

void LuaVm::install_exports(const std::shared_ptr<vm::FaultedSet>& faulted, lua_State* L, std::string_view mod_id,
                            int game) {
  game = lua_absindex(L, game);
  binding::push_closure(L, [owner = std::string(mod_id)](lua_State* s) {
    if (lua_type(s, 1) != LUA_TTABLE) {
      binding::raise(s, binding::LuaError::bad_argument(
                            1, {}, "export", binding::LuaError::from_lua(binding::kind_name(s, 1), "table")));
    }
    lua_settop(s, 1);
    if (is_frozen(s)) {
      binding::raise(
          s, fmt::format("mod `{}`: game.export is for the registration window; the registries are frozen", owner));
    }
    if (binding::push_named(s, "vossik.exports") != LUA_TTABLE) {
      lua_pop(s, 1);
      lua_newtable(s);
    }
    binding::push(s, owner);
    if (lua_rawget(s, 2) != LUA_TNIL) {
      binding::raise(s, fmt::format("mod `{}`: game.export was already called; export one table, built before you "
                                    "call it",
                                    owner));
    }
    lua_pop(s, 1);
    binding::push(s, owner);
    lua_pushvalue(s, 1);
    lua_rawset(s, 2);
    lua_pushvalue(s, 2);
    binding::set_named(s, "vossik.exports");
    return 0;
  });
  lua_setfield(L, game, "export");

  binding::push_closure(L, [caller = std::string(mod_id), faulted](lua_State* s) {
    const std::string wanted = binding::arg<std::string>(s, 1, "exports");
    lua_settop(s, 0);
    if (binding::push_named(s, "vossik.deps") != LUA_TTABLE) {
      lua_pushnil(s);
      return 1;
    }
    binding::push(s, caller);
    if (lua_rawget(s, -2) != LUA_TTABLE) {
      lua_pushnil(s);
      return 1;
    }
    binding::push(s, wanted);
    lua_rawget(s, -2);
    if (lua_type(s, -1) != LUA_TBOOLEAN || lua_toboolean(s, -1) == 0) {
      lua_pushnil(s);
      return 1;
    }
    if (faulted->contains(wanted)) {
      lua_pushnil(s);
      return 1;
    }
    if (binding::push_named(s, "vossik.exports") != LUA_TTABLE) {
      lua_pushnil(s);
      return 1;
    }
    binding::push(s, wanted);
    lua_rawget(s, -2);
    if (lua_isnil(s, -1)) return 1;
    if (lua_type(s, -1) != LUA_TTABLE) {
      binding::raise(s, binding::LuaError::from_lua(binding::kind_name(s, -1), "table"));
    }
    crossing(s, -1, wanted, caller, faulted);
    return 1;
  });
  lua_setfield(L, game, "exports");
}

}  // namespace vossik_core::script::lua_vm
