// Small readers that turn Lua values handed to the game API into engine values, and back:
// entity ids and seeds, whole numbers, domain names, universal positions, content hashes and
// files beside a mod. None keeps state or logs; a failure is the message the calling API
// function raises in the calling script.
#pragma once

#include <lua.h>

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/content.hpp"

namespace vossik_core::script::lua_vm {

// The largest file a client takes, in bytes.
inline constexpr std::uint64_t MAX_CLIENT_FILE = 16 * 1024 * 1024;
// The largest magnitude of a universal position, in blocks.
inline constexpr double MAX_UNIVERSAL = 4e18;

// The value at `idx` as 64 bits: an integer unchanged (read as unsigned), or a float with a
// whole value in 0..2^64. `what` names the value in messages ("an entity id", "a seed").
[[nodiscard]] std::expected<std::uint64_t, std::string> bits_from_lua(lua_State* L, int idx, std::string_view what);

// Lua's own integer coercion of the value at `idx`: an integer, a float with an exact
// integer value, or a string that reads as one. Never raises.
[[nodiscard]] std::optional<std::int64_t> whole_number(lua_State* L, int idx);

// Field `domain` of the table at `table`: absent or empty is "overworld".
[[nodiscard]] std::expected<std::string, std::string> domain_of(lua_State* L, int table);

// 64 lowercase hexadecimal digits.
[[nodiscard]] std::string hex_bytes(std::span<const std::uint8_t, 32> bytes);

// Field `position` of the table at `table`: nothing when absent, else x, y and z in blocks.
[[nodiscard]] std::expected<std::optional<std::array<std::int64_t, 3>>, std::string> universal_position(
    lua_State* L, int table, std::string_view caller);

// Field `field` of the table at `table` as a content hash: 64 hexadecimal digits or a
// sequence of 32 byte values.
[[nodiscard]] std::expected<content::ContentHash, std::string> content_hash(lua_State* L, int table,
                                                                            std::string_view field);

// A path relative to a mod's directory with every backslash taken as "/", or why a mod may
// not use it: "is empty" (nothing but white space), "is absolute" (a leading "/" or any
// ":") or "escapes the mod directory" (a ".." segment).
[[nodiscard]] std::expected<std::string, std::string_view> normalise_mod_path(std::string_view path);

// A path relative to a mod's directory, backslashes taken as "/": refused when empty,
// absolute or escaping the directory.
[[nodiscard]] std::expected<std::string, std::string> validate_mod_path(std::string_view caller, std::string_view path);

// The content hash of the file `path` beside mod `mod_id` (its directory is read from the
// registry). Only a regular file clients are sent, of at most MAX_CLIENT_FILE bytes; no more
// than that is ever read. The running call is charged one unit per budget::BYTES_PER_UNIT
// bytes of the file's size before it is read. May raise (registry read, the budget).
[[nodiscard]] std::expected<content::ContentHash, std::string> hash_mod_file(lua_State* L, std::string_view mod_id,
                                                                             std::string_view caller,
                                                                             std::string_view path);

// A float as messages show it: the shortest digits that read back as the same value, never
// in exponent form ("0.5", "-1", "-0", "5000000000000000000"), and "NaN", "inf", "-inf".
[[nodiscard]] std::string float_text(double value);
// The same for a 32-bit float: the shortest digits that read back as the same 32-bit value,
// so 0.72f prints "0.72" where widening it first would print 0.7200000286102295.
[[nodiscard]] std::string float_text(float value);

}  // namespace vossik_core::script::lua_vm
