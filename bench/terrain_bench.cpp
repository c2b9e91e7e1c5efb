// The price of the terrain API against the kernels it calls, measured in one run on a chunk
// the surface crosses. The program: 2-D height noise (5 octaves) minus y plus 3-D noise
// (3 octaves).
//  1. `buf:fill_density(d, m)` from Lua against `ChunkBuffer::fill_density` on the same
//     buffer, program and seed, target at most 1.05x; with `{ detail = "smooth" }` against
//     `fill_density_detail`, at most 1.05x;
//  2. `buf:fill_below_heightmap(game.noise_heightmap(pos, { octaves = 5 }), m)` against
//     `fill_2d` and the same column writes natively, at most 1.3x;
//  3. `fill_palette` of 4 bands against `fill_density` of the program, at most 1.15x;
//  4. a generator shaped like a terrain mod (height, overhang, two caves, three ores, water
//     below 0) through `generate_chunk` against the same fills and `to_chunk` called
//     natively, at most 1.1x.
// Each figure is the best of several interleaved rounds; the ratios are printed on lines of
// their own.
#include <fmt/format.h>
#include <lauxlib.h>
#include <lua.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "core/detgen/buffer.hpp"
#include "core/detgen/noise.hpp"
#include "core/script/binding.hpp"
#include "core/script/lua_vm.hpp"
#include "core/script/lua_vm/chunk_buffer.hpp"
#include "core/script/lua_vm/density.hpp"

#include "generation_setup.hpp"
#include "timing.hpp"

namespace {

using vossik_core::detgen::buffer::ChunkBuffer;
using vossik_core::detgen::density::Density;
using vossik_core::script::lua_vm::BufferHandle;
using vossik_core::script::lua_vm::DensityHandle;
namespace noise = vossik_core::detgen::noise;

// Each figure is the minimum over this many rounds, and within a round the Lua and native sides
// run back to back, so a slow stretch of the machine lands on both and does not decide a ratio.
constexpr int ROUNDS = 12;
// The same seed reaches the script VM at load and every native fill, so both sides sample
// identical noise.
constexpr std::uint64_t SEED = 42;

using vossik_bench::fail;

// `lifted` is 8 + (noise2 of amplitude 10 − y) + noise of amplitude 3; the constant 8 raises the
// surface into chunk y 0..15. Until the global `shaped` is set, the generate hook only stores its
// buffer in `kept` and returns; after that it calls `shape_terrain` and adds water below 0.
const std::string MOD = std::string(vossik_bench::TERRAIN_LUA) + R"(
  -- The same surface lifted into chunk y 0 for the single-fill figures.
  lifted = game.density{op = 'add', a = {op = 'const', value = 8}, b = {op = 'add',
    a = {op = 'sub', a = {op = 'noise2', amplitude = 10, octaves = 5, frequency = 0.01}, b = {op = 'y'}},
    b = {op = 'noise', amplitude = 3, octaves = 3, frequency = 0.05, stream = 'overhang'}}}
  bands = {{above = 0, material = 2}, {above = 1, material = 3}, {above = 4, material = 4}, {above = 9, material = 5}}
  function fill(buf) buf:fill_density(lifted, 2) end
  function fill_smooth(buf) buf:fill_density(lifted, 2, {detail = 'smooth'}) end
  function fill_bands(buf) buf:fill_palette(lifted, bands) end
  function heights(buf, pos) buf:fill_below_heightmap(game.noise_heightmap(pos, {octaves = 5, base = 8}), 2) end
  game.register_on_generate(function(buf, pos)
    if not shaped then kept = buf return end
    shape_terrain(buf)
    buf:fill_fluid_below(0, 'bench:water')
  end))";

// Reads the density held by the script global `name` through its handle, so the native fills run
// the very program the Lua calls use.
const Density& density(vossik_bench::GenerationBench& b, const char* name) {
  return b.value<DensityHandle>(name).density;
}

void print_pair(const char* what, const char* lua_label, double lua, const char* native_label, double native,
                double target) {
  vossik_bench::print_pair(what, lua_label, lua, native_label, native, target, 42);
}

}  // namespace

