// `game.transfer_entity` over the entity slot, and `game.create_domain`, `destroy_domain` and
// `set_domain_sky` over the domain slot. A transfer and a removal are only asked for here;
// the tick carries them out after the hooks. A new instance and a sky take effect at once.
#include <fmt/format.h>
#include <lauxlib.h>

#include <array>
#include <cmath>
#include <memory>
#include <optional>
#include <string>

#include "core/domain.hpp"
#include "core/ent/access.hpp"
#include "core/script/binding.hpp"
#include "core/script/budget.hpp"
#include "core/script/lua_vm.hpp"
#include "core/script/lua_vm/skies.hpp"
#include "core/script/lua_vm/world_args.hpp"
#include "core/script/readers.hpp"

namespace vossik_core::script::lua_vm {

namespace {

using DomainSlot = std::shared_ptr<vm::AccessSlot<domain::Access>>;

// Argument `idx` must be a table or nil (the conversion error otherwise); whether it is a table.
bool table_or_nil(lua_State* L, int idx, std::string_view function) {
  const int type = lua_type(L, idx);
  if (type == LUA_TNIL || type == LUA_TNONE) return false;
  world_args::need_table(L, idx, function);
  return true;
}

// The sky of the table at `spec`, read under `function`; its errors raise.
domain::DomainSky sky_of(lua_State* L, int spec, std::string_view function) {
  auto sky = domain_sky_of(L, spec, function);
  if (!sky) binding::raise(L, std::string_view(sky.error()));
  return std::move(*sky);
}

}  // namespace

void LuaVm::install_domain_runtime(lua_State* L, std::string_view mod_id, int game, const DomainSlot& slot) {
  // Made absolute because each pushed closure sits on top of the stack, which would shift a
  // relative index such as -1 before lua_setfield uses it.
  game = lua_absindex(L, game);
  // The closure keeps its own copy of the mod id and a shared pointer to the slot, so it stays
  // usable after installation and uses whatever Access the slot holds at the moment of each call.
  binding::push_closure(L, [slot, mod = std::string(mod_id)](lua_State* s) {
    // Charged before any argument is read, so a call that is then refused still costs its budget.
    budget::charge(s, charges::HEAVY_CALL);
    const auto template_id = binding::arg<std::string>(s, 1, "create_domain");
    const auto key = binding::arg<std::string>(s, 2, "create_domain");
    std::optional<domain::UniversalPos> position;
    std::optional<domain::DomainSky> sky;
    // All arguments are read and checked before the slot is consulted, so a malformed options
    // table raises even when no domain access is set.
    if (table_or_nil(s, 3, "create_domain")) {
      // Two layers: an error to raise, else an optional three-number position that is empty when
      // the table carries no position.
      auto read = universal_position(s, 3, "create_domain");
      if (!read) binding::raise(s, std::string_view(read.error()));
      if (*read) position = domain::UniversalPos{(**read)[0], (**read)[1], (**read)[2]};
      // lua_getfield pushes the field, so a sky table sits at the top for sky_of, and the pop
      // below removes it whether or not a sky was given.
      const int type = lua_getfield(s, 3, "sky");
      if (type != LUA_TNIL) {
        // A non-nil, non-table sky such as the number 5 raises this fixed text and never reaches
        // sky_of.
        if (type != LUA_TTABLE) binding::raise(s, std::string_view("create_domain: `sky` must be a sky table"));
        sky = sky_of(s, lua_gettop(s), "create_domain");
      }
      lua_pop(s, 1);
    }
    // The slot is read once per call; an empty slot answers nil and nothing is made.
    const std::shared_ptr<domain::Access> access = slot->get();
    if (!access) {
      lua_pushnil(s);
      return 1;
    }
    // Asked before create_for so that a repeat call, which can still answer the existing id, is
    // recognised and does not replace that instance's sky.
    const bool existed = access->exists(fmt::format("{}/{}", template_id, key));
    // An empty id means the template or key was refused: the answer is nil and no sky is set.
    const std::optional<std::string> id = access->create_for(mod, template_id, key, position);
    if (!id) {
      lua_pushnil(s);
      return 1;
    }
    // An instance made before keeps its own sky.
    if (!existed && sky) static_cast<void>(access->set_sky(*id, std::move(sky)));
    binding::push(s, *id);
    return 1;
  });
  lua_setfield(L, game, "create_domain");

  binding::push_closure(L, [slot](lua_State* s) {
    budget::charge(s, charges::LOOKUP_CALL);
    const auto id = binding::arg<std::string>(s, 1, "destroy_domain");
    const std::shared_ptr<domain::Access> access = slot->get();
    // The `&&` short-circuits, so with an empty slot destroy is never called and the answer is
    // false.
    return binding::push_bool(s, access && access->destroy(id));
  });
  lua_setfield(L, game, "destroy_domain");

  binding::push_closure(L, [slot](lua_State* s) {
    budget::charge(s, charges::HEAVY_CALL);
    const auto id = binding::arg<std::string>(s, 1, "set_domain_sky");
    std::optional<domain::DomainSky> sky;
    // A nil or missing second argument passes an empty optional to set_sky instead of a parsed
    // sky.
    if (table_or_nil(s, 2, "set_domain_sky")) sky = sky_of(s, 2, "set_domain_sky");
    const std::shared_ptr<domain::Access> access = slot->get();
    return binding::push_bool(s, access && access->set_sky(id, std::move(sky)));
  });
  lua_setfield(L, game, "set_domain_sky");
}

void LuaVm::install_transfer(lua_State* L, std::string_view mod_id, int game, const vm::AccessSlots& slots) {
  game = lua_absindex(L, game);
  // Only the entity slot is captured; the domain slot is handed to install_domain_runtime below.
  binding::push_closure(L, [slot = slots.entity](lua_State* s) {
    budget::charge(s, charges::SPEC_CALL);
    // Only the argument's type is checked here; its emptiness is checked after the position, so a
    // NaN position is reported ahead of an empty domain name.
    binding::check_text_arg(s, 2, "transfer_entity");
    world_args::need_table(s, 3, "transfer_entity");
    const ent::EntityId id = world_args::entity_id_of(s, 1);
    std::array<double, 3> pos{};
    constexpr std::array<const char*, 3> AXES = {"x", "y", "z"};
    // Each axis is read by name; a missing or non-number field raises the reader's own error.
    for (std::size_t i = 0; i < 3; ++i) {
      auto value = binding::field<double>(s, 3, AXES[i]);
      if (!value) binding::raise(s, value.error());
      pos[i] = *value;
    }
    // NaN and infinities raise here, before the domain name is looked at, which is the order the
    // tests rely on.
    if (!std::isfinite(pos[0]) || !std::isfinite(pos[1]) || !std::isfinite(pos[2])) {
      binding::raise(s, std::string_view("game.transfer_entity was given a position that is not a number"));
    }
    auto domain = binding::arg<std::string>(s, 2, "transfer_entity");
    if (domain.empty()) binding::raise(s, std::string_view("game.transfer_entity was given no domain to move into"));
    const std::shared_ptr<ent::access::Access> access = slot->get();
    // The answer is the Access's own verdict, or false when the slot is empty.
    return binding::push_bool(s, access && access->transfer(id, std::move(domain), pos));
  });
  lua_setfield(L, game, "transfer_entity");

  install_domain_runtime(L, mod_id, game, slots.domain);
}

}  // namespace vossik_core::script::lua_vm
