// The standard library under the instruction budget. The count hook sees a whole library
// call as one instruction; the functions whose work grows with their arguments and does
// not allocate (the allocator charges what does) are replaced by ones that charge the
// running call's budget for that work before or while they do it, in count units:
//  - string.rep with an empty result: one unit per repetition; a longer one is made here by
//    doubling its first copy, so its work is its bytes, which the allocator charges, copied
//    in steps that each look at the stop (long_strings.hpp);
//  - string.char, table.pack, math.max, math.min, coroutine.yield and
//    coroutine.resume (and what coroutine.wrap makes): one per argument; utf8.char 16 (a
//    string made for each), done here and charged every few hundred;
//  - string.lower, string.upper and string.reverse, done in long_strings.cpp: one per two
//    bytes of their string, charged step by step as they are made, beside what the allocator
//    charges for the result;
//  - string.format, through our Lua build's hook, as it goes: a share for each item, and for
//    a string argument its bytes (measured, copied, quoted or read as a number), and for its
//    plain text every few kilobytes, so it meets the stop within one item;
//  - string.byte, table.unpack, utf8.codepoint, select: 16 per value pushed or moved (the
//    stack grows for them); all but select, done here, charge every few thousand values as
//    they push them;
//  - table.move, table.concat, table.insert and table.remove: one per element moved or
//    joined; concat copies a long element or separator, and its result, in steps that each
//    look at the stop;
//  - table.sort, done here: two per compare, and for two strings one per BYTES_PER_UNIT
//    bytes the compare reads, charged as it sorts so that it stops at the budget's stop;
//  - tonumber of a string: NUMBER_TEXT_UNITS a byte (Lua's scan may hand it to strtod), in a
//    base one a byte;
//  - utf8.len, utf8.offset, utf8.codes and the data string.unpack reads: one per
//    BYTES_PER_UNIT bytes read (len and offset, done here, as they read; codes the whole
//    string as it starts, and its iterator, done here, the continuation bytes it skips, as it
//    skips them); the formats of string.pack and string.unpack:
//    eight per byte (at most an item each, a value converted), of string.packsize one;
//  - collectgarbage "collect", "step" and "generational": one per BYTES_PER_UNIT bytes
//    of the heap;
//  - print and warn: one per BYTES_PER_UNIT bytes of their string arguments, and one per
//    argument;
//  - string.find, match, gmatch and gsub: the counted matcher of the pattern module;
//  - string.sub, done here: its bytes, which the allocator charges, a long part copied in
//    steps that each look at the stop;
//  - tostring, pairs, string.format, the iterator of ipairs and the table functions, which
//    may call metamethods (a native one included, which may recurse through them): one
//    unit as they start, so every level of such a recursion is counted, and a call out of
//    time or past its stop and grace raises there before anything runs.
// Results, errors and the names in error messages stay those of the library: a guard
// charges, then runs the library's own function on the same stack, or does the same work
// itself where the library's function would read a length twice (insert, remove,
// concat), or sorts, or repeats, or steps through ipairs, or where it would do all of a long
// work in one native step (the functions above that work in steps).
#pragma once

#include <lua.h>

namespace vossik_core::script::stdlib {

// The names a failed call's message gives library functions are searched for in copies of
// the library tables made once the functions are guarded, never in the tables mods share and
// may grow, so rendering a message costs the same whatever mods put there.
//
// Replaces the functions above in the state's library tables (shared by every mod).
// Raises on a memory failure (protected context).
void guard_library_functions(lua_State* L);

}  // namespace vossik_core::script::stdlib
