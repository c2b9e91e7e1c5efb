// Readers shared by the effect and sound functions of the `game` table: the particle fields
// of a burst, the optional `player` and `entity` fields of a request, and number fields with
// their defaults. Every reader raises the calling mod's Lua error on a value it refuses.
#pragma once

#include <lua.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <optional>
#include <string_view>

#include "core/atmosphere/access.hpp"
#include "core/ent/id.hpp"
#include "core/identity.hpp"
#include "core/lightning.hpp"
#include "core/particle/access.hpp"
#include "core/script/binding.hpp"
#include "core/script/lua_vm/stacks.hpp"

namespace vossik_core::script::lua_vm {

// The particle fields of the table at `spec` (colour, size, lifetime, velocity, spread, area,
// gravity, collide, texture) as read, unclamped; position and count are left zero. `what`
// leads its messages.
[[nodiscard]] particle::Burst burst_of(lua_State* L, int spec, std::string_view what);

// Field `player` of the table at `spec`: none when absent, else a player's UUID in hex, or
// "{function}: `player` is a player's UUID in hex, not `{text}`" raised.
[[nodiscard]] std::optional<identity::PlayerUuid> player_field(lua_State* L, int spec, std::string_view function);
// The loop functions' reader of `player`, with the rules and message of player_field.
[[nodiscard]] std::optional<identity::PlayerUuid> loop_player(lua_State* L, int spec, std::string_view function);
// Field `entity` of the table at `spec`: none when absent, else an entity id as bits_from_lua
// reads "an entity id".
[[nodiscard]] std::optional<ent::EntityId> entity_id_in(lua_State* L, int spec);

// The request of `game.emit_particles` from its table at `spec`, clamped.
[[nodiscard]] particle::ParticleRequest particle_request(lua_State* L, int spec);
// The request of `game.show_over` from the entity id at `entity` and the table at `spec`, clamped.
[[nodiscard]] particle::BadgeRequest badge_request(lua_State* L, int entity, int spec);

// The sky modifier of the table at `spec`, clamped; `light_floor` is checked, not clamped.
[[nodiscard]] atmosphere::SkyModifier sky_modifier_of(lua_State* L, int spec);
[[nodiscard]] std::optional<float> light_floor_of(lua_State* L, int spec);
// The rainbow of the table at `spec` after its keys were checked, clamped.
[[nodiscard]] atmosphere::Rainbow rainbow_of(lua_State* L, int spec);
// The grid of the `map` table at `map`: none when sanitise_cloud_map drops it.
[[nodiscard]] std::optional<atmosphere::CloudMap> cloud_map_of(lua_State* L, int map);
// The flash of the table at `spec`, clamped.
[[nodiscard]] atmosphere::FlashRequest flash_request(lua_State* L, int spec);
// The bolt of the table at `spec`, clamped; without a seed from the mod, the engine's seed
// from the next value of `counter`.
[[nodiscard]] lightning::LightningRequest lightning_request(lua_State* L, int spec,
                                                            std::atomic<std::uint64_t>& counter);

namespace effects {

// The player reader of the whole Lua API (stacks.hpp), under the name these functions use.
using lua_vm::player_of;

// Field `key` of the table at `table` converted to T, or the conversion error raised.
template <class T>
T need(lua_State* L, int table, std::string_view key) {
  auto value = binding::field<T>(L, table, key);
  if (!value) binding::raise(L, value.error());
  return std::move(*value);
}

// The same for an optional field: `absent` when it is missing or nil.
template <class T>
T or_default(lua_State* L, int table, std::string_view key, T absent) {
  auto value = binding::field<std::optional<T>>(L, table, key);
  if (!value) binding::raise(L, value.error());
  return value->value_or(absent);
}

// Argument `idx` must be a table or nil (the binding's bad-argument error otherwise); answers
// whether it is a table.
bool table_or_nil(lua_State* L, int idx, std::string_view function);

// Pushes field `key` of the table at `table` and answers whether it is a table; anything but a
// table or nil raises the conversion error. The value stays pushed either way.
bool push_table_field(lua_State* L, int table, std::string_view key);

// A colour given as `{ r, g, b }` or a list: each channel is its named field, else its
// element 1, 2 or 3, else `absent` at that position.
[[nodiscard]] std::array<float, 3> colour_triple(lua_State* L, int colour, const std::array<float, 3>& absent);

// Field `colour` of the table at `spec` as bytes: absent gives white and opaque; a table
// has its named channels r, g, b, a read by particle::channel_byte; anything else raises
// "{what}: `colour` is a table { r, g, b, a }".
[[nodiscard]] std::array<std::uint8_t, 4> colour_bytes_of(lua_State* L, int spec, std::string_view what);

// A boolean field: absent gives `absent`; a value that is not a boolean is the conversion error.
[[nodiscard]] bool flag(lua_State* L, int table, std::string_view key, bool absent);

// The three numbers x, y and z of the table at `table`, each required.
[[nodiscard]] std::array<double, 3> point_of(lua_State* L, int table);

// Raises "{function}: the message takes {size} bytes on the wire, over the limit of {limit}"
// when a message of `size` bytes would not fit one frame.
void check_wire_size(lua_State* L, std::string_view function, std::size_t size);

// A sound or cue name as the colon rule reads it: as written when it holds a ':', else
// "{mod}:{name}".
[[nodiscard]] std::string colon_rule(std::string_view mod, std::string_view name);

}  // namespace effects

}  // namespace vossik_core::script::lua_vm
