// The price of the generation spine, measured in one run:
//  1. `to_chunk` of a cell-form buffer holding a surface (a band of partial and mixed blocks
//     over solid ground, air above) against writing the same 4,096 block values straight into
//     a chunk with `set_block_local`, target at most 1.3x;
//  2. `generate_chunk` with one generator that returns at once, in a frozen host with 200
//     registered blocks, against an armed call of that same function with the arguments a
//     generator receives (a buffer handle and a fresh position table), target at most 10x;
//     the bare armed call without arguments is printed for reference. What generation adds
//     is the 8 KiB buffer, its handle, reading the chunk back and collecting the handle.
// Each figure is the best of many short interleaved rounds; the ratios are printed on lines
// of their own.
#include <fmt/format.h>
#include <lauxlib.h>
#include <lua.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "core/chunk.hpp"
#include "core/detgen/buffer.hpp"
#include "core/script/binding.hpp"
#include "core/script/lua_vm.hpp"
#include "timing.hpp"

namespace {

using vossik_core::block::Cells;
using vossik_core::block::Mixed;
using vossik_core::chunk::Chunk;
using vossik_core::detgen::buffer::ChunkBuffer;
using vossik_core::script::lua_vm::LuaVm;
namespace binding = vossik_core::script::binding;

constexpr int ROUNDS = 30;

[[noreturn]] void fail(const std::string& what) {
  fmt::print(stderr, "genspine_bench: {}\n", what);
  std::exit(1);
}

// Stone below a rolling surface a few cells deep, dirt in its top two cell rows, air above;
// the surface crosses blocks 5 to 8 of every column, so those blocks are partial or mixed.
ChunkBuffer surface_buffer() {
  ChunkBuffer buffer({0, 0, 0}, 0);
  for (std::uint32_t cz = 0; cz < 48; ++cz) {
    for (std::uint32_t cx = 0; cx < 48; ++cx) {
      const std::uint32_t height = 16 + (cx * 7 + cz * 5) % 9 + (cx / 5 + cz / 7) % 3;
      for (std::uint32_t cy = 0; cy < height; ++cy) buffer.set_cell(cx, cy, cz, cy + 2 < height ? 2 : 3);
    }
  }
  return buffer;
}

// The 27 cells of every block of a cell-form buffer, in block order.
std::vector<Cells> block_values(const ChunkBuffer& buffer) {
  std::vector<Cells> out(4096);
  const auto ids = buffer.ids();
  for (std::uint16_t i = 0; i < 4096; ++i) {
    const auto l = vossik_core::coords::local_xyz(i);
    for (std::uint8_t c = 0; c < 27; ++c) {
      out[i][c] =
          ids[vossik_core::detgen::buffer::cell_base(l.x, l.y, l.z) + vossik_core::detgen::buffer::cell_offset(c)];
    }
  }
  return out;
}

}  // namespace

