// Library functions that make or copy strings of a length a mod chooses, done in steps of at
// most STEP_BYTES so that a call out of time meets its stop at every step: one call on a
// string of hundreds of megabytes would otherwise run on for seconds in one native step, its
// fresh memory paged in as it is written. Their results and errors are the library's.
#pragma once

#include <lauxlib.h>
#include <lua.h>

#include <cstddef>
#include <cstdint>

namespace vossik_core::script::long_strings {

// The most bytes made, copied or read between two looks at the stop.
inline constexpr std::size_t STEP_BYTES = 64 * 1024;
// string.lower, string.upper and string.reverse make their result byte by byte: a unit
// covers this many bytes (the allocator charges the bytes themselves as well).
inline constexpr std::uint64_t BYTES_MADE_PER_UNIT = 2;

// Raises the budget error when the running call is out of time or past its limit or its
// grace; charges nothing.
void check_stop(lua_State* L);

// Appends `len` bytes at `s` to `b` (whose box is on the top of the stack) STEP_BYTES at a
// time, looking at the stop before each.
void add_in_steps(lua_State* L, luaL_Buffer& b, const char* s, std::size_t len);

// lua_pushlstring, with a long string copied in steps, looking at the stop before each. `s`
// must stay reachable (on the stack) meanwhile.
void push_copy(lua_State* L, const char* s, std::size_t len);

// luaL_pushresult, with a long result copied into its string in steps, looking at the stop
// before each.
void push_result(lua_State* L, luaL_Buffer& b);

// string.lower, string.upper, string.reverse: each step charged as it is made, one unit per
// BYTES_MADE_PER_UNIT bytes; a call that cannot pay for the whole string is stopped before
// any of it.
int lower(lua_State* L);
int upper(lua_State* L);
int reverse(lua_State* L);

// string.rep: the first copy (and its separator) written once and the result doubled from
// itself, so the bytes are the work, which the allocator charges.
int rep(lua_State* L);

}  // namespace vossik_core::script::long_strings
