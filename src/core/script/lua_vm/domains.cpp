// `game.register_domain`: a simulation space of its own, a sparse one or a template for
// run-time instances, with an optional generator; and the read-back of every domain as a
// `domain::Spec` for the server's domain registry.
#include <fmt/format.h>
#include <lauxlib.h>

#include <algorithm>
#include <array>
#include <cmath>

#include "core/num.hpp"
#include "core/script/binding.hpp"
#include "core/script/lua_vm.hpp"
#include "core/script/lua_vm/blocks.hpp"
#include "core/script/lua_vm/registration.hpp"
#include "core/script/readers.hpp"

namespace vossik_core::script::lua_vm {

namespace {

// The accepted key set handed to check_spec_fields for a domain spec.
constexpr std::array<std::string_view, 6> DOMAIN_FIELDS = {"id", "kind", "scale", "position", "instanced", "generator"};

// Validates the spec table at index 1 and stores its record under the mod-qualified id in the
// registry table "vossik.domains". Every rejection raises a Lua error, and the function returns no
// values to Lua. The duplicate check comes before the generator is stored, so a rejected duplicate
// leaves no generator registered.
int register_domain(lua_State* L, const std::string& mod) {
  expect_spec(L, "register_domain");
  check_window(L, mod);
  // The id is read before the field check so that the error prefix can name the domain.
  auto written = binding::field<std::string>(L, 1, "id");
  if (!written) raise_text(L, "register_domain: missing required field `id`");
  check_spec_fields(L, 1, DOMAIN_FIELDS, fmt::format("register_domain(\"{}\"): ", *written));
  auto qualified = qualify_id(mod, *written);
  if (!qualified) raise_text(L, qualified.error());
  const std::string& id = *qualified;

  const std::string kind = binding::field<std::string>(L, 1, "kind").value_or("voxel");
  if (kind != "voxel" && kind != "sparse") {
    raise_text(L, fmt::format("register_domain(\"{}\"): `kind` is \"voxel\" or \"sparse\", not \"{}\"", id, kind));
  }
  const double scale = binding::field<double>(L, 1, "scale").value_or(1.0);
  // Zero, negatives, infinities and NaN are all rejected; an absent scale becomes 1.0.
  if (!std::isfinite(scale) || !(scale > 0.0)) {
    raise_text(L, fmt::format("register_domain(\"{}\"): `scale` must be a positive number", id));
  }
  lua_getfield(L, 1, "instanced");
  // Any truthy value counts as instanced; only nil and false give false.
  const bool instanced = lua_toboolean(L, -1) != 0;
  lua_pop(L, 1);
  auto position = universal_position(L, 1, fmt::format("register_domain(\"{}\")", id));
  if (!position) raise_text(L, position.error());
  lua_getfield(L, 1, "generator");
  // The generator slot is kept by absolute index because later pushes move the top. A value that
  // is not a function is treated as no generator, not as an error.
  const int generator = lua_gettop(L);
  const bool has_generator = lua_type(L, generator) == LUA_TFUNCTION;
  if (has_generator && kind == "sparse") {
    raise_text(
        L, fmt::format("register_domain(\"{}\"): a sparse domain holds no voxels, so a generator would never run", id));
  }

  push_registry_table(L, "vossik.domains");
  const int domains = lua_gettop(L);
  binding::push(L, id);
  // lua_rawget pushes whatever the id maps to, and a non-nil value means the id is already taken.
  if (lua_rawget(L, domains) != LUA_TNIL) {
    raise_text(
        L, fmt::format("register_domain(\"{}\"): already registered; a second registration would silently replace the "
                       "first",
                       id));
  }
  lua_pop(L, 1);

  // The function goes under a per-id registry name, and "vossik.domain_generators" records which
  // mod owns it, keyed by id.
  if (has_generator) {
    lua_pushvalue(L, generator);
    binding::set_named(L, "vossik.domain_generate." + id);
    push_registry_table(L, "vossik.domain_generators");
    binding::push(L, id);
    binding::push(L, mod);
    lua_rawset(L, -3);
    lua_pop(L, 1);
  }

  // The id key and the record are left on the stack for the lua_rawset into `domains` below. The
  // record holds kind, scale, instanced and an optional position, but not the generator.
  binding::push(L, id);
  lua_createtable(L, 0, 6);
  binding::push(L, kind);
  lua_setfield(L, -2, "kind");
  lua_pushnumber(L, scale);
  lua_setfield(L, -2, "scale");
  lua_pushboolean(L, instanced ? 1 : 0);
  lua_setfield(L, -2, "instanced");
  // The outer layer of `position` carried any error; the inner optional is empty when no position
  // was given.
  if (*position) {
    // Kept as floats: positions beyond 2^53 come back rounded, as stored worlds expect.
    static constexpr std::array<const char*, 3> AXES = {"position_x", "position_y", "position_z"};
    for (std::size_t i = 0; i < 3; ++i) {
      lua_pushnumber(L, static_cast<lua_Number>((**position)[i]));
      lua_setfield(L, -2, AXES[i]);
    }
  }
  lua_rawset(L, domains);
  return 0;
}

}  // namespace

void LuaVm::install_domain_registration(lua_State* L, std::string_view mod_id, int game) {
  // Made absolute because push_closure moves the top and would shift a relative `game` index.
  game = lua_absindex(L, game);
  // Each mod gets its own closure holding a copy of its id, so ids are qualified with that mod.
  binding::push_closure(L, [mod = std::string(mod_id)](lua_State* s) { return register_domain(s, mod); });
  lua_setfield(L, game, "register_domain");
}

// Records whose key is not a string, whose value is not a table, or which lack kind or scale are
// skipped. Any kind other than "sparse" maps to voxel.
std::vector<std::pair<std::string, domain::Spec>> LuaVm::registered_domains() {
  std::vector<std::pair<std::string, domain::Spec>> out;
  (void)read_armed([&](lua_State* L) {
    if (binding::push_named(L, "vossik.domains") != LUA_TTABLE) return;
    const int domains = lua_gettop(L);
    lua_pushnil(L);
    while (lua_next(L, domains) != 0) {
      auto id = binding::from_lua<std::string>(L, -2);
      if (!id || lua_type(L, -1) != LUA_TTABLE) {
        lua_pop(L, 1);
        continue;
      }
      const int record = lua_gettop(L);
      auto kind = binding::field<std::string>(L, record, "kind");
      auto scale = binding::field<double>(L, record, "scale");
      if (kind && scale) {
        domain::Spec spec;
        spec.kind = *kind == "sparse" ? domain::Kind::sparse : domain::Kind::voxel;
        spec.scale = *scale;
        lua_getfield(L, record, "instanced");
        spec.instanced = lua_toboolean(L, -1) != 0;
        lua_pop(L, 1);
        auto x = binding::field<double>(L, record, "position_x");
        auto y = binding::field<double>(L, record, "position_y");
        auto z = binding::field<double>(L, record, "position_z");
        // A position is set only when all three axes are present. saturating_cast clamps doubles
        // outside the int64 range to its bounds.
        if (x && y && z) {
          spec.position =
              domain::UniversalPos{num::saturating_cast<std::int64_t>(*x), num::saturating_cast<std::int64_t>(*y),
                                   num::saturating_cast<std::int64_t>(*z)};
        }
        out.emplace_back(std::move(*id), spec);
      }
      lua_pop(L, 1);
    }
  });
  // lua_next visits keys in an unspecified order, so sorting by id makes the result deterministic.
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  return out;
}

}  // namespace vossik_core::script::lua_vm
