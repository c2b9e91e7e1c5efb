// The standard library under the instruction budget. The count hook sees a whole library
// call as one instruction; the functions whose work grows with their arguments and does
// not allocate (the allocator charges what does) are replaced by ones that charge the
// running call's budget for that work before or while they do it, in count units:
//  - string.rep with an empty result: one unit per repetition;
//  - string.byte, table.unpack, utf8.codepoint: one per value pushed;
//  - table.move, table.concat, table.insert and table.remove: one per element moved or
//    joined;
//  - table.sort, done here: two per compare, and for two strings one per BYTES_PER_UNIT
//    bytes the compare reads, charged as it sorts so that it stops at the budget's stop;
//  - utf8.len, utf8.offset, utf8.codes, tonumber of a string, and the formats of
//    string.pack, string.packsize and string.unpack: one per BYTES_PER_UNIT bytes read;
//  - collectgarbage "collect", "step" and "generational": one per BYTES_PER_UNIT bytes
//    of the heap;
//  - print: one per BYTES_PER_UNIT bytes of its string arguments, and one per argument;
//  - string.find, match, gmatch and gsub: the counted matcher of the pattern module;
//  - tostring, pairs, string.format, the iterator of ipairs and the table functions, which
//    may call metamethods (a native one included, which may recurse through them): one
//    unit as they start, so every level of such a recursion is counted, and a call out of
//    time or past its stop and grace raises there before anything runs.
// Results, errors and the names in error messages stay those of the library: a guard
// charges, then runs the library's own function on the same stack, or does the same work
// itself where the library's function would read a length twice (insert, remove,
// concat), or sorts, or steps through ipairs.
#pragma once

#include <lua.h>

namespace vossik_core::script::stdlib {

// Replaces the functions above in the state's library tables (shared by every mod).
// Raises on a memory failure (protected context).
void guard_library_functions(lua_State* L);

}  // namespace vossik_core::script::stdlib
