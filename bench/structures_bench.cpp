// The price of surfaces and structures, measured in one run on a chunk the surface crosses.
// The terrain: 2-D height noise (5 octaves) minus y plus 3-D noise (3 octaves).
//  1. `fill_layers` (3 bands under a 1-octave 2-D code field) against `fill_density_detail`
//     (smooth) of the same depth program, target at most 1.3x;
//  2. `fill_cover` (cells 2) against a plain loop writing the cell above each ground cell,
//     at most 2x;
//  3. `rasterise` of a tree (a rough ellipsoid crown on a path trunk) against the same boxes
//     and tests written into a flat array, at most 2x;
//  4. `scatter` of that tree (cell 8, chance 0.5) against `fill_density` of the terrain, at
//     most 0.25x, and `buf:scatter` against the native call, at most 1.15x;
//  5. a generator shaped like a terrain mod (height, two caves, three ores, water) with its
//     surface pass (3 bands, a cover, trees) against the same generator without it, through
//     `generate_chunk`, at most 1.35x.
// Each figure is the best of several interleaved rounds; the ratios are printed on lines of
// their own.
#include <fmt/format.h>
#include <lauxlib.h>
#include <lua.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <string>
#include <vector>

#include "core/detgen/buffer.hpp"
#include "core/detgen/shapes.hpp"
#include "core/num.hpp"
#include "core/script/binding.hpp"
#include "core/script/lua_vm.hpp"
#include "core/script/lua_vm/chunk_buffer.hpp"
#include "core/script/lua_vm/density.hpp"
#include "core/script/lua_vm/schematics.hpp"

#include "generation_setup.hpp"
#include "timing.hpp"

namespace {

using vossik_core::detgen::buffer::ChunkBuffer;
using vossik_core::detgen::buffer::Layer;
using vossik_core::detgen::buffer::ScatterSpec;
using vossik_core::detgen::buffer::Schematic;
using vossik_core::detgen::density::Density;
using vossik_core::material::MaterialId;
using vossik_core::script::lua_vm::BufferHandle;
using vossik_core::script::lua_vm::DensityHandle;
using vossik_core::script::lua_vm::SchematicHandle;
namespace shapes = vossik_core::detgen::shapes;

// Each figure is the smallest time over these rounds.
constexpr int ROUNDS = 10;
constexpr std::uint64_t SEED = 42;

using vossik_bench::fail;

// Until the global `shaped` is set, the generate callback only stores its buffer in `kept`, which
// main takes for figure 4. After that, `surface` switches the bands, cover and trees on or off for
// figure 5.
const std::string MOD = std::string(vossik_bench::TERRAIN_LUA) + R"(
  local lifted_spec = {op = 'add', a = {op = 'const', value = 8}, b = {op = 'add',
    a = {op = 'sub', a = {op = 'noise2', amplitude = 10, octaves = 5, frequency = 0.01}, b = {op = 'y'}},
    b = {op = 'noise', amplitude = 3, octaves = 3, frequency = 0.05, stream = 'overhang'}}}
  lifted = game.density(lifted_spec)
  -- The same program compiled apart: no buffer keeps its lattice.
  lifted_apart = game.density(lifted_spec)
  code = game.density{op = 'noise2', amplitude = 2, octaves = 1, frequency = 0.02, stream = 'biome'}
  layers = {{code = -1, from = 0, to = 1, material = 4}, {code = -1, from = 1, to = 4, material = 3},
            {code = 1, from = 0, to = 3, material = 9}}
  tree = game.schematic_shapes{
    {kind = 'path', material = 20, priority = 1, points = {{0.5, 0, 0.5, 0.35}, {0.5, 6, 0.5, 0.25}}},
    {kind = 'ellipsoid', material = 21, centre = {0.5, 6.5, 0.5}, radii = {2.5, 2, 2.5}, rough = 0.35},
  }
  function trees(buf) placed = buf:scatter{depth = lifted, schematics = {tree}, cell = 8, chance = 0.5} end
  game.register_on_generate(function(buf, pos)
    if not shaped then kept = buf return end
    shape_terrain(buf)
    buf:fill_fluid_below(-8, 'bench:water')
    if surface then
      buf:fill_layers(terrain, code, layers)
      buf:fill_cover(7, {cells = 2})
      buf:scatter{depth = terrain, schematics = {tree}, cell = 8, chance = 0.5}
    end
  end))";

