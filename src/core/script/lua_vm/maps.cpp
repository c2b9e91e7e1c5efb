// `game.map` and the ten methods of `Vossik.Map`.
//
// Every method converts its arguments and reads its option tables (whose metamethods may
// run Lua) before it takes the map's lock, and releases the lock before it raises: no lock
// is held while Lua code runs. Work over the samples is charged to the call's budget first.
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <optional>
#include <string>

#include "core/detgen/map.hpp"
#include "core/script/budget.hpp"
#include "core/script/lua_vm.hpp"
#include "core/script/lua_vm/call_meter.hpp"
#include "core/script/lua_vm/charges.hpp"
#include "core/script/lua_vm/density.hpp"
#include "core/script/lua_vm/map_handle.hpp"
#include "core/script/lua_vm/streams.hpp"
#include "core/script/readers.hpp"

namespace vossik_core::script::lua_vm {

namespace {

using detgen::map::Map;
using detgen::map::MapError;

// Used when the spec leaves out `side` or `scale`; a default map of side 256 has 256 × 256 = 65536
// samples.
constexpr std::uint32_t DEFAULT_SIDE = 256;
constexpr std::uint32_t DEFAULT_SCALE = 16;

// Charges `samples` samples of a simple pass.
void charge_samples(lua_State* L, std::uint64_t samples) {
  // Charging can raise, so every caller does it before taking the map's lock.
  budget::charge(L, charges::instructions_for(samples, charges::MAP_SAMPLE));
}

// Holds `samples` floats of scratch on the host's memory account until the meter is dropped.
void hold_samples(CallMeter& meter, std::uint64_t samples) { meter.hold(samples * sizeof(float)); }

// Takes the lock only long enough to read `side` and releases it on return, so a caller can charge
// its budget before taking its own lock. The product is formed in 64 bits so that two 32-bit sides
// cannot overflow; for example, side 256 gives 65536.
std::uint64_t sample_count(const MapHandle& h) {
  const LockedMap m = h.locked();
  return std::uint64_t{m->side} * m->side;
}

// game.map(spec), bound to the mod id in upvalue 1.
int game_map(lua_State* L) {
  // Only `name` is required; the lenient readers fall back to the defaults or to origin 0 when a
  // field is missing or unreadable.
  binding::check_table_arg(L, 1, "map");
  auto name = binding::field<std::string>(L, 1, "name");
  if (!name) binding::raise(L, "game.map: missing required field `name`");
  const std::uint32_t side = binding::lenient<std::uint32_t>(L, 1, "side").value_or(DEFAULT_SIDE);
  const std::uint32_t scale = binding::lenient<std::uint32_t>(L, 1, "scale").value_or(DEFAULT_SCALE);
  const std::int32_t origin_x = binding::lenient<std::int32_t>(L, 1, "origin_x").value_or(0);
  const std::int32_t origin_z = binding::lenient<std::int32_t>(L, 1, "origin_z").value_or(0);

  // Upvalue 1 is the mod id that `install_map` binds to the closure.
  std::size_t mod_len = 0;
  const char* mod = lua_tolstring(L, lua_upvalueindex(1), &mod_len);
  // The key is built from both the mod id and the map's name.
  const std::string key = map_key(std::string_view(mod, mod_len), *name);
  binding::push_named(L, "vossik.maps");
  const int maps = lua_gettop(L);
  binding::push(L, key);
  // A raw lookup, so no metamethod on the maps table runs.
  lua_rawget(L, maps);
  // A stored handle is reused only when all four settings match; the settings are read under the
  // lock, and the lock is released before a new handle is made.
  if (auto found = handle::to_block<MapHandle>(L, -1)) {
    const handle::BorrowGuard<MapHandle, false> h(L, *found);
    bool same = false;
    {
      const LockedMap m = h->locked();
      same = m->side == side && m->scale == scale && m->origin_x == origin_x && m->origin_z == origin_z;
    }
    if (same) {
      // The caller gets a new handle built from a copy of the stored `MapHandle`.
      MapHandle copy = *h;
      handle::make(L, std::move(copy));
      return 1;
    }
  }
  // Pops the lookup result. From here the entry was missing, was not a map, or had other settings,
  // and it is replaced below.
  lua_pop(L, 1);
  // The ranges are checked only for a new map, and before charging, so the charge below is bounded
  // by MAX_SIDE². A reused map skips these checks.
  if (side < 1 || side > detgen::map::MAX_SIDE) binding::raise(L, MapError::side_out_of_range(side).message());
  if (scale == 0) binding::raise(L, MapError(MapError::Kind::ScaleBelowOne).message());

  charge_samples(L, std::uint64_t{side} * side);
  Map m;
  m.side = side;
  m.scale = scale;
  m.origin_x = origin_x;
  m.origin_z = origin_z;
  // A new map starts with every sample at zero.
  m.samples.assign(std::size_t{side} * side, 0.0f);
  // `create` answers nothing when it cannot allocate, and that becomes an out-of-memory Lua error.
  auto made = MapHandle::create(L, std::move(m), true);
  if (!made) handle::raise_out_of_memory(L);
  handle::make(L, std::move(*made));
  // Stores the new handle under the key, overwriting a stale entry with other settings; the copy
  // pushed at -2 leaves the handle itself on top as the return value.
  binding::push(L, key);
  lua_pushvalue(L, -2);
  lua_rawset(L, maps);
  return 1;
}

// side() -> samples a side
int side(lua_State* L) {
  // A shared receiver is enough here, because side() and scale() only read.
  const handle::Receiver<MapHandle> self(L);
  std::uint32_t s = 0;
  {
    const LockedMap m = self->locked();
    s = m->side;
  }
  binding::push(L, s);
  return 1;
}

// scale() -> blocks a sample
int scale(lua_State* L) {
  const handle::Receiver<MapHandle> self(L);
  std::uint32_t s = 0;
  {
    const LockedMap m = self->locked();
    s = m->scale;
  }
  binding::push(L, s);
  return 1;
}

// noise(options): refills the map from fractal noise
int noise(lua_State* L) {
  // Methods that change the samples take an exclusive receiver.
  handle::ExclusiveReceiver<MapHandle> self(L);
  binding::check_table_arg(L, 2, "noise");
  // Every option is read before the lock is taken, because reading a field can run a metamethod.
  const detgen::noise::FractalOptions options = density_noise_params(L, 2);
  const float amplitude = binding::lenient<float>(L, 2, "amplitude").value_or(1.0f);
  const std::uint64_t seed = seed_in(L, 2, "seed");
  const std::uint64_t samples = sample_count(*self);
  // The cost grows with both the sample count and the effective octave count.
  budget::charge(L, charges::instructions_for(samples * detgen::noise::effective_octaves(options.octaves),
                                              charges::SAMPLE_OCTAVE));
  CallMeter meter(L);
  // This holds side² × 4 bytes, for example 262144 bytes for a 256-sided map.
  hold_samples(meter, samples);  // the fresh samples, until they replace the old
  const LockedMap m = self->locked();
  m->noise(seed, options, amplitude);
  return 0;
}

// fill(density, options): every sample becomes the density's value on one plane
int fill(lua_State* L) {
  handle::ExclusiveReceiver<MapHandle> self(L);
  auto block = handle::to_block<DensityHandle>(L, 2);
  if (!block) binding::raise(L, "map:fill wants a density, from game.density");
  const handle::BorrowGuard<DensityHandle, false> d(L, *block);
  float y = 0.0f;
  std::uint64_t seed = 0;
  // The options table is optional; without it, the plane is y 0 and the seed is 0.
  if (!lua_isnoneornil(L, 3)) {
    binding::check_table_arg(L, 3, "fill");
    auto read = binding::field<std::optional<float>>(L, 3, "y");
    if (!read) binding::raise(L, read.error());
    y = read->value_or(0.0f);
    seed = seed_in(L, 3, "seed");
  }
  charge_evaluation(L, d->density, sample_count(*self));
  std::optional<std::string> failed;
  {
    const LockedMap m = self->locked();
    // The version is raised before evaluating, so it changes even when the evaluation fails.
    m->version += 1;
    // The grid is one layer of side × 1 × side points at height `y`, starting at the map's origin
    // and spaced `scale` apart.
    const detgen::noise::Grid3 grid{m->side,
                                    1,
                                    m->side,
                                    static_cast<float>(m->origin_x),
                                    y,
                                    static_cast<float>(m->origin_z),
                                    static_cast<float>(m->scale)};
    detgen::density::Scratch scratch;
    // Only the message is kept, so that the raise below happens after the lock is released.
    if (auto done = d->density.evaluate_with(seed, grid, m->samples, scratch); !done) failed = done.error().message();
  }
  if (failed) binding::raise(L, *failed);
  return 0;
}

// offset(by), scale_by(by), clamp(low, high): one rounding a sample, in index order.
int offset(lua_State* L) {
  handle::ExclusiveReceiver<MapHandle> self(L);
  const auto by = binding::arg<float>(L, 2, "offset");
  charge_samples(L, sample_count(*self));
  const LockedMap m = self->locked();
  for (float& s : m->samples) s = s + by;
  m->version += 1;
  return 0;
}

int scale_by(lua_State* L) {
  handle::ExclusiveReceiver<MapHandle> self(L);
  const auto by = binding::arg<float>(L, 2, "scale_by");
  charge_samples(L, sample_count(*self));
  const LockedMap m = self->locked();
  for (float& s : m->samples) s = s * by;
  m->version += 1;
  return 0;
}

int clamp(lua_State* L) {
  handle::ExclusiveReceiver<MapHandle> self(L);
  const auto low = binding::arg<float>(L, 2, "clamp");
  const auto high = binding::arg<float>(L, 3, "clamp");
  // Written as a negation so that a NaN bound is also refused: `clamp(0/0, 1)` raises, because
  // every comparison with NaN is false.
  if (!(low <= high)) {
    binding::raise(L, fmt::format("map:clamp: `low` and `high` are numbers with `low` at most `high`, not {} and {}",
                                  float_text(low), float_text(high)));
  }
  charge_samples(L, sample_count(*self));
  const LockedMap m = self->locked();
  for (float& s : m->samples) {
    // A NaN sample stays NaN: `low > NaN` is false, so t is NaN, and `high < NaN` is false, so s
    // keeps t.
    const float t = low > s ? low : s;
    s = high < t ? high : t;
  }
  m->version += 1;
  return 0;
}

// blur(radius): a box blur of `radius` samples
int blur(lua_State* L) {
  handle::ExclusiveReceiver<MapHandle> self(L);
  const auto radius = binding::arg<std::uint32_t>(L, 2, "blur");
  // Two passes of 2·radius + 1 additions a sample; a refused radius costs nothing.
  const std::uint64_t samples = sample_count(*self);
  CallMeter meter(L);
  // Only a radius from 1 up to one below the sample count is charged and held. For example, 16
  // samples with radius 2 charges 16 × 2 × 5 = 160 samples and holds 32 floats. Any other radius
  // goes to `blur` uncharged.
  if (radius >= 1 && std::uint64_t{radius} < samples) {
    charge_samples(L, samples * 2 * (2 * std::uint64_t{radius} + 1));
    hold_samples(meter, 2 * samples);  // the two passes' sums
  }
  std::optional<std::string> failed;
  {
    const LockedMap m = self->locked();
    if (auto done = m->blur(radius); !done) failed = done.error().message();
  }
  if (failed) binding::raise(L, *failed);
  return 0;
}

// combine(other, how)
int combine(lua_State* L) {
  handle::ExclusiveReceiver<MapHandle> self(L);
  const auto how = binding::arg<std::string>(L, 3, "combine");
  detgen::map::CombineOp op{};
  // `how` is parsed before the other map is borrowed, so an unknown word raises without touching
  // either map.
  if (how == "add")
    op = detgen::map::CombineOp::Add;
  else if (how == "mul")
    op = detgen::map::CombineOp::Mul;
  else if (how == "min")
    op = detgen::map::CombineOp::Min;
  else if (how == "max")
    op = detgen::map::CombineOp::Max;
  else
    binding::raise(L, fmt::format("`{}` is not a way to combine two maps. The list is: add, mul, min, max.", how));
  const handle::Borrow<MapHandle> other(L, 2, "combine");
  // The identity of the underlying map is compared, so two handles to one map are refused too.
  if (other->map == self->map) binding::raise(L, "a map cannot be combined with itself; use scale_by or offset");
  // The charge is twice the larger sample count, whichever map is bigger.
  charge_samples(L, 2 * std::max(sample_count(*self), sample_count(*other)));
  CallMeter meter(L);
  hold_samples(meter, sample_count(*other));  // the copy of the other map
  Map copy;
  {
    const LockedMap o = other->locked();
    // The other map is copied under its own lock, which is released before this map's lock is
    // taken, so the two locks are never held together.
    copy = *o;
  }
  std::optional<std::string> failed;
  {
    const LockedMap m = self->locked();
    if (auto done = m->combine(copy, op); !done) failed = done.error().message();
  }
  if (failed) binding::raise(L, *failed);
  return 0;
}

// heightmap(pos) -> the chunk column's heights
int heightmap(lua_State* L) {
  const handle::Receiver<MapHandle> self(L);
  binding::check_table_arg(L, 2, "heightmap");
  auto x = binding::field<std::int32_t>(L, 2, "x");
  if (!x) binding::raise(L, x.error());
  auto z = binding::field<std::int32_t>(L, 2, "z");
  if (!z) binding::raise(L, z.error());
  // A fixed 256 entries is charged whatever the map's side.
  charge_samples(L, 256);
  Heightmap out;
  out.heights.resize(256);
  {
    const LockedMap m = self->locked();
    const detgen::map::Heights h = m->heightmap(*x, *z);
    // The heights are copied out under the lock, so the returned `Heightmap` shares nothing with
    // the map.
    std::copy(h.begin(), h.end(), out.heights.begin());
  }
  handle::make(L, std::move(out));
  return 1;
}

// This is the table that `HandleType<MapHandle>::methods` serves.
constexpr std::array<handle::Method, 10> MAP_METHODS = {{
    {"side", &handle::method<side>},
    {"scale", &handle::method<scale>},
    {"noise", &handle::method<noise>},
    {"fill", &handle::method<fill>},
    {"offset", &handle::method<offset>},
    {"scale_by", &handle::method<scale_by>},
    {"clamp", &handle::method<clamp>},
    {"blur", &handle::method<blur>},
    {"combine", &handle::method<combine>},
    {"heightmap", &handle::method<heightmap>},
}};

}  // namespace

void LuaVm::install_map(lua_State* L, int game, std::string_view mod_id) {
  // The index is made absolute first, because the pushes below would shift a relative index.
  game = lua_absindex(L, game);
  binding::push(L, mod_id);
  lua_pushcclosure(L, &handle::method<game_map>, 1);
  lua_setfield(L, game, "map");
}

}  // namespace vossik_core::script::lua_vm

namespace vossik_core::script::lua_vm::handle {

std::span<const Method> HandleType<MapHandle>::methods() { return MAP_METHODS; }

}  // namespace vossik_core::script::lua_vm::handle
