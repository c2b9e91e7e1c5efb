// The instruction budget: a count hook, installed once when a state is made and never
// removed, that adds up executed instructions on one counter for the whole state and
// stops the running code once the counter passes its limit. Every thread of the state
// (coroutines included, whenever they were made) inherits the hook and shares the
// counter. Lua runs finalizers and message handlers of errors raised in a hook with hooks
// switched off; guard_base_functions closes both ways around the count.
#pragma once

#include <lauxlib.h>
#include <lua.h>

#include <cstdint>
#include <string_view>

namespace vossik_core::script::budget {

// The text of the error raised when a call's budget runs out.
inline constexpr std::string_view BUDGET_MESSAGE = "vossik: instruction budget exceeded";
// The hook fires after every this many executed instructions.
inline constexpr int HOOK_INTERVAL = 4096;

// The state-wide counter. `count` grows by HOOK_INTERVAL at every firing; a firing that
// takes it above `limit` raises BUDGET_MESSAGE.
struct Counter {
  std::uint64_t count = 0;
  std::uint64_t limit = 0;
  // Registry reference of the interned budget message, so raising it allocates nothing.
  int message_ref = LUA_NOREF;
  // The state's main thread.
  lua_State* main = nullptr;
};

// The hook's body: adds HOOK_INTERVAL to the counter and raises BUDGET_MESSAGE when the
// count is then above the limit. Code that catches the error gets one more interval to
// finish (a handler may catch it and return); at the next firing past the limit the
// thread is set to raise at every instruction until a new call is armed, so no chain of
// pcalls can keep a call running.
void arm(lua_State* L, lua_Debug* ar);

// Installs the hook on a newly made main thread with `counter`, which must outlive the
// state. Threads made later copy both. Raises on a memory failure (protected context).
void install(lua_State* L, Counter* counter);

// Starts a counted call on thread L: count 0, the given limit, and the thread's count of
// instructions to the next firing restarted, so the k-th firing of the call comes after
// exactly k * HOOK_INTERVAL instructions on that thread.
void reset(lua_State* L, Counter& counter, std::uint64_t limit);

// Charges native work started by a Lua call to that call's budget, as `instructions`
// instructions of Lua code, and raises BUDGET_MESSAGE when the count then passes the limit.
// A host function calls it before a loop whose length a mod chooses. Only inside a
// protected context or a host function; does nothing on a state without a counter.
void charge(lua_State* L, std::uint64_t instructions);

}  // namespace vossik_core::script::budget

namespace vossik_core::script::budget {

// Replaces the functions through which Lua code would run with the count hook switched
// off: two base functions
//  - `setmetatable` refuses a metatable that carries `__gc`: Lua runs finalizers with
//    hooks disabled, so a finalizer could never be stopped. (A `__gc` added to the
//    metatable later never makes the object finalizable.)
//  - `xpcall` calls its message handler after the failed call has unwound rather than at
//    the point of the error: a handler called for the budget error, raised inside the
//    hook, would otherwise run uncounted. Without the debug library nothing can tell the
//    two apart. It stays yieldable.
// and two of the coroutine library:
//  - `coroutine.close` and the functions `coroutine.wrap` makes leave unclosed a
//    coroutine that died from the budget error raised in it: Lua would run its pending
//    `__close` handlers with hooks still switched off. Their answers stay as before.
// Raises on a memory failure (protected context).
void guard_base_functions(lua_State* L);

// The error `setmetatable` raises for a metatable with `__gc`.
inline constexpr std::string_view FINALIZER_MESSAGE =
    "setmetatable: a metatable with `__gc` is not accepted, finalizers would run outside the instruction budget";

}  // namespace vossik_core::script::budget
