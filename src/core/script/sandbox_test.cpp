/*
 * Tests of the per-mod script sandbox, run through LuaVm. Each test builds a fresh VM, loads mods
 * from source text with a directory, and then probes a mod's environment through `eval`. `eval`
 * compiles a chunk, makes the mod's environment table its first upvalue and runs it under the VM's
 * armed call. The checks cover private globals with shared library tables, the restricted `load`
 * and `require`, logging and load errors, the `game` table, world options, what faulting a failed
 * mod lets go of, the registration window that `freeze` closes, and the dependency table. Two
 * tests capture log lines into one static vector.
 */
#include "core/script/sandbox.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/log.hpp"
#include "core/modload/test_support.hpp"
#include "core/script/lua_vm.hpp"

namespace vossik_core::script::lua_vm {
namespace {

using modload::testing::TempDir;

// Aborts rather than asserting, because a gtest ASSERT can only return from a void function and a
// failed create leaves nothing to return.
LuaVm make_sandbox_vm() {
  auto vm = LuaVm::create(256ull * 1024 * 1024, 20'000'000);
  if (!vm) std::abort();
  return std::move(*vm);
}

// A function-local static, so that a capture lambda with no captures can still reach it. Each test
// that uses it clears it first.
std::vector<std::string>& sandbox_log_lines() {
  static std::vector<std::string> lines;
  return lines;
}

// Runs `source` in mod `mod_id`'s environment (as a chunk of that mod) and answers its
// first result as text ("nil" for nil), or the error text.
std::string eval(LuaVm& vm, const std::string& mod_id, const std::string& source) {
  lua_State* L = vm.lua();
  const auto env = vm.environments().find(mod_id);
  if (env == vm.environments().end()) return "no environment";
  if (!binding::load_text(L, source, "=probe")) return "does not compile";
  // `environments()` maps a mod id to a registry reference. For a main chunk, upvalue 1 is `_ENV`,
  // so setting it to that table makes every global of the probe resolve in the mod's environment.
  lua_rawgeti(L, LUA_REGISTRYINDEX, env->second);
  lua_setupvalue(L, -2, 1);
  // No arguments and one result, so the result sits on top of the stack when the call succeeds.
  auto called = vm.call_armed(0, 1);
  if (!called) return called.error().text();
  std::size_t len = 0;
  // luaL_tolstring pushes the converted text above the result, which is why the nil check reads
  // index -2.
  const char* data = luaL_tolstring(L, -1, &len);
  std::string out = lua_isnil(L, -2) ? "nil" : std::string(data, len);
  // Drops both the result and its text, leaving the stack empty for the next probe.
  lua_settop(L, 0);
  return out;
}

TEST(Sandbox, GlobalsArePrivateAndLibrariesShared) {
  TempDir dir;
  LuaVm vm = make_sandbox_vm();
  // Mod a writes one global plainly and one through `_G`, and adds a function to the shared
  // `string` table.
  ASSERT_TRUE(vm.load_mod("a", "x = 1; _G.y = 2; string.shout = function(s) return s .. '!' end", dir.path()));
  ASSERT_TRUE(vm.load_mod("b", "seen = tostring(x) .. tostring(y)", dir.path()));
  EXPECT_EQ(eval(vm, "a", "return x + y"), "3");
  EXPECT_EQ(eval(vm, "b", "return seen"), "nilnil");
  EXPECT_EQ(eval(vm, "b", "return string.shout('hi')"), "hi!");
  // Inside a mod, `_G` is the mod's own environment, and `game.mod_id` names that mod.
  EXPECT_EQ(eval(vm, "b", "return _G == _ENV and _G.game.mod_id"), "b");
  // The state's own globals saw nothing.
  lua_State* L = vm.lua();
  lua_getglobal(L, "x");
  EXPECT_TRUE(lua_isnil(L, -1));
  lua_pop(L, 1);

  // Each of these names must be absent from a mod's environment.
  for (const char* name : {"os", "io", "package", "dofile", "loadfile", "loadstring", "debug", "ffi"}) {
    EXPECT_EQ(eval(vm, "a", std::string("return type(") + name + ")"), "nil") << name;
  }
  // Each of these names must be present as a function.
  for (const char* name :
       {"print", "setmetatable", "getmetatable", "rawset", "rawget", "collectgarbage", "pcall", "load", "require"}) {
    EXPECT_EQ(eval(vm, "a", std::string("return type(") + name + ")"), "function") << name;
  }
}

TEST(Sandbox, LoadCompilesSourceIntoTheCallersEnvironment) {
  TempDir dir;
  LuaVm vm = make_sandbox_vm();
  ASSERT_TRUE(vm.load_mod("a", "secret = 'a'", dir.path()));
  ASSERT_TRUE(vm.load_mod("b", R"lua(
    load("made = 7")()
    os_seen = load("return os")()
    empty = load("")()
    named = select(2, pcall(load("error('x')", "=mine")))
  )lua",
                          dir.path()));
  EXPECT_EQ(eval(vm, "b", "return made"), "7");
  // `made` went into b's environment only.
  EXPECT_EQ(eval(vm, "a", "return made"), "nil");
  EXPECT_EQ(eval(vm, "b", "return os_seen"), "nil");
  // The mode and environment arguments are ignored: source text only, the mod's environment.
  EXPECT_EQ(eval(vm, "b", "return load('return os', 'c', 'bt', {os = 'given'})()"), "nil");
  EXPECT_EQ(eval(vm, "b", "return load('return made', 'c', 'b', {})()"), "7");
  EXPECT_EQ(eval(vm, "b", "return named"), "mine:1: x");
  EXPECT_EQ(eval(vm, "b", "return secret"), "nil");
  // The number is taken as the source text "42", and it fails to compile under the default chunk
  // name "(load)".
  EXPECT_EQ(eval(vm, "b", "return select(2, pcall(load, 42))"), "(load):1: unexpected symbol near '42'");
  // Precompiled chunks are refused, however they are made.
  EXPECT_EQ(eval(vm, "b", "return select(2, pcall(load, '\\27Lua'))"), "load: binary chunks are not permitted");
  EXPECT_EQ(eval(vm, "b", "return select(2, pcall(load, string.dump(function() end)))"),
            "load: binary chunks are not permitted");
  // A reader function is refused at conversion, before any compiling.
  EXPECT_EQ(eval(vm, "b", "return select(2, pcall(load, function() return 'x = 1' end))"),
            "bad argument #1 to `load`: error converting Lua function to string");
  EXPECT_EQ(eval(vm, "b", "return select(2, pcall(load, 'x ='))"), "(load):1: unexpected symbol near <eof>");
}

TEST(Sandbox, RequireStaysInsideTheModsDirectory) {
  TempDir dir;
  dir.write("a/util/maths.lua", "return { double = function(x) return 2 * x end }");
  dir.write("a/shape.lua", "{ kind = 'cube' }");
  // The file runs again on each require: two requires answer 2, so results are not cached.
  dir.write("a/counter.lua", "runs = (runs or 0) + 1 return runs");
  dir.write("a/nothing.lua", "local x = 1");
  dir.write("a/again.lua", "return require('again')");
  dir.write("a/bad.lua", "\xff\xfe");
  dir.write("other/secret.lua", "return 'stolen'");
  // The link itself lies inside a/, but it points out of it, and it is refused with the same
  // message as a missing file.
  std::filesystem::create_symlink(dir.path() / "other/secret.lua", dir.path() / "a/link.lua");
  // A FIFO named like a module; the read refuses it without blocking on an open with no writer.
  ASSERT_EQ(::mkfifo((dir.path() / "a/pipe.lua").c_str(), 0600), 0);
  LuaVm vm = make_sandbox_vm();
  ASSERT_TRUE(vm.load_mod("a", "maths = require('util.maths')", dir.path() / "a"));

  EXPECT_EQ(eval(vm, "a", "return maths.double(21)"), "42");
  EXPECT_EQ(eval(vm, "a", "return require('shape').kind"), "cube");
  EXPECT_EQ(eval(vm, "a", "require('counter') return require('counter')"), "2");
  EXPECT_EQ(eval(vm, "a", "return require('nothing')"), "nil");
  // A file that requires itself stops at Lua's limit of nested calls.
  EXPECT_NE(eval(vm, "a", "return select(2, pcall(require, 'again'))").find("stack overflow"), std::string::npos);
  const std::string inside = "mod `a` may only require files inside its own directory";
  // Parent paths, the outward link, missing files at either depth and absolute paths all get the
  // one message.
  for (const char* name : {"../other/secret", "link", "missing", "util.missing", "/etc/passwd"}) {
    EXPECT_EQ(eval(vm, "a", std::string("return select(2, pcall(require, '") + name + "'))"),
              std::string("require(\"") + name + "\"): " + inside)
        << name;
  }
  // The expected text is built with an explicit length of 20, because it holds a NUL: `require("`
  // is 9 bytes, `shape` 5, the NUL and `x` 2, then `"): ` 4.
  EXPECT_EQ(eval(vm, "a", "return select(2, pcall(require, 'shape\\0x'))"),
            std::string("require(\"shape\0x\"): ", 20) + inside);
  EXPECT_EQ(eval(vm, "a", "return select(2, pcall(require, 'bad'))"),
            "require(\"bad\"): stream did not contain valid UTF-8");
  EXPECT_EQ(eval(vm, "a", "return select(2, pcall(require, 'pipe'))"), "require(\"pipe\"): not a regular file");
}

TEST(Sandbox, LoadModErrorsAndLog) {
  TempDir dir;
  LuaVm vm = make_sandbox_vm();
  sandbox_log_lines().clear();
  log::set_capture([](log::Level, const std::string& line) { sandbox_log_lines().push_back(line); });
  ASSERT_TRUE(vm.load_mod("a", "game.log(42) game.log('hello there')", dir.path()));
  // Reset before the asserts below, so a failing ASSERT cannot return while the capture still
  // points at this test's lambda.
  log::set_capture(nullptr);
  ASSERT_EQ(sandbox_log_lines().size(), 2u);
  EXPECT_NE(sandbox_log_lines()[0].find("42"), std::string::npos);
  // A number argument to `game.log` is logged as text, and each line carries the mod's id.
  EXPECT_NE(sandbox_log_lines()[0].find("mod_id=a"), std::string::npos);
  EXPECT_NE(sandbox_log_lines()[1].find("hello there"), std::string::npos);

  auto failed = vm.load_mod("b", "game.log('x') error('boom')", dir.path());
  ASSERT_FALSE(failed);
  const auto* runtime = failed.error().get_if<ScriptError::Runtime>();
  ASSERT_NE(runtime, nullptr) << failed.error().debug();
  // The chunk name puts the mod id before `init.lua`, as the detail shows.
  EXPECT_EQ(runtime->context, "init.lua");
  EXPECT_NE(runtime->detail.find("b/init.lua:1: boom"), std::string::npos) << runtime->detail;
  EXPECT_EQ(vm.environments().count("b"), 0u) << "only a mod that loaded has an environment";

  // A compile failure is reported with the same Runtime kind as an error raised while running.
  auto syntax = vm.load_mod("c", "this is not lua", dir.path());
  ASSERT_FALSE(syntax);
  EXPECT_EQ(syntax.error().kind(), ScriptError::Kind::Runtime);
  auto table = vm.load_mod("d", "game.log({})", dir.path());
  ASSERT_FALSE(table);
  EXPECT_NE(table.error().get_if<ScriptError::Runtime>()->detail.find(
                "bad argument #1 to `log`: error converting Lua table to string"),
            std::string::npos);
  // The directory stays recorded even for a failed mod.
  lua_State* L = vm.lua();
  // The registry keeps each mod's directory by id; b's path is still recorded even though its load
  // failed.
  binding::push_named(L, "vossik.mod_dirs");
  lua_getfield(L, -1, "b");
  EXPECT_EQ(lua_tostring(L, -1), dir.path().string());
  lua_settop(L, 0);
}

TEST(Sandbox, GameTableConstants) {
  TempDir dir;
  LuaVm vm = make_sandbox_vm();
  ASSERT_TRUE(vm.load_mod("a", "game.AIR = 5", dir.path()));
  ASSERT_TRUE(vm.load_mod("b", "", dir.path()));
  const std::vector<std::pair<const char*, const char*>> constants = {
      {"CHUNK_BLOCKS", "16"}, {"UNITS_PER_BLOCK", "27"}, {"OCCUPANCY_FULL", "134217727"}, {"ITEMS_PER_STACK", "90"},
      {"AIR", "0"},
  };
  for (const auto& [key, value] : constants) {
    // Each constant must be a Lua integer, not a float with the same printed value.
    EXPECT_EQ(eval(vm, "b", std::string("return math.type(game.") + key + ")"), "integer") << key;
    EXPECT_EQ(eval(vm, "b", std::string("return game.") + key), value) << key;
  }
  EXPECT_EQ(eval(vm, "a", "return game.AIR"), "5");
  EXPECT_EQ(eval(vm, "a", "return game.mod_id"), "a");
  EXPECT_EQ(eval(vm, "b", "return game.mod_id"), "b");
}

TEST(Sandbox, WorldOptions) {
  TempDir dir;
  LuaVm vm = make_sandbox_vm();
  using Value = modload::manifest::WorldOptionValue;
  vm.set_world_options({{"m:rivers", Value{Value::Toggle{true}}},
                        {"m:biome", Value{Value::Choice{"savanna"}}},
                        {"n:flat", Value{Value::Toggle{false}}}});
  ASSERT_TRUE(vm.load_mod("m", "at_load = game.world_option('m:biome')", dir.path()));
  EXPECT_EQ(eval(vm, "m", "return at_load"), "savanna");
  EXPECT_EQ(eval(vm, "m", "return game.world_option('m:rivers') == true"), "true");
  EXPECT_EQ(eval(vm, "m", "return game.world_option('n:flat') == false"), "true");
  // Lookups use the whole key as given: a key without its prefix, or an unknown one, answers nil.
  EXPECT_EQ(eval(vm, "m", "return game.world_option('biome')"), "nil");
  EXPECT_EQ(eval(vm, "m", "return game.world_option('x:y')"), "nil");
  EXPECT_EQ(eval(vm, "m", "return select(2, pcall(game.world_option))"),
            "bad argument #1 to `world_option`: error converting Lua nil to string");

  // A VM that never had options set, or had an empty set, answers nil for every key.
  LuaVm empty = make_sandbox_vm();
  ASSERT_TRUE(empty.load_mod("m", "", dir.path()));
  EXPECT_EQ(eval(empty, "m", "return game.world_option('m:rivers')"), "nil");
  empty.set_world_options({});
  EXPECT_EQ(eval(empty, "m", "return game.world_option('m:rivers')"), "nil");
}

// A mod whose init.lua fails gets no environment entry, yet faulting it still lets go of the
// environment its script ran in: a `load` it left where another mod can reach it compiles code
// that sees no globals at all, not the failed mod's.
TEST(Sandbox, AFailedInitLeavesNoEnvironmentAndFaultingItLetsGoOfTheOneItRanIn) {
  TempDir dir;
  LuaVm vm = make_sandbox_vm();
  ASSERT_TRUE(vm.load_mod("a", "", dir.path()));
  // b's init.lua leaves its `load` in the shared `string` table, where a can call it, and only
  // then raises.
  ASSERT_FALSE(vm.load_mod("b", "secret = 'kept' string.left_behind = load error('boom')", dir.path()));
  EXPECT_FALSE(vm.environments().contains("b"));
  // Before the fault, that `load` still compiles into b's environment, so it reads b's `secret`.
  EXPECT_EQ(eval(vm, "a", "return string.left_behind('return secret')()"), "kept") << "before the fault";

  vm.fault("b");
  EXPECT_FALSE(vm.environments().contains("b"));
  // After the fault, the compiled chunk fails as soon as it reads a global.
  EXPECT_NE(eval(vm, "a", "return string.left_behind('return secret')()").find("attempt to index a boolean value"),
            std::string::npos);
  EXPECT_EQ(eval(vm, "a", "return tostring(game.mod_id)"), "a") << "the mod that loaded keeps its own";
}

TEST(Sandbox, FreezeClosesTheWindow) {
  TempDir dir;
  LuaVm vm = make_sandbox_vm();
  ASSERT_TRUE(vm.load_mod("a", "", dir.path()));
  ASSERT_TRUE(vm.load_mod("b", "", dir.path()));
  // A registration function of a's table: converts its argument, then applies the window rule.
  lua_State* L = vm.lua();
  ASSERT_TRUE(binding::protect(L, [](lua_State* s) {
    binding::push_closure(s, [](lua_State* t) {
      (void)binding::arg<std::string>(t, 1, "register_thing");
      check_window(t, "a");
      lua_pushboolean(t, 1);
      return 1;
    });
    lua_setglobal(s, "register_thing");
  }));
  const auto call = [&](const char* mod) {
    return eval(vm, mod, "local f = register_thing return select(2, pcall(register_thing, 'x'))");
  };
  // Globals set after loading are not in the environments: hand it over through the registry.
  lua_getglobal(L, "register_thing");
  // For each mod, the function is copied from the state's globals into the mod's environment
  // through its registry reference.
  for (const char* mod : {"a", "b"}) {
    lua_rawgeti(L, LUA_REGISTRYINDEX, vm.environments().at(mod));
    lua_pushvalue(L, -2);
    lua_setfield(L, -2, "register_thing");
    lua_pop(L, 1);
  }
  lua_settop(L, 0);
  EXPECT_EQ(call("b"), "true");
  ASSERT_TRUE(vm.freeze());
  // A second freeze also succeeds.
  ASSERT_TRUE(vm.freeze());  // a second freeze keeps it closed
  // The error names the mod whose table holds the function, not the caller.
  EXPECT_EQ(call("b"), "mod `a`: registration is closed");
  EXPECT_EQ(eval(vm, "b", "return select(2, pcall(register_thing, {}))"),
            "bad argument #1 to `register_thing`: error converting Lua table to string");
  ASSERT_TRUE(binding::protect(L, [](lua_State* s) { EXPECT_TRUE(is_frozen(s)); }));
}

TEST(Sandbox, FreezeWarnsOfUnregisteredUseBlocks) {
  LuaVm vm = make_sandbox_vm();
  ASSERT_TRUE(binding::protect(vm.lua(), [](lua_State* L) {
    // Registers m:stone, so that name is not reported on freeze.
    binding::push_named(L, "vossik.blocks");
    lua_pushinteger(L, 2);
    lua_setfield(L, -2, "m:stone");
    lua_pop(L, 1);
    // m appears twice in the scoped-users list; n has no use list, and the table entry is not a
    // mod id.
    luaL_dostring(L, "return {'m', 'm', 'n', {}}");
    binding::set_named(L, "vossik.users_scoped");
    luaL_dostring(L, "return {'m:stone', 'm:ghost', 5}");
    // Of the three names, m:ghost and the number 5 are unregistered.
    binding::set_named(L, "vossik.use_materials.m");
  }));
  sandbox_log_lines().clear();
  log::set_capture([](log::Level, const std::string& line) { sandbox_log_lines().push_back(line); });
  ASSERT_TRUE(vm.freeze());
  log::set_capture(nullptr);
  // m is listed twice: its dead names are reported twice; n has no list.
  ASSERT_EQ(sandbox_log_lines().size(), 4u);
  EXPECT_NE(sandbox_log_lines()[0].find("block=m:ghost"), std::string::npos) << sandbox_log_lines()[0];
  EXPECT_NE(sandbox_log_lines()[1].find("block=5"), std::string::npos) << sandbox_log_lines()[1];
}

TEST(Sandbox, NoteDependencies) {
  LuaVm vm = make_sandbox_vm();
  vm.note_dependencies("c", {"a", "b"});
  vm.note_dependencies("d", {});
  vm.note_dependencies("c", {"b"});  // replaces the earlier set
  lua_State* L = vm.lua();
  ASSERT_TRUE(binding::protect(L, [](lua_State* s) {
    ASSERT_EQ(binding::push_named(s, "vossik.deps"), LUA_TTABLE);
    ASSERT_EQ(lua_getfield(s, -1, "c"), LUA_TTABLE);
    EXPECT_EQ(lua_getfield(s, -1, "a"), LUA_TNIL);
    lua_pop(s, 1);
    EXPECT_EQ(lua_getfield(s, -1, "b"), LUA_TBOOLEAN);
    lua_pop(s, 2);
    // A mod noted with no dependencies still gets an empty table.
    EXPECT_EQ(lua_getfield(s, -1, "d"), LUA_TTABLE);
  }));
}

}  // namespace
}  // namespace vossik_core::script::lua_vm
