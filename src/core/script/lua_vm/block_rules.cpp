// The read-back of registered blocks for the engine: every rules record as a plain
// BlockRules with its defaults filled in, the texture records, the items and the passable
// materials. Nothing here fails: an entry that cannot be read is skipped or defaulted.
//
// One walk over the registered materials finds each one's rules and texture under its id.
// Rules records are read raw (registration builds them), key by key as the record holds
// them; only `tint`, which is stored as the mod gave it, is read through its metamethods,
// inside a protected call of its own under the read-back's budget, so a trap in it costs
// only the tint.
#include <lauxlib.h>

#include <algorithm>
#include <cmath>
#include <utility>

#include "core/script/binding.hpp"
#include "core/script/budget.hpp"
#include "core/script/lua_vm.hpp"
#include "core/script/lua_vm/materials.hpp"
#include "core/script/lua_vm/registration.hpp"

namespace vossik_core::script::lua_vm {

using material::MaterialId;
using vm::BlockRules;
using vm::BlockTexture;

namespace {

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

// The flicker of the `flicker` value at `table`: both numbers or none.
std::optional<vm::BlockFlicker> read_flicker(lua_State* L, int table) {
  const auto depth = raw_field<double>(L, table, "depth");
  const auto rate = raw_field<double>(L, table, "rate");
  if (!depth || !rate) return std::nullopt;
  const double d = std::fmax(0.0, *depth);
  const double r = std::fmax(1.0, *rate);
  return vm::BlockFlicker{d > 1.0 ? std::uint8_t{255} : byte_of(d * 255.0 + 0.5),
                          r > 30.0 ? std::uint8_t{30} : static_cast<std::uint8_t>(r + 0.5)};
}

vm::AbsorbsRule read_absorbs(lua_State* L, int table) {
  vm::AbsorbsRule out;
  out.rate = std::min(raw_field<std::uint32_t>(L, table, "rate").value_or(0), MAX_ABSORB_RATE);
  out.becomes = raw_field<std::string>(L, table, "becomes");
  out.fluid = raw_field<std::string>(L, table, "fluid");
  return out;
}

std::vector<std::pair<std::string, std::uint32_t>> read_drops(lua_State* L, int table) {
  std::vector<std::pair<std::string, std::uint32_t>> out;
  lua_pushnil(L);
  while (lua_next(L, table) != 0) {
    auto id = binding::from_lua<std::string>(L, -2);
    auto units = binding::from_lua<std::uint32_t>(L, -1);
    lua_pop(L, 1);
    if (id && units) out.emplace_back(std::move(*id), *units);
  }
  std::sort(out.begin(), out.end());
  return out;
}

std::vector<std::string> read_tags(lua_State* L, int list) {
  std::vector<std::string> out;
  for (lua_Integer i = 1; lua_rawgeti(L, list, i) != LUA_TNIL; ++i) {
    if (auto tag = binding::from_lua<std::string>(L, -1)) out.push_back(std::move(*tag));
    lua_pop(L, 1);
  }
  lua_pop(L, 1);
  return out;
}

std::array<std::uint8_t, 3> read_light_emit(lua_State* L, int emit) {
  static constexpr std::array<const char*, 3> CHANNELS = {"r", "g", "b"};
  std::array<std::uint8_t, 3> out{};
  for (std::size_t i = 0; i < 3; ++i) {
    out[i] = std::min(raw_field<std::uint8_t>(L, emit, CHANNELS[i]).value_or(0), MAX_LIGHT);
  }
  return out;
}

// The value at `idx` converted to T; nothing when it does not convert.
template <class T>
std::optional<T> value_of(lua_State* L, int idx) {
  std::optional<T> out;
  if (auto value = binding::from_lua<T>(L, idx)) out = std::move(*value);
  return out;
}

// Applies the rules key `key`, whose value is at `v`, to `r`. Answers true for `tint`, which
// the caller reads once the record's walk is over. Keys of no rule change nothing.
bool apply_rule(lua_State* L, std::string_view key, int v, BlockRules& r) {
  const int type = lua_type(L, v);
  if (key == "hardness") {
    r.hardness = value_of<float>(L, v).value_or(r.hardness);
  } else if (key == "dominance") {
    r.dominance = value_of<float>(L, v).value_or(r.dominance);
  } else if (key == "friction") {
    r.friction = value_of<float>(L, v).value_or(r.friction);
  } else if (key == "shape") {
    r.shape = value_of<std::uint32_t>(L, v).value_or(r.shape);
  } else if (key == "whole") {
    r.whole = value_of<bool>(L, v).value_or(r.whole);
  } else if (key == "sweeps") {
    r.sweeps = value_of<bool>(L, v).value_or(r.sweeps);
  } else if (key == "model") {
    r.model = value_of<std::string>(L, v);
  } else if (key == "transparent") {
    r.transparent = value_of<bool>(L, v).value_or(false);
  } else if (key == "cutout") {
    r.cutout = value_of<bool>(L, v).value_or(false);
  } else if (key == "passable") {
    r.passable = value_of<bool>(L, v).value_or(false);
  } else if (key == "washes_away") {
    r.washes_away = value_of<bool>(L, v).value_or(false);
  } else if (key == "sway") {
    r.sway = value_of<bool>(L, v).value_or(false);
  } else if (key == "billboard") {
    if (type == LUA_TBOOLEAN) {
      r.billboard = lua_toboolean(L, v) != 0;
    } else if (type == LUA_TSTRING) {
      std::size_t len = 0;
      const char* data = lua_tolstring(L, v, &len);
      r.billboard = r.billboard_cross = std::string_view(data, len) == "cross";
    }
  } else if (key == "light_emit") {
    if (type == LUA_TTABLE) r.light_emit = read_light_emit(L, v);
  } else if (key == "light_falloff") {
    r.light_falloff = value_of<std::uint8_t>(L, v).value_or(0);
  } else if (key == "flicker") {
    if (type == LUA_TTABLE) r.flicker = read_flicker(L, v);
  } else if (key == "absorbs") {
    if (type == LUA_TTABLE) r.absorbs = read_absorbs(L, v);
  } else if (key == "drops") {
    if (type == LUA_TTABLE) r.drops = read_drops(L, v);
  } else if (key == "step_sound") {
    r.step_sound = value_of<std::string>(L, v);
  } else if (key == "tags") {
    if (type == LUA_TTABLE) r.tags = read_tags(L, v);
  } else if (key == "tint") {
    return type == LUA_TTABLE;
  }
  return false;
}

// Fills `r` from the rules record at `rules`, walking the keys it holds (most records hold
// few); keys absent or unreadable keep the default.
void read_rules(lua_State* L, int rules, BlockRules& r) {
  bool tinted = false;
  lua_pushnil(L);
  while (lua_next(L, rules) != 0) {
    if (lua_type(L, -2) == LUA_TSTRING) {
      std::size_t len = 0;
      const char* key = lua_tolstring(L, -2, &len);
      tinted = apply_rule(L, std::string_view(key, len), lua_gettop(L), r) || tinted;
    }
    lua_pop(L, 1);
  }

  // The tint as the mod gave it, once the walk is over: its metamethods may fail or run out
  // of budget, which costs only the tint.
  if (tinted && push_raw_field(L, rules, "tint") == LUA_TTABLE) {
    std::optional<vm::BlockTint> tint;
    lua_pushcfunction(L, read_tint_protected);
    lua_pushvalue(L, -2);
    lua_pushlightuserdata(L, &tint);
    if (lua_pcall(L, 2, 0, 0) == LUA_OK) {
      r.tint = tint;
    } else {
      lua_pop(L, 1);  // the error
      budget::check_stop(L);
    }
  }
  if (tinted) lua_pop(L, 1);
}

// Puts the (name, id) pairs in ascending id, then name. Registration hands out distinct ids,
// mostly without gaps: each pair then goes straight to its place; ids that are sparse or
// shared fall back to a sort.
void order_by_id(std::vector<std::pair<std::string, MaterialId>>& blocks) {
  constexpr std::uint32_t EMPTY = 0xFFFFFFFF;
  std::size_t top = 0;
  for (const auto& b : blocks) top = std::max<std::size_t>(top, b.second);
  if (!blocks.empty() && top / 4 < blocks.size()) {
    std::vector<std::uint32_t> slot(top + 1, EMPTY);
    bool distinct = true;
    for (std::size_t i = 0; distinct && i < blocks.size(); ++i) {
      std::uint32_t& at = slot[blocks[i].second];
      distinct = at == EMPTY;
      at = static_cast<std::uint32_t>(i);
    }
    if (distinct) {
      std::vector<std::pair<std::string, MaterialId>> ordered;
      ordered.reserve(blocks.size());
      for (const std::uint32_t i : slot) {
        if (i != EMPTY) ordered.push_back(std::move(blocks[i]));
      }
      blocks = std::move(ordered);
      return;
    }
  }
  std::sort(blocks.begin(), blocks.end(), [](const auto& a, const auto& b) {
    return a.second != b.second ? a.second < b.second : a.first < b.first;
  });
}

}  // namespace

vm::BlockSet LuaVm::registered_block_set() {
  vm::BlockSet out;
  (void)read_armed([&](lua_State* L) {
    if (binding::push_named(L, "vossik.blocks") != LUA_TTABLE) return;
    const int blocks = lua_gettop(L);
    // Every block with its id first, sorted by id (then name), so that each record is read
    // straight into its place: the records are large to move.
    lua_pushnil(L);
    while (lua_next(L, blocks) != 0) {
      auto name = binding::from_lua<std::string>(L, -2);  // a number key is read as its text, not changed
      auto material = binding::from_lua<MaterialId>(L, -1);
      lua_pop(L, 1);
      if (name && material) out.blocks.emplace_back(std::move(*name), *material);
    }
    order_by_id(out.blocks);

    const bool has_rules = binding::push_named(L, "vossik.block_rules") == LUA_TTABLE;
    const int rules = lua_gettop(L);
    const bool has_textures = binding::push_named(L, "vossik.block_textures") == LUA_TTABLE;
    const int textures = lua_gettop(L);
    // The texture record's two keys, made once for every lookup.
    lua_pushliteral(L, "mod");
    const int mod_key = lua_gettop(L);
    lua_pushliteral(L, "path");
    const int path_key = lua_gettop(L);
    // Most textures share their mod and many their path: a text that equals the last one
    // read at its key is copied from it rather than checked again.
    std::optional<std::string> last_mod;
    std::optional<std::string> last_path;
    const auto text_at = [&](int record, int field, std::optional<std::string>& last) {
      lua_pushvalue(L, field);
      std::optional<std::string> value;
      const int type = lua_rawget(L, record);
      if (type == LUA_TSTRING && last) {
        std::size_t len = 0;
        const char* data = lua_tolstring(L, -1, &len);
        if (std::string_view(data, len) == *last) value = last;
      }
      if (!value && type != LUA_TNIL) {
        value = value_of<std::string>(L, -1);
        if (type == LUA_TSTRING) last = value;
      }
      lua_pop(L, 1);
      return value;
    };
    out.rules.reserve(out.blocks.size());
    if (has_textures) out.textures.reserve(out.blocks.size());
    for (const auto& [name, material] : out.blocks) {
      BlockRules& r = out.rules.emplace_back();
      r.block = name;
      // The rules and texture are found under the id's text.
      binding::push(L, name);
      const int key = lua_gettop(L);
      if (has_rules) {
        lua_pushvalue(L, key);
        if (lua_rawget(L, rules) == LUA_TTABLE) read_rules(L, lua_gettop(L), r);
        lua_pop(L, 1);
      }
      if (has_textures) {
        lua_pushvalue(L, key);
        if (lua_rawget(L, textures) == LUA_TTABLE) {
          auto mod = text_at(lua_gettop(L), mod_key, last_mod);
          auto path = text_at(lua_gettop(L), path_key, last_path);
          if (mod && path) out.textures.push_back(BlockTexture{name, std::move(*mod), std::move(*path)});
        }
        lua_pop(L, 1);
      }
      lua_pop(L, 1);
    }
  });
  // A read cut short keeps the blocks whose records it reached, each with its rules.
  if (out.blocks.size() > out.rules.size()) out.blocks.resize(out.rules.size());
  return out;
}

std::vector<BlockRules> LuaVm::registered_block_rules() { return registered_block_set().rules; }

std::vector<BlockTexture> LuaVm::registered_block_textures() { return registered_block_set().textures; }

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
