#include "core/script/runaway.hpp"

#include <lauxlib.h>

#include <cstdint>

// The hook of our Lua library (scripts/lua/bounded-unwinding.patch): asked before each
// pending `__close` handler is called, with the thread it runs in; a true answer drops the
// handler (its variable is closed without it).
extern int (*luai_dropclose)(lua_State* L);

namespace vossik_core::script::runaway {

namespace {

constexpr std::uint64_t CLOSE_HANDLER_UNITS = 1;

int drop_close_handler(lua_State* L) {
  // Only a state with a budget (its hook installed for life, and inherited by its threads)
  // holds a counter in its extra space.
  if (lua_gethook(L) != budget::arm) return 0;
  budget::Counter* counter = budget::counter_of(L);
  if (counter == nullptr) return 0;
  if (!counter->stopped) {
    budget::charge(L, CLOSE_HANDLER_UNITS);  // raises the stop when it is due
    return 0;
  }
  const std::uint64_t ceiling = counter->ceiling();
  (void)counter->add_charge(CLOSE_HANDLER_UNITS);
  if (counter->spent() > ceiling) counter->graceless = true;
  return counter->past_grace() ? 1 : 0;
}

}  // namespace

void install_close_hook() {
  static const bool installed = [] {
    luai_dropclose = drop_close_handler;
    return true;
  }();
  (void)installed;
}

void refuse_finalizer(lua_State* L, int metatable, std::string_view function) {
  lua_pushliteral(L, "__gc");
  if (lua_rawget(L, metatable) != LUA_TNIL) {
    constexpr std::string_view what = budget::FINALIZER_MESSAGE.substr(budget::FINALIZER_MESSAGE.find(':'));
    lua_pushlstring(L, function.data(), function.size());
    lua_pushlstring(L, what.data(), what.size());
    lua_concat(L, 2);
    lua_error(L);
  }
  lua_pop(L, 1);
}

void set_mod_metatable(lua_State* L, int object, std::string_view function) {
  object = lua_absindex(L, object);
  refuse_finalizer(L, lua_gettop(L), function);
  lua_setmetatable(L, object);
}

}  // namespace vossik_core::script::runaway
