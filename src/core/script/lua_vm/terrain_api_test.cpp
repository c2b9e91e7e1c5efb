// The terrain API as mods use it: densities, buffer fills, heightmaps, random streams and
// maps, their refusals, and the budget and memory every native loop is held to.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "core/detgen/buffer.hpp"
#include "core/detgen/noise.hpp"
#include "core/detgen/rng.hpp"
#include "core/num.hpp"
#include "core/script/lua_vm.hpp"
#include "core/script/lua_vm/chunk_buffer.hpp"
#include "core/script/lua_vm/density.hpp"
#include "core/script/lua_vm/map_handle.hpp"
#include "core/script/lua_vm/test_support.hpp"

namespace vossik_core::script::lua_vm {
namespace {

using chunk::BlockView;
using coords::ChunkPos;
using testing::error_of;
using testing::eval;
using testing::load;

// One mebibyte, the unit for the VM memory limits below.
constexpr std::uint64_t TERRAIN_API_MIB = 1024 * 1024;
// Every generation here uses this world seed, and the native fills compared against Lua fills are
// handed the same value, so the two must agree on it.
constexpr std::uint64_t TERRAIN_API_SEED = 0x8000'0000'0000'0005ull;

// Builds a VM with a memory limit in bytes and an instruction budget (64 MiB and twenty million by
// default). It aborts when creation fails, because no test can run without a VM.
LuaVm make_terrain_api_vm(std::uint64_t limit = 64 * TERRAIN_API_MIB, std::uint32_t budget = 20'000'000) {
  auto vm = LuaVm::create(limit, budget);
  if (!vm) std::abort();
  return std::move(*vm);
}

// Runs `body` inside `binding::protect`, so a Lua error raised in it comes back as an error
// result. The ASSERT then fails the test with that error's text. It only returns from this helper,
// not from the calling test.
void with_state(LuaVm& vm, const std::function<void(lua_State*)>& body) {
  auto done = binding::protect(vm.lua(), [&](lua_State* L) { body(L); });
  ASSERT_TRUE(done) << done.error().text();
}

// Registers fluid `name` under runtime id `id`, as fluid registration stores it.
void add_fluid(LuaVm& vm, const std::string& name, int id) {
  with_state(vm, [&](lua_State* L) {
    // The fluid id table may not exist yet, so it is created and stored on first use.
    binding::push_named(L, "vossik.fluid_ids");
    if (!lua_istable(L, -1)) {
      lua_pop(L, 1);
      lua_newtable(L);
      // `set_named` consumes one copy of the table, and the duplicate keeps the table on the stack
      // for the `lua_setfield` below.
      lua_pushvalue(L, -1);
      binding::set_named(L, "vossik.fluid_ids");
    }
    lua_pushinteger(L, id);
    lua_setfield(L, -2, name.c_str());
  });
  // Runs after the registry write, so a generation context built before this fluid existed is not
  // reused.
  vm.invalidate_generation_context();
}

// Generates in the "overworld" with the fixed test seed and AIR as the default material, at the
// origin chunk unless a position is given.
std::expected<GeneratedChunk, ScriptError> terrain_api_generate(LuaVm& vm, ChunkPos pos = {0, 0, 0}) {
  return vm.generate_chunk("overworld", TERRAIN_API_SEED, pos, material::AIR);
}

// The materials of a generated chunk at cell resolution, index x + 48y + 2304z.
std::vector<MaterialId> terrain_api_cells_of(const chunk::Chunk& c) {
  // The header formula gives 48 cells a row, which means 3 cells along each block edge and 27
  // cells a block, matching the inner loop bound.
  std::vector<MaterialId> out(detgen::buffer::CELLS);
  for (std::uint32_t z = 0; z < 16; ++z) {
    for (std::uint32_t y = 0; y < 16; ++y) {
      for (std::uint32_t x = 0; x < 16; ++x) {
        const BlockView b = c.get_block_local(x, y, z);
        const block::Cells cells = b.cells();
        // `cell_base` places the block in the flat array and `cell_offset` places cell `i` within
        // it, so whole chunks compare cell by cell whatever each block's representation.
        for (std::uint8_t i = 0; i < 27; ++i) {
          out[detgen::buffer::cell_base(x, y, z) + detgen::buffer::cell_offset(i)] = cells[i];
        }
      }
    }
  }
  return out;
}

// How many blocks of column (x, z), counted from row 0, are filled before the first air.
std::uint32_t column_rows(const chunk::Chunk& c, std::uint32_t x, std::uint32_t z) {
  std::uint32_t n = 0;
  // The scan stops at the first block equal to whole air or after row 15. For example, rows 0 to 2
  // solid and row 3 air give 3, and a fully solid column gives 16.
  while (n < 16 && c.get_block_local(static_cast<std::uint8_t>(x), static_cast<std::uint8_t>(n),
                                     static_cast<std::uint8_t>(z)) != BlockView(block::Whole{0})) {
    ++n;
  }
  return n;
}

// ---- game.density --------------------------------------------------------------------

std::string nested_abs(int n) {
  // Wraps a lone `x` node in `n` abs nodes, giving n + 1 nodes nested n deep. nested_abs(64)
  // therefore compiles to length 65, and nested_abs(65) passes the depth limit.
  std::string spec = "{op = 'x'}";
  for (int i = 0; i < n; ++i) spec = "{op = 'abs', a = " + spec + "}";
  return spec;
}

TEST(DensityApi, SpecsCompileOrFailWithTheirTexts) {
  LuaVm vm = make_terrain_api_vm();
  // `nan_map` is offset by NaN so none of its values are finite, while `empty_map` keeps its
  // initial zeros; both feed the `map` cases below.
  load(vm, "m",
       "stream = game.rng_stream({x = 0, y = 0, z = 0}, 's')\n"
       "nan_map = game.map{name = 'nan', side = 2} nan_map:offset(0/0)\n"
       "empty_map = game.map{name = 'empty', side = 2}");
  // Each case is a spec with either the program length it should compile to or the exact error it
  // should raise.
  struct Case {
    const char* why;
    std::string spec;
    std::string answer;  // the `len` of the program, or the error text
  };
  const Case cases[] = {
      {"one axis", "{op = 'x'}", "1"},
      {"x, const, sub", "{op = 'sub', a = {op = 'x'}, b = {op = 'const', value = 2}}", "3"},
      {"64 nested nodes compile", nested_abs(64), "65"},
      {"65 fail naming 64", nested_abs(65), "a density table may not nest more than 64 deep"},
      {"ops are case-sensitive", "{op = 'Noise'}",
       "`Noise` is not a density operation. The list is: const, x, y, z, noise, abs, clamp, add, sub, mul, div, min, "
       "max — and it is short on purpose, because every one of them has to be in the deterministic float subset."},
      {"no op", "{a = {op = 'x'}}", "every node in a density table needs an `op` field"},
      {"octaves -1 takes the default", "{op = 'noise', octaves = -1}", "1"},
      {"a stretch that is no table", "{op = 'noise', stretch = 2}",
       "a noise node's `stretch` is a table: { x = 1, y = 4, z = 1 }"},
      {"a stretch axis that is no number", "{op = 'noise', stretch = {y = 'a'}}",
       "a noise node's `stretch.y` is a number"},
      {"a stretch of 0 is refused by compilation", "{op = 'noise', stretch = {y = 0}}",
       "a noise stretch must be greater than zero, not 0"},
      {"noise2 with a unit stretch", "{op = 'noise2', stretch = {x = 1}}", "1"},
      {"noise2 with a stretch", "{op = 'noise2', stretch = {y = 4}}",
       "a `noise2` node takes no `stretch`; stretch is a `noise` option"},
      {"contour with a stretch", "{op = 'contour', stretch = {y = 4}}",
       "a `contour` node takes no `stretch`; stretch is a `noise` option"},
      {"contour with signed not a boolean", "{op = 'contour', signed = 1}", "error converting Lua integer to boolean"},
      {"add without b", "{op = 'add', a = {op = 'x'}}", "a `add` node needs a `b` field"},
      {"clamp with an unreadable low", "{op = 'clamp', a = {op = 'x'}, low = 'a'}", "2"},
      {"const without value", "{op = 'const'}", "error converting Lua nil to f32"},
      {"map without map", "{op = 'map'}", "a `map` node needs a `map` field holding a map"},
      {"map with a stream", "{op = 'map', map = stream}", "a `map` node's `map` field is not a map"},
      {"map over all NaN", "{op = 'map', map = nan_map}", "a `map` node's map holds no finite values to read"},
      {"map over zeros", "{op = 'map', map = empty_map}", "1"},
  };
  for (const Case& c : cases) {
    // Answers starting with "a", "`" or "e" are error texts. Any other answer is a length, which
    // `error_of` reports as "no error: <value>", so "65" is compared as "no error: 65".
    EXPECT_EQ(error_of(vm, "m", "game.density(" + c.spec + "):len()"),
              c.answer.starts_with("a") || c.answer.starts_with("`") || c.answer.starts_with("e")
                  ? c.answer
                  : "no error: " + c.answer)
        << c.why;
  }
  // A non-table argument is refused at argument conversion, before any node is read.
  EXPECT_EQ(error_of(vm, "m", "game.density(5)"),
            "bad argument #1 to `density`: error converting Lua integer to table");
}

TEST(DensityApi, SharedChildrenStopAtTheOperationLimit) {
  // Forty levels that each name their child twice spell out 2^41 operations; the walk stops
  // once the list passes what a program may hold instead of running for hours.
  LuaVm vm = make_terrain_api_vm();
  // An empty mod still creates mod `m`, which `error_of` runs the code in.
  load(vm, "m", "");
  // The count named is where the walk stopped, not the table's true size.
  const std::string error = error_of(vm, "m",
                                     "(function() local t = {op = 'x'} "
                                     "for _ = 1, 40 do t = {op = 'add', a = t, b = t} end "
                                     "return game.density(t) end)()");
  // Only the prefix is checked, since the count after it depends on where the walk stopped.
  EXPECT_TRUE(error.starts_with("a density program may hold at most 4096 operations, not ")) << error;
}

TEST(DensityApi, NoiseOptionsAndTheirDefaults) {
  LuaVm vm = make_terrain_api_vm();
  // Every spec is sampled at one fixed point with seed 99, so two specs count as the same exactly
  // when these outputs match.
  load(vm, "m", "function at(spec) return game.density(spec):at(3.5, 7.25, -11, 99) end");
  struct Case {
    const char* why;
    const char* a;
    const char* b;
    bool equal;
  };
  const Case cases[] = {
      {"a bare node takes every default", "{op = 'noise'}",
       "{op = 'noise', stream = 'default', octaves = 4, frequency = 0.02, lacunarity = 2, gain = 0.5, amplitude = 1}",
       true},
      {"octaves -1 is 4", "{op = 'noise', octaves = -1}", "{op = 'noise', octaves = 4}", true},
      {"octaves 40 runs 16", "{op = 'noise', octaves = 40}", "{op = 'noise', octaves = 16}", true},
      {"16 octaves differ from 4", "{op = 'noise', octaves = 16}", "{op = 'noise'}", false},
      {"an unreadable option takes its default", "{op = 'noise', gain = {}, frequency = 'fast'}", "{op = 'noise'}",
       true},
      {"streams name independent fields", "{op = 'noise', stream = 'a'}", "{op = 'noise', stream = 'b'}", false},
      {"clamp's unreadable low is -1", "{op = 'clamp', a = {op = 'const', value = -5}, low = 'a'}",
       "{op = 'const', value = -1}", true},
  };
  for (const Case& c : cases) {
    // `eval` returns the Lua result as text, so outputs are compared as strings, bit for bit as
    // printed.
    const std::string a = eval(vm, "m", std::string("return at(") + c.a + ")");
    const std::string b = eval(vm, "m", std::string("return at(") + c.b + ")");
    // `equal` says whether the pair must agree. For example, octaves 40 must read the same as 16,
    // because the count is capped there.
    EXPECT_EQ(a == b, c.equal) << c.why << ": " << a << " against " << b;
  }
}

TEST(DensityApi, BoundsAndAt) {
  LuaVm vm = make_terrain_api_vm();
  load(vm, "m", "d = game.density{op = 'sub', a = {op = 'noise2', amplitude = 8}, b = {op = 'y'}}");
  // A position without `seed` is refused, because the bound depends on the world seed.
  EXPECT_EQ(error_of(vm, "m", "d:bounds{x = 0, y = 0, z = 0}"),
            "density:bounds wants the `pos` your generator was handed — it carries the world seed, and a bound over a "
            "box cannot be computed without it");
  EXPECT_EQ(error_of(vm, "m", "d:at(0, 0, 0, 1.5)"), "a seed must be a whole number, not 1.5");
  // Chunks above, across and below the surface; never both solid and empty, and the
  // extreme chunk coordinates wrap instead of overflowing.
  for (const char* y : {"-3", "0", "3", "math.maxinteger // (1 << 33)", "-2147483648"}) {
    // Builds the string "false" unless a chunk is reported both solid and empty, and appends "
    // inverted" when low exceeds high. Every listed chunk row must therefore give exactly
    // "\"false\"", including the two extreme rows.
    const std::string b = eval(vm, "m",
                               std::string("local b = d:bounds{x = 0, y = ") + y +
                                   ", z = 0, seed = 1} return tostring(b.all_solid and b.all_empty) .. "
                                   "(b.low <= b.high and '' or ' inverted')");
    EXPECT_EQ(b, "\"false\"") << y;
  }
  // The test expects a surface near y 0 from the amplitude-8 noise2 minus y. Chunk row 3 (world y
  // 48 to 63) then lies wholly above it and row -3 (world y -48 to -33) wholly below.
  EXPECT_EQ(eval(vm, "m", "local b = d:bounds{x = 0, y = 3, z = 0, seed = 1} return b.all_empty"), "true");
  EXPECT_EQ(eval(vm, "m", "local b = d:bounds{x = 0, y = -3, z = 0, seed = 1} return b.all_solid"), "true");
}

TEST(DensityApi, AtIsTheFillsSample) {
  LuaVm vm = make_terrain_api_vm();
  // The generator fills with material 5 and then records, for every seventh block index, whether
  // `d:at` at that block's world coordinates is positive.
  load(vm, "m", R"(
    d = game.density{op = 'add', a = {op = 'sub', a = {op = 'noise2', amplitude = 10, frequency = 0.05}, b = {op = 'y'}},
                     b = {op = 'noise', amplitude = 3, octaves = 2, frequency = 0.1}}
    game.register_on_generate(function(buf, pos)
      buf:fill_density(d, 5)
      samples = {}
      for i = 0, 4095, 7 do
        local x, y, z = i % 16, (i // 16) % 16, i // 256
        samples[#samples + 1] = d:at(pos.x * 16 + x, pos.y * 16 + y, pos.z * 16 + z, pos.seed) > 0
      end
    end))");
  for (const ChunkPos pos : {ChunkPos{0, 0, 0}, ChunkPos{-3, -1, 2}}) {
    const auto g = terrain_api_generate(vm, pos);
    ASSERT_TRUE(g) << g.error().debug();
    int checked = 0, solid = 0;
    // `i` steps through block indices by 7, and `k` is the matching 1-based Lua index into
    // `samples`: i 0 is k 1, i 7 is k 2, through i 4095 at k 586.
    for (std::uint32_t i = 0, k = 1; i < 4096; i += 7, ++k) {
      const std::string filled = eval(vm, "m", "return samples[" + std::to_string(k) + "]");
      // Block index `i` splits into x = i % 16, y = (i / 16) % 16 and z = i / 256. For example,
      // 300 gives x 12, y 2, z 1.
      const bool is_solid =
          g->chunk.get_block_local(static_cast<std::uint8_t>(i % 16), static_cast<std::uint8_t>((i / 16) % 16),
                                   static_cast<std::uint8_t>(i / 256)) == BlockView(block::Whole{5});
      EXPECT_EQ(filled == "true", is_solid) << i;
      ++checked;
      solid += is_solid ? 1 : 0;
    }
    // Both counts must fall strictly between the extremes, so each chunk straddles the surface and
    // the comparison is not trivially all solid or all empty.
    EXPECT_GT(solid, 0);
    EXPECT_LT(solid, checked);
  }
}

// ---- Buffer fills ------------------------------------------------------------------

// The same terrain program compiled natively and from Lua, and a generator that fills it
// in the mode given by the global `detail`.
constexpr const char* TERRAIN_API_TERRAIN = R"(
  d = game.density{op = 'add',
    a = {op = 'sub', a = {op = 'noise2', amplitude = 12, octaves = 3, frequency = 0.03}, b = {op = 'y'}},
    b = {op = 'noise', amplitude = 4, octaves = 2, frequency = 0.08, stretch = {y = 2}}}
  game.register_on_generate(function(buf, pos)
    buf:fill_all(3)
    buf:set_block(0, 15, 0, 0)
    if palette then buf:fill_palette(d, {{above = 0, material = 7}}, {detail = detail})
    else buf:fill_density(d, 7, {detail = detail}) end
  end))";

// The same terrain as TERRAIN_API_TERRAIN in postfix order: noise2, the y axis, Sub, then the
// stretched noise, then Add. The options are octaves, frequency, lacunarity and gain, and the
// stream hash of "default" is what a Lua node without `stream` gets.
detgen::density::Density native_terrain() {
  using namespace detgen::density;
  const std::uint64_t def = detgen::rng::name_hash("default");
  auto d = Density::compile({Noise2{12.0f, {3, 0.03f, 2.0f, 0.5f}, def}, Axis{1}, Sub{},
                             Noise{4.0f, {1.0f, 2.0f, 1.0f}, {2, 0.08f, 2.0f, 0.5f}, def}, Add{}});
  // `value()` on the compile result; the spec is fixed, so compilation is expected to succeed.
  return std::move(d).value();
}

TEST(BufferFills, FillDensityFromLuaIsTheNativeFill) {
  LuaVm vm = make_terrain_api_vm();
  load(vm, "m", TERRAIN_API_TERRAIN);
  const auto d = native_terrain();
  // Each mode and both fill paths run at two chunks. The palette with one band above 0 of material
  // 7 must match the plain density fill of 7.
  for (const char* detail : {"nil", "'smooth'", "'sampled'"}) {
    for (const char* palette : {"false", "true"}) {
      eval(vm, "m", std::string("detail = ") + detail + " palette = " + palette);
      for (const ChunkPos pos : {ChunkPos{0, 0, 0}, ChunkPos{5, -1, -7}}) {
        const auto g = terrain_api_generate(vm, pos);
        ASSERT_TRUE(g) << g.error().debug();
        // The native buffer repeats the generator's writes, fill_all(3) and clearing (0, 15, 0),
        // before filling, so any difference comes from the density fill alone.
        detgen::buffer::ChunkBuffer native(pos, material::AIR);
        native.fill_all(3);
        native.set_block(0, 15, 0, 0);
        const std::string mode = detail;
        // An unset `detail` maps to the plain `fill_density`, and each named mode maps to the
        // detail fill with the smooth flag set only for 'smooth'.
        ASSERT_TRUE(mode == "nil" ? native.fill_density(d, TERRAIN_API_SEED, 7)
                                  : native.fill_density_detail(d, TERRAIN_API_SEED, 7, mode == "'smooth'"));
        // The chunks are compared at cell resolution, so a difference inside a block is caught
        // too.
        EXPECT_TRUE(terrain_api_cells_of(g->chunk) == terrain_api_cells_of(native.to_chunk()))
            << detail << " palette " << palette;
      }
    }
  }
}

TEST(BufferFills, RefusalsComeBeforeAnyWrite) {
  LuaVm vm = make_terrain_api_vm();
  // Only "other:water" is registered, so the short name 'water' resolves to nothing.
  add_fluid(vm, "other:water", 1);
  // Each call is refused and its message stored in `errors` in list order. The generator writes
  // nothing else, so any partial write would show in the chunk.
  load(vm, "m", R"(
    d = game.density{op = 'const', value = 1}
    s = game.rng_stream({x = 0, y = 0, z = 0}, 's')
    game.register_on_generate(function(buf, pos)
      local calls = {
        function() buf:fill_density(s, 1) end,
        function() buf:fill_below_heightmap(d, 1) end,
        function() buf:fill_density(d, 1, {detail = 'Smooth'}) end,
        function() buf:fill_density(d, 1, {detail = {}}) end,
        function() buf:fill_palette(d, {}) end,
        function() local b = {} for i = 1, 17 do b[i] = {above = i, material = 1} end buf:fill_palette(d, b) end,
        function() buf:fill_palette(d, {{above = 1, material = 1}, {above = 1}}) end,
        function() buf:fill_palette(d, {{above = 0, material = 1}, {above = -0.0, material = 2}}) end,
        function() buf:fill_palette(d, {{above = 0, material = 1}}, {detail = 'coarse'}) end,
        function() buf:fill_palette(d, {5}) end,
        function() buf:fill_fluid_below(10, 'water') end,
        function() buf:fill_fluid_terraced{fluid = 'other:water'} end,
        function() buf:fill_fluid_terraced{level = s, fluid = 'other:water'} end,
        function() buf:fill_fluid_terraced{level = d, within = s, fluid = 'other:water'} end,
        function() buf:fill_fluid_terraced{level = d} end,
        function() buf:fill_fluid_terraced{level = d, fluid = 'water'} end,
        function() buf:fill_fluid_terraced{level = d, fluid = 'other:water', lip = 'stone'} end,
      }
      errors = {}
      for i, call in ipairs(calls) do
        local ok, e = pcall(call)
        errors[i] = ok and 'no error' or e
      end
    end))");
  const auto g = terrain_api_generate(vm);
  ASSERT_TRUE(g) << g.error().debug();
  // The generator made no writes of its own, so an empty chunk and dry fluid prove that every
  // refused call wrote nothing.
  EXPECT_TRUE(g->chunk.is_all_air());
  EXPECT_TRUE(g->fluid.is_dry());
  const std::string no_water =
      "no fluid called `water` — register it with game.register_fluid, and name it in full, as \"your_mod:its_id\"";
  // The expected messages, in the order of `calls`.
  const std::vector<std::string> want = {
      "bad argument #2 to `fill_density`: error converting Lua userdata to DensityHandle",
      "bad argument #2 to `fill_below_heightmap`: error converting Lua userdata to Heightmap",
      "fill_density: `detail` is 'sampled' or 'smooth', not `Smooth`",
      "error converting Lua table to string",
      "fill_palette: a palette needs at least one band",
      "fill_palette: a palette may hold at most 16 bands, not 17",
      "fill_palette: every band is `{ above = <number>, material = <id> }`",
      "fill_palette: two palette bands share the threshold 0",
      "fill_density: `detail` is 'sampled' or 'smooth', not `coarse`",
      "error converting Lua integer to table",
      no_water,
      "fill_fluid_terraced: `level` is a density of world heights",
      "fill_fluid_terraced: `level` is not a density",
      "fill_fluid_terraced: `within` is not a density",
      "fill_fluid_terraced: `fluid` is a fluid's full id",
      no_water,
      "error converting Lua string to u16",
  };
  for (std::size_t i = 0; i < want.size(); ++i) {
    // `eval` quotes string results, hence the surrounding quote marks.
    EXPECT_EQ(eval(vm, "m", "return errors[" + std::to_string(i + 1) + "]"), "\"" + want[i] + "\"") << i + 1;
  }
}

TEST(BufferFills, FluidsByFullName) {
  LuaVm vm = make_terrain_api_vm();
  // The fluid is registered under its full name "m:water" with runtime id 2, so both fluid fills
  // must name it in full.
  add_fluid(vm, "m:water", 2);
  load(vm, "m", R"(
    level = game.density{op = 'const', value = 24.5}
    game.register_on_generate(function(buf, pos)
      buf:set_block(0, 0, 0, 3)
      buf:fill_fluid_below(pos.y * 16 + 4, 'm:water')
      lips = buf:fill_fluid_terraced{level = level, fluid = 'm:water'}
    end))");
  const auto low = terrain_api_generate(vm, {0, 0, 0});
  ASSERT_TRUE(low) << low.error().debug();
  // Block (0, 0, 0) was set solid with material 3, so the fluid fill below world y 4 leaves it dry
  // while open blocks such as (1, 3, 0) fill.
  EXPECT_EQ(low->fluid.get(0, 0, 0), 0);
  EXPECT_EQ(low->fluid.get(1, 3, 0), fluid::make_state(2, 27));
  // The terraced fill at a constant level reports 0 lips, and the test expects that count here.
  EXPECT_EQ(eval(vm, "m", "return lips"), "0");
  const auto high = terrain_api_generate(vm, {0, 1, 0});
  ASSERT_TRUE(high) << high.error().debug();
  EXPECT_EQ(high->fluid.get(0, 7, 0), fluid::make_state(2, 27));  // world y 23, under the top 24
  EXPECT_EQ(high->fluid.get(0, 8, 0), 0);
}

// ---- Heightmaps and streams ---------------------------------------------------------

TEST(Heightmaps, FillBelowHeightmapRows) {
  LuaVm vm = make_terrain_api_vm();
  // `height` is redefined by each case, and the generator fills material 4 below a flat heightmap
  // of that height.
  load(vm, "m", R"(game.register_on_generate(function(buf, pos)
    buf:fill_below_heightmap(game.flat_heightmap(height(pos)), 4)
  end))");
  struct Case {
    const char* why;
    const char* height;
    std::int32_t cy;
    std::uint32_t rows;
  };
  // In the first case chunk row 5 spans world y 80 to 95 and the height is 83, so local rows 0 to
  // 2 fill.
  const Case cases[] = {
      {"16cy + 3 fills rows 0 to 2", "pos.y * 16 + 3", 5, 3},
      {"16cy fills nothing", "pos.y * 16", -5, 0},
      {"the largest height fills a chunk below 0 whole", "2147483647", -3, 16},
      {"a float height is cut toward zero", "7.9", 0, 7},
  };
  for (const Case& c : cases) {
    eval(vm, "m", std::string("function height(pos) return ") + c.height + " end");
    const auto g = terrain_api_generate(vm, {1, c.cy, 1});
    ASSERT_TRUE(g) << c.why << ": " << g.error().debug();
    // Column (9, 4) stands for every column, since a flat heightmap gives all 256 the same height.
    EXPECT_EQ(column_rows(g->chunk, 9, 4), c.rows) << c.why;
  }
  // A heightmap holds one height for each of the 16 x 16 columns.
  EXPECT_EQ(eval(vm, "m", "local h = game.flat_heightmap(64) return h:len()"), "256");
  EXPECT_EQ(error_of(vm, "m", "game.flat_heightmap()"),
            "bad argument #1 to `flat_heightmap`: error converting Lua nil to i32");
}

// The heights game.noise_heightmap gives, computed here from the noise kernel.
std::vector<std::int32_t> reference_heights(std::int32_t cx, std::int32_t cz, std::uint64_t seed,
                                            detgen::noise::FractalOptions o, float amplitude, std::int32_t base) {
  // The 2D noise is sampled over a 16 x 16 grid starting at world x cx * 16 and z cz * 16 with
  // step 1. For cx 2 and cz -1 that is x 32 to 47 and z -16 to -1.
  std::array<float, 256> s{};
  EXPECT_TRUE(
      detgen::noise::fill_2d(seed, {16, 16, static_cast<float>(cx * 16), static_cast<float>(cz * 16), 1, 1}, o, s));
  std::vector<std::int32_t> out;
  // Each sample is scaled by the amplitude, saturated into int32, and then offset by the base.
  for (float v : s) out.push_back(num::saturating_cast<std::int32_t>(v * amplitude) + base);
  return out;
}

TEST(Heightmaps, NoiseHeightmapOptions) {
  LuaVm vm = make_terrain_api_vm();
  load(vm, "m", R"(game.register_on_generate(function(buf, pos)
    buf:fill_below_heightmap(game.noise_heightmap(pos, options), 4)
  end))");
  struct Case {
    const char* why;
    const char* options;
    detgen::noise::FractalOptions o;
    float amplitude;
    std::int32_t base;
  };
  // The defaults: 4 octaves, frequency 0.02, lacunarity 2 and gain 0.5.
  const detgen::noise::FractalOptions def{4, 0.02f, 2.0f, 0.5f};
  const Case cases[] = {
      {"defaults", "{}", def, 6.0f, 0},
      {"base 8", "{base = 8, amplitude = 7}", def, 7.0f, 8},
      {"octaves 0 is one", "{octaves = 0, base = 8}", {1, 0.02f, 2.0f, 0.5f}, 6.0f, 8},
      {"octaves 40 is 16", "{octaves = 40, base = 8}", {16, 0.02f, 2.0f, 0.5f}, 6.0f, 8},
      {"octaves 'x' and -3 are the default", "{octaves = 'x', gain = -3 < 0 and 0.5, base = 8}", def, 6.0f, 8},
      {"amplitude 0 is base everywhere", "{amplitude = 0, base = 8}", def, 0.0f, 8},
      {"base 64.7 counts as 64", "{base = 64.7, frequency = 0.05}", {4, 0.05f, 2.0f, 0.5f}, 6.0f, 64},
      {"base 1e10 is the default", "{base = 1e10, lacunarity = 3}", {4, 0.02f, 3.0f, 0.5f}, 6.0f, 0},
  };
  for (const Case& c : cases) {
    eval(vm, "m", std::string("options = ") + c.options);
    // Two chunks stacked around the base hold every height.
    const std::int32_t cy = num::div_floor(c.base - 8, 16);
    const auto lower = terrain_api_generate(vm, {2, cy, -1});
    const auto upper = terrain_api_generate(vm, {2, cy + 1, -1});
    ASSERT_TRUE(lower && upper) << c.why;
    const auto want = reference_heights(2, -1, TERRAIN_API_SEED, c.o, c.amplitude, c.base);
    for (std::uint32_t i = 0; i < 256; ++i) {
      // The upper chunk is counted only when the lower column is full. Otherwise the first air
      // already lies in the lower chunk.
      const std::uint32_t rows =
          column_rows(lower->chunk, i % 16, i / 16) +
          (column_rows(lower->chunk, i % 16, i / 16) == 16 ? column_rows(upper->chunk, i % 16, i / 16) : 0);
      // Filled rows plus the lower chunk's floor give the world height of the first air. For
      // example, cy -1 with 16 plus 3 rows gives 19 - 16 = 3.
      ASSERT_EQ(static_cast<std::int32_t>(rows) + 16 * cy, want[i]) << c.why << " column " << i;
    }
  }
  EXPECT_EQ(error_of(vm, "m", "game.noise_heightmap({x = 0, y = 0, z = 0})"),
            "bad argument #2 to `noise_heightmap`: error converting Lua nil to table");
  // A position without `y` fails when its fields are converted, both here and for rng_stream.
  EXPECT_EQ(error_of(vm, "m", "game.noise_heightmap({x = 0, z = 0}, {})"), "error converting Lua nil to i32");
  EXPECT_EQ(error_of(vm, "m", "game.rng_stream({x = 0, z = 0}, 'a')"), "error converting Lua nil to i32");
}

TEST(Streams, SeedsReadAsRawBits) {
  LuaVm vm = make_terrain_api_vm();
  load(vm, "m",
       "function draws(pos) local s = game.rng_stream(pos, 'ore') local t = {} "
       "for i = 1, 4 do t[i] = s:below(1000000) end return table.concat(t, ',') end");
  // The reference stream uses the same coordinates (1, 2, 3) and name "ore" with the seed's raw 64
  // bits, drawing four values below 1,000,000.
  const auto expected = [](std::uint64_t seed) {
    detgen::rng::StreamRng r(seed, 1, 2, 3, std::string_view("ore"));
    std::string out;
    for (int i = 0; i < 4; ++i) out += (i ? "," : "") + std::to_string(r.below(1000000));
    return "\"" + out + "\"";
  };
  struct Case {
    const char* seed;
    std::string answer;
  };
  const Case cases[] = {
      {"nil", expected(0)},
      {"-1", expected(~0ull)},
      {"2^63", expected(1ull << 63)},
      {"1.5", "error: runtime error: a seed must be a whole number, not 1.5"},
      {"'12'", "error: runtime error: a seed must be an integer, not string"},
      {"-1.0", "error: runtime error: a seed must be an integer, not number"},
  };
  for (const Case& c : cases) {
    std::string got = eval(vm, "m", std::string("return draws{x = 1, y = 2, z = 3, seed = ") + c.seed + "}");
    // Only the first line of an error is kept, since the message may continue with further lines.
    if (got.starts_with("error: ")) got = got.substr(0, got.find('\n'));
    EXPECT_TRUE(got == c.answer || got.starts_with(c.answer)) << c.seed << ": " << got;
  }
}

TEST(Streams, EqualAcrossModsAndDomainsAndBelowBounds) {
  LuaVm vm = make_terrain_api_vm();
  load(vm, "a", "s = game.rng_stream({x = 1, y = 2, z = 3, seed = 5, domain = 'one'}, 'ore')");
  load(vm, "b", "s = game.rng_stream({x = 1, y = 2, z = 3, seed = 5, domain = 'two'}, 'ore')");
  const char* draw =
      "local t = {} for i = 1, 8 do t[i] = tostring(s:next_bool()) .. s:below(97) end return table.concat(t)";
  // Streams with the same position, seed and name draw the same sequence even though the mods and
  // domains differ.
  EXPECT_EQ(eval(vm, "a", draw), eval(vm, "b", draw));

  // below 0 draws nothing; below 1 draws one; -1 is refused.
  load(vm, "c",
       "function seq(first) local s = game.rng_stream({x = 0, y = 0, z = 0}, 'q') "
       "local r = first and s:below(first) or '' return r .. ':' .. s:below(1000000) end");
  // `plain` is a quoted ":<n>" with no leading draw.
  const std::string plain = eval(vm, "c", "return seq(nil)");
  // below(0) returns 0 without consuming a draw, so the following draw is unchanged. If plain is
  // "\":123\"", the expected text is "\"0:123\"".
  EXPECT_EQ(eval(vm, "c", "return seq(0)"), "\"0" + plain.substr(1));
  // below(1) also returns 0 but does consume a draw, so the next value differs.
  EXPECT_NE(eval(vm, "c", "return seq(1)"), "\"0" + plain.substr(1));
  EXPECT_EQ(eval(vm, "c", "return seq(1):sub(1, 2)"), "\"0:\"");
  EXPECT_EQ(error_of(vm, "c", "seq(-1)"),
            "bad argument #2 to `below`: error converting Lua integer to u64 (out of range)");
}

// ---- Maps ---------------------------------------------------------------------------

// The version of mod `mod`'s map `name`, read through its handle in the registry.
std::uint64_t map_version(LuaVm& vm, const std::string& mod, const std::string& name) {
  // Looks up the map handle in the registry table "vossik.maps" under `map_key(mod, name)` and
  // raises "no map" when none is found.
  std::uint64_t version = 0;
  with_state(vm, [&](lua_State* L) {
    binding::push_named(L, "vossik.maps");
    binding::push(L, map_key(mod, name));
    lua_rawget(L, -2);
    auto block = handle::to_block<MapHandle>(L, -1);
    if (!block) binding::raise(L, "no map");
    // The version is read through `locked()`, which gives access to the map's current state.
    version = (*block)->value().locked()->version;
  });
  return version;
}

TEST(Maps, HandlesShareOneMapPerModAndName) {
  LuaVm vm = make_terrain_api_vm();
  load(vm, "a",
       "function read(m) return game.density{op = 'map', map = m}:at(0, 0, 0, 0) end\n"
       "h1 = game.map{name = 'h'} h2 = game.map{name = 'h'}");
  load(vm, "b", "h = game.map{name = 'h'}");
  // h1 and h2 name the same map of mod a, so the offset made through h1 is read through h2.
  EXPECT_EQ(eval(vm, "a", "h1:offset(1) return read(h2)"), "1.0");
  // A map made with only a name has side 256 and scale 16.
  EXPECT_EQ(eval(vm, "a", "return h1:side() .. ' ' .. h1:scale()"), "\"256 16\"");
  // Mod b's map `h` is its own map, still at zero.
  EXPECT_EQ(eval(vm, "b", "return game.density{op = 'map', map = h}:at(0, 0, 0, 0)"), "0.0");
  // A new geometry replaces the entry; the old values stay with the old values only.
  EXPECT_EQ(eval(vm, "a", "h3 = game.map{name = 'h', side = 128} return read(h3) .. ' ' .. read(h1)"), "\"0.0 1.0\"");
  // The test expects a side of -1 to give the default 256, while 0 and 1025 are refused with a
  // message.
  EXPECT_EQ(eval(vm, "a", "return game.map{name = 'h', side = -1}:side()"), "256");
}

TEST(Maps, RefusalsAndTheirTexts) {
  LuaVm vm = make_terrain_api_vm();
  load(vm, "m",
       "a = game.map{name = 'h', side = 8} b = game.map{name = 'h', side = 8} "
       "c = game.map{name = 'c', side = 4} d = game.density{op = 'x'} "
       "s = game.rng_stream({x = 0, y = 0, z = 0}, 's')");
  struct Case {
    const char* call;
    std::string error;
  };
  const Case cases[] = {
      {"game.map{}", "game.map: missing required field `name`"},
      {"game.map{name = {}}", "game.map: missing required field `name`"},
      {"game.map{name = 'x', side = 0}", "a map may be 1 to 1024 samples a side, not 0"},
      {"game.map{name = 'x', side = 1025}", "a map may be 1 to 1024 samples a side, not 1025"},
      {"game.map{name = 'x', scale = 0}", "a map's scale must be at least one block a sample"},
      {"a:combine(b, 'sum')", "`sum` is not a way to combine two maps. The list is: add, mul, min, max."},
      {"a:combine(b, 'ADD')", "`ADD` is not a way to combine two maps. The list is: add, mul, min, max."},
      {"a:combine(b, 'add')", "a map cannot be combined with itself; use scale_by or offset"},
      {"a:combine(a, 'add')", handle::borrowed_message("MapHandle", true)},
      {"a:combine(c, 'max')", "maps must match to combine: 8 x 8 against 4 x 4"},
      {"a:blur(8)", "a blur radius of 8 is wider than a map 8 samples across"},
      {"a:fill(s)", "map:fill wants a density, from game.density"},
      {"a:fill(d, {y = 'high'})", "error converting Lua string to f32"},
      {"a:clamp(2, 1)", "map:clamp: `low` and `high` are numbers with `low` at most `high`, not 2 and 1"},
      {"a:clamp(0/0, 1)", "map:clamp: `low` and `high` are numbers with `low` at most `high`, not NaN and 1"},
      {"a:noise(setmetatable({}, {__index = function() return a:side() end}))",
       handle::borrowed_message("MapHandle", true)},
  };
  // Every refusal must leave the version of map `h` unchanged, which shows that nothing was
  // written before the refusal. A match at the end of the message also passes, to allow text
  // placed before it.
  for (const Case& c : cases) {
    const std::uint64_t before = map_version(vm, "m", "h");
    const std::string got = error_of(vm, "m", c.call);
    EXPECT_TRUE(got == c.error || got.ends_with(c.error)) << c.call << ": " << got;
    EXPECT_EQ(map_version(vm, "m", "h"), before) << c.call;
  }
}

TEST(Maps, VersionsAndSnapshots) {
  LuaVm vm = make_terrain_api_vm();
  load(vm, "m",
       "m = game.map{name = 'h', side = 4, scale = 1} "
       "function read() return game.density{op = 'map', map = m}:at(1, 0, 1, 0) end");
  struct Step {
    const char* call;
    std::uint64_t version;
  };
  // The version starts at 0. A blur of radius 0 leaves it there, and each later call adds exactly
  // one.
  const Step steps[] = {
      {"m:blur(0)", 0},
      {"m:offset(2)", 1},
      {"m:scale_by(3)", 2},
      {"m:clamp(0, 5)", 3},
      {"m:blur(1)", 4},
      {"m:noise{}", 5},
      {"m:fill(game.density{op = 'x'})", 6},
      {"m:combine(game.map{name = 'o', side = 4}, 'add')", 7},
  };
  for (const Step& s : steps) {
    ASSERT_EQ(error_of(vm, "m", s.call), "no error: nil") << s.call;
    EXPECT_EQ(map_version(vm, "m", "h"), s.version) << s.call;
  }
  // A density built from a map keeps the values it was built with. After filling with 2 and then
  // offsetting by 1, `old` still reads 2.0 while a fresh density reads 3.0.
  EXPECT_EQ(eval(vm, "m",
                 "m:fill(game.density{op = 'const', value = 2}) old = game.density{op = 'map', map = m} "
                 "m:offset(1) return old:at(0, 0, 0, 0) .. ' ' .. read()"),
            "\"2.0 3.0\"");
  // fill without options and with an empty table both read the plane y = 0 with seed 0.
  EXPECT_EQ(eval(vm, "m",
                 "local d = game.density{op = 'add', a = {op = 'y'}, b = {op = 'noise'}} "
                 "m:fill(d) local a = read() m:fill(d, {}) return a == read()"),
            "true");
}

TEST(Maps, HeightmapReadsTheChunksColumns) {
  LuaVm vm = make_terrain_api_vm();
  // Both maps cover world x 0 to 63 and z -32 to 31 at one block a sample, holding each sample's x
  // or z. The heightmap for chunk column (2, -1) therefore reads x 32 to 47 and z -16 to -1.
  load(vm, "m", R"(
    xs = game.map{name = 'x', side = 64, scale = 1, origin_x = 0, origin_z = -32}
    xs:fill(game.density{op = 'x'})
    zs = game.map{name = 'z', side = 64, scale = 1, origin_x = 0, origin_z = -32}
    zs:fill(game.density{op = 'z'})
    game.register_on_generate(function(buf, pos)
      buf:fill_below_heightmap(which:heightmap{x = 2, z = -1}, 4)
    end))");
  eval(vm, "m", "which = xs");
  const auto by_x = terrain_api_generate(vm, {0, 2, 0});  // heights 32 + local x over floor 32
  eval(vm, "m", "which = zs");
  const auto by_z = terrain_api_generate(vm, {0, -1, 0});  // heights -16 + local z over floor -16
  ASSERT_TRUE(by_x && by_z);
  // Local x runs along column (i, 5) in the x-driven chunk and local z along (5, i) in the
  // z-driven one, so both must fill exactly i rows.
  for (std::uint32_t i = 0; i < 16; ++i) {
    EXPECT_EQ(column_rows(by_x->chunk, i, 5), i);
    EXPECT_EQ(column_rows(by_z->chunk, 5, i), i);
  }
}

TEST(Maps, HostileFloatsGiveDefinedResults) {
  LuaVm vm = make_terrain_api_vm();
  load(vm, "m", "m = game.map{name = 'h', side = 16}");
  // NaN, both infinities and a huge finite value are tried as every float argument of each call.
  for (const char* v : {"0/0", "1/0", "-1/0", "1e300"}) {
    for (const std::string call :
         {"m:offset(V)", "m:scale_by(V)", "m:noise{frequency = V, lacunarity = V, gain = V, amplitude = V}",
          "m:fill(game.density{op = 'noise', frequency = V}, {y = V})",
          "game.density{op = 'clamp', a = {op = 'x'}, low = V, high = V}:at(V, V, V, 0)",
          "game.noise_heightmap({x = 0, y = 0, z = 0}, {frequency = V, amplitude = V}):len()"}) {
      std::string c = call;
      // The search for 'V' restarts from the start after each replacement, which ends because no
      // value contains 'V'.
      for (std::size_t at = c.find('V'); at != std::string::npos; at = c.find('V')) c.replace(at, 1, v);
      const std::string got = error_of(vm, "m", c);
      // A call may succeed, or fail with a message that mentions "finite".
      EXPECT_TRUE(got.starts_with("no error") || got.find("finite") != std::string::npos) << c << ": " << got;
    }
  }
}

// ---- Budget and memory ------------------------------------------------------------------

TEST(TerrainBudget, NativeLoopsAreCharged) {
  // A generator blurring a 1,024-side map over and over.
  LuaVm vm = make_terrain_api_vm();
  // Each blur runs natively over a 1,024-side map. The budget must stop the loop even though
  // little Lua runs between blurs.
  load(vm, "m", R"(game.register_on_generate(function(buf, pos)
      local m = game.map{name = 'b', side = 1024}
      while true do m:blur(1000) end
    end))");
  auto failed = terrain_api_generate(vm);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "mod `m` exceeded its instruction budget in on_generate");

  // One fill of a map that wide with a program of 61 noise operations of 16 octaves.
  LuaVm wide = make_terrain_api_vm();
  // 1 + 60 noise operations, each of 16 octaves, over 1,048,576 samples in one `fill` call. The
  // single native call must be charged enough to exceed the budget.
  load(wide, "m", R"(
    local spec = {op = 'noise', octaves = 16}
    for i = 1, 60 do spec = {op = 'add', a = spec, b = {op = 'noise', octaves = 16, stream = tostring(i)}} end
    d = game.density(spec)
    game.register_on_generate(function(buf, pos)
      local m = game.map{name = 'f', side = 1024}
      m:fill(d)
    end))");
  auto slow = terrain_api_generate(wide);
  ASSERT_FALSE(slow);
  EXPECT_EQ(slow.error().message(), "mod `m` exceeded its instruction budget in on_generate");
}

