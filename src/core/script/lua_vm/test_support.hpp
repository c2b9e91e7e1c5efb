// Shared fixture of the game API tests: a VM with mods loaded from source text, Lua run in
// a mod's environment, and registry values shown as text.
#pragma once

#include <gtest/gtest.h>
#include <lauxlib.h>

#include <algorithm>
#include <cstdio>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "core/script/binding.hpp"
#include "core/script/lua_vm.hpp"

namespace vossik_core::script::vm {

// Read-back records in test failures, field by field.
inline void PrintTo(const BlockRules& r, std::ostream* os) {
  const auto opt = [](const std::optional<std::string>& s) { return s ? "\"" + *s + "\"" : std::string("none"); };
  *os << "{block=" << r.block << " hardness=" << r.hardness << " dominance=" << r.dominance
      << " friction=" << r.friction << " shape=" << r.shape << " whole=" << r.whole << " sweeps=" << r.sweeps
      << " model=" << opt(r.model) << " transparent=" << r.transparent << " cutout=" << r.cutout
      << " passable=" << r.passable << " washes_away=" << r.washes_away << " sway=" << r.sway
      << " billboard=" << r.billboard << "/" << r.billboard_cross << " light_emit=" << int{r.light_emit[0]} << ","
      << int{r.light_emit[1]} << "," << int{r.light_emit[2]} << " light_falloff=" << int{r.light_falloff};
  if (r.flicker) *os << " flicker=" << int{r.flicker->depth} << "," << int{r.flicker->rate};
  if (r.tint) *os << " tint=" << int{r.tint->strength} << "," << r.tint->scale;
  *os << " absorbs=" << r.absorbs.rate << "," << opt(r.absorbs.becomes) << "," << opt(r.absorbs.fluid);
  if (r.drops) {
    *os << " drops=[";
    for (const auto& [id, units] : *r.drops) *os << id << ":" << units << " ";
    *os << "]";
  }
  *os << " step_sound=" << opt(r.step_sound) << " tags=[";
  for (const auto& tag : r.tags) *os << tag << " ";
  *os << "]}";
}

}  // namespace vossik_core::script::vm

namespace vossik_core::script::lua_vm::testing {

inline LuaVm make_vm(std::uint32_t budget = 20'000'000) {
  auto vm = LuaVm::create(256ull * 1024 * 1024, budget);
  if (!vm) std::abort();
  return std::move(*vm);
}

// Loads mod `mod_id` from `source`; the mod directory is never read by these tests.
inline void load(LuaVm& vm, const std::string& mod_id, const std::string& source) {
  auto loaded = vm.load_mod(mod_id, source, "/nonexistent");
  ASSERT_TRUE(loaded) << mod_id << ": " << loaded.error().debug();
}

// The value at `idx` as text: nil, booleans, integers ("3"), floats in Lua's form ("0.5",
// "8.0"), strings quoted, tables as {key=value,...} with keys in text order.
inline std::string show(lua_State* L, int idx) {
  idx = lua_absindex(L, idx);
  switch (lua_type(L, idx)) {
    case LUA_TNIL: return "nil";
    case LUA_TBOOLEAN: return lua_toboolean(L, idx) ? "true" : "false";
    case LUA_TNUMBER: return binding::number_text(L, idx);
    case LUA_TSTRING: {
      std::size_t len = 0;
      const char* data = lua_tolstring(L, idx, &len);
      return "\"" + std::string(data, len) + "\"";
    }
    case LUA_TTABLE: {
      std::vector<std::pair<std::string, std::string>> pairs;
      lua_pushnil(L);
      while (lua_next(L, idx) != 0) {
        std::string key = lua_type(L, -2) == LUA_TSTRING ? std::string(lua_tostring(L, -2)) : show(L, -2);
        pairs.emplace_back(std::move(key), show(L, -1));
        lua_pop(L, 1);
      }
      std::sort(pairs.begin(), pairs.end());
      std::string out = "{";
      for (const auto& [k, v] : pairs) out += (out.size() > 1 ? "," : "") + k + "=" + v;
      return out + "}";
    }
    default: return luaL_typename(L, idx);
  }
}

// Runs `source` with the environment held by registry reference `env_ref` and answers its
// first result through `show`, or "error: " and the error text.
inline std::string eval_in(LuaVm& vm, int env_ref, const std::string& source) {
  lua_State* L = vm.lua();
  auto loaded = binding::load_text(L, source, "=probe");
  if (!loaded) return "does not compile: " + loaded.error().text();
  lua_rawgeti(L, LUA_REGISTRYINDEX, env_ref);
  lua_setupvalue(L, -2, 1);
  auto called = vm.call_armed(0, 1);
  if (!called) return "error: " + called.error().text();
  std::string out = show(L, -1);  // reads only; converts no value in place
  lua_settop(L, 0);
  return out;
}

// Runs `source` as a chunk of mod `mod_id` and answers its first result through `show`, or
// "error: " and the error text. A faulted mod has no environment any more.
inline std::string eval(LuaVm& vm, const std::string& mod_id, const std::string& source) {
  const auto env = vm.environments().find(mod_id);
  if (env == vm.environments().end()) return "no environment";
  return eval_in(vm, env->second, source);
}

// The globals of one mod, held by the test: the host lets go of a faulted mod's environment,
// and a test that counts what the mod's handlers did keeps them readable this way.
class KeptGlobals {
 public:
  KeptGlobals(LuaVm& vm, const std::string& mod_id) : vm_(vm) {
    const auto env = vm.environments().find(mod_id);
    if (env == vm.environments().end()) {
      ADD_FAILURE() << mod_id << " has no environment";
      return;
    }
    auto kept = binding::protect(vm.lua(), [&](lua_State* L) {
      lua_rawgeti(L, LUA_REGISTRYINDEX, env->second);
      ref_ = luaL_ref(L, LUA_REGISTRYINDEX);
    });
    EXPECT_TRUE(kept) << mod_id;
  }
  KeptGlobals(const KeptGlobals&) = delete;
  KeptGlobals& operator=(const KeptGlobals&) = delete;
  ~KeptGlobals() { luaL_unref(vm_.lua(), LUA_REGISTRYINDEX, ref_); }