int main() {
  // ---- 1. to_chunk against direct block writes ----
  const ChunkBuffer buffer = surface_buffer();
  const std::vector<Cells> values = block_values(buffer);
  {
    const Chunk made = buffer.to_chunk();
    std::size_t partial = 0, mixed = 0;
    for (std::uint16_t i = 0; i < 4096; ++i) {
      const auto view = made.get_block_index(i);
      partial += view.index() == 1 ? 1 : 0;
      mixed += view.index() == 2 ? 1 : 0;
    }
    fmt::print("surface chunk: {} partial and {} mixed blocks, {} palette entries\n", partial, mixed,
               made.palette().size());
  }
  std::size_t sink = 0;
  double direct = 1e300;
  double converted = 1e300;
  for (int round = 0; round < ROUNDS; ++round) {
    direct = std::min(direct, nanoseconds_per_op(20, [&] {
                        Chunk c = Chunk::uniform({0, 0, 0}, 0);
                        for (std::uint16_t i = 0; i < 4096; ++i) {
                          const auto l = vossik_core::coords::local_xyz(i);
                          c.set_block_local(l.x, l.y, l.z, Mixed{values[i]});
                        }
                        sink += c.live();
                      }));
    converted = std::min(converted, nanoseconds_per_op(20, [&] { sink += buffer.to_chunk().live(); }));
  }
  fmt::print("surface, 4096 set_block_local writes:  {:10.1f} us/chunk\n", direct / 1000);
  fmt::print("surface, ChunkBuffer::to_chunk:        {:10.1f} us/chunk\n", converted / 1000);
  fmt::print("ratio to_chunk/direct: {:.2f} (target <= 1.3)\n", converted / direct);

  // ---- 2. generate_chunk against an armed call of the same generator ----
  auto created = LuaVm::create(256ull * 1024 * 1024, 20'000'000);
  if (!created) fail("create");
  LuaVm vm = std::move(*created);
  auto loaded = vm.load_mod("bench",
                            "for i = 1, 200 do game.register_block{id = 'block_' .. i} end\n"
                            "game.register_on_generate(function(buf, pos) end)",
                            "/nonexistent");
  if (!loaded) fail(loaded.error().message());
  if (!vm.load_mod("keeper", "game.register_on_generate(function(buf, pos) kept = buf end)", "/nonexistent")) {
    fail("keeper");
  }
  if (!vm.freeze()) fail("freeze");
  lua_State* L = vm.lua();
  int generator = LUA_NOREF;
  if (!binding::protect(L, [&](lua_State* s) {
        binding::push_named(s, "vossik.on_generate.bench");
        generator = luaL_ref(s, LUA_REGISTRYINDEX);
      })) {
    fail("generator");
  }
  // The generator's own arguments for the armed call: a buffer handle kept from one
  // generation, and a fresh position table as every generator call gets.
  int kept = LUA_NOREF;
  if (!vm.generate_chunk("overworld", 42, {0, 0, 0}, 0) || !binding::protect(L, [&](lua_State* s) {
        lua_rawgeti(s, LUA_REGISTRYINDEX, vm.environments().at("keeper"));
        lua_getfield(s, -1, "kept");
        kept = luaL_ref(s, LUA_REGISTRYINDEX);
        binding::push_named(s, "vossik.generators");
        lua_pushnil(s);
        lua_rawseti(s, -2, 2);  // the keeper runs no more
      })) {
    fail("keeper");
  }
  constexpr long CALLS = 20'000;
  double bare_armed = 1e300;
  double armed = 1e300;
  double generated = 1e300;
  std::int32_t x = 0;
  for (int round = 0; round < ROUNDS; ++round) {
    bare_armed = std::min(bare_armed, nanoseconds_per_op(CALLS, [&] {
                            binding::push_message_handler(L);
                            lua_rawgeti(L, LUA_REGISTRYINDEX, generator);
                            if (!vm.call_prepared(0, 0)) fail("armed call");
                          }));
    armed = std::min(armed, nanoseconds_per_op(CALLS, [&] {
                       auto called = binding::protect(L, [&](lua_State* s) {
                         binding::push_message_handler(s);
                         lua_rawgeti(s, LUA_REGISTRYINDEX, generator);
                         lua_rawgeti(s, LUA_REGISTRYINDEX, kept);
                         lua_createtable(s, 0, 5);
                         for (const char* k : {"x", "y", "z", "seed"}) {
                           lua_pushinteger(s, x);
                           lua_setfield(s, -2, k);
                         }
                         lua_pushstring(s, "overworld");
                         lua_setfield(s, -2, "domain");
                         if (!vm.call_prepared(2, 0)) fail("armed call");
                       });
                       if (!called) fail("armed call");
                     }));
    generated = std::min(generated, nanoseconds_per_op(CALLS / 10, [&] {
                           auto g = vm.generate_chunk("overworld", 42, {x++, 0, 0}, 0);
                           if (!g) fail(g.error().message());
                           sink += g->chunk.live();
                         }));
  }
  fmt::print("empty generator, armed call, no args:  {:10.1f} ns/call\n", bare_armed);
  fmt::print("empty generator, armed call (buf, pos): {:9.1f} ns/call\n", armed);
  fmt::print("empty generator, generate_chunk:       {:10.1f} ns/call\n", generated);
  fmt::print("ratio generate_chunk/armed: {:.2f} (target <= 10)\n", generated / armed);
  fmt::print("ratio generate_chunk/armed without arguments: {:.2f} (reference)\n", generated / bare_armed);
  fmt::print("live buffers charged at the end: {} KiB\n", vm.native_memory() / 1024);
  return sink == 0 ? 1 : 0;
}