int main() {
  auto b = vossik_bench::GenerationBench::load(MOD, SEED);

  const Density& lifted = density(b, "lifted");
  // `kept` is the buffer the hook stored while `shaped` was unset; it is cleared each round
  // together with `native`, so both sides fill from the same all-zero contents.
  ChunkBuffer& kept = b.value<BufferHandle>("kept").buffer;
  ChunkBuffer native({0, 0, 0}, 0);
  // Results are added into `sink`, and `main` returns 1 when it stays 0, so the timed work has an
  // observable effect.
  std::size_t sink = 0;

  // ---- 1. fill_density, block level and smooth ----
  double lua_block = 1e300, native_block = 1e300, lua_smooth = 1e300, native_smooth = 1e300;
  for (int round = 0; round < ROUNDS; ++round) {
    // Resetting both buffers every round means a round never starts from an earlier round's fill.
    kept.fill_all(0);
    native.fill_all(0);
    // 40 calls per measurement; the figure kept is the per-call time of the best round.
    lua_block = std::min(lua_block, microseconds_per_op(40, [&] { b.call("fill"); }));
    native_block = std::min(native_block, microseconds_per_op(40, [&] {
                              if (!native.fill_density(lifted, SEED, 2)) fail("fill");
                            }));
    lua_smooth = std::min(lua_smooth, microseconds_per_op(20, [&] { b.call("fill_smooth"); }));
    native_smooth = std::min(native_smooth, microseconds_per_op(20, [&] {
                               // The `true` argument selects smooth detail, the native match of `{
                               // detail = 'smooth' }` in `fill_smooth`.
                               if (!native.fill_density_detail(lifted, SEED, 2, true)) fail("fill");
                             }));
  }
  sink += kept.ids().size() + native.ids().size();
  print_pair("fill_density", "buf:fill_density(d, m)", lua_block, "ChunkBuffer::fill_density", native_block, 1.05);
  print_pair("fill_density smooth", "buf:fill_density(d, m, { detail = \"smooth\" })", lua_smooth,
             "ChunkBuffer::fill_density_detail", native_smooth, 1.05);

  // ---- 2. fill_below_heightmap of a noise heightmap ----
  double lua_heights = 1e300, native_heights = 1e300;
  // Five octaves, matching `octaves = 5` in the script's `noise_heightmap` call.
  const noise::FractalOptions five{5, 0.02f, 2.0f, 0.5f};
  for (int round = 0; round < ROUNDS; ++round) {
    lua_heights = std::min(lua_heights, microseconds_per_op(200, [&] { b.call_at_origin("heights", SEED); }));
    native_heights = std::min(native_heights, microseconds_per_op(200, [&] {
                                // 256 samples, one per column of the 16 × 16 chunk.
                                std::array<float, 256> samples{};
                                if (!noise::fill_2d(SEED, {16, 16, 0.0f, 0.0f, 1.0f, 1.0f}, five, samples))
                                  fail("fill_2d");
                                for (std::uint32_t i = 0; i < 256; ++i) {
                                  // The sample is scaled by 6, truncated and raised by 8, the
                                  // native side of `base = 8`; a sample of 0.5 gives 3 + 8 = 11,
                                  // filling y 0..10.
                                  const auto h = static_cast<std::int32_t>(samples[i] * 6.0f) + 8;
                                  // The clamp keeps writes inside the chunk: h = −3 writes
                                  // nothing, h = 20 stops at y 15.
                                  for (std::int32_t y = 0; y < std::clamp(h, 0, 16); ++y) {
                                    // Samples are taken row by row, with x = i % 16 and z = i /
                                    // 16.
                                    native.set_block(i % 16, static_cast<std::uint32_t>(y), i / 16, 2);
                                  }
                                }
                              }));
  }
  print_pair("fill_below_heightmap", "buf:fill_below_heightmap(noise_heightmap)", lua_heights,
             "fill_2d and column writes", native_heights, 1.3);

  // ---- 3. a 4-band palette against the density fill ----
  double lua_bands = 1e300, native_bands = 1e300, native_density = 1e300;
  // The same four bands as the script's `bands` table, as (above, material) pairs.
  const std::vector<vossik_core::detgen::buffer::Band> bands{{0, 2}, {1, 3}, {4, 4}, {9, 5}};
  for (int round = 0; round < ROUNDS; ++round) {
    kept.fill_all(0);
    native.fill_all(0);
    // `lua_block` is not reset here, so the Lua density figure is the best over both section 1 and
    // this section.
    lua_block = std::min(lua_block, microseconds_per_op(40, [&] { b.call("fill"); }));
    lua_bands = std::min(lua_bands, microseconds_per_op(40, [&] { b.call("fill_bands"); }));
    native_density = std::min(native_density, microseconds_per_op(40, [&] {
                                if (!native.fill_density(lifted, SEED, 2)) fail("fill");
                              }));
    native_bands = std::min(native_bands, microseconds_per_op(40, [&] {
                              if (!native.fill_palette(lifted, SEED, bands)) fail("palette");
                            }));
  }
  // The Lua palette fill is set against the Lua density fill; the native pair below is printed
  // only for reference and has no target.
  print_pair("fill_palette", "buf:fill_palette(d, 4 bands)", lua_bands, "buf:fill_density(d, m)", lua_block, 1.15);
  fmt::print("ratio fill_palette native: {:.3f} (reference)\n", native_bands / native_density);

  // ---- 4. a terrain mod's generator through generate_chunk ----
  b.global("shaped", true);
  // Index 0 is the terrain program, filled smooth; indices 1..5 are the two caves and three ores,
  // paired with `materials` by offset.
  const std::array<const Density*, 6> programs = {&density(b, "terrain"), &density(b, "cave1"), &density(b, "cave2"),
                                                  &density(b, "ore1"),    &density(b, "ore2"),  &density(b, "ore3")};
  // Chunk y −1, one below the lifted surface chunk, where the generator's terrain and its water
  // below 0 meet.
  const vossik_core::coords::ChunkPos surface{0, -1, 0};
  double generated = 1e300, by_hand = 1e300;
  for (int round = 0; round < ROUNDS; ++round) {
    generated = std::min(generated, microseconds_per_op(20, [&] {
                           // `shaped` is now true, so the hook shapes the terrain and adds fluid
                           // instead of storing the buffer.
                           auto g = b.vm.generate_chunk("overworld", SEED, surface, 0);
                           if (!g) fail(g.error().message());
                           sink += g->chunk.live();
                         }));
    by_hand = std::min(by_hand, microseconds_per_op(20, [&] {
                         ChunkBuffer buf(surface, 0);
                         if (!buf.fill_density_detail(*programs[0], SEED, 2, true)) fail("terrain");
                         // `materials[i - 1]` goes with `programs[i]`: both caves write material
                         // 0, and the three ores write 10, 11 and 12.
                         const std::array<vossik_core::material::MaterialId, 5> materials = {0, 0, 10, 11, 12};
                         for (std::size_t i = 1; i < programs.size(); ++i) {
                           if (!buf.fill_density(*programs[i], SEED, materials[i - 1])) fail("fill");
                         }
                         buf.fill_fluid_below(0, 1);
                         // `to_chunk` is timed too, because `generate_chunk` also returns a
                         // finished chunk.
                         const auto chunk = buf.to_chunk();
                         sink += chunk.live() + buf.fluid().wet_count();
                       }));
  }
  {
    // One untimed generation, only to print its palette size and wet-block count.
    auto g = b.vm.generate_chunk("overworld", SEED, surface, 0);
    if (!g) fail(g.error().message());
    fmt::print("terrain mod chunk: {} palette entries, {} wet blocks\n", g->chunk.palette().size(),
               g->fluid.wet_count());
  }
  print_pair("terrain generator", "generate_chunk", generated, "the same fills and to_chunk", by_hand, 1.1);
  // Exit 0 only when some measured work left a nonzero count.
  return sink == 0 ? 1 : 0;
}
