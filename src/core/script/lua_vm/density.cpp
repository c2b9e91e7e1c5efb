// `game.density` and the methods of `Vossik.Density`.
#include "core/script/lua_vm/density.hpp"

#include <fmt/format.h>

#include <array>
#include <limits>
#include <optional>
#include <string>
#include <utility>

#include "core/coords.hpp"
#include "core/detgen/rng.hpp"
#include "core/script/budget.hpp"
#include "core/script/lua_vm.hpp"
#include "core/script/lua_vm/charges.hpp"
#include "core/script/lua_vm/map_handle.hpp"
#include "core/script/readers.hpp"

namespace vossik_core::script::lua_vm {

namespace dd = detgen::density;
using detgen::noise::FractalOptions;
using detgen::noise::Grid3;
using detgen::noise::Stretch;

namespace {

// Format text for an `op` this file does not know; its one `{}` takes the op name, and being a
// string_view rather than a literal it is formatted through fmt::runtime.
constexpr std::string_view NOT_AN_OPERATION =
    "`{}` is not a density operation. The list is: const, x, y, z, noise, abs, clamp, add, sub, mul, div, min, "
    "max — and it is short on purpose, because every one of them has to be in the deterministic float subset.";

// Compiles child `key` of a node whose op is `op`.
void compile_child(lua_State* L, int node, std::string_view op, std::string_view key, std::vector<dd::Op>& ops,
                   std::uint32_t depth) {
  // The child must be a table; anything else, nil included, raises naming both the op and the key,
  // e.g. "a `clamp` node needs a `a` field".
  if (binding::push_field(L, node, key) != LUA_TTABLE) {
    binding::raise(L, fmt::format("a `{}` node needs a `{}` field", op, key));
  }
  // The child, now on top, is compiled one level deeper, so its operations land in `ops` before
  // the caller appends its own op; popping it leaves the stack as it was on entry.
  compile_density(L, lua_gettop(L), ops, depth + 1);
  lua_pop(L, 1);
}

// The node's stretch: absent gives (1, 1, 1); strict otherwise.
Stretch read_stretch(lua_State* L, int node) {
  Stretch stretch;
  const int type = binding::push_field(L, node, "stretch");
  if (type == LUA_TNIL) {
    lua_pop(L, 1);
    return stretch;
  }
  if (type != LUA_TTABLE) binding::raise(L, "a noise node's `stretch` is a table: { x = 1, y = 4, z = 1 }");
  const int table = lua_gettop(L);
  const std::array<std::pair<const char*, float*>, 3> axes = {
      {{"x", &stretch.x}, {"y", &stretch.y}, {"z", &stretch.z}}};
  // Each axis is read as an optional number: a value that is not a number raises, and a missing
  // axis keeps its default, so { y = 4 } gives (1, 4, 1).
  for (const auto& [axis, out] : axes) {
    auto value = binding::field<std::optional<float>>(L, table, axis);
    if (!value) binding::raise(L, fmt::format("a noise node's `stretch.{}` is a number", axis));
    if (*value) *out = **value;
  }
  lua_pop(L, 1);
  return stretch;
}

std::uint64_t stream_of(lua_State* L, int node) {
  // An absent or unreadable `stream` is named "default"; the name is what gets hashed, so two
  // nodes with the same stream name share one stream.
  const std::string stream = binding::lenient<std::string>(L, node, "stream").value_or("default");
  return detgen::rng::name_hash(stream);
}

// An exact comparison, true for the (1, 1, 1) that read_stretch gives when `stretch` is absent;
// noise2 and contour nodes use it to refuse a stretch.
bool is_unit(const Stretch& s) { return s.x == 1.0f && s.y == 1.0f && s.z == 1.0f; }

// The "map" node: the map's current snapshot.
dd::MapSample map_sample(lua_State* L, int node) {
  // A table or nil raises here; userdata that is not a map is caught by to_block below.
  if (binding::push_field(L, node, "map") != LUA_TUSERDATA) {
    binding::raise(L, "a `map` node needs a `map` field holding a map");
  }
  auto block = handle::to_block<MapHandle>(L, -1);
  if (!block) binding::raise(L, "a `map` node's `map` field is not a map");
  // Starts as an error only so it can be declared outside the borrow's scope and assigned inside
  // it.
  std::expected<MapSnapshot, SnapshotError> snapshot = std::unexpected(SnapshotError::NoFiniteValues);
  {
    // The map is borrowed just for the snapshot call; the scope closes before the field is popped
    // and before any raise below.
    const handle::BorrowGuard<MapHandle, false> map(L, *block);
    snapshot = map->snapshot(L);
  }
  lua_pop(L, 1);
  // Out of memory raises the memory error; every other snapshot error gives the NO_FINITE_VALUES
  // message.
  if (!snapshot) {
    if (snapshot.error() == SnapshotError::OutOfMemory) handle::raise_out_of_memory(L);
    binding::raise(L, NO_FINITE_VALUES);
  }
  return dd::MapSample{std::move(snapshot->copy)};
}

// Walks the table at index 1 and compiles it. The walk stops once the list is longer than a
// program may be, so a table whose nodes share children cannot make it run for long.
dd::Density compile_spec(lua_State* L) {
  std::vector<dd::Op> ops;
  compile_density(L, 1, ops, 0);
  // Compilation checks the finished list as a whole, including a length past dd::MAX_OPERATIONS,
  // and its error message is raised as is.
  auto compiled = dd::Density::compile(std::move(ops));
  if (!compiled) binding::raise(L, compiled.error().message());
  return std::move(*compiled);
}

int density(lua_State* L) {
  if (lua_type(L, 1) != LUA_TTABLE) {
    binding::raise(L, binding::LuaError::bad_argument(1, {}, "density",
                                                      binding::LuaError::from_lua(binding::kind_name(L, 1), "table")));
  }
  // Drops extra arguments so the spec is the only value on the stack when compile_spec starts at
  // index 1.
  lua_settop(L, 1);
  handle::make(L, DensityHandle{compile_spec(L)});
  return 1;
}

// len() -> the number of operations
int op_count(lua_State* L) {
  const handle::Receiver<DensityHandle> self(L);
  // Counts compiled operations, not table nodes: { op = "add", a = { op = "x" }, b = { op = "y" }
  // } compiles to two Axis operations and an Add, length 3.
  binding::push(L, self->density.ops().size());
  return 1;
}

// at(x, y, z, seed) -> the value at one world point
int at(lua_State* L) {
  const handle::Receiver<DensityHandle> self(L);
  const auto x = binding::arg<float>(L, 2, "at");
  const auto y = binding::arg<float>(L, 3, "at");
  const auto z = binding::arg<float>(L, 4, "at");
  const auto seed = bits_from_lua(L, 5, "a seed");
  if (!seed) binding::raise(L, seed.error());
  // Charged as one sample before any evaluation is done.
  charge_evaluation(L, self->density, 1);
  float out = 0.0f;
  dd::Scratch scratch;
  // A 1×1×1 grid at (x, y, z) fills the single float `out`; a failed evaluation raises its message
  // instead of returning a value.
  if (auto done = self->density.evaluate_with(*seed, Grid3{1, 1, 1, x, y, z, 1.0f}, std::span<float>(&out, 1), scratch);
      !done) {
    binding::raise(L, done.error().message());
  }
  binding::push(L, out);
  return 1;
}

// bounds(pos) -> { low, high, all_solid, all_empty } over the chunk at pos
int bounds(lua_State* L) {
  const handle::Receiver<DensityHandle> self(L);
  if (lua_type(L, 2) != LUA_TTABLE) {
    binding::raise(L, binding::LuaError::bad_argument(2, {}, "bounds",
                                                      binding::LuaError::from_lua(binding::kind_name(L, 2), "table")));
  }
  std::array<std::int32_t, 3> chunk{};
  const std::array<const char*, 3> keys = {"x", "y", "z"};
  for (std::size_t i = 0; i < 3; ++i) {
    auto v = binding::field<std::int32_t>(L, 2, keys[i]);
    if (!v) binding::raise(L, v.error());
    chunk[i] = *v;
  }
  // The seed rides on `pos` itself; the pushed field is popped before the check so the stack stays
  // balanced.
  binding::push_field(L, 2, "seed");
  const auto seed = bits_from_lua(L, -1, "a seed");
  lua_pop(L, 1);
  if (!seed) {
    binding::raise(L,
                   "density:bounds wants the `pos` your generator was handed — it carries the world seed, and a "
                   "bound over a box cannot be computed without it");
  }
  charge_evaluation(L, self->density, 1);
  // Samples 16 points per axis from the chunk's corner: chunk coordinates are multiplied by 16
  // through coords::wrapping_mul, so chunk { x = -1, y = 0, z = 3 } starts at (-16, 0, 48).
  const Grid3 grid{16,
                   16,
                   16,
                   static_cast<float>(coords::wrapping_mul(chunk[0], 16)),
                   static_cast<float>(coords::wrapping_mul(chunk[1], 16)),
                   static_cast<float>(coords::wrapping_mul(chunk[2], 16)),
                   1.0f};
  const dd::Interval b = self->density.bounds(*seed, grid);
  lua_createtable(L, 0, 4);
  binding::push(L, b.low);
  lua_setfield(L, -2, "low");
  binding::push(L, b.high);
  lua_setfield(L, -2, "high");
  // Density above zero counts as solid, zero or below as empty: low 0.2 gives all_solid, high 0
  // gives all_empty, and low -0.5 with high 0.3 gives neither.
  binding::push(L, b.low > 0.0f);
  lua_setfield(L, -2, "all_solid");
  binding::push(L, b.high <= 0.0f);
  lua_setfield(L, -2, "all_empty");
  return 1;
}

constexpr std::array<handle::Method, 3> DENSITY_METHODS = {{
    {"len", &handle::method<op_count>},
    {"at", &handle::method<at>},
    {"bounds", &handle::method<bounds>},
}};

}  // namespace

FractalOptions density_noise_params(lua_State* L, int table) {
  table = lua_absindex(L, table);
  FractalOptions options;
  // An absent or unreadable option takes its default without raising: 4 octaves, frequency 0.02,
  // lacunarity 2, gain 0.5.
  options.octaves = binding::lenient<std::uint32_t>(L, table, "octaves").value_or(4);
  options.frequency = binding::lenient<float>(L, table, "frequency").value_or(0.02f);
  options.lacunarity = binding::lenient<float>(L, table, "lacunarity").value_or(2.0f);
  options.gain = binding::lenient<float>(L, table, "gain").value_or(0.5f);
  return options;
}

dd::Noise density_noise(lua_State* L, int node) {
  // Made absolute because the reads below push and pop fields; they run in a fixed order, options,
  // stream, stretch, then amplitude.
  node = lua_absindex(L, node);
  const FractalOptions options = density_noise_params(L, node);
  const std::uint64_t stream = stream_of(L, node);
  const Stretch stretch = read_stretch(L, node);
  const float amplitude = binding::lenient<float>(L, node, "amplitude").value_or(1.0f);
  return dd::Noise{amplitude, stretch, options, stream};
}

dd::Noise2 density_noise2(lua_State* L, int node) {
  const dd::Noise n = density_noise(L, node);
  // The whole noise node is read first, so an explicit { x = 1, y = 1, z = 1 } passes, since only
  // the values are checked.
  if (!is_unit(n.stretch)) binding::raise(L, "a `noise2` node takes no `stretch`; stretch is a `noise` option");
  return dd::Noise2{n.amplitude, n.options, n.stream};
}

void compile_density(lua_State* L, int node, std::vector<dd::Op>& ops, std::uint32_t depth) {
  node = lua_absindex(L, node);
  // The root is depth 0 and each child adds one, so a node at depth 64 still compiles and the
  // first at 65 raises.
  if (depth > MAX_DENSITY_DEPTH) {
    binding::raise(L, fmt::format("a density table may not nest more than {} deep", MAX_DENSITY_DEPTH));
  }
  // A list already longer than a program may be is refused by compilation; walking on would
  // only cost time (a table can name one child many times over).
  if (ops.size() > dd::MAX_OPERATIONS) return;
  // Each visit is charged before the node's fields are read, so a child named twice is charged
  // twice.
  budget::charge(L, charges::instructions_for(1, charges::DENSITY_NODE));
  luaL_checkstack(L, 8, "density table");
  const auto op = binding::lenient<std::string>(L, node, "op");
  if (!op) binding::raise(L, "every node in a density table needs an `op` field");
  const std::string_view o = *op;

  if (o == "x" || o == "y" || o == "z") {
    // The axis index is the letter's offset from 'x': x is 0, y is 1, z is 2.
    ops.emplace_back(dd::Axis{static_cast<std::uint8_t>(o[0] - 'x')});
  } else if (o == "const") {
    // Unlike the noise options, `value` is strict: a missing or non-number value raises.
    auto value = binding::field<float>(L, node, "value");
    if (!value) binding::raise(L, value.error());
    ops.emplace_back(dd::Const{*value});
  } else if (o == "noise") {
    ops.emplace_back(density_noise(L, node));
  } else if (o == "noise2") {
    ops.emplace_back(density_noise2(L, node));
  } else if (o == "contour") {
    const dd::Noise n = density_noise(L, node);
    bool is_signed = false;
    // `signed` may be absent, meaning false, or a boolean; any other type raises.
    const int type = binding::push_field(L, node, "signed");
    if (type == LUA_TBOOLEAN) {
      is_signed = lua_toboolean(L, -1) != 0;
    } else if (type != LUA_TNIL) {
      binding::raise(L, binding::LuaError::from_lua(binding::kind_name(L, -1), "boolean"));
    }
    lua_pop(L, 1);
    if (!is_unit(n.stretch)) binding::raise(L, "a `contour` node takes no `stretch`; stretch is a `noise` option");
    ops.emplace_back(dd::Contour{is_signed, n.options, n.stream});
  } else if (o == "map") {
    ops.emplace_back(map_sample(L, node));
  } else if (o == "abs") {
    compile_child(L, node, o, "a", ops, depth);
    ops.emplace_back(dd::Abs{});
  } else if (o == "clamp") {
    compile_child(L, node, o, "a", ops, depth);
    const float low = binding::lenient<float>(L, node, "low").value_or(-1.0f);
    const float high = binding::lenient<float>(L, node, "high").value_or(1.0f);
    ops.emplace_back(dd::Clamp{low, high});
  } else if (o == "add" || o == "sub" || o == "mul" || o == "div" || o == "min" || o == "max") {
    // `a` is compiled before `b`, so { op = "add", a = { op = "x" }, b = { op = "const", value = 2
    // } } becomes Axis 0, Const 2, Add.
    compile_child(L, node, o, "a", ops, depth);
    compile_child(L, node, o, "b", ops, depth);
    if (o == "add")
      ops.emplace_back(dd::Add{});
    else if (o == "sub")
      ops.emplace_back(dd::Sub{});
    else if (o == "mul")
      ops.emplace_back(dd::Mul{});
    else if (o == "div")
      ops.emplace_back(dd::Div{});
    else if (o == "min")
      ops.emplace_back(dd::Min{});
    else
      ops.emplace_back(dd::Max{});
  } else {
    binding::raise(L, fmt::format(fmt::runtime(NOT_AN_OPERATION), o));
  }
}

std::uint64_t evaluation_units(const dd::Density& d, std::uint64_t samples) {
  std::uint64_t per_sample = 0;
  // Each operation adds effective_octaves of its octave count, taken as 1 for operations without
  // fractal options; x, a 4-octave noise and add over 4096 samples give (2 × effective_octaves(1)
  // + effective_octaves(4)) × 4096.
  for (const dd::Op& op : d.ops()) {
    std::uint32_t octaves = 1;
    if (const auto* n = std::get_if<dd::Noise>(&op)) octaves = n->options.octaves;
    if (const auto* n = std::get_if<dd::Noise2>(&op)) octaves = n->options.octaves;
    if (const auto* n = std::get_if<dd::Contour>(&op)) octaves = n->options.octaves;
    per_sample += detgen::noise::effective_octaves(octaves);
  }
  return per_sample * samples;
}

void charge_evaluation(lua_State* L, const dd::Density& d, std::uint64_t samples) {
  const std::uint64_t units = charges::instructions_for(evaluation_units(d, samples), charges::SAMPLE_OCTAVE);
  // Adding the setup charge saturates at the largest value, so a huge evaluation is charged the
  // maximum instead of wrapping to a small sum.
  budget::charge(L, units > std::numeric_limits<std::uint64_t>::max() - charges::EVALUATION_SETUP
                        ? std::numeric_limits<std::uint64_t>::max()
                        : units + charges::EVALUATION_SETUP);
}

void LuaVm::install_density(lua_State* L, int game) {
  // Made absolute first, since pushing the function would shift a relative index such as -1 off
  // the `game` table.
  game = lua_absindex(L, game);
  lua_pushcfunction(L, &handle::method<density>);
  lua_setfield(L, game, "density");
}

}  // namespace vossik_core::script::lua_vm

namespace vossik_core::script::lua_vm::handle {

std::span<const Method> HandleType<DensityHandle>::methods() { return DENSITY_METHODS; }

}  // namespace vossik_core::script::lua_vm::handle
