// The mod API reference and guide shipped beside the engine (api/stubs/game.lua and
// api/AGENTS.md), held against the `game` table a loaded mod really receives: every function
// of the table and of its sub-tables, and every method of the terrain objects, is declared
// with its annotations; nothing is declared that a mod does not get; the reference compiles
// as Lua 5.4 and names only types it declares; the guide names only what the table holds.
// A failing run lists each name to add or remove.
#include <gtest/gtest.h>
#include <lauxlib.h>
#include <lua.h>
#include <lualib.h>

#include <cctype>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <string_view>

#include "core/path.hpp"
#include "core/script/lua_vm.hpp"
#include "core/script/lua_vm/test_support.hpp"
#include "core/test_paths.hpp"

namespace vossik_core::script::lua_vm {
namespace {

using Names = std::set<std::string>;

std::string api_text(std::string_view relative) {
  std::ifstream in(std::string(vossik_test::source_dir()) + "/api/" + std::string(relative), std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

bool is_name_char(char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_'; }

// The identifier starting at `at`, or empty.
std::string name_at(std::string_view text, std::size_t at) {
  std::size_t end = at;
  while (end < text.size() && is_name_char(text[end])) ++end;
  return std::string(text.substr(at, end - at));
}

// `names` as one indented line each, for a failure message.
std::string listed(const Names& names) {
  std::string out;
  for (const auto& n : names) out += "\n  " + n;
  return out;
}

Names minus(const Names& a, const Names& b) {
  Names out;
  for (const auto& n : a) {
    if (!b.contains(n)) out.insert(n);
  }
  return out;
}

// What the reference declares. Functions are named as a mod reaches them: "game.log",
// "game.storage.get", and methods by their class, "Vossik.Map:blur".
struct Reference {
  Names functions;
  // Functions whose comment block above holds no `---@` annotation.
  Names unannotated;
  // Classes and aliases declared.
  Names types;
  // Every "Vossik.*" name an annotation uses.
  Names types_used;
};

Reference read_reference(const std::string& text) {
  Reference r;
  std::map<std::string, std::string> class_of_local;  // "Map" -> "Vossik.Map"
  std::string block_class;                            // the class the comment block above declares
  bool annotated = false;                             // the comment block above holds an annotation
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with("---")) {
      if (!line.starts_with("---@")) continue;
      annotated = true;
      for (std::size_t at = line.find("Vossik."); at != std::string::npos; at = line.find("Vossik.", at + 1)) {
        if (at > 0 && is_name_char(line[at - 1])) continue;
        const std::string type = "Vossik." + name_at(line, at + 7);
        r.types_used.insert(type);
      }
      for (const std::string_view tag : {"---@class ", "---@alias "}) {
        if (!line.starts_with(tag)) continue;
        // "Vossik." and the identifier after it, or a plain identifier.
        const bool ours = line.compare(tag.size(), 7, "Vossik.") == 0;
        const std::string type = ours ? "Vossik." + name_at(line, tag.size() + 7) : name_at(line, tag.size());
        r.types.insert(type);
        if (tag == "---@class ") block_class = type;
      }
      continue;
    }
    if (line.starts_with("local ") && !block_class.empty()) {
      class_of_local[name_at(line, 6)] = block_class;
    } else if (line.starts_with("function ")) {
      const std::size_t open = line.find('(');
      std::string name = line.substr(9, open == std::string::npos ? std::string::npos : open - 9);
      if (const std::size_t colon = name.find(':'); colon != std::string::npos) {
        const auto owner = class_of_local.find(name.substr(0, colon));
        if (owner != class_of_local.end()) name = owner->second + name.substr(colon);
      }
      r.functions.insert(name);
      if (!annotated) r.unannotated.insert(name);
    }
    annotated = false;
    block_class.clear();
  }
  return r;
}

// What a loaded, frozen mod holds.
struct Held {
  // Every function, "game.x", "game.storage.get", "Vossik.Map:blur".
  Names functions;
  // Every name reachable from `game`, of any type: "game.mod_id", "game.storage", ...
  Names names;
  // The classes of the terrain objects reached.
  Names classes;
};

// Adds the string keys of the table at `idx` under `prefix`, descending into sub-tables.
void walk(lua_State* L, int idx, const std::string& prefix, Held& held, int depth) {
  idx = lua_absindex(L, idx);
  lua_pushnil(L);
  while (lua_next(L, idx) != 0) {
    if (lua_type(L, -2) == LUA_TSTRING) {
      const std::string name = prefix + "." + lua_tostring(L, -2);
      held.names.insert(name);
      if (lua_type(L, -1) == LUA_TFUNCTION) held.functions.insert(name);
      if (lua_type(L, -1) == LUA_TTABLE && depth < 4) walk(L, -1, name, held, depth + 1);
    }
    lua_pop(L, 1);
  }
}

// Adds the methods of the object at `idx`, named by the class its metatable declares.
void walk_methods(lua_State* L, int idx, Held& held) {
  idx = lua_absindex(L, idx);
  if (!lua_getmetatable(L, idx)) {
    ADD_FAILURE() << "an object without a metatable: " << luaL_typename(L, idx);
    return;
  }
  lua_getfield(L, -1, "__metatable");
  const std::string cls = lua_type(L, -1) == LUA_TSTRING ? lua_tostring(L, -1) : "(no class name)";
  lua_pop(L, 1);
  held.classes.insert(cls);
  lua_getfield(L, -1, "__index");
  if (lua_istable(L, -1)) {
    lua_pushnil(L);
    while (lua_next(L, -2) != 0) {
      if (lua_type(L, -2) == LUA_TSTRING && lua_type(L, -1) == LUA_TFUNCTION) {
        held.functions.insert(cls + ":" + lua_tostring(L, -2));
      }
      lua_pop(L, 1);
    }
  }
  lua_pop(L, 2);
}

// One mod loaded and frozen, one chunk generated through it, one terrain object of each kind.
Held read_held() {
  Held held;
  LuaVm vm = testing::make_vm();
  testing::load(vm, "m", "game.register_on_generate(function(buffer) kept_buffer = buffer end)");
  const auto frozen = vm.freeze();
  EXPECT_TRUE(frozen) << frozen.error().debug();
  vm.set_world_seed(7);
  const auto generated = vm.generate_chunk("overworld", 7, coords::ChunkPos{0, 0, 0}, material::AIR);
  EXPECT_TRUE(generated) << generated.error().debug();
  EXPECT_EQ(testing::eval(vm, "m", R"(
    objects = {
      kept_buffer,
      game.flat_heightmap(0),
      game.rng_stream({x = 0, y = 0, z = 0, seed = 7}, 'reference'),
      game.density{op = 'y'},
      game.schematic{{0, 0, 0, 2, 1}},
      game.map{name = 'reference', side = 4},
    }
    return #objects)"),
            "6");
  const int env = vm.environments().at("m");
  auto read = binding::protect(vm.lua(), [&](lua_State* L) {
    lua_rawgeti(L, LUA_REGISTRYINDEX, env);
    lua_getfield(L, -1, "game");
    walk(L, -1, "game", held, 1);
    lua_getfield(L, -2, "objects");
    for (lua_Integer i = 1; i <= 6; ++i) {
      lua_rawgeti(L, -1, i);
      walk_methods(L, -1, held);
      lua_pop(L, 1);
    }
    lua_settop(L, 0);
  });
  EXPECT_TRUE(read) << read.error().text();
  return held;
}

TEST(ApiReference, TheStubsCompileAsLua54) {
  const std::string text = api_text("stubs/game.lua");
  ASSERT_FALSE(text.empty());
  lua_State* L = luaL_newstate();
  ASSERT_NE(L, nullptr);
  const int status = luaL_loadbufferx(L, text.data(), text.size(), "=api/stubs/game.lua", "t");
  EXPECT_EQ(status, LUA_OK) << lua_tostring(L, -1);
  lua_close(L);
}

TEST(ApiReference, EveryFunctionAndMethodAModHoldsIsDeclaredAndEveryDeclaredOneExists) {
  const Held held = read_held();
  const Reference ref = read_reference(api_text("stubs/game.lua"));
  EXPECT_EQ(held.classes, (Names{"Vossik.ChunkBuffer", "Vossik.Density", "Vossik.Heightmap", "Vossik.Map",
                                 "Vossik.Schematic", "Vossik.Stream"}));
  // The objects' counts keep a broken walk from passing on two empty sets.
  EXPECT_GT(held.functions.size(), 150u);
  EXPECT_EQ(minus(held.functions, ref.functions), Names{})
      << "held by a mod but not declared in api/stubs/game.lua:" << listed(minus(held.functions, ref.functions));
  EXPECT_EQ(minus(ref.functions, held.functions), Names{})
      << "declared in api/stubs/game.lua but held by no mod:" << listed(minus(ref.functions, held.functions));
  EXPECT_EQ(ref.unannotated, Names{}) << "declared without a ---@ annotation above:" << listed(ref.unannotated);
}

TEST(ApiReference, EveryTypeTheAnnotationsNameIsDeclared) {
  const Reference ref = read_reference(api_text("stubs/game.lua"));
  EXPECT_EQ(minus(ref.types_used, ref.types), Names{})
      << "used in an annotation but declared by no ---@class or ---@alias:" << listed(minus(ref.types_used, ref.types));
}

TEST(ApiReference, EveryGameNameTheGuideUsesExists) {
  const Held held = read_held();
  const std::string guide = api_text("AGENTS.md");
  ASSERT_FALSE(guide.empty());
  Names used;
  for (std::size_t at = guide.find("game."); at != std::string::npos; at = guide.find("game.", at + 1)) {
    // "stubs/game.lua" and other words ending in "game" are no names of the table.
    if (at > 0 && (is_name_char(guide[at - 1]) || guide[at - 1] == '/' || guide[at - 1] == '.')) continue;
    std::string name = "game";
    std::size_t end = at + 4;
    while (end + 1 < guide.size() && guide[end] == '.' && is_name_char(guide[end + 1])) {
      const std::string part = name_at(guide, end + 1);
      name += "." + part;
      end += 1 + part.size();
    }
    if (name != "game" && name != "game.lua") used.insert(name);
  }
  EXPECT_GT(used.size(), 20u);
  EXPECT_EQ(minus(used, held.names), Names{})
      << "named in api/AGENTS.md but not in a mod's game table:" << listed(minus(used, held.names));
}

// The path search keeps one move's climb and drop within a fixed cap; both texts state the cap
// the search really keeps, for both options.
TEST(ApiReference, ThePathOptionsStateTheClimbCapTheSearchKeeps) {
  const std::string cap = "above " + std::to_string(vossik_core::path::MAX_CLIMB) + " count";
  const std::string stubs = api_text("stubs/game.lua");
  for (const char* option : {"---@field step_up?", "---@field max_drop?"}) {
    const std::size_t at = stubs.find(option);
    ASSERT_NE(at, std::string::npos) << option;
    const std::string line = stubs.substr(at, stubs.find('\n', at) - at);
    EXPECT_NE(line.find(cap + "s as " + std::to_string(vossik_core::path::MAX_CLIMB)), std::string::npos) << line;
  }
  const std::string guide = api_text("AGENTS.md");
  EXPECT_NE(guide.find("`step_up` and `max_drop` " + cap + " as " + std::to_string(vossik_core::path::MAX_CLIMB)),
            std::string::npos);
}

}  // namespace
}  // namespace vossik_core::script::lua_vm
