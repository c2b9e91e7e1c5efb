// Handlers that run every simulation step or on picked blocks: tick handlers, entity
// steppers, world-init functions (registered here, run by world generation) and random
// ticks. Every handler call is armed afresh; a failing handler disables its mod.
#include <fmt/format.h>
#include <lauxlib.h>

#include <algorithm>

#include "core/log.hpp"
#include "core/script/binding.hpp"
#include "core/script/lua_vm.hpp"
#include "core/script/lua_vm/blocks.hpp"
#include "core/script/lua_vm/materials.hpp"

namespace vossik_core::script::lua_vm {

using binding::LuaError;

namespace {

// The string entries of the sequence at `table`, in order, up to the first nil.
std::vector<std::string> sequence_texts(lua_State* L, int table) {
  // The table stays where it is and nothing is left above it: each entry is popped after it is
  // read, and the nil that ends the loop is popped after. Entries that entry_text cannot give as
  // text are skipped, so {"a", {}, "a"} gives "a" twice. The first hole ends the list, and nothing
  // after it is read.
  std::vector<std::string> out;
  for (lua_Integer i = 1; lua_rawgeti(L, table, i) != LUA_TNIL; ++i) {
    if (auto text = binding::entry_text(L)) out.push_back(std::move(*text));
    lua_pop(L, 1);
  }
  lua_pop(L, 1);
  return out;
}

// A handler registration that keeps one listing per mod: the callback is stored under
// `key`, replacing an earlier one, and the mod is appended to `list` unless it is there.
struct ListedOnce {
  // These are bound into each closure, so every mod's game table carries its own copy: the
  // registering mod, the Lua-side name used in argument errors, the registry name of the callback,
  // and the registry name of the list shared by all mods.
  std::string mod;
  std::string function;  // "register_on_tick", for messages
  std::string key;
  std::string list;

