// `game.storage`: each mod's own key/value store, reached through the storage slot with the
// mod's id fixed when the functions are made. What the store holds is charged to the host's
// memory account: what it held when installed, unchecked, and then each `set`'s growth, which
// past the limit is refused before anything is stored. `set` raises for a text longer than a
// stored value may be, before it is copied, and for a value the store refuses because it
// would take the mod past its quota; the charge for it is given back.
#include <fmt/format.h>
#include <lauxlib.h>

#include "core/script/binding.hpp"
#include "core/script/budget.hpp"
#include "core/script/lua_vm.hpp"
#include "core/script/lua_vm/charges.hpp"
#include "core/script/lua_vm/handle.hpp"
#include "core/script/lua_vm/registration.hpp"
#include "core/storage.hpp"

namespace vossik_core::script::lua_vm {

namespace {

using StorageSlot = vm::AccessSlot<storage::Access>;

// The registry value holding the bytes charged for the store.
constexpr const char* CHARGED = "vossik.storage_charged";

std::size_t charged(lua_State* L) {
  lua_getfield(L, LUA_REGISTRYINDEX, CHARGED);
  const auto bytes = static_cast<std::size_t>(lua_tointeger(L, -1));
  lua_pop(L, 1);
  return bytes;
}

void record_charged(lua_State* L, std::size_t bytes) {
  lua_pushinteger(L, static_cast<lua_Integer>(bytes));
  lua_setfield(L, LUA_REGISTRYINDEX, CHARGED);
}

// A key as a refusal shows it: a long one by its start, since the message goes to the log
// when the mod fails.
std::string shown(std::string_view key) {
  return key.size() > 64 ? fmt::format("{}...", key.substr(0, 64)) : std::string(key);
}

[[noreturn]] void refuse_long_text(lua_State* L, std::string_view mod, std::string_view key, std::size_t bytes) {
  raise_text(L, fmt::format("storage.set: key `{}` of mod `{}` would hold a text of {} bytes, more than the {} bytes "
                            "(64 KiB) a stored value may hold; keep small facts in storage",
                            shown(key), mod, bytes, storage::MAX_TEXT_BYTES));
}

[[noreturn]] void refuse_over_quota(lua_State* L, std::string_view mod, std::string_view key,
                                    const storage::QuotaRefusal& refusal) {
  raise_text(L, fmt::format("storage.set: key `{}` takes {} bytes stored, and with the {} bytes of mod `{}`'s other "
                            "keys that passes the quota of {} bytes (1 MiB) of storage a mod may hold; remove keys "
                            "with `game.storage.set(key, nil)` to make room",
                            shown(key), refusal.size, refusal.held, mod, storage::QUOTA_BYTES));
}

void push_value(lua_State* L, const storage::Value& value) {
  if (const std::string* text = value.as_text()) {
    binding::push(L, *text);
  } else if (const double* number = value.as_number()) {
    lua_pushnumber(L, *number);
  } else {
    lua_pushboolean(L, *value.as_bool() ? 1 : 0);
  }
}

int get(lua_State* L, StorageSlot& slot, const std::string& mod) {
  budget::charge(L, charges::LOOKUP_CALL);
  const std::string key = binding::arg<std::string>(L, 1, "storage.get");
  const auto store = slot.get();
  const auto value = store ? store->get(mod, key) : std::nullopt;
  if (value) {
    push_value(L, *value);
  } else {
    lua_pushnil(L);
  }
  return 1;
}

int set(lua_State* L, StorageSlot& slot, const std::string& mod) {
  budget::charge(L, charges::LOOKUP_CALL);
  const std::string key = binding::arg<std::string>(L, 1, "storage.set");
  const auto store = slot.get();
  if (!store) return 0;
  std::optional<storage::Value> value;
  switch (lua_type(L, 2)) {
    case LUA_TNONE:
    case LUA_TNIL: break;
    case LUA_TBOOLEAN: value = storage::Value::boolean(lua_toboolean(L, 2) != 0); break;
    case LUA_TNUMBER:
      value = storage::Value::number(lua_isinteger(L, 2) ? static_cast<double>(lua_tointeger(L, 2))
                                                         : static_cast<double>(lua_tonumber(L, 2)));
      break;
    case LUA_TSTRING:
      if (const std::size_t bytes = lua_rawlen(L, 2); bytes > storage::MAX_TEXT_BYTES) {
        refuse_long_text(L, mod, key, bytes);
      }
      value = storage::Value::text(binding::arg<std::string>(L, 2, "storage.set"));
      break;
    default:
      raise_text(L, fmt::format("storage.set: a {} cannot be stored; use a string, a number or a boolean",
                                binding::kind_name(L, 2)));
  }
  const auto old = store->get(mod, key);
  const std::size_t before = old ? storage::entry_bytes(key, *old) : 0;
  const std::size_t after = value ? storage::entry_bytes(key, *value) : 0;
  const std::size_t held = charged(L);
  if (after > before) {
    if (!charge_native(L, after - before)) handle::raise_out_of_memory(L);
    record_charged(L, held + (after - before));
  } else if (before > after) {
    const std::size_t back = std::min(before - after, held);
    release_native(L, back);
    record_charged(L, held - back);
  }
  auto stored = store->set(mod, key, std::move(value));
  if (!stored) {
    // Only growth is refused: what was charged for it goes back.
    release_native(L, after - before);
    record_charged(L, held);
    refuse_over_quota(L, mod, key, stored.error());
  }
  return 0;
}

int keys(lua_State* L, StorageSlot& slot, const std::string& mod) {
  budget::charge(L, charges::LOOKUP_CALL);
  const auto prefix = binding::arg<std::optional<std::string>>(L, 1, "storage.keys");
  const auto store = slot.get();
  std::vector<std::string> names;
  if (store) names = store->keys(mod, prefix.value_or(""));
  budget::charge(L, charges::instructions_for(names.size(), charges::ANSWER_ENTRY));
  lua_createtable(L, static_cast<int>(std::min<std::size_t>(names.size(), 1 << 20)), 0);
  lua_Integer i = 0;
  for (const std::string& name : names) {
    binding::push(L, name);
    lua_rawseti(L, -2, ++i);
  }
  return 1;
}

}  // namespace

void LuaVm::install_storage_api(lua_State* L, std::string_view mod_id, int game,
                                const std::shared_ptr<StorageSlot>& slot) {
  game = lua_absindex(L, game);
  lua_createtable(L, 0, 3);
  const std::string mod(mod_id);
  binding::push_closure(L, [slot, mod](lua_State* s) { return get(s, *slot, mod); });
  lua_setfield(L, -2, "get");
  binding::push_closure(L, [slot, mod](lua_State* s) { return set(s, *slot, mod); });
  lua_setfield(L, -2, "set");
  binding::push_closure(L, [slot, mod](lua_State* s) { return keys(s, *slot, mod); });
  lua_setfield(L, -2, "keys");
  lua_setfield(L, game, "storage");
}

void LuaVm::set_storage_access(std::shared_ptr<storage::Access> access) {
  const std::size_t bytes = access ? access->stored_bytes() : 0;
  slots_.storage->set(std::move(access));
  auto recharged = binding::protect(lua(), [bytes](lua_State* L) {
    release_native(L, charged(L));
    charge_native_unchecked(L, bytes);
    record_charged(L, bytes);
  });
  static_cast<void>(recharged);  // a state too full to record the charge keeps the one before
}

}  // namespace vossik_core::script::lua_vm
