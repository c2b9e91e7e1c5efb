// `game.rng_stream`, `game.noise_heightmap`, `game.flat_heightmap` and the methods of their
// handles.
#include "core/script/lua_vm/streams.hpp"

#include <array>
#include <optional>
#include <string>

#include "core/coords.hpp"
#include "core/detgen/noise.hpp"
#include "core/num.hpp"
#include "core/script/budget.hpp"
#include "core/script/lua_vm/charges.hpp"
#include "core/script/lua_vm/density.hpp"
#include "core/script/readers.hpp"

namespace vossik_core::script::lua_vm {

namespace {

using detgen::noise::FractalOptions;

// x, y and z of the position table at `table`, each required.
std::array<std::int32_t, 3> chunk_of(lua_State* L, int table) {
  std::array<std::int32_t, 3> out{};
  const std::array<const char*, 3> keys = {"x", "y", "z"};
  for (std::size_t i = 0; i < 3; ++i) {
    auto v = binding::field<std::int32_t>(L, table, keys[i]);
    if (!v) binding::raise(L, v.error());
    out[i] = *v;
  }
  return out;
}

// below(bound) -> an integer in 0..bound-1, 0 for bound 0
int below(lua_State* L) {
  handle::ExclusiveReceiver<StreamHandle> self(L);
  const auto bound = binding::arg<std::uint64_t>(L, 2, "below");
  binding::push(L, self->rng.below(bound));
  return 1;
}

// next_bool() -> a boolean
int next_bool(lua_State* L) {
  handle::ExclusiveReceiver<StreamHandle> self(L);
  binding::push(L, self->rng.next_bool());
  return 1;
}

// len() -> the number of columns
int column_count(lua_State* L) {
  const handle::Receiver<Heightmap> self(L);
  binding::push(L, self->heights.size());
  return 1;
}

constexpr std::array<handle::Method, 2> STREAM_METHODS = {{
    {"below", &handle::method<below>},
    {"next_bool", &handle::method<next_bool>},
}};
constexpr std::array<handle::Method, 1> HEIGHTMAP_METHODS = {{
    {"len", &handle::method<column_count>},
}};

}  // namespace

std::uint64_t seed_in(lua_State* L, int table, std::string_view key) {
  table = lua_absindex(L, table);
  binding::push(L, key);
  if (lua_gettable(L, table) == LUA_TNIL) {
    lua_pop(L, 1);
    return 0;
  }
  const auto seed = bits_from_lua(L, -1, "a seed");
  lua_pop(L, 1);
  if (!seed) binding::raise(L, seed.error());
  return *seed;
}

int rng_stream(lua_State* L) {
  binding::check_table_arg(L, 1, "rng_stream");
  // The name is copied and hashed byte by byte: paid before either.
  if (lua_type(L, 2) == LUA_TSTRING) budget::charge(L, charges::instructions_for(lua_rawlen(L, 2), charges::NAME_BYTE));
  const auto name = binding::arg<std::string>(L, 2, "rng_stream");
  const auto [x, y, z] = chunk_of(L, 1);
  const std::uint64_t seed = seed_in(L, 1, "seed");
  handle::make(L, StreamHandle{detgen::rng::StreamRng(seed, x, y, z, std::string_view(name))});
  return 1;
}

int noise_heightmap(lua_State* L) {
  binding::check_table_arg(L, 1, "noise_heightmap");
  binding::check_table_arg(L, 2, "noise_heightmap");
  const auto chunk = chunk_of(L, 1);
  const std::uint64_t seed = seed_in(L, 1, "seed");
  const FractalOptions options = density_noise_params(L, 2);
  const float amplitude = binding::lenient<float>(L, 2, "amplitude").value_or(6.0f);
  const std::int32_t base = binding::lenient<std::int32_t>(L, 2, "base").value_or(0);

  budget::charge(L, charges::instructions_for(256 * std::uint64_t{detgen::noise::effective_octaves(options.octaves)},
                                              charges::SAMPLE_OCTAVE) +
                        charges::EVALUATION_SETUP);
  std::array<float, 256> samples{};
  const detgen::noise::Grid2 grid{16,
                                  16,
                                  static_cast<float>(coords::wrapping_mul(chunk[0], 16)),
                                  static_cast<float>(coords::wrapping_mul(chunk[2], 16)),
                                  1.0f,
                                  1.0f};
  if (auto done = detgen::noise::fill_2d(seed, grid, options, samples); !done)
    binding::raise(L, done.error().message());
  Heightmap map;
  map.heights.resize(256);
  for (std::size_t i = 0; i < 256; ++i) {
    const float product = samples[i] * amplitude;
    const auto height = num::saturating_cast<std::int32_t>(product);
    map.heights[i] = static_cast<std::int32_t>(static_cast<std::uint32_t>(height) + static_cast<std::uint32_t>(base));
  }
  handle::make(L, std::move(map));
  return 1;
}

int flat_heightmap(lua_State* L) {
  const auto height = binding::arg<std::int32_t>(L, 1, "flat_heightmap");
  handle::make(L, Heightmap{std::vector<std::int32_t>(256, height)});
  return 1;
}

}  // namespace vossik_core::script::lua_vm

namespace vossik_core::script::lua_vm::handle {

std::span<const Method> HandleType<StreamHandle>::methods() { return STREAM_METHODS; }
std::span<const Method> HandleType<Heightmap>::methods() { return HEIGHTMAP_METHODS; }

}  // namespace vossik_core::script::lua_vm::handle
