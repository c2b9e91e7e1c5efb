// `game.emit_particles` and `game.show_over`: bursts of particles around a point and badges
// over an entity, read, clamped and handed to the particle access object.
#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "core/particle/access.hpp"
#include "core/script/budget.hpp"
#include "core/script/lua_vm.hpp"
#include "core/script/lua_vm/call_meter.hpp"
#include "core/script/lua_vm/effects.hpp"
#include "core/script/lua_vm/registration.hpp"
#include "core/script/readers.hpp"

namespace vossik_core::script::lua_vm {

using effects::need;
using effects::or_default;

// Reads the spec table at `spec` into a particle request. The `pos` field must be a table: the
// point and the domain both come from it. `count` defaults to 8 and `radius` to 32. The request
// then passes through particle::sanitise before it is returned.
particle::ParticleRequest particle_request(lua_State* L, int spec) {
  // Made absolute because lua_getfield below pushes onto the stack, which would shift a negative
  // index.
  spec = lua_absindex(L, spec);
  // lua_getfield pushes the field whatever its type, so `pos` sits on the stack from here until
  // the pop at the end.
  if (lua_getfield(L, spec, "pos") != LUA_TTABLE) raise_text(L, "emit_particles needs a `pos` table");
  const int pos = lua_gettop(L);
  particle::ParticleRequest request;
  request.burst = burst_of(L, spec, "emit_particles");
  request.burst.position = effects::point_of(L, pos);
  const std::int64_t count = or_default<std::int64_t>(L, spec, "count", 8);
  // Clamped in 64 bits before the narrowing cast, so 100000 becomes 65535 rather than wrapping,
  // and -3 becomes 0.
  request.burst.count = static_cast<std::uint16_t>(std::clamp<std::int64_t>(count, 0, 65535));
  auto domain = domain_of(L, pos);
  if (!domain) raise_text(L, domain.error());
  request.domain = std::move(*domain);
  request.radius = or_default<float>(L, spec, "radius", 32);
  request.player = player_field(L, spec, "emit_particles");
  // Pops the `pos` table pushed by lua_getfield above.
  lua_pop(L, 1);
  return particle::sanitise(std::move(request));
}

// Reads the entity id at `entity` and the badge spec at `spec`. Each number falls back to its
// default when it is absent, and the three floats also fall back when they are not finite. `count`
// is clamped to 0..255 and then to MAX_ICONS, `seconds` to 0..30, `size` to 0..4 and `radius` to
// 0..128.
particle::BadgeRequest badge_request(lua_State* L, int entity, int spec) {
  spec = lua_absindex(L, spec);
  auto bits = bits_from_lua(L, entity, "an entity id");
  if (!bits) raise_text(L, bits.error());
  particle::BadgeRequest request;
  particle::Badge& badge = request.badge;
  badge.entity = *bits;
  badge.colour = effects::colour_bytes_of(L, spec, "show_over");
  const std::int64_t count = or_default<std::int64_t>(L, spec, "count", 1);
  // Clamping before the cast keeps 300 from wrapping to 44; std::min then lowers it to
  // particle::MAX_ICONS.
  badge.count = std::min(static_cast<std::uint8_t>(std::clamp<std::int64_t>(count, 0, 255)), particle::MAX_ICONS);
  auto picture = content_hash(L, spec, "picture");
  if (!picture) raise_text(L, picture.error());
  badge.picture = *picture;
  const float seconds = or_default<float>(L, spec, "seconds", 2);
  const float size = or_default<float>(L, spec, "size", 0.4F);
  const float radius = or_default<float>(L, spec, "radius", 32);
  request.player = player_field(L, spec, "show_over");
  // std::clamp passes NaN through unchanged, so non-finite values take the default instead; +inf
  // also gives 2, not 30.
  badge.seconds = std::isfinite(seconds) ? std::clamp(seconds, 0.0F, 30.0F) : 2.0F;
  badge.size = std::isfinite(size) ? std::clamp(size, 0.0F, 4.0F) : 0.4F;
  request.radius = std::isfinite(radius) ? std::clamp(radius, 0.0F, 128.0F) : 32.0F;
  return request;
}

// Sets `game.emit_particles` and `game.show_over`. Each closure shares `slot`, charges SPEC_CALL,
// builds its request, and returns how many were told. That count is 0 when the slot holds no
// access, and it is charged through charge_messages.
void LuaVm::install_particles(lua_State* L, int game, const std::shared_ptr<vm::AccessSlot<particle::Access>>& slot) {
  game = lua_absindex(L, game);
  binding::push_closure(L, [slot](lua_State* s) {
    budget::charge(s, charges::SPEC_CALL);
    expect_spec(s, "emit_particles");
    const particle::ParticleRequest request = particle_request(s, 1);
    const std::shared_ptr<particle::Access> access = slot->get();
    const std::uint32_t told = access ? access->emit(request) : 0;
    charge_messages(s, told, 0);
    lua_pushinteger(s, told);
    return 1;
  });
  lua_setfield(L, game, "emit_particles");
  binding::push_closure(L, [slot](lua_State* s) {
    budget::charge(s, charges::SPEC_CALL);
    // Argument 2 is checked here, because badge_request reads it as a table without checking;
    // argument 1 is checked by bits_from_lua.
    if (lua_type(s, 2) != LUA_TTABLE) {
      binding::raise(s, binding::LuaError::bad_argument(
                            2, {}, "show_over", binding::LuaError::from_lua(binding::kind_name(s, 2), "table")));
    }
    const particle::BadgeRequest request = badge_request(s, 1, 2);
    const std::shared_ptr<particle::Access> access = slot->get();
    const std::uint32_t told = access ? access->show_over(request) : 0;
    charge_messages(s, told, 0);
    lua_pushinteger(s, told);
    return 1;
  });
  lua_setfield(L, game, "show_over");
}

}  // namespace vossik_core::script::lua_vm
