// What the generation benchmarks run on: one Lua VM holding a mod "bench" with a terrain
// shaped like a terrain mod's, whose generator keeps the buffer it is first given so that
// the benchmark can call the mod's functions on it, and the handles read back from the mod.
#pragma once

#include <errno.h>
#include <fmt/format.h>
#include <lauxlib.h>
#include <lua.h>

#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/script/binding.hpp"
#include "core/script/lua_vm.hpp"
#include "core/script/lua_vm/chunk_buffer.hpp"

namespace vossik_bench {

// Ends the benchmark with `what`, under the program's name.
[[noreturn]] inline void fail(const std::string& what) {
  fmt::print(stderr, "{}: {}\n", program_invocation_short_name, what);
  std::exit(1);
}

// The terrain both generation benchmarks shape, as Lua globals: `terrain` (2-D height noise of
// 5 octaves minus y plus 3-D noise of 3 octaves), the caves `cave1` and `cave2`, the ores
// `ore1` to `ore3` (under the height noise), and `shape_terrain(buf)`, which fills them into a
// buffer as a terrain mod's generator does: stone 2, the caves air, the ores 10 to 12.
inline constexpr std::string_view TERRAIN_LUA = R"(
  terrain = game.density{op = 'add',
    a = {op = 'sub', a = {op = 'noise2', amplitude = 10, octaves = 5, frequency = 0.01}, b = {op = 'y'}},
    b = {op = 'noise', amplitude = 3, octaves = 3, frequency = 0.05, stream = 'overhang'}}
  local function cave(name, stretch)
    return game.density{op = 'sub', a = {op = 'noise', octaves = 2, frequency = 0.04, stream = name, stretch = stretch},
                        b = {op = 'const', value = 0.45}}
  end
  cave1 = cave('cave1', nil)
  cave2 = cave('cave2', {y = 2})
  local function ore(name, threshold)
    return game.density{op = 'min', a = {op = 'sub', a = {op = 'noise', octaves = 1, frequency = 0.15, stream = name},
                                          b = {op = 'const', value = threshold}},
                        b = {op = 'sub', a = {op = 'noise2', amplitude = 10, octaves = 5, frequency = 0.01}, b = {op = 'y'}}}
  end
  ore1, ore2, ore3 = ore('coal', 0.5), ore('iron', 0.6), ore('gold', 0.7)
  function shape_terrain(buf)
    buf:fill_density(terrain, 2, {detail = 'smooth'})
    buf:fill_density(cave1, 0)
    buf:fill_density(cave2, 0)
    buf:fill_density(ore1, 10)
    buf:fill_density(ore2, 11)
    buf:fill_density(ore3, 12)
  end
)";

// The VM with the mod "bench" loaded from `lua` and frozen, the fluid "bench:water" known as
// id 1, and chunk (0, 0, 0) generated once so that a generator that keeps its buffer (as the
// global `kept`) has done so.
struct GenerationBench {
  vossik_core::script::lua_vm::LuaVm vm;
  int env = LUA_NOREF;

  static GenerationBench load(const std::string& lua, std::uint64_t seed) {
    namespace binding = vossik_core::script::binding;
    auto created = vossik_core::script::lua_vm::LuaVm::create(256ull * 1024 * 1024, 2'000'000'000);
    if (!created) fail("create");
    GenerationBench b{std::move(*created)};
    if (auto loaded = b.vm.load_mod("bench", lua, "/nonexistent"); !loaded) fail(loaded.error().message());
    if (!b.vm.freeze()) fail("freeze");
    b.env = b.vm.environments().at("bench");
    if (!binding::protect(b.vm.lua(), [](lua_State* s) {
          lua_newtable(s);
          lua_pushinteger(s, 1);
          lua_setfield(s, -2, "bench:water");
          binding::set_named(s, "vossik.fluid_ids");
        })) {
      fail("fluids");
    }
    b.vm.invalidate_generation_context();
    if (!b.vm.generate_chunk("overworld", seed, {0, 0, 0}, 0)) fail("keep a buffer");
    return b;
  }

  // Sets the mod's global `name`.
  void global(const char* name, bool value) {
    if (!vossik_core::script::binding::protect(vm.lua(), [&](lua_State* s) {
          lua_rawgeti(s, LUA_REGISTRYINDEX, env);
          lua_pushboolean(s, value ? 1 : 0);
          lua_setfield(s, -2, name);
        })) {
      fail(name);
    }
  }

  // Calls the mod's global function `fn` with the kept buffer.
  void call(const char* fn) { call_with(fn, std::nullopt); }
  // The same with a second argument: the position of chunk (0, 0, 0) and `seed`.
  void call_at_origin(const char* fn, std::uint64_t seed) { call_with(fn, seed); }

  // The value inside the handle of the mod's global `name`, kept alive by the global.
  template <class T>
  T& value(const char* name) {
    namespace binding = vossik_core::script::binding;
    T* out = nullptr;
    auto got = binding::protect(vm.lua(), [&](lua_State* s) {
      lua_rawgeti(s, LUA_REGISTRYINDEX, env);
      lua_getfield(s, -1, name);
      auto block = vossik_core::script::lua_vm::handle::to_block<T>(s, -1);
      if (!block) binding::raise(s, "not a handle of the kind");
      out = &(*block)->value();
    });
    if (!got) fail(got.error().text());
    return *out;
  }

 private:
  void call_with(const char* fn, std::optional<std::uint64_t> seed) {
    namespace binding = vossik_core::script::binding;
    auto called = binding::protect(vm.lua(), [&](lua_State* s) {
      binding::push_message_handler(s);
      lua_rawgeti(s, LUA_REGISTRYINDEX, env);
      lua_getfield(s, -1, fn);
      lua_getfield(s, -2, "kept");
      lua_remove(s, -3);
      int args = 1;
      if (seed) {
        lua_createtable(s, 0, 4);
        for (const char* k : {"x", "y", "z"}) {
          lua_pushinteger(s, 0);
          lua_setfield(s, -2, k);
        }
        lua_pushinteger(s, static_cast<lua_Integer>(*seed));
        lua_setfield(s, -2, "seed");
        args = 2;
      }
      if (auto done = vm.call_prepared(args, 0); !done) fail(std::string("call ") + fn + ": " + done.error().text());
    });
    if (!called) fail(called.error().text());
  }
};

// Prints a measured figure, its baseline (labels padded to `width`) and their ratio against
// `target`.
inline void print_pair(const char* what, const char* label, double time, const char* base_label, double base,
                       double target, int width) {
  fmt::print("{}, {:<{}} {:10.1f} us\n", what, label, width, time);
  fmt::print("{}, {:<{}} {:10.1f} us\n", what, base_label, width, base);
  fmt::print("ratio {}: {:.3f} (target <= {})\n", what, time / base, target);
}

}  // namespace vossik_bench
