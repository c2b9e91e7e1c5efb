#include "core/script/budget.hpp"

#include <lauxlib.h>

#include <cstdint>

namespace vossik_core::script::budget {

namespace {

// Each thread's extra space holds the counter's address; bit 0 marks a coroutine in which
// the hook has raised the budget error (see guarded_close).
constexpr std::uintptr_t RAISED_HERE = 1;

std::uintptr_t& extra_of(lua_State* L) { return *static_cast<std::uintptr_t*>(lua_getextraspace(L)); }

Counter* counter_of(lua_State* L) { return reinterpret_cast<Counter*>(extra_of(L) & ~RAISED_HERE); }

}  // namespace

void arm(lua_State* L, lua_Debug* /*ar*/) {
  Counter* counter = counter_of(L);
  if (counter == nullptr) return;
  if (lua_gethookcount(L) != HOOK_INTERVAL) {
    // This thread was set to stop at every instruction by an earlier call that overran.
    // Under a newly armed call it counts normally again.
    if (counter->count <= counter->limit) {
      lua_sethook(L, arm, LUA_MASKCOUNT, HOOK_INTERVAL);
      return;
    }
  } else {
    counter->count += HOOK_INTERVAL;
    if (counter->count <= counter->limit) return;
    // Past the limit and still running a whole interval after the first stop: the code
    // catches the error and goes on. From now on every instruction of this thread raises
    // it, so each enclosing pcall unwinds in turn and the call ends.
    if (counter->count > counter->limit + HOOK_INTERVAL) lua_sethook(L, arm, LUA_MASKCOUNT, 1);
  }
  if (L != counter->main) extra_of(L) |= RAISED_HERE;
  lua_rawgeti(L, LUA_REGISTRYINDEX, counter->message_ref);
  lua_error(L);
}

void install(lua_State* L, Counter* counter) {
  lua_pushlstring(L, BUDGET_MESSAGE.data(), BUDGET_MESSAGE.size());
  counter->message_ref = luaL_ref(L, LUA_REGISTRYINDEX);
  counter->main = L;
  extra_of(L) = reinterpret_cast<std::uintptr_t>(counter);
  lua_sethook(L, arm, LUA_MASKCOUNT, HOOK_INTERVAL);
}

void reset(lua_State* L, Counter& counter, std::uint64_t limit) {
  counter.count = 0;
  counter.limit = limit;
  lua_sethook(L, arm, LUA_MASKCOUNT, HOOK_INTERVAL);
}

void charge(lua_State* L, std::uint64_t instructions) {
  Counter* counter = counter_of(L);
  if (counter == nullptr) return;
  counter->count += instructions;
  if (counter->count <= counter->limit) return;
  if (L != counter->main) extra_of(L) |= RAISED_HERE;
  lua_rawgeti(L, LUA_REGISTRYINDEX, counter->message_ref);
  lua_error(L);
}

}  // namespace vossik_core::script::budget

