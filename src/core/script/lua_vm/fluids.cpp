// `game.register_fluid` and the read-back of every fluid; the fluid ids the server hands
// back after start-up and `game.fluid_id`, which answers them.
#include <fmt/format.h>
#include <lauxlib.h>

#include <algorithm>
#include <array>
#include <cmath>

#include "core/script/binding.hpp"
#include "core/script/lua_vm.hpp"
#include "core/script/lua_vm/blocks.hpp"
#include "core/script/lua_vm/registration.hpp"
#include "core/script/readers.hpp"

namespace vossik_core::script::lua_vm {

namespace {

// The nine fields a fluid spec may carry, handed to check_spec_fields; `color` is read through
// fluid_colour and the other eight directly in register_fluid.
constexpr std::array<std::string_view, 9> FLUID_FIELDS = {
    "id", "material", "waterlogs_at", "tick_rate", "evaporates", "color", "opacity", "light_falloff", "washes"};
// The cell count of one block, the upper bound of `waterlogs_at`, whose lower bound is 1.
constexpr std::uint32_t BLOCK_CELLS = 27;
// The default `opacity`, also quoted in that field's error message as the value for water.
constexpr float WATER_OPACITY = 0.72f;

// Field `key` as T, or `fallback` when it is absent or does not read as T.
template <class T>
T spec_or_default(lua_State* L, std::string_view key, T fallback) {
  // The read answers an expected holding an optional, and both must hold: a failed read and an
  // absent field each fall back, so only a value that reads as T overrides `fallback`.
  auto value = binding::field<std::optional<T>>(L, 1, key);
  return value && *value ? **value : fallback;
}

// Every check raises before `vossik.fluids` is touched, so a rejected spec leaves no partial
// record behind; the duplicate check comes only after all fields have passed.
int register_fluid(lua_State* L, const std::string& mod) {
  expect_spec(L, "register_fluid");
  check_window(L, mod);
  // `id` is read before the field-name check so that check's message can name the fluid.
  auto written = binding::field<std::string>(L, 1, "id");
  if (!written) raise_text(L, "register_fluid: missing required field `id`");
  check_spec_fields(L, 1, FLUID_FIELDS, fmt::format("register_fluid(\"{}\"): ", *written));
  auto qualified = qualify_id(mod, *written);
  if (!qualified) raise_text(L, qualified.error());
  const std::string& id = *qualified;

  auto material_written = binding::field<std::string>(L, 1, "material");
  if (!material_written) {
    raise_text(L, fmt::format("register_fluid(\"{}\"): missing required field `material`. A fluid is drawn as a "
                              "registered block; name the one it should look like.",
                              id));
  }
  // The material is qualified under the registering mod just as the id is; nothing here checks
  // that such a block is registered.
  auto material = qualify_id(mod, *material_written);
  if (!material) raise_text(L, material.error());

  // Absent, 14 of the 27 cells; 0 or 28 raise.
  const auto waterlogs_at = spec_or_default<std::uint32_t>(L, "waterlogs_at", 14);
  if (waterlogs_at < 1 || waterlogs_at > BLOCK_CELLS) {
    raise_text(L, fmt::format("register_fluid(\"{}\"): waterlogs_at must be 1..={}, got {}. It is how many of a "
                              "block's 27 cells must be filled before this fluid treats it as floor.",
                              id, BLOCK_CELLS, waterlogs_at));
  }
  // Read as a byte, so after the zero check the accepted range is 1..=255.
  const auto tick_rate = spec_or_default<std::uint8_t>(L, "tick_rate", 1);
  if (tick_rate == 0) {
    raise_text(L, fmt::format("register_fluid(\"{}\"): tick_rate must be at least 1, got 0. A fluid that updates "
                              "every zeroth tick never moves, which reads as the engine ignoring the mod.",
                              id));
  }
  // Taken as given, with no range check; absent it is 0.
  const auto evaporates = spec_or_default<std::uint32_t>(L, "evaporates", 0);
  // fluid_colour raises itself for a non-table `color` or an unreadable channel, and answers an
  // error for a channel outside 0..=255, which is raised here.
  auto colour = fluid_colour(L, 1, id);
  if (!colour) raise_text(L, colour.error());
  const float opacity = spec_or_default<float>(L, "opacity", WATER_OPACITY);
  // `isfinite` is what rejects NaN: every comparison with NaN is false, so NaN would pass both
  // bounds checks below.
  if (!std::isfinite(opacity) || opacity < 0.0f || opacity > 1.0f) {
    raise_text(L, fmt::format("register_fluid(\"{}\"): opacity must be 0.0..=1.0, got {}. It is how much of what is "
                              "behind a surface of this fluid it hides — 1.0 for lava, {} for water.",
                              id, float_text(opacity), float_text(WATER_OPACITY)));
  }
  const auto light_falloff = spec_or_default<std::uint8_t>(L, "light_falloff", 0);
  if (light_falloff > MAX_LIGHT) {
    raise_text(L, fmt::format("register_fluid(\"{}\"): light_falloff must be 0..={}, got {}. It is how many levels of "
                              "light a block of this fluid takes out of what reaches it; 0 is like air and {} is "
                              "pitch dark one block down.",
                              id, MAX_LIGHT, light_falloff, MAX_LIGHT));
  }

  push_registry_table(L, "vossik.fluids");
  const int fluids = lua_gettop(L);
  binding::push(L, id);
  // A raw read, so no metamethod runs; an existing id raises and the first registration stays as
  // it was.
  if (lua_rawget(L, fluids) != LUA_TNIL) raise_text(L, fmt::format("fluid `{}` is already registered", id));
  lua_pop(L, 1);

  binding::push(L, id);
  // Room for the ten fields set below: material, three integers, opacity, light_falloff, washes
  // and three colour channels.
  lua_createtable(L, 0, 10);
  binding::push(L, *material);
  lua_setfield(L, -2, "material");
  const std::pair<const char*, lua_Integer> numbers[] = {
      {"waterlogs_at", waterlogs_at}, {"tick_rate", tick_rate}, {"evaporates", evaporates}};
  for (const auto& [key, value] : numbers) {
    lua_pushinteger(L, value);
    lua_setfield(L, -2, key);
  }
  lua_pushnumber(L, static_cast<lua_Number>(opacity));
  lua_setfield(L, -2, "opacity");
  lua_pushinteger(L, light_falloff);
  lua_setfield(L, -2, "light_falloff");
  lua_getfield(L, 1, "washes");
  // Absent means true; otherwise Lua truthiness decides, so `false` stays false while `0` counts
  // as true.
  const bool washes = lua_isnil(L, -1) || lua_toboolean(L, -1) != 0;
  lua_pop(L, 1);
  lua_pushboolean(L, washes ? 1 : 0);
  lua_setfield(L, -2, "washes");
  // The colour is stored as three flat integer fields, which registered_fluids reads back as
  // bytes.
  static constexpr std::array<const char*, 3> CHANNELS = {"color_r", "color_g", "color_b"};
  for (std::size_t i = 0; i < 3; ++i) {
    lua_pushinteger(L, (*colour)[i]);
    lua_setfield(L, -2, CHANNELS[i]);
  }
  // Consumes the id and the record; the fluids table stays on the stack, which returning 0 leaves
  // to Lua.
  lua_rawset(L, fluids);
  return 0;
}

}  // namespace

std::expected<std::array<std::uint8_t, 3>, std::string> fluid_colour(lua_State* L, int spec,
                                                                     std::string_view fluid_id) {
  // Made absolute because pushing `color` shifts every relative index.
  spec = lua_absindex(L, spec);
  // White unless overridden: an absent `color` or an absent channel stays 255.
  std::array<std::uint8_t, 3> out{255, 255, 255};
  lua_getfield(L, spec, "color");
  const int colour = lua_gettop(L);
  if (lua_isnil(L, colour)) {
    lua_pop(L, 1);
    return out;
  }
  if (lua_type(L, colour) != LUA_TTABLE) raise_not_table(L, colour);
  static constexpr std::array<std::string_view, 3> CHANNELS = {"r", "g", "b"};
  for (std::size_t i = 0; i < 3; ++i) {
    auto value = binding::field<std::optional<std::int64_t>>(L, colour, CHANNELS[i]);
    // A channel that does not read as an integer, such as a string, raises here rather than
    // falling back.
    if (!value) binding::raise(L, value.error());
    const std::int64_t v = value->value_or(255);
    if (v < 0 || v > 255) {
      // The colour table is popped before returning, so the caller's stack is balanced; for
      // example `color = {r = 300}` answers an error naming `color.r` and 300.
      lua_pop(L, 1);
      return std::unexpected(
          fmt::format("register_fluid(\"{}\"): color.{} must be 0..=255, got {}", fluid_id, CHANNELS[i], v));
    }
    out[i] = static_cast<std::uint8_t>(v);
  }
  lua_pop(L, 1);
  return out;
}

void LuaVm::install_fluid_registration(lua_State* L, std::string_view mod_id, int game) {
  game = lua_absindex(L, game);
  // Each mod's `game` table gets its own closure holding that mod's id, so ids are qualified under
  // the mod that calls it.
  binding::push_closure(L, [mod = std::string(mod_id)](lua_State* s) { return register_fluid(s, mod); });
  lua_setfield(L, game, "register_fluid");
}

// A record whose key is not a string or any of whose fields does not read as its type is skipped
// without a word.
std::vector<vm::FluidRules> LuaVm::registered_fluids() {
  std::vector<vm::FluidRules> out;
  (void)read_armed([&](lua_State* L) {
    if (binding::push_named(L, "vossik.fluids") != LUA_TTABLE) return;
    const int fluids = lua_gettop(L);
    lua_pushnil(L);
    while (lua_next(L, fluids) != 0) {
      const int record = lua_gettop(L);
      auto id = binding::from_lua<std::string>(L, -2);
      if (id && lua_type(L, record) == LUA_TTABLE) {
        auto material = binding::field<std::string>(L, record, "material");
        auto waterlogs_at = binding::field<std::uint32_t>(L, record, "waterlogs_at");
        auto evaporates = binding::field<std::uint32_t>(L, record, "evaporates");
        auto r = binding::field<std::uint8_t>(L, record, "color_r");
        auto g = binding::field<std::uint8_t>(L, record, "color_g");
        auto b = binding::field<std::uint8_t>(L, record, "color_b");
        auto tick_rate = binding::field<std::uint8_t>(L, record, "tick_rate");
        auto opacity = binding::field<float>(L, record, "opacity");
        auto light_falloff = binding::field<std::uint8_t>(L, record, "light_falloff");
        auto washes = binding::field<bool>(L, record, "washes");
        if (material && waterlogs_at && evaporates && r && g && b && tick_rate && opacity && light_falloff && washes) {
          out.push_back(vm::FluidRules{std::move(*id), std::move(*material), *waterlogs_at, *evaporates, *r, *g, *b,
                                       *tick_rate, *opacity, *light_falloff, *washes});
        }
      }
      // Pops the record and keeps the key, which lua_next needs to continue.
      lua_pop(L, 1);
    }
  });
  // Sorted by id, so the order does not depend on Lua's table traversal.
  std::sort(out.begin(), out.end(), [](const vm::FluidRules& a, const vm::FluidRules& b) { return a.id < b.id; });
  return out;
}

void LuaVm::fluid_id_lookup(lua_State* L, std::string_view mod_id) {
  // Like registration, one closure per mod, so a bare name resolves against the mod that owns this
  // `game` table.
  binding::push_closure(L, [mod = std::string(mod_id)](lua_State* s) {
    const std::string name = binding::arg<std::string>(s, 1, "fluid_id");
    // A bare name is always one of the fluids of the mod whose table the function came from.
    const std::string key = name.find(':') == std::string::npos ? fmt::format("{}:{}", mod, name) : name;
    // Before the id table exists, every name answers nil.
    if (binding::push_named(s, "vossik.fluid_ids") != LUA_TTABLE) {
      lua_pushnil(s);
      return 1;
    }
    binding::push(s, key);
    lua_rawget(s, -2);
    // An unknown key reads nil and becomes an empty optional; a value that does not fit a byte
    // raises.
    auto id = binding::from_lua<std::optional<std::uint8_t>>(s, -1);
    if (!id) binding::raise(s, id.error());
    binding::push(s, *id);
    return 1;
  });
}

}  // namespace vossik_core::script::lua_vm