  // As eval, in the kept environment.
  std::string eval(const std::string& source) {
    return ref_ == LUA_NOREF ? "no environment" : eval_in(vm_, ref_, source);
  }

 private:
  LuaVm& vm_;
  int ref_ = LUA_NOREF;
};

// The error text of calling `call` (a Lua expression such as `game.register_block{...}`) in
// mod `mod_id`, or "no error" and the result.
inline std::string error_of(LuaVm& vm, const std::string& mod_id, const std::string& call) {
  const std::string out = eval(vm, mod_id,
                               "local ok, e = pcall(function() return " + call +
                                   " end) if ok then return 'no error: ' .. tostring(e) end return e");
  if (out.size() >= 2 && out.front() == '"' && out.back() == '"') return out.substr(1, out.size() - 2);
  return out;
}

// The registry value `name` (a table field path is not followed), through `show`.
inline std::string named(LuaVm& vm, std::string_view name) {
  std::string out;
  auto shown = binding::protect(vm.lua(), [&](lua_State* L) {
    binding::push_named(L, name);
    out = show(L, -1);
  });
  if (!shown) return "error: " + shown.error().text();
  return out;
}

// Entry `key` of the registry table `table`, through `show`.
inline std::string entry(LuaVm& vm, std::string_view table, std::string_view key) {
  std::string out;
  auto shown = binding::protect(vm.lua(), [&](lua_State* L) {
    binding::push_named(L, table);
    binding::push(L, key);
    lua_rawget(L, -2);
    out = show(L, -1);
  });
  if (!shown) return "error: " + shown.error().text();
  return out;
}

// Runs `source` with the registry tables as globals `blocks`, `rules`, `textures`, `items`
// and `names`, the function `set_next(n)` and the standard globals, for tests that write the registry by hand.
inline void with_registry(LuaVm& vm, const std::string& source) {
  lua_State* L = vm.lua();
  auto done = binding::protect(L, [&](lua_State* s) {
    auto loaded = binding::load_text(s, source, "=registry");
    if (!loaded) binding::raise(s, loaded.error());
    lua_newtable(s);
    const std::pair<const char*, const char*> tables[] = {
        {"blocks", "vossik.blocks"}, {"rules", "vossik.block_rules"}, {"textures", "vossik.block_textures"},
        {"items", "vossik.items"},   {"names", "vossik.block_names"},
    };
    for (const auto& [global, key] : tables) {
      binding::push_named(s, key);
      lua_setfield(s, -2, global);
    }
    lua_pushcfunction(s, [](lua_State* t) {
      lua_pushvalue(t, 1);
      binding::set_named(t, "vossik.next_material");
      return 0;
    });
    lua_setfield(s, -2, "set_next");
    lua_createtable(s, 0, 1);
    lua_pushglobaltable(s);
    lua_setfield(s, -2, "__index");
    lua_setmetatable(s, -2);
    lua_setupvalue(s, -2, 1);
    lua_call(s, 0, 0);
  });
  ASSERT_TRUE(done) << done.error().text();
}

}  // namespace vossik_core::script::lua_vm::testing
