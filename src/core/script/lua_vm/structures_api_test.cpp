// Surfaces and structures as mods use them: the buffer's fill_layers, fill_cover and scatter,
// the schematic functions and stamping, their refusals, and the budget and memory they are
// held to.
#include <gtest/gtest.h>

#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/detgen/buffer.hpp"
#include "core/domain.hpp"
#include "core/plan.hpp"
#include "core/script/lua_vm.hpp"
#include "core/script/lua_vm/chunk_buffer.hpp"
#include "core/script/lua_vm/density.hpp"
#include "core/script/lua_vm/schematics.hpp"
#include "core/script/lua_vm/test_support.hpp"

namespace vossik_core::script::lua_vm {
namespace {

using coords::ChunkPos;
using detgen::buffer::StampBlock;
using testing::eval;
using testing::load;

// Memory limits below are given in MiB.
constexpr std::uint64_t MIB = 1024 * 1024;
constexpr std::uint64_t STRUCTURES_API_SEED = 0x8000'0000'0000'0005ull;

// Defaults of 64 MiB and 20,000,000 instructions. Tests that want memory or instructions to run
// out first pass their own limits. Without a VM no test can go on, hence the abort.
LuaVm make_structures_api_vm(std::uint64_t limit = 64 * MIB, std::uint32_t budget = 20'000'000) {
  auto vm = LuaVm::create(limit, budget);
  if (!vm) std::abort();
  return std::move(*vm);
}

// Every generation uses the same domain, seed and air fill, so native kernels given
// STRUCTURES_API_SEED reproduce the same chunk.
std::expected<GeneratedChunk, ScriptError> generate(LuaVm& vm, ChunkPos pos = {0, 0, 0}) {
  return vm.generate_chunk("overworld", STRUCTURES_API_SEED, pos, material::AIR);
}

// Flattens a chunk into detgen::buffer::CELLS entries, 27 cells per block, placed by cell_base
// plus cell_offset. Two chunks then compare cell by cell, not block by block.
std::vector<MaterialId> cells_of(const chunk::Chunk& c) {
  std::vector<MaterialId> out(detgen::buffer::CELLS);
  for (std::uint32_t z = 0; z < 16; ++z) {
    for (std::uint32_t y = 0; y < 16; ++y) {
      for (std::uint32_t x = 0; x < 16; ++x) {
        const block::Cells cells = c.get_block_local(x, y, z).cells();
        for (std::uint8_t i = 0; i < 27; ++i) {
          out[detgen::buffer::cell_base(x, y, z) + detgen::buffer::cell_offset(i)] = cells[i];
        }
      }
    }
  }
  return out;
}

// The error texts a generator collected in the global `errors`, one per call of `calls`.
std::vector<std::string> refusals(LuaVm& vm, std::size_t count) {
  std::vector<std::string> out;
  // Each text comes back as eval renders it, so strings are quoted; callers compare with quotes
  // added.
  for (std::size_t i = 1; i <= count; ++i) out.push_back(eval(vm, "m", "return errors[" + std::to_string(i) + "]"));
  return out;
}

// A generator that runs every function of the list `calls` (defined by `setup`) under pcall and
// keeps what each raised.
std::string collecting(const std::string& setup) {
  // `calls` is called afresh in each generation with that generation's buffer and pos. A call that
  // returns instead of raising is recorded as "no error: " followed by its result.
  return setup + R"(
    game.register_on_generate(function(buf, pos)
      errors = {}
      for i, call in ipairs(calls(buf, pos)) do
        local ok, e = pcall(call)
        errors[i] = ok and ('no error: ' .. tostring(e)) or e
      end
    end))";
}

TEST(SurfaceMethods, RefusalsAndTheirTexts) {
  LuaVm vm = make_structures_api_vm();
  load(vm, "m", collecting(R"(
    d = game.density{op = 'const', value = 1}
    s = game.rng_stream({x = 0, y = 0, z = 0}, 's')
    map = game.map{name = 'm', side = 4}
    tree = game.schematic{{0, 0, 0, 5, 134217727}}
    local layer = {material = 1, code = 0, to = 2}
    function calls(buf)
      return {
        function() buf:fill_layers(d, d, {}) end,
        function() buf:fill_layers(d, d, {[2] = layer}) end,
        function() buf:fill_layers(d, d, {{material = 1, code = 0, from = 1}}) end,
        function() buf:fill_layers(s, s, {layer}) end,
        function() buf:fill_layers(d, s, {layer}) end,
        function() buf:fill_layers(d, d, {{to = 1}}) end,
        function() buf:fill_layers(d, d, {{material = 1, to = 1}}) end,
        function() buf:fill_layers(d, d, {{material = 70000, code = 0, to = 1}}) end,
        function() buf:fill_layers(d, d, {layer, {material = 'x', code = 0, to = 1}}) end,
        function() buf:fill_layers(1, d, {layer}) end,
        function() buf:fill_cover(1, {cells = 0}) end,
        function() buf:fill_cover(1, {cells = 10}) end,
        function() buf:fill_cover(1, {take = map}) end,
        function() buf:fill_cover(1, {cells = 2, take = s}) end,
        function() buf:scatter{} end,
        function() buf:scatter{depth = s} end,
        function() buf:scatter{depth = d, stand = 5} end,
        function() buf:scatter{depth = d, stand = s} end,
        function() buf:scatter{depth = d} end,
        function() buf:scatter{depth = d, schematics = {tree, d}} end,
        function() buf:scatter{depth = d, schematics = {tree, 5}} end,
        function() buf:scatter{depth = d, schematics = {tree}, cell = 0} end,
        function() buf:scatter{depth = d, schematics = {tree}, cell = 65} end,
        function() buf:scatter{depth = d, schematics = {tree}, cell = -1} end,
        function() buf:scatter{depth = d, schematics = {tree}, chance = 'often'} end,
      }
    end)"));
  // Every call raises before writing anything, so the generated chunk stays all air.
  const auto g = generate(vm);
  ASSERT_TRUE(g) << g.error().debug();
  EXPECT_TRUE(g->chunk.is_all_air());
  // In call order: `want[i]` is the text of call i + 1. For example, `{[2] = layer}` has no first
  // entry and counts as no layers, and a string material is refused like a missing one.
  const std::vector<std::string> want = {
      "fill_layers: no layers",
      "fill_layers: no layers",
      "fill_layers: a layer needs a `to` depth",
      "fill_layers: `depth` is not a density",
      "fill_layers: `code` is not a density",
      "fill_layers: a layer needs a numeric `material`",
      "fill_layers: a layer needs an integer `code`",
      "fill_layers: a layer needs a numeric `material`",
      "fill_layers: a layer needs a numeric `material`",
      "bad argument #2 to `fill_layers`: error converting Lua integer to DensityHandle",
      "fill_cover: `cells` is 1 to 9, not 0",
      "fill_cover: `cells` is 1 to 9, not 10",
      "fill_cover: `take` is not a density",
      "fill_cover: `take` is not a density",
      "scatter: `depth` is the terrain density",
      "scatter: `depth` is not a density",
      "error converting Lua integer to DensityHandle",
      "scatter: `stand` is not a density",
      "scatter: `schematics` is a list from game.schematic",
      "scatter: every schematic comes from game.schematic",
      "scatter: `schematics` is a list from game.schematic",
      "scatter: `cell` is 1 to 64 blocks, not 0",
      "scatter: `cell` is 1 to 64 blocks, not 65",
      "error converting Lua integer to u32 (out of range)",
      "error converting Lua string to f32",
  };
  const auto got = refusals(vm, want.size());
  // The streamed index is 1-based, so it names the failing call as numbered in `calls`.
  for (std::size_t i = 0; i < want.size(); ++i) EXPECT_EQ(got[i], "\"" + want[i] + "\"") << i + 1;
}

// Terrain with a surface around y = 8 and some bumps, the same in Lua and natively.
constexpr const char* TERRAIN = R"(
    depth = game.density{op = 'add',
      a = {op = 'sub', a = {op = 'const', value = 8.5}, b = {op = 'y'}},
      b = {op = 'noise2', octaves = 2, frequency = 0.1, amplitude = 3, stream = 'hills'}}
    code = game.density{op = 'noise2', octaves = 1, frequency = 0.05, amplitude = 2, stream = 'biome'}
    tree = game.schematic_shapes{
      {kind = 'path', material = 5, points = {{0.5, 0, 0.5, 0.3}, {0.5, 5, 0.5, 0.25}}},
      {kind = 'ellipsoid', material = 6, centre = {0.5, 6, 0.5}, radii = {2, 1.6, 2}, rough = 0.4},
    })";

// Each case generates two chunks through Lua and builds the same chunks with the native kernels,
// in the same order with the same seed. It compares them cell by cell and compares the scatter
// count that Lua kept in `placed`.
TEST(SurfaceMethods, LuaCallsEqualTheNativeKernels) {
  LuaVm vm = make_structures_api_vm();
  load(vm, "m", std::string(TERRAIN) + R"(
    function surface(buf, opts)
      buf:fill_density(depth, 1, {detail = 'smooth'})
      buf:fill_layers(depth, code, {{code = 1, to = 2, material = 3}, {code = -1, from = 0, to = 1, material = 4},
                                    {code = -1, from = 1, to = math.huge, material = 2}})
      buf:fill_cover(7, opts.cover)
      placed = buf:scatter(opts.scatter)
    end
    mode = {}
    game.register_on_generate(function(buf, pos) surface(buf, mode) end))");
  // Reads the handles back natively, by borrowing them from the mod's globals.
  std::optional<detgen::density::Density> depth;
  std::optional<detgen::density::Density> code;
  std::optional<detgen::buffer::Schematic> tree;
  // The handles are read under binding::protect so a Lua error comes back as a failed result
  // instead of escaping. The mod's environment comes from its registry reference.
  auto read = binding::protect(vm.lua(), [&](lua_State* L) {
    lua_rawgeti(L, LUA_REGISTRYINDEX, vm.environments().at("m"));
    lua_getfield(L, -1, "depth");
    depth = (*handle::to_block<DensityHandle>(L, -1))->value().density;
    // Each getfield pushes one value, so the environment table sits one slot deeper for each later
    // read, hence -2 and then -3.
    lua_getfield(L, -2, "code");
    code = (*handle::to_block<DensityHandle>(L, -1))->value().density;
    lua_getfield(L, -3, "tree");
    tree = (*handle::to_block<SchematicHandle>(L, -1))->value().schematic;
  });
  ASSERT_TRUE(read) << read.error().text();
  // Mirrors the Lua layer list as {code, from, to, material}. A layer with no `from` starts at 0,
  // and math.huge becomes float infinity.
  const std::vector<detgen::buffer::Layer> layers = {
      {1, 0.0f, 2.0f, 3}, {-1, 0.0f, 1.0f, 4}, {-1, 1.0f, std::numeric_limits<float>::infinity(), 2}};
  struct Case {
    const char* why;
    const char* options;  // the Lua `mode` table
    std::uint32_t cells;
    detgen::buffer::ScatterSpec spec;
  };
  const detgen::buffer::Schematic* list[] = {&*tree};
  // The expected ScatterSpec uses the one-tree list and no `stand` density. The first case pins
  // the Lua defaults: cell 4, chance 1, salt 0, sink 1.
  const auto spec = [&](std::uint32_t cell, float chance, std::uint64_t salt, std::int32_t sink) {
    return detgen::buffer::ScatterSpec{&*depth, list, nullptr, salt, cell, chance, sink};
  };
  // Across the cases, `cells` defaults to 1, chance is clamped into 0..1, a salt of -3 is taken as
  // its 64-bit two's-complement value, and `turn` is accepted but has no effect.
  const Case cases[] = {
      {"no cover options and scatter defaults", "{scatter = {depth = depth, schematics = {tree}}}", 1,
       spec(4, 1.0f, 0, 1)},
      {"an empty cover table", "{cover = {}, scatter = {depth = depth, schematics = {tree}, cell = 7}}", 1,
       spec(7, 1.0f, 0, 1)},
      {"chance 2 acts as 1", "{cover = {cells = 5}, scatter = {depth = depth, schematics = {tree}, chance = 2}}", 5,
       spec(4, 1.0f, 0, 1)},
      {"chance -1 acts as 0", "{scatter = {depth = depth, schematics = {tree}, chance = -1}}", 1, spec(4, 0.0f, 0, 1)},
      {"salt and sink", "{scatter = {depth = depth, schematics = {tree}, chance = 0.5, salt = -3, sink = 0}}", 1,
       spec(4, 0.5f, static_cast<std::uint64_t>(-3), 0)},
      {"turn is ignored",
       "{scatter = {depth = depth, schematics = {tree}, chance = 0.5, salt = -3, sink = 0, turn = 1}}", 1,
       spec(4, 0.5f, static_cast<std::uint64_t>(-3), 0)},
  };
  for (const Case& c : cases) {
    // `mode` is a global that on_generate reads on each generation, so setting it here changes the
    // next generate.
    eval(vm, "m", std::string("mode = ") + c.options);
    for (const ChunkPos pos : {ChunkPos{0, 0, 0}, ChunkPos{-3, 0, 2}}) {
      const auto g = generate(vm, pos);
      ASSERT_TRUE(g) << c.why << ": " << g.error().debug();
      detgen::buffer::ChunkBuffer b(pos, material::AIR);
      // .value() throws when a native kernel fails, which fails the test instead of comparing a
      // partial buffer.
      b.fill_density_detail(*depth, STRUCTURES_API_SEED, 1, true).value();
      b.fill_layers(*depth, *code, STRUCTURES_API_SEED, layers).value();
      b.fill_cover(7, c.cells, nullptr, STRUCTURES_API_SEED, {}).value();
      const std::uint64_t placed = b.scatter(STRUCTURES_API_SEED, c.spec).value();
      EXPECT_TRUE(cells_of(g->chunk) == cells_of(b.to_chunk())) << c.why;
      EXPECT_EQ(eval(vm, "m", "return placed"), std::to_string(placed)) << c.why;
    }
  }
  // An empty list answers 0.
  eval(vm, "m", "mode = {scatter = {depth = depth, schematics = {}}}");
  ASSERT_TRUE(generate(vm));
  EXPECT_EQ(eval(vm, "m", "return placed"), "0");
}

// A plan store that queues up to eight stamps, as the server's does.
struct FakePlans final : plan::Access {
  struct Stamped {
    std::string domain;
    coords::BlockPos origin;
    std::vector<StampBlock> blocks;
    plan::Charge charge;
  };
  std::vector<Stamped> stamps;
  std::expected<plan::Plan, plan::CaptureError> capture(std::string_view, coords::BlockPos, coords::BlockPos) override {
    return std::unexpected(plan::capture_error::NoWorld{});
  }
  std::expected<void, plan::SaveRefusal> save(std::string_view, std::string_view, const plan::Plan&) override {
    return std::unexpected(plan::SaveRefusal{});
  }
  std::optional<plan::Plan> load(std::string_view, std::string_view) override { return std::nullopt; }
  std::vector<std::string> names(std::string_view) override { return {}; }
  bool forget(std::string_view, std::string_view) override { return false; }
  bool stamp(std::string_view, coords::BlockPos, plan::Plan, plan::Charge) override { return false; }
  bool stamp_schematic(std::string_view domain, coords::BlockPos origin, std::vector<StampBlock> blocks,
                       plan::Charge charge) override {
    // Beyond eight waiting stamps the store answers false and keeps nothing, which the test sees
    // as Lua's false.
    if (stamps.size() >= 8) return false;
    stamps.push_back({std::string(domain), origin, std::move(blocks), std::move(charge)});
    return true;
  }
  // Every chunk a stamp lands in, in the order asked.
  std::vector<coords::ChunkPos> charged;
  // Records each chunk in order and charges nothing, so stamping here never runs into the
  // instruction budget.
  std::uint64_t write_charge(std::string_view, coords::ChunkPos chunk) override {
    charged.push_back(chunk);
    return 0;
  }
};

struct FakeDomains final : domain::Access {
  std::optional<std::string> create(std::string_view, std::string_view) override { return std::nullopt; }
  std::optional<std::string> create_at(std::string_view, std::string_view,
                                       std::optional<domain::UniversalPos>) override {
    return std::nullopt;
  }
  std::optional<domain::UniversalPos> position_of(std::string_view) override { return std::nullopt; }
  bool set_sky(std::string_view, std::optional<domain::DomainSky>) override { return false; }
  bool destroy(std::string_view) override { return false; }
  // Only "overworld" and "moon" exist, so a domain named "nether" is refused.
  bool exists(std::string_view id) override { return id == "overworld" || id == "moon"; }
};

TEST(SchematicsApi, EdgeCasesAndTexts) {
  LuaVm vm = make_structures_api_vm();
  load(vm, "m", "one = game.schematic{{0, 0, 0, 5, 134217727}}");
  auto plans = std::make_shared<FakePlans>();
  vm.set_plan_access(plans);
  vm.set_domain_access(std::make_shared<FakeDomains>());
  struct Case {
    std::string call;
    std::string result;  // the error text, or "no error: " and the result
  };
  // A valid cells shape, used where a later shape in the same list is the one being refused.
  const std::string shape_cells = "{kind = 'cells', material = 1, at = {0, 0, 0}, mask = 1}";
  const Case cases[] = {
      {"game.schematic{{0, 0, 0, 1, 0}}", "schematic: a block's mask is a 27-bit cell mask, at least one cell"},
      {"game.schematic{{0, 0, 0, 1, 4294967296}}",
       "schematic: a block's mask is a 27-bit cell mask, at least one cell"},
      {"game.schematic{{0, 0, 0, 1, 134217727}}:len()", "no error: 1"},
      {"game.schematic{{1, 2}}",
       "schematic: every block is `{dx, dy, dz, material, mask}`; entry 5 (mask) is missing or not an integer"},
      {"game.schematic{{1, 2.5, 0, 1, 1}}",
       "schematic: every block is `{dx, dy, dz, material, mask}`; entry 2 (dy) is missing or not an integer"},
      {"game.schematic{}", "schematic: no blocks"},
      {"game.schematic{{0, 0, 0, 1, 1}, {0, 0, 0, 2, 2}}:len()", "no error: 2"},
      {"game.schematic(5)", "bad argument #1 to `schematic`: error converting Lua integer to table"},
      {"game.schematic{5}", "error converting Lua integer to table"},
      {"game.schematic_shapes{{kind = 'cells', material = 65537, at = {0, 0, 0}, mask = 1}}",
       "schematic_shapes: shape 1: `material` is a block id"},
      {"game.schematic_shapes{{kind = 'ellipsoid', material = 1, centre = {1/3, 1/3, 1/3}, radii = {0.1, 0.1, 0.1}}}",
       "schematic_shapes: the shapes cover no cell"},
      {"game.schematic_shapes{{material = 1}}",
       "schematic_shapes: shape 1: `kind` is \"path\", \"ellipsoid\" or \"cells\""},
      {"game.schematic_shapes{" + shape_cells + ", {kind = 'blob', material = 1}}",
       "schematic_shapes: shape 2: no shape called `blob`"},
      {"game.schematic_shapes{{kind = 'path', material = 1}}", "schematic_shapes: shape 1: `points` is a list"},
      {"game.schematic_shapes{{kind = 'path', material = 1, points = {{0, 0, 0}, {1, 1, 1, 1}}}}",
       "schematic_shapes: shape 1: every point is `{x, y, z, r}`"},
      {"game.schematic_shapes{{kind = 'path', material = 1, points = {{0, 0, 0, 1}}}}",
       "schematic_shapes: shape 1: a path needs two points at least"},
      {"game.schematic_shapes{{kind = 'ellipsoid', material = 1, centre = {0, 0}, radii = {1, 1, 1}}}",
       "schematic_shapes: shape 1: `centre` is three numbers"},
      {"game.schematic_shapes{{kind = 'ellipsoid', material = 1, centre = {0, 0, 0}, radii = {1, 0, 1}}}",
       "schematic_shapes: shape 1: every radius is above zero"},
      {"game.schematic_shapes{{kind = 'cells', material = 1, at = {0, 0, 0}}}",
       "schematic_shapes: shape 1: `mask` is a 27-bit cell mask"},
      {"game.schematic_shapes{{kind = 'cells', material = 1, at = {0, 0, 0}, mask = 1, priority = 'x'}}",
       "error converting Lua string to i32"},
      {"game.schematic_shapes{" + shape_cells + "}:len()", "no error: 1"},
      {"game.stamp_schematic(one, {x = 0, y = 0, z = 0}, {turn = 4})",
       "stamp_schematic: `turn` is 0 to 3 quarter turns about the vertical, not 4"},
      {"game.stamp_schematic(one, {x = 0, y = 0, z = 0}, {turn = -1})",
       "stamp_schematic: `turn` is 0 to 3 quarter turns about the vertical, not -1"},
      {"game.stamp_schematic(one, {x = 0, y = 0, z = 0}, {turn = 0.5})",
       "stamp_schematic: `turn` is a whole number of quarter turns, 0 to 3"},
      {"game.stamp_schematic(one, {x = 0, y = 0, z = 0}, {turn = 1.0})", "no error: true"},
      {"game.stamp_schematic(one, {x = 0, y = 0, z = 0}, {spin = 1, colour = 2})",
       "stamp_schematic: no option called `colour`; the options are `domain` and `turn`"},
      {"game.stamp_schematic(one, {x = 0, y = 0, z = 0}, {5})",
       "stamp_schematic: no option called `a integer key`; the options are `domain` and `turn`"},
      {"game.stamp_schematic(one, {x = 1.5, y = 0, z = 0})", "stamp_schematic: `pos.x` is a whole block coordinate"},
      {"game.stamp_schematic(game.schematic{{1, 0, 0, 1, 1}}, {x = 2147483647, y = 0, z = 0})",
       "stamp_schematic: block 1 lands past the edge of the coordinates from `pos`"},
      {"game.stamp_schematic(one, {x = 0, y = 0, z = 0, domain = 'nether'})",
       "stamp_schematic: `domain` names no domain: \"nether\""},
      {"game.stamp_schematic(one, {x = 0, y = 0, z = 0}, {domain = ''})",
       "stamp_schematic: `domain` is a domain's id, not an empty string"},
      {"game.stamp_schematic(one, {x = 0, y = 0, z = 0}, {domain = {}, turn = 9})",
       "stamp_schematic: `domain` is a domain's id, as a string"},
      {"game.stamp_schematic(5, {x = 0, y = 0, z = 0})",
       "stamp_schematic: `schematic` is one built by game.schematic or game.schematic_shapes"},
      {"game.stamp_schematic(one, 5)", "stamp_schematic: `pos` is a table of whole blocks, { x, y, z }"},
      {"game.stamp_schematic(5, 5, 5)", "bad argument #3 to `stamp_schematic`: error converting Lua integer to table"},
  };
  for (const Case& c : cases) {
    // error_of yields the error text, or "no error: " and the result. Among the stamp cases only
    // the one with `turn = 1.0` succeeds, which the size check below counts.
    EXPECT_EQ(testing::error_of(vm, "m", c.call), c.result) << c.call;
  }
  // What reached the plan store: the accepted stamps only, turned, in the pos's domain or the
  // option's.
  ASSERT_EQ(plans->stamps.size(), 1u);
  // The accepted call named no domain, and its stamp went to "overworld".
  EXPECT_EQ(plans->stamps[0].domain, "overworld");
  // Cleared so that the next two stamps sit at indexes 0 and 1.
  plans->stamps.clear();
  EXPECT_EQ(testing::error_of(vm, "m",
                              "game.stamp_schematic(game.schematic{{1, 2, 3, 65537, 1}}, {x = 10, y = 20, z = 30}, "
                              "{domain = 'moon', turn = 1})"),
            "no error: true");
  EXPECT_EQ(testing::error_of(vm, "m",
                              "game.stamp_schematic(game.schematic_shapes{{kind = 'cells', material = 2, "
                              "at = {0.9, -0.9, 2}, mask = 1}}, {x = 0, y = 0, z = 0})"),
            "no error: true");
  ASSERT_EQ(plans->stamps.size(), 2u);
  EXPECT_EQ(plans->stamps[0].domain, "moon");
  EXPECT_EQ(plans->stamps[0].origin, (coords::BlockPos{10, 20, 30}));
  // A quarter turn maps offset (1, 2, 3) to (3, 2, -1) and moves mask bit 0 to bit 18. A material
  // of 65537 passes game.schematic, although schematic_shapes refuses it.
  EXPECT_EQ(plans->stamps[0].blocks, (std::vector<StampBlock>{{3, 2, -1, 1, 1u << 18}}));
  // A cells shape at (0.9, -0.9, 2) lands in block (0, 0, 2): both fractional coordinates give
  // block 0.
  EXPECT_EQ(plans->stamps[1].blocks, (std::vector<StampBlock>{{0, 0, 2, 2, 1u}}));
  // True until eight stamps wait, then false.
  std::string answers;
  // Two stamps already wait, so six more fit before the store's cap of eight, giving six trues and
  // then two falses.
  for (int i = 0; i < 8; ++i) {
    answers += eval(vm, "m", "return game.stamp_schematic(one, {x = 0, y = 0, z = 0})") + " ";
  }
  EXPECT_EQ(answers, "true true true true true true false false ");
}

// A queued stamp's copy counts against the host's memory while it waits: past the limit the
// call answers false and queues nothing, and once the waiting stamps are done it fits again.
TEST(SchematicsApi, QueuedStampsChargeTheHostsMemory) {
  // The instruction budget is far out of reach, so the 16 MiB memory limit is what refuses stamps.
  LuaVm vm = make_structures_api_vm(16 * MIB, 2'000'000'000);
  load(vm, "m",
       "big = game.schematic_shapes{{kind = 'ellipsoid', material = 1, centre = {0, 0, 0}, radii = {12, 12, 12}}}");
  auto plans = std::make_shared<FakePlans>();
  vm.set_plan_access(plans);
  // The bytes a queued stamp copies: its block count times sizeof(StampBlock). The assert keeps
  // one copy larger than a ballast piece of about 65.5 KB.
  const std::size_t copy = std::stoul(eval(vm, "m", "return big:len()")) * sizeof(StampBlock);
  ASSERT_GT(copy, 100'000u);
  // Ballast fills the host to its limit, then gives back room for a few copies of 2.5 pieces.
  ASSERT_EQ(eval(vm, "m",
                 "ballast = {} "
                 "while pcall(function() ballast[#ballast + 1] = string.rep('x', 65500 + #ballast) end) do end "
                 "for i = 1, 11 do ballast[#ballast] = nil end collectgarbage() return #ballast > 11"),
            "true");
  std::string answers;
  // Eight attempts; each accepted one holds its copy, which leaves less room for the next.
  for (int i = 0; i < 8; ++i) answers += eval(vm, "m", "return game.stamp_schematic(big, {x = 0, y = 0, z = 0})") + " ";
  const std::size_t queued = plans->stamps.size();
  // At least two copies must fit into the room the ballast gave back.
  EXPECT_GE(queued, 2u) << answers;
  // What waits fits in the eleven pieces given back and the room the fill left: less than two
  // more, since string.rep builds a piece in a buffer before it makes the string. Where in
  // that range the fill stops depends on what the host held before the ballast.
  EXPECT_LE(queued * copy, 13u * 66'000u) << answers;
  std::string expected;
  // Once a stamp is refused, none of the later attempts fits, so the answers are all trues
  // followed by all falses.
  for (std::size_t i = 0; i < 8; ++i) expected += i < queued ? "true " : "false ";
  EXPECT_EQ(answers, expected);
  EXPECT_LE(vm.memory_used(), vm.memory_limit());
  // Emptying the queue destroys the waiting stamps, after which one more copy fits again.
  plans->stamps.clear();  // the server's pump finished them and gave their charges back
  EXPECT_EQ(eval(vm, "m", "return game.stamp_schematic(big, {x = 0, y = 0, z = 0})"), "true");
  plans->stamps.clear();
}

// With no plan or domain access, a well-formed call answers false and `domain = 'anywhere'` is not
// checked against any domain. The turn range is still checked, so `turn = 7` raises.
TEST(SchematicsApi, StampingWithoutAPlanStoreAnswersFalse) {
  // A generator's host: no access objects. A correct call answers false; a wrong one still fails.
  LuaVm vm = make_structures_api_vm();
  load(vm, "m", collecting(R"(
    one = game.schematic{{0, 0, 0, 5, 134217727}}
    function calls(buf, pos)
      return {
        function() return game.stamp_schematic(one, pos) end,
        function() return game.stamp_schematic(one, pos, {turn = 3, domain = 'anywhere'}) end,
        function() return game.stamp_schematic(one, pos, {turn = 7}) end,
      }
    end)"));
  ASSERT_TRUE(generate(vm));
  EXPECT_EQ(refusals(vm, 3), (std::vector<std::string>{
                                 "\"no error: false\"", "\"no error: false\"",
                                 "\"stamp_schematic: `turn` is 0 to 3 quarter turns about the vertical, not 7\""}));
  // getmetatable answers the class name string, not a table.
  EXPECT_EQ(eval(vm, "m", "return getmetatable(one)"), "\"Vossik.Schematic\"");
  for (const char* fn : {"schematic", "schematic_shapes", "stamp_schematic"}) {
    EXPECT_EQ(eval(vm, "m", std::string("return type(game.") + fn + ")"), "\"function\"") << fn;
  }
}

TEST(StructuresBudget, HostileShapesAndScattersEndWithinTheBudget) {
  // The message expected whenever a generator runs past its instruction budget.
  const std::string budget = "mod `m` exceeded its instruction budget in on_generate";
  struct Case {
    const char* why;
    const char* body;     // runs in a generator
    std::string outcome;  // "ok" or the error's message
  };
  // Each case pins its own outcome. Very large radii, point counts and some scatter offsets run
  // out of budget. A NaN radius yields a shape that covers no cell. Offsets of -2^31 and 2^31 - 1,
  // and a structure 2^31 high, finish normally, while a sideways offset of 2^30 and a height of
  // 2^30 run out.
  const Case cases[] = {
      {"radius 10^6",
       "game.schematic_shapes{{kind = 'ellipsoid', material = 1, centre = {0, 0, 0}, radii = {1e6, 1e6, 1e6}}}",
       budget},
      {"radius 1e300",
       "game.schematic_shapes{{kind = 'path', material = 1, points = {{0, 0, 0, 1e300}, {1, 1, 1, 1}}}}", budget},
      {"infinite radius",
       "game.schematic_shapes{{kind = 'ellipsoid', material = 1, centre = {0, 0, 0}, radii = {math.huge, 1, 1}}}",
       budget},
      {"NaN radius: one cell's box, defined",
       "local ok, e = pcall(game.schematic_shapes, {{kind = 'ellipsoid', material = 1, centre = {0, 0, 0}, radii = {0/0, 1, 1}}}) "
       "assert(not ok and e:find('cover no cell'))",
       "ok"},
      {"10^6 path points",
       "local pt = {0, 0, 0, 1} local p = {pt, pt} "
       "while #p < 1000000 do table.move(p, 1, #p, #p + 1) end "
       "game.schematic_shapes{{kind = 'path', material = 1, points = p}}",
       budget},
      {"scatter with offsets of 2^30 sideways",
       "buf:scatter{depth = game.density{op = 'const', value = 1}, cell = 1, "
       "schematics = {game.schematic{{1073741824, 0, -1073741824, 1, 1}}}}",
       budget},
      {"scatter with offsets of -2^31 and 2^31 - 1",
       "buf:scatter{depth = game.density{op = 'const', value = 1}, cell = 1, "
       "schematics = {game.schematic{{-2147483648, 2147483647, -2147483648, 1, 1}}}}",
       "ok"},
      {"scatter with a structure 2^31 high",
       "buf:scatter{depth = game.density{op = 'y'}, cell = 64, "
       "schematics = {game.schematic{{0, 2147483647, 0, 1, 1}, {0, -100, 0, 1, 1}}}}",
       "ok"},
      {"scatter with a structure 2^30 high",
       "buf:scatter{depth = game.density{op = 'y'}, cell = 1, schematics = {game.schematic{{0, 1073741824, 0, 1, 1}}}}",
       budget},
  };
  // A budget of 2,000,000 instructions keeps these quick; the refusals are those of any budget.
  for (const Case& c : cases) {
    // A fresh VM per case, so no case inherits another's spent budget. 256 MiB keeps memory from
    // ending a case before the budget does.
    LuaVm vm = make_structures_api_vm(256 * MIB, 2'000'000);
    load(vm, "m", std::string("game.register_on_generate(function(buf, pos) ") + c.body + " end)");
    const auto g = generate(vm);
    // The outcome is "ok" on success, otherwise the error's message text.
    EXPECT_EQ(g ? std::string("ok") : g.error().message(), c.outcome) << c.why;
  }
  // A shape built at load: the mod fails to load.
  LuaVm vm = make_structures_api_vm();
  // An over-budget shape built while loading fails the load itself, and the message names init.lua
  // instead of on_generate.
  const auto loaded = vm.load_mod(
      "m", "game.schematic_shapes{{kind = 'ellipsoid', material = 1, centre = {0, 0, 0}, radii = {1e6, 1e6, 1}}}",
      "/nonexistent");
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error().message(), "mod `m` exceeded its instruction budget in init.lua");
}

TEST(StructuresBudget, RastersAndHoardedSchematicsRunIntoTheMemoryLimit) {
  struct Case {
    const char* why;
    const char* body;
  };
  const Case cases[] = {
      {"an oversized raster",
       "game.schematic_shapes{{kind = 'ellipsoid', material = 1, centre = {0, 0, 0}, radii = {60, 60, 60}}}"},
      {"a generator hoarding schematics",
       "kept = kept or {} for i = 1, 1000000 do kept[#kept + 1] = game.schematic{{i, 0, 0, 1, 1}, {0, i, 0, 1, 1}} end"},
  };
  for (const Case& c : cases) {
    // 16 MiB with an instruction budget out of reach, so memory is what ends each case.
    LuaVm vm = make_structures_api_vm(16 * MIB, 2'000'000'000);
    load(vm, "m", std::string("game.register_on_generate(function(buf, pos) ") + c.body + " end)");
    const auto g = generate(vm);
    ASSERT_FALSE(g) << c.why;
    // The failure must be OutOfMemory for mod `m` in on_generate, not a budget error.
    EXPECT_EQ(g.error(), ScriptError(ScriptError::OutOfMemory{"m", "on_generate"}))
        << c.why << ": " << g.error().debug();
    // After the failure, the host's recorded use stays within its limit.
    EXPECT_LE(vm.memory_used(), vm.memory_limit()) << c.why;
  }
}

}  // namespace
}  // namespace vossik_core::script::lua_vm
