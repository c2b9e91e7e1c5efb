// The density API of the generator scripting API: `game.density` walks a mod's nested
// table of operations once into a compiled program and hands back a `DensityHandle`
// (class `Vossik.Density`), which the buffer fills, `map:fill` and the mod itself use.
//
// The walk reads each node's keys in a fixed order and reports the first problem as a Lua
// error; unreadable noise options take their defaults. A `map` node takes the map's current
// snapshot, so later changes to the map never reach the program. A handle never changes.
//
// Native work is budgeted: evaluating a program charges the calling Lua call at
// charges::SAMPLE_OCTAVE per unit, a unit being one operation on one sample (a noise
// operation counting its octaves), plus charges::EVALUATION_SETUP; compiling charges
// charges::DENSITY_NODE per node.
#pragma once

#include <lua.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "core/detgen/density.hpp"
#include "core/script/lua_vm/handle.hpp"

namespace vossik_core::script::lua_vm {

// The deepest a density table may nest: the table passed in is depth 0, each child one deeper.
inline constexpr std::uint32_t MAX_DENSITY_DEPTH = 64;

struct DensityHandle {
  detgen::density::Density density;
};

// Appends the operations of the node at `node` (a table) to `ops`, in postfix order. Raises
// the first problem as a Lua error.
void compile_density(lua_State* L, int node, std::vector<detgen::density::Op>& ops, std::uint32_t depth);
// The `Noise` operation of a "noise" node, and the `Noise2` of a "noise2" node.
[[nodiscard]] detgen::density::Noise density_noise(lua_State* L, int node);
[[nodiscard]] detgen::density::Noise2 density_noise2(lua_State* L, int node);
// The four fractal options of a node or options table, each with its default.
[[nodiscard]] detgen::noise::FractalOptions density_noise_params(lua_State* L, int table);

// The work units of evaluating `d` over `samples` samples.
[[nodiscard]] std::uint64_t evaluation_units(const detgen::density::Density& d, std::uint64_t samples);
// Charges the running call's budget for evaluating `d` over `samples` samples; raises the
// budget error past the limit.
void charge_evaluation(lua_State* L, const detgen::density::Density& d, std::uint64_t samples);

}  // namespace vossik_core::script::lua_vm

namespace vossik_core::script::lua_vm::handle {

template <>
struct HandleType<DensityHandle> {
  static constexpr Tag tag = Tag::Density;
  static constexpr std::string_view name = "DensityHandle";
  static constexpr std::string_view class_name = "Vossik.Density";
  static std::span<const Method> methods();
  // Its own operations and plan; a map copy it reads is charged where it was made.
  static std::size_t native_bytes(const DensityHandle& h) { return h.density.heap_bytes(); }
};

}  // namespace vossik_core::script::lua_vm::handle