  // The callback is stored before the list is looked at. A repeat registration therefore replaces
  // the handler while the mod keeps its first place in the list. The call returns no values, and
  // any extra arguments are dropped by the settop.
  int operator()(lua_State* L) const {
    if (lua_type(L, 1) != LUA_TFUNCTION) {
      binding::raise(L,
                     LuaError::bad_argument(1, {}, function, LuaError::from_lua(binding::kind_name(L, 1), "function")));
    }
    lua_settop(L, 1);
    check_window(L, mod);
    lua_pushvalue(L, 1);
    binding::set_named(L, key);
    push_registry_table(L, list);
    const int table = lua_gettop(L);
    // The scan runs to the first nil. A non-text entry gives an empty optional, which never equals
    // the mod, so it is passed over. Each value is popped before the early return.
    for (lua_Integer i = 1; lua_rawgeti(L, table, i) != LUA_TNIL; ++i) {
      const auto entry = binding::entry_text(L);
      lua_pop(L, 1);
      if (entry == mod) return 0;
    }
    // This pops the nil that stopped the scan, leaving the list table on top for the append.
    lua_pop(L, 1);
    binding::push(L, mod);
    // The mod is appended at the raw length plus one: a list {"a", "b"} gets the new mod at 3.
    lua_rawseti(L, table, static_cast<lua_Integer>(lua_rawlen(L, table)) + 1);
    return 0;
  }
};

void install_listed_once(lua_State* L, std::string_view mod_id, int game, std::string_view function, std::string key,
                         std::string_view list) {
  // The index is made absolute first, because push_closure adds a value to the stack. A relative
  // index such as -1 would then point at the closure instead of the game table.
  game = lua_absindex(L, game);
  binding::push_closure(L, ListedOnce{std::string(mod_id), std::string(function), std::move(key), std::string(list)});
  lua_setfield(L, game, std::string(function).c_str());
}

}  // namespace

// ---- Registration ----

void LuaVm::install_tick_registration(lua_State* L, std::string_view mod_id, int game) {
  // Each mod's callback has its own registry key, such as vossik.on_tick.a, while all mods share
  // the one vossik.tickers list that tick walks in order.
  install_listed_once(L, mod_id, game, "register_on_tick", fmt::format("vossik.on_tick.{}", mod_id), "vossik.tickers");
}

void LuaVm::install_entity_step_hook(lua_State* L, std::string_view mod_id, int game) {
  install_listed_once(L, mod_id, game, "register_on_entity_step", fmt::format("vossik.on_entity_step.{}", mod_id),
                      "vossik.entity_steppers");
}

void LuaVm::install_world_init_hook(lua_State* L, std::string_view mod_id, int game) {
  install_listed_once(L, mod_id, game, "register_on_world_init", fmt::format("vossik.on_world_init.{}", mod_id),
                      "vossik.world_init");
}

// ---- Ticks ----

std::expected<Failures, ScriptError> LuaVm::tick(std::uint32_t dt_ticks) {
  lua_State* L = lua();
  // The list is copied out as strings before any handler runs, so a change to it during this tick
  // takes effect only on the next one.
  auto listed = binding::protect(L, [](lua_State* s) {
    if (binding::push_named(s, "vossik.tickers") != LUA_TTABLE) {
      binding::raise(s, LuaError::from_lua(binding::kind_name(s, -1), "table"));
    }
    return sequence_texts(s, lua_gettop(s));
  });
  if (!listed) return std::unexpected(vm_error(listed.error()));

  // This names the context and the log message that record_failure uses for a failing handler.
  static constexpr Entry entry{"on_tick", "disabling mod after tick failure", std::nullopt};
  Failures failures;
  for (const std::string& mod : *listed) {
    // A faulted mod is skipped, including one faulted earlier in this same loop when it is listed
    // twice.
    if (is_faulted(mod)) continue;
    auto called = binding::protect(L, [&](lua_State* s) {
      binding::push_message_handler(s);
      // A listed mod with no function under its key is not a handler failure. The raise escapes
      // the protected call, the whole tick returns a VM error, and later mods in the list are not
      // called this tick.
      if (binding::push_named(s, fmt::format("vossik.on_tick.{}", mod)) != LUA_TFUNCTION) {
        binding::raise(s, LuaError::from_lua(binding::kind_name(s, -1), "function"));
      }
      lua_pushinteger(s, dt_ticks);
      const ModTimer timer(*this, mod);
      auto ran = call_prepared(1, 0);
      // A handler error or an exhausted budget goes to record_failure under the mod's name, and
      // the loop goes on to the next mod. The handler's return values are dropped.
      if (!ran) record_failure(ran.error(), mod, entry, failures);
    });
    if (!called) return std::unexpected(vm_error(called.error()));
  }
  return failures;
}

// ---- Entity steps ----

std::vector<std::string> LuaVm::entity_steppers() {
  auto listed = binding::protect(lua(), [](lua_State* s) {
    // With no list yet, the answer is an empty vector, as it is when the protected read fails.
    if (binding::push_named(s, "vossik.entity_steppers") != LUA_TTABLE) return std::vector<std::string>{};
    return sequence_texts(s, lua_gettop(s));
  });
  if (!listed) return {};
  return std::move(*listed);
}

std::expected<vm::StepFailure, ScriptError> LuaVm::entity_step(std::string_view mod_id,
                                                               std::span<const std::uint64_t> ids, std::uint32_t dt) {
  // An empty batch or a faulted mod calls nothing and answers an empty StepFailure, not an error.
  if (ids.empty() || is_faulted(mod_id)) return vm::StepFailure{};
  static constexpr Entry entry{"on_entity_step", "disabling mod after an entity step failure", std::nullopt};
  Failures failures;
  // One timer covers the whole batch of ids.
  const ModTimer timer(*this, mod_id);
  auto stepped = binding::protect(lua(), [&](lua_State* L) {
    // A mod with no step callback answers an empty StepFailure, with no error.
    if (binding::push_named(L, fmt::format("vossik.on_entity_step.{}", mod_id)) != LUA_TFUNCTION) return;
    // The handler's stack slot is kept so that each id gets a fresh copy, since each call consumes
    // the function it is given.
    const int handler = lua_gettop(L);
    for (const std::uint64_t id : ids) {
      binding::push_message_handler(L);
      lua_pushvalue(L, handler);
      // All 64 bits of the id, as the integer that holds them.
      lua_pushinteger(L, static_cast<lua_Integer>(id));
      lua_pushinteger(L, dt);
      auto ran = call_prepared(2, 0);
      // The first failing id stops the batch: the ids after it are not stepped.
      if (!ran) {
        record_failure(ran.error(), mod_id, entry, failures);
        return;
      }
    }
  });
  // A recorded handler failure is answered before any error of the protected call itself.
  if (!failures.empty()) return vm::StepFailure(std::move(failures.front()));
  if (!stepped) return std::unexpected(vm_error(stepped.error()));
  return vm::StepFailure{};
}

// ---- Random ticks ----

std::vector<material::MaterialId> LuaVm::random_tick_materials() {
  auto listed = binding::protect(lua(), [](lua_State* L) {
    std::vector<material::MaterialId> out;
    if (binding::push_named(L, "vossik.random_ticks") != LUA_TTABLE) return out;
    const int table = lua_gettop(L);
    lua_pushnil(L);
    while (lua_next(L, table) != 0) {
      // Popping the value keeps the key on top, which lua_next needs to find the following entry.
      // Keys that do not convert to a material id are skipped.
      lua_pop(L, 1);
      if (auto material = binding::from_lua<material::MaterialId>(L, -1)) out.push_back(*material);
    }
    // lua_next walks a table in no fixed order, so the ids are sorted: 12, 3, 7, 500 come back as
    // 3, 7, 12, 500.
    std::sort(out.begin(), out.end());
    return out;
  });
  if (!listed) return {};
  return std::move(*listed);
}

HookOutcome LuaVm::random_tick(const vm::RandomTickEvent& event) {
  static constexpr Entry entry{"random_tick", "disabling mod after a random_tick failure", std::nullopt};
  HookOutcome outcome;
  (void)binding::protect(lua(), [&](lua_State* L) {
    // With no table or no function for this material, the outcome is returned as it was made, with
    // no failures.
    if (binding::push_named(L, "vossik.random_ticks") != LUA_TTABLE) return;
    if (lua_geti(L, -1, event.material) != LUA_TFUNCTION) return;
    const int handler = lua_gettop(L);
    std::string owner;
    // The owner stays empty when the owners table or its entry is missing or is not a string.
    if (binding::push_named(L, "vossik.random_tick_owners") == LUA_TTABLE) {
      lua_geti(L, -1, event.material);
      if (auto text = binding::from_lua<std::string>(L, -1)) owner = std::move(*text);
    }
    // A faulted owner is skipped for every material it registered, not only for the one whose
    // handler failed.
    if (is_faulted(owner)) return;
    binding::push_message_handler(L);
    lua_pushvalue(L, handler);
    lua_createtable(L, 0, 4);
    lua_pushinteger(L, event.x);
    lua_setfield(L, -2, "x");
    lua_pushinteger(L, event.y);
    lua_setfield(L, -2, "y");
    lua_pushinteger(L, event.z);
    lua_setfield(L, -2, "z");
    lua_pushinteger(L, event.material);
    lua_setfield(L, -2, "material");
    const ModTimer timer(*this, owner);
    // No results are asked for, so whatever the handler returns leaves the outcome as it was. A
    // failure is added to outcome.failures under the owner's name.
    auto ran = call_prepared(1, 0);
    if (!ran) record_failure(ran.error(), owner, entry, outcome.failures);
  });
  return outcome;
}

}  // namespace vossik_core::script::lua_vm
