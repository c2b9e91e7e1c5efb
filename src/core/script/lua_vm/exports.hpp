// Values that pass from one mod to another. All mods share one Lua state, so a table or
// function handed across would otherwise be the very object its owner holds, writable and
// callable without control. `crossing` carries a value from its owner to a receiver:
//  - a table becomes a read-only view: an empty table whose own metatable reads through to
//    the owner's table and carries across, in the same way, everything it hands out;
//  - a function becomes a wrapper that refuses to run anything of a faulted owner, carries
//    the arguments and results across, and disables the owner, never the caller, when the
//    owner's function fails;
//  - a view or wrapper that reaches the mod owning what it wraps is unwrapped, and one
//    that reaches a third mod is made afresh for its true owner;
//  - every other value passes unchanged.
//
// "vossik.crossed" maps each view and wrapper (weak keys) to {raw = the wrapped value,
// owner = the owner's id}. The wrapped value and the two ids are upvalues of the proxy's
// host functions, never registry references or C++ handles, so a proxy, its raw value and
// its entry die together once nothing else reaches them, cycles through the entry included.
//
// Every function here runs inside a Lua call of some mod and raises in that call.
#pragma once

#include <lua.h>

#include <memory>
#include <string_view>

#include "core/script/vm.hpp"

namespace vossik_core::script::lua_vm {

// The message of a write through a view and the text `getmetatable` answers for one.
inline constexpr std::string_view READ_ONLY_METATABLE = "exports are read-only";

// Pushes the value at `idx` as mod `receiver` gets it from mod `owner`.
void crossing(lua_State* L, int idx, std::string_view owner, std::string_view receiver,
              const std::shared_ptr<vm::FaultedSet>& faulted);

// When the value at `idx` is a view or wrapper, pushes its raw value and its owner's id
// (a string) and answers true; otherwise pushes nothing and answers false.
bool uncross(lua_State* L, int idx);

// Records `proxy` (a view or wrapper) as wrapping `raw` for mod `owner`.
void remember_crossing(lua_State* L, int proxy, int raw, std::string_view owner);

// Pushes a new view of the table at `raw` for mod `receiver`.
void cross_table(lua_State* L, int raw, std::string_view owner, std::string_view receiver,
                 const std::shared_ptr<vm::FaultedSet>& faulted);

// The debugging form of the key at `idx` as a write through a view names it: `Nil`,
// `Boolean(true)`, `Integer(5)`, `Number(2)`, `String("a\n")`, `Table(Ref(0x...))`, ...
[[nodiscard]] std::string key_debug(lua_State* L, int idx);

// The number of entries "vossik.crossed" holds now (tests and benches). Raises (allocation).
[[nodiscard]] std::size_t crossed_entries(lua_State* L);

}  // namespace vossik_core::script::lua_vm
