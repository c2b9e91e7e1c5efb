// Skies and the cloud deck: the checks of a mod's sky table, which registration and the
// runtime domain functions share, the reading of a filed sky back into a `Sky`, and the deck
// reader. Every function here reads a mod's tables, whose metamethods may run Lua code and
// raise, so each runs inside a protected context or a host function; a walk over a mod's
// table charges the running call per entry.
#pragma once

#include <lua.h>

#include <array>
#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "core/domain.hpp"
#include "core/script/sky.hpp"

namespace vossik_core::script::lua_vm {

// The most keyframes a sky set at run time may hold: its table message, at most 1,048,576
// bytes, carries 76 bytes a frame and at most 50 of other fields.
inline constexpr std::size_t MAX_SKY_FRAMES = 13'796;

// Checks the keyframe table at `keyframe`: nothing, or the first failure's text. A field of
// the wrong Lua type where a failure names no field raises the binding's conversion error.
[[nodiscard]] std::optional<std::string> validate_keyframe(lua_State* L, int keyframe);
// Checks the grade table at `grade` the same way.
[[nodiscard]] std::optional<std::string> validate_grade(lua_State* L, int grade);
// The `cave_fog` of the sky table at `spec`: nothing when absent, else three channels
// clamped to 0..1; a failure's text when it is not three finite numbers.
[[nodiscard]] std::expected<std::optional<std::array<float, 3>>, std::string> cave_fog_of(lua_State* L, int spec);

// The record at `record` (a filed sky, or a temporary one) read back as a `Sky` carrying
// `mod_id` and `domain`: keyframes whose required values do not read are dropped and the
// rest sorted by time; none when no keyframe survives or the day length does not read.
[[nodiscard]] std::optional<vm::Sky> sky_from_entry(lua_State* L, int record, std::string_view mod_id,
                                                    const std::optional<std::string>& domain);

// The sky table at `spec` of a runtime domain function named `function` ("create_domain",
// "set_domain_sky") as a domain's sky: checked as registration checks it, with the messages
// naming `function`, and read back; or the failure's text. Its day length and start time are
// never read.
[[nodiscard]] std::expected<domain::DomainSky, std::string> domain_sky_of(lua_State* L, int spec,
                                                                          std::string_view function);

// The colour `field` of the deck table at `spec`: each channel by its name (r, g, b), else by
// position (1, 2, 3), else `fallback`'s. Unclamped; a value of the wrong type raises the
// binding's conversion error.
[[nodiscard]] std::array<float, 3> cloud_colour(lua_State* L, int spec, std::string_view field,
                                                const std::array<float, 3>& fallback);

// The body of `game.register_clouds` made for mod `mod`.
int register_clouds(lua_State* L, const std::string& mod);

}  // namespace vossik_core::script::lua_vm
