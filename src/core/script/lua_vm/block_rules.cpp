// The read-back of registered blocks for the engine: every rules record as a plain
// BlockRules with its defaults filled in, the texture records, the items and the passable
// materials. Nothing here fails: an entry that cannot be read is skipped or defaulted.
//
// Rules records are read raw (registration builds them); only `tint`, which is stored as
// the mod gave it, is read through its metamethods, inside a protected call of its own
// under the read-back's budget, so a trap in it costs only the tint.
#include <lauxlib.h>

#include <algorithm>
#include <cmath>
#include <utility>

#include "core/script/binding.hpp"
#include "core/script/lua_vm.hpp"
#include "core/script/lua_vm/materials.hpp"

namespace vossik_core::script::lua_vm {

using material::MaterialId;
using vm::BlockRules;
using vm::BlockTexture;

namespace {

constexpr std::uint8_t MAX_LIGHT = 15;
constexpr std::uint32_t MAX_ABSORB_RATE = 27;

// Field `key` of the table at `table` read raw and converted to T; nothing when it is
// absent or does not convert.
template <class T>
std::optional<T> raw_field(lua_State* L, int table, const char* key) {
  lua_pushstring(L, key);
  lua_rawget(L, table);
  std::optional<T> out;
  if (!lua_isnil(L, -1)) {
    if (auto value = binding::from_lua<T>(L, -1)) out = std::move(*value);
  }
  lua_pop(L, 1);
  return out;
}

// Pushes raw field `key` of the table at `table` and answers its type.
int push_raw_field(lua_State* L, int table, const char* key) {
  lua_pushstring(L, key);
  return lua_rawget(L, table);
}

// The integer part of `x` (already scaled) held to 0..=255.
std::uint8_t byte_of(double x) { return static_cast<std::uint8_t>(std::clamp(x, 0.0, 255.0)); }

// A colour channel as a byte: 1.0 is 128, NaN is 128.
std::uint8_t channel_byte(double v) { return std::isnan(v) ? std::uint8_t{128} : byte_of(v * 128.0 + 0.5); }

// The tint `low` or `high` colour at field `key` of the tint at `tint`, read through
// metamethods: a missing table or entry, or one that is no number, counts as 1.0.
std::array<std::uint8_t, 3> colour(lua_State* L, int tint, const char* key) {
  std::array<double, 3> rgb{1.0, 1.0, 1.0};
  if (lua_getfield(L, tint, key) == LUA_TTABLE) {
    for (int i = 0; i < 3; ++i) {
      lua_geti(L, -1, i + 1);
      if (auto v = binding::from_lua<double>(L, -1)) rgb[static_cast<std::size_t>(i)] = *v;
      lua_pop(L, 1);
    }
  }
  lua_pop(L, 1);
  return {channel_byte(rgb[0]), channel_byte(rgb[1]), channel_byte(rgb[2])};
}

std::optional<vm::BlockTint> read_tint(lua_State* L, int tint) {
  const auto number = [&](const char* key, double fallback) {
    auto value = binding::field<double>(L, tint, key);
    return value ? *value : fallback;
  };
  const double strength = number("strength", 0.0);
  const double scale = number("scale", 32.0);
  if (!std::isfinite(scale) || scale <= 0.0) return std::nullopt;
  vm::BlockTint out;
  out.low = colour(L, tint, "low");
  out.high = colour(L, tint, "high");
  static constexpr std::array<std::uint8_t, 3> GREY{128, 128, 128};
  if (strength <= 0.0 && out.low == GREY && out.high == GREY) return std::nullopt;
  out.strength = strength > 1.0 ? std::uint8_t{255} : byte_of(std::fmax(0.0, strength) * 255.0 + 0.5);
  const double s = std::fmax(1.0, scale);
  out.scale = s > 65535.0 ? std::uint16_t{65535} : static_cast<std::uint16_t>(s + 0.5);
  return out;
}

// The body of the tint's protected read: the tint, then where the answer goes.
int read_tint_protected(lua_State* L) {
  *static_cast<std::optional<vm::BlockTint>*>(lua_touserdata(L, 2)) = read_tint(L, 1);
  return 0;
}

std::optional<vm::BlockFlicker> read_flicker(lua_State* L, int rules) {
  std::optional<vm::BlockFlicker> out;
  if (push_raw_field(L, rules, "flicker") == LUA_TTABLE) {
    const int table = lua_gettop(L);
    const auto depth = raw_field<double>(L, table, "depth");
    const auto rate = raw_field<double>(L, table, "rate");
    if (depth && rate) {
      const double d = std::fmax(0.0, *depth);
      const double r = std::fmax(1.0, *rate);
      out = vm::BlockFlicker{d > 1.0 ? std::uint8_t{255} : byte_of(d * 255.0 + 0.5),
                             r > 30.0 ? std::uint8_t{30} : static_cast<std::uint8_t>(r + 0.5)};
    }
  }
  lua_pop(L, 1);
  return out;
}

vm::AbsorbsRule read_absorbs(lua_State* L, int rules) {
  vm::AbsorbsRule out;
  if (push_raw_field(L, rules, "absorbs") == LUA_TTABLE) {
    const int table = lua_gettop(L);
    out.rate = std::min(raw_field<std::uint32_t>(L, table, "rate").value_or(0), MAX_ABSORB_RATE);
    out.becomes = raw_field<std::string>(L, table, "becomes");
    out.fluid = raw_field<std::string>(L, table, "fluid");
  }
  lua_pop(L, 1);
  return out;
}

std::optional<std::vector<std::pair<std::string, std::uint32_t>>> read_drops(lua_State* L, int rules) {
  std::optional<std::vector<std::pair<std::string, std::uint32_t>>> out;
  if (push_raw_field(L, rules, "drops") == LUA_TTABLE) {
    const int table = lua_gettop(L);
    out.emplace();
    lua_pushnil(L);
    while (lua_next(L, table) != 0) {
      auto id = binding::from_lua<std::string>(L, -2);
      auto units = binding::from_lua<std::uint32_t>(L, -1);
      lua_pop(L, 1);
      if (id && units) out->emplace_back(std::move(*id), *units);
    }
    std::sort(out->begin(), out->end());
  }
  lua_pop(L, 1);
  return out;
}

std::vector<std::string> read_tags(lua_State* L, int rules) {
  std::vector<std::string> out;
  if (push_raw_field(L, rules, "tags") == LUA_TTABLE) {
    const int list = lua_gettop(L);
    for (lua_Integer i = 1; lua_rawgeti(L, list, i) != LUA_TNIL; ++i) {
      if (auto tag = binding::from_lua<std::string>(L, -1)) out.push_back(std::move(*tag));
      lua_pop(L, 1);
    }
    lua_pop(L, 1);
  }
  lua_pop(L, 1);
  return out;
}

// Fills `r` from the rules record at `rules`; keys absent or unreadable keep the default.
void read_rules(lua_State* L, int rules, BlockRules& r) {
  r.hardness = raw_field<float>(L, rules, "hardness").value_or(r.hardness);
  r.dominance = raw_field<float>(L, rules, "dominance").value_or(r.dominance);
  r.friction = raw_field<float>(L, rules, "friction").value_or(r.friction);
  r.shape = raw_field<std::uint32_t>(L, rules, "shape").value_or(r.shape);
  r.whole = raw_field<bool>(L, rules, "whole").value_or(r.whole);
  r.sweeps = raw_field<bool>(L, rules, "sweeps").value_or(r.sweeps);
  r.model = raw_field<std::string>(L, rules, "model");
  r.transparent = raw_field<bool>(L, rules, "transparent").value_or(false);
  r.cutout = raw_field<bool>(L, rules, "cutout").value_or(false);
  r.passable = raw_field<bool>(L, rules, "passable").value_or(false);
  r.washes_away = raw_field<bool>(L, rules, "washes_away").value_or(false);
  r.sway = raw_field<bool>(L, rules, "sway").value_or(false);

  const int billboard = push_raw_field(L, rules, "billboard");
  if (billboard == LUA_TBOOLEAN) {
    r.billboard = lua_toboolean(L, -1) != 0;
  } else if (billboard == LUA_TSTRING) {
    std::size_t len = 0;
    const char* data = lua_tolstring(L, -1, &len);
    r.billboard = r.billboard_cross = std::string_view(data, len) == "cross";
  }
  lua_pop(L, 1);

  if (push_raw_field(L, rules, "light_emit") == LUA_TTABLE) {
    const int emit = lua_gettop(L);
    static constexpr std::array<const char*, 3> CHANNELS = {"r", "g", "b"};
    for (std::size_t i = 0; i < 3; ++i) {
      r.light_emit[i] = std::min(raw_field<std::uint8_t>(L, emit, CHANNELS[i]).value_or(0), MAX_LIGHT);
    }
  }
  lua_pop(L, 1);
  r.light_falloff = raw_field<std::uint8_t>(L, rules, "light_falloff").value_or(0);
  r.flicker = read_flicker(L, rules);
  r.absorbs = read_absorbs(L, rules);
  r.drops = read_drops(L, rules);
  r.step_sound = raw_field<std::string>(L, rules, "step_sound");
  r.tags = read_tags(L, rules);

  // The tint as the mod gave it: its metamethods may fail or run out of budget, which costs
  // only the tint.
  if (push_raw_field(L, rules, "tint") == LUA_TTABLE) {
    std::optional<vm::BlockTint> tint;
    lua_pushcfunction(L, read_tint_protected);
    lua_pushvalue(L, -2);
    lua_pushlightuserdata(L, &tint);
    if (lua_pcall(L, 2, 0, 0) == LUA_OK) {
      r.tint = tint;
    } else {
      lua_pop(L, 1);  // the error
    }
  }
  lua_pop(L, 1);
}

}  // namespace

std::vector<BlockRules> LuaVm::registered_block_rules() {
  std::vector<std::pair<MaterialId, std::string>> ids;
  for (auto& [name, material] : block_ids()) ids.emplace_back(material, name);
  std::stable_sort(ids.begin(), ids.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<BlockRules> out(ids.size());
  for (std::size_t i = 0; i < ids.size(); ++i) out[i].block = ids[i].second;
  (void)read_armed([&](lua_State* L) {
    if (binding::push_named(L, "vossik.block_rules") != LUA_TTABLE) return;
    const int table = lua_gettop(L);
    for (BlockRules& r : out) {
      binding::push(L, r.block);
      if (lua_rawget(L, table) == LUA_TTABLE) read_rules(L, lua_gettop(L), r);
      lua_pop(L, 1);
    }
  });
  return out;
}

std::vector<BlockTexture> LuaVm::registered_block_textures() {
  const auto ids = block_ids();
  std::vector<std::pair<MaterialId, BlockTexture>> found;
  (void)read_armed([&](lua_State* L) {
    if (binding::push_named(L, "vossik.block_textures") != LUA_TTABLE) return;
    const int table = lua_gettop(L);
    lua_pushnil(L);
    while (lua_next(L, table) != 0) {
      auto block = binding::from_lua<std::string>(L, -2);
      if (block && lua_type(L, -1) == LUA_TTABLE) {
        const auto material = ids.find(*block);
        auto mod = raw_field<std::string>(L, lua_gettop(L), "mod");
        auto path = raw_field<std::string>(L, lua_gettop(L), "path");
        if (material != ids.end() && mod && path) {
          found.emplace_back(material->second, BlockTexture{std::move(*block), std::move(*mod), std::move(*path)});
        }
      }
      lua_pop(L, 1);
    }
  });
  std::stable_sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<BlockTexture> out;
  out.reserve(found.size());
  for (auto& [material, texture] : found) out.push_back(std::move(texture));
  return out;
}

std::vector<MaterialId> LuaVm::passable_materials() {
  std::vector<MaterialId> out;
  (void)read_armed([&](lua_State* L) {
    if (binding::push_named(L, "vossik.block_rules") != LUA_TTABLE) return;
    const int rules = lua_gettop(L);
    for_each_material(L, [&](const std::string& name, MaterialId material) {
      binding::push(L, name);
      if (lua_rawget(L, rules) == LUA_TTABLE) {
        lua_pushliteral(L, "passable");
        if (lua_rawget(L, -2) != LUA_TNIL && lua_toboolean(L, -1) != 0) out.push_back(material);
        lua_pop(L, 1);
      }
      lua_pop(L, 1);
    });
  });
  return out;
}

std::vector<std::string> LuaVm::registered_items() {
  std::vector<std::string> out;
  (void)read_armed([&](lua_State* L) {
    if (binding::push_named(L, "vossik.items") != LUA_TTABLE) return;
    const int table = lua_gettop(L);
    lua_pushnil(L);
    while (lua_next(L, table) != 0) {
      lua_pop(L, 1);
      if (auto id = binding::from_lua<std::string>(L, -1)) out.push_back(std::move(*id));
    }
  });
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace vossik_core::script::lua_vm