// Fixes the label column at 46 characters for every figure of this bench.
void print_pair(const char* what, const char* label, double time, const char* base_label, double base, double target) {
  vossik_bench::print_pair(what, label, time, base_label, base, target, 46);
}

// The plain loop of figure 2: the cell over every ground cell of the chunk's cell grid, where
// it is empty, becomes `m`.
void cover_by_hand(ChunkBuffer& b, MaterialId m) {
  // The cell grid is 48 per side, indexed x + 48·y + 2304·z (2304 = 48²). y starts at 1 so that a
  // cell below always exists.
  for (std::uint32_t z = 0; z < 48; ++z) {
    for (std::uint32_t x = 0; x < 48; ++x) {
      for (std::uint32_t y = 1; y < 48; ++y) {
        // `below + 48` is the cell one step up in y, the one being tested. For example, x = 0, y =
        // 1, z = 0 gives below = 0 and above = 48.
        const std::size_t below = x + 48 * (y - 1) + 2304 * z;
        // Skipping ground that already holds `m` stops the ascending loop from stacking cover on
        // the cover it has just written.
        if (b.ids()[below] != 0 && b.ids()[below] != m && b.ids()[below + 48] == 0) b.set_cell(x, y, z, m);
      }
    }
  }
}

// Figure 3's baseline: the tree's boxes and tests, written into a flat array of cells.
struct Flat {
  // Cells with x fastest, then y, then z; `lo` is the cell coordinate of index 0 and `size` the
  // extent per axis.
  std::vector<MaterialId> cells;
  std::array<std::int64_t, 3> lo{};
  std::array<std::int64_t, 3> size{};
};

// Truncation rounds toward zero, so a negative non-integer is stepped down by one. For example,
// -0.5 gives t = 0, and since 0 > -0.5 the result is -1.
std::int64_t floor_of(double v) {
  const auto t = vossik_core::num::saturating_cast<std::int64_t>(v);
  return static_cast<double>(t) > v ? t - 1 : t;
}
// The centre of cell c in block units, at three cells per block. For example, cell 4 gives 4.5 / 3
// = 1.5.
double centre(std::int64_t c) { return (static_cast<double>(c) + 0.5) / 3.0; }

template <class Test>
void flat_box(Flat& f, const std::array<double, 3>& v_lo, const std::array<double, 3>& v_hi, MaterialId m,
              Test&& test) {
  // The box runs over cells from lo to hi, both ends included.
  const std::array<std::int64_t, 3> lo{floor_of(v_lo[0]), floor_of(v_lo[1]), floor_of(v_lo[2])};
  const std::array<std::int64_t, 3> hi{floor_of(v_hi[0]), floor_of(v_hi[1]), floor_of(v_hi[2])};
  for (std::int64_t z = lo[2]; z <= hi[2]; ++z) {
    for (std::int64_t y = lo[1]; y <= hi[1]; ++y) {
      for (std::int64_t x = lo[0]; x <= hi[0]; ++x) {
        if (!test(x, y, z)) continue;
        // The index is relative to `f.lo`, so every box must lie inside the Flat's extent or the
        // write falls outside `cells`.
        const std::int64_t i = (x - f.lo[0]) + f.size[0] * ((y - f.lo[1]) + f.size[1] * (z - f.lo[2]));
        f.cells[static_cast<std::size_t>(i)] = m;
      }
    }
  }
}