TEST(TerrainBudget, HoardedHandlesRunIntoTheMemoryLimit) {
  struct Case {
    const char* what;
    const char* make;
  };
  const Case cases[] = {
      {"heightmaps", "game.flat_heightmap(i)"},
      {"streams", "game.rng_stream({x = i, y = 0, z = 0}, 's')"},
      {"maps", "game.map{name = tostring(i), side = 1024}"},
      {"densities", "game.density{op = 'add', a = {op = 'x'}, b = {op = 'const', value = i}}"},
  };
  for (const Case& c : cases) {
    // The budget of 200 million is set high so that memory, not instructions, runs out first.
    LuaVm vm = make_terrain_api_vm(16 * TERRAIN_API_MIB, 200'000'000);
    load(vm, "m",
         std::string("kept = {} game.register_on_generate(function(buf, pos) for i = 1, 1000000 do "
                     "kept[#kept + 1] = ") +
             c.make + " end end)");
    auto failed = terrain_api_generate(vm);
    ASSERT_FALSE(failed) << c.what;
    // Every kind of handle must be charged against the memory limit, so keeping a million of them
    // ends in an out-of-memory error naming the mod and phase.
    EXPECT_EQ(failed.error(), ScriptError(ScriptError::OutOfMemory{"m", "on_generate"}))
        << c.what << ": " << failed.error().debug();
    // The VM stays within its limit even after the failure.
    EXPECT_LE(vm.memory_used(), vm.memory_limit()) << c.what;
  }
}

TEST(TerrainApi, FunctionsSitInTheirPlaceOfTheGameTable) {
  LuaVm vm = make_terrain_api_vm();
  load(vm, "m", "");
  for (const char* fn : {"noise_heightmap", "density", "map", "flat_heightmap", "rng_stream"}) {
    EXPECT_EQ(eval(vm, "m", std::string("return type(game.") + fn + ")"), "\"function\"") << fn;
  }
  // `getmetatable` gives the string "Vossik.Density" rather than the metatable itself.
  EXPECT_EQ(eval(vm, "m", "return getmetatable(game.density{op = 'x'})"), "\"Vossik.Density\"");
}

}  // namespace
}  // namespace vossik_core::script::lua_vm
