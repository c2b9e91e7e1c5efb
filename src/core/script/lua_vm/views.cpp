// The slot layout of every player's inventory: the views mods add (`register_view`), the
// fixed size of "player:main" (`set_main_slots`) and the grain of a right-click
// (`set_slot_grain`). A view lives in "vossik.views" under its qualified id; the main size
// and the grain are single registry values, each with the id of the mod that set it beside
// it, since only one value can hold for the server. Start-up reads all three back once.
#include <fmt/format.h>

#include <algorithm>

#include "core/inventory/slots.hpp"
#include "core/script/binding.hpp"
#include "core/script/lua_vm.hpp"
#include "core/script/lua_vm/blocks.hpp"
#include "core/script/lua_vm/registration.hpp"

namespace vossik_core::script::lua_vm {

namespace {

// Every slot of every view travels to the client on any change: a view stays small.
constexpr std::uint64_t MAX_VIEW_SLOTS = 256;
// A right-click moves at most a whole block's 27 units.
constexpr std::uint64_t MAX_GRAIN = 27;

// One of the two server-wide values a single mod fixes: its registry key, the key naming
// the mod that set it, its range and how its function words a clash.
struct FixedValue {
  std::string_view function;
  std::string_view key;
  std::string_view by_key;
  std::uint64_t max;
  std::string_view clash;  // "mod `{}` already fixed the main view at {} slots"
};

constexpr FixedValue MAIN_SLOTS{"set_main_slots", "vossik.main_slots", "vossik.main_slots_by", MAX_VIEW_SLOTS,
                                "mod `{}` already fixed the main view at {} slots"};
constexpr FixedValue SLOT_GRAIN{"set_slot_grain", "vossik.slot_grain", "vossik.slot_grain_by", MAX_GRAIN,
                                "mod `{}` already set the grain to {} units"};

// The registry value `key` as a whole number, none when absent or unreadable.
std::optional<std::uint64_t> registry_number(lua_State* L, std::string_view key) {
  binding::push_named(L, key);
  std::optional<std::uint64_t> out;
  if (!lua_isnil(L, -1)) {
    if (auto n = binding::from_lua<std::uint64_t>(L, -1)) out = *n;
  }
  lua_pop(L, 1);
  return out;
}

// Sets `fixed` to `value` for `mod`: refused outside 1..=max, or when another value is already
// fixed; the same value again passes and names the later mod as its owner.
void fix_value(lua_State* L, const FixedValue& fixed, const std::string& mod, std::uint64_t value) {
  check_window(L, mod);
  if (value < 1 || value > fixed.max) {
    raise_text(L, fmt::format("{}({}): outside 1..={}", fixed.function, value, fixed.max));
  }
  if (const auto held = registry_number(L, fixed.key); held && *held != value) {
    std::string owner;
    binding::push_named(L, fixed.by_key);
    if (lua_type(L, -1) == LUA_TSTRING) owner = binding::from_lua<std::string>(L, -1).value_or("");
    lua_pop(L, 1);
    raise_text(L,
               fmt::format("{}({}): {}", fixed.function, value, fmt::format(fmt::runtime(fixed.clash), owner, *held)));
  }
  binding::push(L, value);
  binding::set_named(L, fixed.key);
  binding::push(L, mod);
  binding::set_named(L, fixed.by_key);
}

int register_view(lua_State* L, const std::string& mod) {
  expect_spec(L, "register_view");
  check_window(L, mod);
  auto written = binding::field<std::string>(L, 1, "id");
  if (!written) raise_text(L, "register_view: missing required field `id`");
  auto qualified = qualify_id(mod, *written);
  if (!qualified) raise_text(L, qualified.error());
  const std::string& id = *qualified;
  auto slots = binding::field<std::uint64_t>(L, 1, "slots");
  if (!slots) raise_text(L, "register_view: missing required field `slots`");
  if (*slots < 1 || *slots > MAX_VIEW_SLOTS) {
    raise_text(L, fmt::format("register_view(\"{}\"): {} slots, which is outside 1..={}. Every slot of every view is "
                              "sent to a client on any change.",
                              id, *slots, MAX_VIEW_SLOTS));
  }
  push_registry_table(L, "vossik.views");
  const int views = lua_gettop(L);
  binding::push(L, id);
  if (lua_rawget(L, views) != LUA_TNIL) raise_text(L, fmt::format("register_view(\"{}\"): already registered", id));
  lua_pop(L, 1);
  // The table holds at most MAX_VIEWS entries, so counting them is short.
  std::size_t registered = 0;
  lua_pushnil(L);
  while (lua_next(L, views) != 0) {
    ++registered;
    lua_pop(L, 1);
  }
  if (registered >= inventory::slots::MAX_VIEWS) {
    raise_text(L, fmt::format("register_view(\"{}\"): {} views are registered already, the most a server may have. "
                              "A player's whole inventory is sent to its client on any change.",
                              id, inventory::slots::MAX_VIEWS));
  }
  binding::push(L, id);
  binding::push(L, *slots);
  lua_rawset(L, views);
  return 0;
}

}  // namespace

void LuaVm::install_views(lua_State* L, std::string_view mod_id, int game) {
  game = lua_absindex(L, game);
  binding::push_closure(L, [mod = std::string(mod_id)](lua_State* s) {
    const auto slots = binding::arg<std::uint64_t>(s, 1, "set_main_slots");
    fix_value(s, MAIN_SLOTS, mod, slots);
    return 0;
  });
  lua_setfield(L, game, "set_main_slots");
  binding::push_closure(L, [mod = std::string(mod_id)](lua_State* s) {
    const auto units = binding::arg<std::uint32_t>(s, 1, "set_slot_grain");
    fix_value(s, SLOT_GRAIN, mod, units);
    return 0;
  });
  lua_setfield(L, game, "set_slot_grain");
  binding::push_closure(L, [mod = std::string(mod_id)](lua_State* s) { return register_view(s, mod); });
  lua_setfield(L, game, "register_view");
}

std::vector<inventory::slots::ViewDef> LuaVm::registered_views() {
  std::vector<inventory::slots::ViewDef> out;
  (void)read_armed([&](lua_State* L) {
    if (binding::push_named(L, "vossik.views") != LUA_TTABLE) return;
    const int views = lua_gettop(L);
    lua_pushnil(L);
    while (lua_next(L, views) != 0) {
      // Neither conversion changes the key in place, so the walk goes on from it.
      auto id = binding::from_lua<std::string>(L, -2);
      auto slots = binding::from_lua<std::uint32_t>(L, -1);
      if (id && slots) out.push_back({std::move(*id), *slots});
      lua_pop(L, 1);
    }
  });
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.id < b.id; });
  return out;
}

std::optional<std::uint32_t> LuaVm::registered_main_slots() {
  std::optional<std::uint32_t> out;
  (void)read_armed([&](lua_State* L) {
    binding::push_named(L, MAIN_SLOTS.key);
    if (!lua_isnil(L, -1)) {
      if (auto n = binding::from_lua<std::uint32_t>(L, -1)) out = *n;
    }
    lua_pop(L, 1);
  });
  return out;
}

std::uint32_t LuaVm::registered_slot_grain() {
  std::uint32_t out = 1;
  (void)read_armed([&](lua_State* L) {
    binding::push_named(L, SLOT_GRAIN.key);
    if (!lua_isnil(L, -1)) {
      if (auto n = binding::from_lua<std::uint32_t>(L, -1)) out = *n;
    }
    lua_pop(L, 1);
  });
  return out;
}

}  // namespace vossik_core::script::lua_vm