std::size_t tree_by_hand(Flat& f, const shapes::Path& trunk, const shapes::Ellipsoid& crown) {
  std::fill(f.cells.begin(), f.cells.end(), MaterialId{0});
  {
    const auto& p0 = trunk.points[0];
    const auto& p1 = trunk.points[1];
    // The margin is the larger radius widened by 1 + |rough|, plus 0.01. For this trunk: 0.35 × 1
    // + 0.01 = 0.36.
    const double m = (std::fmax(p0[3], p1[3]) * (std::fabs(trunk.rough) + 1.0)) + 0.01;
    std::array<double, 3> v_lo{}, v_hi{}, d{};
    for (std::size_t a = 0; a < 3; ++a) {
      // Block coordinates become cell coordinates through ×3 − 0.5. For the trunk in x, 0.14 gives
      // -0.08 and 0.86 gives 2.08, so cells -1 to 2.
      v_lo[a] = ((std::fmin(p0[a], p1[a]) - m) * 3.0) - 0.5;
      v_hi[a] = ((std::fmax(p0[a], p1[a]) + m) * 3.0) - 0.5;
      d[a] = p1[a] - p0[a];
    }
    const double l2 = ((d[0] * d[0]) + (d[1] * d[1])) + (d[2] * d[2]);
    const double dr = p1[3] - p0[3];
    flat_box(f, v_lo, v_hi, trunk.material, [&](std::int64_t x, std::int64_t y, std::int64_t z) {
      const double ox = centre(x) - p0[0], oy = centre(y) - p0[1], oz = centre(z) - p0[2];
      // Projects the cell centre onto the segment, clamping t to [0, 1] to reach the nearest
      // point. The radius is interpolated from p0's to p1's, and the cell is inside when its
      // squared distance is at most the squared radius.
      double t = (((d[0] * ox) + (d[1] * oy)) + (d[2] * oz)) / l2;
      t = t < 0.0 ? 0.0 : (t > 1.0 ? 1.0 : t);
      const double ex = ox - d[0] * t, ey = oy - d[1] * t, ez = oz - d[2] * t;
      const double rt = dr * t + p0[3];
      return rt * rt >= ((ex * ex) + (ey * ey)) + (ez * ez);
    });
  }
  // The crown's box is widened by 1 + |rough| so that cells the rough test may still accept lie
  // inside it.
  const double g = std::fabs(crown.rough) + 1.0;
  std::array<double, 3> v_lo{}, v_hi{};
  for (std::size_t a = 0; a < 3; ++a) {
    v_lo[a] = ((crown.centre[a] - crown.radii[a] * g) * 3.0) - 0.5;
    v_hi[a] = ((crown.radii[a] * g + crown.centre[a]) * 3.0) - 0.5;
  }
  flat_box(f, v_lo, v_hi, crown.material, [&](std::int64_t x, std::int64_t y, std::int64_t z) {
    const double a = (centre(x) - crown.centre[0]) / crown.radii[0];
    const double b = (centre(y) - crown.centre[1]) / crown.radii[1];
    const double c = (centre(z) - crown.centre[2]) / crown.radii[2];
    // The unit-sphere test's bound is moved by rough_step scaled by rough × 0.25.
    const double factor = ((shapes::rough_step(x, y, z) * crown.rough) * 0.25) + 1.0;
    return ((a * a) + (b * b)) + (c * c) <= factor;
  });
  // Answers the array size (28·40·28 = 31,360), so the call feeds the sink.
  return f.cells.size();
}

}  // namespace

