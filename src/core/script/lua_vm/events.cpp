// The world events: placing, punching, using an entity and using a block are put to the
// mods' handlers before the engine carries them out. Each builds its event table, orders its
// handlers and hands them to the hook run, whose outcome tells the tick whether to go ahead.
#include "core/script/lua_vm/events.hpp"

#include <fmt/format.h>

#include <set>
#include <string>
#include <utility>
#include <vector>

#include "core/log.hpp"
#include "core/script/binding.hpp"
#include "core/script/lua_vm.hpp"
#include "core/script/lua_vm/log_target.hpp"
#include "core/script/lua_vm/materials.hpp"
#include "core/script/lua_vm/stacks.hpp"
#include "core/script/readers.hpp"

namespace vossik_core::script::lua_vm {

namespace {

void set_integer(lua_State* L, int table, const char* key, lua_Integer value) {
  lua_pushinteger(L, value);
  lua_setfield(L, table, key);
}

void set_owner(lua_State* L, int table, const std::optional<identity::PlayerUuid>& owner) {
  if (!owner) return;
  binding::push(L, hex_bytes(owner->bytes));
  lua_setfield(L, table, "owner");
}

void set_held(lua_State* L, int table, const std::optional<inventory::Stack>& held) {
  if (!held) return;
  stack_table(L, *held);
  lua_setfield(L, table, "held");
}

// Raises `why`, which is kept for the log line.
[[noreturn]] void refuse(lua_State* L, std::string& kept, std::string why) {
  kept = std::move(why);
  binding::raise(L, kept);
}

// The entries of the registry sequence `list`, each of which must be a string; raises naming
// the list when it is no table or an entry is no string, the text kept in `why`.
std::vector<std::string> mod_ids(lua_State* L, const std::string& list, std::string& why) {
  if (binding::push_named(L, list) != LUA_TTABLE) {
    refuse(L, why, fmt::format("`{}` is {}, not a list", list, binding::kind_name(L, -1)));
  }
  std::vector<std::string> out;
  for (lua_Integer i = 1; lua_rawgeti(L, -1, i) != LUA_TNIL; ++i) {
    if (lua_type(L, -1) != LUA_TSTRING) {
      refuse(L, why, fmt::format("entry {} of `{}` is {}, not a mod id", i, list, binding::kind_name(L, -1)));
    }
    std::size_t len = 0;
    const char* data = lua_tolstring(L, -1, &len);
    out.emplace_back(data, len);
    lua_pop(L, 1);
  }
  lua_pop(L, 2);
  return out;
}

// Whether mod `mod`'s list of used blocks names `block`; entries that are no strings are
// passed over. Raises when the list is no table.
bool names_block(lua_State* L, const std::string& mod, std::string_view block, std::string& why) {
  const std::string list = "vossik.use_materials." + mod;
  if (binding::push_named(L, list) != LUA_TTABLE) {
    refuse(L, why, fmt::format("`{}` is {}, not a list", list, binding::kind_name(L, -1)));
  }
  bool found = false;
  for (lua_Integer i = 1; !found && lua_rawgeti(L, -1, i) != LUA_TNIL; ++i) {
    if (lua_type(L, -1) == LUA_TSTRING) {
      std::size_t len = 0;
      const char* data = lua_tolstring(L, -1, &len);
      found = std::string_view(data, len) == block;
    }
    lua_pop(L, 1);
  }
  lua_pop(L, found ? 1 : 2);  // the list, and the nil that ended the walk
  return found;
}

}  // namespace

void fill_place_event(lua_State* L, int table, const vm::PlaceEvent& event) {
  table = lua_absindex(L, table);
  binding::push(L, event.domain);
  lua_setfield(L, table, "domain");
  set_integer(L, table, "x", event.x);
  set_integer(L, table, "y", event.y);
  set_integer(L, table, "z", event.z);
  set_integer(L, table, "material", event.material);
  set_integer(L, table, "occupancy", event.occupancy);
  set_integer(L, table, "units", event.units);
  binding::push(L, event.swept);
  lua_setfield(L, table, "swept");
  if (event.cells) {
    cells_table(L, *event.cells);
    lua_setfield(L, table, "cells");
  }
}

void fill_punch_event(lua_State* L, int table, const vm::PunchEvent& event) {
  table = lua_absindex(L, table);
  lua_getfield(L, table, "player");
  lua_setfield(L, table, "attacker");
  // All 64 bits of the id, as the integer that holds them.
  set_integer(L, table, "target", static_cast<lua_Integer>(event.target.value));
  set_owner(L, table, event.owner);
}

void fill_use_entity_event(lua_State* L, int table, const vm::UseEntityEvent& event) {
  table = lua_absindex(L, table);
  set_integer(L, table, "target", static_cast<lua_Integer>(event.target.value));
  set_owner(L, table, event.owner);
  set_held(L, table, event.held);
}

void fill_use_event(lua_State* L, int table, const vm::UseEvent& event) {
  table = lua_absindex(L, table);
  if (event.cell) {
    set_integer(L, table, "x", event.cell->x);
    set_integer(L, table, "y", event.cell->y);
    set_integer(L, table, "z", event.cell->z);
    set_integer(L, table, "material", event.cell->material);
  }
  binding::push(L, event.domain);
  lua_setfield(L, table, "domain");
  set_held(L, table, event.held);
}

// The table of an event: hook_event's, filled by `fill`; none when it cannot be made.
template <class Event, class Fill>
std::optional<TableRef> LuaVm::event_table(const identity::PlayerUuid& player, const Event& event, Fill fill) {
  auto table = hook_event(player);
  if (!table) return std::nullopt;
  auto filled = binding::protect(lua(), [&](lua_State* L) {
    table->push(L);
    fill(L, -1, event);
  });
  if (!filled) return std::nullopt;
  return std::move(*table);
}

HookOutcome LuaVm::place(const vm::PlaceEvent& event) {
  auto table = event_table(event.player, event, fill_place_event);
  if (!table) return {};
  return run_hook("on_place", "vossik.placers", *table);
}

HookOutcome LuaVm::punch(const vm::PunchEvent& event) {
  auto table = event_table(event.attacker, event, fill_punch_event);
  if (!table) return {};
  return run_hook("on_punch", "vossik.punchers", *table);
}

HookOutcome LuaVm::use_entity(const vm::UseEntityEvent& event) {
  auto table = event_table(event.player, event, fill_use_entity_event);
  if (!table) return {};
  return run_hook("on_use_entity", "vossik.entity_users", *table);
}

HookOutcome LuaVm::player_leave(const vm::JoinEvent& event) {
  auto table = event_table(event.player, event, [](lua_State* L, int at, const vm::JoinEvent& e) {
    at = lua_absindex(L, at);
    binding::push(L, e.name);
    lua_setfield(L, at, "name");
  });
  if (!table) return {};
  return run_hook("on_player_leave", "vossik.leavers", *table);
}

HookOutcome LuaVm::use_block(const vm::UseEvent& event) {
  auto table = event_table(event.player, event, fill_use_event);
  if (!table) return {};
  if (!event.cell) return run_hook("on_use", "vossik.users_anywhere", *table);
  // After the freeze the order's functions are held by reference, like a resolved list's.
  if (auto found = resolved_use_orders_.find(event.cell->material); found != resolved_use_orders_.end()) {
    return run_resolved("on_use", *found->second, *table, false);
  }
  const UseOrder* order = use_order(event.cell->material);
  if (order == nullptr) return {};
  return run_hook_over("on_use", *order, *table, false);
}

std::string LuaVm::use_order_key(material::MaterialId material) {
  // No list of the registry has this name: it starts with a space.
  return fmt::format(" on_use at {}", material);
}

const LuaVm::UseOrder* LuaVm::use_order(material::MaterialId material) {
  if (auto found = use_orders_.find(material); found != use_orders_.end()) return found->second.get();
  std::shared_ptr<const UseOrder> order;
  bool keep = false;
  std::string why;
  auto ordered = binding::protect(lua(), [&](lua_State* L) {
    const std::optional<std::string> block = block_name_of(L, material);
    // The listed handlers of the mods that name the block, in load order.
    UseOrder listed;
    std::set<std::string, std::less<>> asked;
    for (std::string& mod : mod_ids(L, "vossik.users_scoped", why)) {
      if (!block || !names_block(L, mod, *block, why)) continue;
      asked.insert(mod);
      listed.emplace_back(std::move(mod), true);
    }
    // Then every unlisted handler but those of the mods already asked.
    const std::vector<std::string> unlisted = mod_ids(L, "vossik.users", why);
    keep = is_frozen(L);
    if (listed.empty() && keep && unlisted_use_order_) {
      order = unlisted_use_order_;
      return;
    }
    UseOrder all = std::move(listed);
    for (const std::string& mod : unlisted) {
      if (!asked.contains(mod)) all.emplace_back(mod, false);
    }
    const bool shared = asked.empty();
    order = std::make_shared<const UseOrder>(std::move(all));
    if (shared && keep) unlisted_use_order_ = order;
  });
  if (!ordered) {
    log::error(TARGET, "could not order the on_use handlers; the use is unhandled",
               {{"error", why.empty() ? ordered.error().text() : why}});
    return nullptr;
  }
  // After the freeze neither the lists nor the block names change: the order is kept.
  if (!keep) {
    scratch_use_order_ = std::move(order);
    return scratch_use_order_.get();
  }
  const UseOrder* kept = use_orders_.emplace(material, std::move(order)).first->second.get();
  // Each handler of the order resolved once, as a list would be, so that a fault lets go of
  // a mod's references here too.
  ResolvedHook resolved{"on_use", {}};
  const auto resolving = binding::protect(lua(), [&](lua_State* L) {
    std::string name;
    for (const auto& [mod, listed] : *kept) {
      name.assign("vossik.on_use.").append(listed ? "scoped." : "").append(mod);
      int ref = LUA_NOREF;
      if (binding::push_named(L, name) == LUA_TFUNCTION) {
        ref = luaL_ref(L, LUA_REGISTRYINDEX);
      } else {
        lua_pop(L, 1);
      }
      resolved.slots.emplace_back(mod, ref);
    }
  });
  if (resolving) {
    const auto placed = resolved_hooks_.insert_or_assign(use_order_key(material), std::move(resolved));
    resolved_use_orders_.insert_or_assign(material, &placed.first->second);
  } else {
    for (auto& slot : resolved.slots) {
      if (slot.second != LUA_NOREF) luaL_unref(lua(), LUA_REGISTRYINDEX, slot.second);
    }
  }
  return kept;
}

}  // namespace vossik_core::script::lua_vm
