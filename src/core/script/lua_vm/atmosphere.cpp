// The atmosphere functions of the `game` table: per-player sky modifier, precipitation,
// clouds and rainbow, and the flashes and lightning bolts told to the players near a point.
// Each reads and clamps its table, then hands one value to the atmosphere access object.
#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <span>

#include "core/atmosphere/access.hpp"
#include "core/lightning.hpp"
#include "core/script/budget.hpp"
#include "core/script/lua_vm.hpp"
#include "core/script/lua_vm/call_meter.hpp"
#include "core/script/lua_vm/effects.hpp"
#include "core/script/lua_vm/registration.hpp"
#include "core/script/lua_vm/stacks.hpp"
#include "core/script/lua_vm/walk.hpp"
#include "core/script/readers.hpp"

namespace vossik_core::script::lua_vm {

using effects::need;
using effects::or_default;

namespace {

using AtmosphereSlot = std::shared_ptr<vm::AccessSlot<atmosphere::Access>>;

// The fields `set_rainbow` accepts. They are used both to check each key and to list the choices
// in the unknown-field message.
constexpr std::array<std::string_view, 2> RAINBOW_FIELDS = {"intensity", "ease_ticks"};
// The top-level keys `set_clouds` accepts. "map" is among them so the key check passes it, but its
// contents are read and checked separately by `cloud_map_of`.
constexpr std::array<std::string_view, 8> CLOUD_STATE_FIELDS = {
    "cover", "darkness", "base", "ease_ticks", "map", "stratocumulus", "altocumulus", "cumulonimbus"};
// The keys a `map` table may hold. `cloud_map_of` checks them before reading any value.
constexpr std::array<std::string_view, 8> MAP_FIELDS = {"origin",   "cell",          "size",        "cover",
                                                        "darkness", "stratocumulus", "altocumulus", "cumulonimbus"};

// The accepted names as messages list them: ["a", "b"].
std::string field_list(std::span<const std::string_view> names) {
  // The separator is empty before the first name, so {"a", "b"} gives ["a", "b"] and an empty span
  // gives [].
  std::string out = "[";
  for (std::size_t i = 0; i < names.size(); ++i) out += fmt::format("{}\"{}\"", i == 0 ? "" : ", ", names[i]);
  return out + "]";
}

// Walks every key of the table at `table`, charging one unit each; the first string key
// outside `names` raises `unknown` filled with the key and the list of names. Other keys are
// passed over.
void check_keys(lua_State* L, int table, std::span<const std::string_view> names, std::string_view unknown) {
  // A non-string key returns early, so list entries in a named table are never reported. Only the
  // first unknown string key raises.
  walk::raw_pairs(L, table, [&](int k, int) {
    if (lua_type(L, k) != LUA_TSTRING) return;
    std::size_t len = 0;
    const char* data = lua_tolstring(L, k, &len);
    const std::string_view key(data, len);
    // Keys must match exactly: "Cover" is unknown.
    if (std::find(names.begin(), names.end(), key) == names.end()) {
      const std::string list = field_list(names);
      // `unknown` is formatted at run time with two placeholders, filled in order with the key and
      // then the list.
      raise_text(L, fmt::vformat(unknown, fmt::make_format_args(key, list)));
    }
  });
}

// The fixed part of a per-player weather call: its spec read, the player's state replaced
// and, once a tick, sent.
constexpr std::uint64_t WEATHER_CALL = charges::SPEC_CALL + charges::MESSAGE;

// The answer of a per-player operation: false with no access object.
template <class Call>
int answer_bool(lua_State* L, const AtmosphereSlot& slot, Call&& call) {
  // The shared pointer holds the access object for the whole call.
  const std::shared_ptr<atmosphere::Access> access = slot->get();
  // `&&` short-circuits, so `call` never runs when there is no access object, and the answer is
  // false.
  const bool told = access && call(*access);
  lua_pushboolean(L, told ? 1 : 0);
  return 1;
}

// The answer of an effect: how many players were told, 0 with no access object. Each player
// told costs its message.
template <class Call>
int answer_count(lua_State* L, const AtmosphereSlot& slot, Call&& call) {
  const std::shared_ptr<atmosphere::Access> access = slot->get();
  const std::uint32_t told = access ? call(*access) : 0;
  // One message per player told. The 0 adds no bytes; only `set_clouds` charges extra bytes, for
  // its grid.
  charge_messages(L, told, 0);
  lua_pushinteger(L, told);
  return 1;
}

// A list of shares of a grid (`map.{name}`) as bytes, its length checked against the grid.
std::vector<std::uint8_t> grid_list(lua_State* L, int map, std::string_view name, std::uint8_t size) {
  // Made absolute because the pushes below shift relative indices.
  map = lua_absindex(L, map);
  binding::push(L, name);
  lua_gettable(L, map);
  // A nil field raises here too, so any list this is called for is required. `cloud_map_of` calls
  // it for the optional lists only when they are non-nil.
  if (lua_type(L, -1) != LUA_TTABLE) binding::raise(L, binding::LuaError::from_lua(binding::kind_name(L, -1), "table"));
  const int list = lua_gettop(L);
  const std::size_t length = lua_rawlen(L, list);
  // A grid of side 4 wants 16 values. Any other length raises before anything is charged or read.
  const std::size_t wanted = std::size_t{size} * size;
  if (length != wanted) {
    raise_text(L, fmt::format("set_clouds: `map.{}` holds {} values for a {} x {} grid, which wants {}", name, length,
                              size, size, wanted));
  }
  // The whole list is charged up front, before any entry is converted.
  budget::charge(L, charges::instructions_for(wanted, charges::LIST_NUMBER));
  std::vector<std::uint8_t> out;
  out.reserve(wanted);
  for (std::size_t i = 1; i <= wanted; ++i) {
    lua_rawgeti(L, list, static_cast<lua_Integer>(i));
    // Each entry must convert to a number. A hole or a string raises with the binding's error.
    auto share = binding::from_lua<double>(L, -1);
    lua_pop(L, 1);
    if (!share) binding::raise(L, share.error());
    out.push_back(atmosphere::share_byte(*share));
  }
  // Pops the list pushed by `lua_gettable`, leaving the stack as it was on entry.
  lua_pop(L, 1);
  return out;
}

}  // namespace

// Nil gives none. A number must lie in 0..1, and NaN fails too, since its comparisons are false:
// 1.5 or NaN raises. A non-number fails the read and raises the same message.
std::optional<float> light_floor_of(lua_State* L, int spec) {
  auto value = binding::field<std::optional<double>>(L, spec, "light_floor");
  if (!value || (*value && !(**value >= 0.0 && **value <= 1.0))) {
    raise_text(L, "game.set_sky_modifier: `light_floor` is a number from 0 to 1, the least the frame is lit at");
  }
  if (!*value) return std::nullopt;
  return static_cast<float>(**value);
}

// Reads each field with its default and passes the result through `atmosphere::sanitise` last, so
// the reads below need not bound their values.
atmosphere::SkyModifier sky_modifier_of(lua_State* L, int spec) {
  spec = lua_absindex(L, spec);
  atmosphere::SkyModifier m;
  // Whether `sky` is given also sets the default `sky_mix`: 1 with a sky colour, 0 without, so an
  // unset sky changes nothing.
  const bool has_sky = effects::push_table_field(L, spec, "sky");
  m.sky = has_sky ? effects::colour_triple(L, -1, {0, 0, 0}) : std::array<float, 3>{0, 0, 0};
  // Popped unconditionally, so `push_table_field` leaves one value on the stack whether or not the
  // field is present.
  lua_pop(L, 1);
  // A `grade` table takes precedence: when one is given, a top-level `saturation` is not read.
  if (effects::push_table_field(L, spec, "grade")) {
    m.saturation = or_default<float>(L, -1, "saturation", 1);
  } else {
    m.saturation = or_default<float>(L, spec, "saturation", 1);
  }
  lua_pop(L, 1);
  m.intensity = or_default<float>(L, spec, "intensity", 1);
  m.sky_mix = or_default<float>(L, spec, "sky_mix", has_sky ? 1.0F : 0.0F);
  m.fog_distance = or_default<float>(L, spec, "fog_distance", 1);
  // Only a value of the wrong type raises. Nil leaves the optional empty.
  auto stars = binding::field<std::optional<float>>(L, spec, "stars");
  if (!stars) raise_text(L, "game.set_sky_modifier: `stars` is a number from 0 to 1, the brightness of the stars");
  m.stars = *stars;
  m.light_floor = light_floor_of(L, spec);
  m.ease_ticks = or_default<std::uint32_t>(L, spec, "ease_ticks", 0);
  return atmosphere::sanitise(m);
}

// Checks every key before reading any value. A list-style table, or any non-string key, raises
// before an unknown name would.
atmosphere::Rainbow rainbow_of(lua_State* L, int spec) {
  spec = lua_absindex(L, spec);
  walk::raw_pairs(L, spec, [&](int k, int) {
    if (lua_type(L, k) != LUA_TSTRING)
      raise_text(L, "set_rainbow takes named fields, `{ intensity = 0.8 }`, not a list");
    std::size_t len = 0;
    const char* data = lua_tolstring(L, k, &len);
    const std::string_view key(data, len);
    if (std::find(RAINBOW_FIELDS.begin(), RAINBOW_FIELDS.end(), key) == RAINBOW_FIELDS.end()) {
      raise_text(L,
                 fmt::format("set_rainbow: unknown field `{}`. The fields are {}.", key, field_list(RAINBOW_FIELDS)));
    }
  });
  // A number field as a double; nil answers none.
  const auto number = [&](std::string_view name) -> std::optional<double> {
    // `spec` was made absolute above, so this push does not move it.
    lua_getfield(L, spec, std::string(name).c_str());
    std::optional<double> out;
    if (lua_type(L, -1) == LUA_TNUMBER) {
      // An integer is converted explicitly rather than read through `lua_tonumber`.
      out = lua_isinteger(L, -1) ? static_cast<double>(lua_tointeger(L, -1)) : lua_tonumber(L, -1);
    } else if (!lua_isnil(L, -1)) {
      raise_text(L, fmt::format("set_rainbow: `{}` must be a number, not {}", name, binding::kind_name(L, -1)));
    }
    lua_pop(L, 1);
    return out;
  };
  const std::optional<double> intensity = number("intensity");
  // `intensity` has no default; removing a rainbow is done by passing nil instead of a table.
  if (!intensity) raise_text(L, "set_rainbow needs `intensity`, a number from 0 to 1 (nil for no rainbow)");
  const double ease = number("ease_ticks").value_or(0.0);
  atmosphere::Rainbow rainbow;
  // Clamped while still a double, before the cast to unsigned: 3000 becomes 2400, -5 becomes 0,
  // and NaN becomes 0.
  rainbow.ease_ticks = std::isnan(ease) ? 0 : static_cast<std::uint32_t>(std::min(2400.0, std::max(0.0, ease)));
  const auto narrowed = static_cast<float>(*intensity);
  // A NaN or infinite intensity gives 0. Otherwise it is clamped to 0..1, so 1.3 becomes 1.
  rainbow.intensity = std::isfinite(narrowed) ? std::min(1.0F, std::max(0.0F, narrowed)) : 0.0F;
  return rainbow;
}

// Order: unknown keys, the required `origin` table, `size`, `cell`, the two required lists, then
// the three optional ones. The grid is then sanitised, which may answer none.
std::optional<atmosphere::CloudMap> cloud_map_of(lua_State* L, int map) {
  map = lua_absindex(L, map);
  check_keys(L, map, MAP_FIELDS, "set_clouds: unknown field `{}` in `map`. The fields are {}.");
  // A missing `origin` raises the same conversion error a nil value gives.
  if (!effects::push_table_field(L, map, "origin")) {
    binding::raise(L, binding::LuaError::from_lua("nil", "table"));
  }
  // The origin's index, kept until the final pop.
  const int origin = lua_gettop(L);
  atmosphere::CloudMap grid;
  // Read wide, so that a size past a byte gets this message rather than the conversion's.
  const auto size = need<std::int64_t>(L, map, "size");
  // For example, a size of 0 or a negative size raises with this range message, not as a failed
  // byte conversion.
  if (size < 1 || size > atmosphere::MAX_GRID) {
    raise_text(L, fmt::format("set_clouds: `map.size` is 1..={}, got {}", atmosphere::MAX_GRID, size));
  }
  grid.size = static_cast<std::uint8_t>(size);
  grid.cell = need<float>(L, map, "cell");
  // A cell of 0, a negative cell or an infinite cell raises; NaN fails both tests.
  if (!std::isfinite(grid.cell) || !(grid.cell > 0)) {
    raise_text(L,
               fmt::format("set_clouds: `map.cell` is how many blocks a cell covers, got {}", float_text(grid.cell)));
  }
  grid.origin = {need<float>(L, origin, "x"), need<float>(L, origin, "z")};
  // `cover` and `darkness` are required and must each hold size × size entries.
  grid.cover = grid_list(L, map, "cover", grid.size);
  grid.darkness = grid_list(L, map, "darkness", grid.size);
  for (auto [name, list] :
       {std::pair{"stratocumulus", &grid.stratocumulus}, std::pair{"altocumulus", &grid.altocumulus},
        std::pair{"cumulonimbus", &grid.cumulonimbus}}) {
    // The pushed field is only a presence test, and it is popped whether or not it was nil.
    // `grid_list` fetches the field again itself.
    if (lua_getfield(L, map, name) != LUA_TNIL) *list = grid_list(L, map, name, grid.size);
    lua_pop(L, 1);
  }
  // Pops the `origin` table pushed at the start.
  lua_pop(L, 1);
  return atmosphere::sanitise_cloud_map(std::move(grid));
}

// Defaults: white colour, intensity 1, a 1-tick attack, a 6-tick decay and a radius of 256. Every
// value is bounded after reading, and `pos` stays on the stack until the pop below.
atmosphere::FlashRequest flash_request(lua_State* L, int spec) {
  spec = lua_absindex(L, spec);
  if (lua_getfield(L, spec, "pos") != LUA_TTABLE) raise_text(L, "flash needs a `pos` table");
  const int pos = lua_gettop(L);
  atmosphere::FlashRequest request;
  atmosphere::Flash& flash = request.flash;
  flash.colour = effects::push_table_field(L, spec, "colour") ? effects::colour_triple(L, -1, {1, 1, 1})
                                                              : std::array<float, 3>{1, 1, 1};
  lua_pop(L, 1);
  flash.intensity = or_default<float>(L, spec, "intensity", 1);
  flash.attack_ticks = or_default<std::uint32_t>(L, spec, "attack_ticks", 1);
  flash.decay_ticks = or_default<std::uint32_t>(L, spec, "decay_ticks", 6);
  request.pos = effects::point_of(L, pos);
  auto domain = domain_of(L, pos);
  if (!domain) raise_text(L, domain.error());
  request.domain = std::move(*domain);
  request.radius = or_default<float>(L, spec, "radius", 256);
  request.player = player_field(L, spec, "flash");
  lua_pop(L, 1);

  // A non-finite value takes the fallback; anything else is clamped: an intensity of 9 becomes 4,
  // and NaN becomes 1.
  const auto bounded = [](float x, float lo, float hi, float otherwise) {
    return std::isfinite(x) ? std::min(hi, std::max(lo, x)) : otherwise;
  };
  flash.intensity = bounded(flash.intensity, 0, 4, 1);
  for (float& c : flash.colour) c = bounded(c, 0, 2, 1);
  // Unsigned values need only an upper cap: the attack is at most 100 ticks and the decay at most
  // 400.
  flash.attack_ticks = std::min<std::uint32_t>(flash.attack_ticks, 100);
  flash.decay_ticks = std::min<std::uint32_t>(flash.decay_ticks, 400);
  request.radius = bounded(request.radius, 0, 1024, 256);
  // A non-finite coordinate becomes 0, so a NaN position still yields a usable request.
  for (double& c : request.pos) {
    if (!std::isfinite(c)) c = 0;
  }
  return request;
}

// `from` and `to` must both be tables. The bolt's domain is taken from `from`, and the two tables
// stay on the stack until the final two pops.
lightning::LightningRequest lightning_request(lua_State* L, int spec, std::atomic<std::uint64_t>& counter) {
  spec = lua_absindex(L, spec);
  if (lua_getfield(L, spec, "from") != LUA_TTABLE) raise_text(L, "lightning needs a `from` table");
  const int from = lua_gettop(L);
  if (lua_getfield(L, spec, "to") != LUA_TTABLE) raise_text(L, "lightning needs a `to` table");
  const int to = lua_gettop(L);
  lightning::LightningRequest request;
  lightning::Lightning& bolt = request.bolt;
  auto domain = domain_of(L, from);
  if (!domain) raise_text(L, domain.error());
  request.domain = std::move(*domain);
  const auto to_domain = or_default<std::optional<std::string>>(L, to, "domain", std::nullopt);
  // A `to` domain that is absent or empty is accepted. Naming a different domain, such as `from`
  // in "overworld" and `to` in "nether", raises.
  if (to_domain && !to_domain->empty() && *to_domain != request.domain) {
    raise_text(L, fmt::format("lightning: `from` is in `{}` and `to` in `{}`; a bolt is in one domain", request.domain,
                              *to_domain));
  }
  bolt.colour = effects::push_table_field(L, spec, "colour") ? effects::colour_triple(L, -1, lightning::DEFAULT_COLOUR)
                                                             : lightning::DEFAULT_COLOUR;
  lua_pop(L, 1);
  std::optional<std::uint64_t> seed;
  // The seed is read as raw bits and is optional. An unreadable value raises with the reader's
  // error text.
  if (lua_getfield(L, spec, "seed") != LUA_TNIL) {
    auto bits = bits_from_lua(L, -1, "a seed");
    if (!bits) raise_text(L, bits.error());
    seed = *bits;
  }
  lua_pop(L, 1);
  bolt.from = effects::point_of(L, from);
  bolt.to = effects::point_of(L, to);
  bolt.width = or_default<float>(L, spec, "width", 0.4F);
  // Clamped while still 64-bit, before narrowing: 20 branches become 8 and -1 becomes 0. `ticks`
  // below is bounded to 0..200 the same way.
  bolt.branches =
      static_cast<std::uint8_t>(std::clamp<std::int64_t>(or_default<std::int64_t>(L, spec, "branches", 3), 0, 8));
  bolt.ticks =
      static_cast<std::uint16_t>(std::clamp<std::int64_t>(or_default<std::int64_t>(L, spec, "ticks", 8), 0, 200));
  request.radius = or_default<float>(L, spec, "radius", 256);
  request.player = player_field(L, spec, "lightning");
  // Pops `to` and `from`.
  lua_pop(L, 2);
  // An unseeded bolt takes the closure's next counter value, mixed with its endpoints, so two
  // unseeded bolts between the same points still get different seeds.
  if (!seed) {
    seed = lightning::engine_seed(counter.fetch_add(1),
                                  {bolt.from[0], bolt.from[1], bolt.from[2], bolt.to[0], bolt.to[1], bolt.to[2]});
  }
  bolt.seed = *seed;
  return lightning::sanitise_lightning(std::move(request));
}

// Each closure captures the slot's shared pointer and charges its budget before reading any
// argument. The per-player calls check the spec in argument 2 before reading the player in
// argument 1.
void LuaVm::install_atmosphere(lua_State* L, int game, const AtmosphereSlot& slot) {
  game = lua_absindex(L, game);
  binding::push_closure(L, [slot](lua_State* s) {
    budget::charge(s, WEATHER_CALL);
    // True for a table and false for nil. A false result sends an empty optional to the access
    // object.
    const bool given = effects::table_or_nil(s, 2, "set_sky_modifier");
    const identity::PlayerUuid player = player_of(s, 1, "set_sky_modifier");
    std::optional<atmosphere::SkyModifier> value;
    if (given) value = sky_modifier_of(s, 2);
    return answer_bool(s, slot, [&](atmosphere::Access& a) { return a.set_sky_modifier(player, value); });
  });
  lua_setfield(L, game, "set_sky_modifier");

  binding::push_closure(L, [slot](lua_State* s) {
    budget::charge(s, charges::SPEC_CALL);
    // The spec is argument 1; there is no player argument, since the effect reaches the players
    // near `pos`.
    expect_spec(s, "flash");
    const atmosphere::FlashRequest request = flash_request(s, 1);
    return answer_count(s, slot, [&](atmosphere::Access& a) { return a.flash(request); });
  });
  lua_setfield(L, game, "flash");

  binding::push_closure(L, [slot](lua_State* s) {
    budget::charge(s, WEATHER_CALL);
    const bool given = effects::table_or_nil(s, 2, "set_precipitation");
    const identity::PlayerUuid player = player_of(s, 1, "set_precipitation");
    std::optional<atmosphere::Precipitation> value;
    if (given) {
      atmosphere::Precipitation p;
      p.burst = burst_of(s, 2, "set_precipitation");
      // Nil `velocity` and `area` are replaced after `burst_of`, with a falling default and a 16 ×
      // 3 × 16 box. Both pushed fields are popped together below.
      if (lua_getfield(s, 2, "velocity") == LUA_TNIL) p.burst.velocity = {0, -16, 0};
      if (lua_getfield(s, 2, "area") == LUA_TNIL) p.burst.area = {16, 3, 16};
      lua_pop(s, 2);
      p.rate = or_default<float>(s, 2, "rate", 0);
      p.above = or_default<float>(s, 2, "above", 16);
      p.ease_ticks = or_default<std::uint32_t>(s, 2, "ease_ticks", 0);
      value = atmosphere::sanitise_precipitation(p);
    }
    return answer_bool(s, slot, [&](atmosphere::Access& a) { return a.set_precipitation(player, value); });
  });
  lua_setfield(L, game, "set_precipitation");

  binding::push_closure(L, [slot](lua_State* s) {
    budget::charge(s, WEATHER_CALL);
    const bool given = effects::table_or_nil(s, 2, "set_clouds");
    const identity::PlayerUuid player = player_of(s, 1, "set_clouds");
    std::optional<atmosphere::Clouds> state;
    std::optional<atmosphere::CloudMap> grid;
    if (given) {
      // The map is read and checked before the top-level keys, so errors inside the map are
      // reported first.
      if (effects::push_table_field(s, 2, "map")) grid = cloud_map_of(s, -1);
      lua_pop(s, 1);
      check_keys(s, 2, CLOUD_STATE_FIELDS, "set_clouds: unknown field `{}`. The fields are {}.");
      atmosphere::Clouds c;
      c.cover = or_default<float>(s, 2, "cover", 0);
      c.darkness = or_default<float>(s, 2, "darkness", 0);
      c.base = or_default<std::optional<float>>(s, 2, "base", std::nullopt);
      c.ease_ticks = or_default<std::uint32_t>(s, 2, "ease_ticks", 0);
      c.stratocumulus = or_default<float>(s, 2, "stratocumulus", 0);
      c.altocumulus = or_default<float>(s, 2, "altocumulus", 0);
      c.cumulonimbus = or_default<float>(s, 2, "cumulonimbus", 0);
      state = atmosphere::sanitise_cloud_state(c);
    }
    // Summed before the grid is moved into the access object below. A size-4 grid holding only
    // cover and darkness counts 32 bytes.
    std::size_t grid_bytes = 0;
    if (grid) {
      grid_bytes = grid->cover.size() + grid->darkness.size() + grid->stratocumulus.size() + grid->altocumulus.size() +
                   grid->cumulonimbus.size();
    }
    const std::shared_ptr<atmosphere::Access> access = slot->get();
    bool told = false;
    if (access) {
      // The map call's result is discarded, so the answer reflects only `set_clouds`.
      static_cast<void>(access->set_cloud_map(player, std::move(grid)));
      told = access->set_clouds(player, state);
      // The grid is sent apart from the state, once a tick.
      if (grid_bytes != 0) charge_messages(s, 1, grid_bytes);
    }
    lua_pushboolean(s, told ? 1 : 0);
    return 1;
  });
  lua_setfield(L, game, "set_clouds");

  install_lightning(L, game, slot);
}

void LuaVm::install_lightning(lua_State* L, int game, const AtmosphereSlot& slot) {
  game = lua_absindex(L, game);
  // The counter is shared by every call of this one closure and is atomic, so concurrent unseeded
  // bolts each take a distinct value.
  binding::push_closure(L, [slot, counter = std::make_shared<std::atomic<std::uint64_t>>(0)](lua_State* s) {
    budget::charge(s, charges::SPEC_CALL);
    expect_spec(s, "lightning");
    const lightning::LightningRequest request = lightning_request(s, 1, *counter);
    return answer_count(s, slot, [&](atmosphere::Access& a) { return a.lightning(request); });
  });
  lua_setfield(L, game, "lightning");

  binding::push_closure(L, [slot](lua_State* s) {
    budget::charge(s, WEATHER_CALL);
    // Checked explicitly first, so that a non-string player gets this message instead of the one
    // from `player_of`.
    if (lua_type(s, 1) != LUA_TSTRING) {
      raise_text(s, fmt::format("set_rainbow takes a player UUID in hex, as a hook event reports one, not {}",
                                binding::kind_name(s, 1)));
    }
    const identity::PlayerUuid player = player_of(s, 1, "set_rainbow");
    std::optional<atmosphere::Rainbow> value;
    // A table is read as a rainbow. Nil or a missing argument gives none, and any other type
    // raises.
    const int type = lua_type(s, 2);
    if (type == LUA_TTABLE) {
      value = rainbow_of(s, 2);
    } else if (type != LUA_TNIL && type != LUA_TNONE) {
      raise_text(s, fmt::format("set_rainbow takes {{ intensity, ease_ticks? }}, or nil for none, not {}",
                                binding::kind_name(s, 2)));
    }
    return answer_bool(s, slot, [&](atmosphere::Access& a) { return a.set_rainbow(player, value); });
  });
  lua_setfield(L, game, "set_rainbow");
}

}  // namespace vossik_core::script::lua_vm
