// `game.register_clouds` and the read-back of the world's one cloud deck.
#include <fmt/format.h>
#include <lauxlib.h>

#include <algorithm>
#include <array>
#include <tuple>
#include <vector>

#include "core/atmosphere.hpp"
#include "core/script/binding.hpp"
#include "core/script/lua_vm.hpp"
#include "core/script/lua_vm/blocks.hpp"
#include "core/script/lua_vm/registration.hpp"
#include "core/script/lua_vm/skies.hpp"

namespace vossik_core::script::lua_vm {

namespace {

// Reads a cloud spec table in `game.register_clouds`, fills every absent field from a default
// `CloudLayer`, sanitises the result and files it as a flat record under the calling mod's id in
// the `vossik.clouds` registry table. `registered_clouds` later picks one mod's record and
// rebuilds the deck from it. The record's keys follow `RECORD_FIELDS`: drift is split into x and
// z, and colour and shade into three channels each. Positions 3 (detail) and 5 (octaves) are
// stored as integers and all the others as floats, so writer and reader must agree on those two
// indices. `CLOUD_SPEC_FIELDS` lists the only spec keys that `check_spec_fields` lets through.
constexpr std::array<std::string_view, 11> CLOUD_SPEC_FIELDS = {
    "base", "thickness", "cell", "detail", "frequency", "octaves", "towers", "drift", "evolve", "colour", "shade"};
// The record's fields in the order they are set and read.
constexpr std::array<const char*, 16> RECORD_FIELDS = {
    "base",    "thickness", "cell",    "detail",  "frequency", "octaves", "towers", "drift_x",
    "drift_z", "evolve",    "colour0", "colour1", "colour2",   "shade0",  "shade1", "shade2"};

// Field `key` of the table at `table` as an optional T; the conversion error is raised.
template <class T>
std::optional<T> optional_field(lua_State* L, int table, std::string_view key) {
  // `binding::field` gives an expected of an optional. A nil field is an empty optional, and a
  // value of the wrong type is an error that `raise` throws into Lua, so this never returns on bad
  // input.
  auto value = binding::field<std::optional<T>>(L, table, key);
  if (!value) binding::raise(L, value.error());
  return *value;
}

// Entry `i` of the table at `table` as an optional f32; the conversion error is raised.
std::optional<float> optional_entry(lua_State* L, int table, lua_Integer i) {
  lua_geti(L, table, i);
  // The entry is popped before the check so that the stack is balanced on the normal path; the
  // raise leaves through Lua's error handling anyway.
  auto value = binding::from_lua<std::optional<float>>(L, -1);
  lua_pop(L, 1);
  if (!value) binding::raise(L, value.error());
  return *value;
}

// One channel: by its name, else by its position, else `fallback`. Both are read.
float channel(lua_State* L, int table, std::string_view name, lua_Integer position, float fallback) {
  // Both lookups run before either is chosen, so a bad value at either place raises even when the
  // other would have won. For example, `{r = 1, 'x'}` fails on the 'x', while `{r = 0.2, 0.9}`
  // gives 0.2 because the name takes precedence.
  const std::optional<float> named = optional_field<float>(L, table, name);
  const std::optional<float> positional = optional_entry(L, table, position);
  return named ? *named : positional.value_or(fallback);
}

}  // namespace

std::array<float, 3> cloud_colour(lua_State* L, int spec, std::string_view field,
                                  const std::array<float, 3>& fallback) {
  // Made absolute because the pushes below would shift a relative index such as -1.
  spec = lua_absindex(L, spec);
  binding::push(L, field);
  const int type = lua_gettable(L, spec);
  // A missing colour table keeps all three channels of `fallback`.
  if (type == LUA_TNIL) {
    lua_pop(L, 1);
    return fallback;
  }
  // Any value that is neither nil nor a table raises here, before any channel is read.
  if (type != LUA_TTABLE) raise_not_table(L, -1);
  const int colour = lua_gettop(L);
  std::array<float, 3> out{};
  static constexpr std::array<std::string_view, 3> CHANNELS = {"r", "g", "b"};
  for (std::size_t i = 0; i < 3; ++i) {
    // Channel i is `r`/`g`/`b` by name or `[i + 1]` by position. A channel given in neither place
    // keeps the same channel of the fallback, so `{r = 0.5}` changes only red.
    out[i] = channel(L, colour, CHANNELS[i], static_cast<lua_Integer>(i + 1), fallback[i]);
  }
  // Pops the colour table, leaving the stack as it was on entry.
  lua_pop(L, 1);
  return out;
}

// The window check and the spec checks run before anything is read, so a closed registration or an
// unknown key raises with nothing filed and any earlier deck kept.
int register_clouds(lua_State* L, const std::string& mod) {
  check_window(L, mod);
  expect_spec(L, "register_clouds");
  check_spec_fields(L, 1, CLOUD_SPEC_FIELDS, "register_clouds: ");

  atmosphere::CloudLayer deck;
  // Drift is read before all the other fields. With both `base = 'x'` and `drift = 5` in the spec,
  // it is the drift error that is reported.
  binding::push(L, "drift");
  const int drift_type = lua_gettable(L, 1);
  if (drift_type != LUA_TNIL) {
    if (drift_type != LUA_TTABLE) raise_not_table(L, -1);
    const int drift = lua_gettop(L);
    deck.drift_x = channel(L, drift, "x", 1, 0);
    deck.drift_z = channel(L, drift, "z", 2, 0);
  }
  lua_pop(L, 1);
  // A default-constructed layer supplies the value of each field the spec leaves out.
  const atmosphere::CloudLayer absent;
  deck.base = optional_field<float>(L, 1, "base").value_or(absent.base);
  deck.thickness = optional_field<float>(L, 1, "thickness").value_or(absent.thickness);
  deck.cell = optional_field<float>(L, 1, "cell").value_or(absent.cell);
  deck.detail = optional_field<std::uint8_t>(L, 1, "detail").value_or(absent.detail);
  deck.frequency = optional_field<float>(L, 1, "frequency").value_or(absent.frequency);
  deck.octaves = optional_field<std::uint8_t>(L, 1, "octaves").value_or(absent.octaves);
  deck.towers = optional_field<float>(L, 1, "towers").value_or(absent.towers);
  deck.evolve = optional_field<float>(L, 1, "evolve").value_or(absent.evolve);
  deck.colour = cloud_colour(L, 1, "colour", absent.colour);
  deck.shade = cloud_colour(L, 1, "shade", absent.shade);
  // Clamping happens here, after the defaults are applied, so the filed record holds only
  // sanitised values.
  deck = atmosphere::sanitise_clouds(deck);

  // Stack after the next three pushes: registry table, mod id, record. `lua_rawset` then stores
  // `registry[mod] = record`, replacing any deck the same mod filed before.
  push_registry_table(L, "vossik.clouds");
  binding::push(L, mod);
  lua_createtable(L, 0, static_cast<int>(RECORD_FIELDS.size()));
  // The zeros at indices 3 and 5 are never pushed; the loop writes detail and octaves there as
  // integers instead.
  const float numbers[] = {deck.base,      deck.thickness,
                           deck.cell,      0,
                           deck.frequency, 0,
                           deck.towers,    deck.drift_x,
                           deck.drift_z,   deck.evolve,
                           deck.colour[0], deck.colour[1],
                           deck.colour[2], deck.shade[0],
                           deck.shade[1],  deck.shade[2]};
  for (std::size_t i = 0; i < RECORD_FIELDS.size(); ++i) {
    if (i == 3) {
      lua_pushinteger(L, deck.detail);
    } else if (i == 5) {
      lua_pushinteger(L, deck.octaves);
    } else {
      binding::push(L, numbers[i]);
    }
    lua_setfield(L, -2, RECORD_FIELDS[i]);
  }
  // Pops the key and the record. The registry table is left on the stack, and Lua drops it because
  // the function returns 0.
  lua_rawset(L, -3);
  return 0;
}

// If `read_armed` gives nothing, or the lambda finds no usable record, the answer is no deck.
std::optional<atmosphere::CloudLayer> LuaVm::registered_clouds() {
  auto read = read_armed([&](lua_State* L) -> std::optional<atmosphere::CloudLayer> {
    if (binding::push_named(L, "vossik.clouds") != LUA_TTABLE) return std::nullopt;
    const int clouds = lua_gettop(L);
    // (a reference mod, mod id): ordinary mods first, then by mod id.
    std::optional<std::pair<bool, std::string>> first;
    lua_pushnil(L);
    while (lua_next(L, clouds) != 0) {
      // Each entry walked is charged, including entries that are then skipped.
      charge_entry(L, -2);
      // Only string keys with table values are candidates; anything else in the table is passed
      // over.
      if (lua_type(L, -2) == LUA_TSTRING && lua_type(L, -1) == LUA_TTABLE) {
        std::size_t len = 0;
        const char* key = lua_tolstring(L, -2, &len);
        std::pair<bool, std::string> candidate{false, std::string(key, len)};
        candidate.first = reference_mods_.contains(candidate.second);
        if (!first || candidate < *first) first = std::move(candidate);
      }
      // Pops the value and keeps the key, which `lua_next` needs for the next step.
      lua_pop(L, 1);
    }
    if (!first) return std::nullopt;
    binding::push(L, first->second);
    // Fetched with a raw get by the winner's id, so a metatable on the registry table cannot
    // change the result.
    if (lua_rawget(L, clouds) != LUA_TTABLE) return std::nullopt;
    const int record = lua_gettop(L);
    std::array<float, RECORD_FIELDS.size()> numbers{};
    atmosphere::CloudLayer deck;
    for (std::size_t i = 0; i < RECORD_FIELDS.size(); ++i) {
      if (i == 3 || i == 5) {
        auto whole = binding::field<std::uint8_t>(L, record, RECORD_FIELDS[i]);
        // A field that fails to convert ends the read with no deck. The next-best mod's record is
        // not tried.
        if (!whole) return std::nullopt;
        (i == 3 ? deck.detail : deck.octaves) = *whole;
      } else {
        auto number = binding::field<float>(L, record, RECORD_FIELDS[i]);
        if (!number) return std::nullopt;
        numbers[i] = *number;
      }
    }
    // The float fields are copied out by their `RECORD_FIELDS` position; 3 and 5 were already set
    // as integers.
    deck.base = numbers[0];
    deck.thickness = numbers[1];
    deck.cell = numbers[2];
    deck.frequency = numbers[4];
    deck.towers = numbers[6];
    deck.drift_x = numbers[7];
    deck.drift_z = numbers[8];
    deck.evolve = numbers[9];
    deck.colour = {numbers[10], numbers[11], numbers[12]};
    deck.shade = {numbers[13], numbers[14], numbers[15]};
    return deck;
  });
  return read ? *read : std::nullopt;
}

}  // namespace vossik_core::script::lua_vm