int main() {
  auto b = vossik_bench::GenerationBench::load(MOD, SEED);

  const Density& lifted = b.value<DensityHandle>("lifted").density;
  const Density& code = b.value<DensityHandle>("code").density;
  const Schematic& tree = b.value<SchematicHandle>("tree").schematic;
  std::size_t sink = 0;

  // ---- 1. fill_layers against the smooth density fill of the same depth ----
  const std::vector<Layer> layers = {{-1, 0.0f, 1.0f, 4}, {-1, 1.0f, 4.0f, 3}, {1, 0.0f, 3.0f, 9}};
  // The shared starting terrain: figures 1, 2 and 4 copy it rather than regenerating it.
  ChunkBuffer ground({0, 0, 0}, 0);
  if (!ground.fill_density_detail(lifted, SEED, 2, true)) fail("ground");
  {
    std::size_t solid = 0;
    for (const MaterialId m : ground.ids()) solid += m != 0 ? 1 : 0;
    fmt::print("the ground chunk: {} of {} ids solid{}\n", solid, ground.ids().size(),
               ground.is_expanded() ? ", in cells" : ", in blocks");
  }
  const Density& apart = b.value<DensityHandle>("lifted_apart").density;
  double layered = 1e300, smooth = 1e300, reused = 1e300;
  for (int round = 0; round < ROUNDS; ++round) {
    // One copy per round; the three timed fills then run in turn on that same buffer, 20 times
    // each.
    ChunkBuffer a = ground;
    // Uses the separately compiled program, so no lattice from an earlier fill of `lifted` is at
    // hand. The `reused` figure below is the same call with `lifted` itself.
    layered = std::min(layered, microseconds_per_op(20, [&] {
                         if (!a.fill_layers(apart, code, SEED, layers)) fail("fill_layers");
                       }));
    reused = std::min(reused, microseconds_per_op(20, [&] {
                        if (!a.fill_layers(lifted, code, SEED, layers)) fail("fill_layers");
                      }));
    smooth = std::min(smooth, microseconds_per_op(20, [&] {
                        if (!a.fill_density_detail(lifted, SEED, 2, true)) fail("fill");
                      }));
    sink += a.ids().size();
  }
  print_pair("fill_layers", "fill_layers (3 bands, 2-D code)", layered, "fill_density_detail (smooth)", smooth, 1.3);
  fmt::print("fill_layers, {:<46} {:10.1f} us\n", "after a detail fill of the same program", reused);

  // ---- 2. fill_cover against the plain loop, each on a fresh copy of the ground ----
  double covered = 1e300, by_hand = 1e300;
  for (int round = 0; round < ROUNDS; ++round) {
    covered = std::min(covered, microseconds_per_op(20, [&] {
                         // The copy sits inside the timed work on both sides, as the labels say,
                         // so each fill starts from untouched ground.
                         ChunkBuffer c = ground;
                         if (!c.fill_cover(7, 2, nullptr, SEED, {})) fail("fill_cover");
                         // Reading a varying element keeps the result live.
                         sink += c.ids()[sink % c.ids().size()];
                       }));
    by_hand = std::min(by_hand, microseconds_per_op(20, [&] {
                         ChunkBuffer c = ground;
                         cover_by_hand(c, 7);
                         sink += c.ids()[sink % c.ids().size()];
                       }));
  }
  print_pair("fill_cover", "copy and fill_cover (cells 2)", covered, "copy and a loop over the cells above ground",
             by_hand, 2.0);

  // ---- 3. rasterise the tree against its boxes and tests into a flat array ----
  const shapes::Path trunk{20, 1, 0.0, {{0.5, 0.0, 0.5, 0.35}, {0.5, 6.0, 0.5, 0.25}}};
  // The same trunk and crown as the Lua `tree`, built natively so rasterise can be timed without
  // the VM.
  const shapes::Ellipsoid crown{21, 0, {0.5, 6.5, 0.5}, {2.5, 2.0, 2.5}, 0.35};
  const std::vector<shapes::Shape> tree_shapes = {trunk, crown};
  Flat flat;
  // For example, the crown in x spans (0.5 − 2.5·1.35)·3 − 0.5 = -9.125 to 11.125, that is cells
  // -10 to 11, inside -12 to 15. In y the two shapes reach cells -2 to 27, inside -4 to 35.
  flat.lo = {-12, -4, -12};
  flat.size = {28, 40, 28};
  flat.cells.assign(static_cast<std::size_t>(flat.size[0] * flat.size[1] * flat.size[2]), 0);
  double rastered = 1e300, flattened = 1e300;
  for (int round = 0; round < ROUNDS; ++round) {
    rastered =
        std::min(rastered, microseconds_per_op(50, [&] { sink += shapes::rasterise(tree_shapes).blocks().size(); }));
    flattened = std::min(flattened, microseconds_per_op(50, [&] { sink += tree_by_hand(flat, trunk, crown); }));
  }
  fmt::print("the tree: {} stamp blocks\n", tree.blocks().size());
  print_pair("rasterise", "rasterise (path trunk, rough ellipsoid crown)", rastered, "the same tests into a flat array",
             flattened, 2.0);

  // ---- 4. scatter against fill_density, and from Lua against the native call ----
  const Schematic* list[] = {&tree};
  // Cell 8 and chance 0.5, as in the Lua `trees` function that the buf:scatter figure calls.
  const ScatterSpec spec{&lifted, list, nullptr, 0, 8, 0.5f, 1};
  ChunkBuffer& kept = b.value<BufferHandle>("kept").buffer;
  double scattered = 1e300, filled = 1e300, lua_scatter = 1e300;
  std::uint64_t placed = 0;
  for (int round = 0; round < ROUNDS; ++round) {
    ChunkBuffer s = ground;
    // `kept` is emptied and refilled each round, so the Lua scatter starts from the same ground as
    // the native one on `s`.
    kept.fill_all(0);
    if (!kept.fill_density_detail(lifted, SEED, 2, true)) fail("kept ground");
    // `value()` yields the count of trees placed, which is printed after the rounds.
    scattered = std::min(scattered, microseconds_per_op(40, [&] { placed = s.scatter(SEED, spec).value(); }));
    lua_scatter = std::min(lua_scatter, microseconds_per_op(40, [&] { b.call("trees"); }));
    filled = std::min(filled, microseconds_per_op(40, [&] {
                        if (!s.fill_density(lifted, SEED, 2)) fail("fill");
                      }));
  }
  fmt::print("scatter: {} trees reach the chunk\n", placed);
  print_pair("scatter", "scatter (tree, cell 8, chance 0.5)", scattered, "fill_density of the terrain", filled, 0.25);
  print_pair("buf:scatter", "buf:scatter{...}", lua_scatter, "ChunkBuffer::scatter", scattered, 1.15);

  // ---- 5. a terrain generator with and without its surface pass ----
  {
    const Density& terrain = b.value<DensityHandle>("terrain").density;
    const vossik_core::coords::ChunkPos at{0, -1, 0};
    const Schematic* trees[] = {&tree};
    double t_smooth = 1e300, t_layers = 1e300, t_cover = 1e300, t_scatter = 1e300;
    for (int round = 0; round < ROUNDS; ++round) {
      // One buffer per round with the passes applied in order, each timed once. Bands, cover and
      // trees then each act on what the pass before them left.
      ChunkBuffer p(at, 0);
      t_smooth =
          std::min(t_smooth, microseconds_per_op(1, [&] { p.fill_density_detail(terrain, SEED, 2, true).value(); }));
      t_layers =
          std::min(t_layers, microseconds_per_op(1, [&] { p.fill_layers(terrain, code, SEED, layers).value(); }));
      t_cover = std::min(t_cover, microseconds_per_op(1, [&] { p.fill_cover(7, 2, nullptr, SEED, {}).value(); }));
      t_scatter = std::min(t_scatter, microseconds_per_op(1, [&] {
                             sink += p.scatter(SEED, ScatterSpec{&terrain, trees, nullptr, 0, 8, 0.5f, 1}).value();
                           }));
    }
    fmt::print(
        "surface pass natively on its chunk: terrain {:.1f} us, bands {:.1f} us, cover {:.1f} us, trees {:.1f} us\n",
        t_smooth, t_layers, t_cover, t_scatter);
  }
  // Switched on once, so every generate_chunk below shapes terrain instead of storing its buffer.
  b.global("shaped", true);
  const vossik_core::coords::ChunkPos surface{0, -1, 0};
  double with = 1e300, without = 1e300;
  for (int round = 0; round < ROUNDS; ++round) {
    // With and without the surface pass alternate within each round, so drift in speed touches
    // both.
    b.global("surface", true);
    with = std::min(with, microseconds_per_op(10, [&] {
                      auto g = b.vm.generate_chunk("overworld", SEED, surface, 0);
                      if (!g) fail(g.error().message());
                      sink += g->chunk.live();
                    }));
    b.global("surface", false);
    without = std::min(without, microseconds_per_op(10, [&] {
                         auto g = b.vm.generate_chunk("overworld", SEED, surface, 0);
                         if (!g) fail(g.error().message());
                         sink += g->chunk.live();
                       }));
  }
  print_pair("surface pass", "generate_chunk with bands, cover and trees", with, "generate_chunk without them", without,
             1.35);
  // A zero sum gives exit status 1, and the sums are used so the measured work is not optimised
  // away.
  return sink == 0 ? 1 : 0;
}
