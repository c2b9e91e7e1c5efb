// What a runaway call could do where the count hook cannot reach it, and how each is bounded:
//  - Lua's chain of `__call` metamethods that are not functions runs inside one call, moving
//    the stack at every link with no instruction in between. Our build of Lua (patched by
//    scripts/lua/bounded-unwinding.patch) ends a chain after 15 links with "'__call' chain
//    too long", as later Lua releases do.
//  - Pending `__close` handlers run one after another inside one instruction (a scope's
//    end), or while an error unwinds, native ones whole. The same build asks before it calls
//    each one; install_close_hook answers: the handler is charged one unit, which raises the
//    stop of a call out of time or past its limit there, and once the call is past its stop
//    and grace the handler is dropped, in any thread of the state. So a stopped call unwinds
//    at once, however many handlers it left pending in its own thread and in the coroutines
//    its handlers close.
//  - A finalizer runs with hooks off, at any later collection or when the state closes: no
//    metatable with `__gc` that a mod supplied is ever set (`setmetatable` and the host code
//    that sets a mod's metatable, set_mod_metatable).
// And whatever error ended a call that had run out, it failed for its budget (ran_out).
#pragma once

#include <lua.h>

#include <string_view>

#include "core/script/budget.hpp"

namespace vossik_core::script::runaway {

// Makes Lua ask about each pending `__close` handler as above, for every state of the
// process; once, before the first state with a budget counter runs code.
void install_close_hook();

// Whether the call that has just ended had run out, by its count or its CPU time, stopped or
// not: if it failed, it failed for its budget, whatever error ended it.
[[nodiscard]] inline bool ran_out(const budget::Counter& counter) {
  return counter.stopped || counter.over() || counter.out_of_time();
}

// Raises "{function}: a metatable with `__gc` is not accepted, ..." (the text of
// budget::FINALIZER_MESSAGE after its function's name) when the table at `metatable` carries
// `__gc`: Lua marks an object for finalizing when its metatable is set.
void refuse_finalizer(lua_State* L, int metatable, std::string_view function);

// Pops the table on top of the stack and sets it as the metatable of the table at `object`,
// for host code that sets a metatable a mod supplied (a copy of a mod's table keeps its
// metatable); refused as above when it carries `__gc`, which a mod may add after
// `setmetatable` took it.
void set_mod_metatable(lua_State* L, int object, std::string_view function);

}  // namespace vossik_core::script::runaway
