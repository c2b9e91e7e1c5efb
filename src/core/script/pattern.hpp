// The pattern functions of the string library (`find`, `match`, `gmatch`, `gsub`) on a
// matcher that counts its work. Results, captures, error texts and limits are those of
// Lua 5.4's own functions (classes in the C locale, at most 32 captures, "pattern too
// complex" at 200 nested levels); what differs is that every step of the matcher, every
// match and every byte a plain search compares is charged to the running call's budget,
// so backtracking and a function called per match are paid for like instructions.
#pragma once

#include <lua.h>

#include <cstdint>

namespace vossik_core::script::pattern {

// Charges, in count units: one per matcher step (a pattern item tried at one position, a
// character scanned by `%b`, sixteen bytes compared by a back reference or a plain
// search, or sixteen characters of a set), and for every match found MATCH_UNITS more,
// on top of what a replacement function runs.
inline constexpr std::uint64_t MATCH_UNITS = 16;

int find(lua_State* L);
int match(lua_State* L);
int gmatch(lua_State* L);
int gsub(lua_State* L);

// Puts the four functions in the string library table at `string_table`.
void install(lua_State* L, int string_table);

}  // namespace vossik_core::script::pattern
