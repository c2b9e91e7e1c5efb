// The installers of the functions that reach players' belongings, bodies and domains, and
// what the inventory and container functions share. Each function an installer makes reads
// and checks its arguments, then takes its object out of its slot and makes one call; an
// empty slot gives the function's answer for nothing done. An installer raises (in the
// protected context of the mod's load) when a function cannot be made or stored.
#pragma once

#include <lua.h>

#include <cstddef>
#include <memory>
#include <optional>

#include "core/script/vm.hpp"

namespace vossik_core::script::lua_vm {

// `inventory`, install_give, `held`, install_slot_read, then `take`.
void install_inventory(lua_State* L, int game, const std::shared_ptr<vm::AccessSlot<inventory::Access>>& slot);
// `give`.
void install_give(lua_State* L, int game, const std::shared_ptr<vm::AccessSlot<inventory::Access>>& slot);
// `slot`.
void install_slot_read(lua_State* L, int game, const std::shared_ptr<vm::AccessSlot<inventory::Access>>& slot);

// `make_container`, `open_container`, `close_container`, `container`, `break_container`,
// `container_holder`, install_container_listing, then container_transfers' two.
void install_container_api(lua_State* L, int game, const std::shared_ptr<vm::AccessSlot<inventory::Containers>>& slot);
// `containers`.
void install_container_listing(lua_State* L, int game,
                               const std::shared_ptr<vm::AccessSlot<inventory::Containers>>& slot);
// Pushes `container_give`, then `container_take`.
void container_transfers(lua_State* L, const std::shared_ptr<vm::AccessSlot<inventory::Containers>>& slot);

// `player_entity`, `move_player`, `select_slot`, `push_player`, install_abilities, then
// install_mount.
void install_player_lookup(lua_State* L, int game, const std::shared_ptr<vm::AccessSlot<ent::access::Access>>& slot);
// `set_player_abilities`.
void install_abilities(lua_State* L, int game, const std::shared_ptr<vm::AccessSlot<ent::access::Access>>& slot);
// `mount`, `dismount`, then `mounted`.
void install_mount(lua_State* L, int game, const std::shared_ptr<vm::AccessSlot<ent::access::Access>>& slot);

// `transfer_entity`, then install_domain_runtime.
void install_transfer(lua_State* L, int game, const vm::AccessSlots& slots);
// `create_domain`, `destroy_domain`, then `set_domain_sky`.
void install_domain_runtime(lua_State* L, int game, const std::shared_ptr<vm::AccessSlot<domain::Access>>& slot);

// While one lives, the state may grow past its memory limit: what it allocates still counts,
// so once it is gone the next allocation that does not fit fails. For an answer that must be
// written because what it reports has already left the world. Does nothing on a state not
// made by LuaVm::create.
class LimitLifted {
 public:
  explicit LimitLifted(lua_State* L);
  ~LimitLifted();
  LimitLifted(const LimitLifted&) = delete;
  LimitLifted& operator=(const LimitLifted&) = delete;

 private:
  lua_State* L_;
  std::size_t limit_ = 0;
};

}  // namespace vossik_core::script::lua_vm
