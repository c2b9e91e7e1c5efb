// The one way the host walks a table a mod handed it: a hook's answer and its `drops`, a
// dialog tree, a registration or option table, a HUD, sky or particle table, an export.
// Every step is charged to the running call's budget before it is taken, and the charge
// raises the stop (a call past its limit, out of time, or past its grace), so a walk ends
// where a Lua loop over the same table would, even when a native `__pairs` iterator never
// ends it. What a reader copies out of a step it holds on its CallMeter, which counts it
// against the call's memory until the reader is done.
//
// A step function gets the absolute stack indices of the key and the value (both on top of
// the stack) and must leave the stack as it found it; answering false ends the walk early
// (with the key and value popped), answering nothing goes on.
#pragma once

#include <lauxlib.h>
#include <lua.h>

#include <cstdint>
#include <type_traits>

#include "core/script/budget.hpp"

namespace vossik_core::script::lua_vm::walk {

// A raw step (lua_next, a type test): a few instructions' worth.
inline constexpr std::uint64_t STEP_UNITS = 4;
// A step through a `__pairs` iterator: a call, which a native iterator makes without an
// instruction of its own.
inline constexpr std::uint64_t ITERATOR_STEP_UNITS = 32;

namespace detail {
// Calls `step`; whether the walk goes on.
template <class Step>
bool go_on(Step& step, int key, int value) {
  if constexpr (std::is_same_v<std::invoke_result_t<Step&, int, int>, bool>) {
    return step(key, value);
  } else {
    step(key, value);
    return true;
  }
}
}  // namespace detail

// The pairs of the table at `table` in its raw traversal order (lua_next): no metamethod runs.
template <class Step>
void raw_pairs(lua_State* L, int table, Step&& step) {
  table = lua_absindex(L, table);
  luaL_checkstack(L, 4, "walking a table");
  lua_pushnil(L);
  while (lua_next(L, table) != 0) {
    budget::charge(L, STEP_UNITS);
    const int value = lua_gettop(L);
    if (!detail::go_on(step, value - 1, value)) {
      lua_pop(L, 2);
      return;
    }
    lua_pop(L, 1);
  }
}

// The pairs of the table at `table` as `pairs` answers them: through the `__pairs` of its
// metatable when it has one (its iterator called step by step, each call charged), else raw.
template <class Step>
void pairs(lua_State* L, int table, Step&& step) {
  table = lua_absindex(L, table);
  luaL_checkstack(L, 8, "walking a table");
  if (luaL_getmetafield(L, table, "__pairs") == LUA_TNIL) {
    raw_pairs(L, table, step);
    return;
  }
  budget::charge(L, ITERATOR_STEP_UNITS);
  lua_pushvalue(L, table);
  lua_call(L, 1, 3);  // the iterator, its state and the first control value
  const int iterator = lua_gettop(L) - 2;
  for (;;) {
    budget::charge(L, ITERATOR_STEP_UNITS);
    lua_pushvalue(L, iterator);
    lua_pushvalue(L, iterator + 1);
    lua_pushvalue(L, iterator + 2);
    lua_call(L, 2, 2);
    if (lua_isnil(L, -2)) break;
    const int value = lua_gettop(L);
    if (!detail::go_on(step, value - 1, value)) break;
    lua_pop(L, 1);
    lua_replace(L, iterator + 2);
  }
  lua_settop(L, iterator - 1);
}

// t[1], t[2], ... of the table at `table` up to the first nil, read with ordinary indexing
// (`__index` honoured) or raw. The step gets the index as its key (an integer pushed for it).
template <class Step>
void sequence(lua_State* L, int table, bool raw, Step&& step) {
  table = lua_absindex(L, table);
  luaL_checkstack(L, 4, "walking a list");
  for (lua_Integer i = 1;; ++i) {
    budget::charge(L, STEP_UNITS);
    lua_pushinteger(L, i);
    if ((raw ? lua_rawgeti(L, table, i) : lua_geti(L, table, i)) == LUA_TNIL) {
      lua_pop(L, 2);
      return;
    }
    const int value = lua_gettop(L);
    if (!detail::go_on(step, value - 1, value)) {
      lua_pop(L, 2);
      return;
    }
    lua_pop(L, 2);
  }
}

}  // namespace vossik_core::script::lua_vm::walk