namespace vossik_core::script::budget {

namespace {

int guarded_setmetatable(lua_State* L) {
  luaL_checktype(L, 1, LUA_TTABLE);
  const int kind = lua_type(L, 2);
  luaL_argexpected(L, kind == LUA_TNIL || kind == LUA_TTABLE, 2, "nil or table");
  if (kind == LUA_TTABLE) {
    lua_pushliteral(L, "__gc");
    if (lua_rawget(L, 2) != LUA_TNIL) {
      lua_pushlstring(L, FINALIZER_MESSAGE.data(), FINALIZER_MESSAGE.size());
      return lua_error(L);
    }
    lua_pop(L, 1);
  }
  if (luaL_getmetafield(L, 1, "__metatable") != LUA_TNIL) return luaL_error(L, "cannot change a protected metatable");
  lua_settop(L, 2);
  lua_setmetatable(L, 1);
  return 1;
}

// After the handler ran (or failed): answer false and what it gave.
int xpcall_after_handler(lua_State* L, int /*status*/, lua_KContext /*ctx*/) {
  lua_pushboolean(L, 0);
  lua_insert(L, -2);
  return 2;
}

// After the protected call: its results behind true, or the handler called on the error.
// Stack: 1 = the handler, 2 = true, then the results or the error.
int xpcall_after_call(lua_State* L, int status, lua_KContext /*ctx*/) {
  if (status == LUA_OK || status == LUA_YIELD) return lua_gettop(L) - 1;
  lua_pushvalue(L, 1);
  lua_insert(L, -2);  // handler below the error
  const int handled = lua_pcallk(L, 1, 1, 0, 0, xpcall_after_handler);
  return xpcall_after_handler(L, handled, 0);
}

int guarded_xpcall(lua_State* L) {
  const int n = lua_gettop(L);
  luaL_checktype(L, 2, LUA_TFUNCTION);
  // Arrange: 1 = handler, 2 = true, 3 = function, then its arguments.
  lua_pushboolean(L, 1);
  lua_rotate(L, 3, 1);      // f, handler, true, args...
  lua_rotate(L, 1, -1);     // handler, true, args..., f  -- move f to the top
  lua_rotate(L, 3, 1);      // handler, true, f, args...
  return xpcall_after_call(L, lua_pcallk(L, n - 2, LUA_MULTRET, 0, 0, xpcall_after_call), 0);
}

// A coroutine that died from an error the hook raised in it keeps Lua's "inside a hook"
// state, so closing it would run its pending `__close` handlers uncounted. Such a
// coroutine is left unclosed: it is reported as closing would report it, and its
// handlers do not run.
bool unsafe_to_close(lua_State* co) {
  const int status = lua_status(co);
  return status != LUA_OK && status != LUA_YIELD && (extra_of(co) & RAISED_HERE) != 0;
}

// coroutine.close; upvalue 1 is the library's own.
int guarded_close(lua_State* L) {
  lua_State* co = lua_tothread(L, 1);
  if (co != nullptr && unsafe_to_close(co)) {
    if (!lua_checkstack(co, 1)) return luaL_error(L, "stack overflow");
    lua_pushboolean(L, 0);
    lua_pushvalue(co, -1);  // the error object, left in place
    lua_xmove(co, L, 1);
    return 2;
  }
  lua_pushvalue(L, lua_upvalueindex(1));
  lua_insert(L, 1);
  lua_call(L, lua_gettop(L) - 1, LUA_MULTRET);
  return lua_gettop(L);
}

// The function coroutine.wrap answers; upvalue 1 is the coroutine, 2 coroutine.resume.
int wrapped_resume(lua_State* L) {
  lua_State* co = lua_tothread(L, lua_upvalueindex(1));
  const int nargs = lua_gettop(L);
  lua_pushvalue(L, lua_upvalueindex(2));
  lua_pushvalue(L, lua_upvalueindex(1));
  lua_rotate(L, 1, 2);  // resume, co, args...
  lua_call(L, nargs + 1, LUA_MULTRET);
  if (lua_toboolean(L, 1)) return lua_gettop(L) - 1;  // the results after true
  lua_settop(L, 2);  // false, error
  const int status = lua_status(co);
  if (status != LUA_OK && status != LUA_YIELD && !unsafe_to_close(co)) {
    // Close it as the library does, running its `__close` handlers; their error wins.
    if (lua_resetthread(co) != LUA_OK) {
      lua_xmove(co, L, 1);
      lua_replace(L, 2);
    }
  }
  if (status != LUA_ERRMEM && lua_type(L, 2) == LUA_TSTRING) {  // add where it was called from
    luaL_where(L, 1);
    lua_insert(L, 2);
    lua_concat(L, 2);
  }
  return lua_error(L);
}

// coroutine.wrap; upvalue 1 is coroutine.create, 2 coroutine.resume.
int guarded_wrap(lua_State* L) {
  luaL_checktype(L, 1, LUA_TFUNCTION);
  lua_settop(L, 1);
  lua_pushvalue(L, lua_upvalueindex(1));
  lua_insert(L, 1);
  lua_call(L, 1, 1);  // the coroutine
  lua_pushvalue(L, lua_upvalueindex(2));
  lua_pushcclosure(L, wrapped_resume, 2);
  return 1;
}

}  // namespace

void guard_base_functions(lua_State* L) {
  lua_pushcfunction(L, guarded_setmetatable);
  lua_setglobal(L, "setmetatable");
  lua_pushcfunction(L, guarded_xpcall);
  lua_setglobal(L, "xpcall");
  if (lua_getglobal(L, "coroutine") != LUA_TTABLE) luaL_error(L, "the coroutine library is missing");
  const int library = lua_gettop(L);
  lua_getfield(L, library, "close");
  lua_pushcclosure(L, guarded_close, 1);
  lua_setfield(L, library, "close");
  lua_getfield(L, library, "create");
  lua_getfield(L, library, "resume");
  lua_pushcclosure(L, guarded_wrap, 2);
  lua_setfield(L, library, "wrap");
  lua_pop(L, 1);
}

}  // namespace vossik_core::script::budget
