// Steps every registration function shares: the definition table argument, the walk that refuses a
// field the function does not take, and the reading of registry lists as sequences.
#pragma once

#include <lua.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace vossik_core::script::lua_vm {

// The brightest light level: what a block may give off or take out of the light passing it.
inline constexpr std::uint8_t MAX_LIGHT = 15;
// The most a block may drink of a fluid in one fluid tick: all 27 of its cells.
inline constexpr std::uint32_t MAX_ABSORB_RATE = 27;

// Argument 1 as the definition table: the binding's bad-argument error for anything else. Leaves
// the table alone on the stack.
void expect_spec(lua_State* L, std::string_view function);

// Walks every key of the table at `table`, charging the call for each; the first string key
// outside `fields` answers its text (invalid UTF-8 replaced), none when every key is known.
// Keys that are not strings are passed over. Leaves the stack as it found it.
[[nodiscard]] std::optional<std::string> unknown_key(lua_State* L, int table, std::span<const std::string_view> fields);

// As unknown_key, but an unknown key raises `prefix` followed by "unknown field
// `{key}`". Keys that are not strings are passed over.
void check_spec_fields(lua_State* L, int table, std::span<const std::string_view> fields, std::string_view prefix);

// The conversion error for a value at `idx` that should have been a table, raised.
[[noreturn]] void raise_not_table(lua_State* L, int idx);

// Raises `text` as the Lua error of the running call.
[[noreturn]] void raise_text(lua_State* L, const std::string& text);

// `id` qualified with `mod` as qualify_id does it, or its error raised.
[[nodiscard]] std::string qualified(lua_State* L, std::string_view mod, std::string_view id);

}  // namespace vossik_core::script::lua_vm
